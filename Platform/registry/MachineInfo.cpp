// Machine creation from the default machine (host file system) and the machine's settings.
#include "Platform/registry/MachineInfo.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/core/HostIds.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/core/MachineProgram.h"
#include "Platform/core/OwnedFiles.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/security/bytes/SidBytes.h"
#include "Platform/registry/DefaultShortcuts.h"
#include "Platform/registry/OutsideCalls.h"
#include "Platform/registry/RegFile.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/registry/RegistryInternal.h"

namespace fs = std::filesystem;

namespace win::machine {

namespace {

std::mutex g_mutex;
fs::path g_ensured;         // the machine folder known to be whole
fs::path g_sidFolder;       // the machine MachineSid() was read from
std::string g_machineSid;
std::atomic<bool> g_is32{false};

constexpr const char* kNtCurrentVersion = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr const char* kWowNtCurrentVersion = "SOFTWARE\\Wow6432Node\\Microsoft\\Windows NT\\CurrentVersion";
constexpr const char* kCurrentVersion = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
constexpr const char* kWowCurrentVersion = "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion";
constexpr const char* kEnvironment = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
constexpr const char* kComputerName = "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName";
constexpr const char* kActiveComputerName = "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName";
constexpr const char* kTcpip = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
constexpr const char* kAccount = "SAM\\SAM\\Domains\\Account";

bool IsWhole(const fs::path& folder) {
  std::error_code ec;
  return fs::is_directory(folder / reg::kRegistryDir, ec);
}

// Every folder and file the machine is made of gets its mode here, whatever the umask of the
// process making it: what Windows lets every user read, every account can read.
constexpr unsigned kFolderMode = 0755;
constexpr unsigned kFileMode = 0644;

DWORD MakeFolder(const fs::path& folder, unsigned mode = kFolderMode) {
  return EnsureOwnedFolder(folder, mode, CurrentAccount());
}

// The folders above the machine that are not there yet, made open to every account so that
// each can reach the machine.
DWORD MakeParents(const fs::path& folder) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = folder; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (DWORD e = MakeFolder(*it)) return e;
  return ERROR_SUCCESS;
}

// Copies the shipped drive tree; `.keep` files only hold empty folders in the source tree, and
// a resource script (`.rc`) is the source an image file beside it is made from.
DWORD CopyDrive(const fs::path& from, const fs::path& to) {
  if (DWORD e = MakeFolder(to)) return e;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    fs::path rel = fs::relative(it->path(), from, ec);
    if (ec) return ERROR_PATH_NOT_FOUND;
    if (it->is_directory(ec)) {
      if (DWORD e = MakeFolder(to / rel)) return e;
    } else if (it->path().filename() != ".keep" && it->path().extension() != ".rc") {
      fs::path target = to / rel;
      if (!fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec)) return ERROR_CANTWRITE;
      struct stat st {};
      unsigned mode = ::stat(it->path().c_str(), &st) == 0 && (st.st_mode & 0111) ? kFolderMode : kFileMode;
      if (::chmod(target.c_str(), mode) != 0) return WinErrorFromErrno(errno);
    }
  }
  return ec ? ERROR_PATH_NOT_FOUND : ERROR_SUCCESS;
}

// The outside programs the machine has, by their place below drive_c; each is the Recorder
// under that name. System32 holds programs of the machine's own bitness; SysWOW64, the 32-bit
// programs of a 64-bit machine, is filled only there (SetWindowsVersion moves it along).
struct RecordedProgram {
  const char* place;
  bool wow64;  // a 32-bit program of SysWOW64: only on a 64-bit machine
};
constexpr RecordedProgram kRecordedPrograms[] = {
    {"Windows/System32/MsiExec.exe", false},
    {"Windows/explorer.exe", false},
    {"Windows/System32/regsvr32.exe", false},
    {"Windows/SysWOW64/regsvr32.exe", true},
    {"Windows/System32/sysocmgr.exe", false},
    {"Program Files (x86)/Memorix/unins000.exe", true},
    // The default machine's programs' own uninstallers (32-bit ones in Program Files (x86)).
    {"Program Files/Tessera Viewer/uninstall.exe", false},
    {"Program Files (x86)/Lumen Paint/uninst.exe", true},
    {"Program Files (x86)/Kiwi Sketch/unins.exe", true},
    {"Program Files (x86)/Bastion Antivirus/unins000.exe", true},
    {"Program Files (x86)/写真ビューア/uninstall.exe", true},
};

