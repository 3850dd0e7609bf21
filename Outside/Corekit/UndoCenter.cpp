// The undo centre's session files (see UndoCenter.h for the format).
#include "Outside/Corekit/UndoCenter.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <charconv>
#include <climits>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "Outside/Corekit/BackupInternal.h"
#include "Outside/Corekit/CorekitTypes.h"
#include "Platform/com/Com.h"
#include "Platform/ui/SystemParameters.h"
#include "Platform/ui/ThemeManager.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Outside/Corekit/PrefsJSEditor.h"
#include "Platform/core/AccountProcess.h"
#include "Platform/core/AtomicFile.h"
#include "Platform/core/HostCalls.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/core/OwnedFiles.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/core/Time.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/kernel/Handles.h"
#include "Platform/kernel/Synch.h"
#include "Platform/power/Power.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/security/Token.h"

namespace fs = std::filesystem;
using win::DWORD;
using win::LONG;

namespace UndoCenter {

namespace {

constexpr const char* kHeader = "ZelvoUndoSession\t1";

std::mutex& FileMutex() {
  static std::mutex m;
  return m;
}

fs::path SessionFile(int id) {
  char name[32];
  std::snprintf(name, sizeof name, "%06d.session", id);
  return SessionsFolder() / name;
}

// The writer's mark of an open session: a file of the writer's account beside the session, only
// that account can open (0600), locked while the writer lives. The kernel drops the lock when
// the writer ends however it ends, so a session without its end line whose mark is free was
// left by a writer that is gone.
fs::path WriterFile(int id) {
  char name[32];
  std::snprintf(name, sizeof name, "%06d.writer", id);
  return SessionsFolder() / name;
}

// Session numbers are six digits or more: the names are shared by every account, so another
// account's names (sessions, or marks without one) are stepped over, and the numbers go on past
// 999999 to nine digits rather than run out. To use up the numbers one account would need a
// billion names of its own in the folder.
constexpr int kFirstLongNumber = 1000000;
constexpr int kLastNumber = 999999999;

// The number a session or writer's mark is named by: "<digits>.<extension>", six to nine digits
// (fewer than six only before a million, as the names are written).
std::optional<int> NumberOf(std::string_view name, std::string_view extension) {
  if (name.size() <= extension.size() + 1 || !name.ends_with(extension) || name[name.size() - extension.size() - 1] != '.')
    return std::nullopt;
  const std::string_view digits = name.substr(0, name.size() - extension.size() - 1);
  if (digits.size() < 6 || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  int v = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (v <= 0 || (digits.size() > 6 && (digits[0] == '0' || v < kFirstLongNumber))) return std::nullopt;
  return v;
}

// Every number the folder's names hold, a session's or a writer's mark's, whoever made them, in
// order: one listing of names. Host code: only the names are read, however many there are.
std::vector<int> TakenNumbers() {
  std::vector<int> taken;
  DIR* dir = ::opendir(SessionsFolder().c_str());
  if (!dir) return taken;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    auto n = NumberOf(name, "session");
    if (!n) n = NumberOf(name, "writer");
    if (n) taken.push_back(*n);
  }
  ::closedir(dir);
  std::sort(taken.begin(), taken.end());
  taken.erase(std::unique(taken.begin(), taken.end()), taken.end());
  return taken;
}

// The first number from `from` on (after the last, from 1 again) that no name holds; 0 when
// every number is taken.
int FreeNumber(const std::vector<int>& taken, int from) {
  if (from > kLastNumber) from = 1;
  for (int pass = 0; pass < 2; ++pass, from = 1) {
    auto it = std::lower_bound(taken.begin(), taken.end(), from);
    for (int n = from; n <= kLastNumber; ++n, ++it)
      if (it == taken.end() || *it != n) return n;
  }
  return 0;
}

// One writer of sessions at a time per account: a mutex in the account's own namespace, held
// from the session's start to its end. A writer killed meanwhile abandons it to the next.
constexpr const char* kWriterMutex = "Local\\ZelvoUndoCenterSessionWriter";

// What this process holds for each session it has open.
struct Writer {
  int id = 0;
  int markFd = -1;
  win::HANDLE mutex = nullptr;
};
std::vector<Writer>& Writers() {
  static std::vector<Writer> w;
  return w;
}

void DropMark(Writer& w) {
  if (w.markFd < 0) return;
  win::DeleteFile(win::WinPathFromHostPath(WriterFile(w.id)));
  win::host::Calls().close(w.markFd);
  w.markFd = -1;
}

void DropWriter(Writer& w) {
  DropMark(w);
  if (w.mutex) {
    if (!win::ReleaseMutex(w.mutex))
      Corekit::Log("backup session " + std::to_string(w.id) + ": the writer's lock was not released here (" +
                   win::FormatSystemMessage(win::GetLastError()) + "); it goes with the thread that took it");
    win::CloseHandle(w.mutex);
  }
  w = Writer{};
}

// Whether the writer of session `id`, of `account`, still lives. Host code: the mark's owner and
// lock are what Windows would keep as the session's security and an open handle, which the
// machine's files do not give. A mark this process may not open (another account's) is taken
// as a writer at work; one of the wrong owner is no writer's.
bool WriterAlive(int id, unsigned account) {
  int fd = ::open(WriterFile(id).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == EACCES;
  struct stat st {};
  bool alive = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == account)
    alive = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // lets go of the shared lock taken to look
  return alive;
}

std::string Unescape(std::string_view f, bool& ok) {
  auto text = win::UnescapeTsvField(f);
  if (!text) ok = false;
  return text.value_or("");
}

// One record line of a session file; false when a field's escapes are broken.
bool ParseRecordLine(const std::string& line, Record& r) {
  bool ok = true;
  auto raw = win::SplitString(line, '\t');
  r = Record{raw[0], {}};
  for (std::size_t i = 1; i < raw.size(); ++i) r.fields.push_back(Unescape(raw[i], ok));
  return ok;
}

std::string Line(const std::string& kind, const std::vector<std::string>& fields) {
  std::string line = kind;
  for (const auto& f : fields) line += '\t' + detail::EscapeField(f);
  return line + '\n';
}

std::string NowText() { return std::to_string(win::FileTimeToUInt64(win::GetSystemTimeAsFileTime())); }

// Reads a session file that `owner` owns; a link, a hard link or another account's file is
// refused with ERROR_ACCESS_DENIED. The owner is what Windows would read from the file's
// security descriptor, which the machine's files do not keep, so the open is the machine's
// owner-checked one rather than CreateFile.
win::DWORD ReadOwnedText(const fs::path& file, unsigned owner, std::string& text) {
  // Not blocked by a FIFO put in the file's place.
  int fd = win::OpenOwnedFile(file, O_RDONLY | O_NONBLOCK, 0, owner);
  if (fd < 0) return errno == ENOENT ? win::ERROR_FILE_NOT_FOUND : win::WinErrorFromErrno(errno);
  DWORD rc = detail::ReadBoundedFile(fd, text);
  win::host::Calls().close(fd);
  return rc;
}

// Reads a session file whoever owns it (never through a link), for a look at what it claims.
// Host code: it needs the file's owner from the open descriptor, which no call of the machine's
// files gives (the machine keeps no security descriptor on a file).
win::DWORD ReadAnyText(const fs::path& file, std::string& text, unsigned& owner) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return win::ERROR_FILE_NOT_FOUND;
    return errno == ELOOP ? win::ERROR_ACCESS_DENIED : win::WinErrorFromErrno(errno);
  }
  struct stat st {};
  DWORD rc = ::fstat(fd, &st) != 0 ? win::WinErrorFromErrno(errno)
             : !S_ISREG(st.st_mode) ? win::ERROR_ACCESS_DENIED
                                    : detail::ReadBoundedFile(fd, text);
  owner = st.st_uid;
  ::close(fd);
  return rc;
}

