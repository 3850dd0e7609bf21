#pragma once
// Replays a fuzz target's corpus, then mutations of it (bytes swapped for ones of `alphabet`),
// in an ordinary test: every input must come back from the target.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace linkrit_test {

inline void ReplayCorpus(const char* corpus, int (*target)(const std::uint8_t*, std::size_t), std::string_view alphabet,
                         int mutations) {
  std::vector<std::string> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    seeds.push_back(ss.str());
    EXPECT_EQ(target(reinterpret_cast<const std::uint8_t*>(seeds.back().data()), seeds.back().size()), 0) << entry.path();
  }
  ASSERT_GE(seeds.size(), 3u);
  std::mt19937 rng(38);
  for (int i = 0; i < mutations; ++i) {
    std::string bytes = seeds[rng() % seeds.size()];
    for (int k = 0; k < 1 + static_cast<int>(rng() % 4) && !bytes.empty(); ++k)
      bytes[rng() % bytes.size()] = alphabet[rng() % alphabet.size()];
    EXPECT_EQ(target(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
  }
}

}  // namespace linkrit_test