std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Each outside program is a small script that runs the Recorder under the program's Windows
// name (its process stays the one the caller started, so its command line and exit code reach
// the caller).
DWORD InstallRecorder(const fs::path& driveC, bool machineIs64Bit) {
  std::string recorder = MachineProgramPath("zelvo-recorder", "ZELVO_RECORDER", ZELVO_RECORDER_PATH);
  for (const RecordedProgram& program : kRecordedPrograms) {
    fs::path target = driveC / program.place;
    if (program.wow64 && !machineIs64Bit) {
      std::error_code ec;
      fs::remove(target, ec);
      continue;
    }
    // A 32-bit program on a 64-bit machine runs under WOW64 (ZELVO_RECORDER_32BIT).
    std::string script = "#!/bin/sh\nZELVO_RECORDER_NAME=" + ShellQuote(target.filename().string()) +
                         (program.wow64 ? " ZELVO_RECORDER_32BIT=1" : "") + " exec " + ShellQuote(recorder) +
                         " \"$@\"\n";
    int fd = OpenOwnedFile(target, O_WRONLY | O_CREAT | O_TRUNC, kFolderMode, CurrentAccount());
    if (fd < 0) return WinErrorFromErrno(errno);
    // A placeholder the default machine had in its place was no program: it becomes one.
    bool ok = ::fchmod(fd, kFolderMode) == 0;
    ok = ok && ::write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
    ::close(fd);
    if (!ok) return ERROR_CANTWRITE;
  }
  return ERROR_SUCCESS;
}

// Windows Messenger is a component of XP: its program and App Paths entry come with XP and go
// with it.
DWORD SetWindowsMessenger(const fs::path& driveC, bool xp) {
  constexpr const char* kAppPath = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msmsgs.exe";
  const fs::path folder = driveC / "Program Files" / "Messenger";
  if (!xp) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    const LONG r = RegDeleteTree(HKEY_LOCAL_MACHINE, kAppPath);
    return r == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : static_cast<DWORD>(r);
  }
  if (DWORD e = EnsureOwnedFolder(folder, kFolderMode, CurrentAccount())) return e;
  int fd = OpenOwnedFile(folder / "msmsgs.exe", O_WRONLY | O_CREAT | O_TRUNC, kFileMode, CurrentAccount());
  if (fd < 0) return WinErrorFromErrno(errno);
  const bool ok = ::write(fd, "MZ", 2) == 2;
  ::close(fd);
  if (!ok) return ERROR_CANTWRITE;
  return static_cast<DWORD>(
      RegSetString(HKEY_LOCAL_MACHINE, kAppPath, "", "C:\\Program Files\\Messenger\\msmsgs.exe", REG_SZ, KEY_WOW64_64KEY));
}

// Vista's own scheduled tasks (the customer-experience, defragmentation and restore-point tasks)
// are Task Scheduler 2.0 documents, which XP has none of: they go with Vista and come back with it,
// from the shipped drive.
DWORD SetBuiltInTasks(const fs::path& driveC, bool xp) {
  const fs::path rel = fs::path("Windows") / "System32" / "Tasks" / "Microsoft";
  if (xp) {
    std::error_code ec;
    fs::remove_all(driveC / rel, ec);
    return ec ? WinErrorFromErrno(ec.value()) : ERROR_SUCCESS;
  }
  std::error_code ec;
  if (fs::exists(driveC / rel, ec)) return ERROR_SUCCESS;
  return CopyDrive(DataFolder() / "machine" / "drive_c" / rel, driveC / rel);
}

std::string HostComputerName() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string name;
  for (char c : std::string(host)) {
    if (c == '.') break;
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') name.push_back(static_cast<char>(std::toupper(c)));
    if (name.size() == 15) break;  // NetBIOS names hold 15 characters
  }
  return name.empty() ? "ZELVO-PC" : name;
}

