// Host code: the record of calls to outside programs, kept in the machine folder across accounts.
#include "Platform/registry/OutsideCalls.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/core/HostCalls.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/core/OwnedFiles.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/RegistryHelpers.h"

namespace fs = std::filesystem;

namespace win::machine {

namespace {

constexpr const char* kCalls = "calls.tsv";
constexpr const char* kLock = "calls.lock";
constexpr const char* kIncoming = "incoming";
// A finished incoming row; a writer makes it under kPendingPrefix and renames it, so the owner
// never takes a file that is still being written.
constexpr const char* kRowPrefix = "call.";
constexpr const char* kPendingPrefix = "new.";
constexpr std::size_t kMaxIncomingFile = 64 * 1024;
// What one account's rows may add to the owner's file at one fold: the rest wait in incoming/,
// the account's own files, for the folds after.
constexpr std::size_t kMaxFoldedRows = 64;
constexpr std::size_t kMaxFoldedBytes = 256 * 1024;
constexpr const char* kExitCodes = "SOFTWARE\\ZelvoMachine\\Outside\\ExitCodes";

std::string UtcText(std::time_t when) {
  std::tm tm {};
  ::gmtime_r(&when, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string UtcNow() { return UtcText(std::time(nullptr)); }

// Reads at most kMaxIncomingFile bytes of an open descriptor.
std::string ReadSome(int fd) {
  std::string text;
  char buf[4096];
  while (text.size() < kMaxIncomingFile) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(std::min<std::size_t>(static_cast<std::size_t>(n),
                                                                     kMaxIncomingFile - text.size())));
  }
  return text;
}

// The one row of an incoming file, its user taken from the file's owner and its time from the
// file's change time, which the kernel sets (its renaming into view is the last change a writer
// makes) and no account can set back: never the user or the time its text claims.
bool IncomingRow(int folderFd, const std::string& name, OutsideCall* call, std::time_t* written, unsigned* owner) {
  int fd = ::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
  std::string text = ok ? ReadSome(fd) : std::string();
  ::close(fd);
  if (!ok) return false;
  auto end = text.find('\n');
  if (end == std::string::npos || !ParseOutsideCallRow(std::string_view(text).substr(0, end), call)) return false;
  call->user = UserSidForUid(st.st_uid);
  call->time = UtcText(st.st_ctime);
  *written = st.st_ctime;
  *owner = st.st_uid;
  return true;
}

struct Incoming {
  std::string name;
  std::time_t written = 0;
  unsigned owner = 0;
  OutsideCall call;
};

// The finished incoming rows, oldest first; `others` gets every other name found.
std::vector<Incoming> ListIncoming(int folderFd, std::vector<std::string>* others) {
  std::vector<Incoming> rows;
  int dupFd = ::dup(folderFd);
  if (dupFd < 0) return rows;
  DIR* dir = ::fdopendir(dupFd);
  if (!dir) {
    ::close(dupFd);
    return rows;
  }
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    Incoming in;
    in.name = name;
    if (name.rfind(kRowPrefix, 0) == 0 && IncomingRow(folderFd, name, &in.call, &in.written, &in.owner))
      rows.push_back(in);
    else if (others && name.rfind(kPendingPrefix, 0) != 0) others->push_back(name);
  }
  ::closedir(dir);
  std::sort(rows.begin(), rows.end(),
            [](const Incoming& a, const Incoming& b) { return std::tie(a.written, a.name) < std::tie(b.written, b.name); });
  return rows;
}

// incoming/, when it is the owner's sticky folder. Other accounts may not list it: they open it
// only to check it (`listing` false).
int OpenIncomingFolder(const fs::path& folder, unsigned owner, bool listing = true) {
  int fd = ::open((folder / kIncoming).c_str(), (listing ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != owner || (st.st_mode & S_ISVTX) == 0) {
    ::close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

bool AppendRow(int fd, const OutsideCall& call) {
  std::string row = FormatOutsideCallRow(call) + "\n";
  return host::WriteAll(fd, row.data(), row.size());
}

// The owner's append: under the owner's lock, the waiting rows first, then its own.
DWORD AppendAsOwner(const fs::path& folder, unsigned owner, const OutsideCall& call) {
  PrivateFileLock lock(folder / kLock);
  if (!lock.Held()) return lock.Error();
  int fd = OpenOwnedFile(folder / kCalls, O_WRONLY | O_APPEND | O_CREAT, 0644, owner);
  if (fd < 0) return WinErrorFromErrno(errno);
  DWORD result = ERROR_SUCCESS;
  int incoming = OpenIncomingFolder(folder, owner);
  if (incoming >= 0) {
    std::vector<std::string> junk;
    std::map<unsigned, std::pair<std::size_t, std::size_t>> folded;  // rows and bytes, by account
    for (auto const& in : ListIncoming(incoming, &junk)) {
      auto& [rows, bytes] = folded[in.owner];
      const std::size_t size = FormatOutsideCallRow(in.call).size() + 1;
      if (rows >= kMaxFoldedRows || bytes + size > kMaxFoldedBytes) continue;  // left for a later fold
      ++rows;
      bytes += size;
      // A row is removed from incoming/ only once it is in calls.tsv.
      if (!AppendRow(fd, in.call)) {
        result = WinErrorFromErrno(errno);
        break;
      }
      ::unlinkat(incoming, in.name.c_str(), 0);
    }
    // Whatever else was put there (links, folders, unreadable rows) is no row: it goes.
    for (auto const& name : junk) ::unlinkat(incoming, name.c_str(), 0);
    ::close(incoming);
  }
  if (!result && !AppendRow(fd, call)) result = WinErrorFromErrno(errno);
  if (!result && host::Calls().fsync(fd) != 0) result = WinErrorFromErrno(errno);
  host::Calls().close(fd);
  return result;
}

// Another account's append: a new file of its own in incoming/, renamed into view when whole.
DWORD AppendAsOther(const fs::path& folder, unsigned owner, const OutsideCall& call) {
  int dirFd = OpenIncomingFolder(folder, owner, false);
  if (dirFd < 0) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
  ::close(dirFd);
  std::string suffix = UniqueFileSuffix();
  fs::path pending = folder / kIncoming / (std::string(kPendingPrefix) + suffix);
  fs::path done = folder / kIncoming / (std::string(kRowPrefix) + suffix);
  int fd = OpenOwnedFile(pending, O_WRONLY | O_CREAT | O_EXCL, 0644, CurrentAccount());
  if (fd < 0) return WinErrorFromErrno(errno);
  bool ok = AppendRow(fd, call) && host::Calls().fsync(fd) == 0;
  int err = errno;
  host::Calls().close(fd);
  if (ok && host::Calls().renameNoReplace(pending.c_str(), done.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    host::Calls().unlink(pending.c_str());
    return WinErrorFromErrno(err);
  }
  return ERROR_SUCCESS;
}

}  // namespace

fs::path OutsideFolder() { return Folder() / "Outside"; }

DWORD CreateOutsideRecord(const fs::path& machineFolder) {
  fs::path folder = machineFolder / "Outside";
  if (DWORD e = EnsureOwnedFolder(folder, 0755, CurrentAccount())) return e;
  // Every account may add a file; none but the owner may list, rename or remove another's.
  if (DWORD e = EnsureOwnedFolder(folder / kIncoming, 01733, CurrentAccount())) return e;
  int fd = OpenOwnedFile(folder / kCalls, O_WRONLY | O_CREAT, 0644, CurrentAccount());
  if (fd < 0) return WinErrorFromErrno(errno);
  ::close(fd);
  return ERROR_SUCCESS;
}

std::string FormatOutsideCallRow(const OutsideCall& c) {
  return EscapeTsvField(c.commandLine) + "\t" + EscapeTsvField(c.verb) + "\t" + std::to_string(c.showCommand) +
         "\t" + EscapeTsvField(c.user) + "\t" + EscapeTsvField(c.time);
}

bool ParseOutsideCallRow(std::string_view row, OutsideCall* call) {
  auto fields = SplitString(row, '\t');
  if (fields.size() != 5) return false;
  auto commandLine = UnescapeTsvField(fields[0]), verb = UnescapeTsvField(fields[1]),
       user = UnescapeTsvField(fields[3]), time = UnescapeTsvField(fields[4]);
  if (!commandLine || !verb || !user || !time) return false;
  OutsideCall c{*commandLine, *verb, 0, *user, *time};
  const std::string& show = fields[2];
  if (show.empty() || show.size() > 5 || show.find_first_not_of("0123456789") != std::string::npos) return false;
  c.showCommand = std::stoi(show);
  *call = std::move(c);
  return true;
}

DWORD AppendOutsideCall(const OutsideCall& given) {
  fs::path folder = OutsideFolder();
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    // A machine made before it kept this record gets it from its owner's first call.
    int err = errno;
    struct stat machineStat {};
    if (err != ENOENT || ::stat(Folder().c_str(), &machineStat) != 0 || machineStat.st_uid != CurrentAccount())
      return WinErrorFromErrno(err);
    if (DWORD e = CreateOutsideRecord(Folder())) return e;
    if (::lstat(folder.c_str(), &st) != 0) return WinErrorFromErrno(errno);
  }
  if (!S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  OutsideCall call = given;
  call.user = CurrentUserSid();
  if (call.time.empty()) call.time = UtcNow();
  unsigned owner = static_cast<unsigned>(st.st_uid);
  return CurrentAccount() == owner ? AppendAsOwner(folder, owner, call) : AppendAsOther(folder, owner, call);
}

std::vector<OutsideCall> ReadOutsideCalls() {
  std::vector<OutsideCall> calls;
  fs::path folder = OutsideFolder();
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return calls;
  unsigned owner = static_cast<unsigned>(st.st_uid);
  // calls.tsv is the owner's own file: read only when it is (no link planted in its place).
  int fd = OpenOwnedFile(folder / kCalls, O_RDONLY, 0, owner);
  if (fd >= 0) {
    // A file that cannot be read whole gives no calls, as one that cannot be opened: a part of it
    // could end in half a row.
    std::string const text = ReadAllFromFd(fd).value_or(std::string());
    ::close(fd);
    for (auto const& line : SplitString(text, '\n')) {
      OutsideCall c;
      if (!line.empty() && ParseOutsideCallRow(line, &c)) calls.push_back(std::move(c));
    }
  }
  int incoming = OpenIncomingFolder(folder, owner);
  if (incoming >= 0) {
    for (auto& in : ListIncoming(incoming, nullptr)) calls.push_back(std::move(in.call));
    ::close(incoming);
  }
  return calls;
}

DWORD OutsideExitCode(std::string_view windowsName) {
  return RegGetDword(HKEY_LOCAL_MACHINE, kExitCodes, windowsName, KEY_WOW64_64KEY).value_or(0);
}

DWORD SetOutsideExitCode(std::string_view windowsName, DWORD exitCode) {
  return static_cast<DWORD>(RegSetDword(HKEY_LOCAL_MACHINE, kExitCodes, windowsName, exitCode, KEY_WOW64_64KEY));
}

}  // namespace win::machine