// Replaces a session file of `owner` with `text`. The new file is made by this process; when
// this process is not the session's account (LocalSystem marking a user's session reversed),
// it is given back to that account. Nobody else can swap the name meanwhile: the folder is
// sticky and the file is this process's until then. Giving the file to its account is host code:
// Windows would set that owner through a security descriptor the machine's files do not keep.
win::DWORD RewriteSession(const fs::path& file, unsigned owner, const std::string& text) {
  if (DWORD rc = win::ReplaceFileAtomically(file, text, 0644)) return rc;
  if (owner != win::CurrentAccount() &&
      ::fchownat(AT_FDCWD, file.c_str(), owner, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) != 0)
    return win::WinErrorFromErrno(errno);
  return win::ERROR_SUCCESS;
}

bool ParseInt(const std::string& s, long long& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

std::optional<std::vector<win::BYTE>> FromHex(const std::string& hex) {
  if (hex.size() % 2) return std::nullopt;
  std::vector<win::BYTE> out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    if (ec != std::errc() || p != hex.data() + i + 2) return std::nullopt;
    out.push_back(static_cast<win::BYTE>(v));
  }
  return out;
}

win::HKEY RootFromName(const std::string& name) {
  if (name == "HKLM") return win::HKEY_LOCAL_MACHINE;
  if (name == "HKCU") return win::HKEY_CURRENT_USER;
  if (name == "HKCR") return win::HKEY_CLASSES_ROOT;
  if (name == "HKU") return win::HKEY_USERS;
  return nullptr;
}

// Checks a record's shape before anything is undone, so a damaged file changes nothing.
bool RecordValid(const Record& r) {
  long long n = 0;
  const auto& f = r.fields;
  if (r.kind == "reg")
    return f.size() == 7 && RootFromName(f[0]) && ParseInt(f[1], n) && (f[4] == "0" || f[4] == "1") &&
           ParseInt(f[5], n) && FromHex(f[6]).has_value();
  if (r.kind == "order") return f.size() >= 3 && RootFromName(f[0]) && ParseInt(f[1], n);
  if (r.kind == "newkey") return f.size() == 3 && RootFromName(f[0]) && ParseInt(f[1], n) && !f[2].empty();
  if (r.kind == "newfolder") return f.size() == 1 && !f[0].empty();
  if (r.kind == "service") return f.size() == 5 && !f[0].empty();
  if (r.kind == "live") return f.size() == 4 && ParseInt(f[1], n) && (f[2] == "0" || f[2] == "1");
  if (r.kind == "ini") return f.size() == 5 && !f[0].empty() && (f[3] == "0" || f[3] == "1");
  if (r.kind == "pref") return f.size() == 4 && !f[0].empty() && !f[1].empty() && (f[2] == "0" || f[2] == "1");
  if (r.kind == "file") return f.size() == 2 && !f[0].empty() && !f[1].empty();
  if (r.kind == "backup" || r.kind == "folder") return Corekit::detail::BackupRecordValid(r);
  if (r.kind == "task") return f.size() == 3 && !f[0].empty() && (f[1] == "0" || f[1] == "1") && FromHex(f[2]).has_value();
  if (r.kind == "power") {
    win::GUID guid;
    return f.size() == 1 && win::GuidFromString(f[0], &guid);
  }
  if (r.kind == "theme" || r.kind == "flag" || r.kind == "end" || r.kind == "reversed") return f.size() == 1;
  return false;
}

win::DWORD RestoreDwordOrDelete(const std::string& key, const std::string& name, const std::string& text) {
  long long v = 0;
  if (text == "-") {
    LONG rc = 0;
    win::RegKey k;
    rc = win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, key, 0, win::KEY_SET_VALUE, k.put());
    if (rc == win::ERROR_FILE_NOT_FOUND) return win::ERROR_SUCCESS;
    if (rc != 0) return static_cast<DWORD>(rc);
    rc = win::RegDeleteValue(k.get(), name);
    return rc == win::ERROR_FILE_NOT_FOUND ? win::ERROR_SUCCESS : static_cast<DWORD>(rc);
  }
  if (!ParseInt(text, v)) return win::ERROR_BAD_FORMAT;
  return static_cast<DWORD>(win::RegSetDword(win::HKEY_LOCAL_MACHINE, key, name, static_cast<DWORD>(v)));
}

// Selects the scheme of that display name in the user's theme manager and applies it; a name the
// manager no longer lists leaves the theme as it is.
template <typename Manager, typename Scheme, typename Pass>
win::DWORD SelectSchemeNamed(Manager* manager, const std::string& name, Pass pass) {
  win::LONG count = 0;
  if (win::HRESULT hr = manager->get_SchemeCount(&count); win::FAILED(hr)) return win::HRESULT_CODE(hr);
  for (win::LONG i = 0; i < count; ++i) {
    win::VARIANT index;
    index.vt = win::VT_I4;
    index.lVal = i;
    Scheme* scheme = nullptr;
    if (win::FAILED(manager->get_Scheme(pass(index), &scheme)) || !scheme) continue;
    std::string display;
    scheme->get_DisplayName(&display);
    win::HRESULT hr = win::S_FALSE;
    if (display == name) hr = manager->put_SelectedScheme(scheme);
    scheme->Release();
    if (hr == win::S_FALSE) continue;
    if (win::SUCCEEDED(hr)) hr = manager->ApplyNow();
    return win::SUCCEEDED(hr) ? win::ERROR_SUCCESS : win::HRESULT_CODE(hr);
  }
  return win::ERROR_SUCCESS;
}

win::DWORD PutThemeBack(const std::string& name) {
  const win::HRESULT init = win::CoInitialize(nullptr);
  win::DWORD rc = win::ERROR_SUCCESS;
  void* object = nullptr;
  if (win::SUCCEEDED(win::CoCreateInstance(win::CLSID_ThemeManager, nullptr, win::CLSCTX_INPROC_SERVER,
                                           win::IID_IThemeManagerWinXP, &object))) {
    auto* m = static_cast<win::IThemeManagerWinXP*>(object);
    rc = SelectSchemeNamed<win::IThemeManagerWinXP, win::IThemeSchemeWinXP>(m, name, [](win::VARIANT& v) { return v; });
    m->Release();
  } else if (win::HRESULT hr = win::CoCreateInstance(win::CLSID_ThemeManager, nullptr, win::CLSCTX_INPROC_SERVER,
                                                     win::IID_IThemeManagerVista, &object);
             win::SUCCEEDED(hr)) {
    auto* m = static_cast<win::IThemeManagerVista*>(object);
    rc = SelectSchemeNamed<win::IThemeManagerVista, win::IThemeSchemeVista>(m, name, [](win::VARIANT& v) { return &v; });
    m->Release();
  }
  // Without a theme manager there is no theme to put back.
  if (win::SUCCEEDED(init)) win::CoUninitialize();
  return rc;
}

// An older session's live setting: only the submenu delay was ever kept so, and it goes back to
// where SystemParametersInfo keeps it, in that user's hive. One the session found unset in the
// old store had been read from that same value, which the old store never changed.
win::DWORD PutLiveSettingBack(const std::vector<std::string>& f) {
  long long action = 0, v = 0;
  ParseInt(f[1], action);
  win::SystemParameterLocation where{};
  if (f[2] != "1" || action != win::SPI_SETMENUSHOWDELAY || !win::SystemParameterLocationOf(win::SPI_SETMENUSHOWDELAY, &where))
    return win::ERROR_SUCCESS;
  if (!ParseInt(f[3], v)) return win::ERROR_BAD_FORMAT;
  const bool own = f[0] == win::machine::CurrentUserSid();
  return static_cast<DWORD>(win::RegSetString(own ? win::HKEY_CURRENT_USER : win::HKEY_USERS,
                                              own ? std::string(where.key) : f[0] + "\\" + where.key, where.value,
                                              std::to_string(v)));
}

