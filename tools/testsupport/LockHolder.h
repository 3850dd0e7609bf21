#pragma once
// A standard user who holds every lock it can: a child run of the test drops root (uid 65534),
// opens every file of the machine folder it is able to open and takes an exclusive flock on each,
// and keeps them until the parent lets go. Tests use it to show that nothing a more powerful
// account waits on can be held by another account.
//
//   TEST_F(MyTest, RootIsNotHeldUp) {
//     if (zelvo::test::ChildRole() == zelvo::test::kLockHolderRole)
//       zelvo::test::HoldEveryLockItCanOpen(MachinePath());
//     zelvo::test::LockHolder holder;   // returns once the child holds its locks
//     ... root's call, bounded ...
//   }
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include "tools/testsupport/TestSupport.h"

namespace zelvo::test {

inline constexpr const char* kLockHolderRole = "lock-holder";
inline constexpr const char* kLockHolderFds = "ZELVO_LOCK_HOLDER_FDS";

// The child's part. Never returns: exits 0 once let go, 90 when it cannot drop root.
[[noreturn]] inline void HoldEveryLockItCanOpen(const std::filesystem::path& machine) {
  int ready = -1, release = -1;
  if (const char* fds = std::getenv(kLockHolderFds)) {
    char* end = nullptr;
    ready = int(std::strtol(fds, &end, 10));
    if (end && *end == ',') release = int(std::strtol(end + 1, nullptr, 10));
  }
  if (ready < 0 || release < 0) _exit(91);
  if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
    _exit(90);
  int held = 0;
  std::error_code ec;
  namespace fs = std::filesystem;
  for (fs::recursive_directory_iterator it(machine, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ++held;  // kept open, and so locked, until the exit
    else ::close(fd);
  }
  (void)!::write(ready, &held, sizeof held);
  for (;;) {
    char c;
    ssize_t const n = ::read(release, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  _exit(0);
}

// The parent's part: starts the child on construction, lets it go on destruction.
class LockHolder {
 public:
  LockHolder() {
    if (::pipe2(ready_, O_CLOEXEC) != 0 || ::pipe2(release_, O_CLOEXEC) != 0) return;
    // Only the child's ends cross into the child.
    ::fcntl(ready_[1], F_SETFD, 0);
    ::fcntl(release_[0], F_SETFD, 0);
    std::string const fds = std::to_string(ready_[1]) + "," + std::to_string(release_[0]);
    std::string const test = CurrentTestName();
    child_ = std::thread([this, fds, test] {
      exit_ = RunSelfAsChild(test, kLockHolderRole, {{kLockHolderFds, fds}});
      ended_ = true;
    });
    // Until the child reports, or ends without doing so.
    for (int i = 0; i < 600 && !ended_; ++i) {
      pollfd p{ready_[0], POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      if (::read(ready_[0], &held_, sizeof held_) != sizeof held_) held_ = -1;
      break;
    }
    ::close(ready_[1]);
    ::close(release_[0]);
    ready_[1] = release_[0] = -1;
  }
  ~LockHolder() { Release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // How many files the child holds locked; -1 when it did not report.
  int held() const { return held_; }

  // Lets the child go and returns its exit code (0: it held its locks and left when told).
  int Release() {
    if (release_[1] >= 0) ::close(release_[1]);
    release_[1] = -1;
    if (child_.joinable()) child_.join();
    for (int fd : {ready_[0], ready_[1], release_[0]})
      if (fd >= 0) ::close(fd);
    ready_[0] = ready_[1] = release_[0] = -1;
    return exit_;
  }

 private:
  int ready_[2] = {-1, -1};
  int release_[2] = {-1, -1};
  int held_ = -1;
  int exit_ = -1;
  std::atomic<bool> ended_{false};
  std::thread child_;
};

}  // namespace zelvo::test
