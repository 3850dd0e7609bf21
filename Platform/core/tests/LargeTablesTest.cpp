// Large tables: every block, small or mapped on its own, holds what was asked and keeps it while
// its table grows.
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>

#include <gtest/gtest.h>

#include "Platform/core/LargeTables.h"

namespace {

TEST(LargeTablesTest, BlocksOfEverySizeAreWholeAndLargeOnesStartOnAHugePage) {
  struct Row {
    const char* what;
    std::size_t bytes;
  } const rows[] = {
      {"one byte", 1},
      {"just under a huge page", win::kLargeBlock - 1},
      {"one huge page", win::kLargeBlock},
      {"just over one", win::kLargeBlock + 1},
      {"several and a bit", 5 * win::kLargeBlock + 3},
  };
  for (const Row& r : rows) {
    auto* block = static_cast<unsigned char*>(win::AllocateTable(r.bytes));
    ASSERT_NE(block, nullptr) << r.what;
    if (r.bytes >= win::kLargeBlock)
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % win::kLargeBlock, 0u) << r.what;
    std::memset(block, 0xA5, r.bytes);
    EXPECT_EQ(block[0], 0xA5) << r.what;
    EXPECT_EQ(block[r.bytes - 1], 0xA5) << r.what;
    win::FreeTable(block, r.bytes);
  }
  EXPECT_THROW(win::TableAllocator<std::uint64_t>().allocate(static_cast<std::size_t>(-1) / 4), std::bad_alloc);
}

TEST(LargeTablesTest, TablesKeepTheirContentsAsTheyGrowPastAHugePage) {
  win::TableVector<std::uint64_t> numbers;
  win::TableU16String text;
  constexpr std::size_t kCount = 3 * win::kLargeBlock / sizeof(std::uint64_t) + 7;
  for (std::size_t i = 0; i < kCount; ++i) {
    numbers.push_back(i);
    text.push_back(static_cast<char16_t>(u'a' + i % 26));
  }
  EXPECT_EQ(std::accumulate(numbers.begin(), numbers.end(), std::uint64_t{0}), std::uint64_t{kCount} * (kCount - 1) / 2);
  EXPECT_EQ(text.substr(0, 3), u"abc");
  EXPECT_EQ(text[kCount - 1], static_cast<char16_t>(u'a' + (kCount - 1) % 26));
  win::TableVector<std::uint64_t> copy = numbers;
  numbers.clear();
  numbers.shrink_to_fit();
  EXPECT_EQ(copy.size(), kCount);
  EXPECT_EQ(copy.back(), kCount - 1);
}

}  // namespace
