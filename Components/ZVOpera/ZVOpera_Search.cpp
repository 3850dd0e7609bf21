#include "Components/ZVOpera/ZVOpera_Search.h"

#include <algorithm>

#include "Components/ZVOpera/ZVOpera_Helper.h"
#include "Components/ZVOpera/ZVOpera_Preferences.h"
#include "Platform/core/Strings.h"

namespace ZVOpera {

using namespace ZVOpera_Helper;

std::string BuiltInSearchName(std::int64_t nameId) {
  struct Name {
    std::int64_t id;
    const char* name;
  };
  static constexpr Name kNames[] = {
      {17171, "Google"},         {17182, "Opera Support"},       {17183, "BitTorrent"},
      {17188, "Google Groups"},  {17203, "Google News"},         {65186, "Currency Calculator"},
      {65187, "Dictionary"},     {65188, "Lexicon"},             {69676, "Questions and Answers"},
      {69678, "Amazon"},         {69679, "Ebay"},                {69680, "Software Downloads"},
      {71103, "Find on page"},   {291960, "Translate"},          {1099269918, "Search in history"},
      {-1752296930, "Yahoo"},
  };
  for (const Name& n : kNames)
    if (n.id == nameId) return n.name;
  return {};
}

void TZVOpera_Search::GetFileNames() {
  FileNames.clear();
  std::string install;
  GetOperaInstallDir(install);
  for (const std::string& dir : {Prefs->GetAppDataDir(), Prefs->GetLocalAppDataDir(), install}) {
    if (dir.empty()) continue;
    const std::string file = IncludeTrailingPathDelimiter(dir) + SearchIniFileName;
    const bool listed = std::any_of(FileNames.begin(), FileNames.end(),
                                    [&](const std::string& f) { return win::NamesEqual(f, file); });
    if (!listed && FileExists(file)) FileNames.push_back(file);
  }
}

void TZVOpera_Search::Load() {
  GetFileNames();
  Entries.clear();
  for (const std::string& file : FileNames) {
    if (!FileExists(file)) continue;
    for (const std::string& section : IniReadSections(file)) {
      if (section.rfind("Search Engine ", 0) != 0) continue;
      TZVOpera_Search_Entry e;
      e.SearchType = IniReadInteger(file, section, "Search Type", -1);
      if (e.SearchType != 0 && e.SearchType != 1 && e.SearchType != 3 && e.SearchType != 10) continue;
      e.ID = IniReadInteger(file, section, "ID", -1);
      e.Name = IniReadString(file, section, "Name", "");
      e.Url = IniReadString(file, section, "Url", "");
      e.Key = IniReadString(file, section, "Key", "");
      e.IsPost = IniReadBool(file, section, "Is post", false);
      e.HasEndSeparator = IniReadBool(file, section, "Has endseparator", false);
      e.NameId = IniReadInteger(file, section, "Nameid", 0);
      e.Position = IniReadInteger(file, section, "Position", -1);
      if (e.NameId != 0) {
        const std::string builtIn = BuiltInSearchName(e.NameId);
        e.Name = builtIn.empty() ? e.Url : builtIn;
      }
      e.Name.erase(std::remove(e.Name.begin(), e.Name.end(), '&'), e.Name.end());
      Entries.push_back(std::move(e));
    }
  }
}

}  // namespace ZVOpera
