// zvvolscan's hand-made listing lines: byte for byte the lines the tool printed through stdio
// before, over the times at the edges of what a FILETIME holds, across buffer boundaries, and a
// failed write is told rather than lost.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "Platform/core/Time.h"
#include "tools/volscan/ListingWriter.h"

namespace {

using zvvolscan::ListingWriter;

// The line as the tool has always printed it: stdio and the machine's conversion per time.
std::string UtcText(const win::FILETIME& time) {
  win::SYSTEMTIME st{};
  if (!win::FileTimeToSystemTime(time, st)) return "-";
  char text[48];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", unsigned{st.wYear}, unsigned{st.wMonth},
                unsigned{st.wDay}, unsigned{st.wHour}, unsigned{st.wMinute}, unsigned{st.wSecond});
  return text;
}

struct Line {
  std::string folder, name;
  std::uint64_t size = 0;
  std::uint32_t attributes = 0;
  std::uint64_t created = 0, accessed = 0, written = 0;
  const std::string* type = nullptr;
};

std::string Printed(const Line& l) {
  char head[64];
  std::snprintf(head, sizeof head, "\t%" PRIu64 "\t%08X\t", l.size, static_cast<unsigned>(l.attributes));
  return l.folder + l.name + head + UtcText(win::UInt64ToFileTime(l.created)) + "\t" +
         UtcText(win::UInt64ToFileTime(l.accessed)) + "\t" + UtcText(win::UInt64ToFileTime(l.written)) +
         (l.type ? "\t" + *l.type : "") + "\n";
}

// What a writer of `capacity` bytes puts in a file for `lines`.
std::string Written(const std::vector<Line>& lines, std::size_t capacity) {
  std::FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  if (!file) return {};
  ListingWriter writer(::fileno(file), capacity);
  for (const Line& l : lines)
    writer.AddLine(l.folder, l.name, l.size, l.attributes, win::UInt64ToFileTime(l.created),
                   win::UInt64ToFileTime(l.accessed), win::UInt64ToFileTime(l.written), l.type);
  EXPECT_TRUE(writer.Flush());
  std::string out;
  std::rewind(file);
  char block[4096];
  for (std::size_t n; (n = std::fread(block, 1, sizeof block, file)) > 0;) out.append(block, n);
  std::fclose(file);
  return out;
}

constexpr std::uint64_t kTicksPerSecond = 10'000'000;
constexpr std::uint64_t kUnixEpoch = 11'644'473'600ULL * kTicksPerSecond;

std::uint64_t Unix(std::int64_t seconds) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(kUnixEpoch) + seconds * 10'000'000);
}

TEST(ListingWriterTest, TimesAtTheEdgesAreThePrintedOnes) {
  struct Row {
    const char* name;
    std::uint64_t ticks;
  } const rows[] = {
      {"zero: the first instant of 1601", 0},
      {"the last tick of 1601's first second", kTicksPerSecond - 1},
      {"the last second of 1601", 365ULL * 86400 * kTicksPerSecond - 1},
      {"1970's first second", kUnixEpoch},
      {"the second before 1970", kUnixEpoch - 1},
      {"a leap day", Unix(951782400)},                    // 2000-02-29
      {"the day after a leap day", Unix(951868800 + 1)},  // 2000-03-01
      {"1900, no leap year: 28 February", Unix(-2203977600)},
      {"1900, no leap year: 1 March", Unix(-2203891200)},
      {"2038, past 32-bit seconds", Unix(2147483648)},
      {"2106, past unsigned 32-bit seconds", Unix(4294967296)},
      {"the last second of 9999", Unix(253402300799)},
      {"the first second of year 10000", Unix(253402300800)},
      {"the latest time a FILETIME shows", 0x7FFF'FFFF'FFFF'FFFFULL},
      {"a time the file system cannot show", 0x8000'0000'0000'0000ULL},
      {"all bits set", ~0ULL},
  };
  for (const Row& row : rows) {
    Line const line{"Folder\\", "File.txt", 12, 0x20, row.ticks, row.ticks, row.ticks};
    EXPECT_EQ(Written({line}, 4096), Printed(line)) << row.name;
  }
}

// Times drawn over all 30,000 years, then many within a few days of each other as a volume's
// files are: the day table never hands out another day's text.
TEST(ListingWriterTest, ManyTimesMatchThePrintedOnesWhereverTheDaysFall) {
  std::mt19937_64 random(41);
  std::vector<Line> lines;
  std::string const type = "Text Document";
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t const wide = random() >> 1;
    std::uint64_t const near = Unix(1700000000) + (random() % (86400ULL * 4096 * 3)) * kTicksPerSecond;
    lines.push_back({i % 3 ? "A\\B\\" : "", "f" + std::to_string(i), random() >> (i % 64),
                     static_cast<std::uint32_t>(random()), wide, near, near + (random() % 2) * 4096 * 86400 * kTicksPerSecond,
                     i % 5 ? nullptr : &type});
  }
  std::string expected;
  for (const Line& l : lines) expected += Printed(l);
  EXPECT_EQ(Written(lines, std::size_t{1} << 20), expected);
}

// Lines cross the buffer's end, an empty type still takes its tab, and a line longer than the
// whole buffer comes out whole.
TEST(ListingWriterTest, LinesComeOutWholeWhateverTheBufferSize) {
  std::string const empty, type = "DAT File";
  std::vector<Line> lines = {
      {"", "root.dat", 0, 0, 0, 0, 0, &empty},
      {"Deep\\" + std::string(3000, 'x') + "\\", "long.dat", ~0ULL, 0xFFFFFFFF, Unix(0), Unix(1), Unix(2), &type},
      {"Folder\\", "\xc3\xa9t\xc3\xa9.txt", 5, 0x10, Unix(86399), Unix(86400), Unix(86401)},
  };
  for (int i = 0; i < 50; ++i) lines.push_back({"F\\", "n" + std::to_string(i), std::uint64_t(i), 0x20, Unix(i), 0, 0});
  std::string expected;
  for (const Line& l : lines) expected += Printed(l);
  for (std::size_t capacity : {std::size_t{1}, std::size_t{64}, std::size_t{150}, std::size_t{1} << 20})
    EXPECT_EQ(Written(lines, capacity), expected) << "a buffer of " << capacity << " bytes";
}

TEST(ListingWriterTest, AWriteThatFailsIsTold) {
  int const full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  ListingWriter writer(full, 64);
  for (int i = 0; i < 10; ++i) writer.AddLine("F\\", "name", 1, 0x20, {}, {}, {});
  EXPECT_FALSE(writer.Flush());
  EXPECT_EQ(writer.Error(), ENOSPC);
  ::close(full);
}

}  // namespace