std::string NewMachineSid() {
  std::random_device rd;
  std::uniform_int_distribution<std::uint32_t> d(1u << 24, 0xFFFFFFFFu);
  return "S-1-5-21-" + std::to_string(d(rd)) + "-" + std::to_string(d(rd)) + "-" + std::to_string(d(rd));
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Fills the registry of the machine being built. HKEY_CURRENT_USER in the default machine's
// files is what every user's hive starts with; HKEY_USERS\.DEFAULT (LocalSystem's) gets it too.
DWORD FillRegistry(const fs::path& data) {
  if (DWORD e = reg::CreateControlSetLink()) return e;
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto const& e : fs::directory_iterator(data / "registry", ec))
    if (e.path().extension() == ".reg") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (auto const& f : files) {
    std::vector<RegFileOp> ops;
    RegFileResult r = ParseRegFile(ReadFile(f), &ops);
    if (r) {
      std::vector<RegFileOp> defaults;
      for (auto const& op : ops) {
        if (op.root != HKEY_CURRENT_USER) continue;
        RegFileOp copy = op;
        copy.root = HKEY_USERS;
        copy.path = ".DEFAULT\\" + op.path;
        defaults.push_back(std::move(copy));
      }
      // LocalSystem's hive starts with what every user gets; the file's own lines follow.
      ops.insert(ops.begin(), defaults.begin(), defaults.end());
      r = ApplyRegFileOps(ops);
    }
    if (!r) {
      std::fprintf(stderr, "zelvo: %s: %s\n", f.string().c_str(), r.message.c_str());
      return static_cast<DWORD>(r.error);
    }
  }
  std::string name = HostComputerName();
  for (const char* key : {kComputerName, kActiveComputerName})
    if (LONG e = RegSetString(HKEY_LOCAL_MACHINE, key, "ComputerName", name)) return static_cast<DWORD>(e);
  if (LONG e = RegSetString(HKEY_LOCAL_MACHINE, kTcpip, "Hostname", name)) return static_cast<DWORD>(e);
  if (LONG e = RegSetString(HKEY_LOCAL_MACHINE, kAccount, "MachineSid", NewMachineSid())) return static_cast<DWORD>(e);
  return ERROR_SUCCESS;
}

// Moves a built machine into a folder that exists but is not whole (something made `run/`
// before the machine): entry by entry under a lock, the registry last.
DWORD MoveInto(const fs::path& tmp, const fs::path& folder) {
  fs::path lockFile = folder.parent_path() / ("." + folder.filename().string() + ".lock");
  // Only this account can open the lock, so no other account can keep this process waiting.
  PrivateFileLock const lock(lockFile);
  if (!lock.Held()) return lock.Error();
  DWORD result = ERROR_SUCCESS;
  if (!IsWhole(folder)) {
    // The folder was made by whoever came first, under whatever umask: the machine is open to
    // every account.
    MakeFolder(folder);
    std::error_code ec;
    for (auto const& e : fs::directory_iterator(tmp, ec)) {
      if (e.path().filename() == reg::kRegistryDir) continue;
      if (!fs::exists(folder / e.path().filename())) fs::rename(e.path(), folder / e.path().filename(), ec);
    }
    if (::rename((tmp / reg::kRegistryDir).c_str(), (folder / reg::kRegistryDir).c_str()) != 0)
      result = WinErrorFromErrno(errno);
  }
  return result;
}

