#pragma once
// The Windows Prefetch folder: one entry per "<PROGRAM>-<HASH>.pf" file.
#include <memory>
#include <string>
#include <vector>

#include "Outside/Corekit/CorekitTypes.h"

namespace zvapps {

// Splits at the last "-": Name before it, Hash the (at most 8) characters after it; True when
// both are not empty. A text without "-" gives False with both empty.
bool SplitPrefetchFile(const std::string& path, std::string& name, std::string& hash);

struct TZVPrefetchEntry {
  std::string FileName;     // full Windows path of the .pf file
  std::string ProgramName;  // "NOTEPAD.EXE"
  Corekit::TDateTime Date = 0;  // the file's last change, local; 0 when unknown
  std::string Hash;         // "1A2B3C4D"
};

class TZVPrefetch {
 public:
  bool Clear();
  int GetCount() const { return static_cast<int>(entries_.size()); }
  TZVPrefetchEntry* GetEntry(int index) const;
  // -1 before Windows XP; else the number of entries made.
  int ReadPrefetch();
  bool Refresh();

 private:
  std::vector<std::unique_ptr<TZVPrefetchEntry>> entries_;
};

}  // namespace zvapps
