// Registry, file and term helpers of the installed-applications package.
#include "Components/ZVApps/ZVInstallerTools.h"

#include <mutex>
#include <optional>

#include "Outside/Corekit/Stringhelper.h"
#include "Outside/Corekit/Unetapi.h"
#include "Outside/Corekit/Zvfileutils.h"
#include "Platform/core/Strings.h"
#include "Platform/kernel/Handles.h"
#include "Platform/security/Token.h"

namespace zvapps {

const TZVAppBlackListedTerms ZVAppBlackListedTerms = {
    "Update", "Hotfix", "Security Update", "Critical Update", "Software Update", "Update Rollup", "Service Pack",
    "Driver"};

namespace {

constexpr const char* kInstallerProducts = "Software\\Microsoft\\Installer\\Products\\";

std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The extension with its dot, "" when the file name has none.
std::string Extension(const std::string& file) {
  const auto dot = file.find_last_of('.');
  const auto slash = file.find_last_of("\\/");
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return file.substr(dot);
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int ToInt(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Folders nest no deeper than this in a size walk.
constexpr int kMaxDepth = 64;

std::int64_t DirSize(const std::string& folder, int depth) {
  std::int64_t total = 0;
  win::WIN32_FIND_DATA found;
  win::HANDLE find = win::FindFirstFile(folder + "\\*", &found);
  if (find == win::INVALID_HANDLE_VALUE) return 0;
  std::vector<std::string> subfolders;
  do {
    if (found.cFileName == "." || found.cFileName == "..") continue;
    // A link (a reparse point here) is not followed: its target lies elsewhere and is counted there.
    if (found.dwFileAttributes & win::FILE_ATTRIBUTE_REPARSE_POINT) continue;
    if (found.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY) {
      subfolders.push_back(folder + "\\" + found.cFileName);
      continue;
    }
    total += static_cast<std::int64_t>((static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow);
  } while (win::FindNextFile(find, &found));
  win::FindClose(find);
  if (depth < kMaxDepth)
    for (const auto& sub : subfolders) total += DirSize(sub, depth + 1);
  return total;
}

}  // namespace

bool IsGUID(const std::string& text) { return !text.empty() && text.front() == '{' && text.back() == '}'; }

void GetProductNameFromGUID(const std::string& keyName, Zvregistry::TRegViewSet view, std::string& name) {
  name.clear();
  const std::string packed = Stringhelper::GUIDStringToCompressedGUIDString(keyName);
  if (packed.empty()) return;
  const std::string path = kInstallerProducts + packed;
  name = Zvregistry::GetRegStringValueDef(win::HKEY_CURRENT_USER, path, "ProductName", "", view);
  if (name.empty()) name = Zvregistry::GetRegStringValueDef(win::HKEY_LOCAL_MACHINE, path, "ProductName", "", view);
}

Corekit::TDateTime GetDateTimeFromReg(const std::string& text) {
  int year = 0, month = 0, day = 0;
  if (text.size() == 8 && AllDigits(text)) {
    year = ToInt(std::string_view(text).substr(0, 4));
    month = ToInt(std::string_view(text).substr(4, 2));
    day = ToInt(std::string_view(text).substr(6, 2));
  } else if (text.size() == 10) {
    const std::string_view t(text);
    if (!AllDigits(t.substr(0, 2)) || !AllDigits(t.substr(3, 2)) || !AllDigits(t.substr(6, 4))) return -1.0;
    month = ToInt(t.substr(0, 2));
    day = ToInt(t.substr(3, 2));
    year = ToInt(t.substr(6, 4));
  } else {
    return -1.0;
  }
  Corekit::TDateTime date = 0;
  return Corekit::TryEncodeDate(year, month, day, date) ? date : -1.0;
}

std::int64_t GetDirSizes(const std::string& folder) {
  std::string root = folder;
  while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
  if (root.empty()) return 0;
  return DirSize(root, 0);
}

void ZVGetFileFindData(const std::string& fileName, win::WIN32_FIND_DATA& data) {
  win::WIN32_FIND_DATA found;
  win::HANDLE find = win::FindFirstFile(fileName, &found);
  if (find == win::INVALID_HANDLE_VALUE) return;
  win::FindClose(find);
  data = found;
}

std::int32_t FileCreationTime(const std::string& fileName) {
  win::WIN32_FIND_DATA found;
  found.dwReserved1 = 0xFFFFFFFFu;  // marks "not found": a find never sets it
  ZVGetFileFindData(fileName, found);
  if (found.dwReserved1 == 0xFFFFFFFFu) return -1;
  win::FILETIME local{};
  win::SYSTEMTIME st{};
  if (!win::FileTimeToLocalFileTime(found.ftCreationTime, local) || !win::FileTimeToSystemTime(local, st)) return -1;
  if (st.wYear < 1980 || st.wYear > 2107) return -1;
  const std::uint32_t date = (static_cast<std::uint32_t>(st.wYear - 1980) << 9) | (st.wMonth << 5) | st.wDay;
  const std::uint32_t time = (static_cast<std::uint32_t>(st.wHour) << 11) | (st.wMinute << 5) | (st.wSecond / 2);
  return static_cast<std::int32_t>((date << 16) | time);
}

bool File1HasExtWhichFile2Hasnt(const std::string& file1, const std::string& file2, const std::string& ext) {
  const std::string e = LowerAscii(ext);
  return LowerAscii(Extension(file1)) == e && LowerAscii(Extension(file2)) != e;
}

TZVInstallState GetInstallationState(int msiState) {
  switch (msiState) {
    case 1: return isAdvertised;
    case 2: return isAbsent;
    case 5: return isInstalled;
    case -6: return isBadConfiguration;
    case -2: return isInvalidArgument;
    case -1: return isUnknownPackage;
    default: return isUndefined;
  }
}

std::string GetRegPathMSI(const std::string& guid) {
  const std::string packed = Stringhelper::GUIDStringToCompressedGUIDString(guid);
  if (packed.empty()) return {};
  const std::string path = "Installer\\Products\\" + packed;
  if (!Zvregistry::KeyExist(win::HKEY_CLASSES_ROOT, path, Zvregistry::Views({Zvregistry::rvNative}))) return {};
  return path;
}

namespace {
// The value of a property; nullopt for a missing object or property and for a null value.
std::optional<win::wmi::VARIANT> PropertyValue(const std::shared_ptr<win::wmi::ISWbemObject>& object,
                                               const std::string& name, win::wmi::VARTYPE type) {
  if (!object) return std::nullopt;
  std::shared_ptr<win::wmi::ISWbemPropertySet> properties;
  std::shared_ptr<win::wmi::ISWbemProperty> property;
  win::wmi::VARIANT value, converted;
  if (!win::wmi::SUCCEEDED(object->get_Properties_(&properties)) || !properties ||
      !win::wmi::SUCCEEDED(properties->Item(name, 0, &property)) || !property ||
      !win::wmi::SUCCEEDED(property->get_Value(&value)) ||
      !win::wmi::SUCCEEDED(win::wmi::VariantChangeType(&converted, value, type)))
    return std::nullopt;
  return converted;
}
}  // namespace

std::int32_t GetIntegerProperty(const std::shared_ptr<win::wmi::ISWbemObject>& object, const std::string& name) {
  auto v = PropertyValue(object, name, win::wmi::VT_I4);
  return v ? v->lVal : 0;
}

std::string GetStringProperty(const std::shared_ptr<win::wmi::ISWbemObject>& object, const std::string& name) {
  auto v = PropertyValue(object, name, win::wmi::VT_BSTR);
  return v ? v->bstrVal : std::string();
}

Corekit::TDateTime GetDateTimeProperty(const std::shared_ptr<win::wmi::ISWbemObject>& object, const std::string& name) {
  auto v = PropertyValue(object, name, win::wmi::VT_BSTR);
  if (!v || v->bstrVal.size() < 14) return 0.0;
  const std::string_view text(v->bstrVal);
  int parts[6] = {};
  constexpr std::size_t kStart[] = {0, 4, 6, 8, 10, 12};
  for (int i = 0; i < 6; ++i) {
    const auto field = text.substr(kStart[i], i == 0 ? 4 : 2);
    if (!AllDigits(field)) return 0.0;
    parts[i] = ToInt(field);
  }
  Corekit::TDateTime date = 0;
  if (!Corekit::TryEncodeDate(parts[0], parts[1], parts[2], date) || parts[3] > 23 || parts[4] > 59 || parts[5] > 59)
    return 0.0;
  return date + (parts[3] * 3600.0 + parts[4] * 60.0 + parts[5]) / 86400.0;
}

bool RemoveTermsFromStringList(const std::vector<std::string>& terms, std::vector<std::string>* list, int flag) {
  if (!list) return false;
  bool removed = false;
  for (std::size_t i = list->size(); i-- > 0;) {
    if (Stringhelper::IsIn(terms, (*list)[i], flag)) {
      list->erase(list->begin() + static_cast<std::ptrdiff_t>(i));
      removed = true;
    }
  }
  return removed;
}

bool MoveTermsInStringList(const std::vector<std::string>& terms, std::vector<std::string>* list, bool toEnd,
                           int flag) {
  if (!list || list->empty()) return false;
  const std::size_t count = list->size();
  const std::size_t target = toEnd ? count - 1 : 0;
  bool moved = false;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = toEnd ? count - 1 - i : i;
    if (!Stringhelper::IsIn(terms, (*list)[at], flag)) continue;
    std::string line = std::move((*list)[at]);
    list->erase(list->begin() + static_cast<std::ptrdiff_t>(at));
    list->insert(list->begin() + static_cast<std::ptrdiff_t>(target), std::move(line));
    moved = true;
  }
  return moved;
}

bool MatchesMask(const std::string& mask, const std::string& name) {
  const std::string m = win::UpcaseName(mask), n = win::UpcaseName(name);
  // Greedy match with one back-tracking point: linear in the lengths, never recursive.
  std::size_t mi = 0, ni = 0, star = std::string::npos, mark = 0;
  while (ni < n.size()) {
    if (mi < m.size() && (m[mi] == '?' || m[mi] == n[ni])) {
      ++mi;
      ++ni;
    } else if (mi < m.size() && m[mi] == '*') {
      star = mi++;
      mark = ni;
    } else if (star != std::string::npos) {
      mi = star + 1;
      ni = ++mark;
    } else {
      return false;
    }
  }
  while (mi < m.size() && m[mi] == '*') ++mi;
  // "*.*" matches a name without a dot too, as Windows' own masks do.
  if (mi + 2 == m.size() && m[mi] == '.' && m[mi + 1] == '*') return true;
  return mi == m.size();
}

// ---- accounts' registries ----------------------------------------------------------------------

namespace {

std::mutex g_hiveCallsLock;
UserHiveCalls g_hiveCalls;

UserHiveCalls HiveCalls() {
  std::lock_guard lock(g_hiveCallsLock);
  return g_hiveCalls;
}

win::LONG LoadHive(win::HKEY root, const std::string& subKey, const std::string& file) {
  auto calls = HiveCalls();
  if (calls.load) return calls.load(root, subKey, file);
  return win::RegLoadKey(root, subKey, file);
}

win::LONG UnloadHive(win::HKEY root, const std::string& subKey) {
  auto calls = HiveCalls();
  if (calls.unload) return calls.unload(root, subKey);
  return win::RegUnLoadKey(root, subKey);
}

// Enables SeRestorePrivilege for the process while it lives and puts the former state back when
// it goes, whatever way the walk ends.
class RestorePrivilege {
 public:
  RestorePrivilege() {
    if (!win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_ADJUST_PRIVILEGES | win::TOKEN_QUERY, &token_))
      return;
    win::TOKEN_PRIVILEGES wanted;
    win::LUID_AND_ATTRIBUTES privilege;
    if (!win::LookupPrivilegeValue("", win::SE_RESTORE_NAME, &privilege.Luid)) return;
    privilege.Attributes = win::SE_PRIVILEGE_ENABLED;
    wanted.Privileges.push_back(privilege);
    adjusted_ = win::AdjustTokenPrivileges(token_, false, &wanted, &previous_);
  }
  ~RestorePrivilege() {
    if (adjusted_ && !previous_.Privileges.empty()) win::AdjustTokenPrivileges(token_, false, &previous_, nullptr);
    if (token_) win::CloseHandle(token_);
  }
  RestorePrivilege(const RestorePrivilege&) = delete;
  RestorePrivilege& operator=(const RestorePrivilege&) = delete;

 private:
  win::HANDLE token_ = nullptr;
  bool adjusted_ = false;
  win::TOKEN_PRIVILEGES previous_;
};

// A hive loaded for one callback, unloaded when it goes.
class LoadedHive {
 public:
  LoadedHive(std::string keyName, const std::string& file) : keyName_(std::move(keyName)) {
    loaded_ = LoadHive(win::HKEY_USERS, keyName_, file) == win::ERROR_SUCCESS;
  }
  ~LoadedHive() {
    if (loaded_) UnloadHive(win::HKEY_USERS, keyName_);
  }
  LoadedHive(const LoadedHive&) = delete;
  LoadedHive& operator=(const LoadedHive&) = delete;
  bool Loaded() const { return loaded_; }

 private:
  std::string keyName_;
  bool loaded_ = false;
};

}  // namespace

UserHiveCalls SetUserHiveCallsForTest(UserHiveCalls calls) {
  std::lock_guard lock(g_hiveCallsLock);
  std::swap(calls, g_hiveCalls);
  return calls;
}

bool ReadUserReg(bool loadHives, const TUserRegLoadedEvent& callback) {
  if (!callback) return false;
  Unetapi::TZVUsers users;
  users.Refresh();
  std::optional<RestorePrivilege> privilege;
  if (loadHives) privilege.emplace();
  std::size_t counted = 0;
  for (std::size_t i = 0; i < users.Count(); ++i) {
    const Unetapi::TZVHive& hive = users.Item(i).Hive;
    bool ok = false;
    if (hive.Loaded) {
      ok = callback(win::HKEY_USERS, hive.SID + "\\");
    } else if (loadHives) {
      const std::string keyName = "ZVAppMan-" + hive.HiveName;
      LoadedHive loaded(keyName, hive.FileName);
      if (loaded.Loaded()) ok = callback(win::HKEY_USERS, keyName + "\\");
    }
    if (ok) ++counted;
  }
  return counted == users.Count() || (counted == 1 && !loadHives);
}

}  // namespace zvapps
