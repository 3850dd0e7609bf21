#include "Components/ZVOpera/ZVOpera_Preferences.h"

#include <algorithm>

#include "Components/ZVOpera/ZVOpera_Helper.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/Strings.h"
#include "Platform/files/Files.h"

namespace ZVOpera {

using namespace ZVOpera_Helper;

namespace {

constexpr const char* kOperaKey = "SOFTWARE\\Opera Software";
constexpr const char* kProfileBelowAppData = "Opera\\Opera\\profile\\";

std::string Expand(const char* variable) {
  std::string out;
  win::ExpandEnvironmentStrings(variable, out);
  return out == variable ? std::string() : out;
}

// A "/settings" file is believed only where the user or Opera's installation keeps files: a
// regular file, reached through no link, inside the user's own folders or the install folder.
// Anything else on the command line (another account's file, a device, a link planted to one)
// could make the tuning engine change a file that is not Opera's.
bool MayUseSettingsFile(const std::string& candidate) {
  if (candidate.empty() || !FileExists(candidate)) return false;
  std::string install;
  GetOperaInstallDir(install);
  const std::string profile = Expand("%USERPROFILE%");
  return (!profile.empty() && LiesInsideWithoutLinks(candidate, profile)) ||
         (!install.empty() && LiesInsideWithoutLinks(candidate, install));
}

}  // namespace

// ---- TZVOpera_BasePrefs ----

std::string TZVOpera_BasePrefs::Text(std::string_view key, std::string_view defaultValue) const {
  std::string value;
  GetIniData(key, defaultValue, value);
  return value;
}

void TZVOpera_BasePrefs::GetIniData(std::string_view key, std::string_view defaultValue, std::string& value) const {
  const std::string file = Prefs->GetPreferencesFileName();
  value = file.empty() ? std::string(defaultValue) : IniReadString(file, Section, key, defaultValue);
}

int TZVOpera_BasePrefs::GetIniData(std::string_view key, int defaultValue) const {
  const std::string file = Prefs->GetPreferencesFileName();
  if (file.empty()) return defaultValue;
  return StrToIntDef(IniReadString(file, Section, key, std::to_string(defaultValue)), defaultValue);
}

bool TZVOpera_BasePrefs::GetIniData(std::string_view key, bool defaultValue) const {
  const std::string file = Prefs->GetPreferencesFileName();
  if (file.empty()) return defaultValue;
  // Only "1" is True: "true", "yes" or "2" read as False.
  return IniReadString(file, Section, key, defaultValue ? "1" : "0") == "1";
}

bool TZVOpera_BasePrefs::SetText(std::string_view key, std::string_view value) {
  return WriteSetting(Prefs->GetPreferencesFileName(), Section, key, value);
}

bool TZVOpera_BasePrefs::SetInteger(std::string_view key, int value) { return SetText(key, std::to_string(value)); }

bool TZVOpera_BasePrefs::SetBool(std::string_view key, bool value) { return SetText(key, value ? "1" : "0"); }

std::string TZVOpera_UserPrefs::GetOperaLocalDirectory() const {
  return IncludeTrailingPathDelimiter(Text(IniUserPrefKey_OperaLocalDirectory, ""));
}

// ---- TZVOpera_Prefs ----

void TZVOpera_Prefs::Load() {
  InstallPrefs = std::make_unique<TZVOpera_InstallPrefs>(this);
  NetworkPrefs = std::make_unique<TZVOpera_NetworkPrefs>(this);
  Performance = std::make_unique<TZVOpera_Performance>(this);
  UserPrefs = std::make_unique<TZVOpera_UserPrefs>(this);
}

std::string TZVOpera_Prefs::GetAppDataDir() const {
  if (GetOperaIsMultiUser()) {
    const std::string appData = Expand("%APPDATA%");
    return appData.empty() ? std::string() : IncludeTrailingPathDelimiter(appData) + kProfileBelowAppData;
  }
  std::string install;
  GetOperaInstallDir(install);
  return install.empty() ? std::string() : install + "profile\\";
}

std::string TZVOpera_Prefs::GetLocalAppDataDir() const {
  if (!GetOperaIsMultiUser()) return GetAppDataDir();
  return Zvregistry::GetLocalAppDataDir() + kProfileBelowAppData;
}

std::string TZVOpera_Prefs::GetDefaultPreferencesFileName() const {
  const std::string dir = GetAppDataDir();
  return dir.empty() ? std::string() : IncludeTrailingPathDelimiter(dir) + "opera6.ini";
}

void TZVOpera_Prefs::PinPreferencesFileName() { pinned_ = GetPreferencesFileName(); }

std::string TZVOpera_Prefs::GetPreferencesFileName() {
  if (pinned_) return FileName = *pinned_;
  std::string candidate;
  const std::string commandLine = Zvregistry::GetRegStringValueDef(
      win::HKEY_CURRENT_USER, kOperaKey, "Last CommandLine v2", "", Zvregistry::Views({Zvregistry::rvNative}));
  if (const auto at = commandLine.find("/settings"); at != std::string::npos) {
    // What follows "/settings" and the one character after it.
    candidate = at + 10 < commandLine.size() ? commandLine.substr(at + 10) : std::string();
    candidate.erase(std::remove(candidate.begin(), candidate.end(), '"'), candidate.end());
    candidate = std::string(win::Trim(candidate, win::kBlanks));
  }
  if (!MayUseSettingsFile(candidate)) candidate = GetDefaultPreferencesFileName();
  FileName = FileExists(candidate) ? candidate : std::string();
  return FileName;
}

}  // namespace ZVOpera