// A registry record's view flags and value type (checked by RecordValid).
struct RegNumbers {
  win::REGSAM sam = 0;
  DWORD type = 0;
};
RegNumbers NumbersOf(const std::vector<std::string>& f) {
  long long sam = 0, type = 0;
  ParseInt(f[1], sam);
  if (f.size() > 5) ParseInt(f[5], type);
  return {static_cast<win::REGSAM>(sam), static_cast<DWORD>(type)};
}

// A key's values in the order they are to come back in: those an order record names, as it names
// them, then any others as they stand now.
struct OrderedValue {
  std::string name;
  DWORD type = 0;
  std::vector<win::BYTE> data;
};
std::vector<OrderedValue> ValuesNow(win::HKEY key) {
  std::vector<OrderedValue> now;
  OrderedValue v;
  for (DWORD i = 0; win::RegEnumValue(key, i, &v.name, &v.type, &v.data) == win::ERROR_SUCCESS; ++i) now.push_back(v);
  return now;
}
std::vector<OrderedValue> InRecordedOrder(std::vector<OrderedValue> now, const Record& r) {
  std::vector<OrderedValue> ordered;
  for (std::size_t i = 3; i < r.fields.size(); ++i)
    for (auto it = now.begin(); it != now.end(); ++it)
      if (win::NamesEqual(it->name, r.fields[i])) {
        ordered.push_back(std::move(*it));
        now.erase(it);
        break;
      }
  for (auto& v : now) ordered.push_back(std::move(v));
  return ordered;
}
bool SameOrder(const std::vector<OrderedValue>& a, const std::vector<OrderedValue>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name) return false;
  return true;
}

// Whether a key a session made is still there with nothing in it, so reversing takes it away.
// One somebody has put a value or key in since is theirs as well, and stays.
bool EmptyKeyThere(win::HKEY root, const std::string& path, win::REGSAM sam) {
  win::RegKey k;
  if (win::RegOpenKeyEx(root, path, 0, win::KEY_QUERY_VALUE | sam, k.put()) != win::ERROR_SUCCESS) return false;
  win::RegKeyInfo info;
  return win::RegQueryInfoKey(k.get(), &info) == win::ERROR_SUCCESS && info.values == 0 && info.subKeys == 0;
}

// The same for a folder: there, and empty.
bool EmptyFolderThere(const std::string& path) {
  const DWORD attributes = win::GetFileAttributes(path);
  return attributes != win::INVALID_FILE_ATTRIBUTES && (attributes & win::FILE_ATTRIBUTE_DIRECTORY) &&
         Zvregistry::IsDirectoryEmpty(path);
}

// A file a session moved that is where it was before and not where it went: the move was never
// made (a session of an older version recorded one that failed), or it was put back already.
bool MoveUndone(const std::string& from, const std::string& to) {
  return win::GetFileAttributes(to) == win::INVALID_FILE_ATTRIBUTES &&
         win::GetFileAttributes(from) != win::INVALID_FILE_ATTRIBUTES;
}

// Whether a value record's target holds what the record keeps already, so putting it back needs
// no write. A change that was refused leaves such a record behind (sessions of older versions
// recorded before writing); the session must still reverse whole for an account that could not
// have made the change.
bool AsRecorded(const Record& r, const detail::TaskRecords& tasks) {
  const auto& f = r.fields;
  if (r.kind == "reg") {
    const auto [sam, type] = NumbersOf(f);
    win::RegKey k;
    LONG rc = win::RegOpenKeyEx(RootFromName(f[0]), f[2], 0, win::KEY_QUERY_VALUE | sam, k.put());
    if (rc == win::ERROR_FILE_NOT_FOUND) return f[4] == "0";
    if (rc != 0) return false;
    DWORD now = 0;
    std::vector<win::BYTE> data;
    rc = win::RegQueryValueEx(k.get(), f[3], &now, &data);
    if (rc == win::ERROR_FILE_NOT_FOUND) return f[4] == "0";
    return rc == 0 && f[4] == "1" && now == type && data == *FromHex(f[6]);
  }
  if (r.kind == "order") {
    win::RegKey k;
    if (win::RegOpenKeyEx(RootFromName(f[0]), f[2], 0, win::KEY_QUERY_VALUE | NumbersOf(f).sam, k.put()) !=
        win::ERROR_SUCCESS)
      return true;  // gone: nothing to order
    const auto now = ValuesNow(k.get());
    return SameOrder(now, InRecordedOrder(now, r));
  }
  if (r.kind == "newkey") return !EmptyKeyThere(RootFromName(f[0]), f[2], NumbersOf(f).sam);
  if (r.kind == "newfolder") return !EmptyFolderThere(f[0]);
  if (r.kind == "file") return MoveUndone(f[0], f[1]);
  if (r.kind == "task") return tasks.asRecorded && tasks.asRecorded(f[0], f[1] == "1", *FromHex(f[2]));
  if (r.kind == "service") {
    const std::string key = "SYSTEM\\CurrentControlSet\\Services\\" + f[0];
    auto now = [&](const char* name) {
      const auto v = win::RegGetDword(win::HKEY_LOCAL_MACHINE, key, name);
      return v ? std::to_string(*v) : std::string("-");
    };
    return win::RegKeyExists(win::HKEY_LOCAL_MACHINE, key) && now("Start") == f[3] && now("DelayedAutostart") == f[4];
  }
  return false;
}

// Whether this thread may put a value back under `path`: the key opened for setting values, or,
// for a key that is gone and must be made again, the nearest key above it that is still there
// opened for making keys. A value that is to be deleted from a key that is gone needs nothing.
DWORD CheckKeyWritable(win::HKEY root, std::string path, win::REGSAM sam, bool mayCreate) {
  win::RegKey k;
  LONG rc = win::RegOpenKeyEx(root, path, 0, win::KEY_SET_VALUE | sam, k.put());
  if (rc != win::ERROR_FILE_NOT_FOUND || !mayCreate) return rc == win::ERROR_FILE_NOT_FOUND ? 0 : static_cast<DWORD>(rc);
  while (!path.empty()) {
    const auto cut = path.rfind('\\');
    path = cut == std::string::npos ? std::string() : path.substr(0, cut);
    rc = win::RegOpenKeyEx(root, path, 0, win::KEY_CREATE_SUB_KEY | sam, k.put());
    if (rc != win::ERROR_FILE_NOT_FOUND) return static_cast<DWORD>(rc);
  }
  return static_cast<DWORD>(rc);
}

// Whether this process may make and take away names in the folder `path` lies in, or, when
// `nearest`, in the nearest folder above it that is there (a put-back makes the rest). A folder
// that is missing is otherwise one an earlier record makes again. Host code: the machine's files
// have no access check of a folder's own to ask.
DWORD CheckFolderTakesNames(const std::string& path, bool nearest) {
  auto host = win::HostPathFromWinPath(win::NormalizeWinPath(path));
  if (!host) return win::ERROR_PATH_NOT_FOUND;
  std::filesystem::path folder = host->parent_path();
  for (;;) {
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return win::ERROR_SUCCESS;
    if (errno != ENOENT) return win::WinErrorFromErrno(errno);
    if (!nearest || folder == folder.parent_path()) return win::ERROR_SUCCESS;
    folder = folder.parent_path();
  }
}

// Whether this thread may write a file a record names: an existing one opened for writing (and
// closed again unchanged); one that is missing is made anew by the put-back. Either way the file
// is written anew beside itself and renamed into place, so its folder must take a new name.
DWORD CheckFileWritable(const std::string& path) {
  if (win::GetFileAttributes(path) == win::INVALID_FILE_ATTRIBUTES) return CheckFolderTakesNames(path, false);
  win::HANDLE file = win::CreateFile(path, win::GENERIC_WRITE, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
                                     win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL);
  if (file == win::INVALID_HANDLE_VALUE) return win::GetLastError();
  win::CloseHandle(file);
  return CheckFolderTakesNames(path, false);
}

