// Sealing and opening 64 KiB through the machine's SSPI beside libcrypto's AES-256-GCM alone on
// the same bytes, and a whole handshake beside the verifier's key derivation alone, in one run.
// Run: build/release/Platform/sspi/sspi_bench
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <vector>

#include "Platform/sspi/Scram.h"
#include "Platform/sspi/tests/SspiSupport.h"
#include "tools/testsupport/VerifierDouble.h"

using namespace win;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMessage = 64 * 1024;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The baseline: one message sealed and opened with AES-256-GCM, a fresh cipher context each
// way as a caller without the machine would do it.
bool BareRoundTrip(std::vector<BYTE>& data, const std::array<BYTE, 32>& key, std::uint64_t seq) {
  BYTE iv[12] = {};
  std::memcpy(iv + 4, &seq, 8);
  BYTE tag[16];
  int len = 0;
  EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
  bool ok = EVP_EncryptInit_ex(e, EVP_aes_256_gcm(), nullptr, key.data(), iv) == 1 &&
            EVP_EncryptUpdate(e, data.data(), &len, data.data(), static_cast<int>(data.size())) == 1 &&
            EVP_EncryptFinal_ex(e, data.data() + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  EVP_CIPHER_CTX_free(e);
  EVP_CIPHER_CTX* d = EVP_CIPHER_CTX_new();
  ok = ok && EVP_DecryptInit_ex(d, EVP_aes_256_gcm(), nullptr, key.data(), iv) == 1 &&
       EVP_DecryptUpdate(d, data.data(), &len, data.data(), static_cast<int>(data.size())) == 1 &&
       EVP_CIPHER_CTX_ctrl(d, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 && EVP_DecryptFinal_ex(d, data.data() + len, &len) == 1;
  EVP_CIPHER_CTX_free(d);
  return ok;
}

}  // namespace

int main() {
  zelvo::test::VerifierStoreReset reset;
  auto store = zelvo::test::VerifierDouble::Install();
  store->AddUser("bench", "a password for the bench");

  sspi::test::Peer client("Negotiate", "bench", "a password for the bench"), server("Negotiate");
  if (sspi::test::Handshake(client, server).client != SEC_E_OK) return 1;
  std::vector<BYTE> payload(kMessage);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<BYTE>(i * 131);

  constexpr int kRounds = 2000;
  std::array<BYTE, 32> key{};
  sspi::RandomBytes(key);
  std::vector<BYTE> bare = payload;
  auto t0 = Clock::now();
  for (int i = 0; i < kRounds; ++i)
    if (!BareRoundTrip(bare, key, static_cast<std::uint64_t>(i))) return 2;
  double const bareSeconds = Seconds(t0);

  // Sealing and opening in place gives the plain bytes back, as the baseline's round trip does.
  std::vector<BYTE> frame(sspi::kSealTokenBytes + kMessage);
  std::copy(payload.begin(), payload.end(), frame.begin() + sspi::kSealTokenBytes);
  t0 = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    SecBuffer b[2] = {{static_cast<ULONG>(sspi::kSealTokenBytes), SECBUFFER_TOKEN, frame.data()},
                      {static_cast<ULONG>(kMessage), SECBUFFER_DATA, frame.data() + sspi::kSealTokenBytes}};
    SecBufferDesc d{SECBUFFER_VERSION, 2, b};
    if (EncryptMessage(&client.ctx, 0, &d, 0) != SEC_E_OK || DecryptMessage(&server.ctx, &d, 0, nullptr) != SEC_E_OK)
      return 3;
  }
  if (!std::equal(payload.begin(), payload.end(), frame.begin() + sspi::kSealTokenBytes)) return 6;
  double const sealSeconds = Seconds(t0);
  double const mb = static_cast<double>(kRounds) * kMessage / (1024.0 * 1024.0);
  std::printf("%-52s %9.1f MiB/s\n", "AES-256-GCM alone, seal+open 64 KiB", mb / bareSeconds);
  std::printf("%-52s %9.1f MiB/s   (%.2fx the time of AES-GCM alone)\n", "EncryptMessage+DecryptMessage 64 KiB",
              mb / sealSeconds, sealSeconds / bareSeconds);

  constexpr int kHandshakes = 20;
  auto const& v = store->Of("bench").verifier;
  t0 = Clock::now();
  for (int i = 0; i < kHandshakes; ++i) {
    win::PasswordKeys keys;
    if (!win::DerivePasswordKeys("a password for the bench", v.salt, v.iterations, &keys)) return 4;
  }
  double const kdfSeconds = Seconds(t0);
  t0 = Clock::now();
  for (int i = 0; i < kHandshakes; ++i) {
    sspi::test::Peer c("Negotiate", "bench", "a password for the bench"), s("Negotiate");
    if (sspi::test::Handshake(c, s).client != SEC_E_OK) return 5;
  }
  double const handshakeSeconds = Seconds(t0);
  std::printf("%-52s %9.2f ms   (%u iterations)\n", "verifier key derivation alone", 1000 * kdfSeconds / kHandshakes,
              v.iterations);
  std::printf("%-52s %9.2f ms   (%.2fx the derivation)\n", "whole handshake, both sides",
              1000 * handshakeSeconds / kHandshakes, handshakeSeconds / kdfSeconds);
  return 0;
}
