// Work done with another account's rights: host code (fork, host ids, a socket pair).
#include "Platform/core/AccountProcess.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/core/WinError.h"

namespace win {

namespace {

// The child's exit status when it could not become the account.
constexpr int kCouldNotBecome = 71;
// The descriptor the child keeps for the values.
constexpr int kChildEnd = 3;

bool WriteWhole(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The child's side: become the account, take the request, answer. Never returns.
[[noreturn]] void ServeInChild(int end, pid_t parent, const HostAccount& account,
                               const std::function<std::string(std::string_view)>& work) {
  if (end != kChildEnd) {
    if (::dup2(end, kChildEnd) < 0) ::_exit(kCouldNotBecome);
  }
  ::close_range(kChildEnd + 1, ~0u, 0);
  if (!BecomeHostAccount(account)) ::_exit(kCouldNotBecome);
  // The parent-death signal is cleared by the change of ids, so it is set after it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(kCouldNotBecome);
  std::string request;
  char piece[16384];
  for (;;) {
    const ssize_t n = ::read(kChildEnd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ::_exit(1);
    if (n == 0) break;
    request.append(piece, static_cast<std::size_t>(n));
  }
  const std::string answer = work(request);
  ::_exit(WriteWhole(kChildEnd, answer.data(), answer.size()) ? 0 : 1);
}

}  // namespace

HostAccount LookUpHostAccount(unsigned uid) {
  HostAccount out;
  out.uid = uid;
  out.gid = uid;
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found) {
    out.gid = pw.pw_gid;
    out.name = pw.pw_name ? pw.pw_name : "";
    out.home = pw.pw_dir ? pw.pw_dir : "";
    std::vector<gid_t> groups;
    int count = 32;
    for (int tries = 0; tries < 4; ++tries) {
      groups.resize(static_cast<std::size_t>(count));
      const int before = count;
      if (::getgrouplist(pw.pw_name, out.gid, groups.data(), &count) >= 0) {
        out.groups.assign(groups.begin(), groups.begin() + count);
        return out;
      }
      if (count <= before) count = before * 2;
    }
  }
  out.groups = {out.gid};
  return out;
}

bool BecomeHostAccount(const HostAccount& account) {
  static_assert(sizeof(gid_t) == sizeof(unsigned));
  return ::setgroups(account.groups.size(), reinterpret_cast<const gid_t*>(account.groups.data())) == 0 &&
         ::setresgid(account.gid, account.gid, account.gid) == 0 &&
         ::setresuid(account.uid, account.uid, account.uid) == 0 && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

DWORD RunAsAccount(unsigned uid, std::string_view request,
                   const std::function<std::string(std::string_view request)>& work, std::string& answer,
                   std::chrono::milliseconds limit) {
  answer.clear();
  const HostAccount account = LookUpHostAccount(uid);
  // A socket pair rather than two pipes: a child gone early makes a send fail, never raise
  // SIGPIPE in this process.
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return WinErrorFromErrno(errno);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const DWORD e = WinErrorFromErrno(errno);
    ::close(ends[0]);
    ::close(ends[1]);
    return e;
  }
  if (pid == 0) {
    ::close(ends[0]);
    ServeInChild(ends[1], parent, account, work);
  }
  ::close(ends[1]);
  const int fd = ends[0];
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::size_t sent = 0;
  bool sending = true;
  if (request.empty()) {
    ::shutdown(fd, SHUT_WR);
    sending = false;
  }
  bool whole = false;  // the child closed its end after its answer
  DWORD result = ERROR_SUCCESS;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!whole && result == ERROR_SUCCESS) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result = ERROR_TIMEOUT;
      break;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (n < 0 && errno != EINTR) {
      result = WinErrorFromErrno(errno);
      break;
    }
    if (n <= 0) continue;
    if (sending && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t w = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) sent += static_cast<std::size_t>(w);
      // A child that stopped reading is judged by what it answers.
      if ((w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || sent == request.size()) {
        ::shutdown(fd, SHUT_WR);
        sending = false;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char piece[16384];
      const ssize_t r = ::recv(fd, piece, sizeof piece, MSG_DONTWAIT);
      if (r == 0) {
        whole = true;
      } else if (r > 0) {
        if (answer.size() + static_cast<std::size_t>(r) > kMaxAccountAnswerBytes) result = ERROR_INVALID_DATA;
        else answer.append(piece, static_cast<std::size_t>(r));
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        break;  // a reset: the child's exit tells what happened
      }
    }
  }
  ::close(fd);
  if (result != ERROR_SUCCESS) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (result != ERROR_SUCCESS) {
    answer.clear();
    return result;
  }
  const bool exited = WIFEXITED(status);
  if (exited && WEXITSTATUS(status) == kCouldNotBecome) result = ERROR_ACCESS_DENIED;
  else if (!whole || !exited || WEXITSTATUS(status) != 0) result = ERROR_PROCESS_ABORTED;
  if (result != ERROR_SUCCESS) answer.clear();
  return result;
}

DWORD RunAsAccount(unsigned uid, const std::function<DWORD()>& work, std::chrono::milliseconds limit) {
  std::string answer;
  const DWORD e = RunAsAccount(
      uid, {},
      [&](std::string_view) {
        const DWORD r = work();
        return std::string(reinterpret_cast<const char*>(&r), sizeof r);
      },
      answer, limit);
  if (e) return e;
  if (answer.size() != sizeof(DWORD)) return ERROR_PROCESS_ABORTED;
  DWORD r = 0;
  std::memcpy(&r, answer.data(), sizeof r);
  return r;
}

}  // namespace win
