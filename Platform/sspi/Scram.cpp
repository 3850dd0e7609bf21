// Shared logic: the challenge-response messages, their readers, the key derivations and the
// sealing of messages, over libcrypto.
#include "Platform/sspi/Scram.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <memory>

namespace win::sspi {

namespace {

// One attribute "k=value" of a message; values never hold a comma.
struct Attribute {
  char key = 0;
  std::string_view value;
};

// Splits a message into exactly `count` attributes with the given keys, in order.
bool Attributes(std::string_view text, std::string_view keys, std::vector<Attribute>* out) {
  out->clear();
  std::size_t pos = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::size_t const end = std::min(text.find(',', pos), text.size());
    std::string_view const part = text.substr(pos, end - pos);
    if (part.size() < 2 || part[0] != keys[i] || part[1] != '=') return false;
    out->push_back({part[0], part.substr(2)});
    bool const last = i + 1 == keys.size();
    if (last != (end == text.size())) return false;
    pos = end + 1;
  }
  return true;
}

bool PrintableNonce(std::string_view nonce) {
  if (nonce.empty() || nonce.size() > 2 * kMaxTokenBytes / 8) return false;
  for (char c : nonce)
    if (c < 0x21 || c > 0x7E || c == ',') return false;
  return true;
}

// The user name travels with "=" and "," escaped as "=3D" and "=2C".
std::string EscapeName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '=') out += "=3D";
    else if (c == ',') out += "=2C";
    else out += c;
  }
  return out;
}

bool UnescapeName(std::string_view text, std::string* name) {
  name->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    char const c = text[i];
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    if (c != '=') {
      name->push_back(c);
      continue;
    }
    std::string_view const code = text.substr(i + 1, 2);
    if (code == "3D") name->push_back('=');
    else if (code == "2C") name->push_back(',');
    else return false;
    i += 2;
  }
  return !name->empty() && name->size() <= kMaxNameBytes;
}

std::vector<BYTE> Token(TokenKind kind, std::string_view text) {
  std::vector<BYTE> out;
  out.reserve(text.size() + 1);
  out.push_back(static_cast<BYTE>(kind));
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// The text of a token of the expected kind, or nothing.
std::optional<std::string_view> TokenText(std::span<const BYTE> token, TokenKind kind) {
  if (token.size() < 2 || token.size() > kMaxTokenBytes || token[0] != static_cast<BYTE>(kind)) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(token.data() + 1), token.size() - 1);
}

bool Key32FromBase64(std::string_view text, Key32* key) {
  auto bytes = FromBase64(text);
  if (!bytes || bytes->size() != key->size()) return false;
  std::memcpy(key->data(), bytes->data(), key->size());
  return true;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

void WriteLe64(std::uint64_t v, BYTE* out) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<BYTE>(v >> (8 * i));
}
std::uint64_t ReadLe64(const BYTE* in) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}

}  // namespace

Key32 Hmac(std::span<const BYTE> key, std::string_view data) {
  Key32 out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &length);
  return out;
}

Key32 Sha256(std::span<const BYTE> data) {
  Key32 out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

bool RandomBytes(std::span<BYTE> out) { return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1; }

std::string Base64(std::span<const BYTE> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int const n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::vector<BYTE>> FromBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0 || text.size() > kMaxTokenBytes) return std::nullopt;
  for (char c : text)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')) return std::nullopt;
  std::vector<BYTE> out(text.size() / 4 * 3);
  int const n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  // Only the one canonical text of these bytes is accepted.
  if (Base64(out) != text) return std::nullopt;
  return out;
}

