// Replays the descriptor fuzz entry over a corpus of real descriptors and their texts, and over
// deterministic mutations of them: truncations, bit flips, overwritten offsets and counts.
#include <gtest/gtest.h>

#include <random>

#include "Platform/security/SecurityDescriptor.h"
#include "tools/testsupport/TestSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace win {
namespace {

const char* const kTexts[] = {
    "D:(A;OICI;GA;;;BA)",
    "O:BAG:SYD:(D;;GA;;;AN)(A;;GR;;;WD)S:(AU;SAFA;GA;;;WD)",
    "O:SYG:SYD:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)S:(AU;FA;KA;;;WD)",
    "D:PAI(A;OICIID;FA;;;SY)(OA;CI;CR;bf967aba-0de6-11d0-a285-00aa003049e2;4828cc14-1437-45bc-9b07-ad6f015e5f28;AU)",
    "S:(ML;;NW;;;LW)D:NO_ACCESS_CONTROL",
    "O:S-1-5-21-1-2-3-1000D:(A;;0x1200a9;;;S-1-0x123456789ABC-1)",
};

// Trustees relative to the machine SID are looked up, so the replay runs on a machine.
class DescriptorFuzzTest : public zelvo::test::MachineTest {};

void Feed(const std::vector<BYTE>& input) { LLVMFuzzerTestOneInput(input.data(), input.size()); }

TEST_F(DescriptorFuzzTest, CorpusAndMutationsNeitherCrashNorOverread) {
  std::vector<std::vector<BYTE>> corpus;
  for (const char* text : kTexts) {
    std::vector<BYTE> bytes;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptor(text, SDDL_REVISION_1, &bytes)) << text;
    corpus.push_back(bytes);
    corpus.emplace_back(text, text + std::char_traits<char>::length(text));
  }
  std::mt19937 rng(20261214);
  for (auto const& seed : corpus) {
    Feed(seed);
    // Every truncation, into a buffer of exactly that size so a sanitizer sees any overread.
    for (std::size_t n = 0; n < seed.size(); ++n) Feed(std::vector<BYTE>(seed.begin(), seed.begin() + n));
    // Random edits.
    for (int round = 0; round < 3000; ++round) {
      std::vector<BYTE> m = seed;
      int const edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits && !m.empty(); ++e) {
        std::size_t const at = rng() % m.size();
        switch (rng() % 4) {
          case 0: m[at] ^= static_cast<BYTE>(1u << (rng() % 8)); break;
          case 1: m[at] = static_cast<BYTE>(rng()); break;
          case 2: m[at] = (rng() % 2) ? 0xFF : 0x00; break;
          default: m.insert(m.begin() + static_cast<std::ptrdiff_t>(at), static_cast<BYTE>(rng())); break;
        }
      }
      Feed(m);
    }
  }
  // Pure noise.
  for (int round = 0; round < 2000; ++round) {
    std::vector<BYTE> noise(rng() % 96);
    for (auto& b : noise) b = static_cast<BYTE>(rng());
    if (noise.size() >= 4) {
      noise[0] = 1;
      noise[3] |= 0x80;
    }
    Feed(noise);
  }
}

}  // namespace
}  // namespace win
