// Replays the SSPI fuzz entry over real handshake tokens and sealed frames, their truncations
// and deterministic random edits.
#include <gtest/gtest.h>

#include <random>

#include "Platform/sspi/tests/SspiSupport.h"
#include "tools/testsupport/TestSupport.h"
#include "tools/testsupport/VerifierDouble.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace win {
namespace {

void Feed(BYTE selector, const std::vector<BYTE>& input) {
  std::vector<BYTE> framed{selector};
  framed.insert(framed.end(), input.begin(), input.end());
  LLVMFuzzerTestOneInput(framed.data(), framed.size());
}

TEST(SspiFuzzTest, TokensAndFramesNeitherCrashNorOverread) {
  // Real tokens of one handshake, and real frames of another context.
  std::vector<std::vector<BYTE>> tokens;
  {
    zelvo::test::VerifierStoreReset reset;
    auto store = zelvo::test::VerifierDouble::Install();
    store->AddUser("user", "pencil");
    sspi::test::Peer client("NTLM", "user", "pencil"), server("NTLM");
    std::vector<BYTE> a, b;
    ASSERT_EQ(client.Step({}, &a), SEC_I_CONTINUE_NEEDED);
    tokens.push_back(a);
    ASSERT_EQ(server.Step(a, &b), SEC_I_CONTINUE_NEEDED);
    tokens.push_back(b);
    ASSERT_EQ(client.Step(b, &a), SEC_I_CONTINUE_NEEDED);
    tokens.push_back(a);
    ASSERT_EQ(server.Step(a, &b), SEC_E_OK);
    tokens.push_back(b);
    tokens.push_back(sspi::test::Seal(client.ctx, "a sealed message of some length"));
    tokens.push_back(sspi::test::Seal(client.ctx, ""));
  }
  std::mt19937 rng(20261215);
  for (BYTE selector : {BYTE{0}, BYTE{1}}) {
    for (auto const& seed : tokens) {
      Feed(selector, seed);
      for (std::size_t n = 0; n < seed.size(); ++n) Feed(selector, std::vector<BYTE>(seed.begin(), seed.begin() + n));
      for (int round = 0; round < 400; ++round) {
        std::vector<BYTE> m = seed;
        int const edits = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < edits && !m.empty(); ++e) {
          std::size_t const at = rng() % m.size();
          switch (rng() % 3) {
            case 0: m[at] ^= static_cast<BYTE>(1u << (rng() % 8)); break;
            case 1: m[at] = static_cast<BYTE>(",=\\0123456789abcAZ+/"[rng() % 20]); break;
            default: m.erase(m.begin() + static_cast<long>(at)); break;
          }
        }
        Feed(selector, m);
      }
    }
  }
  sspi::SetVerifierStore(nullptr);
}

}  // namespace
}  // namespace win