// The files the records checked so far will have made or taken away by the time the next one is
// put back (newest first: a file moved twice comes back in two steps).
struct PlannedFiles {
  std::set<std::string> made, gone;
  bool Exists(const std::string& path) const {
    const std::string key = win::UpcaseName(win::NormalizeWinPath(path));
    if (made.count(key)) return true;
    return !gone.count(key) && win::GetFileAttributes(path) != win::INVALID_FILE_ATTRIBUTES;
  }
  void Make(const std::string& path) {
    const std::string key = win::UpcaseName(win::NormalizeWinPath(path));
    made.insert(key);
    gone.erase(key);
  }
  void Take(const std::string& path) {
    const std::string key = win::UpcaseName(win::NormalizeWinPath(path));
    gone.insert(key);
    made.erase(key);
  }
};

// Checks, before anything of the session is put back, that this thread may put the record back
// and that what it names is where it must be; the same errors the put-back itself would give.
DWORD CheckPutBack(const Record& r, PlannedFiles& files) {
  const auto& f = r.fields;
  if (r.kind == "reg") return CheckKeyWritable(RootFromName(f[0]), f[2], NumbersOf(f).sam, f[4] == "1");
  if (r.kind == "order" || r.kind == "newkey") return CheckKeyWritable(RootFromName(f[0]), f[2], NumbersOf(f).sam, false);
  if (r.kind == "newfolder")
    return win::GetFileAttributes(f[0]) == win::INVALID_FILE_ATTRIBUTES ? win::ERROR_SUCCESS
                                                                         : CheckFolderTakesNames(f[0], false);
  if (r.kind == "service") {
    const std::string key = "SYSTEM\\CurrentControlSet\\Services\\" + f[0];
    if (!win::RegKeyExists(win::HKEY_LOCAL_MACHINE, key)) return win::ERROR_SERVICE_DOES_NOT_EXIST;
    return CheckKeyWritable(win::HKEY_LOCAL_MACHINE, key, 0, false);
  }
  if (r.kind == "live") {
    long long action = 0;
    ParseInt(f[1], action);
    win::SystemParameterLocation where{};
    if (f[2] != "1" || action != win::SPI_SETMENUSHOWDELAY ||
        !win::SystemParameterLocationOf(win::SPI_SETMENUSHOWDELAY, &where))
      return win::ERROR_SUCCESS;
    const bool own = f[0] == win::machine::CurrentUserSid();
    return CheckKeyWritable(own ? win::HKEY_CURRENT_USER : win::HKEY_USERS,
                            own ? std::string(where.key) : f[0] + "\\" + where.key, 0, true);
  }
  if (r.kind == "ini" || r.kind == "pref") return CheckFileWritable(f[0]);
  if (r.kind == "file") {
    if (!files.Exists(f[1]) && files.Exists(f[0])) return win::ERROR_SUCCESS;  // never moved, or back already
    if (!files.Exists(f[1])) return win::ERROR_FILE_NOT_FOUND;
    if (files.Exists(f[0])) return win::ERROR_FILE_EXISTS;
    // The move back takes the file out of where it went and into its folder, made again when gone.
    if (DWORD rc = CheckFolderTakesNames(f[1], false)) return rc;
    if (DWORD rc = CheckFolderTakesNames(f[0], true)) return rc;
    files.Make(f[0]);
    files.Take(f[1]);
    return win::ERROR_SUCCESS;
  }
  if (r.kind == "backup") {
    if (f.size() == 7 && files.Exists(f[0])) return win::ERROR_FILE_EXISTS;
    files.Make(f[0]);
    return Corekit::detail::CheckRestoreFile(f, win::CurrentAccount());
  }
  if (r.kind == "folder") files.Make(f[0]);
  return win::ERROR_SUCCESS;
}

// A record as a person reads it in an error: its kind and what it names.
std::string Describe(const Record& r) {
  const auto& f = r.fields;
  if (r.kind == "reg") return "the value \"" + f[3] + "\" of " + f[0] + "\\" + f[2];
  if (r.kind == "order") return "the order of the values of " + f[0] + "\\" + f[2];
  if (r.kind == "newkey") return "the key " + f[0] + "\\" + f[2] + " (made by the session)";
  if (r.kind == "newfolder") return "the folder " + f[0] + " (made by the session)";
  if (r.kind == "service") return "the start type of the service " + f[0];
  if (r.kind == "live") return "the setting " + f[1] + " of " + f[0];
  if (r.kind == "ini") return "\"" + f[2] + "\" in [" + f[1] + "] of " + f[0];
  if (r.kind == "pref") return "the preference " + f[1] + " in " + f[0];
  if (r.kind == "file") return "the file " + f[0] + " (moved to " + f[1] + ")";
  if (r.kind == "backup") return "the file " + f[0];
  if (r.kind == "folder") return "the folder " + f[0];
  if (r.kind == "task") return "the scheduled task " + f[0];
  if (r.kind == "power") return "the power scheme " + f[0];
  if (r.kind == "theme") return "the theme " + f[0];
  return "the record \"" + r.kind + "\"";
}

