#pragma once
// Opera's preference file opera6.ini and its four sections. The file's name is resolved anew on
// every read and write (Opera's command line or profile may change while the objects live);
// section objects hold no values, every getter reads the file. Getters give the defaults below
// when there is no file or key. Setters write nothing in the journal's discard mode, nothing when
// there is no preference file, and return False when the write failed.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ZVOpera {

class TZVOpera_Prefs;

class TZVOpera_BasePrefs {
 public:
  TZVOpera_BasePrefs(TZVOpera_Prefs* prefs, std::string section) : Prefs(prefs), Section(std::move(section)) {}
  virtual ~TZVOpera_BasePrefs() = default;

  void GetIniData(std::string_view key, std::string_view defaultValue, std::string& value) const;
  int GetIniData(std::string_view key, int defaultValue) const;
  bool GetIniData(std::string_view key, bool defaultValue) const;

  TZVOpera_Prefs* const Prefs;  // not owned
  const std::string Section;

 protected:
  std::string Text(std::string_view key, std::string_view defaultValue) const;
  bool SetText(std::string_view key, std::string_view value);
  bool SetInteger(std::string_view key, int value);
  bool SetBool(std::string_view key, bool value);
};

class TZVOpera_InstallPrefs : public TZVOpera_BasePrefs {
 public:
  static constexpr const char* IniSection = "Install";
  static constexpr const char* IniInstallPrefKey_NewestUsedVersion = "Newest Used Version";
  explicit TZVOpera_InstallPrefs(TZVOpera_Prefs* prefs) : TZVOpera_BasePrefs(prefs, IniSection) {}
  int GetNewestUsedVersion() const { return GetIniData(IniInstallPrefKey_NewestUsedVersion, 0); }
};

class TZVOpera_NetworkPrefs : public TZVOpera_BasePrefs {
 public:
  static constexpr const char* IniSection = "Network";
  static constexpr const char* IniNetworkPrefKey_EnableHostNameExpansion = "Enable HostName Expansion";
  static constexpr const char* IniNetworkPrefKey_HostNameExpansionPostfix = "HostName Expansion Postfix";
  static constexpr const char* IniNetworkPrefKey_HostNameExpansionPrefix = "HostName Expansion Prefix";
  explicit TZVOpera_NetworkPrefs(TZVOpera_Prefs* prefs) : TZVOpera_BasePrefs(prefs, IniSection) {}

  bool GetEnableHostNameExpansion() const { return GetIniData(IniNetworkPrefKey_EnableHostNameExpansion, true); }
  bool SetEnableHostNameExpansion(bool v) { return SetBool(IniNetworkPrefKey_EnableHostNameExpansion, v); }
  std::string GetHostNameExpansionPostfixDefault() const { return ".com"; }
  std::string GetHostNameExpansionPostfix() const {
    return Text(IniNetworkPrefKey_HostNameExpansionPostfix, GetHostNameExpansionPostfixDefault());
  }
  bool SetHostNameExpansionPostfix(std::string_view v) { return SetText(IniNetworkPrefKey_HostNameExpansionPostfix, v); }
  std::string GetHostNameExpansionPrefixDefault() const { return "www."; }
  std::string GetHostNameExpansionPrefix() const {
    return Text(IniNetworkPrefKey_HostNameExpansionPrefix, GetHostNameExpansionPrefixDefault());
  }
  bool SetHostNameExpansionPrefix(std::string_view v) { return SetText(IniNetworkPrefKey_HostNameExpansionPrefix, v); }
};

class TZVOpera_Performance : public TZVOpera_BasePrefs {
 public:
  static constexpr const char* IniSection = "Performance";
  static constexpr const char* IniPerformancePrefKey_MaxConnectionsServer = "Max Connections Server";
  static constexpr const char* IniPerformancePrefKey_MaxConnectionsTotal = "Max Connections Total";
  explicit TZVOpera_Performance(TZVOpera_Prefs* prefs) : TZVOpera_BasePrefs(prefs, IniSection) {}

  int GetMaxConnectionsServer() const { return GetIniData(IniPerformancePrefKey_MaxConnectionsServer, 8); }
  bool SetMaxConnectionsServer(int v) { return SetInteger(IniPerformancePrefKey_MaxConnectionsServer, v); }
  int GetMaxConnectionsTotal() const { return GetIniData(IniPerformancePrefKey_MaxConnectionsTotal, 20); }
  bool SetMaxConnectionsTotal(int v) { return SetInteger(IniPerformancePrefKey_MaxConnectionsTotal, v); }
};

