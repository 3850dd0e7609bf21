#pragma once
// A standard user that stays while the test goes on: a child run of the test drops root (uid
// 65534), does its part (holds locks, takes names), reports a number and keeps what it holds until
// the parent lets it go. LockHolder is the usual one: it opens every file of the machine folder it
// is able to open and holds an exclusive flock on each, to show that nothing a more powerful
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
inline constexpr const char* kStayingChildFds = "ZELVO_STAYING_CHILD_FDS";

// The child's side: becomes host user `uid` for good (its own group, no others). Exits 90 when
// it cannot.
inline void DropToHostUser(unsigned uid) {
  if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(90);
}
inline void DropToStandardUser() { DropToHostUser(65534); }

// Reports `value` to the parent, waits to be let go and exits 0 (91 without a parent to tell).
[[noreturn]] inline void ReportAndStay(int value) {
  int ready = -1, release = -1;
  if (const char* fds = std::getenv(kStayingChildFds)) {
    char* end = nullptr;
    ready = int(std::strtol(fds, &end, 10));
    if (end && *end == ',') release = int(std::strtol(end + 1, nullptr, 10));
  }
  if (ready < 0 || release < 0) _exit(91);
  (void)!::write(ready, &value, sizeof value);
  for (;;) {
    char c;
    ssize_t const n = ::read(release, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  _exit(0);
}

// LockHolder's child: reports how many files it holds locked.
[[noreturn]] inline void HoldEveryLockItCanOpen(const std::filesystem::path& machine) {
  DropToStandardUser();
  int held = 0;
  std::error_code ec;
  namespace fs = std::filesystem;
  for (fs::recursive_directory_iterator it(machine, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ++held;  // kept open, and so locked, until the exit
    else ::close(fd);
  }
  ReportAndStay(held);
}

// The parent's side: runs the current test as a child in `role` and returns once the child has
// reported; the child is let go on Release() or destruction.
class StayingChild {
 public:
  explicit StayingChild(const std::string& role) {
    if (::pipe2(ready_, O_CLOEXEC) != 0 || ::pipe2(release_, O_CLOEXEC) != 0) return;
    // Only the child's ends cross into the child.
    ::fcntl(ready_[1], F_SETFD, 0);
    ::fcntl(release_[0], F_SETFD, 0);
    std::string const fds = std::to_string(ready_[1]) + "," + std::to_string(release_[0]);
    std::string const test = CurrentTestName();
    child_ = std::thread([this, fds, test, role] {
      exit_ = RunSelfAsChild(test, role, {{kStayingChildFds, fds}});
      ended_ = true;
    });
    // Until the child reports, or ends without doing so.
    for (int i = 0; i < 600 && !ended_; ++i) {
      pollfd p{ready_[0], POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      if (::read(ready_[0], &reported_, sizeof reported_) != sizeof reported_) reported_ = -1;
      break;
    }
    ::close(ready_[1]);
    ::close(release_[0]);
    ready_[1] = release_[0] = -1;
  }
  ~StayingChild() { Release(); }
  StayingChild(const StayingChild&) = delete;
  StayingChild& operator=(const StayingChild&) = delete;

  // What the child reported; -1 when it did not.
  int reported() const { return reported_; }

  // Lets the child go and returns its exit code.
  int Release() {
    if (release_[1] >= 0) ::close(release_[1]);
    release_[1] = -1;
    if (child_.joinable()) child_.join();
    for (int* fd : {&ready_[0], &ready_[1], &release_[0]}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    return exit_;
  }

 private:
  int ready_[2] = {-1, -1};
  int release_[2] = {-1, -1};
  int reported_ = -1;
  std::atomic<int> exit_{-1};
  std::atomic<bool> ended_{false};
  std::thread child_;
};

// A standard user holding every lock it can open in the machine folder (see HoldEveryLockItCanOpen).
class LockHolder : public StayingChild {
 public:
  LockHolder() : StayingChild(kLockHolderRole) {}
  // How many files the child holds locked; -1 when it did not report.
  int held() const { return reported(); }
};

}  // namespace zelvo::test