win::DWORD Undo(const Record& r, bool ownAccount, const detail::TaskRecords& tasks) {
  const auto& f = r.fields;
  if (r.kind == "reg") {
    const auto [sam, type] = NumbersOf(f);
    win::RegKey k;
    if (f[4] == "0") {
      LONG rc = win::RegOpenKeyEx(RootFromName(f[0]), f[2], 0, win::KEY_SET_VALUE | sam, k.put());
      if (rc == win::ERROR_FILE_NOT_FOUND) return win::ERROR_SUCCESS;
      if (rc != 0) return static_cast<DWORD>(rc);
      rc = win::RegDeleteValue(k.get(), f[3]);
      return rc == win::ERROR_FILE_NOT_FOUND ? win::ERROR_SUCCESS : static_cast<DWORD>(rc);
    }
    LONG rc = win::RegCreateKeyEx(RootFromName(f[0]), f[2], 0, win::KEY_SET_VALUE | sam, k.put());
    if (rc != 0) return static_cast<DWORD>(rc);
    auto data = *FromHex(f[6]);
    return static_cast<DWORD>(win::RegSetValueEx(k.get(), f[3], type, data.data(),
                                                 static_cast<DWORD>(data.size())));
  }
  if (r.kind == "order") {
    // Windows keeps a key's values in the order they were made: each from the first out of place
    // on is made again, so it comes after the ones before it.
    win::RegKey k;
    LONG rc = win::RegOpenKeyEx(RootFromName(f[0]), f[2], 0, win::KEY_QUERY_VALUE | win::KEY_SET_VALUE | NumbersOf(f).sam,
                                k.put());
    if (rc == win::ERROR_FILE_NOT_FOUND) return win::ERROR_SUCCESS;
    if (rc != 0) return static_cast<DWORD>(rc);
    const auto now = ValuesNow(k.get());
    const auto wanted = InRecordedOrder(now, r);
    std::size_t first = 0;
    while (first < now.size() && now[first].name == wanted[first].name) ++first;
    for (std::size_t i = first; i < wanted.size() && rc == 0; ++i) {
      const auto& v = wanted[i];
      rc = win::RegDeleteValue(k.get(), v.name);
      if (rc == 0) rc = win::RegSetValueEx(k.get(), v.name, v.type, v.data.data(), static_cast<DWORD>(v.data.size()));
    }
    return static_cast<DWORD>(rc);
  }
  if (r.kind == "newkey") {
    if (!EmptyKeyThere(RootFromName(f[0]), f[2], NumbersOf(f).sam)) return win::ERROR_SUCCESS;
    const auto cut = f[2].rfind('\\');
    win::RegKey parent;
    LONG rc = win::RegOpenKeyEx(RootFromName(f[0]), cut == std::string::npos ? std::string() : f[2].substr(0, cut), 0,
                                win::KEY_SET_VALUE | NumbersOf(f).sam, parent.put());
    if (rc == 0) rc = win::RegDeleteKey(parent.get(), cut == std::string::npos ? f[2] : f[2].substr(cut + 1));
    return rc == win::ERROR_FILE_NOT_FOUND ? win::ERROR_SUCCESS : static_cast<DWORD>(rc);
  }
  if (r.kind == "newfolder") {
    if (!EmptyFolderThere(f[0]) || win::RemoveDirectory(f[0])) return win::ERROR_SUCCESS;
    const DWORD rc = win::GetLastError();
    return rc == win::ERROR_DIR_NOT_EMPTY || rc == win::ERROR_FILE_NOT_FOUND ? win::ERROR_SUCCESS : rc;
  }
  if (r.kind == "service") {
    const std::string key = "SYSTEM\\CurrentControlSet\\Services\\" + f[0];
    if (!win::RegKeyExists(win::HKEY_LOCAL_MACHINE, key)) return win::ERROR_SERVICE_DOES_NOT_EXIST;
    DWORD rc = RestoreDwordOrDelete(key, "Start", f[3]);
    if (rc == 0) rc = RestoreDwordOrDelete(key, "DelayedAutostart", f[4]);
    return rc;
  }
  if (r.kind == "live") return PutLiveSettingBack(f);
  // LocalSystem putting back a user's session has no theme manager of that user's: the values
  // recorded beside the theme's name give the selection back.
  if (r.kind == "theme") return ownAccount ? PutThemeBack(f[0]) : win::ERROR_SUCCESS;
  if (r.kind == "ini")
    return Zvregistry::RestoreIniValue(f[0], f[1], f[2], f[3] == "1" ? std::optional<std::string>(f[4]) : std::nullopt);
  if (r.kind == "pref")
    return static_cast<win::DWORD>(
        Corekit::RestorePrefValue(f[0], f[1], f[2] == "1" ? std::optional<std::string>(f[3]) : std::nullopt));
  if (r.kind == "file") {
    // The move is put back: the file returns from where it went, into its folder made again.
    const std::string& from = f[0];
    const std::string& to = f[1];
    if (MoveUndone(from, to)) return win::ERROR_SUCCESS;
    if (win::GetFileAttributes(to) == win::INVALID_FILE_ATTRIBUTES) return win::ERROR_FILE_NOT_FOUND;
    if (win::GetFileAttributes(from) != win::INVALID_FILE_ATTRIBUTES) return win::ERROR_FILE_EXISTS;
    const std::string name = win::NormalizeWinPath(from);
    win::CreateDirectory(name.substr(0, name.rfind('\\')));  // where it went missing; the move says if it cannot be
    return win::MoveFileEx(to, from, 0) ? win::ERROR_SUCCESS : win::GetLastError();
  }
  if (r.kind == "power") {
    win::GUID guid;
    win::GuidFromString(f[0], &guid);
    return win::PowerSetActiveScheme(nullptr, &guid);
  }
  // Newest first: a removed folder comes back before the files it held.
  if (r.kind == "folder") return Corekit::detail::RestoreFolder(f);
  if (r.kind == "backup") return Corekit::detail::RestoreFile(f, win::CurrentAccount());
  if (r.kind == "task")
    return tasks.putBack ? tasks.putBack(f[0], f[1] == "1", *FromHex(f[2])) : win::ERROR_NOT_SUPPORTED;
  return win::ERROR_SUCCESS;  // flags are records for the user, nothing to put back
}

// Whether a record of a standard user's session touches only what that user owns; its
// registry records are turned to the user's own hive, whatever the process's HKEY_CURRENT_USER.
bool ForUserAccount(Record& r, const std::string& sid) {
  auto& f = r.fields;
  if (r.kind == "reg" || r.kind == "order" || r.kind == "newkey") {
    auto under = [&](const std::string& path) { return path.empty() ? sid : sid + "\\" + path; };
    if (f[0] == "HKCU") {
      f[2] = under(f[2]);
    } else if (f[0] == "HKCR") {
      // A standard user's classes writes can only have gone to the user's own classes.
      f[2] = under(f[2].empty() ? "Software\\Classes" : "Software\\Classes\\" + f[2]);
    } else if (f[0] == "HKU") {
      const std::string head = f[2].substr(0, f[2].find('\\'));
      if (!win::NamesEqual(head, sid)) return false;
    } else {
      return false;
    }
    f[0] = "HKU";
    return true;
  }
  if (r.kind == "live") return f[0] == sid;
  return r.kind == "theme" || r.kind == "flag" || r.kind == "end" || r.kind == "reversed";
}

// What a record keeps the earlier state of, as the session recorded it once; "" for records
// that keep no value (a moved file, a theme name, a flag).
std::string RecordKey(const Record& r) {
  const auto& f = r.fields;
  if (r.kind == "reg") return "reg:" + f[0] + ":" + f[1] + ":" + win::UpcaseName(f[2]) + ":" + win::UpcaseName(f[3]);
  if (r.kind == "order") return "order:" + f[0] + ":" + f[1] + ":" + win::UpcaseName(f[2]);
  if (r.kind == "service") return "service:" + win::UpcaseName(f[0]);
  if (r.kind == "live") return "live:" + f[0] + ":" + f[1];
  if (r.kind == "ini") return "ini:" + win::UpcaseName(f[0]) + ":" + win::UpcaseName(f[1]) + ":" + win::UpcaseName(f[2]);
  if (r.kind == "pref") return "pref:" + win::UpcaseName(f[0]) + ":" + f[1];
  if (r.kind == "power") return "power";
  if (r.kind == "task") return "task:" + win::UpcaseName(f[0]);
  return "";
}

const Record* FindKey(const Session& s, const std::string& key) {
  for (const auto& r : s.records)
    if (RecordKey(r) == key) return &r;
  return nullptr;
}

// Session order: by start, then number.
bool Earlier(const Session& a, const Session& b) { return a.start != b.start ? a.start < b.start : a.id < b.id; }

// What reversing `s` puts back for each of its records, given the account's other sessions.
// Sessions of one account may record the same value: a later one then recorded what an earlier
// one made. A value a later session still holds (not reversed) is left to that session, which
// puts back what was there before `s`; and a value whose earlier holder was reversed after `s`
// began was recorded by `s` as that session made it, so what that session recorded goes back.
// Reversed in any order, overlapping sessions so give back what was there before the first.
std::vector<Record> RecordsToPutBack(const Session& s, const std::vector<Session>& others) {
  std::vector<Record> out;
  for (auto it = s.records.rbegin(); it != s.records.rend(); ++it) {
    const std::string key = RecordKey(*it);
    if (key.empty()) {
      out.push_back(*it);
      continue;
    }
    bool later = false;
    for (const auto& o : others) later = later || (Earlier(s, o) && !o.reversed && FindKey(o, key));
    if (later) continue;
    const Session* at = &s;
    const Record* value = &*it;
    for (;;) {
      const Session* before = nullptr;
      for (const auto& o : others)
        if (Earlier(o, *at) && FindKey(o, key) && (!before || Earlier(*before, o))) before = &o;
      if (!before || !before->reversed || before->reversedAt <= at->start) break;
      at = before;
      value = FindKey(*before, key);
    }
    out.push_back(*value);
  }
  return out;
}