// The "User Prefs" keys: (property, key, type, default).
#define ZVOPERA_USER_PREFS(TEXT, INTEGER, BOOLEAN)                                        \
  TEXT(ApplicationIcon, "Application Icon", "")                                          \
  INTEGER(BrowserJavaScript, "Browser JavaScript", 2)                                    \
  TEXT(ButtonSet, "Button Set", "")                                                      \
  TEXT(CacheDirectory4, "Cache Directory4", "")                                          \
  BOOLEAN(CheckForNewOpera, "Check For New Opera", true)                                 \
  TEXT(DownloadDirectory, "Download Directory", "")                                      \
  BOOLEAN(EnableUsageStatistics, "Enable Usage Statistics", false)                       \
  INTEGER(FirstUpdateDelay, "First Update Delay", 1000)                                  \
  INTEGER(HistoryNavigationMode, "History Navigation Mode", 1)                           \
  INTEGER(HistoryViewStyle, "History View Style", 0)                                     \
  TEXT(HotListFileVer2, "Hot List File Ver2", "")                                        \
  INTEGER(LastUsedAutoWindowTimeout, "Last Used Auto Window Timeout", 60)                \
  BOOLEAN(OpenPageNextToCurrent, "Open Page Next To Current", false)                     \
  INTEGER(SearchType, "Search Type", 1)                                                  \
  BOOLEAN(ShowDefaultBrowserDialog, "Show Default Browser Dialog", true)                 \
  BOOLEAN(ShowWindowSize, "Show Window Size", false)                                     \
  TEXT(SourceViewer, "Source Viewer", "")                                                \
  INTEGER(SourceViewerMode, "Source Viewer Mode", 3)                                     \
  TEXT(SpeedDialFile, "Speed Dial File", "")                                             \
  INTEGER(SpeedDialSearchType, "Speed Dial Search Type", 1)                              \
  TEXT(TemporaryDownloadDirectory, "Temporary Download Directory", "")                   \
  TEXT(Title, "Title", "Opera")                                                          \
  TEXT(ToolbarConfiguration, "Toolbar Configuration", "")

class TZVOpera_UserPrefs : public TZVOpera_BasePrefs {
 public:
  static constexpr const char* IniSection = "User Prefs";
  static constexpr const char* IniUserPrefKey_OperaLocalDirectory = "Opera Local Directory";
  explicit TZVOpera_UserPrefs(TZVOpera_Prefs* prefs) : TZVOpera_BasePrefs(prefs, IniSection) {}

#define ZVOPERA_KEY(Name, Key, Default) static constexpr const char* IniUserPrefKey_##Name = Key;
#define ZVOPERA_TEXT(Name, Key, Default)                                                                   \
  ZVOPERA_KEY(Name, Key, Default)                                                                          \
  std::string Get##Name() const { return Text(IniUserPrefKey_##Name, Default); }                          \
  bool Set##Name(std::string_view v) { return SetText(IniUserPrefKey_##Name, v); }
#define ZVOPERA_INTEGER(Name, Key, Default)                                                                \
  ZVOPERA_KEY(Name, Key, Default)                                                                          \
  int Get##Name() const { return GetIniData(IniUserPrefKey_##Name, Default); }                            \
  bool Set##Name(int v) { return SetInteger(IniUserPrefKey_##Name, v); }
#define ZVOPERA_BOOLEAN(Name, Key, Default)                                                                \
  ZVOPERA_KEY(Name, Key, Default)                                                                          \
  bool Get##Name() const { return GetIniData(IniUserPrefKey_##Name, Default); }                           \
  bool Set##Name(bool v) { return SetBool(IniUserPrefKey_##Name, v); }
  ZVOPERA_USER_PREFS(ZVOPERA_TEXT, ZVOPERA_INTEGER, ZVOPERA_BOOLEAN)
#undef ZVOPERA_BOOLEAN
#undef ZVOPERA_INTEGER
#undef ZVOPERA_TEXT
#undef ZVOPERA_KEY

  // A value that is set comes with a trailing path delimiter.
  std::string GetOperaLocalDirectory() const;
  bool SetOperaLocalDirectory(std::string_view v) { return SetText(IniUserPrefKey_OperaLocalDirectory, v); }
};

class TZVOpera_Prefs {
 public:
  TZVOpera_Prefs() = default;
  // Frees and makes again the four section objects.
  void Load();

  std::string GetAppDataDir() const;
  std::string GetLocalAppDataDir() const;
  std::string GetDefaultPreferencesFileName() const;
  // Opera's "/settings" file when its command line names one that may be used, else the default
  // file; empty when that does not exist. Sets FileName.
  std::string GetPreferencesFileName();
  // From now on GetPreferencesFileName answers with the file it finds now, for a reader that only
  // reads and asks with every setting (a scan's one look at Opera's settings); nothing that writes
  // should pin it.
  void PinPreferencesFileName();

  std::string FileName;
  std::unique_ptr<TZVOpera_InstallPrefs> InstallPrefs;
  std::unique_ptr<TZVOpera_NetworkPrefs> NetworkPrefs;
  std::unique_ptr<TZVOpera_Performance> Performance;
  std::unique_ptr<TZVOpera_UserPrefs> UserPrefs;

 private:
  std::optional<std::string> pinned_;
};

}  // namespace ZVOpera
