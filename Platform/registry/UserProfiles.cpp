// Host code: user profiles, the folders a hive's shell folders name (C:\Users\<name>), made from
// the Default profile on the machine's drive, and the per-version layout of a profile.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "Platform/core/HostCalls.h"
#include "Platform/core/OwnedFiles.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/Registry.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/registry/RegistryInternal.h"

namespace fs = std::filesystem;

namespace win::machine {

namespace {

constexpr const char* kProfileList = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
constexpr int kMaxProfileDepth = 32;
// Host accounts a person logs on with: the range the host's account tools give out.
constexpr unsigned kFirstPersonUid = 1000, kLastPersonUid = 59999;

std::string ProfileListValue(const char* name) {
  auto v = RegGetString(HKEY_LOCAL_MACHINE, kProfileList, name, KEY_WOW64_64KEY);
  if (!v) return {};
  // The machine's system drive is C:, whatever the environment of the caller says.
  std::string text = *v;
  constexpr std::string_view kSystemDrive = "%SystemDrive%";
  if (StartsWithNoCase(text, kSystemDrive)) text = "C:" + text.substr(kSystemDrive.size());
  return text;
}

// A host account's name as a Windows profile folder's name, or "" when it cannot be one.
std::string ProfileNameOf(unsigned uid) {
  std::string name = "user" + std::to_string(uid);
  if (passwd* pw = ::getpwuid(uid); pw && pw->pw_name && *pw->pw_name) name = pw->pw_name;
  if (name == "." || name == ".." || name.find_first_of("\\/:*?\"<>|") != std::string::npos) return {};
  return name;
}

// Copies the Default profile's tree at `from` into the new folder `to` (made by the caller),
// giving everything to `uid`. Links are skipped, never followed; each file is made new
// (O_EXCL|O_NOFOLLOW), so nothing already there is written through.
DWORD CopyProfileTree(const fs::path& from, const fs::path& to, uid_t uid, gid_t gid, int depth) {
  if (depth > kMaxProfileDepth) return ERROR_CANT_RESOLVE_FILENAME;
  std::error_code ec;
  for (auto it = fs::directory_iterator(from, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path source = it->path();
    const fs::path target = to / source.filename();
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (::mkdir(target.c_str(), 0700) != 0) return WinErrorFromErrno(errno);
      if (DWORD e = CopyProfileTree(source, target, uid, gid, depth + 1)) return e;
      if (::chmod(target.c_str(), 0755) != 0) return WinErrorFromErrno(errno);
    } else if (S_ISREG(st.st_mode)) {
      UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (in.get() < 0) return WinErrorFromErrno(errno);
      UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (out.get() < 0) return WinErrorFromErrno(errno);
      const std::optional<std::string> bytes = ReadAllFromFd(in.get());
      if (!bytes) return WinErrorFromErrno(errno);
      if (!host::WriteAll(out.get(), bytes->data(), bytes->size())) return WinErrorFromErrno(errno);
      if (::fchmod(out.get(), 0644) != 0) return WinErrorFromErrno(errno);
    } else {
      continue;  // links, sockets and the like are not part of a profile
    }
    // The Windows attributes (hidden, system) go with the entry.
    char attributes[64];
    const ssize_t n = ::lgetxattr(source.c_str(), "user.DOSATTRIB", attributes, sizeof attributes);
    if (n > 0) (void)::lsetxattr(target.c_str(), "user.DOSATTRIB", attributes, static_cast<std::size_t>(n), 0);
    if (::geteuid() == 0 && ::lchown(target.c_str(), uid, gid) != 0) return WinErrorFromErrno(errno);
  }
  return ec ? WinErrorFromErrno(ec.value()) : ERROR_SUCCESS;
}

bool RootsOwnFolder(const fs::path& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && !OthersMayWrite(st.st_mode) &&
         !(st.st_mode & S_IWGRP) && !(st.st_mode & S_IWOTH);
}

DWORD RemoveTree(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  return ec ? WinErrorFromErrno(ec.value()) : ERROR_SUCCESS;
}

}  // namespace

std::string ProfilesFolder() {
  std::string folder = ProfileListValue("ProfilesDirectory");
  if (folder.empty()) folder = GetWindowsVersion() == WindowsVersion::XP ? "C:\\Documents and Settings" : "C:\\Users";
  return folder;
}

std::string DefaultProfileFolder() {
  if (std::string path = ProfileListValue("Default"); !path.empty()) return path;
  std::string name = ProfileListValue("DefaultUserProfile");
  if (name.empty()) name = GetWindowsVersion() == WindowsVersion::XP ? "Default User" : "Default";
  return ProfilesFolder() + "\\" + name;
}

std::string ProfileFolderOf(unsigned uid) {
  const std::string name = ProfileNameOf(uid);
  return name.empty() ? std::string() : ProfilesFolder() + "\\" + name;
}

const std::vector<ShellFolderLayout>& UserShellFolderLayout() {
  static const std::vector<ShellFolderLayout> kLayout = {
      {"AppData", "AppData\\Roaming", "Application Data"},
      {"Cache", "AppData\\Local\\Microsoft\\Windows\\Temporary Internet Files",
       "Local Settings\\Temporary Internet Files"},
      {"Cookies", "AppData\\Roaming\\Microsoft\\Windows\\Cookies", "Cookies"},
      {"Desktop", "Desktop", "Desktop"},
      {"Favorites", "Favorites", "Favorites"},
      {"History", "AppData\\Local\\Microsoft\\Windows\\History", "Local Settings\\History"},
      {"Local AppData", "AppData\\Local", "Local Settings\\Application Data"},
      {"My Music", "Music", "My Documents\\My Music"},
      {"My Pictures", "Pictures", "My Documents\\My Pictures"},
      {"My Video", "Videos", "My Documents\\My Videos"},
      {"NetHood", "AppData\\Roaming\\Microsoft\\Windows\\Network Shortcuts", "NetHood"},
      {"Personal", "Documents", "My Documents"},
      {"Programs", "AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs", "Start Menu\\Programs"},
      {"Recent", "AppData\\Roaming\\Microsoft\\Windows\\Recent", "Recent"},
      {"SendTo", "AppData\\Roaming\\Microsoft\\Windows\\SendTo", "SendTo"},
      {"Start Menu", "AppData\\Roaming\\Microsoft\\Windows\\Start Menu", "Start Menu"},
      {"Startup", "AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup",
       "Start Menu\\Programs\\Startup"},
      {"Templates", "AppData\\Roaming\\Microsoft\\Windows\\Templates", "Templates"},
  };
  return kLayout;
}

std::vector<unsigned> HostUserAccounts() {
  std::vector<unsigned> uids;
  ::setpwent();
  while (passwd* pw = ::getpwent())
    if (pw->pw_uid >= kFirstPersonUid && pw->pw_uid <= kLastPersonUid) uids.push_back(pw->pw_uid);
  ::endpwent();
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  return uids;
}

DWORD MakeProfileFolder(unsigned uid) {
  if (uid == 0) return ERROR_SUCCESS;  // LocalSystem's profile is the system's own folder
  if (::geteuid() != 0 && ::geteuid() != uid) return ERROR_ACCESS_DENIED;
  // An account whose name names no folder keeps the Default profile's folders in its hive.
  if (ProfileFolderOf(uid).empty()) return ERROR_SUCCESS;
  auto profiles = HostPathFromWinPath(ProfilesFolder());
  auto source = HostPathFromWinPath(DefaultProfileFolder());
  if (!profiles || !source) return ERROR_PATH_NOT_FOUND;
  // Root copies only between folders no other account can change under it: on a machine
  // another account owns, that account makes its own profile.
  if (::geteuid() == 0 && (!RootsOwnFolder(*profiles) || !RootsOwnFolder(*source))) return ERROR_ACCESS_DENIED;
  const fs::path target = *profiles / ProfileNameOf(uid);
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
  // A private folder of the maker's until it is whole; then it is the account's and takes its
  // name, never replacing anything that appeared meanwhile.
  const fs::path building = *profiles / (".profile." + UniqueFileSuffix());
  if (::mkdir(building.c_str(), 0700) != 0) return WinErrorFromErrno(errno);
  gid_t gid = static_cast<gid_t>(uid);
  if (passwd* pw = ::getpwuid(uid)) gid = pw->pw_gid;
  DWORD e = CopyProfileTree(*source, building, uid, gid, 0);
  if (!e) {
    char attributes[64];
    const ssize_t n = ::lgetxattr(source->c_str(), "user.DOSATTRIB", attributes, sizeof attributes);
    if (n > 0) (void)::lsetxattr(building.c_str(), "user.DOSATTRIB", attributes, static_cast<std::size_t>(n), 0);
    if (::geteuid() == 0 && ::lchown(building.c_str(), uid, gid) != 0) e = WinErrorFromErrno(errno);
  }
  if (!e && host::Calls().renameNoReplace(building.c_str(), target.c_str()) != 0)
    e = errno == EEXIST ? ERROR_SUCCESS : WinErrorFromErrno(errno);
  if (e || fs::exists(building)) RemoveTree(building);
  return e;
}

namespace {

// The common folders of each version: Shell Folders value, Vista's path and XP's, and how User
// Shell Folders writes each.
struct CommonFolder {
  const char* name;
  const char* vista;
  const char* xp;
  const char* vistaUnexpanded;
  const char* xpUnexpanded;
};
constexpr CommonFolder kCommonFolders[] = {
    {"Common AppData", "C:\\ProgramData", "C:\\Documents and Settings\\All Users\\Application Data", "%ProgramData%",
     "%ALLUSERSPROFILE%\\Application Data"},
    {"Common Desktop", "C:\\Users\\Public\\Desktop", "C:\\Documents and Settings\\All Users\\Desktop",
     "%PUBLIC%\\Desktop", "%ALLUSERSPROFILE%\\Desktop"},
    {"Common Documents", "C:\\Users\\Public\\Documents", "C:\\Documents and Settings\\All Users\\Documents",
     "%PUBLIC%\\Documents", "%ALLUSERSPROFILE%\\Documents"},
    {"Common Programs", "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs",
     "C:\\Documents and Settings\\All Users\\Start Menu\\Programs",
     "%ProgramData%\\Microsoft\\Windows\\Start Menu\\Programs", "%ALLUSERSPROFILE%\\Start Menu\\Programs"},
    {"Common Start Menu", "C:\\ProgramData\\Microsoft\\Windows\\Start Menu",
     "C:\\Documents and Settings\\All Users\\Start Menu", "%ProgramData%\\Microsoft\\Windows\\Start Menu",
     "%ALLUSERSPROFILE%\\Start Menu"},
    {"Common Startup", "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Startup",
     "C:\\Documents and Settings\\All Users\\Start Menu\\Programs\\Startup",
     "%ProgramData%\\Microsoft\\Windows\\Start Menu\\Programs\\Startup",
     "%ALLUSERSPROFILE%\\Start Menu\\Programs\\Startup"},
};
constexpr const char* kShellFolders = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
constexpr const char* kUserShellFolders = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

// Moves the host tree `from` to `to`, merging into folders already there; an entry whose name is
// taken by a file stays where it was. Links are moved as links.
DWORD MoveMerge(const fs::path& from, const fs::path& to, int depth = 0) {
  if (depth > kMaxProfileDepth) return ERROR_CANT_RESOLVE_FILENAME;
  struct stat src {}, dst {};
  if (::lstat(from.c_str(), &src) != 0) return ERROR_SUCCESS;  // nothing to move
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (ec) return WinErrorFromErrno(ec.value());
  if (::lstat(to.c_str(), &dst) != 0) return ::rename(from.c_str(), to.c_str()) == 0 ? ERROR_SUCCESS : WinErrorFromErrno(errno);
  if (!S_ISDIR(src.st_mode) || !S_ISDIR(dst.st_mode)) return ERROR_SUCCESS;
  std::vector<fs::path> children;
  for (auto it = fs::directory_iterator(from, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    children.push_back(it->path());
  if (ec) return WinErrorFromErrno(ec.value());
  for (const fs::path& child : children)
    if (DWORD e = MoveMerge(child, to / child.filename(), depth + 1)) return e;
  ::rmdir(from.c_str());  // stays when something could not move
  return ERROR_SUCCESS;
}

// A Windows path on C: as a host path below the drive's root (the names as given).
fs::path OnDrive(const fs::path& driveC, std::string_view winPath) {
  fs::path p = driveC;
  for (const std::string& part : SplitString(winPath.substr(3), '\\'))
    if (!part.empty()) p /= part;
  return p;
}

DWORD SetString(HKEY root, const char* key, const char* name, const std::string& value, DWORD type) {
  return static_cast<DWORD>(RegSetString(root, key, name, value, type, KEY_WOW64_64KEY));
}

void DeleteValue(HKEY root, const char* key, const char* name) {
  RegKey k;
  if (RegOpenKeyEx(root, key, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, k.put()) == ERROR_SUCCESS)
    RegDeleteValue(k.get(), name);
}

}  // namespace

DWORD SetProfileLayout(WindowsVersion version) {
  const bool xp = version == WindowsVersion::XP;
  auto driveC = HostPathFromWinPath("C:\\");
  if (!driveC) return ERROR_INVALID_DRIVE;
  const std::string oldDefault = DefaultProfileFolder();
  const std::string newProfiles = xp ? "C:\\Documents and Settings" : "C:\\Users";
  const std::string newDefault = newProfiles + (xp ? "\\Default User" : "\\Default");
  if (NamesEqual(oldDefault, newDefault)) return ERROR_SUCCESS;

  // The folders first, deepest first, so each lands whole before its parent follows.
  std::vector<std::pair<std::string, std::string>> moves;
  for (const auto& f : UserShellFolderLayout())
    moves.push_back({oldDefault + "\\" + (xp ? f.vista : f.xp), newDefault + "\\" + (xp ? f.xp : f.vista)});
  for (const auto& f : kCommonFolders) moves.push_back({xp ? f.vista : f.xp, xp ? f.xp : f.vista});
  std::stable_sort(moves.begin(), moves.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  moves.push_back({oldDefault, newDefault});  // what no shell folder names goes along
  if (!xp) moves.push_back({"C:\\Documents and Settings\\All Users", "C:\\Users\\Public"});
  for (const auto& [from, to] : moves)
    if (DWORD e = MoveMerge(OnDrive(*driveC, from), OnDrive(*driveC, to))) return e;
  for (const char* emptied : {"C:\\Users\\Public", "C:\\Users", "C:\\Documents and Settings", "C:\\ProgramData"})
    ::rmdir(OnDrive(*driveC, emptied).c_str());  // only when nothing is left in them
  if (xp) ::mkdir(OnDrive(*driveC, "C:\\Documents and Settings\\All Users").c_str(), 0755);

  // Then the settings that name them.
  constexpr const char* kList = kProfileList;
  const auto expandSz = static_cast<DWORD>(REG_EXPAND_SZ);
  if (xp) {
    for (const char* gone : {"Default", "Public", "ProgramData"})
      DeleteValue(HKEY_LOCAL_MACHINE, kList, gone);
    if (DWORD e = SetString(HKEY_LOCAL_MACHINE, kList, "ProfilesDirectory", "%SystemDrive%\\Documents and Settings",
                            expandSz))
      return e;
    if (DWORD e = SetString(HKEY_LOCAL_MACHINE, kList, "DefaultUserProfile", "Default User", REG_SZ)) return e;
    if (DWORD e = SetString(HKEY_LOCAL_MACHINE, kList, "AllUsersProfile", "All Users", REG_SZ)) return e;
  } else {
    for (const char* gone : {"DefaultUserProfile", "AllUsersProfile"})
      DeleteValue(HKEY_LOCAL_MACHINE, kList, gone);
    const std::pair<const char*, const char*> values[] = {{"ProfilesDirectory", "%SystemDrive%\\Users"},
                                                          {"Default", "%SystemDrive%\\Users\\Default"},
                                                          {"Public", "%SystemDrive%\\Users\\Public"},
                                                          {"ProgramData", "%SystemDrive%\\ProgramData"}};
    for (const auto& [name, value] : values)
      if (DWORD e = SetString(HKEY_LOCAL_MACHINE, kList, name, value, expandSz)) return e;
  }
  const std::string machineShell = std::string("SOFTWARE") + (kShellFolders + 8);
  const std::string machineUserShell = std::string("SOFTWARE") + (kUserShellFolders + 8);
  for (const auto& f : kCommonFolders) {
    if (DWORD e = SetString(HKEY_LOCAL_MACHINE, machineShell.c_str(), f.name, xp ? f.xp : f.vista, REG_SZ)) return e;
    if (DWORD e = SetString(HKEY_LOCAL_MACHINE, machineUserShell.c_str(), f.name,
                            xp ? f.xpUnexpanded : f.vistaUnexpanded, expandSz))
      return e;
  }
  // LocalSystem's own shell folders name the Default profile, as the machine was made.
  for (const auto& f : UserShellFolderLayout()) {
    const std::string rel = xp ? f.xp : f.vista;
    const std::string shell = std::string(".DEFAULT\\") + kShellFolders;
    const std::string userShell = std::string(".DEFAULT\\") + kUserShellFolders;
    if (DWORD e = SetString(HKEY_USERS, shell.c_str(), f.name, newDefault + "\\" + rel, REG_SZ)) return e;
    if (DWORD e = SetString(HKEY_USERS, userShell.c_str(), f.name, "%USERPROFILE%\\" + rel, expandSz)) return e;
  }
  return ERROR_SUCCESS;
}

DWORD EnsureUserProfile(unsigned uid) {
  if (uid == 0) return ERROR_SUCCESS;
  if (::geteuid() != 0 && ::geteuid() != uid) return ERROR_ACCESS_DENIED;
  if (DWORD e = Ensure()) return e;
  if (DWORD e = reg::EnsureUserHive(uid)) return e;
  return MakeProfileFolder(uid);
}

}  // namespace win::machine