bool SameBytes(std::span<const BYTE> a, std::span<const BYTE> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string ClientFirst::Bare() const { return "n=" + EscapeName(user) + ",r=" + nonce; }

std::string ServerFirst::Text() const {
  return "r=" + nonce + ",s=" + Base64(salt) + ",i=" + std::to_string(iterations);
}

std::string ClientFinal::WithoutProof() const { return "c=biws,r=" + nonce; }

std::vector<BYTE> Encode(const ClientFirst& m) { return Token(TokenKind::ClientFirst, "n,," + m.Bare()); }
std::vector<BYTE> Encode(const ServerFirst& m) { return Token(TokenKind::ServerFirst, m.Text()); }
std::vector<BYTE> Encode(const ClientFinal& m) {
  return Token(TokenKind::ClientFinal, m.WithoutProof() + ",p=" + Base64(m.proof));
}
std::vector<BYTE> Encode(const ServerFinal& m) { return Token(TokenKind::ServerFinal, "v=" + Base64(m.signature)); }

bool Decode(std::span<const BYTE> token, ClientFirst* m) {
  auto text = TokenText(token, TokenKind::ClientFirst);
  // Only the plain header: no channel binding, no authorization identity.
  if (!text || text->substr(0, 3) != "n,,") return false;
  std::vector<Attribute> a;
  if (!Attributes(text->substr(3), "nr", &a)) return false;
  return UnescapeName(a[0].value, &m->user) && PrintableNonce(a[1].value) && (m->nonce = a[1].value, true);
}

bool Decode(std::span<const BYTE> token, ServerFirst* m) {
  auto text = TokenText(token, TokenKind::ServerFirst);
  std::vector<Attribute> a;
  if (!text || !Attributes(*text, "rsi", &a) || !PrintableNonce(a[0].value)) return false;
  auto salt = FromBase64(a[1].value);
  if (!salt || salt->size() < 8 || salt->size() > 64) return false;
  DWORD iterations = 0;
  std::string_view const digits = a[2].value;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), iterations);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits[0] == '0') return false;
  m->nonce = a[0].value;
  m->salt = std::move(*salt);
  m->iterations = iterations;
  return true;
}

bool Decode(std::span<const BYTE> token, ClientFinal* m) {
  auto text = TokenText(token, TokenKind::ClientFinal);
  std::vector<Attribute> a;
  if (!text || !Attributes(*text, "crp", &a) || a[0].value != "biws" || !PrintableNonce(a[1].value)) return false;
  if (!Key32FromBase64(a[2].value, &m->proof)) return false;
  m->nonce = a[1].value;
  return true;
}

bool Decode(std::span<const BYTE> token, ServerFinal* m) {
  auto text = TokenText(token, TokenKind::ServerFinal);
  std::vector<Attribute> a;
  return text && Attributes(*text, "v", &a) && Key32FromBase64(a[0].value, &m->signature);
}

std::string AuthMessage(const ClientFirst& c1, const ServerFirst& s1, const ClientFinal& c2) {
  return c1.Bare() + "," + s1.Text() + "," + c2.WithoutProof();
}

// --- Sealing ---------------------------------------------------------------------------------

SealDirection::~SealDirection() { OPENSSL_cleanse(key_.data(), key_.size()); }

SealDirection::SealDirection(SealDirection&& other) noexcept { *this = std::move(other); }

SealDirection& SealDirection::operator=(SealDirection&& other) noexcept {
  if (this != &other) {
    key_ = other.key_;
    salt_ = other.salt_;
    sequence_ = other.sequence_;
    OPENSSL_cleanse(other.key_.data(), other.key_.size());
    other.sequence_ = 0;
  }
  return *this;
}

namespace {

// Sets up AES-256-GCM for one message: the nonce is the direction's fixed part and the
// sequence number; the sequence number and the mode are authenticated beside the data.
bool Begin(EVP_CIPHER_CTX* ctx, bool encrypt, const Key32& key, const std::array<BYTE, 4>& salt, const BYTE* seq,
           bool sealed) {
  BYTE iv[12];
  std::memcpy(iv, salt.data(), 4);
  std::memcpy(iv + 4, seq, 8);
  BYTE aad[9];
  std::memcpy(aad, seq, 8);
  aad[8] = sealed ? 1 : 0;
  int len = 0;
  return EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), iv, encrypt ? 1 : 0) == 1 &&
         EVP_CipherUpdate(ctx, nullptr, &len, aad, sizeof aad) == 1;
}

}  // namespace

