// Host: processes from /proc, programs started with posix_spawn, exit codes through waitid and a
// side channel for the full 32-bit code.
//
// The side channel: CreateProcess hands the child the write end of a pipe as descriptor 3 and
// names it in ZELVO_EXIT_FD, with ZELVO_PARENT holding the parent's pid. The child's
// ExitProcess writes its 32-bit code there before it ends with the host's 8-bit status
// (HostStatusFor). The parent takes the 32-bit code when it gives the status seen, else the
// status. A grandchild that inherited the variables sees another parent pid and leaves them alone.
#include "Platform/core/MachineFolder.h"
#include "Platform/process/Process.h"
#include "Platform/registry/RegistryHelpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/MachineProgram.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/kernel/KernelInternal.h"
#include "Platform/kernel/Synch.h"
#include "Platform/process/CommandLine.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/OutsideCalls.h"

extern char** environ;

namespace fs = std::filesystem;

namespace win {

namespace process {
namespace {

constexpr int kExitFd = 3;
constexpr const char* kParentVar = "ZELVO_PARENT";
constexpr const char* kExitFdVar = "ZELVO_EXIT_FD";
constexpr const char* kCommandLineVar = "ZELVO_COMMAND_LINE";
constexpr const char* kStartupVar = "ZELVO_STARTUP";  // "<flags>:<show>"
constexpr const char* kVerbVar = "ZELVO_SHELL_VERB";   // the verb of ShellExecuteEx

using ProcStat = kernel::ProcStatus;

// The host's 8-bit status for a 32-bit code: its low byte, except that a failure whose low byte
// is 0 (256, 0x80070400) ends with 255, so a shell never takes it for success.
int HostStatusFor(DWORD code) {
  DWORD const low = code & 0xFF;
  return static_cast<int>(low != 0 || code == 0 ? low : 0xFF);
}

std::optional<ProcStat> ReadStat(std::uint32_t pid) {
  ProcStat st;
  if (!kernel::ReadProcStatus(pid, st)) return std::nullopt;
  return st;
}

std::uint64_t TicksTo100ns(std::uint64_t ticks) {
  static const long hz = sysconf(_SC_CLK_TCK);
  return ticks * (10000000ULL / static_cast<std::uint64_t>(hz > 0 ? hz : 100));
}

std::uint64_t BootTimeSeconds() {
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("btime ", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

// The Windows exit code of a process that a signal ended.
DWORD ExitCodeForSignal(int sig) {
  switch (sig) {
    case SIGSEGV:
    case SIGBUS: return 0xC0000005;  // access violation
    case SIGILL: return 0xC000001D;  // illegal instruction
    case SIGFPE: return 0xC0000094;  // integer divide by zero
    case SIGABRT: return 3;          // abort()
    default: return 1;
  }
}

class ProcessObject final : public kernel::ProcessObjectBase,
                            public std::enable_shared_from_this<ProcessObject> {
 public:
  // `known` is the status the opener has just read, so it is not read twice.
  ProcessObject(std::uint32_t pid, std::uint64_t start, bool child, int exitPipe, const ProcStat* known = nullptr)
      : pid_(pid), start_(start), child_(child), exitPipe_(exitPipe) {
    if (known) last_ = *known;
    else if (auto st = ReadStat(pid)) last_ = *st;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec) image_ = exe;
  }
  ~ProcessObject() override {
    if (exitPipe_ >= 0) close(exitPipe_);
  }
  std::uint32_t Pid() const override { return pid_; }
  std::uint64_t Start() const { return start_; }

  // Has the monitor tell this object when the process ends (and reap it when it is ours).
  void Watch() {
    std::weak_ptr<ProcessObject> self = weak_from_this();
    auto keep = shared_from_this();
    kernel::WatchProcessExit(pid_, start_, this, [keep] { keep->Finish(); });
  }

  // Records the end: exit code, times; reaps a child of ours. Runs once.
  void Finish() {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    if (auto st = ReadStat(pid_); st && st->start == start_) last_ = *st;
    DWORD code = 0;
    if (child_) {
      siginfo_t info{};
      if (waitid(P_PID, pid_, &info, WEXITED) == 0) {
        if (info.si_code == CLD_EXITED) {
          code = static_cast<DWORD>(info.si_status & 0xFF);
          std::uint8_t bytes[4];
          if (exitPipe_ >= 0 && read(exitPipe_, bytes, 4) == 4) {
            DWORD full = ReadLe32(bytes);
            if (static_cast<DWORD>(HostStatusFor(full)) == code) code = full;
          }
        } else {
          code = ExitCodeForSignal(info.si_status);
        }
      }
    }
    if (terminateCode_) code = *terminateCode_;
    exitCode_ = code;
    exitTime_ = GetSystemTimeAsFileTime();
    finished_ = true;
    kernel::SignalForever(State());
  }

  // The process has ended when the monitor said so, or when the host shows it gone.
  bool Ended() {
    {
      std::lock_guard lock(mutex_);
      if (finished_) return true;
    }
    if (kernel::ProcessAlive(pid_, start_)) return false;
    Finish();
    return true;
  }

  DWORD ExitCode() {
    if (!Ended()) return STILL_ACTIVE;
    std::lock_guard lock(mutex_);
    return exitCode_;
  }

  bool Terminate(unsigned code) {
    if (Ended()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    {
      std::lock_guard lock(mutex_);
      if (!terminateCode_) terminateCode_ = code;
    }
    if (kill(static_cast<pid_t>(pid_), SIGKILL) != 0) {
      std::lock_guard lock(mutex_);
      terminateCode_.reset();
      SetLastError(errno == ESRCH ? ERROR_ACCESS_DENIED : WinErrorFromErrno(errno));
      return false;
    }
    return true;
  }

  std::optional<fs::path> Image() {
    std::error_code ec;
    // A process's image is the one it had when it was opened, as on Windows. Only a child of
    // ours is read again: its object exists before its program is loaded.
    if (child_ || image_.empty()) {
      fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec);
      if (!ec && kernel::ProcessAlive(pid_, start_)) image_ = exe;
    }
    if (image_.empty()) {
      SetLastError(ec == std::errc::permission_denied ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
      return std::nullopt;
    }
    std::string s = image_.string();
    const std::string deleted = " (deleted)";
    if (s.size() > deleted.size() && s.compare(s.size() - deleted.size(), deleted.size(), deleted) == 0)
      s.resize(s.size() - deleted.size());
    return fs::path(s);
  }

  void Times(FILETIME* creation, FILETIME* exit, FILETIME* kernelTime, FILETIME* user) {
    if (!Ended())
      if (auto st = ReadStat(pid_); st && st->start == start_) last_ = *st;
    std::lock_guard lock(mutex_);
    static const std::uint64_t boot = BootTimeSeconds();
    if (creation)
      *creation = UInt64ToFileTime(FileTimeToUInt64(FileTimeFromUnixSeconds(static_cast<std::int64_t>(boot))) +
                                   TicksTo100ns(start_));
    if (exit) *exit = finished_ ? exitTime_ : FILETIME{};
    if (kernelTime) *kernelTime = UInt64ToFileTime(TicksTo100ns(last_.stime));
    if (user) *user = UInt64ToFileTime(TicksTo100ns(last_.utime));
  }

 private:
  const std::uint32_t pid_;
  const std::uint64_t start_;
  const bool child_;
  const int exitPipe_;
  std::mutex mutex_;
  bool finished_ = false;
  DWORD exitCode_ = STILL_ACTIVE;
  std::optional<DWORD> terminateCode_;
  FILETIME exitTime_{};
  ProcStat last_{};
  fs::path image_;
};

// Children this process started, so an OpenProcess of one shares what CreateProcess knows.
std::mutex g_childrenMutex;
std::map<std::uint32_t, std::weak_ptr<ProcessObject>> g_children;

std::shared_ptr<ProcessObject> ProcessFromHandle(HANDLE h, ACCESS_MASK needed) {
  if (h == GetCurrentProcess()) {
    static auto* self = new std::shared_ptr<ProcessObject>(std::make_shared<ProcessObject>(
        static_cast<std::uint32_t>(getpid()), kernel::Me().start, false, -1));
    return *self;
  }
  auto object = kernel::ReferenceHandle(h, needed, kernel::ObjectType::Process);
  if (!object) return nullptr;
  auto p = std::dynamic_pointer_cast<ProcessObject>(object);
  if (!p) SetLastError(ERROR_INVALID_HANDLE);
  return p;
}

// PROCESS_QUERY_INFORMATION includes the limited right, as on Vista.
ACCESS_MASK Widen(ACCESS_MASK access) {
  if (access & PROCESS_QUERY_INFORMATION) access |= PROCESS_QUERY_LIMITED_INFORMATION;
  return access;
}

bool EndsWithExe(const std::string& s) { return s.size() > 4 && NamesEqual(std::string_view(s).substr(s.size() - 4), ".exe"); }

// Finds the program a name stands for (see CreateProcess).
std::optional<fs::path> ResolveProgram(const std::string& name, const fs::path& cwd) {
  if (name.empty()) return std::nullopt;
  std::vector<fs::path> bases;
  PathKind kind = GetPathKind(name);
  if (name[0] == '/') {
    bases.push_back(name);
  } else if (kind == PathKind::DriveAbsolute || kind == PathKind::RootLocalDevice) {
    if (auto host = HostPathFromWinPath(name)) bases.push_back(*host);
  } else if (kind == PathKind::Relative) {
    std::string rel = name;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    if (rel.find('/') != std::string::npos) {
      bases.push_back(cwd / rel);
    } else {
      std::error_code ec;
      bases.push_back(fs::read_symlink("/proc/self/exe", ec).parent_path() / rel);
      bases.push_back(cwd / rel);
      // Then the machine's system folder and Windows folder, as Windows searches them: a bare
      // "MsiExec.exe" in an uninstall command names the one in System32. A process without a
      // machine yet does not make one for this.
      std::error_code exists;
      if (fs::is_directory(machine::Folder() / "registry", exists)) {
        const std::string windows = RegGetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                                 "SystemRoot", KEY_WOW64_64KEY)
                                        .value_or("C:\\Windows");
        for (const std::string& folder : {windows + "\\System32", windows})
          if (auto host = HostPathFromWinPath(folder)) bases.push_back(*host / rel);
      }
      const char* path = std::getenv("PATH");
      for (auto& dir : SplitString(path ? path : "/usr/bin:/bin", ':'))
        if (!dir.empty()) bases.push_back(fs::path(dir) / rel);
    }
  }
  for (auto const& base : bases) {
    std::vector<fs::path> variants{base};
    std::string s = base.string();
    if (EndsWithExe(s)) variants.emplace_back(s.substr(0, s.size() - 4));
    else if (base.extension().empty()) variants.emplace_back(s + ".exe");
    for (auto const& v : variants) {
      std::error_code ec;
      if (fs::is_regular_file(v, ec)) return v;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> HostFolder(const std::string& winOrHost) {
  if (winOrHost.empty()) return fs::current_path();
  if (winOrHost[0] == '/') return fs::path(winOrHost);
  return HostPathFromWinPath(winOrHost);
}

std::vector<std::string> ChildEnvironment(const std::vector<std::string>* given, const std::string& commandLine,
                                          const STARTUPINFO* startup) {
  std::vector<std::string> env;
  auto keep = [&](const std::string& entry) {
    for (const char* var : {kParentVar, kExitFdVar, kCommandLineVar, kStartupVar})
      if (entry.rfind(std::string(var) + "=", 0) == 0) return;
    // A verb is the shell's word to the program it starts, never passed on to grandchildren.
    if (!given && entry.rfind(std::string(kVerbVar) + "=", 0) == 0) return;
    env.push_back(entry);
  };
  if (given) {
    for (auto const& e : *given) keep(e);
  } else {
    for (char** e = environ; *e; ++e) keep(*e);
  }
  env.push_back(std::string(kParentVar) + "=" + std::to_string(getpid()));
  env.push_back(std::string(kExitFdVar) + "=" + std::to_string(kExitFd));
  env.push_back(std::string(kCommandLineVar) + "=" + commandLine);
  STARTUPINFO si = startup ? *startup : STARTUPINFO{};
  env.push_back(std::string(kStartupVar) + "=" + std::to_string(si.dwFlags) + ":" + std::to_string(si.wShowWindow));
  return env;
}

// Whether the variables of the side channel were meant for this process.
bool StartedByMachineParent() {
  const char* parent = std::getenv(kParentVar);
  return parent && std::strtoul(parent, nullptr, 10) == static_cast<unsigned long>(getppid());
}

}  // namespace
}  // namespace process

bool EnumProcesses(std::vector<DWORD>& processIds) {
  processIds.clear();
  DIR* dir = opendir("/proc");
  if (!dir) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(e->d_name, &end, 10);
    if (*end == 0 && pid != 0 && e->d_name[0] != 0) processIds.push_back(static_cast<DWORD>(pid));
  }
  closedir(dir);
  std::sort(processIds.begin(), processIds.end());
  return true;
}

HANDLE OpenProcess(ACCESS_MASK desiredAccess, bool, DWORD processId) {
  if (processId == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::shared_ptr<process::ProcessObject> object;
  {
    std::lock_guard lock(process::g_childrenMutex);
    auto it = process::g_children.find(processId);
    if (it != process::g_children.end()) object = it->second.lock();
  }
  if (!object) {
    kernel::ProcStatus status;
    if (!kernel::ReadProcStatus(processId, status) || !status.Running()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    struct stat st {};
    if (geteuid() != 0 && stat(("/proc/" + std::to_string(processId)).c_str(), &st) == 0 && st.st_uid != geteuid() &&
        (desiredAccess & ~(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE)) != 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    object = std::make_shared<process::ProcessObject>(processId, status.start, false, -1, &status);
  }
  if (desiredAccess & SYNCHRONIZE) object->Watch();
  SetLastError(ERROR_SUCCESS);
  return kernel::InsertHandle(object, process::Widen(desiredAccess));
}

std::string VolumeDeviceNameForDrive(char driveLetter) {
  char letter = static_cast<char>(driveLetter >= 'a' && driveLetter <= 'z' ? driveLetter - 32 : driveLetter);
  for (auto const& d : GetDriveTable()) {
    if (d.letter != letter) continue;
    if (letter < 'C') return "\\Device\\Floppy" + std::to_string(letter - 'A');
    return "\\Device\\HarddiskVolume" + std::to_string(letter - 'C' + 1);
  }
  return {};
}

bool QueryFullProcessImageName(HANDLE process, DWORD flags, std::string& exeName) {
  auto object = process::ProcessFromHandle(process, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!object) return false;
  auto image = object->Image();
  if (!image) return false;
  std::string dos = WinPathFromHostPath(*image);
  if (flags & PROCESS_NAME_NATIVE) {
    std::string device = VolumeDeviceNameForDrive(dos[0]);
    if (device.empty()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    exeName = device + dos.substr(2);
  } else {
    exeName = dos;
  }
  return true;
}

DWORD GetProcessImageFileName(HANDLE process, std::string& imageFileName) {
  if (!QueryFullProcessImageName(process, PROCESS_NAME_NATIVE, imageFileName)) return 0;
  return static_cast<DWORD>(imageFileName.size());
}

bool GetProcessTimes(HANDLE process, FILETIME* creationTime, FILETIME* exitTime, FILETIME* kernelTime,
                     FILETIME* userTime) {
  auto object = process::ProcessFromHandle(process, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!object) return false;
  object->Times(creationTime, exitTime, kernelTime, userTime);
  return true;
}

namespace process {
namespace {

bool Start(const std::string& applicationName, const std::string& commandLine,
           const std::vector<std::string>* environment, const std::string& currentDirectory,
           const STARTUPINFO* startupInfo, const HostAccount* account, PROCESS_INFORMATION* processInformation) {
  std::vector<std::string> args = CommandLineToArgv(commandLine.empty() ? QuoteArgument(applicationName) : commandLine);
  auto cwd = process::HostFolder(currentDirectory);
  std::error_code ec;
  if (!cwd || !fs::is_directory(*cwd, ec)) {
    SetLastError(ERROR_DIRECTORY);
    return false;
  }
  auto program = process::ResolveProgram(applicationName.empty() ? args[0] : applicationName, *cwd);
  if (!program) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  if (access(program->c_str(), X_OK) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  std::string fullCommandLine = commandLine.empty() ? BuildCommandLine(args) : commandLine;

  int channel[2];
  if (pipe2(channel, O_CLOEXEC) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  fcntl(channel[0], F_SETFL, O_NONBLOCK);
  SpawnRequest request;
  request.program = program->string();
  request.argv = std::move(args);
  request.environment = process::ChildEnvironment(environment, fullCommandLine, startupInfo);
  request.descriptors = {{channel[1], process::kExitFd}};
  request.folder = cwd->string();
  request.emptySignalMask = true;
  if (account) {
    request.account = *account;
    request.nullInput = true;
  }
  int pid = 0;
  int r = SpawnProgram(request, &pid);
  close(channel[1]);
  if (r != 0) {
    close(channel[0]);
    SetLastError(r == ENOEXEC ? ERROR_BAD_EXE_FORMAT
                 : account && (r == EACCES || r == EPERM) ? ERROR_ACCESS_DENIED
                 : account && r == ENOTDIR                ? ERROR_DIRECTORY
                                                           : WinErrorFromErrno(r));
    return false;
  }
  auto upid = static_cast<std::uint32_t>(pid);
  auto object = std::make_shared<process::ProcessObject>(upid, kernel::ProcessStartTime(upid), true, channel[0]);
  {
    std::lock_guard lock(process::g_childrenMutex);
    for (auto it = process::g_children.begin(); it != process::g_children.end();)
      it = it->second.expired() ? process::g_children.erase(it) : std::next(it);
    process::g_children[upid] = object;
  }
  object->Watch();  // the monitor reaps it, handle or not
  if (processInformation) {
    processInformation->hProcess = kernel::InsertHandle(object, PROCESS_ALL_ACCESS);
    processInformation->hThread = nullptr;
    processInformation->dwProcessId = upid;
    processInformation->dwThreadId = upid;
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace
}  // namespace process

bool CreateProcess(const std::string& applicationName, const std::string& commandLine, const void*, const void*,
                   bool, DWORD, const std::vector<std::string>* environment, const std::string& currentDirectory,
                   const STARTUPINFO* startupInfo, PROCESS_INFORMATION* processInformation) {
  return process::Start(applicationName, commandLine, environment, currentDirectory, startupInfo, nullptr,
                        processInformation);
}

bool CreateProcessAsAccount(unsigned uid, const std::string& applicationName, const std::string& commandLine,
                            const std::vector<std::string>& environment, const std::string& currentDirectory,
                            const STARTUPINFO* startupInfo, PROCESS_INFORMATION* processInformation) {
  if (::geteuid() != 0 && ::geteuid() != uid) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return false;
  }
  const HostAccount account = LookUpHostAccount(uid);
  return process::Start(applicationName, commandLine, &environment, currentDirectory, startupInfo, &account,
                        processInformation);
}

bool ShellExecuteEx(SHELLEXECUTEINFO* info) {
  if (!info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  auto fail = [&](DWORD error, std::intptr_t instApp) {
    info->hInstApp = instApp;
    SetLastError(error);
    return false;
  };
  std::string verb = info->lpVerb;
  bool runas = NamesEqual(verb, "runas");
  if (!verb.empty() && !NamesEqual(verb, "open") && !runas) return fail(ERROR_NO_ASSOCIATION, 31);
  if (runas && geteuid() != 0) return fail(ERROR_CANCELLED, 5);
  std::string commandLine = BuildCommandLine({info->lpFile});
  if (!info->lpParameters.empty()) commandLine += " " + info->lpParameters;
  STARTUPINFO si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = static_cast<WORD>(info->nShow);
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind(std::string(process::kVerbVar) + "=", 0) != 0) environment.emplace_back(*e);
  environment.push_back(std::string(process::kVerbVar) + "=" + verb);
  PROCESS_INFORMATION pi;
  if (!CreateProcess(info->lpFile, commandLine, nullptr, nullptr, false, 0, &environment, info->lpDirectory, &si,
                     &pi)) {
    DWORD e = GetLastError();
    if (e == ERROR_ACCESS_DENIED) return fail(ERROR_NO_ASSOCIATION, 31);  // a document, not a program
    return fail(e, e == ERROR_FILE_NOT_FOUND ? 2 : e == ERROR_DIRECTORY ? 3 : 5);
  }
  info->hInstApp = 42;
  if (info->fMask & SEE_MASK_NOCLOSEPROCESS) info->hProcess = pi.hProcess;
  else CloseHandle(pi.hProcess);
  return true;
}

std::intptr_t ShellExecute(const std::string& verb, const std::string& file, const std::string& parameters,
                           const std::string& directory, int showCommand) {
  SHELLEXECUTEINFO info;
  info.lpVerb = verb;
  info.lpFile = file;
  info.lpParameters = parameters;
  info.lpDirectory = directory;
  info.nShow = showCommand;
  ShellExecuteEx(&info);
  return info.hInstApp;
}

bool GetExitCodeProcess(HANDLE process, DWORD* exitCode) {
  auto object = process::ProcessFromHandle(process, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!object) return false;
  if (exitCode) *exitCode = object->ExitCode();
  return true;
}

bool TerminateProcess(HANDLE process, unsigned exitCode) {
  if (process == GetCurrentProcess()) ExitProcess(exitCode);
  auto object = process::ProcessFromHandle(process, PROCESS_TERMINATE);
  return object && object->Terminate(exitCode);
}

void ExitProcess(unsigned exitCode) {
  if (process::StartedByMachineParent()) {
    const char* fdText = std::getenv(process::kExitFdVar);
    int fd = fdText ? std::atoi(fdText) : -1;
    std::uint8_t bytes[4] = {static_cast<std::uint8_t>(exitCode), static_cast<std::uint8_t>(exitCode >> 8),
                             static_cast<std::uint8_t>(exitCode >> 16), static_cast<std::uint8_t>(exitCode >> 24)};
    signal(SIGPIPE, SIG_IGN);  // a parent that went away only loses the code
    if (fd >= 0 && write(fd, bytes, 4) != 4) {
    }
  }
  std::fflush(nullptr);
  _exit(process::HostStatusFor(exitCode));
}

DWORD GetModuleFileName(std::nullptr_t, std::string& fileName) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    SetLastError(ERROR_GEN_FAILURE);
    return 0;
  }
  fileName = WinPathFromHostPath(exe);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(fileName.size());
}

std::string GetShellVerb() {
  const char* verb = process::StartedByMachineParent() ? std::getenv(process::kVerbVar) : nullptr;
  return verb ? verb : "";
}

DWORD RecordThisCall() {
  machine::OutsideCall call;
  call.commandLine = GetCommandLine();
  call.verb = GetShellVerb();
  STARTUPINFO startup;
  GetStartupInfo(&startup);
  call.showCommand = startup.wShowWindow;
  return machine::AppendOutsideCall(call);
}

void GetStartupInfo(STARTUPINFO* startupInfo) {
  if (!startupInfo) return;
  *startupInfo = STARTUPINFO{};
  const char* text = process::StartedByMachineParent() ? std::getenv(process::kStartupVar) : nullptr;
  if (!text) return;
  char* end = nullptr;
  unsigned long flags = std::strtoul(text, &end, 10);
  if (*end != ':') return;
  startupInfo->dwFlags = static_cast<DWORD>(flags);
  startupInfo->wShowWindow = static_cast<WORD>(std::strtoul(end + 1, nullptr, 10));
}

std::string GetCommandLine() {
  static const std::string commandLine = [] {
    if (process::StartedByMachineParent())
      if (const char* given = std::getenv(process::kCommandLineVar)) return std::string(given);
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    return BuildCommandLine(args);
  }();
  return commandLine;
}

bool ProcessIdToSessionId(DWORD processId, DWORD* sessionId) {
  struct stat st {};
  if (processId == 0 || stat(("/proc/" + std::to_string(processId)).c_str(), &st) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  bool vista = machine::GetWindowsVersion() == machine::WindowsVersion::Vista;
  if (sessionId) *sessionId = (st.st_uid != 0 && vista) ? 1 : 0;
  return true;
}

bool IsWow64Process(HANDLE process, bool* wow64Process) {
  auto object = process::ProcessFromHandle(process, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!object) return false;
  // Only the calling program's bitness is known; other processes are taken as native.
  bool self = object->Pid() == static_cast<std::uint32_t>(getpid());
  if (wow64Process) *wow64Process = self && machine::ProgramIs32Bit() && machine::Is64BitMachine();
  return true;
}

}  // namespace win
