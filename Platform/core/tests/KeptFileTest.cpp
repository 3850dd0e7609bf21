#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/core/KeptFile.h"
#include "Platform/core/OwnedFiles.h"
#include "tools/testsupport/TestSupport.h"

using namespace win;
namespace fs = std::filesystem;

// A read that fails part way must not pass for a short file: a descriptor of a folder opens but
// fails its first read (EISDIR), where a loop that stops at any error would return "".
TEST(KeptFile, ReadErrorIsReportedNotTakenForAShortFile) {
  zelvo::test::TempDir dir;
  UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  errno = 0;
  EXPECT_FALSE(ReadWholeFd(folder.get()).has_value());
  EXPECT_EQ(errno, EISDIR);
  EXPECT_FALSE(ReadStampedFd(folder.get()).has_value());
  EXPECT_FALSE(ReadAllFromFd(folder.get()).has_value());

  // A file of several reads' worth comes whole, with the stamp its name has.
  fs::path const file = dir.path() / "table.tsv";
  std::string text;
  for (int i = 0; text.size() < 200'000; ++i) text += "line " + std::to_string(i) + "\n";
  std::ofstream(file, std::ios::binary) << text;
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  auto read = ReadStampedFd(fd.get());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->text, text);
  ASSERT_TRUE(read->stamp.has_value());
  EXPECT_EQ(read->stamp, StampOfPath(file.string()));
}

// A stamp stands for its text only once both its times are more than one file-clock step older
// than the read: at the step itself an edit in place could still keep size and times.
TEST(KeptFile, SettledOnlyWhenBothTimesAreAStepOlderThanTheRead) {
  constexpr std::int64_t t = 1'800'000'000'000'000'000;
  constexpr std::int64_t step = kFileTimeStepNs;
  struct Case {
    std::int64_t modified, changed, readAt;
    bool settled;
  } const cases[] = {
      {t, t, t + step, false},
      {t, t, t + step + 1, true},
      {t, t + 1, t + step + 1, false},  // a change of owner or mode after the last write counts
      {t + 1, t, t + step + 1, false},
      {t, t, t - 1, false},  // times ahead of the clock (set by hand, or another host's clock)
  };
  for (const Case& c : cases) {
    FileStamp stamp;
    stamp.modifiedNs = c.modified;
    stamp.changedNs = c.changed;
    EXPECT_EQ(IsSettled(stamp, c.readAt), c.settled) << c.modified - t << " " << c.changed - t << " " << c.readAt - t;
  }
}
