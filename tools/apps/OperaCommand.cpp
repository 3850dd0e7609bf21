// zelvo-apps opera: the Opera browser's settings as the package finds them.
#include <cstdio>
#include <string>

#include "Components/ZVOpera/ZVOpera.h"
#include "Platform/core/Strings.h"
#include "tools/apps/Commands.h"

namespace zelvo::appstool {

namespace {

using namespace ZVOpera;

void Setting(const char* key, const std::string& value) { std::printf("  %-32s %s\n", key, value.c_str()); }
void Setting(const char* key, int value) { Setting(key, std::to_string(value)); }
void Setting(const char* key, bool value) { Setting(key, std::string(value ? "1" : "0")); }

void PrintSections(TZVOpera_Prefs& p) {
  std::printf("\n[%s]\n", TZVOpera_InstallPrefs::IniSection);
  Setting(TZVOpera_InstallPrefs::IniInstallPrefKey_NewestUsedVersion, p.InstallPrefs->GetNewestUsedVersion());
  const TZVOpera_NetworkPrefs& n = *p.NetworkPrefs;
  std::printf("\n[%s]\n", TZVOpera_NetworkPrefs::IniSection);
  Setting(n.IniNetworkPrefKey_EnableHostNameExpansion, n.GetEnableHostNameExpansion());
  Setting(n.IniNetworkPrefKey_HostNameExpansionPrefix, n.GetHostNameExpansionPrefix());
  Setting(n.IniNetworkPrefKey_HostNameExpansionPostfix, n.GetHostNameExpansionPostfix());
  const TZVOpera_Performance& perf = *p.Performance;
  std::printf("\n[%s]\n", TZVOpera_Performance::IniSection);
  Setting(perf.IniPerformancePrefKey_MaxConnectionsServer, perf.GetMaxConnectionsServer());
  Setting(perf.IniPerformancePrefKey_MaxConnectionsTotal, perf.GetMaxConnectionsTotal());
  const TZVOpera_UserPrefs& u = *p.UserPrefs;
  std::printf("\n[%s]\n", TZVOpera_UserPrefs::IniSection);
#define ZVOPERA_SHOW(Name, Key, Default) Setting(Key, u.Get##Name());
  ZVOPERA_USER_PREFS(ZVOPERA_SHOW, ZVOPERA_SHOW, ZVOPERA_SHOW)
#undef ZVOPERA_SHOW
  Setting(u.IniUserPrefKey_OperaLocalDirectory, u.GetOperaLocalDirectory());
}

void PrintSpeedDial(TZVOpera& opera) {
  TZVOpera_SpeedDial* dial = opera.GetSpeedDial();
  if (!dial) {
    std::printf("\nSpeed dial: none before Opera 9.50\n");
    return;
  }
  std::string file;
  dial->GetFileName(file);
  dial->Load();
  std::printf("\nSpeed dial: %s, %d columns x %d rows\n", file.c_str(), dial->GetColumns(), dial->GetRows());
  for (const TZVOpera_SpeedDial_Entry& e : dial->Entries)
    std::printf("  %2d  %-24s %s%s\n", e.Number, win::Utf16ToUtf8(e.Title).c_str(), win::Utf16ToUtf8(e.Url).c_str(),
                e.ReloadEnabled ? (" (reload every " + std::to_string(e.ReloadInterval) + " s)").c_str() : "");
}

void PrintSearch(TZVOpera& opera) {
  opera.Search->Load();
  std::printf("\nSearch engines (%zu):\n", opera.Search->Entries.size());
  for (const std::string& f : opera.Search->FileNames) std::printf("  from %s\n", f.c_str());
  for (const TZVOpera_Search_Entry& e : opera.Search->Entries)
    std::printf("  %-20s key %-3s type %-2d %s\n", e.Name.c_str(), e.Key.c_str(), e.SearchType, e.Url.c_str());
}

void PrintCache(TZVOpera& opera) {
  TZVOpera_Cache* cache = opera.GetCache();
  std::string dir;
  cache->GetDirectory(dir);
  cache->Load();
  std::printf("\nCache: %s, %lld files, %lld bytes\n", dir.empty() ? "(none)" : dir.c_str(),
              static_cast<long long>(cache->GetFileCount()), static_cast<long long>(cache->GetSize()));
}

}  // namespace

int OperaCommand(const Args& args) {
  if (!args.empty()) return UsageError("opera takes no arguments");
  TZVOpera opera;
  if (!opera.GetIsInstalled()) {
    std::printf("Opera is not installed (HKCU\\SOFTWARE\\Opera Software \"Last Directory3\").\n");
    return 0;
  }
  opera.Init();
  const int version = opera.GetVersion();
  std::printf("Opera %d.%02d (Newest Used Version %d)%s\n", version / 100, version % 100, version,
              opera.GetIsRunning() ? ", running" : "");
  std::printf("Install folder:   %s\n", opera.GetInstallDir().c_str());
  std::printf("Profile:          %s (%s)\n", opera.Prefs->GetAppDataDir().c_str(),
              opera.GetIsMultiUser() ? "one per user" : "one for every user");
  const std::string prefs = opera.Prefs->GetPreferencesFileName();
  std::printf("Preference file:  %s\n", prefs.empty() ? "(none: the defaults)" : prefs.c_str());
  PrintSections(*opera.Prefs);
  PrintSpeedDial(opera);
  PrintSearch(opera);
  PrintCache(opera);
  return 0;
}

}  // namespace zelvo::appstool
