#pragma once
// Opera's search engines, from every search.ini of the profile and the installation.
#include <cstdint>
#include <string>
#include <vector>

namespace ZVOpera {

class TZVOpera_Prefs;

struct TZVOpera_Search_Entry {
  std::string Key;
  std::string Name;
  bool HasEndSeparator = false;
  int SearchType = -1;
  int Position = -1;
  bool IsPost = false;
  int ID = -1;
  std::int64_t NameId = 0;
  std::string Url;
};

using TZVOpera_Search_List = std::vector<TZVOpera_Search_Entry>;

// The name Opera shows for a built-in engine ("Nameid"); empty for an unknown one.
std::string BuiltInSearchName(std::int64_t nameId);

class TZVOpera_Search {
 public:
  static constexpr const char* SearchIniFileName = "search.ini";

  explicit TZVOpera_Search(TZVOpera_Prefs* prefs) : Prefs(prefs) {}

  // The profile's, the local profile's and the install folder's search.ini, each that exists,
  // in that order; a file is named once (a single-user profile is both profiles).
  void GetFileNames();
  // The engines of every file in order: sections named "Search Engine ..." whose type is 0, 1, 3
  // or 10.
  void Load();

  std::vector<std::string> FileNames;
  TZVOpera_Search_List Entries;
  TZVOpera_Prefs* const Prefs;  // not owned
};

}  // namespace ZVOpera
