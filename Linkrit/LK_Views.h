#pragma once
// What the cleaner's windows show, without the windows: the groups of the problem list and a
// row's texts, the HTML of the detail pane and of the summary, and what a click on a detail link
// may open. The windows (Linkrit/ui) only put these into their controls.
//
// Safety: every value that came from a shortcut, the registry or a history file is HTML-escaped
// where it goes into HTML. A detail link is made only for a folder that exists on a local drive,
// and a click opens only a link the pane is showing, re-checked, as one argument to explorer.exe.
#include <string>
#include <vector>

#include "Linkrit/SearchEngine.h"

namespace Linkrit {

// The list's groups: every area of every plug-in, in plug-in order.
std::vector<std::string> GroupCaptions(const TZVLKSearchEngine& engine);
// The group of a problem: its (plug-in, area) pair's place in that order, or -1.
int GroupOf(const TZVLKSearchEngine& engine, const TSweepError& problem);
// The name of the problem's area ("" when its plug-in or area is unknown).
std::string AreaName(const TZVLKSearchEngine& engine, const TSweepError& problem);
// The area name followed by the Start-menu subfolder, unless that was never filled in.
std::string Location(const TZVLKSearchEngine& engine, const TSweepError& problem);

// The labels of the detail table: the wizard's and the review dialog's differ.
struct TDetailLabels {
  const char* TargetFile;
  const char* TargetFolder;
  bool KeepTrailingDelimiter;  // the folder part of the missing file keeps its trailing "\"
};
constexpr TDetailLabels kWizardLabels{"Target file:", "Target folder:", false};
constexpr TDetailLabels kReviewLabels{"Destination file:", "Destination folder:", true};

// "<body>", the detail table of one problem and "</body>". `linkedFolder` receives the folder the
// table links to, or "" when it links to none (the folder is then shown as text).
std::string DetailsHtml(const TZVLKSearchEngine& engine, const TSweepError& problem, const TDetailLabels& labels,
                        std::string& linkedFolder);

// Whether a folder (a Windows path) may be offered as a link: absolute, on a local drive (not a
// network drive or share), existing, and a folder.
bool IsLocalFolder(const std::string& folder);
// The parameters that hand `folder` to explorer.exe as one argument.
std::string ExplorerArgument(const std::string& folder);
// Opens the folder with explorer.exe when it still is a local folder; false (nothing started)
// otherwise.
bool OpenFolder(const std::string& folder);

// The summary page. With `hasSelection` (a clean ran) the result of the clean (only fixes that
// took effect count; none makes no claim), a line naming each selected problem the clean could
// not fix (it stays, and stays out of the backup), the backup line when `backupMade`, and a row per area
// (per plug-in for the history lists) with its fixed count;
// otherwise the areas searched. The table and the document are left open, as the viewer takes them.
std::string SummaryHtml(TZVLKSearchEngine& engine, bool hasSelection, bool backupMade);

}  // namespace Linkrit
