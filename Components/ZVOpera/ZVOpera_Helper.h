#pragma once
// Where Opera is installed, whether it keeps a profile per user, and whether it runs. Also the
// small file and ini-reading routines the package's units share.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ZVOpera_Helper {

// The install folder from HKCU "SOFTWARE\Opera Software" "Last Directory3" (native view), with a
// trailing path delimiter; empty unless that folder exists.
void GetOperaInstallDir(std::string& dir);
bool IsOperaInstalled();

// While one lives, GetOperaInstallDir on its thread looks the folder up once and answers from
// that: a scan asks for it with every preference it reads and every settings object it makes.
// Made for one scan and gone at its end, so a folder changed between two scans is seen by the
// second; nothing that writes runs under one. Scopes nest; the innermost serves.
class TInstallDirScope {
 public:
  TInstallDirScope();
  ~TInstallDirScope();
  TInstallDirScope(const TInstallDirScope&) = delete;
  TInstallDirScope& operator=(const TInstallDirScope&) = delete;

 private:
  friend void GetOperaInstallDir(std::string& dir);
  TInstallDirScope* outer_;
  std::optional<std::string> dir_;
};
// install folder + "OperaDef6.ini" when that file exists, else empty.
void GetOperaDef6Inifile(std::string& fileName);
// True unless OperaDef6.ini's [System] "Multi User" starts with the digit 0.
bool GetOperaIsMultiUser();
// True when a process named Opera.exe runs; any error gives False.
bool IsOperaRunning();

// ---- shared by the package's units ----

// The path with a trailing "\\"; an empty path stays empty.
std::string IncludeTrailingPathDelimiter(std::string path);
// A file (not a folder) or a folder exists under this Windows path.
bool FileExists(const std::string& path);
bool DirectoryExists(const std::string& path);
// True when `path` (a full Windows path) lies inside `folder` and no part of it below `folder`,
// the last one included, is a link: so an open of `path` stays inside `folder`.
bool LiesInsideWithoutLinks(const std::string& path, const std::string& folder);

// Reading an ini file the way the run-time library's ini-file class does.
std::string IniReadString(const std::string& file, std::string_view section, std::string_view key,
                          std::string_view defaultValue);
// A decimal number (with an optional sign) that fits 32 bits, else the default.
int IniReadInteger(const std::string& file, std::string_view section, std::string_view key, int defaultValue);
// A number that is not 0 is True.
bool IniReadBool(const std::string& file, std::string_view section, std::string_view key, bool defaultValue);
// The file's section names in file order.
std::vector<std::string> IniReadSections(const std::string& file);
// The change journal's flag for browser settings.
constexpr unsigned kJournalBrowserSettings = 4096;
// A setter's write: nothing in the journal's discard mode (True); nothing when `file` is empty or
// missing (False, ERROR_FILE_NOT_FOUND); else the value through Corekit's WritePPString (False
// when it fails), then the journal is told that browser settings changed.
bool WriteSetting(const std::string& file, std::string_view section, std::string_view key, std::string_view value);
// A text converted as StrToIntDef does; the default when it is not a 32-bit decimal number.
int StrToIntDef(std::string_view text, int defaultValue);

}  // namespace ZVOpera_Helper
