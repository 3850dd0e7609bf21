#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/core/AtomicFile.h"
#include "Platform/core/HostCalls.h"
#include "Platform/core/OwnedFiles.h"
#include "Platform/core/WinError.h"
#include "tools/testsupport/TestSupport.h"

using namespace win;
namespace fs = std::filesystem;

namespace {
constexpr unsigned kOther = 65534;

void Write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
std::string Read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

// What another account can leave in a shared folder, and what an open for this account makes of it.
TEST(OwnedFiles, WhatAnotherAccountPlantedIsNeverUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play the other account";
  zelvo::test::TempDir dir;
  fs::path const shared = dir.path() / "shared";
  ASSERT_EQ(EnsureOwnedFolder(shared, 01777, 0), ERROR_SUCCESS);
  fs::path const secret = dir.path() / "secret";
  Write(secret, "root only");
  ::chmod(secret.c_str(), 0600);

  struct Row {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  Row const rows[] = {
      {"link to a root file", [&](const fs::path& p) { fs::create_symlink(secret, p); }},
      {"link to a missing file", [&](const fs::path& p) { fs::create_symlink(dir.path() / "made-by-root", p); }},
      {"hard link to a root file", [&](const fs::path& p) { fs::create_hard_link(secret, p); }},
      {"file of the other account", [&](const fs::path& p) { Write(p, "theirs"); ::chown(p.c_str(), kOther, kOther); }},
      {"folder", [&](const fs::path& p) { fs::create_directory(p); }},
      {"FIFO", [&](const fs::path& p) { ::mkfifo(p.c_str(), 0666); }},
  };
  for (auto const& row : rows) {
    fs::path const p = shared / "x.lock";
    fs::remove(p);
    row.plant(p);
    errno = 0;
    int fd = OpenOwnedFile(p, O_WRONLY | O_CREAT | O_TRUNC, 0644, 0);
    EXPECT_EQ(fd, -1) << row.name;
    EXPECT_EQ(WinErrorFromErrno(errno), ERROR_ACCESS_DENIED) << row.name;
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(Read(secret), "root only") << row.name;
    EXPECT_FALSE(fs::exists(dir.path() / "made-by-root")) << row.name;
    struct stat st {};
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << row.name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << row.name;
    fs::remove(p);
  }
}

TEST(OwnedFiles, CreatesWithTheModeWhateverTheUmaskAndReopensItsOwn) {
  zelvo::test::TempDir dir;
  mode_t const old = ::umask(077);
  fs::path const folder = dir.path() / "f";
  EXPECT_EQ(EnsureOwnedFolder(folder, 0755, CurrentAccount()), ERROR_SUCCESS);
  int fd = OpenOwnedFile(folder / "a", O_RDWR | O_CREAT, 0644, CurrentAccount());
  ::umask(old);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  ::close(fd);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((folder / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  fd = OpenOwnedFile(folder / "a", O_RDWR | O_CREAT | O_TRUNC, 0644, CurrentAccount());
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(fs::file_size(folder / "a"), 0u);
  // A folder that is a link is not a folder of ours.
  fs::create_directory_symlink(dir.path(), dir.path() / "link");
  EXPECT_EQ(EnsureOwnedFolder(dir.path() / "link", 0755, CurrentAccount()), ERROR_ACCESS_DENIED);
}

TEST(OwnedFiles, PrivateLockFileIsClosedToOthers) {
  zelvo::test::TempDir dir;
  fs::path const lock = dir.path() / "x.lock";
  Write(lock, "");
  ::chmod(lock.c_str(), 0644);
  int fd = OpenPrivateLockFile(lock);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(LockFileExclusive(fd), 0);
  ::close(fd);
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The held lock: whoever else tries it meets it while the holder lives, and not after.
TEST(OwnedFiles, PrivateFileLockIsHeldWhileItLives) {
  zelvo::test::TempDir dir;
  fs::path const lock = dir.path() / "x.lock";
  auto otherMayTake = [&](int op) {
    int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    bool const took = fd >= 0 && ::flock(fd, op | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    return took;
  };
  {
    PrivateFileLock held(lock);
    ASSERT_TRUE(held.Held());
    EXPECT_EQ(held.Error(), ERROR_SUCCESS);
    EXPECT_FALSE(otherMayTake(LOCK_SH));
  }
  {
    PrivateFileLock shared(lock, PrivateFileLock::Shared);
    ASSERT_TRUE(shared.Held());
    EXPECT_TRUE(otherMayTake(LOCK_SH));
    EXPECT_FALSE(otherMayTake(LOCK_EX));
  }
  EXPECT_TRUE(otherMayTake(LOCK_EX));
  // A link under the lock's name is never the lock.
  fs::remove(lock);
  fs::create_symlink(dir.path() / "elsewhere", lock);
  PrivateFileLock refused(lock);
  EXPECT_FALSE(refused.Held());
  EXPECT_EQ(refused.Error(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

// Writers in one process once shared one temporary name, so two threads rewriting a file could
// interleave their bytes or rename each other's half-written file into place.
TEST(OwnedFiles, ThreadsRewritingOneFileEachLeaveAWholeFile) {
  zelvo::test::TempDir dir;
  fs::path const target = dir.path() / "t";
  constexpr int kThreads = 8;
  std::vector<std::string> contents;
  for (int t = 0; t < kThreads; ++t) contents.push_back(std::string(256 * 1024, static_cast<char>('a' + t)));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i)
        if (ReplaceFileAtomically(target, contents[t], 0644) != ERROR_SUCCESS) ++failures;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::string const last = Read(target);
  EXPECT_NE(std::find(contents.begin(), contents.end(), last), contents.end()) << "a mix of writers";
  // Nothing of any writer is left behind.
  int entries = 0;
  for (auto const& e : fs::directory_iterator(dir.path())) entries += e.path() != target;
  EXPECT_EQ(entries, 0);
}

// A reader that opens a file just as a writer replaces it reads the new file, not "nothing there".
namespace {
std::string gReplaceOnOpen;       // the target whose first open is followed by a replacement
std::string gReplacement;         // a prepared file renamed over it
int ReplacingOpen(const char* path, int flags, unsigned mode) {
  int const fd = host::HostCalls().open(path, flags, mode);
  if (fd >= 0 && path == gReplaceOnOpen) {
    gReplaceOnOpen.clear();
    ::rename(gReplacement.c_str(), path);
  }
  return fd;
}
}  // namespace

TEST(OwnedFiles, AFileReplacedBetweenOpenAndCheckIsOpenedAgain) {
  zelvo::test::TempDir dir;
  fs::path const target = dir.path() / "state";
  fs::path const next = dir.path() / "state.next";
  Write(target, "old");
  Write(next, "new");
  gReplaceOnOpen = target.string();
  gReplacement = next.string();
  host::Calls().open = ReplacingOpen;
  int const fd = OpenOwnedFile(target, O_RDONLY, 0, CurrentAccount());
  host::RestoreCalls();
  ASSERT_GE(fd, 0) << "errno " << errno;
  char buf[8] = {};
  EXPECT_EQ(::read(fd, buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf), "new");
  ::close(fd);
}