// Records whose put-back is file work (a profile file's value, a preference, a moved, kept or
// removed file or folder): when LocalSystem reverses another account's session, that work is done
// by a process of that account (PutBackFilesAsAccount), never by LocalSystem.
bool FileWork(const Record& r) {
  return r.kind == "ini" || r.kind == "pref" || r.kind == "file" || r.kind == "backup" || r.kind == "folder" ||
         r.kind == "newfolder";
}

// How long LocalSystem waits for the account's process checking and putting back a session's
// file work: long enough to write back kept copies of large files, short enough that a process
// the account stopped holds no reversal for long.
constexpr std::chrono::seconds kFileWorkLimit{60};

struct FileWorkForTest {
  std::chrono::milliseconds limit{0};
  std::function<void()> before;
};
FileWorkForTest& TestHooks() {
  static FileWorkForTest hooks;
  return hooks;
}

// What the account's process answers: the error of the first record that failed ("0" when none)
// and that record's place in the request, and whether it failed at its check (nothing was put back).
struct FileWorkAnswer {
  DWORD error = 0;
  std::size_t index = 0;
  bool checking = false;
};

// The file work a standard account's own process does never holds a scheduled task.
constexpr detail::TaskRecords kNoTasks{};

std::string FileWorkInChild(std::string_view request) {
  if (const auto& before = TestHooks().before) before();
  // The request is the records as a session file keeps them, one a line.
  std::vector<Record> records;
  std::istringstream in{std::string(request)};
  std::string line;
  while (std::getline(in, line)) {
    Record r;
    if (!ParseRecordLine(line, r) || !RecordValid(r) || !FileWork(r))
      return "c\t" + std::to_string(win::ERROR_BAD_FORMAT) + "\t" + std::to_string(records.size());
    records.push_back(std::move(r));
  }
  PlannedFiles files;
  for (std::size_t i = 0; i < records.size(); ++i)
    if (DWORD rc = CheckPutBack(records[i], files)) return "c\t" + std::to_string(rc) + "\t" + std::to_string(i);
  for (std::size_t i = 0; i < records.size(); ++i)
    if (DWORD rc = Undo(records[i], true, kNoTasks)) {
      // The others still go back, as a reversal in one process does.
      std::string answer = "p\t" + std::to_string(rc) + "\t" + std::to_string(i);
      for (++i; i < records.size(); ++i) Undo(records[i], true, kNoTasks);
      return answer;
    }
  return "p\t0\t0";
}

// Checks and then puts back `records` (file work, in put-back order) in a process of `account`,
// with that account's rights alone: all are checked before the first is put back. ERROR_TIMEOUT
// when the process had not answered within the limit (it is killed; what it did by then stays
// done), ERROR_PROCESS_ABORTED when it ended without an answer.
DWORD PutBackFilesAsAccount(unsigned account, const std::vector<Record>& records, FileWorkAnswer& out) {
  out = FileWorkAnswer{};
  std::string request;
  for (const auto& r : records) request += Line(r.kind, r.fields);
  const auto limit = TestHooks().limit.count() > 0 ? TestHooks().limit : std::chrono::milliseconds(kFileWorkLimit);
  std::string answer;
  if (DWORD e = win::RunAsAccount(account, request, FileWorkInChild, answer, limit)) return e;
  const auto fields = win::SplitString(answer, '\t');
  long long error = 0, index = 0;
  if (fields.size() != 3 || (fields[0] != "c" && fields[0] != "p") || !ParseInt(fields[1], error) || error < 0 ||
      error > 0xFFFFFFFFll || !ParseInt(fields[2], index) || index < 0 ||
      static_cast<std::size_t>(index) >= std::max<std::size_t>(records.size(), 1))
    return win::ERROR_INVALID_DATA;
  out.error = static_cast<DWORD>(error);
  out.index = static_cast<std::size_t>(index);
  out.checking = fields[0] == "c";
  return win::ERROR_SUCCESS;
}

// The calling thread impersonates `account` while the object lives, when `other`.
class ActingFor {
 public:
  ActingFor(bool other, unsigned account) : active_(other && win::ImpersonateHostUser(account)), ok_(!other || active_) {}
  ~ActingFor() {
    if (active_) win::RevertToSelf();
  }
  ActingFor(const ActingFor&) = delete;
  ActingFor& operator=(const ActingFor&) = delete;
  bool Ok() const { return ok_; }

 private:
  bool active_;
  bool ok_;
};

