#pragma once
// Opera's speed-dial file (Opera 9.50 and later): its grid size and its dials.
#include <string>
#include <vector>

namespace ZVOpera {

class TZVOpera_Prefs;

struct TZVOpera_SpeedDial_Entry {
  int Number = 0;  // 1-based position of its section in the file
  std::u16string Title;
  std::u16string Url;
  bool ReloadEnabled = false;
  int ReloadInterval = 0;
  bool ReloadOnlyIfExpired = false;
};

using TZVOpera_SpeedDial_List = std::vector<TZVOpera_SpeedDial_Entry>;

class TZVOpera_SpeedDial {
 public:
  static constexpr const char* SpeedDialIniFileName = "speeddial.ini";
  static constexpr const char* IniSection = "Size";
  static constexpr const char* IniKey_Columns = "Columns";
  static constexpr const char* IniKey_Rows = "Rows";

  explicit TZVOpera_SpeedDial(TZVOpera_Prefs* prefs) : Prefs(prefs) {}

  // "Speed Dial File" when that file exists, else the profile's speeddial.ini.
  void GetFileName(std::string& fileName) const;
  bool SetFileName(const std::string& fileName);
  int GetColumns() const;
  int GetRows() const;
  // A number outside 1 to 50 is written as 3. Nothing is written in the journal's discard mode,
  // nor when there is no speed-dial file (False).
  bool SetColumns(int n);
  bool SetRows(int n);
  // Every section of the file in file order, the "Size" section too.
  void Load();

  TZVOpera_SpeedDial_List Entries;
  TZVOpera_Prefs* const Prefs;  // not owned

 private:
  bool SetSize(const char* key, int n);
};

}  // namespace ZVOpera
