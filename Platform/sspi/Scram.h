#pragma once
// Internal: the machine's challenge-response protocol (SCRAM-SHA-256 messages in their text
// form, each token one message behind a one-byte kind) and the sealing of messages with the
// session keys. Every reader here takes bytes from the other side: it checks each length and
// field before it uses it, and answers false rather than reading past what it was given.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/WinTypes.h"

namespace win::sspi {

using Key32 = std::array<BYTE, 32>;

// Iteration counts a client accepts from a server: enough to be worth it, few enough that a
// hostile server cannot stall the client.
constexpr DWORD kMinIterations = 4096;
constexpr DWORD kMaxIterations = 1000000;
// The count the machine makes its verifiers with, which an account that does not exist is
// answered with too, so the challenge does not tell the two apart.
constexpr DWORD kUnknownAccountIterations = 10000;
constexpr std::size_t kNonceBytes = 24;  // random bytes behind each side's nonce text
constexpr std::size_t kMaxNameBytes = 256;
constexpr std::size_t kMaxTokenBytes = 2048;

// Primitives (libcrypto). Each returns false only when libcrypto itself fails. The keys a
// password gives are the security area's one derivation (DerivePasswordKeys).
Key32 Hmac(std::span<const BYTE> key, std::string_view data);
Key32 Sha256(std::span<const BYTE> data);
bool RandomBytes(std::span<BYTE> out);
std::string Base64(std::span<const BYTE> bytes);
// Strict: the canonical padded form only.
std::optional<std::vector<BYTE>> FromBase64(std::string_view text);
// Compares without leaking where the first difference is.
bool SameBytes(std::span<const BYTE> a, std::span<const BYTE> b);

// Token kinds: the first byte of every handshake token.
enum class TokenKind : BYTE { ClientFirst = 1, ServerFirst = 2, ClientFinal = 3, ServerFinal = 4 };

struct ClientFirst {
  std::string user;   // "user" or "DOMAIN\user", as typed
  std::string nonce;  // printable, no comma
  std::string Bare() const;  // "n=<name>,r=<nonce>"
};
struct ServerFirst {
  std::string nonce;  // the client's nonce followed by the server's
  std::vector<BYTE> salt;
  DWORD iterations = 0;
  std::string Text() const;
};
struct ClientFinal {
  std::string nonce;
  Key32 proof{};
  std::string WithoutProof() const;  // "c=biws,r=<nonce>"
};
struct ServerFinal {
  Key32 signature{};
};

std::vector<BYTE> Encode(const ClientFirst& m);
std::vector<BYTE> Encode(const ServerFirst& m);
std::vector<BYTE> Encode(const ClientFinal& m);
std::vector<BYTE> Encode(const ServerFinal& m);
bool Decode(std::span<const BYTE> token, ClientFirst* m);
bool Decode(std::span<const BYTE> token, ServerFirst* m);
bool Decode(std::span<const BYTE> token, ClientFinal* m);
bool Decode(std::span<const BYTE> token, ServerFinal* m);

// client-first-bare "," server-first "," client-final-without-proof.
std::string AuthMessage(const ClientFirst& c1, const ServerFirst& s1, const ClientFinal& c2);

// --- Sealing ---------------------------------------------------------------------------------

// The sender's sequence number (8 bytes, little-endian) and the GCM tag (16 bytes).
constexpr std::size_t kSealTokenBytes = 24;

// One direction of a context: its key, the fixed part of its nonces and the next sequence
// number. A failed open changes nothing.
class SealDirection {
 public:
  SealDirection() = default;
  SealDirection(const Key32& key, const std::array<BYTE, 4>& salt) : key_(key), salt_(salt) {}
  ~SealDirection();
  SealDirection(const SealDirection&) = delete;
  SealDirection& operator=(const SealDirection&) = delete;
  SealDirection(SealDirection&& other) noexcept;
  SealDirection& operator=(SealDirection&& other) noexcept;

  // Encrypts `data` in place (or only authenticates it when `encrypt` is false) and writes
  // the token.
  bool Seal(std::span<BYTE> data, std::span<BYTE, kSealTokenBytes> token, bool encrypt);
  enum class OpenResult { Ok, Altered, OutOfSequence, Failed };
  OpenResult Open(std::span<BYTE> data, std::span<const BYTE, kSealTokenBytes> token, bool encrypted);
  std::uint64_t NextSequence() const { return sequence_; }

 private:
  Key32 key_{};
  std::array<BYTE, 4> salt_{};
  std::uint64_t sequence_ = 0;
};

struct SessionKeys {
  SealDirection clientToServer;
  SealDirection serverToClient;
};
// HKDF-SHA-256 with the client key as input and the AuthMessage's hash as salt, one key and
// nonce part per direction.
bool DeriveSessionKeys(const Key32& clientKey, std::string_view authMessage, SessionKeys* keys);

}  // namespace win::sspi