bool SealDirection::Seal(std::span<BYTE> data, std::span<BYTE, kSealTokenBytes> token, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  BYTE seq[8];
  WriteLe64(sequence_, seq);
  int len = 0;
  if (!ctx || !Begin(ctx.get(), true, key_, salt_, seq, encrypt)) return false;
  if (data.size() > 0x7FFFFFFF) return false;
  int const n = static_cast<int>(data.size());
  bool ok = encrypt ? EVP_EncryptUpdate(ctx.get(), data.data(), &len, data.data(), n) == 1
                    : EVP_EncryptUpdate(ctx.get(), nullptr, &len, data.data(), n) == 1;
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), data.data() + (encrypt ? len : 0), &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, token.data() + 8) == 1;
  if (!ok) return false;
  std::memcpy(token.data(), seq, 8);
  ++sequence_;
  return true;
}

SealDirection::OpenResult SealDirection::Open(std::span<BYTE> data, std::span<const BYTE, kSealTokenBytes> token,
                                              bool encrypted) {
  if (data.size() > 0x7FFFFFFF) return OpenResult::Altered;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !Begin(ctx.get(), false, key_, salt_, token.data(), encrypted)) return OpenResult::Failed;
  int const n = static_cast<int>(data.size());
  int len = 0;
  // Decrypted in place; a message that is then refused is put back as it came by applying the
  // same key stream again, so a refusal loses nothing of the caller's.
  auto restore = [&](OpenResult result) {
    if (!encrypted) return result;
    CipherCtx again(EVP_CIPHER_CTX_new());
    int l = 0;
    bool const ok = again && Begin(again.get(), true, key_, salt_, token.data(), encrypted) &&
                    EVP_EncryptUpdate(again.get(), data.data(), &l, data.data(), n) == 1;
    return ok ? result : OpenResult::Failed;
  };
  bool ok = encrypted ? EVP_DecryptUpdate(ctx.get(), data.data(), &len, data.data(), n) == 1
                      : EVP_DecryptUpdate(ctx.get(), nullptr, &len, data.data(), n) == 1;
  BYTE tag[16];
  std::memcpy(tag, token.data() + 8, 16);
  if (!ok || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) != 1) return restore(OpenResult::Failed);
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), encrypted ? data.data() + len : nullptr, &tail) != 1)
    return restore(OpenResult::Altered);
  // Authentic, but not the next one: a replay or a message that overtook another.
  if (ReadLe64(token.data()) != sequence_) return restore(OpenResult::OutOfSequence);
  ++sequence_;
  return OpenResult::Ok;
}

bool DeriveSessionKeys(const Key32& clientKey, std::string_view authMessage, SessionKeys* keys) {
  Key32 salt = Sha256({reinterpret_cast<const BYTE*>(authMessage.data()), authMessage.size()});
  static constexpr char kInfo[] = "machine sspi session keys v1";
  std::array<BYTE, 72> okm{};
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  std::size_t length = okm.size();
  bool const ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
                  EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) == 1 &&
                  EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())) == 1 &&
                  EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), clientKey.data(), static_cast<int>(clientKey.size())) == 1 &&
                  EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(kInfo),
                                              static_cast<int>(sizeof kInfo - 1)) == 1 &&
                  EVP_PKEY_derive(ctx.get(), okm.data(), &length) == 1 && length == okm.size();
  if (ok) {
    Key32 c2s, s2c;
    std::array<BYTE, 4> c2sSalt, s2cSalt;
    std::memcpy(c2s.data(), okm.data(), 32);
    std::memcpy(s2c.data(), okm.data() + 32, 32);
    std::memcpy(c2sSalt.data(), okm.data() + 64, 4);
    std::memcpy(s2cSalt.data(), okm.data() + 68, 4);
    keys->clientToServer = SealDirection(c2s, c2sSalt);
    keys->serverToClient = SealDirection(s2c, s2cSalt);
    OPENSSL_cleanse(c2s.data(), c2s.size());
    OPENSSL_cleanse(s2c.data(), s2c.size());
  }
  OPENSSL_cleanse(okm.data(), okm.size());
  return ok;
}

}  // namespace win::sspi