DWORD Build(const fs::path& folder) {
  fs::path data = DataFolder() / "machine";
  std::error_code ec;
  if (!fs::is_directory(data / "registry", ec)) return ERROR_PATH_NOT_FOUND;
  if (DWORD e = MakeParents(folder.parent_path())) return e;
  fs::path tmp = folder.parent_path() / ("." + folder.filename().string() + ".new-" + UniqueFileSuffix());
  if (::mkdir(tmp.c_str(), 0700) != 0) return WinErrorFromErrno(errno);
  DWORD result = CopyDrive(data / "drive_c", tmp / "drive_c");
  // The default machine is 64-bit (its PROCESSOR_ARCHITECTURE says so).
  if (!result) result = InstallRecorder(tmp / "drive_c", true);
  if (!result) result = detail::MakeDefaultShortcuts(tmp / "drive_c");
  if (!result) result = detail::WriteDefaultDrives(tmp, folder);
  if (!result) result = CreateOutsideRecord(tmp);
  if (!result) result = MakeFolder(tmp / reg::kRegistryDir);
  // Each user adds their own hive to users/: everyone may write it, sticky so that no one
  // removes or renames another's.
  if (!result) result = MakeFolder(tmp / reg::kRegistryDir / reg::kUsersDir, 01777);
  // Each account's URL cache is a folder of its own in here (Platform/wininet), made the same way.
  if (!result) result = MakeFolder(tmp / "wininet", 01777);
  // Every account registers its own scheduled tasks in the root task folder (Platform/taskscheduler).
  if (!result) result = MakeFolder(tmp / "drive_c" / "Windows" / "System32" / "Tasks", 01777);
  if (!result) {
    reg::BuildScope scope(tmp);
    result = FillRegistry(data);
  }
  if (!result) result = reg::SealRegistry(tmp / reg::kRegistryDir);
  if (!result) result = MakeFolder(tmp);
  if (result == ERROR_SUCCESS) {
    if (::rename(tmp.c_str(), folder.c_str()) != 0) {
      // Another process finished first, or the folder exists without a machine in it.
      if (errno != ENOTEMPTY && errno != EEXIST) result = WinErrorFromErrno(errno);
      else if (!IsWhole(folder)) result = MoveInto(tmp, folder);
    }
  }
  fs::remove_all(tmp, ec);
  return result;
}

std::optional<std::string> HklmString(const char* key, const char* value) {
  return RegGetString(HKEY_LOCAL_MACHINE, key, value, KEY_WOW64_64KEY);
}

std::optional<std::string> PublishedMachineSid(const fs::path& folder) {
  std::ifstream in(folder / reg::kRegistryDir / reg::kPublicDir / reg::kMachineSidFile, std::ios::binary);
  char buf[128] = {};
  in.read(buf, sizeof buf - 1);
  std::string text(buf, static_cast<std::size_t>(in.gcount()));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.rfind("S-1-5-21-", 0) != 0 || !SidFromString(text)) return std::nullopt;
  return text;
}

}  // namespace

DWORD Ensure() {
  fs::path folder = Folder();
  {
    std::lock_guard lock(g_mutex);
    if (g_ensured == folder) return ERROR_SUCCESS;
  }
  if (!IsWhole(folder)) {
    if (DWORD e = Build(folder)) return e;
  }
  std::lock_guard lock(g_mutex);
  g_ensured = folder;
  return ERROR_SUCCESS;
}

WindowsVersion GetWindowsVersion() {
  auto v = HklmString(kNtCurrentVersion, "CurrentVersion");
  return v && v->rfind("5.", 0) == 0 ? WindowsVersion::XP : WindowsVersion::Vista;
}

DWORD ServicePack() {
  auto v = HklmString(kNtCurrentVersion, "CSDVersion");
  if (!v) return 0;
  auto digit = v->find_last_of("0123456789");
  return digit == std::string::npos ? 0 : static_cast<DWORD>((*v)[digit] - '0');
}

bool Is64BitMachine() { return reg::MachineIs64Bit(); }

std::string JoinedDomain() { return HklmString(kMachineSettings, "Domain").value_or(""); }

DWORD SetJoinedDomain(std::string_view domain) {
  return static_cast<DWORD>(
      RegSetString(HKEY_LOCAL_MACHINE, kMachineSettings, "Domain", std::string(domain), REG_SZ, KEY_WOW64_64KEY));
}

