#include "Components/ZVOpera/ZVOpera_Cache.h"

#include "Components/ZVOpera/ZVOpera_Helper.h"
#include "Components/ZVOpera/ZVOpera_Preferences.h"
#include "Platform/registry/Registry.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/files/Files.h"

namespace ZVOpera {

using namespace ZVOpera_Helper;

namespace {

constexpr const char* kShellFolders = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

std::string FullFolder(const std::string& path) {
  std::string full;
  if (path.empty() || !win::GetFullPathName(path, full)) return {};
  return IncludeTrailingPathDelimiter(full);
}

bool Holds(const std::string& outer, const std::string& inner) {
  return inner.size() >= outer.size() && win::NamesEqual(std::string_view(inner).substr(0, outer.size()), outer);
}

// The shell's special folders (every value of the user's and the machine's Shell Folders) and
// the folders Windows, programs and every profile live in.
std::vector<std::string> SpecialFolders() {
  std::vector<std::string> out;
  for (win::HKEY root : {win::HKEY_CURRENT_USER, win::HKEY_LOCAL_MACHINE}) {
    win::HKEY key = nullptr;
    if (win::RegOpenKeyEx(root, kShellFolders, 0, win::KEY_READ | win::KEY_WOW64_64KEY, &key) != 0) continue;
    std::string name;
    win::DWORD type = 0;
    std::vector<win::BYTE> data;
    // Bounded: a key holds a few dozen folders; the cap only guards against a damaged hive.
    for (win::DWORD i = 0; i < 1024 && win::RegEnumValue(key, i, &name, &type, &data) == 0; ++i)
      if (auto folder = win::RegDataToString(data); folder && type == win::REG_SZ) out.push_back(*folder);
    win::RegCloseKey(key);
  }
  for (const char* variable : {"%USERPROFILE%", "%ProgramFiles%", "%ProgramFiles(x86)%", "%ProgramW6432%",
                               "%ProgramData%", "%PUBLIC%", "%ALLUSERSPROFILE%", "%SystemRoot%", "%TEMP%"}) {
    std::string value;
    win::ExpandEnvironmentStrings(variable, value);
    if (value != variable) out.push_back(value);
  }
  std::vector<std::string> full;
  for (const std::string& folder : out)
    if (std::string f = FullFolder(folder); !f.empty()) full.push_back(f);
  return full;
}

// A folder whose emptying would take what the user or Windows keeps.
bool IsRefusedRoot(const std::string& root) {
  if (root.empty() || win::GetPathKind(root) != win::PathKind::DriveAbsolute || root.size() <= 3) return true;
  for (const std::string& special : SpecialFolders())
    if (Holds(root, special)) return true;
  return false;
}

}  // namespace

void TZVOpera_Cache::GetDirectory(std::string& dir) const {
  const std::string configured = Prefs->UserPrefs->GetCacheDirectory4();
  if (DirectoryExists(configured)) {
    dir = configured;
    return;
  }
  for (const std::string& profile : {Prefs->GetAppDataDir(), Prefs->GetLocalAppDataDir()}) {
    if (profile.empty() || !DirectoryExists(profile)) continue;
    if (const std::string cache = IncludeTrailingPathDelimiter(profile) + "cache4\\"; DirectoryExists(cache)) {
      dir = cache;
      return;
    }
  }
  dir = configured;
}

bool TZVOpera_Cache::SetDirectory(const std::string& dir) {
  if (!DirectoryExists(dir)) {
    win::SetLastError(win::ERROR_PATH_NOT_FOUND);
    return false;
  }
  return Prefs->UserPrefs->SetCacheDirectory4(dir);
}

void TZVOpera_Cache::Load() {
  Items.Clear();
  loadedRoot_.clear();
  std::string dir;
  GetDirectory(dir);
  if (!DirectoryExists(dir)) return;
  loadedRoot_ = FullFolder(dir);
  EnumCacheFiles(IncludeTrailingPathDelimiter(dir));
}

void TZVOpera_Cache::EnumCacheFiles(const std::string& dir) {
  win::WIN32_FIND_DATA found;
  win::HANDLE find = win::FindFirstFile(dir + "*", &found);
  if (find == win::INVALID_HANDLE_VALUE) return;
  do {
    if (found.cFileName == "." || found.cFileName == "..") continue;
    // A link is the cache's own entry, not a way out of it: neither listed nor walked.
    if (found.dwFileAttributes & win::FILE_ATTRIBUTE_REPARSE_POINT) continue;
    if (found.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY) {
      EnumCacheFiles(dir + found.cFileName + "\\");
      continue;
    }
    Items.Add({dir, found.cFileName,
               static_cast<std::int64_t>((static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow)});
  } while (win::FindNextFile(find, &found));
  win::FindClose(find);
}

std::int64_t TZVOpera_Cache::GetSize() const {
  std::int64_t size = 0;
  for (int i = 0; i < Items.Count(); ++i) size += Items.Get(i).Size;
  return size;
}

bool TZVOpera_Cache::Clear() {
  if (Items.Count() == 0) return true;
  if (IsRefusedRoot(loadedRoot_)) {
    win::SetLastError(win::ERROR_ACCESS_DENIED);
    return false;
  }
  if (OnStartCleanup) OnStartCleanup(Items.Count());
  TZVOpera_CacheList kept;
  for (int i = 0; i < Items.Count(); ++i) {
    const TZVOpera_CacheItem& item = Items.Get(i);
    const std::string path = item.Path + item.FileName;
    if (OnCleanup) OnCleanup(path);
    // The cache may have changed since Load: a folder on the way swapped for a link, or an item
    // put in by hand outside the cache, is left alone.
    const bool deleted = LiesInsideWithoutLinks(path, loadedRoot_) && FileExists(path) && win::DeleteFile(path);
    if (!deleted) kept.Add(item);
  }
  if (OnFinishCleanup) OnFinishCleanup();
  Items = kept;
  return Items.Count() == 0;
}

}  // namespace ZVOpera
