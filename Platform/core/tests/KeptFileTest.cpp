#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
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

namespace {
void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}
// Written in place, at the same size, as an editor that does not replace the file writes.
void WriteInPlace(const fs::path& path, const std::string& text) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
}
}  // namespace

// The watched stamp is the stamp of the file the path names now, whatever changed on the way
// since the last ask: the file replaced, written, a folder on the way renamed or replaced, a
// link put in a folder's place. Each ask comes at once after the change, as a call of another
// process that returned before the next call began.
TEST(KeptFile, PathStampFollowsEveryChangeOnTheWay) {
  zelvo::test::TempDir dir;
  fs::path const folder = dir.path() / "a" / "b";
  fs::create_directories(folder);
  fs::path const file = folder / "table.tsv";
  WriteText(file, "one\n");
  std::string const path = file.string();
  PathStamp stamp;
  auto same = [&](const char* what) {
    errno = 0;
    std::optional<FileStamp> const expected = StampOfPath(path);
    int const expectedErrno = errno;
    errno = 0;
    EXPECT_EQ(stamp.Of(path), expected) << what;
    if (!expected) EXPECT_EQ(errno, expectedErrno) << what;
    EXPECT_EQ(stamp.Of(path), expected) << what << ", asked again";
  };
  same("first ask");
  WriteText(folder / "new", "two, longer\n");
  fs::rename(folder / "new", file);
  same("replaced by a rename");
  WriteInPlace(file, "TWO");
  same("written in place");
  fs::rename(dir.path() / "a", dir.path() / "old-a");
  same("a folder on the way renamed away");
  fs::create_directories(folder);
  WriteText(file, "three\n");
  same("the folder made again");
  fs::remove(file);
  same("removed");
  WriteText(file, "four\n");
  same("made again");
  // Last: a path through a link is stat'ed from then on.
  fs::rename(dir.path() / "a", dir.path() / "a2");
  fs::create_directory_symlink(dir.path() / "old-a", dir.path() / "a");
  same("a link in a folder's place");
  fs::remove(dir.path() / "a");
  fs::rename(dir.path() / "a2", dir.path() / "a");
  same("the folder back");
  EXPECT_EQ(stamp.Of("relative/x"), std::nullopt);
}

// With the file's own contents watched, a write in place at the same size within the same step of
// the file clock (which leaves size and times as they were) is a change; so is any change on the
// way, and a watch set again is another watch.
TEST(KeptFile, PathStampWatchSeesWritesInPlace) {
  zelvo::test::TempDir dir;
  fs::path const file = dir.path() / "volumes.tsv";
  WriteText(file, "abc\n");
  std::string const path = file.string();
  PathStamp watch;
  std::uint64_t const first = watch.Watch(path, true);
  ASSERT_NE(first, 0u);
  EXPECT_TRUE(watch.Unchanged(path, first));
  EXPECT_FALSE(watch.Unchanged(path + "x", first));
  WriteInPlace(file, "abd");
  EXPECT_FALSE(watch.Unchanged(path, first));
  std::uint64_t const second = watch.Watch(path, true);
  EXPECT_NE(second, first);
  EXPECT_FALSE(watch.Unchanged(path, first));
  EXPECT_TRUE(watch.Unchanged(path, second));
  {
    PathStampScope one;  // another name in the folder changes nothing
    WriteText(dir.path() / "other", "x");
    EXPECT_TRUE(watch.Unchanged(path, second));
  }
  fs::rename(dir.path() / "other", file);
  EXPECT_FALSE(watch.Unchanged(path, second));
  EXPECT_EQ(watch.Watch("relative", true), 0u);
}

// A forked child shares its parent's event queue: a child that read it would take the events the
// parent has not seen yet, and the parent would go on trusting a file that was replaced.
TEST(KeptFile, ForkedChildLeavesTheParentsWatchesAlone) {
  zelvo::test::TempDir dir;
  fs::path const file = dir.path() / "image.img";
  WriteText(file, "old\n");
  std::string const path = file.string();
  PathStamp stamp;
  ASSERT_EQ(stamp.Of(path), StampOfPath(path));
  WriteText(dir.path() / "new", "new, replaced\n");
  fs::rename(dir.path() / "new", file);  // queued for the parent, not yet seen
  pid_t const child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A child's own file calls: the second looks at the queue.
    std::string const other = (dir.path() / "other.img").string();
    WriteText(other, "other\n");
    PathStamp mine;
    bool const right = mine.Of(other) == StampOfPath(other) && mine.Of(other) == StampOfPath(other);
    ::_exit(right ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(stamp.Of(path), StampOfPath(path));
}