// The account's other sessions, each read only from a file of the account's own.
std::vector<Session> OtherSessionsOf(unsigned account, const std::string& sid, int except) {
  std::vector<Session> out;
  for (int id : SessionIds()) {
    std::string text;
    Session o;
    if (id == except || ReadOwnedText(SessionFile(id), account, text) || ParseSession(text, o) ||
        !win::NamesEqual(o.user, sid))
      continue;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

win::DWORD detail::EnsureSharedFolder(const fs::path& folder) {
  const fs::path machine = win::machine::Folder();
  // Host code: the folders' owner and sticky mode are what Windows would set through security
  // descriptors, which the machine's files do not keep.
  struct stat st {};
  if (::stat(machine.c_str(), &st) != 0) return win::WinErrorFromErrno(errno);
  const fs::path relative = folder.lexically_relative(machine);
  if (relative.empty() || *relative.begin() == "..") return win::ERROR_INVALID_PARAMETER;
  // Every user keeps sessions and settings here, each in files of their own (as in /tmp). Each
  // level belongs to the machine's owner, so no user can put a folder or a link of their own on
  // the way.
  fs::path level = machine;
  for (const auto& part : relative) {
    level /= part;
    if (DWORD rc = win::EnsureOwnedFolder(level, 01777, st.st_uid)) return rc;
  }
  return win::ERROR_SUCCESS;
}

void detail::SetFileWorkForTest(std::chrono::milliseconds limit, std::function<void()> before) {
  TestHooks() = FileWorkForTest{limit, std::move(before)};
}

std::optional<unsigned> detail::AccountOfSid(const std::string& sid) { return win::machine::UidForUserSid(sid); }

// Host code on a descriptor from the machine's owner-checked open (see ReadOwnedText): the
// machine's ReadFile works on handles, and these files are opened by their owner.
win::DWORD detail::ReadBoundedFile(int fd, std::string& text) {
  text.clear();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return win::WinErrorFromErrno(errno);
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) return win::ERROR_BAD_FORMAT;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      text.clear();
      return win::WinErrorFromErrno(errno);
    }
    if (n == 0) return win::ERROR_SUCCESS;
    if (text.size() + static_cast<std::size_t>(n) > kMaxFileBytes) {
      text.clear();
      return win::ERROR_BAD_FORMAT;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
}

win::DWORD RecordFileMove(const std::string& from, const std::string& to) {
  return Corekit::detail::RecordOnce("file:" + from, Record{"file", {from, to}});
}

win::DWORD ForgetFileMove(const std::string& from) {
  return Corekit::detail::Withdraw("file:" + from);
}

win::DWORD RecordFolderMade(const std::string& folder) {
  const std::string path = win::NormalizeWinPath(folder);
  return Corekit::detail::RecordOnce("newfolder:" + win::UpcaseName(path), Record{"newfolder", {path}});
}

win::DWORD ForgetFolderMade(const std::string& folder) {
  const std::string path = win::NormalizeWinPath(folder);
  return Corekit::detail::Withdraw("newfolder:" + win::UpcaseName(path));
}

std::string ReversalText(int id, win::DWORD error, const std::string& record) {
  const std::string session = "backup session " + std::to_string(id);
  switch (error) {
    case win::ERROR_SUCCESS: return session + " reversed";
    case win::ERROR_ALREADY_EXISTS: return session + " was already reversed";
    case win::ERROR_BUSY: return session + " is still being written; it was not reversed";
    default:
      return "session " + std::to_string(id) + " was not reversed: " + (record.empty() ? "" : record + ": ") +
             win::FormatSystemMessage(error) + " (error " + std::to_string(error) + ")";
  }
}

namespace detail {

std::string EscapeField(const std::string& field) { return win::EscapeTsvField(field); }

win::DWORD Open(int kind, const std::string& text, int& id) {
  if (DWORD rc = EnsureSharedFolder(SessionsFolder())) return rc;
  Writer writer;
  writer.mutex = win::CreateMutex(nullptr, false, kWriterMutex);
  if (!writer.mutex) return win::GetLastError();
  DWORD wait = win::WaitForSingleObject(writer.mutex, 0);
  if (wait == win::WAIT_TIMEOUT) {
    Corekit::Log("backup session: waiting for another backup session of this account to end");
    wait = win::WaitForSingleObject(writer.mutex, win::INFINITE);
  }
  if (wait != win::WAIT_OBJECT_0 && wait != win::WAIT_ABANDONED) {
    const DWORD rc = win::GetLastError();
    win::CloseHandle(writer.mutex);
    return rc ? rc : win::ERROR_BUSY;
  }
  std::lock_guard lock(FileMutex());
  auto ids = SessionIds();
  const int first = ids.empty() || ids.back() >= kLastNumber ? 1 : ids.back() + 1;
  // Claim a number no name holds with exclusive creates of files of this account's own (the
  // writer's mark, then the session), so two processes never share a session file; a name made
  // meanwhile sends it on to the next free number.
  std::vector<int> taken = TakenNumbers();
  int fd = -1;
  int next = first;
  int error = 0;
  for (int tried = 0; tried < 1000; ++tried, ++next) {
    next = FreeNumber(taken, next);
    if (next == 0) {
      error = EEXIST;
      break;
    }
    writer.markFd = win::OpenOwnedFile(WriterFile(next), O_RDWR | O_CREAT | O_EXCL, 0600, win::CurrentAccount());
    if (writer.markFd < 0) {
      error = errno;
      if (error == EEXIST) continue;
      break;
    }
    writer.id = next;
    if (win::LockFileExclusive(writer.markFd) != 0) {
      error = errno;
      break;
    }
    fd = win::OpenOwnedFile(SessionFile(next), O_WRONLY | O_CREAT | O_EXCL, 0644, win::CurrentAccount());
    if (fd >= 0) break;
    error = errno;
    DropMark(writer);
    if (error != EEXIST) break;
  }
  if (fd < 0) {
    DropWriter(writer);
    return error == EEXIST || error == 0 ? win::ERROR_ALREADY_EXISTS : win::WinErrorFromErrno(error);
  }
  std::vector<std::string> fields = {std::to_string(next), std::to_string(kind), text, NowText(),
                                     win::machine::CurrentUserSid()};
  if (const std::string program = ProgramName(); !program.empty()) fields.push_back(program);
  const std::string content = std::string(kHeader) + '\n' + Line("session", fields);
  // Written, flushed and closed through the machine's write path on the descriptor the owned
  // create gave: the session must be this account's own file with its mode whatever the umask,
  // which Windows would set through a security descriptor the machine's files do not keep.
  DWORD rc = win::ERROR_SUCCESS;
  if (!win::host::WriteAll(fd, content.data(), content.size())) rc = win::WinErrorFromErrno(errno);
  auto& calls = win::host::Calls();
  if (rc == 0 && calls.fsync(fd) != 0) rc = win::WinErrorFromErrno(errno);
  if (calls.close(fd) != 0 && rc == 0) rc = win::WinErrorFromErrno(errno);
  if (rc) {
    win::DeleteFile(win::WinPathFromHostPath(SessionFile(next)));
    DropWriter(writer);
    return rc;
  }
  id = next;
  Writers().push_back(writer);
  return win::ERROR_SUCCESS;
}

win::DWORD Append(int id, const Record& record) {
  std::lock_guard lock(FileMutex());
  std::string text;
  // Only a session file of this account's own is added to.
  if (DWORD rc = ReadOwnedText(SessionFile(id), win::CurrentAccount(), text)) return rc;
  text += Line(record.kind, record.fields);
  return RewriteSession(SessionFile(id), win::CurrentAccount(), text);
}

win::DWORD RemoveLast(int id, const Record& record) {
  std::lock_guard lock(FileMutex());
  std::string text;
  if (DWORD rc = ReadOwnedText(SessionFile(id), win::CurrentAccount(), text)) return rc;
  const std::string line = Line(record.kind, record.fields);
  if (text.size() < line.size() || text.compare(text.size() - line.size(), line.size(), line) != 0)
    return win::ERROR_INVALID_DATA;
  text.resize(text.size() - line.size());
  return RewriteSession(SessionFile(id), win::CurrentAccount(), text);
}

win::DWORD Withdraw(int id, const std::function<bool(const Record&)>& match, Record& removed) {
  std::lock_guard lock(FileMutex());
  std::string text;
  if (DWORD rc = ReadOwnedText(SessionFile(id), win::CurrentAccount(), text)) return rc;
  std::vector<std::pair<std::size_t, std::size_t>> lines;  // where each line starts, its size with its end
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t newline = text.find('\n', at);
    const std::size_t next = newline == std::string::npos ? text.size() : newline + 1;
    lines.emplace_back(at, next - at);
    at = next;
  }
  // The newest record that matches; the header and the session line are never one.
  for (std::size_t i = lines.size(); i-- > 2;) {
    std::string line = text.substr(lines[i].first, lines[i].second);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    Record r;
    if (line.empty() || !ParseRecordLine(line, r) || !match(r)) continue;
    removed = std::move(r);
    text.erase(lines[i].first, lines[i].second);
    return RewriteSession(SessionFile(id), win::CurrentAccount(), text);
  }
  return win::ERROR_NOT_FOUND;
}

win::DWORD Close(int id) {
  const DWORD rc = Append(id, Record{"end", {NowText()}});
  // The writer lets go whether or not the end line was written: a session without it is then
  // one whose writer is gone, which can be reversed.
  Writer writer;
  {
    std::lock_guard lock(FileMutex());
    auto& writers = Writers();
    for (auto it = writers.begin(); it != writers.end(); ++it)
      if (it->id == id) {
        writer = *it;
        writers.erase(it);
        break;
      }
  }
  DropWriter(writer);
  return rc;
}

}  // namespace detail

fs::path SessionsFolder() { return win::machine::Folder() / "UndoCenter" / "Sessions"; }

std::vector<int> SessionIds() {
  std::vector<int> ids;
  // The machine hands the folder out as a host folder; the listing is the files area's, which
  // never follows a link.
  win::WIN32_FIND_DATA found;
  win::HANDLE find = win::FindFirstFile(win::WinPathFromHostPath(SessionsFolder() / "*.session"), &found);
  if (find == win::INVALID_HANDLE_VALUE) return ids;
  do {
    if (auto n = NumberOf(found.cFileName, "session")) ids.push_back(*n);
  } while (win::FindNextFile(find, &found));
  win::FindClose(find);
  std::sort(ids.begin(), ids.end());
  return ids;
}

namespace {

std::mutex& ProgramMutex() {
  static std::mutex m;
  return m;
}

std::string& Program() {
  static std::string program;
  return program;
}

}  // namespace

void SetProgramName(std::string_view program) {
  std::lock_guard lock(ProgramMutex());
  Program() = program;
}

std::string ProgramName() {
  std::lock_guard lock(ProgramMutex());
  return Program();
}

std::string GetUndoStatusByApp(bool& backupRunning, std::string_view program) {
  backupRunning = false;
  int undoable = 0;
  for (int id : SessionIds()) {
    Session session;
    if (ReadSession(id, session) != win::ERROR_SUCCESS) continue;
    if (!program.empty() && !win::NamesEqual(session.program, program)) continue;
    // A session left open by a writer that is gone is done with, and can be undone.
    if (!session.ended && !session.writerGone) backupRunning = true;
    else if (!session.reversed) ++undoable;
  }
  if (backupRunning) return "Rewindo: backup running";
  if (undoable == 0) return "Rewindo: no backups";
  return undoable == 1 ? "Rewindo: 1 backup" : "Rewindo: " + std::to_string(undoable) + " backups";
}