DWORD SetWindowsVersion(WindowsVersion version, DWORD servicePack, bool is64Bit) {
  bool xp = version == WindowsVersion::XP;
  std::string sp = servicePack ? "Service Pack " + std::to_string(servicePack) : "";
  LONG e = reg::RunInTransaction([&]() -> LONG {
    std::vector<const char*> ntKeys = {kNtCurrentVersion};
    if (is64Bit) ntKeys.push_back(kWowNtCurrentVersion);
    for (const char* key : ntKeys) {
      struct {
        const char* name;
        std::string value;
      } values[] = {
          {"ProductName", xp ? "Microsoft Windows XP" : "Windows Vista (TM) Ultimate"},
          {"CurrentVersion", xp ? "5.1" : "6.0"},
          {"CurrentBuildNumber", xp ? "2600" : "6002"},
          {"CurrentBuild", xp ? "2600" : "6002"},
          {"CSDVersion", sp},
      };
      for (auto const& v : values)
        if (LONG r = RegSetString(HKEY_LOCAL_MACHINE, key, v.name, v.value, REG_SZ, KEY_WOW64_64KEY)) return r;
    }
    if (LONG r = RegSetString(HKEY_LOCAL_MACHINE, kEnvironment, "PROCESSOR_ARCHITECTURE", is64Bit ? "AMD64" : "x86"))
      return r;
    RegKey cv;
    if (LONG r = RegCreateKeyEx(HKEY_LOCAL_MACHINE, kCurrentVersion, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, cv.put()))
      return r;
    if (is64Bit) {
      if (LONG r = RegSetString(cv.get(), "", "ProgramFilesDir (x86)", "C:\\Program Files (x86)")) return r;
      if (LONG r = RegSetString(cv.get(), "", "CommonFilesDir (x86)", "C:\\Program Files (x86)\\Common Files")) return r;
      if (LONG r = RegSetString(HKEY_LOCAL_MACHINE, kWowCurrentVersion, "ProgramFilesDir", "C:\\Program Files (x86)",
                                REG_SZ, KEY_WOW64_64KEY))
        return r;
    } else {
      RegDeleteValue(cv.get(), "ProgramFilesDir (x86)");
      RegDeleteValue(cv.get(), "CommonFilesDir (x86)");
    }
    return ERROR_SUCCESS;
  });
  reg::InvalidateSettings();
  // SysWOW64's programs come and go with the 64-bit machine.
  if (e == ERROR_SUCCESS) e = static_cast<LONG>(InstallRecorder(Folder() / "drive_c", is64Bit));
  if (e == ERROR_SUCCESS) e = static_cast<LONG>(SetWindowsMessenger(Folder() / "drive_c", xp));
  if (e == ERROR_SUCCESS) e = static_cast<LONG>(SetBuiltInTasks(Folder() / "drive_c", xp));
  return static_cast<DWORD>(e);
}

void SetProgramIs32Bit(bool is32Bit) { g_is32 = is32Bit; }
bool ProgramIs32Bit() { return g_is32; }

std::string ComputerName() { return HklmString(kComputerName, "ComputerName").value_or("ZELVO-PC"); }

std::string MachineSid() {
  fs::path folder = Folder();
  {
    std::lock_guard lock(g_mutex);
    if (g_sidFolder == folder && !g_machineSid.empty()) return g_machineSid;
  }
  // SAM is LocalSystem's alone; other accounts read what the registry's owner published of it.
  std::string sid = HklmString(kAccount, "MachineSid").value_or("");
  if (sid.empty()) sid = PublishedMachineSid(folder).value_or("S-1-5-21-0-0-0");
  std::lock_guard lock(g_mutex);
  g_sidFolder = folder;
  g_machineSid = sid;
  return sid;
}

std::string UserSidForUid(unsigned uid) {
  if (uid == 0) return "S-1-5-18";
  return MachineSid() + "-" + std::to_string(1000ull + uid);
}

std::string CurrentUserSid() { return UserSidForUid(host::EffectiveUid()); }

