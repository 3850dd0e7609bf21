// The registry's API: open keys, predefined keys, views, the control-set link and the merged
// classes view, over the hive files of Hive.cpp.
#include "Platform/registry/Registry.h"

#include <algorithm>
#include <cstring>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "Platform/core/AccountProcess.h"
#include "Platform/core/AtomicFile.h"
#include "Platform/core/HostIds.h"
#include "Platform/core/LittleEndian.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/core/OwnedFiles.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/registry/Hive.h"
#include "Platform/registry/KeySecurity.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/registry/RegistryInternal.h"

namespace fs = std::filesystem;

namespace win::reg {

const char* const kMachineHives[5] = {"HARDWARE", "SAM", "SECURITY", "SOFTWARE", "SYSTEM"};

namespace {

constexpr REGSAM kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;
constexpr REGSAM kAllRights = KEY_ALL_ACCESS | ACCESS_SYSTEM_SECURITY;
constexpr DWORD kMaxKeyNameLen = 255;
constexpr DWORD kMaxValueNameLen = 16383;
constexpr const char* kLocalSystemSid = "S-1-5-18";

enum class Kind { MachineRoot, UsersRoot, Key, Classes };

struct Loc {
  Hive* hive = nullptr;
  KeyId id = 0;
};

struct KeyObject {
  Kind kind = Kind::Key;
  Loc loc;                          // Kind::Key
  std::vector<std::string> path;    // Kind::Classes: below Software\Classes
  std::string hiveName;             // file name below registry/, for default security
  REGSAM access = kAllRights;
  REGSAM view = 0;                  // KEY_WOW64_32KEY, KEY_WOW64_64KEY or 0
  struct Store* store = nullptr;    // another computer's registry (RegConnectRegistry); null: this one
};

struct Store {
  fs::path folder;
  unsigned owner = 0;  // the account the machine's registry belongs to
  bool building = false;
  bool remote = false;  // another computer's registry: nobody's HKEY_CURRENT_USER is there
  std::map<std::string, std::unique_ptr<Hive>> hives;  // by file name below registry/
  int is64 = -1;                                       // cached bitness, -1 unknown
  // Hives RegLoadKey loaded, by their key name below HKEY_USERS or HKEY_LOCAL_MACHINE; each is
  // in `hives` under its LoadedHiveKey.
  std::set<std::string, NameLess> loadedUsers, loadedMachine;
  // Users' hives kept under a name of their own (`users/<SID>.<suffix>.db`, since another account
  // held `<SID>.db` first), by SID, once found.
  std::map<std::string, std::string> userHives;
};

std::string LoadedHiveKey(bool users, std::string_view name) {
  return std::string(users ? "loaded:HKU\\" : "loaded:HKLM\\") + UpcaseName(name);
}

RestorePrivilegeCheck g_restoreCheck = nullptr;

std::recursive_mutex g_mutex;
Store g_mainStore;
Store* g_store = &g_mainStore;
// The registries of other computers reached through RegConnectRegistry, by machine folder.
std::map<fs::path, std::unique_ptr<Store>> g_remoteStores;
std::unordered_map<std::uintptr_t, KeyObject> g_handles;
std::uintptr_t g_nextHandle = 0x1000;
std::atomic<KeyAccessCheck> g_keyCheck{nullptr};
// Moves each time the registry starts serving another machine (MachineServed).
std::atomic<std::uint64_t> g_machineServed{0};

bool IsPredefined(HKEY key) {
  auto v = reinterpret_cast<std::uintptr_t>(key);
  return v >= 0x80000000u && v <= 0x80000006u;
}

HKEY NewHandle(KeyObject obj) {
  std::uintptr_t h = g_nextHandle;
  g_nextHandle += 4;
  g_handles.emplace(h, std::move(obj));
  return reinterpret_cast<HKEY>(h);
}

fs::path RegistryFolder() { return g_store->folder / kRegistryDir; }

// A child made by fork() must not use its parent's database connections: it opens its own.
void ForgetAfterFork() {
  for (auto& [name, hive] : g_mainStore.hives) hive->Abandon();
  g_mainStore.hives.clear();
  g_mainStore.loadedUsers.clear();
  g_mainStore.loadedMachine.clear();
  g_mainStore.userHives.clear();
  g_mainStore.folder.clear();
  g_mainStore.is64 = -1;
  for (auto& [folder, store] : g_remoteStores)
    for (auto& [name, hive] : store->hives) hive->Abandon();
  g_remoteStores.clear();
  g_handles.clear();
}

unsigned FolderOwner(const fs::path& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 ? st.st_uid : static_cast<unsigned>(-1);
}

// Makes sure of the machine and of the store serving it. Called with g_mutex held.
DWORD Prepare() {
  static std::once_flag atFork;
  std::call_once(atFork, [] { ::pthread_atfork(nullptr, nullptr, ForgetAfterFork); });
  Hive::NewCall();
  if (g_store->building) return ERROR_SUCCESS;
  fs::path folder = machine::Folder();
  if (folder != g_mainStore.folder) {
    Hive::Changed();
    g_machineServed.fetch_add(1);
    if (DWORD e = machine::Ensure()) return e;
    g_mainStore.hives.clear();
    g_mainStore.loadedUsers.clear();
    g_mainStore.loadedMachine.clear();
    g_mainStore.userHives.clear();
    g_handles.clear();
    g_mainStore.is64 = -1;
    g_mainStore.folder = folder;
    g_mainStore.owner = FolderOwner(folder / kRegistryDir);
    // A machine made before its hives were private and published is brought up to date by
    // its owner's first process; others read it the old way until then.
    if (g_mainStore.owner == host::EffectiveUid()) SealRegistry(folder / kRegistryDir);
  }
  return ERROR_SUCCESS;
}

uid_t Euid() { return static_cast<uid_t>(host::EffectiveUid()); }

std::optional<std::string> CanonicalSid(std::string_view name) {
  if (!SidFromString(name)) return std::nullopt;
  std::string s = UpcaseName(name);
  return s;
}

bool IsPrivateHive(std::string_view file) {
  return NamesEqual(file, "SAM.db") || NamesEqual(file, "SECURITY.db");
}

// The SID a user's hive file (users/<SID>.db, or users/<SID>.<suffix>.db) is named for.
std::string_view SidOfUserHiveFile(std::string_view file) {
  std::string_view name = file.substr(std::strlen(kUsersDir) + 1);
  return name.substr(0, name.find('.'));
}

// The account a user's hive belongs to: the uid the SID was made for. None for a SID that is not
// one of this machine's accounts.
unsigned UserHiveOwner(std::string_view file) {
  auto uid = machine::UidForUserSid(SidOfUserHiveFile(file));
  // LocalSystem's own hive is DEFAULT.db, never one in users/.
  return uid && *uid != 0 ? *uid : static_cast<unsigned>(-1);
}

// Whether `file` below registry/ is a regular file of account `uid`.
bool HeldBy(const std::string& file, unsigned uid) {
  struct stat st {};
  return ::lstat((RegistryFolder() / file).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid;
}

// The hive file of a user's SID (in its canonical spelling). Its name is `users/<SID>.db`; the
// folder is every account's, so when another account took that name first the user keeps the
// hive under a name of its own, `users/<SID>.<suffix>.db`, told from anything else of that
// shape by its owner. The plain name when the user has no hive yet.
std::string UserHiveFile(const std::string& sid) {
  const std::string plain = std::string(kUsersDir) + "/" + sid + ".db";
  const auto uid = machine::UidForUserSid(sid);
  if (!uid || *uid == 0 || HeldBy(plain, *uid)) return plain;
  if (auto it = g_store->userHives.find(sid); it != g_store->userHives.end() && HeldBy(it->second, *uid))
    return it->second;
  std::vector<std::string> own;
  std::error_code ec;
  for (auto const& e : fs::directory_iterator(RegistryFolder() / kUsersDir, ec)) {
    const std::string n = e.path().filename().string();
    if (n.size() > sid.size() + 4 && n[sid.size()] == '.' && n.ends_with(".db") && NamesEqual(n.substr(0, sid.size()), sid) &&
        HeldBy(std::string(kUsersDir) + "/" + n, *uid))
      own.push_back(std::string(kUsersDir) + "/" + n);
  }
  if (own.empty()) return plain;
  std::sort(own.begin(), own.end());
  g_store->userHives[sid] = own.front();
  return own.front();
}

HiveLocation LocationOf(const std::string& file) {
  HiveLocation where;
  where.file = RegistryFolder() / file;
  if (file.rfind(std::string(kUsersDir) + "/", 0) == 0) {
    where.owner = UserHiveOwner(file);
  } else {
    where.owner = g_store->building ? ::geteuid() : g_store->owner;
    // While a machine is built nothing is published: the build publishes the finished hives.
    if (!g_store->building && !IsPrivateHive(file)) where.published = RegistryFolder() / kPublicDir / file;
  }
  return where;
}

// Opens (once) the hive kept in `file` below registry/.
DWORD GetHive(const std::string& file, bool create, Hive** out) {
  auto it = g_store->hives.find(file);
  if (it == g_store->hives.end()) {
    HiveLocation where = LocationOf(file);
    std::unique_ptr<Hive> h;
    if (DWORD e = Hive::Open(where, create, &h)) return e;
    it = g_store->hives.emplace(file, std::move(h)).first;
  }
  *out = it->second.get();
  return ERROR_SUCCESS;
}

std::string CurrentUserHiveFile() {
  if (g_store->building) return kUserTemplateHive;
  if (g_store->remote) return {};
  if (Euid() == 0) return kDefaultUserHive;
  return UserHiveFile(UpcaseName(machine::CurrentUserSid()));
}

// Whether the machine lays profiles out as XP does: its ProfileList is XP's (the Default profile
// named by "DefaultUserProfile", no "Default" path), as `zelvo-machine version xp` leaves it.
bool XpProfileLayout() {
  const char* key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
  return RegGetString(HKEY_LOCAL_MACHINE, key, "DefaultUserProfile", KEY_WOW64_64KEY).has_value() &&
         !RegGetString(HKEY_LOCAL_MACHINE, key, "Default", KEY_WOW64_64KEY).has_value();
}

// A new user's shell folders name that user's profile rather than the Default profile, laid out
// as the machine's version lays a profile out.
DWORD PersonalizeShellFolders(const fs::path& file, unsigned uid) {
  const std::string profile = machine::ProfileFolderOf(uid);
  if (profile.empty()) return ERROR_SUCCESS;  // an account whose name names no folder keeps the Default's
  const bool xp = XpProfileLayout();
  std::unique_ptr<Hive> h;
  if (DWORD e = Hive::Open({file, {}, static_cast<unsigned>(Euid())}, false, &h)) return e;
  auto keyOf = [&](const char* last) -> std::optional<KeyId> {
    KeyId id = kRootKey;
    for (const char* part : {"Software", "Microsoft", "Windows", "CurrentVersion", "Explorer", last}) {
      auto child = h->Child(id, part);
      if (!child) return std::nullopt;
      id = *child;
    }
    return id;
  };
  const auto shell = keyOf("Shell Folders");
  if (!shell) return ERROR_SUCCESS;
  const auto userShell = keyOf("User Shell Folders");
  const std::string from = "C:\\Users\\Default\\", to = profile + "\\";
  if (DWORD e = h->Begin()) return e;
  DWORD e = ERROR_SUCCESS;
  for (DWORD i = 0; e == ERROR_SUCCESS; ++i) {
    auto v = h->ValueAt(*shell, i);
    if (!v) break;
    auto text = Utf16LEBytesToUtf8(v->data.data(), v->data.size());
    if (v->type != REG_SZ || !text || text->rfind(from, 0) != 0) continue;
    auto data = Utf8ToUtf16LEBytes(to + text->substr(from.size()));
    e = h->SetValue(*shell, v->name, REG_SZ, data.data(), data.size());
  }
  for (const auto& folder : machine::UserShellFolderLayout()) {
    if (e) break;
    const std::string rel = xp ? folder.xp : folder.vista;
    auto data = Utf8ToUtf16LEBytes(to + rel, true);
    e = h->SetValue(*shell, folder.name, REG_SZ, data.data(), data.size());
    if (!e && userShell) {
      auto expand = Utf8ToUtf16LEBytes("%USERPROFILE%\\" + rel, true);
      e = h->SetValue(*userShell, folder.name, REG_EXPAND_SZ, expand.data(), expand.size());
    }
  }
  if (e) {
    h->Rollback();
    return e;
  }
  return h->Commit();
}

// Makes room at `name` in the users' folder for a hive of account `uid` and its journal: root
// sets aside whatever another account put under either name; the account itself, which may not
// move another's names there, answers false to take a name of its own instead.
bool TakeHiveName(int users, const std::string& name, unsigned uid) {
  for (const std::string& n : {name, name + "-journal"}) {
    struct stat st {};
    if (::fstatat(users, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == uid && st.st_nlink == 1 && n != name) continue;  // its own journal
    if (Euid() != 0 || SetAsideAt(users, n) != 0) return false;
  }
  return true;
}

// The hive of account `uid` is made from the default user template the first time it is used (by
// that account), or by root for the account ahead of its first use. `file` is the hive's name; the
// folder is every account's, so when another account holds the name (or its journal's) first,
// root sets that aside and the account itself makes its hive under a name of its own, given back
// in `file`. The journal is made with the hive, the account's, so nobody can take its name later.
DWORD CreateUserHive(std::string& file, unsigned uid) {
  if (HeldBy(file, uid)) return ERROR_SUCCESS;  // whatever is there is checked when opened
  const fs::path users = RegistryFolder() / kUsersDir;
  UniqueFd folder(::open(users.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return WinErrorFromErrno(errno);
  const std::string sid(SidOfUserHiveFile(file));
  std::string name = fs::path(file).filename().string();
  for (int attempt = 0; !TakeHiveName(folder.get(), name, uid); ++attempt) {
    if (attempt == 8) return ERROR_ACCESS_DENIED;
    name = sid + "." + UniqueFileSuffix() + ".db";
  }
  fs::path target = users / name;
  Hive* tmpl = nullptr;
  if (DWORD e = GetHive(kUserTemplateHive, false, &tmpl)) return e;
  // A name of its own, made new (the copy refuses anything already there): the folder is
  // everyone's.
  fs::path tmp = target;
  tmp += ".new." + UniqueFileSuffix();
  fs::path journal = tmp;
  journal += "-journal";
  auto cleanUp = [&] {
    ::unlink(tmp.c_str());
    ::unlink(journal.c_str());
  };
  if (DWORD e = tmpl->CopyTo(tmp)) {
    cleanUp();
    return e;
  }
  if (DWORD e = PersonalizeShellFolders(tmp, uid)) {
    cleanUp();
    return e;
  }
  // Root making another account's hive gives it to that account before it takes its name; the
  // sticky folder keeps anyone else from touching root's file meanwhile.
  gid_t gid = static_cast<gid_t>(uid);
  if (passwd* pw = ::getpwuid(uid)) gid = pw->pw_gid;
  if (Euid() != uid && ::lchown(tmp.c_str(), uid, gid) != 0) {
    cleanUp();
    return ERROR_ACCESS_DENIED;
  }
  // The journal first, empty and the account's: once the hive is in view its journal's name is
  // already held. One made meanwhile by another process of the account is as good.
  const std::string journalName = name + "-journal";
  UniqueFd made(::openat(folder.get(), journalName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (made && Euid() != uid && ::fchown(made.get(), uid, gid) != 0) {
    cleanUp();
    return ERROR_ACCESS_DENIED;
  }
  if (!made && !(errno == EEXIST && HeldBy(std::string(kUsersDir) + "/" + journalName, uid))) {
    cleanUp();
    return ERROR_ACCESS_DENIED;
  }
  // link() does not replace: when another process made the hive meanwhile, its hive stays.
  int rc = ::link(tmp.c_str(), target.c_str());
  int err = errno;
  cleanUp();
  if (rc != 0 && err != EEXIST) return err == EACCES || err == EPERM ? ERROR_ACCESS_DENIED : ERROR_CANTWRITE;
  file = std::string(kUsersDir) + "/" + name;
  if (!HeldBy(file, uid)) return ERROR_ACCESS_DENIED;  // taken meanwhile by someone else
  if (name != sid + ".db") g_store->userHives[sid] = file;
  // The profile folder the hive names, where this account may make it (on a machine every
  // account shares, root made it beforehand).
  if (rc == 0 && Euid() == uid) (void)machine::MakeProfileFolder(uid);
  return ERROR_SUCCESS;
}

// Hive file of a name directly below HKEY_USERS, or nullopt.
std::optional<std::string> UsersHiveFile(std::string_view name, bool* isCurrent) {
  *isCurrent = false;
  if (NamesEqual(name, ".DEFAULT") || NamesEqual(name, kLocalSystemSid)) {
    *isCurrent = !g_store->building && Euid() == 0;
    return std::string(kDefaultUserHive);
  }
  auto sid = CanonicalSid(name);
  if (!sid) return std::nullopt;
  std::string file = UserHiveFile(*sid);
  *isCurrent = file == CurrentUserHiveFile();
  return file;
}

DWORD OpenUsersHive(std::string_view name, Hive** out, std::string* file) {
  bool current = false;
  auto f = UsersHiveFile(name, &current);
  if (!f) return ERROR_FILE_NOT_FOUND;
  if (f->rfind(kUsersDir, 0) == 0) {
    if (current) {
      if (DWORD e = CreateUserHive(*f, static_cast<unsigned>(Euid()))) return e;
    }
  }
  *file = *f;
  return GetHive(*f, false, out);
}

DWORD CurrentUserRoot(KeyObject* obj) {
  std::string file = CurrentUserHiveFile();
  Hive* h = nullptr;
  if (g_store->building) {
    if (DWORD e = GetHive(file, true, &h)) return e;
  } else if (file == kDefaultUserHive) {
    if (DWORD e = GetHive(file, false, &h)) return e;
  } else {
    if (DWORD e = OpenUsersHive(machine::CurrentUserSid(), &h, &file)) return e;
  }
  obj->kind = Kind::Key;
  obj->loc = {h, kRootKey};
  obj->hiveName = file;
  return ERROR_SUCCESS;
}

std::vector<std::string> UsersRootNames() {
  std::set<std::string, NameLess> names = {".DEFAULT", kLocalSystemSid};
  std::error_code ec;
  for (auto const& e : fs::directory_iterator(RegistryFolder() / kUsersDir, ec)) {
    std::string n = e.path().filename().string();
    // A hive under a name of its own is its SID's too (the name up to its first dot).
    if (n.size() > 3 && n.compare(n.size() - 3, 3, ".db") == 0 && CanonicalSid(n.substr(0, n.find('.'))))
      names.insert(n.substr(0, n.find('.')));
  }
  if (!g_store->building && !g_store->remote && Euid() != 0) names.insert(machine::CurrentUserSid());
  return {names.begin(), names.end()};
}

// Splits a key path; empty parts (doubled or trailing separators) are skipped.
DWORD SplitPath(std::string_view path, std::vector<std::string>* out) {
  if (!path.empty() && path.front() == '\\') return ERROR_BAD_PATHNAME;
  for (auto& part : SplitString(path, '\\')) {
    if (part.empty()) continue;
    // No UTF-8 form is shorter in bytes than in UTF-16 units: a short one needs no counting.
    if (part.size() > kMaxKeyNameLen && Utf8ToUtf16(part).size() > kMaxKeyNameLen) return ERROR_INVALID_PARAMETER;
    out->push_back(std::move(part));
  }
  return ERROR_SUCCESS;
}

// Begins a write on `h`; inside RunInTransaction the hive stays in the outer transaction.
struct BatchState {
  bool active = false;
  std::vector<Hive*> hives;
} g_batch;

DWORD BeginWrite(Hive* h) {
  if (!h->Writable()) return ERROR_ACCESS_DENIED;
  if (g_batch.active && std::find(g_batch.hives.begin(), g_batch.hives.end(), h) == g_batch.hives.end()) {
    if (DWORD e = h->Begin()) return e;
    g_batch.hives.push_back(h);
  }
  return h->Begin();
}

DWORD EndWrite(Hive* h, DWORD result) {
  if (result != ERROR_SUCCESS) {
    h->Rollback();
    return result;
  }
  return h->Commit();
}

// How long root waits for an account's process writing that account's hive.
constexpr std::chrono::seconds kOwnerWriteLimit{10};

// One write transaction on the hive at `loc`: `write` gets the key's location in the hive it may
// change. Root's write to another account's hive runs in a process of that account, which opens
// the hive as its own; root then reads the hive anew.
template <typename F>
DWORD WriteInHive(Loc loc, F&& write) {
  if (!loc.hive->WritesThroughOwner()) {
    if (DWORD e = BeginWrite(loc.hive)) return e;
    return EndWrite(loc.hive, write(loc));
  }
  if (g_batch.active) return ERROR_ACCESS_DENIED;  // one transaction cannot span two processes
  const HiveLocation where = loc.hive->Location();
  const KeyId id = loc.id;
  DWORD e = RunAsAccount(
      where.owner,
      [&]() -> DWORD {
        std::unique_ptr<Hive> own;
        if (DWORD o = Hive::Open(where, false, &own)) return o;
        if (DWORD b = own->Begin()) return b;
        return EndWrite(own.get(), write(Loc{own.get(), id}));
      },
      kOwnerWriteLimit);
  if (e == ERROR_PROCESS_ABORTED) e = ERROR_REGISTRY_IO_FAILED;  // the child died without an answer
  Hive::NewCall();
  loc.hive->Reload();
  return e;
}

// The control set that HKLM\SYSTEM\Select names as current (made when `create`).
DWORD ControlSetTarget(Hive* system, bool create, KeyId* out) {
  DWORD current = 1;
  if (auto sel = system->Child(kRootKey, "Select")) {
    if (auto v = system->GetValue(*sel, "Current"); v && v->type == REG_DWORD && v->data.size() == 4)
      current = ReadLe32(v->data.data());
  }
  char name[32];
  std::snprintf(name, sizeof name, "ControlSet%03u", current);
  if (auto id = system->Child(kRootKey, name)) {
    *out = *id;
    return ERROR_SUCCESS;
  }
  return create ? system->CreateChild(kRootKey, name, 0, out) : ERROR_FILE_NOT_FOUND;
}

bool IsSoftwareRoot(const Loc& loc) {
  auto it = g_store->hives.find("SOFTWARE.db");
  return it != g_store->hives.end() && loc.hive == it->second.get() && loc.id == kRootKey;
}

bool StoreIs64Bit();

bool View32(REGSAM sam, REGSAM handleView) {
  if (g_store->building) return false;
  // The machine's bitness is asked last: a call that wants the native view needs no SYSTEM hive.
  bool wants32 = false;
  if (sam & KEY_WOW64_64KEY) wants32 = false;
  else if (sam & KEY_WOW64_32KEY) wants32 = true;
  else if (handleView) wants32 = handleView == KEY_WOW64_32KEY;
  else wants32 = machine::ProgramIs32Bit();
  return wants32 && StoreIs64Bit();
}

// Walks `parts` down from `loc`. With `create`, missing keys are made (inside the caller's
// write transaction). Follows the CurrentControlSet link, and sends a 32-bit view entering
// HKLM\Software to Software\Wow6432Node.
DWORD Walk(Loc loc, const std::vector<std::string>& parts, std::size_t from, bool create, bool view32,
           DWORD options, Loc* out, bool* created) {
  if (created) *created = false;
  std::size_t i = from;
  if (view32 && IsSoftwareRoot(loc)) {
    auto wow = loc.hive->Child(kRootKey, "Wow6432Node");
    if (!wow && create) {
      KeyId id = 0;
      if (DWORD e = loc.hive->CreateChild(kRootKey, "Wow6432Node", 0, &id)) return e;
      wow = id;
    }
    if (wow) {
      loc.id = *wow;
      if (i < parts.size() && NamesEqual(parts[i], "Wow6432Node")) ++i;
    }
  }
  for (; i < parts.size(); ++i) {
    int flags = 0;
    auto child = loc.hive->Child(loc.id, parts[i], &flags);
    if (!child) {
      if (!create) return ERROR_FILE_NOT_FOUND;
      KeyId id = 0;
      bool last = i + 1 == parts.size();
      int newFlags = last && (options & REG_OPTION_VOLATILE) ? kKeyVolatile : 0;
      if (DWORD e = loc.hive->CreateChild(loc.id, parts[i], newFlags, &id)) return e;
      loc.id = id;
      if (last && created) *created = true;
      continue;
    }
    bool last = i + 1 == parts.size();
    if ((flags & kKeyLink) && !(last && (options & REG_OPTION_OPEN_LINK))) {
      KeyId target = 0;
      if (DWORD e = ControlSetTarget(loc.hive, create, &target)) return e;
      loc.id = target;
    } else {
      loc.id = *child;
    }
  }
  *out = loc;
  return ERROR_SUCCESS;
}

// Software\Classes of the current user's hive (when there) and of the machine.
struct ClassesLocs {
  std::optional<Loc> user, machine;
  std::optional<Loc> Primary() const { return user ? user : machine; }
};

ClassesLocs FindClasses(const std::vector<std::string>& path) {
  ClassesLocs r;
  std::vector<std::string> full = {"Software", "Classes"};
  full.insert(full.end(), path.begin(), path.end());
  KeyObject user;
  Loc loc;
  if (CurrentUserRoot(&user) == ERROR_SUCCESS && Walk(user.loc, full, 0, false, false, 0, &loc, nullptr) == 0)
    r.user = loc;
  Hive* sw = nullptr;
  if (GetHive("SOFTWARE.db", false, &sw) == ERROR_SUCCESS &&
      Walk({sw, kRootKey}, full, 1, false, false, 0, &loc, nullptr) == 0)
    r.machine = loc;
  return r;
}

DWORD BaseObject(HKEY key, KeyObject* obj) {
  if (IsPredefined(key)) {
    auto v = reinterpret_cast<std::uintptr_t>(key);
    obj->access = kAllRights;
    switch (v) {
      case 0x80000002u:
        obj->kind = Kind::MachineRoot;
        return ERROR_SUCCESS;
      case 0x80000003u:
        obj->kind = Kind::UsersRoot;
        return ERROR_SUCCESS;
      case 0x80000001u:
        return CurrentUserRoot(obj);
      case 0x80000000u:
        obj->kind = Kind::Classes;
        return ERROR_SUCCESS;
      case 0x80000005u: {
        Hive* sys = nullptr;
        if (DWORD e = GetHive("SYSTEM.db", false, &sys)) return e;
        Loc loc;
        if (DWORD e = Walk({sys, kRootKey}, {"CurrentControlSet", "Hardware Profiles", "Current"}, 0, false, false, 0,
                           &loc, nullptr))
          return e;
        obj->kind = Kind::Key;
        obj->loc = loc;
        obj->hiveName = "SYSTEM.db";
        return ERROR_SUCCESS;
      }
      default:
        return ERROR_INVALID_HANDLE;
    }
  }
  auto it = g_handles.find(reinterpret_cast<std::uintptr_t>(key));
  if (it == g_handles.end()) return ERROR_INVALID_HANDLE;
  *obj = it->second;
  // A key of another computer: the rest of this call works on that computer's hives (the
  // call's Lock puts this computer back when it ends).
  if (obj->store) g_store = obj->store;
  return ERROR_SUCCESS;
}

REGSAM GrantedAccess(REGSAM sam, bool writable) {
  REGSAM want = sam & ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY);
  if (want & GENERIC_READ) want |= KEY_READ;
  if (want & GENERIC_WRITE) want |= KEY_WRITE;
  if (want & (GENERIC_ALL | MAXIMUM_ALLOWED)) want |= writable ? KEY_ALL_ACCESS : KEY_READ;
  return want & (kAllRights);
}

bool ObjectWritable(const KeyObject& obj) {
  switch (obj.kind) {
    case Kind::Key:
      return obj.loc.hive->Writable();
    case Kind::Classes: {
      auto c = FindClasses(obj.path);
      auto p = c.Primary();
      return p && p->hive->Writable();
    }
    default:
      return Euid() == 0;  // HKEY_LOCAL_MACHINE and HKEY_USERS themselves
  }
}

SecurityDescriptor DefaultSecurity(const KeyObject& obj, const Loc& loc) {
  std::string file = obj.hiveName;
  if (obj.kind == Kind::Classes) {
    auto c = FindClasses(obj.path);
    file = c.user && c.user->hive == loc.hive ? CurrentUserHiveFile() : "SOFTWARE.db";
  }
  if (file.rfind(kUsersDir, 0) == 0) {
    const std::string sid(SidOfUserHiveFile(file));
    return DefaultKeySecurity(sid, sid, false);
  }
  return DefaultKeySecurity("S-1-5-32-544", "", true);
}

// The descriptor kept with a key, or the one it has until someone sets one.
SecurityDescriptor KeySecurity(const KeyObject& obj, const Loc& loc) {
  SecurityDescriptor sd;
  auto stored = loc.hive->Security(loc.id);
  if (stored && secbytes::ReadSelfRelative(*stored, &sd) == secbytes::Fault::None) return sd;
  return DefaultSecurity(obj, loc);
}

// The self-relative form a key's check is made against: its stored descriptor as read and
// written back, or its hive's default. Making it depends on nothing but those inputs, so the
// forms last made are kept (a key's stored descriptor comes from its hive, as current as any
// read). Called with g_mutex held.
std::vector<BYTE> CheckedSecurityBytes(const KeyObject& obj, const Loc& loc) {
  static std::map<std::vector<BYTE>, std::vector<BYTE>> madeFromStored;
  static std::map<std::string, std::vector<BYTE>> madeByDefault;
  constexpr std::size_t kMostKept = 64;
  auto stored = loc.hive->Security(loc.id);
  if (stored) {
    if (auto it = madeFromStored.find(*stored); it != madeFromStored.end()) return it->second;
    SecurityDescriptor sd;
    if (secbytes::ReadSelfRelative(*stored, &sd) == secbytes::Fault::None) {
      if (madeFromStored.size() >= kMostKept) madeFromStored.clear();
      return madeFromStored.emplace(std::move(*stored), secbytes::WriteSelfRelative(sd)).first->second;
    }
  }
  // The classes view's default depends on where the key was found: made each time.
  if (obj.kind != Kind::Key) return secbytes::WriteSelfRelative(DefaultSecurity(obj, loc));
  if (auto it = madeByDefault.find(obj.hiveName); it != madeByDefault.end()) return it->second;
  if (madeByDefault.size() >= kMostKept) madeByDefault.clear();
  return madeByDefault.emplace(obj.hiveName, secbytes::WriteSelfRelative(DefaultSecurity(obj, loc))).first->second;
}

// The check needs the caller's token, and building one reads the registry: it is made before
// the registry's lock is taken, so no thread ever waits for the token while holding that lock.
void PrepareKeyCheck() {
  if (KeyAccessCheck check = g_keyCheck.load()) {
    ACCESS_MASK ignored = 0;
    check({}, 0, &ignored);
  }
}

// Whether keys' descriptors are checked now: once a checker is set, and never while the store
// is being built.
bool KeyChecking() { return g_keyCheck.load() && !g_store->building; }

// The key's own DACL narrows what the hive file's rights grant, never widens them. Only keys
// of a hive are checked: the roots and the merged classes view have no descriptor of their own.
// `known` is the key's descriptor when the caller has read it already.
DWORD CheckKeyDescriptor(KeyObject& obj, REGSAM sam, const std::optional<std::vector<BYTE>>& known) {
  KeyAccessCheck check = g_keyCheck.load();
  if (!check || !KeyChecking() || obj.kind != Kind::Key) return ERROR_SUCCESS;
  ACCESS_MASK want = GrantedAccess(sam & ~MAXIMUM_ALLOWED, true) | (sam & MAXIMUM_ALLOWED);
  if (want == 0) return ERROR_SUCCESS;  // a handle with no rights, as Windows gives one
  ACCESS_MASK allowed = 0;
  if (DWORD e = check(known ? *known : CheckedSecurityBytes(obj, obj.loc), want, &allowed))
    return e;
  obj.access &= allowed;
  return ERROR_SUCCESS;
}

// Resolves `subKey` below `key`; with `create`, makes what is missing. The result carries the
// access granted.
DWORD Resolve(HKEY key, std::string_view subKey, DWORD options, REGSAM sam, bool create, KeyObject* out,
              DWORD* disposition) {
  KeyObject base;
  if (DWORD e = BaseObject(key, &base)) return e;
  // The lookups of a path in one hive are one read of it (ended before anything is written).
  std::optional<Hive::ReadScope> read;
  if (base.kind == Kind::Key) read.emplace(*base.loc.hive);
  if (base.kind == Kind::Key && !base.loc.hive->KeyExists(base.loc.id)) return ERROR_KEY_DELETED;
  std::vector<std::string> parts;
  if (DWORD e = SplitPath(subKey, &parts)) return e;
  bool madeNew = false;  // a key this call created
  bool view32 = View32(sam, IsPredefined(key) ? 0 : base.view);
  std::size_t from = 0;
  if (disposition) *disposition = REG_OPENED_EXISTING_KEY;

  if ((base.kind == Kind::MachineRoot || base.kind == Kind::UsersRoot) && !parts.empty()) {
    bool users = base.kind == Kind::UsersRoot;
    auto& loaded = users ? g_store->loadedUsers : g_store->loadedMachine;
    if (loaded.count(parts[0])) {
      std::string file = LoadedHiveKey(users, parts[0]);
      base.kind = Kind::Key;
      base.loc = {g_store->hives.at(file).get(), kRootKey};
      base.hiveName = file;
      from = 1;
    }
  }
  if (base.kind == Kind::MachineRoot && !parts.empty()) {
    auto hit = std::find_if(std::begin(kMachineHives), std::end(kMachineHives),
                            [&](const char* n) { return NamesEqual(n, parts[0]); });
    if (hit == std::end(kMachineHives)) return create ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
    std::string file = std::string(*hit) + ".db";
    Hive* h = nullptr;
    if (DWORD e = GetHive(file, g_store->building, &h)) return e;
    base.kind = Kind::Key;
    base.loc = {h, kRootKey};
    base.hiveName = file;
    from = 1;
  } else if (base.kind == Kind::UsersRoot && !parts.empty()) {
    Hive* h = nullptr;
    std::string file;
    if (g_store->building && NamesEqual(parts[0], ".DEFAULT")) {
      file = kDefaultUserHive;
      if (DWORD e = GetHive(file, true, &h)) return e;
    } else if (DWORD e = OpenUsersHive(parts[0], &h, &file)) {
      return e == ERROR_FILE_NOT_FOUND && create ? ERROR_ACCESS_DENIED : e;
    }
    base.kind = Kind::Key;
    base.loc = {h, kRootKey};
    base.hiveName = file;
    from = 1;
  }

  KeyObject obj = base;
  obj.view = sam & (KEY_WOW64_32KEY | KEY_WOW64_64KEY) ? sam & (KEY_WOW64_32KEY | KEY_WOW64_64KEY) : base.view;
  if (!read && base.kind == Kind::Key) read.emplace(*base.loc.hive);
  std::optional<std::vector<BYTE>> descriptor;  // the found key's, read with its path
  switch (base.kind) {
    case Kind::MachineRoot:
    case Kind::UsersRoot:
      break;
    case Kind::Classes: {
      obj.path.insert(obj.path.end(), parts.begin(), parts.end());
      ClassesLocs c = FindClasses(obj.path);
      if (!c.user && !c.machine) {
        if (!create) return ERROR_FILE_NOT_FOUND;
        // A new class key goes where its parent is: the user's classes when the parent is
        // only there, else the machine's.
        std::vector<std::string> parentPath(obj.path.begin(), obj.path.end() - (obj.path.empty() ? 0 : 1));
        ClassesLocs pc = FindClasses(parentPath);
        bool toUser = pc.user && !pc.machine;
        Loc start;
        std::vector<std::string> rel = {"Software", "Classes"};
        rel.insert(rel.end(), obj.path.begin(), obj.path.end());
        std::size_t relFrom = 0;
        if (toUser) {
          KeyObject u;
          if (DWORD e = CurrentUserRoot(&u)) return e;
          start = u.loc;
        } else {
          Hive* sw = nullptr;
          if (DWORD e = GetHive("SOFTWARE.db", false, &sw)) return e;
          start = {sw, kRootKey};
          relFrom = 1;
        }
        if (DWORD e = BeginWrite(start.hive)) return e;
        Loc made;
        bool created = false;
        DWORD e = EndWrite(start.hive, Walk(start, rel, relFrom, true, false, options, &made, &created));
        if (e) return e;
        if (disposition) *disposition = REG_CREATED_NEW_KEY;
      }
      break;
    }
    case Kind::Key: {
      Loc found;
      DWORD e = Walk(base.loc, parts, from, false, view32, options, &found, nullptr);
      if (e == ERROR_SUCCESS && KeyChecking()) descriptor = CheckedSecurityBytes(obj, found);
      read.reset();
      if (e == ERROR_FILE_NOT_FOUND && create) {
        e = WriteInHive(base.loc, [&](Loc at) { return Walk(at, parts, from, true, view32, options, &found, &madeNew); });
        if (e == ERROR_SUCCESS && base.loc.hive->WritesThroughOwner()) {
          // The owner's process made the key: it is found again in root's new copy.
          madeNew = true;
          e = Walk(base.loc, parts, from, false, view32, options, &found, nullptr);
        }
        if (e == ERROR_SUCCESS && madeNew && disposition) *disposition = REG_CREATED_NEW_KEY;
      }
      if (e) return e;
      obj.loc = found;
      break;
    }
  }
  read.reset();
  bool writable = ObjectWritable(obj);
  if ((GrantedAccess(sam & ~MAXIMUM_ALLOWED, true) & kWriteRights) && !writable) return ERROR_ACCESS_DENIED;
  obj.access = GrantedAccess(sam, writable);
  // The creator of a key gets the access it asked for, whatever the descriptor the key inherits.
  if (!madeNew) {
    if (DWORD e = CheckKeyDescriptor(obj, sam, descriptor)) return e;
  }
  *out = std::move(obj);
  return ERROR_SUCCESS;
}

// The key a value operation acts on. Values of HKEY_LOCAL_MACHINE and HKEY_USERS themselves
// cannot be set.
DWORD ValueTarget(const KeyObject& obj, REGSAM need, bool write, Loc* out) {
  if ((obj.access & need) != need) return ERROR_ACCESS_DENIED;
  switch (obj.kind) {
    case Kind::Key:
      // A read finds a deleted key when it misses; a write checks inside its transaction.
      *out = obj.loc;
      break;
    case Kind::Classes: {
      auto p = FindClasses(obj.path).Primary();
      if (!p) return ERROR_KEY_DELETED;
      *out = *p;
      break;
    }
    default:
      return write ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  }
  if (write && !out->hive->Writable()) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

// Subkey names of an object, merged for the classes view.
std::vector<SubKeyRecord> SubKeyList(const KeyObject& obj) {
  switch (obj.kind) {
    case Kind::MachineRoot: {
      std::vector<SubKeyRecord> r;
      for (const char* n : kMachineHives) r.push_back({n, 0});
      for (auto& n : g_store->loadedMachine) r.push_back({n, 0});
      return r;
    }
    case Kind::UsersRoot: {
      std::vector<SubKeyRecord> r;
      for (auto& n : UsersRootNames()) r.push_back({n, 0});
      for (auto& n : g_store->loadedUsers) r.push_back({n, 0});
      return r;
    }
    case Kind::Key:
      return obj.loc.hive->SubKeys(obj.loc.id);
    case Kind::Classes: {
      auto c = FindClasses(obj.path);
      std::map<std::string, SubKeyRecord, NameLess> merged;
      for (auto const& loc : {c.machine, c.user}) {
        if (!loc) continue;
        for (auto& s : loc->hive->SubKeys(loc->id)) merged[s.name] = s;
      }
      std::vector<SubKeyRecord> r;
      for (auto& [n, s] : merged) r.push_back(s);
      return r;
    }
  }
  return {};
}

struct Lock {
  std::lock_guard<std::recursive_mutex> guard{g_mutex};
  Store* const saved = g_store;
  ~Lock() { g_store = saved; }
};

// The store serving another computer's machine folder. Called with g_mutex held.
Store* RemoteStore(const fs::path& folder) {
  auto& slot = g_remoteStores[folder];
  if (!slot) {
    slot = std::make_unique<Store>();
    slot->folder = folder;
    slot->owner = FolderOwner(folder / kRegistryDir);
    slot->remote = true;
  }
  return slot.get();
}

// What every call on an open key starts with.
DWORD Enter(HKEY key, KeyObject* obj) {
  if (DWORD e = Prepare()) return e;
  return BaseObject(key, obj);
}

// A write to the key `key` stands for, in one transaction of its hive.
template <typename F>
LONG WriteKey(HKEY key, REGSAM need, F&& write) {
  Lock lock;
  KeyObject obj;
  if (DWORD e = Enter(key, &obj)) return static_cast<LONG>(e);
  Loc loc;
  if (DWORD e = ValueTarget(obj, need, true, &loc)) return static_cast<LONG>(e);
  return static_cast<LONG>(
      WriteInHive(loc, [&](Loc at) { return at.hive->KeyExists(at.id) ? write(obj, at) : ERROR_KEY_DELETED; }));
}

// The parts of `sd` that `info` names, as the bytes a caller gets.
std::vector<BYTE> SelectedParts(const SecurityDescriptor& sd, SECURITY_INFORMATION info) {
  SecurityDescriptor parts;
  secbytes::CopyDescriptorParts(sd, info, &parts);
  return secbytes::WriteSelfRelative(parts);
}

}  // namespace

// ---- shared with the registry's other parts -------------------------------------------------

LONG RunInTransaction(const std::function<LONG()>& fn) {
  Lock lock;
  if (g_batch.active) return fn();
  if (DWORD e = Prepare()) return static_cast<LONG>(e);
  g_batch.active = true;
  g_batch.hives.clear();
  LONG result = fn();
  for (Hive* h : g_batch.hives) {
    if (result == ERROR_SUCCESS) {
      DWORD e = h->Commit();
      if (e) result = static_cast<LONG>(e);
    } else {
      h->Rollback();
    }
  }
  g_batch = {};
  return result;
}

std::vector<HiveSummary> HiveSummaries() {
  Lock lock;
  std::vector<HiveSummary> out;
  if (Prepare()) return out;
  auto add = [&](const std::string& name, const std::string& file) {
    Hive* h = nullptr;
    if (GetHive(file, false, &h)) return;
    out.push_back({name, h->File(), h->CountKeys(), h->CountValues()});
  };
  for (const char* n : kMachineHives) add(std::string("HKEY_LOCAL_MACHINE\\") + n, std::string(n) + ".db");
  add("HKEY_USERS\\.DEFAULT", kDefaultUserHive);
  for (auto& n : UsersRootNames()) {
    bool current = false;
    auto f = UsersHiveFile(n, &current);
    if (f && *f != kDefaultUserHive && ::access((RegistryFolder() / *f).c_str(), R_OK) == 0)
      add("HKEY_USERS\\" + n, *f);
  }
  add("Default user template", kUserTemplateHive);
  return out;
}

DWORD SealRegistry(const fs::path& registry) {
  unsigned me = ::geteuid();
  if (FolderOwner(registry) != me) return ERROR_SUCCESS;
  if (DWORD e = EnsureOwnedFolder(registry / kPublicDir, 0755, me)) return e;
  if (DWORD e = EnsureOwnedFolder(registry / kUsersDir, 01777, me)) return e;
  // `known` is what an lstat of the hive file gave when nothing has changed it since.
  auto tighten = [](const fs::path& file, const struct stat* known = nullptr) {
    for (fs::path f : {file, fs::path(file.string() + "-journal")}) {
      struct stat st {};
      if (known && f == file) st = *known;
      else if (::lstat(f.c_str(), &st) != 0) continue;
      if (S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600)
        ::fchmodat(AT_FDCWD, f.c_str(), 0600, AT_SYMLINK_NOFOLLOW);
    }
  };
  DWORD result = ERROR_SUCCESS;
  // Published first, made private after: a reader always finds one or the other.
  for (const char* name : kSharedHives) {
    fs::path file = registry / name, copy = registry / kPublicDir / name;
    struct stat st {}, cst {};
    if (::lstat(file.c_str(), &st) != 0) continue;
    if (::lstat(copy.c_str(), &cst) != 0 || (st.st_mode & 07777) != 0600) {
      std::unique_ptr<Hive> h;
      if (DWORD e = Hive::Open({file, copy, me}, false, &h)) {
        result = e;
        continue;
      }
      if (::lstat(copy.c_str(), &cst) != 0) {
        result = ERROR_CANTWRITE;
        continue;
      }
      tighten(file);
    } else {
      tighten(file, &st);  // published and private already: only its journal may be left open
    }
  }
  // Other accounts need the machine SID (it makes their own SIDs), which lives in SAM.
  fs::path sidFile = registry / kPublicDir / kMachineSidFile;
  struct stat sst {};
  bool haveSid = ::lstat(sidFile.c_str(), &sst) == 0;
  if (!haveSid) {
    std::unique_ptr<Hive> sam;
    std::optional<std::string> sid;
    if (Hive::Open({registry / "SAM.db", {}, me}, false, &sam) == ERROR_SUCCESS) {
      KeyId id = kRootKey;
      for (const char* part : {"SAM", "Domains", "Account"}) {
        auto child = sam ? sam->Child(id, part) : std::nullopt;
        if (!child) {
          sam.reset();
          break;
        }
        id = *child;
      }
      if (sam) {
        if (auto v = sam->GetValue(id, "MachineSid"); v && v->type == REG_SZ)
          sid = Utf16LEBytesToUtf8(v->data.data(), v->data.size());
      }
    }
    if (sid) {
      while (!sid->empty() && sid->back() == '\0') sid->pop_back();
      if (DWORD e = ReplaceFileAtomically(sidFile, *sid + "\n", 0644)) return e;
      haveSid = true;
    }
  }
  for (const char* name : {"SAM.db", "SECURITY.db"}) {
    if (name == std::string_view("SAM.db") && !haveSid) continue;  // not while users need it
    tighten(registry / name);
  }
  return result;
}

void SetRestorePrivilegeCheck(RestorePrivilegeCheck check) { g_restoreCheck = check; }

void ResetStore() {
  Lock lock;
  Hive::Changed();
  g_remoteStores.clear();
  g_mainStore.hives.clear();
  g_mainStore.loadedUsers.clear();
  g_mainStore.loadedMachine.clear();
  g_mainStore.userHives.clear();
  g_mainStore.folder.clear();
  g_mainStore.is64 = -1;
  g_handles.clear();
}

namespace {
thread_local Store* t_savedStore = nullptr;
}

BuildScope::BuildScope(const fs::path& folder) {
  g_mutex.lock();
  t_savedStore = g_store;
  g_store = new Store();
  g_store->folder = folder;
  g_store->building = true;
  Hive::Changed();
}

BuildScope::~BuildScope() {
  for (auto it = g_handles.begin(); it != g_handles.end();) {
    bool ours = it->second.kind == Kind::Key && std::any_of(g_store->hives.begin(), g_store->hives.end(),
                                                             [&](auto& h) { return h.second.get() == it->second.loc.hive; });
    it = ours ? g_handles.erase(it) : std::next(it);
  }
  delete g_store;
  g_store = t_savedStore;
  Hive::Changed();
  g_mutex.unlock();
}

namespace {

// The bitness of the store in use, read once. Called with g_mutex held, inside a call that has
// prepared the store (a nested Prepare would start a new call and make every open hive look
// again for a newer copy).
bool StoreIs64Bit() {
  if (g_store->is64 < 0) {
    g_store->is64 = 0;
    Hive* sys = nullptr;
    Loc env;
    if (GetHive("SYSTEM.db", false, &sys) == ERROR_SUCCESS &&
        Walk({sys, kRootKey}, {"CurrentControlSet", "Control", "Session Manager", "Environment"}, 0, false, false, 0,
             &env, nullptr) == ERROR_SUCCESS) {
      if (auto v = sys->GetValue(env.id, "PROCESSOR_ARCHITECTURE"); v && v->type == REG_SZ)
        g_store->is64 = Utf16LEBytesToUtf8(v->data.data(), v->data.size()).value_or("").rfind("AMD64", 0) == 0;
    }
  }
  return g_store->is64 == 1;
}

}  // namespace

bool MachineIs64Bit() {
  Lock lock;
  // The machine in use decides: asked before any other registry call, it is found first.
  if (Prepare()) return false;
  return StoreIs64Bit();
}

DWORD CreateControlSetLink() {
  Lock lock;
  Hive* sys = nullptr;
  if (DWORD e = GetHive("SYSTEM.db", g_store->building, &sys)) return e;
  if (sys->Child(kRootKey, "CurrentControlSet")) return ERROR_SUCCESS;
  if (DWORD e = BeginWrite(sys)) return e;
  KeyId id = 0;
  return EndWrite(sys, sys->CreateChild(kRootKey, "CurrentControlSet", kKeyLink, &id));
}

void InvalidateSettings() {
  Lock lock;
  g_store->is64 = -1;
}

DWORD EnsureUserHive(unsigned uid) {
  if (uid == 0) return ERROR_SUCCESS;  // LocalSystem's hive is .DEFAULT, made with the machine
  if (Euid() != 0 && Euid() != uid) return ERROR_ACCESS_DENIED;
  Lock lock;
  if (DWORD e = Prepare()) return e;
  if (g_store->building || g_store->remote) return ERROR_INVALID_FUNCTION;
  std::string file = UserHiveFile(UpcaseName(machine::UserSidForUid(uid)));
  return CreateUserHive(file, uid);
}

}  // namespace win::reg

// ---- the API ----------------------------------------------------------------------------------

namespace win {

using namespace win::reg;

LONG RegOpenKeyEx(HKEY key, std::string_view subKey, DWORD options, REGSAM samDesired, HKEY* result) {
  PrepareKeyCheck();
  Lock lock;
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (DWORD e = Prepare()) return static_cast<LONG>(e);
  KeyObject obj;
  if (DWORD e = Resolve(key, subKey, options, samDesired, false, &obj, nullptr)) return static_cast<LONG>(e);
  *result = NewHandle(std::move(obj));
  return ERROR_SUCCESS;
}

LONG RegCreateKeyEx(HKEY key, std::string_view subKey, DWORD options, REGSAM samDesired, HKEY* result,
                    DWORD* disposition) {
  PrepareKeyCheck();
  Lock lock;
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (DWORD e = Prepare()) return static_cast<LONG>(e);
  if (options & REG_OPTION_CREATE_LINK) return ERROR_INVALID_PARAMETER;  // no caller makes links
  KeyObject obj;
  DWORD disp = 0;
  if (DWORD e = Resolve(key, subKey, options, samDesired, true, &obj, &disp)) return static_cast<LONG>(e);
  if (disposition) *disposition = disp;
  *result = NewHandle(std::move(obj));
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  Lock lock;
  if (IsPredefined(key)) return ERROR_SUCCESS;
  return g_handles.erase(reinterpret_cast<std::uintptr_t>(key)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LONG RegQueryValueEx(HKEY key, std::string_view valueName, DWORD* type, std::vector<BYTE>* data) {
  Lock lock;
  KeyObject obj;
  if (DWORD e = Enter(key, &obj)) return static_cast<LONG>(e);
  Loc loc;
  if (DWORD e = ValueTarget(obj, KEY_QUERY_VALUE, false, &loc)) return static_cast<LONG>(e);
  Hive::ReadScope read(*loc.hive);  // a value that is not there is told from a key that is gone in one read
  auto v = loc.hive->GetValue(loc.id, valueName);
  if (!v) return loc.hive->KeyExists(loc.id) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
  if (type) *type = v->type;
  if (data) *data = std::move(v->data);
  return ERROR_SUCCESS;
}

LONG RegQueryValueEx(HKEY key, std::string_view valueName, DWORD* type, BYTE* data, DWORD* cbData) {
  if (data && !cbData) return ERROR_INVALID_PARAMETER;
  std::vector<BYTE> bytes;
  LONG e = RegQueryValueEx(key, valueName, type, &bytes);
  if (e != ERROR_SUCCESS) return e;
  DWORD have = cbData ? *cbData : 0;
  if (cbData) *cbData = static_cast<DWORD>(bytes.size());
  if (!data) return ERROR_SUCCESS;
  if (have < bytes.size()) return ERROR_MORE_DATA;
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  return ERROR_SUCCESS;
}

LONG RegSetValueEx(HKEY key, std::string_view valueName, DWORD type, const BYTE* data, DWORD cbData) {
  if (!data && cbData) return ERROR_NOACCESS;
  if (Utf8ToUtf16(valueName).size() > kMaxValueNameLen) return ERROR_INVALID_PARAMETER;
  return WriteKey(key, KEY_SET_VALUE,
                  [&](const KeyObject&, Loc loc) { return loc.hive->SetValue(loc.id, valueName, type, data, cbData); });
}

LONG RegDeleteValue(HKEY key, std::string_view valueName) {
  return WriteKey(key, KEY_SET_VALUE, [&](const KeyObject&, Loc loc) { return loc.hive->DeleteValue(loc.id, valueName); });
}

namespace {

// Deletes the key `subKey` names below `key`: only a leaf key unless `tree`.
LONG DeleteKeyImpl(HKEY key, std::string_view subKey, REGSAM sam, bool tree, bool contentsOnly) {
  Lock lock;
  if (DWORD e = Prepare()) return static_cast<LONG>(e);
  KeyObject obj;
  if (DWORD e = Resolve(key, subKey, 0, sam & (KEY_WOW64_32KEY | KEY_WOW64_64KEY), false, &obj, nullptr))
    return static_cast<LONG>(e);
  Loc loc;
  if (obj.kind == Kind::Classes) {
    auto p = FindClasses(obj.path).Primary();
    if (!p || obj.path.empty()) return ERROR_ACCESS_DENIED;
    loc = *p;
  } else if (obj.kind == Kind::Key) {
    loc = obj.loc;
  } else {
    return ERROR_ACCESS_DENIED;
  }
  if (!contentsOnly && loc.id == kRootKey) return ERROR_ACCESS_DENIED;  // a hive's root stays
  return static_cast<LONG>(WriteInHive(loc, [&](Loc at) {
    if (!tree && at.hive->HasChildren(at.id)) return ERROR_ACCESS_DENIED;
    DWORD e = ERROR_SUCCESS;
    if (tree) e = at.hive->DeleteContents(at.id);
    if (!e && !contentsOnly) e = at.hive->DeleteKey(at.id);
    return e;
  }));
}

}  // namespace

LONG RegDeleteKey(HKEY key, std::string_view subKey) { return DeleteKeyImpl(key, subKey, 0, false, false); }

LONG RegDeleteTree(HKEY key, std::string_view subKey) {
  return DeleteKeyImpl(key, subKey, 0, true, subKey.empty());
}

LONG RegEnumKeyEx(HKEY key, DWORD index, std::string* name, FILETIME* lastWriteTime) {
  Lock lock;
  if (!name) return ERROR_INVALID_PARAMETER;
  KeyObject obj;
  if (DWORD e = Enter(key, &obj)) return static_cast<LONG>(e);
  if (!(obj.access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
  std::optional<SubKeyRecord> rec;
  if (obj.kind == Kind::Key) {
    rec = obj.loc.hive->SubKeyAt(obj.loc.id, index);
    if (!rec && !obj.loc.hive->KeyExists(obj.loc.id)) return ERROR_KEY_DELETED;
  } else {
    auto all = SubKeyList(obj);
    if (index < all.size()) rec = all[index];
  }
  if (!rec) return ERROR_NO_MORE_ITEMS;
  *name = std::move(rec->name);
  if (lastWriteTime) *lastWriteTime = UInt64ToFileTime(rec->written);
  return ERROR_SUCCESS;
}

namespace {

// Where the values of the key `key` stands for are kept, for reading them (called with the
// registry's lock held); ERROR_FILE_NOT_FOUND for a root, which has none.
DWORD ValuesToRead(HKEY key, Loc* loc) {
  KeyObject obj;
  if (DWORD e = Enter(key, &obj)) return e;
  return ValueTarget(obj, KEY_QUERY_VALUE, false, loc);
}

}  // namespace

LONG RegEnumValue(HKEY key, DWORD index, std::string* name, DWORD* type, std::vector<BYTE>* data) {
  Lock lock;
  if (!name) return ERROR_INVALID_PARAMETER;
  Loc loc;
  DWORD e = ValuesToRead(key, &loc);
  if (e == ERROR_FILE_NOT_FOUND) return ERROR_NO_MORE_ITEMS;  // the roots have no values
  if (e) return static_cast<LONG>(e);
  auto v = loc.hive->ValueAt(loc.id, index);
  if (!v) return loc.hive->KeyExists(loc.id) ? ERROR_NO_MORE_ITEMS : ERROR_KEY_DELETED;
  *name = std::move(v->name);
  if (type) *type = v->type;
  if (data) *data = std::move(v->data);
  return ERROR_SUCCESS;
}

LONG reg::EnumValues(HKEY key, std::vector<reg::ValueEntry>* values) {
  Lock lock;
  if (!values) return ERROR_INVALID_PARAMETER;
  values->clear();
  Loc loc;
  DWORD e = ValuesToRead(key, &loc);
  if (e == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;  // the roots have no values
  if (e) return static_cast<LONG>(e);
  // The values and the key's existence are one read, so a key deleted meanwhile is told from
  // one without values.
  Hive::ReadScope read(*loc.hive);
  if (!loc.hive->KeyExists(loc.id)) return ERROR_KEY_DELETED;
  for (auto& v : loc.hive->Values(loc.id)) values->push_back({std::move(v.name), v.type, std::move(v.data)});
  return ERROR_SUCCESS;
}

LONG reg::HiveStamp(HKEY key, std::uint64_t* stamp) {
  Lock lock;
  if (!stamp) return ERROR_INVALID_PARAMETER;
  KeyObject obj;
  if (DWORD e = Enter(key, &obj)) return static_cast<LONG>(e);
  if (obj.kind != Kind::Key) return ERROR_INVALID_PARAMETER;
  auto s = obj.loc.hive->CommitStamp();
  if (!s) return ERROR_BUSY;
  *stamp = *s;
  return ERROR_SUCCESS;
}

LONG RegQueryInfoKey(HKEY key, RegKeyInfo* info) {
  Lock lock;
  if (!info) return ERROR_INVALID_PARAMETER;
  KeyObject obj;
  if (DWORD e = Enter(key, &obj)) return static_cast<LONG>(e);
  if (!(obj.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  *info = RegKeyInfo{};
  Loc loc;
  DWORD e = ValueTarget(obj, KEY_QUERY_VALUE, false, &loc);
  if (e && e != ERROR_FILE_NOT_FOUND) return static_cast<LONG>(e);
  if (obj.kind == Kind::Key && !loc.hive->KeyExists(loc.id)) return ERROR_KEY_DELETED;
  if (obj.kind == Kind::Key) {
    KeyStats s = loc.hive->Stats(loc.id);
    info->subKeys = s.subKeys;
    info->maxSubKeyLen = s.maxSubKeyLen;
    info->values = s.values;
    info->maxValueNameLen = s.maxValueNameLen;
    info->maxValueLen = s.maxValueLen;
    info->lastWriteTime = UInt64ToFileTime(s.written);
  } else {
    auto subs = SubKeyList(obj);
    info->subKeys = static_cast<DWORD>(subs.size());
    for (auto& s : subs) info->maxSubKeyLen = std::max<DWORD>(info->maxSubKeyLen, Utf8ToUtf16(s.name).size());
    if (e == ERROR_SUCCESS) {
      KeyStats s = loc.hive->Stats(loc.id);
      info->values = s.values;
      info->maxValueNameLen = s.maxValueNameLen;
      info->maxValueLen = s.maxValueLen;
      info->lastWriteTime = UInt64ToFileTime(s.written);
    }
  }
  if (e == ERROR_SUCCESS) {
    info->securityDescriptorSize = static_cast<DWORD>(secbytes::WriteSelfRelative(KeySecurity(obj, loc)).size());
  }
  return ERROR_SUCCESS;
}

LONG RegGetKeySecurity(HKEY key, SECURITY_INFORMATION info, std::vector<BYTE>* descriptor) {
  Lock lock;
  if (!descriptor) return ERROR_INVALID_PARAMETER;
  KeyObject obj;
  if (DWORD e = Enter(key, &obj)) return static_cast<LONG>(e);
  // Reading a SACL needs the security privilege: enabled in the caller's token where the
  // security area checks it, else held by LocalSystem alone.
  if (info & SACL_SECURITY_INFORMATION) {
    KeyAccessCheck check = g_keyCheck.load();
    ACCESS_MASK allowed = 0;
    if (check && !g_store->building) {
      if (check({}, ACCESS_SYSTEM_SECURITY, &allowed) == ERROR_PRIVILEGE_NOT_HELD) return ERROR_PRIVILEGE_NOT_HELD;
    } else if (Euid() != 0) {
      return ERROR_PRIVILEGE_NOT_HELD;
    }
    if (!(obj.access & ACCESS_SYSTEM_SECURITY)) return ERROR_ACCESS_DENIED;
  }
  if ((info & ~SACL_SECURITY_INFORMATION) && !(obj.access & READ_CONTROL)) return ERROR_ACCESS_DENIED;
  Loc loc;
  DWORD e = ValueTarget(obj, 0, false, &loc);
  if (e == ERROR_FILE_NOT_FOUND) {  // HKEY_LOCAL_MACHINE or HKEY_USERS themselves
    *descriptor = SelectedParts(DefaultKeySecurity("S-1-5-32-544", "", true), info);
    return ERROR_SUCCESS;
  }
  if (e) return static_cast<LONG>(e);
  if (!loc.hive->KeyExists(loc.id)) return ERROR_KEY_DELETED;
  *descriptor = SelectedParts(KeySecurity(obj, loc), info);
  return ERROR_SUCCESS;
}

LONG RegSetKeySecurity(HKEY key, SECURITY_INFORMATION info, const std::vector<BYTE>& descriptor) {
  SecurityDescriptor given;
  if (secbytes::ReadSelfRelative(descriptor, &given) != secbytes::Fault::None) return ERROR_INVALID_SECURITY_DESCR;
  REGSAM need = 0;
  if (info & DACL_SECURITY_INFORMATION) need |= WRITE_DAC;
  if (info & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) need |= WRITE_OWNER;
  if (info & SACL_SECURITY_INFORMATION) need |= ACCESS_SYSTEM_SECURITY;
  return WriteKey(key, need, [&](const KeyObject& obj, Loc loc) {
    SecurityDescriptor sd = KeySecurity(obj, loc);
    secbytes::CopyDescriptorParts(given, info, &sd);
    return loc.hive->SetSecurity(loc.id, secbytes::WriteSelfRelative(sd));
  });
}

namespace {

// RegLoadKey and RegUnLoadKey: a process running as root whose token has SeRestorePrivilege
// enabled, under HKEY_USERS or HKEY_LOCAL_MACHINE, one key name.
LONG CheckHiveCall(HKEY key, std::string_view subKey, bool* users) {
  if (key != HKEY_USERS && key != HKEY_LOCAL_MACHINE) return ERROR_INVALID_PARAMETER;
  *users = key == HKEY_USERS;
  if (reg::Euid() != 0 || !reg::g_restoreCheck || !reg::g_restoreCheck()) return ERROR_PRIVILEGE_NOT_HELD;
  if (subKey.empty() || subKey.find('\\') != std::string_view::npos) return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

}  // namespace

LONG RegLoadKey(HKEY key, std::string_view subKey, std::string_view file) {
  reg::Lock lock;
  if (DWORD e = reg::Prepare()) return static_cast<LONG>(e);
  bool users = false;
  if (LONG e = CheckHiveCall(key, subKey, &users)) return e;
  auto& loaded = users ? reg::g_store->loadedUsers : reg::g_store->loadedMachine;
  bool taken = loaded.count(std::string(subKey)) > 0;
  if (!users) {
    for (const char* n : reg::kMachineHives) taken = taken || NamesEqual(n, subKey);
  } else {
    for (auto const& n : reg::UsersRootNames()) taken = taken || NamesEqual(n, subKey);
  }
  if (taken) return ERROR_ALREADY_EXISTS;
  std::optional<fs::path> path;
  if (!file.empty() && file.front() == '/') path = fs::path(file);
  else if (GetPathKind(file) == PathKind::DriveAbsolute) path = HostPathFromWinPath(file);
  if (!path) return ERROR_FILE_NOT_FOUND;
  // Only a hive file root owns is loaded: a link, or a file another account could have written,
  // could hand a privileged process keys of that account's making.
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0) return static_cast<LONG>(WinErrorFromErrno(errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != 0) return ERROR_ACCESS_DENIED;
  std::unique_ptr<reg::Hive> hive;
  if (DWORD e = reg::Hive::Open({*path, {}, 0}, false, &hive)) return static_cast<LONG>(e);
  reg::g_store->hives[reg::LoadedHiveKey(users, subKey)] = std::move(hive);
  loaded.insert(std::string(subKey));
  return ERROR_SUCCESS;
}

LONG RegUnLoadKey(HKEY key, std::string_view subKey) {
  reg::Lock lock;
  if (DWORD e = reg::Prepare()) return static_cast<LONG>(e);
  bool users = false;
  if (LONG e = CheckHiveCall(key, subKey, &users)) return e;
  auto& loaded = users ? reg::g_store->loadedUsers : reg::g_store->loadedMachine;
  auto it = loaded.find(std::string(subKey));
  if (it == loaded.end()) return ERROR_INVALID_PARAMETER;
  std::string hiveKey = reg::LoadedHiveKey(users, subKey);
  reg::Hive* hive = reg::g_store->hives.at(hiveKey).get();
  // A key still open in the hive keeps it loaded, as on Windows.
  for (auto const& [handle, obj] : reg::g_handles)
    if (obj.kind == reg::Kind::Key && obj.loc.hive == hive) return ERROR_ACCESS_DENIED;
  reg::g_store->hives.erase(hiveKey);
  loaded.erase(it);
  return ERROR_SUCCESS;
}
void SetKeyAccessCheck(KeyAccessCheck check) { reg::g_keyCheck.store(check); }

std::uint64_t reg::MachineServed() { return g_machineServed.load(); }

std::uint64_t RegistryChangeCount() { return reg::Hive::ChangeCount(); }

LONG RegConnectRegistry(std::string_view machineName, HKEY key, HKEY* result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  machine::NetworkComputer computer;
  if (DWORD e = machine::ComputerForServer(machineName, &computer)) return static_cast<LONG>(e);
  if (!IsPredefined(key)) return ERROR_INVALID_HANDLE;
  if (computer.local) return RegOpenKeyEx(key, "", 0, MAXIMUM_ALLOWED, result);
  // Another computer serves only its machine's keys and its users' hives.
  if (key != HKEY_LOCAL_MACHINE && key != HKEY_USERS) return ERROR_INVALID_HANDLE;
  Lock lock;
  if (DWORD e = Prepare()) return static_cast<LONG>(e);
  KeyObject obj;
  obj.kind = key == HKEY_LOCAL_MACHINE ? Kind::MachineRoot : Kind::UsersRoot;
  obj.store = RemoteStore(computer.folder);
  *result = NewHandle(std::move(obj));
  return ERROR_SUCCESS;
}

}  // namespace win
