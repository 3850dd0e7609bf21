#include "Components/ZVOpera/ZVOpera_SpeedDial.h"

#include "Components/ZVOpera/ZVOpera_Helper.h"
#include "Components/ZVOpera/ZVOpera_Preferences.h"
#include "Platform/core/Strings.h"

namespace ZVOpera {

using namespace ZVOpera_Helper;

void TZVOpera_SpeedDial::GetFileName(std::string& fileName) const {
  fileName = Prefs->UserPrefs->GetSpeedDialFile();
  if (!FileExists(fileName)) fileName = IncludeTrailingPathDelimiter(Prefs->GetAppDataDir()) + SpeedDialIniFileName;
}

bool TZVOpera_SpeedDial::SetFileName(const std::string& fileName) { return Prefs->UserPrefs->SetSpeedDialFile(fileName); }

int TZVOpera_SpeedDial::GetColumns() const {
  std::string file;
  GetFileName(file);
  return IniReadInteger(file, IniSection, IniKey_Columns, 3);
}

int TZVOpera_SpeedDial::GetRows() const {
  std::string file;
  GetFileName(file);
  return IniReadInteger(file, IniSection, IniKey_Rows, 3);
}

bool TZVOpera_SpeedDial::SetSize(const char* key, int n) {
  std::string file;
  GetFileName(file);
  return WriteSetting(file, IniSection, key, std::to_string(n < 1 || n > 50 ? 3 : n));
}

bool TZVOpera_SpeedDial::SetColumns(int n) { return SetSize(IniKey_Columns, n); }
bool TZVOpera_SpeedDial::SetRows(int n) { return SetSize(IniKey_Rows, n); }

void TZVOpera_SpeedDial::Load() {
  Entries.clear();
  std::string file;
  GetFileName(file);
  if (!FileExists(file)) return;
  int number = 0;
  for (const std::string& section : IniReadSections(file)) {
    TZVOpera_SpeedDial_Entry entry;
    entry.Number = ++number;
    entry.Title = win::Utf8ToUtf16(IniReadString(file, section, "Title", ""));
    entry.Url = win::Utf8ToUtf16(IniReadString(file, section, "Url", ""));
    entry.ReloadInterval = IniReadInteger(file, section, "Reload Interval", 0);
    entry.ReloadEnabled = IniReadBool(file, section, "Reload Enabled", false);
    entry.ReloadOnlyIfExpired = IniReadBool(file, section, "Reload Only If Expired", false);
    Entries.push_back(std::move(entry));
  }
}

}  // namespace ZVOpera
