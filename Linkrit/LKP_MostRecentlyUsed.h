#pragma once
// The history-list plug-in: entries of program history lists (Office, the office suite's
// profile, Media Player, the burning program) that name a missing file on a fixed drive. The
// trace plug-ins of the trace cleaner (Outside/Ravidoro) read the lists; this plug-in chooses
// them, collects what they report, checks each file and registers the stale entries. Cleaning
// deletes or blanks the registry value, or has the profile's plug-in drop the entry and write
// its file once, and then lets the trace plug-ins that asked for it tidy their lists.
//
// A problem counts as fixed only when its change took effect: an entry whose clean mode is 0
// (its plug-in names no way to clean it), a failed registry write, or a profile that could not be
// written back all leave the problem open.
#include <cstdint>
#include <string>
#include <vector>

#include "Linkrit/LK_BasePlugin.h"
#include "Outside/Ravidoro/Tc_baseplugin.h"
#include "Outside/Ravidoro/Zvtracecleaner.h"

namespace Linkrit {

// One reported history entry.
struct TMRUListEntry {
  Ravidoro::TTCPlugin* Plugin = nullptr;
  std::uint8_t SourceType = 0;
  Ravidoro::TTraceSourceData SourceData;
  std::uint8_t TargetType = 0;
  Ravidoro::TTraceFlags Flags = 0;
  std::string Text;
};

class TRQPMostRecentlyUsed : public TRQPlugin {
 public:
  TRQPMostRecentlyUsed();

  bool FixProblem(TSweepError& problem) override;
  void PrepareScan() override;
  void ScanArea(int index) override;
  void Clean() override;

  // Entries per area, in area order (Office, the office suite, Media Player, the burning program).
  std::vector<TMRUListEntry> OfficeEntries, OpenOfficeEntries, MediaPlayerEntries, NeroEntries;
  Ravidoro::TTCPlugin* OpenOfficePlugin = nullptr;
  std::vector<Ravidoro::TTCPlugin*> FinishList;
  // What the trace plug-ins said went wrong in the last scan or clean (a profile that could not
  // be read or written), one sentence each.
  std::vector<std::string> Errors;

 private:
  std::vector<TMRUListEntry>& Entries(int area);
  void Collect(int area, Ravidoro::TTCPlugin& plugin, std::uint8_t sourceType, const Ravidoro::TTraceSourceData& source,
               std::uint8_t targetType, Ravidoro::TTraceFlags flags, const std::string& text);
  std::vector<std::string> Params(const TMRUListEntry& entry, int problemType, const std::string& missing) const;

  Ravidoro::TZVMRU Tracer;
  std::vector<const TSweepError*> profileFixes_;
};

// The trace plug-in a problem's "fixhistory" parameter names (its number in the trace cleaner's
// list), or null when it names none.
Ravidoro::TTCPlugin* FixHistoryPlugin(const TSweepError& problem);

// Whether a history path is a URL: a colon, and before it one of the schemes of the list.
bool IsUrlPath(const std::string& path);

}  // namespace Linkrit
