// Emulated store: task documents under a computer's C:\Windows\System32\Tasks. Host code: the
// folders are walked and the files opened by descriptor (openat, O_NOFOLLOW, fstat), since the
// owner checks need what the machine's files keep no security descriptor for.
#include "Platform/taskscheduler/TaskStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>

#include "Platform/core/AtomicFile.h"
#include "Platform/core/HostCalls.h"
#include "Platform/core/OwnedFiles.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/security/Accounts.h"
#include "Platform/security/Sid.h"
#include "Platform/services/Services.h"

namespace win::taskstore {

namespace fs = std::filesystem;

namespace {

HRESULT FromErrno(int err) {
  if (err == EPERM || err == EACCES || err == ELOOP) return E_ACCESSDENIED;
  return HRESULT_FROM_WIN32(WinErrorFromErrno(err));
}

constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

// A folder of the store, open and checked: a real folder of the store's owner.
HRESULT OpenCheckedFolder(int at, const char* name, unsigned owner, UniqueFd* out) {
  int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? kNotFound : FromErrno(errno);
  UniqueFd folder(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return FromErrno(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != owner) return E_ACCESSDENIED;
  *out = std::move(folder);
  return S_OK;
}

struct Entry {
  std::string name;
  bool folder = false;
};

unsigned Caller() { return CurrentAccount(); }
unsigned Viewer(const Store& store) { return store.viewer.value_or(Caller()); }

// Whose tasks a caller believes: the store owner's (LocalSystem's and the administrators'), root's
// and its own. Another account's task is passed over, as if it were not there: it is never taken
// for a task of the same path, read, changed or run in that account's stead. The Task Scheduler
// service sees them all, and runs each as its own registrant.
bool TrustedRegistrant(const Store& store, unsigned uid) {
  return store.everyRegistrant || uid == store.owner || uid == 0 || uid == Viewer(store);
}

// What of a folder's contents a caller sees: the owner's folders (only the owner makes them; a
// folder another account made is no task folder) and the plain files of the registrants it
// trusts. Anything else is passed over, never an error: it is another account's business.
std::optional<Entry> Visible(const Store& store, const std::string& name, const struct stat& st) {
  if (S_ISDIR(st.st_mode) && st.st_uid == store.owner) return Entry{name, true};
  if (S_ISREG(st.st_mode) && TrustedRegistrant(store, st.st_uid)) return Entry{name, false};
  return std::nullopt;
}

// ReplaceFileAtomically's temporary files ("<name>.tmp.<pid>.<n>.<random>") are no tasks.
bool IsTemporary(const std::string& name) {
  auto at = name.rfind(".tmp.");
  return at != std::string::npos && at + 5 < name.size() && name[at + 5] >= '0' && name[at + 5] <= '9';
}

std::vector<Entry> Entries(const Store& store, int folder) {
  std::vector<Entry> out;
  int fd = ::dup(folder);
  if (fd < 0) return out;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return out;
  }
  ::rewinddir(dir);
  while (const dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || name == ".keep" || IsTemporary(name)) continue;
    struct stat st {};
    if (::fstatat(folder, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (auto entry = Visible(store, name, st)) out.push_back(std::move(*entry));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return CompareNames(a.name, b.name) < 0; });
  return out;
}

// The entry of `folder` named `name` without regard to case, of those the caller sees: the exact
// name first.
std::optional<Entry> Find(const Store& store, int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    if (auto entry = Visible(store, name, st)) return entry;
  for (auto& e : Entries(store, folder))
    if (NamesEqual(e.name, name)) return e;
  return std::nullopt;
}

// Makes room at `name` for a new task or folder of the store's administrator: whatever another
// account put there (a file, a folder, a link), which the caller does not see, is set aside under
// a name of its own, where its owner finds it. Anyone else is refused, as the sticky folder
// refuses them.
HRESULT TakeName(const Store& store, int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? S_OK : FromErrno(errno);
  if (!IsStoreAdministrator(store)) return E_ACCESSDENIED;
  if (SetAsideAt(folder, name) != 0) return FromErrno(errno);
  return S_OK;
}

// The store's root folder, each part opened without following a link and checked: a real folder
// of the store's owner that nobody else may write (the task folder itself is sticky).
HRESULT OpenRoot(const Store& store, UniqueFd* out) {
  UniqueFd at(::open(store.machine.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at) return errno == ENOENT ? kNotFound : FromErrno(errno);
  for (const char* part : {"drive_c", "Windows", "System32", "Tasks"}) {
    int fd = ::openat(at.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? kNotFound : FromErrno(errno);
    UniqueFd next(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return FromErrno(errno);
    const bool tasks = std::string_view(part) == "Tasks";
    if (st.st_uid != store.owner || (!tasks && (st.st_mode & 0022) != 0)) return E_ACCESSDENIED;
    at = std::move(next);
  }
  *out = std::move(at);
  return S_OK;
}

// Opens the folder of `names` below the root; `spelled` gets the names as stored.
HRESULT WalkFolders(const Store& store, const std::vector<std::string>& names, UniqueFd* out,
                    std::vector<std::string>* spelled) {
  UniqueFd folder;
  if (HRESULT hr = OpenRoot(store, &folder); FAILED(hr)) return hr;
  for (const auto& name : names) {
    auto entry = Find(store, folder.get(), name);
    if (!entry || !entry->folder) return kNotFound;
    UniqueFd next;
    if (HRESULT hr = OpenCheckedFolder(folder.get(), entry->name.c_str(), store.owner, &next); FAILED(hr)) return hr;
    folder = std::move(next);
    if (spelled) spelled->push_back(entry->name);
  }
  *out = std::move(folder);
  return S_OK;
}

// The SID a principal's user names: a SID's text, or an account of the store's computer.
std::optional<std::string> PrincipalSid(const Store& store, std::string_view userId) {
  if (StartsWithNoCase(userId, "S-1-")) return std::string(userId);
  Sid sid;
  std::string domain;
  SID_NAME_USE use;
  if (!LookupAccountName(store.local ? "" : store.computer, userId, &sid, &domain, &use)) return std::nullopt;
  std::string text;
  if (!ConvertSidToStringSid(sid, &text)) return std::nullopt;
  return text;
}

// Whether a task written by `account` may run as its principal's user: root's may run as anyone;
// anyone else's only as themselves.
bool MayRunAs(const Store& store, unsigned account, const TaskPrincipalData& principal) {
  if (account == 0 || account == store.owner) return true;
  if (principal.userId.empty()) return true;
  auto sid = PrincipalSid(store, principal.userId);
  return sid && NamesEqual(*sid, machine::UserSidForUid(account));
}

HRESULT ReadOpenTask(const Store& store, int folder, const std::string& name, StoredTask* out) {
  int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? kNotFound : FromErrno(errno);
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return FromErrno(errno);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return E_ACCESSDENIED;
  // Swapped since the folder was listed: another account's file is passed over unread.
  if (!TrustedRegistrant(store, st.st_uid)) return kNotFound;
  if (static_cast<std::uint64_t>(st.st_size) > kMaxTaskDocumentBytes) return SCHED_E_MALFORMEDXML;
  // Read to at most one byte past the limit: a file that grows meanwhile is still bounded. The
  // buffer starts at the file's size (a task is a few kilobytes) and grows only if the file does.
  std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  while (got <= kMaxTaskDocumentBytes) {
    if (got == bytes.size()) bytes.resize(std::min(bytes.size() * 2, kMaxTaskDocumentBytes + 1));
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FromErrno(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxTaskDocumentBytes) return SCHED_E_MALFORMEDXML;
  bytes.resize(got);
  TaskDefinitionData definition;
  if (HRESULT hr = ParseTaskXml(bytes, &definition); FAILED(hr)) return hr;
  const unsigned account = st.st_uid == store.owner ? 0 : st.st_uid;
  const bool believed = MayRunAs(store, account, definition.principal);
  out->bytes = std::move(bytes);
  out->definition = std::move(definition);
  out->fileOwner = st.st_uid;
  out->name = name;
  return believed ? S_OK : E_ACCESSDENIED;
}

}  // namespace

bool IsValidTaskName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 238) return false;
  for (unsigned char c : name)
    if (c < 0x20 || std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) return false;
  return IsValidUtf8(name);
}

HRESULT SplitTaskPath(std::string_view path, std::vector<std::string>* names) {
  names->clear();
  if (path.size() > 4096) return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
  for (auto& part : SplitString(path, '\\')) {
    if (part.empty()) continue;  // leading, trailing and doubled separators
    if (!IsValidTaskName(part)) return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
    names->push_back(std::move(part));
  }
  return S_OK;
}

std::string JoinTaskPath(const std::vector<std::string>& names) {
  if (names.empty()) return "\\";
  std::string out;
  for (const auto& n : names) out += "\\" + n;
  return out;
}

HRESULT OpenStore(std::string_view server, Store* out) {
  machine::NetworkComputer computer;
  if (DWORD e = machine::ComputerForServer(server, &computer)) return HRESULT_FROM_WIN32(e);
  Store store;
  store.computer = computer.name;
  store.local = computer.local;
  store.machine = computer.folder;
  store.root = computer.folder / "drive_c" / "Windows" / "System32" / "Tasks";
  struct stat st {};
  if (::stat(computer.folder.c_str(), &st) != 0) return FromErrno(errno);
  store.owner = st.st_uid;
  // A machine made before it had a task store gets its sticky folder from its owner.
  if (CurrentAccount() == store.owner && ::lstat(store.root.c_str(), &st) != 0)
    (void)EnsureOwnedFolder(store.root, 01777, store.owner);
  *out = std::move(store);
  return S_OK;
}

bool IsStoreAdministrator(const Store& store) {
  const unsigned me = Viewer(store);
  return me == 0 || me == store.owner;
}

Runner ScheduleRunner(const Store& store) {
  if (!store.local) return Runner::Recorded;
  SC_HANDLE manager = OpenSCManager("", "", SC_MANAGER_CONNECT);
  if (!manager) return Runner::Recorded;
  Runner runner = Runner::Recorded;
  if (SC_HANDLE service = OpenService(manager, "Schedule", SERVICE_QUERY_STATUS)) {
    SERVICE_STATUS_PROCESS status{};
    if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, &status))
      runner = status.dwCurrentState != SERVICE_RUNNING ? Runner::Stopped
               : status.dwProcessId != 0               ? Runner::Service
                                                       : Runner::Recorded;
    CloseServiceHandle(service);
  } else {
    runner = Runner::Stopped;  // no Task Scheduler on this computer
  }
  CloseServiceHandle(manager);
  return runner;
}

bool ScheduleRunning(const Store& store) { return ScheduleRunner(store) != Runner::Stopped; }

HRESULT ReadTask(const Store& store, std::string_view path, StoredTask* out) {
  std::vector<std::string> names;
  if (HRESULT hr = SplitTaskPath(path, &names); FAILED(hr)) return hr;
  if (names.empty()) return kNotFound;
  const std::string name = names.back();
  names.pop_back();
  UniqueFd folder;
  std::vector<std::string> spelled;
  if (HRESULT hr = WalkFolders(store, names, &folder, &spelled); FAILED(hr)) return hr;
  auto entry = Find(store, folder.get(), name);
  if (!entry || entry->folder) return kNotFound;
  const HRESULT read = ReadOpenTask(store, folder.get(), entry->name, out);
  spelled.push_back(entry->name);
  out->path = JoinTaskPath(spelled);
  return read;
}

HRESULT ListTaskFiles(const Store& store, std::vector<TaskFile>* out) {
  out->clear();
  std::map<unsigned, std::size_t> perRegistrant;
  std::function<void(int, const std::vector<std::string>&)> walk = [&](int folder,
                                                                       const std::vector<std::string>& names) {
    for (const Entry& e : Entries(store, folder)) {
      struct stat st {};
      if (::fstatat(folder, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::vector<std::string> below = names;
      below.push_back(e.name);
      if (e.folder) {
        if (static_cast<int>(below.size()) >= kMaxFolderDepth) continue;
        UniqueFd next;
        if (SUCCEEDED(OpenCheckedFolder(folder, e.name.c_str(), store.owner, &next))) walk(next.get(), below);
        continue;
      }
      if (!S_ISREG(st.st_mode) || ++perRegistrant[st.st_uid] > kMaxTasksPerRegistrant) continue;
      TaskFile f;
      f.path = JoinTaskPath(below);
      f.owner = st.st_uid;
      f.device = st.st_dev;
      f.inode = st.st_ino;
      f.size = st.st_size;
      f.changed = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
      out->push_back(std::move(f));
    }
  };
  UniqueFd root;
  if (HRESULT hr = OpenRoot(store, &root); FAILED(hr)) return hr;
  walk(root.get(), {});
  return S_OK;
}

HRESULT WriteRunRecord(const Store& store, std::string_view path, unsigned owner, const TaskRunRecordData& record) {
  std::vector<std::string> names;
  if (HRESULT hr = SplitTaskPath(path, &names); FAILED(hr)) return hr;
  if (names.empty()) return kNotFound;
  const std::string name = names.back();
  names.pop_back();
  Store every = store;
  every.everyRegistrant = true;
  UniqueFd folder;
  if (HRESULT hr = WalkFolders(every, names, &folder, nullptr); FAILED(hr)) return hr;
  int fd = ::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ELOOP ? kNotFound : FromErrno(errno);
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return FromErrno(errno);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != owner) return kNotFound;
  if (static_cast<std::uint64_t>(st.st_size) > kMaxTaskDocumentBytes) return SCHED_E_MALFORMEDXML;
  auto bytes = ReadAllFromFd(fd);
  if (!bytes || bytes->size() > kMaxTaskDocumentBytes) return SCHED_E_MALFORMEDXML;
  TaskDefinitionData definition;
  if (HRESULT hr = ParseTaskXml(*bytes, &definition); FAILED(hr)) return hr;
  const DWORD flags = definition.runRecord.v1Flags;
  definition.runRecord = record;
  definition.runRecord.v1Flags = flags;
  const std::string content = TaskXmlBytes(definition);
  // A new file of the document's owner, whole before it takes the name: nobody ever sees the
  // task under another registrant, not even for a moment.
  // A temporary name is never listed as a task, so a crash leaves no second copy that would run.
  const std::string temporary = name + ".tmp." + UniqueFileSuffix();
  const std::string temporaryPath = PathInOpenFolder(folder.get(), temporary);
  int out = host::Calls().open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) return FromErrno(errno);
  bool ok = ::fchown(out, st.st_uid, st.st_gid) == 0 && ::fchmod(out, 0644) == 0 &&
            host::WriteAll(out, content.data(), content.size()) && host::Calls().fsync(out) == 0;
  int err = errno;
  host::Calls().close(out);
  if (ok) {
    // Replaced only while the name still holds the file that was read.
    struct stat now {};
    const bool same = ::fstatat(folder.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                      now.st_ino == st.st_ino && now.st_dev == st.st_dev;
    ok = same && host::Calls().rename(temporaryPath.c_str(), PathInOpenFolder(folder.get(), name).c_str()) == 0;
    err = same ? errno : ENOENT;
  }
  if (!ok) {
    host::Calls().unlink(temporaryPath.c_str());
    return err == ENOENT ? kNotFound : FromErrno(err);
  }
  ::fsync(folder.get());
  return S_OK;
}

HRESULT ListFolder(const Store& store, std::string_view path, std::vector<std::string>* tasks,
                   std::vector<std::string>* folders) {
  std::vector<std::string> names;
  if (HRESULT hr = SplitTaskPath(path, &names); FAILED(hr)) return hr;
  UniqueFd folder;
  if (HRESULT hr = WalkFolders(store, names, &folder, nullptr); FAILED(hr)) return hr;
  for (auto& e : Entries(store, folder.get())) {
    if (e.folder && folders) folders->push_back(e.name);
    if (!e.folder && tasks) tasks->push_back(e.name);
  }
  return S_OK;
}

HRESULT WriteTask(const Store& store, std::string_view path, const TaskDefinitionData& definition, WriteMode mode,
                  std::string* written) {
  std::vector<std::string> names;
  if (HRESULT hr = SplitTaskPath(path, &names); FAILED(hr)) return hr;
  if (names.empty()) return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
  std::string name = names.back();
  names.pop_back();
  UniqueFd folder;
  std::vector<std::string> spelled;
  if (HRESULT hr = WalkFolders(store, names, &folder, &spelled); FAILED(hr))
    return hr == kNotFound ? HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND) : hr;
  const unsigned me = Caller();
  if (!MayRunAs(store, me, definition.principal)) return E_ACCESSDENIED;
  auto entry = Find(store, folder.get(), name);
  if (entry && entry->folder) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
  if (entry) {
    if (mode == WriteMode::CreateOnly) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    name = entry->name;  // keeps the stored spelling
    struct stat st {};
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return FromErrno(errno);
    if (!IsStoreAdministrator(store) && st.st_uid != me) return E_ACCESSDENIED;
  } else if (mode == WriteMode::UpdateOnly) {
    return kNotFound;
  }
  const std::string bytes = TaskXmlBytes(definition);
  // What is written must read back; a definition that would not is refused whole.
  if (HRESULT hr = ParseTaskXml(bytes, nullptr); FAILED(hr)) return hr;
  if (!entry)
    if (HRESULT hr = TakeName(store, folder.get(), name); FAILED(hr)) return hr;
  // Written into the folder that was opened and checked, never by a path another account could
  // redirect on the way.
  if (DWORD e = ReplaceFileAtomically(PathInOpenFolder(folder.get(), name), bytes, 0644))
    return e == ERROR_ACCESS_DENIED ? E_ACCESSDENIED : HRESULT_FROM_WIN32(e);
  spelled.push_back(name);
  if (written) *written = JoinTaskPath(spelled);
  return S_OK;
}

HRESULT DeleteTask(const Store& store, std::string_view path) {
  std::vector<std::string> names;
  if (HRESULT hr = SplitTaskPath(path, &names); FAILED(hr)) return hr;
  if (names.empty()) return kNotFound;
  const std::string name = names.back();
  names.pop_back();
  UniqueFd folder;
  if (HRESULT hr = WalkFolders(store, names, &folder, nullptr); FAILED(hr)) return hr;
  auto entry = Find(store, folder.get(), name);
  if (!entry || entry->folder) return kNotFound;
  struct stat st {};
  if (::fstatat(folder.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return FromErrno(errno);
  if (!IsStoreAdministrator(store) && st.st_uid != Caller()) return E_ACCESSDENIED;
  if (::unlinkat(folder.get(), entry->name.c_str(), 0) != 0) return FromErrno(errno);
  ::fsync(folder.get());
  return S_OK;
}

HRESULT CreateFolder(const Store& store, std::string_view path) {
  std::vector<std::string> names;
  if (HRESULT hr = SplitTaskPath(path, &names); FAILED(hr)) return hr;
  if (names.empty()) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
  if (!IsStoreAdministrator(store)) return E_ACCESSDENIED;
  const std::string name = names.back();
  names.pop_back();
  UniqueFd folder;
  std::vector<std::string> spelled;
  if (HRESULT hr = WalkFolders(store, names, &folder, &spelled); FAILED(hr))
    return hr == kNotFound ? HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND) : hr;
  if (Find(store, folder.get(), name)) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
  if (HRESULT hr = TakeName(store, folder.get(), name); FAILED(hr)) return hr;
  if (::mkdirat(folder.get(), name.c_str(), 0700) != 0) return FromErrno(errno);
  // Sticky, as the root folder: every account may register its own tasks here. The mode is set
  // on the folder just made, through its descriptor, never on whatever the name reaches by then.
  UniqueFd made;
  if (HRESULT hr = OpenCheckedFolder(folder.get(), name.c_str(), Caller(), &made); FAILED(hr)) return hr;
  if (::fchmod(made.get(), 01777) != 0) return FromErrno(errno);
  return S_OK;
}

HRESULT DeleteFolder(const Store& store, std::string_view path) {
  std::vector<std::string> names;
  if (HRESULT hr = SplitTaskPath(path, &names); FAILED(hr)) return hr;
  if (names.empty()) return E_ACCESSDENIED;  // the root folder stays
  if (!IsStoreAdministrator(store)) return E_ACCESSDENIED;
  const std::string name = names.back();
  names.pop_back();
  UniqueFd folder;
  if (HRESULT hr = WalkFolders(store, names, &folder, nullptr); FAILED(hr)) return hr;
  auto entry = Find(store, folder.get(), name);
  if (!entry || !entry->folder) return kNotFound;
  if (::unlinkat(folder.get(), entry->name.c_str(), AT_REMOVEDIR) != 0)
    return errno == ENOTEMPTY || errno == EEXIST ? HRESULT_FROM_WIN32(ERROR_DIR_NOT_EMPTY) : FromErrno(errno);
  return S_OK;
}

}  // namespace win::taskstore