std::optional<unsigned> UidForUserSid(std::string_view sid) {
  if (sid == "S-1-5-18") return 0u;
  auto dash = sid.rfind('-');
  if (dash == std::string_view::npos || dash + 1 == sid.size() || sid.size() - dash > 11) return std::nullopt;
  unsigned long long rid = 0;
  for (char c : sid.substr(dash + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    rid = rid * 10 + static_cast<unsigned>(c - '0');
  }
  // RID 1000 would be uid 0, whose SID is LocalSystem's, never this one.
  if (rid < 1001 || rid - 1000 > 0xFFFFFFFEull) return std::nullopt;
  auto uid = static_cast<unsigned>(rid - 1000);
  if (!NamesEqual(UserSidForUid(uid), sid)) return std::nullopt;
  return uid;
}

namespace {

constexpr const char* kNetwork = "SOFTWARE\\Zelvo\\Machine\\Network";
constexpr std::size_t kMaxComputerName = 63;

std::string_view BareServerName(std::string_view server) {
  while (!server.empty() && server.front() == '\\') server.remove_prefix(1);
  return server;
}

}  // namespace

bool IsThisComputer(std::string_view server) {
  server = BareServerName(server);
  return server.empty() || server == "." || NamesEqual(server, "localhost") || NamesEqual(server, ComputerName());
}

DWORD HostPathFromAdminShare(std::string_view uncPath, fs::path* out) {
  std::string p = NormalizeWinPath(uncPath);
  if (GetPathKind(p) != PathKind::Unc) return ERROR_PATH_NOT_FOUND;
  std::string_view rest = std::string_view(p).substr(2);
  std::size_t const serverEnd = rest.find('\\');
  if (serverEnd == std::string_view::npos || serverEnd == 0) return ERROR_BAD_NETPATH;
  std::string_view const server = rest.substr(0, serverEnd);
  rest.remove_prefix(serverEnd + 1);
  std::size_t const shareEnd = rest.find('\\');
  std::string_view const share = rest.substr(0, shareEnd);
  std::string_view const inner = shareEnd == std::string_view::npos ? std::string_view() : rest.substr(shareEnd + 1);
  NetworkComputer computer;
  if (DWORD e = ComputerForServer(server, &computer)) return e;
  if (!NamesEqual(share, "C$")) return ERROR_BAD_NET_NAME;
  std::optional<fs::path> host;
  if (computer.local) {
    host = HostPathFromWinPath("C:\\" + std::string(inner));
  } else {
    host = HostPathBelow(computer.folder / "drive_c", inner);
  }
  if (!host) return ERROR_PATH_NOT_FOUND;
  *out = std::move(*host);
  return ERROR_SUCCESS;
}

DWORD ComputerForServer(std::string_view server, NetworkComputer* out) {
  if (IsThisComputer(server)) {
    *out = NetworkComputer{ComputerName(), Folder(), true, false, {}};
    return ERROR_SUCCESS;
  }
  std::string_view name = BareServerName(server);
  // A name is one part: nothing the settings hold is reached by a path.
  if (name.size() > kMaxComputerName || name.find_first_of("\\/") != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return ERROR_BAD_NETPATH;
  std::string key = std::string(kNetwork) + "\\" + std::string(name);
  auto folder = RegGetString(HKEY_LOCAL_MACHINE, key, "Folder", KEY_WOW64_64KEY);
  if (!folder || folder->empty() || fs::path(*folder).is_relative()) return ERROR_BAD_NETPATH;
  fs::path where = fs::path(*folder).lexically_normal();
  if (where == Folder().lexically_normal()) return ERROR_BAD_NETPATH;
  // Another computer's store is worked on by whoever asks, root included: a folder some other
  // account could change (its own, or one below a folder it may write) is reached by nobody but
  // that account, so no link or file it plants there is ever followed by a more powerful one.
  if (DWORD e = CheckFolderHeldBy(where, CurrentAccount())) return e == ERROR_ACCESS_DENIED ? e : ERROR_BAD_NETPATH;
  if (!IsWhole(where)) return ERROR_BAD_NETPATH;
  NetworkComputer c;
  c.name = UpcaseName(name);
  c.folder = where;
  c.domain = RegGetString(HKEY_LOCAL_MACHINE, key, "Domain", KEY_WOW64_64KEY).value_or("");
  c.domainController = !c.domain.empty();
  *out = std::move(c);
  return ERROR_SUCCESS;
}

std::vector<NetworkComputer> NetworkComputers() {
  std::vector<NetworkComputer> out;
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kNetwork, 0, KEY_READ | KEY_WOW64_64KEY, &key) != 0) return out;
  RegKey hold(key);
  std::string name;
  for (DWORD i = 0; RegEnumKeyEx(key, i, &name) == 0; ++i) {
    NetworkComputer c;
    if (!IsThisComputer(name) && ComputerForServer(name, &c) == ERROR_SUCCESS) out.push_back(std::move(c));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

DWORD AddNetworkComputer(std::string_view name, const fs::path& folder, std::string_view domain) {
  name = BareServerName(name);
  if (name.empty() || name.size() > kMaxComputerName || name.find_first_of("\\/") != std::string_view::npos ||
      folder.is_relative())
    return ERROR_INVALID_PARAMETER;
  std::string key = std::string(kNetwork) + "\\" + UpcaseName(name);
  return static_cast<DWORD>(reg::RunInTransaction([&]() -> LONG {
    if (LONG e = RegSetString(HKEY_LOCAL_MACHINE, key, "Folder", folder.string(), REG_SZ, KEY_WOW64_64KEY)) return e;
    return RegSetString(HKEY_LOCAL_MACHINE, key, "Domain", domain, REG_SZ, KEY_WOW64_64KEY);
  }));
}

DWORD SetNetworkComputerIdentity(std::string_view name, const fs::path& folder) {
  std::random_device rd;
  std::uniform_int_distribution<std::uint32_t> part(1u << 24, 0xFFFFFFFFu);
  std::string const sid =
      "S-1-5-21-" + std::to_string(part(rd)) + "-" + std::to_string(part(rd)) + "-" + std::to_string(part(rd));
  RegKey hklm;
  LONG e = RegConnectRegistry("\\\\" + std::string(BareServerName(name)), HKEY_LOCAL_MACHINE, hklm.put());
  for (const char* key : {"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                          "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName"})
    if (!e) e = RegSetString(hklm.get(), key, "ComputerName", UpcaseName(BareServerName(name)));
  if (!e) e = RegSetString(hklm.get(), "SAM\\SAM\\Domains\\Account", "MachineSid", sid);
  if (e) return static_cast<DWORD>(e);
  // What the machine's owner publishes for other accounts follows its SAM.
  std::ofstream published(folder / reg::kRegistryDir / reg::kPublicDir / reg::kMachineSidFile, std::ios::trunc);
  published << sid << "\n";
  return published.flush() ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

DWORD CreateNetworkComputer(std::string_view name, const fs::path& folder, std::string_view domain) {
  if (folder.is_relative() || folder.lexically_normal() == Folder().lexically_normal())
    return ERROR_INVALID_PARAMETER;
  // A folder another account can write is refused: that account could put links or a machine of
  // its own making there for this account to follow. A folder still to be made needs a parent
  // nobody else can change (a sticky one will do, as the shared temporary folder is).
  std::error_code ec;
  const bool exists = fs::exists(folder, ec);
  if (DWORD e = exists ? CheckFolderHeldBy(folder, CurrentAccount())
                       : CheckFolderHeldBy(folder.parent_path(), CurrentAccount(), true))
    return e;
  // Naming it first needs the rights the rest needs, so a caller without them builds nothing; a
  // name whose folder holds no whole machine reaches nothing.
  if (DWORD e = AddNetworkComputer(name, folder, domain)) return e;
  if (!IsWhole(folder))
    if (DWORD e = Build(folder)) return e;
  if (DWORD e = CheckFolderHeldBy(folder, CurrentAccount())) return e;
  return SetNetworkComputerIdentity(name, folder);
}

std::string MachineSidOf(const fs::path& folder) { return PublishedMachineSid(folder).value_or(""); }

void ResetCaches() {
  ResetFolderCache();
  reg::ResetStore();
  std::lock_guard lock(g_mutex);
  g_ensured.clear();
  g_sidFolder.clear();
  g_machineSid.clear();
}

}  // namespace win::machine
