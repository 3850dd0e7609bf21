// Programs of the machine itself: host code (posix_spawn, a start pipe).
#include "Platform/core/MachineProgram.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/WinError.h"

extern char** environ;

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
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec, so only the write end reaches the program, as descriptor 3.
  posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = argv;
  std::vector<char*> raw;
  for (std::string& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid = 0;
  int const rc = ::posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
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
    ssize_t const got = ::read(ready[0], b, 4);
    result = got == 4 ? ReadLe32(b) : ERROR_PROCESS_ABORTED;
  }
  ::close(ready[0]);
  return result;
}

}  // namespace win::machine