win::DWORD ReadSession(int id, Session& session) {
  std::string text;
  unsigned owner = 0;
  {
    std::lock_guard lock(FileMutex());
    if (DWORD rc = ReadAnyText(SessionFile(id), text, owner)) return rc;
  }
  if (DWORD rc = ParseSession(text, session)) return rc;
  const auto account = detail::AccountOfSid(session.user);
  session.writerGone = !session.ended && account && !WriterAlive(id, *account);
  return win::ERROR_SUCCESS;
}

win::DWORD ParseSession(const std::string& text, Session& session) {
  session = Session{};
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kHeader) return win::ERROR_BAD_FORMAT;
  bool haveSession = false;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    Record r;
    if (!ParseRecordLine(line, r)) return win::ERROR_BAD_FORMAT;
    if (r.kind == "session") {
      long long v = 0, k = 0;
      // Sessions made before they named their program have five fields.
      if (haveSession || (r.fields.size() != 5 && r.fields.size() != 6) || !ParseInt(r.fields[0], v) || v < 0 ||
          v > INT_MAX ||
          !ParseInt(r.fields[1], k))
        return win::ERROR_BAD_FORMAT;
      session.id = static_cast<int>(v);
      session.kind = static_cast<int>(k);
      long long start = 0;
      session.start = ParseInt(r.fields[3], start) && start > 0 ? static_cast<std::uint64_t>(start) : 0;
      session.text = r.fields[2];
      session.user = r.fields[4];
      if (r.fields.size() == 6) session.program = r.fields[5];
      haveSession = true;
      continue;
    }
    if (!haveSession || !RecordValid(r)) return win::ERROR_BAD_FORMAT;
    if (r.kind == "end") session.ended = true;
    if (r.kind == "reversed") {
      long long at = 0;
      session.reversed = true;
      session.reversedAt = ParseInt(r.fields[0], at) && at > 0 ? static_cast<std::uint64_t>(at) : 0;
    }
    session.records.push_back(std::move(r));
  }
  return haveSession ? win::ERROR_SUCCESS : win::ERROR_BAD_FORMAT;
}

win::DWORD detail::Reverse(int id, std::string& record, const TaskRecords& tasks) {
  record.clear();
  const fs::path file = SessionFile(id);
  Session s;
  unsigned account = 0;
  {
    // A first look says whose session the file claims to be; only the file of that account
    // is then read and believed.
    std::string claimed;
    unsigned owner = 0;
    std::lock_guard lock(FileMutex());
    if (DWORD rc = ReadAnyText(file, claimed, owner)) return rc;
    if (DWORD rc = ParseSession(claimed, s)) return rc;
    auto claimedAccount = detail::AccountOfSid(s.user);
    if (!claimedAccount || *claimedAccount != owner) return win::ERROR_ACCESS_DENIED;
    account = *claimedAccount;
    std::string text;
    if (DWORD rc = ReadOwnedText(file, account, text)) return rc;
    if (DWORD rc = ParseSession(text, s)) return rc;
    if (detail::AccountOfSid(s.user) != account) return win::ERROR_ACCESS_DENIED;
  }
  const unsigned caller = win::CurrentAccount();
  if (caller != account && caller != 0) return win::ERROR_ACCESS_DENIED;
  if (!s.ended && WriterAlive(id, account)) return win::ERROR_BUSY;
  if (s.reversed) return win::ERROR_ALREADY_EXISTS;
  const std::vector<Session> others = OtherSessionsOf(account, s.user, id);
  std::vector<Record> records = RecordsToPutBack(s, others);
  // A key or folder an earlier session made and could not take away when it was reversed (this
  // one had put something in it) goes now, when it is left empty.
  for (const auto& o : others)
    if (o.reversed)
      for (auto it = o.records.rbegin(); it != o.records.rend(); ++it)
        if (it->kind == "newkey" || it->kind == "newfolder") records.push_back(*it);
  const bool forAnother = caller != account;
  if (forAnother) {
    // LocalSystem acting for a standard user: every record must be one the user could have
    // made itself, or nothing is done. File work is the user's own process's to check and do,
    // with the user's rights, whatever file it names.
    // A scheduled task the user's change left as it was (its write refused) needs no right.
    auto refused = [&](Record r) {
      return !FileWork(r) && !ForUserAccount(r, s.user) && !(r.kind == "task" && AsRecorded(r, tasks));
    };
    for (const auto* list : {&s.records, &records})
      for (const auto& r : *list)
        if (refused(r)) {
          record = Describe(r);
          return win::ERROR_ACCESS_DENIED;
        }
    for (auto& r : records) ForUserAccount(r, s.user);
  }
  // Each record goes back with the rights of the account whose session it is: LocalSystem
  // putting back a user's session impersonates that user for the registry, so a key the user may
  // not write stays as it is, and leaves the files to a process of that user.
  std::vector<const Record*> needed;
  std::vector<Record> files;  // file work done by the account's process, in put-back order
  {
    ActingFor acting(forAnother, account);
    if (!acting.Ok()) return win::GetLastError();
    // All or nothing: every record is checked before the first is put back. One already as
    // recorded needs no right; whether it needs a write is asked again when its turn comes, as a
    // record put back before it (the theme's) may have changed what it keeps.
    PlannedFiles planned;
    for (const auto& r : records) {
      if (forAnother && FileWork(r)) {
        files.push_back(r);
        continue;
      }
      needed.push_back(&r);
      if (AsRecorded(r, tasks)) continue;
      if (DWORD rc = CheckPutBack(r, planned)) {
        record = Describe(r);
        return rc;
      }
    }
  }
  DWORD first = 0;
  if (!files.empty()) {
    // The account's process checks every file record before it puts back the first; a refusal
    // there leaves everything as it was. Past that, the other records go back whatever its own
    // put-back met, as in one process, unless its outcome is unknown.
    FileWorkAnswer answer;
    if (DWORD e = PutBackFilesAsAccount(account, files, answer)) {
      record = "the files of the session";
      return e;
    }
    if (answer.error) {
      record = Describe(files[answer.index]);
      if (answer.checking) return answer.error;
      first = answer.error;
    }
  }
  {
    ActingFor acting(forAnother, account);
    if (!acting.Ok()) return win::GetLastError();
    for (const Record* r : needed) {
      if (AsRecorded(*r, tasks)) continue;
      DWORD rc = Undo(*r, !forAnother, tasks);
      if (rc && !first) {
        first = rc;
        record = Describe(*r);
      }
    }
  }
  if (first) return first;
  std::lock_guard lock(FileMutex());
  std::string text;
  if (DWORD rc = ReadOwnedText(file, account, text)) return rc;
  text += Line("reversed", {NowText()});
  return RewriteSession(file, account, text);
}

win::DWORD EnsureStoreFolders() {
  for (const char* folder : {"UndoCenter/Sessions", "UndoCenter/Files", "Desktop"})
    if (DWORD rc = detail::EnsureSharedFolder(win::machine::Folder() / folder)) return rc;
  // A session's writer holds a mutex of its account's own namespace. The folders every account's
  // namespace lives in are the machine owner's to make, which the owner's first named object
  // does: the owner makes (and drops) its own writer mutex here.
  win::HANDLE mutex = win::CreateMutex(nullptr, false, kWriterMutex);
  if (!mutex) return win::GetLastError();
  win::CloseHandle(mutex);
  return win::ERROR_SUCCESS;
}

}  // namespace UndoCenter
