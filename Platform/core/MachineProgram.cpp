// Host programs: posix_spawn, and the machine's own programs' start pipe.
#include "Platform/core/MachineProgram.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/WinError.h"

extern char** environ;

namespace win {

namespace {

// The NULL-ended array posix_spawn takes, pointing into `strings`.
std::vector<char*> NullEnded(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The start of a program as another account: posix_spawn cannot change ids, so this forks. The
// child makes only async-signal-safe calls; it reports the errno of a failed step (or exec)
// through a pipe that exec closes.
int SpawnAsAccount(const SpawnRequest& request, char* const* argv, char* const* envp, int* processId) {
  const HostAccount& account = *request.account;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  // Every descriptor handed over goes above the numbers it is handed to first, so no dup2 closes
  // one that is still to come; everything else of ours is closed before the account's code runs.
  int top = 2;
  for (auto [ours, theirs] : request.descriptors) top = std::max({top, ours, theirs});
  std::vector<int> kept;
  for (auto [ours, theirs] : request.descriptors) kept.push_back(theirs);
  std::sort(kept.begin(), kept.end());
  const bool chdirWanted = !request.folder.empty();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return err;
  }
  if (pid == 0) {
    int reportFd = ::fcntl(report[1], F_DUPFD_CLOEXEC, top + 1 + static_cast<int>(request.descriptors.size()));
    auto fail = [&]() {
      const int err = errno;
      (void)!::write(reportFd, &err, sizeof err);
      ::_exit(127);
    };
    if (reportFd < 0) ::_exit(127);
    int next = top + 1;
    int moved[64];
    std::size_t count = 0;
    for (auto [ours, theirs] : request.descriptors) {
      if (count == 64) fail();
      moved[count] = ::fcntl(ours, F_DUPFD_CLOEXEC, next++);
      if (moved[count] < 0) fail();
      ++count;
    }
    for (std::size_t i = 0; i < count; ++i)
      if (::dup2(moved[i], request.descriptors[i].second) < 0) fail();
    if (request.nullInput || request.nullOutput) {
      const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null < 0) fail();
      if (request.nullInput && ::dup2(null, 0) < 0) fail();
      if (request.nullOutput && (::dup2(null, 1) < 0 || ::dup2(null, 2) < 0)) fail();
    }
    // Nothing of root's reaches the account's program but what it was handed.
    int from = 3;
    for (int k : kept) {
      if (k >= from) {
        if (k > from) ::close_range(static_cast<unsigned>(from), static_cast<unsigned>(k - 1), 0);
        from = k + 1;
      }
    }
    if (reportFd > from) ::close_range(static_cast<unsigned>(from), static_cast<unsigned>(reportFd - 1), 0);
    ::close_range(static_cast<unsigned>(reportFd + 1), ~0u, 0);
    if (!BecomeHostAccount(account)) fail();
    // A folder the account may not enter is told apart from a program that does not start.
    if (chdirWanted && ::chdir(request.folder.c_str()) != 0) {
      errno = ENOTDIR;
      fail();
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(request.program.c_str(), argv, envp);
    fail();
  }
  ::close(report[1]);
  int childError = 0;
  ssize_t n;
  do n = ::read(report[0], &childError, sizeof childError);
  while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof childError)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return childError ? childError : EPERM;
  }
  *processId = pid;
  return 0;
}

}  // namespace

int SpawnProgram(const SpawnRequest& request, int* processId) {
  std::vector<std::string> args = request.argv;
  std::vector<char*> argv = NullEnded(args);
  std::vector<std::string> env = request.environment.value_or(std::vector<std::string>{});
  std::vector<char*> envp = NullEnded(env);
  if (request.account) {
    // A program of another account is never searched for, and never gets our environment.
    if (request.searchPath || !request.environment || request.program.find('/') == std::string::npos) return EINVAL;
    return SpawnAsAccount(request, argv.data(), envp.data(), processId);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (auto [ours, theirs] : request.descriptors) posix_spawn_file_actions_adddup2(&actions, ours, theirs);
  if (request.nullInput) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (request.nullOutput) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!request.folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, request.folder.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (request.emptySignalMask) {
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  }
  char* const* environment = request.environment ? envp.data() : environ;
  pid_t pid = 0;
  int const rc = request.searchPath
                     ? ::posix_spawnp(&pid, request.program.c_str(), &actions, &attr, argv.data(), environment)
                     : ::posix_spawn(&pid, request.program.c_str(), &actions, &attr, argv.data(), environment);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  *processId = pid;
  return rc;
}

}  // namespace win

namespace win::machine {

std::string MachineProgramPath(const char* name, const char* envVar, const char* builtPath) {
  if (const char* p = std::getenv(envVar); p && *p) return p;
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && std::filesystem::exists(exe.parent_path() / name, ec)) return (exe.parent_path() / name).string();
  return builtPath;
}

DWORD StartMachineProgram(const std::vector<std::string>& argv, int timeoutMs) {
  if (argv.empty() || argv[0].empty() || ::access(argv[0].c_str(), X_OK) != 0) return ERROR_FILE_NOT_FOUND;
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return WinErrorFromErrno(errno);
  SpawnRequest request;
  request.program = argv[0];
  request.argv = argv;
  // dup2 clears close-on-exec, so only the write end reaches the program, as descriptor 3.
  request.descriptors = {{ready[1], 3}};
  request.nullInput = request.nullOutput = true;
  int pid = 0;
  int const rc = SpawnProgram(request, &pid);
  ::close(ready[1]);
  if (rc != 0) {
    ::close(ready[0]);
    return WinErrorFromErrno(rc);
  }
  // The first process ends as soon as the program has detached; nothing waits for it later.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  DWORD result = ERROR_SERVICE_REQUEST_TIMEOUT;
  pollfd p{ready[0], POLLIN, 0};
  int n;
  while ((n = ::poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
  }
  if (n > 0) {
    BYTE b[4];
    ssize_t got;
    while ((got = ::read(ready[0], b, 4)) < 0 && errno == EINTR) {
    }
    result = got == 4 ? ReadLe32(b) : ERROR_PROCESS_ABORTED;
  }
  ::close(ready[0]);
  return result;
}

}  // namespace win::machine
