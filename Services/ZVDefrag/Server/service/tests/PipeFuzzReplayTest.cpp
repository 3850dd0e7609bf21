// Replays the protocol's fuzz entry over its kept seeds and over cuts and deterministic
// mutations of them: none may crash, hang or read out of bounds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "Services/ZVDefrag/Server/service/fuzz/PipeFuzzEntries.h"

namespace fs = std::filesystem;
using zvdefrag::PipeFuzzOne;

TEST(PipeFuzzReplay, SeedsCutsAndMutationsRunClean) {
  std::vector<std::vector<std::uint8_t>> seeds;
  for (const auto& entry : fs::directory_iterator(ZELVO_PIPE_FUZZ_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GE(seeds.size(), 5u);
  std::mt19937 random(17);
  for (const auto& seed : seeds) {
    PipeFuzzOne(seed.data(), seed.size());
    for (std::size_t cut = 0; cut < seed.size(); cut += 7) PipeFuzzOne(seed.data(), cut);
    for (int i = 0; i < 150; ++i) {
      auto mutated = seed;
      int flips = 1 + static_cast<int>(random() % 4);
      for (int f = 0; f < flips; ++f) mutated[random() % mutated.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8));
      PipeFuzzOne(mutated.data(), mutated.size());
    }
  }
}
