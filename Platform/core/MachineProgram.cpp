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

}  // namespace

int SpawnProgram(const SpawnRequest& request, int* processId) {
  std::vector<std::string> args = request.argv;
  std::vector<char*> argv = NullEnded(args);
  std::vector<std::string> env = request.environment.value_or(std::vector<std::string>{});
  std::vector<char*> envp = NullEnded(env);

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
