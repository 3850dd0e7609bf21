#pragma once
// The shortcut plug-in: collects the .lnk and .pif files of the Start menu, the desktop, the
// Quick Launch bar and the recent documents, registers those whose target is gone, and cleans
// them: each is kept in the running backup session, deleted only once that copy is safe, and
// the folders that became empty are removed (each recorded in the session first).
//
// Safety: the walk never enters a link or reparse point, so nothing outside the four areas is
// collected or deleted; pruning only removes folders strictly inside an area and never an area's
// root, the common Start menu, common Programs, common desktop or recent folder, or a parent of
// one of them.
#include <set>
#include <string>
#include <vector>

#include "Linkrit/LK_BasePlugin.h"
#include "Platform/core/Strings.h"

namespace Linkrit {

class TRQPLinks : public TRQPlugin {
 public:
  TRQPLinks();

  bool FixProblem(TSweepError& problem) override;
  void PrepareScan() override;
  void ScanArea(int index) override;

  // The broken test for one shortcut: true with the missing file when its target is gone.
  bool IsBroken(const std::string& linkFile, std::string& missingFile) const;

  // Candidates per area, in area order (Start menu, desktop, Quick Launch bar, last used).
  std::vector<std::string> StartMenuLinks, DesktopLinks, QuickLaunchLinks, RecentLinks;
  // Roots remembered by PrepareScan, each ending in a backslash (CommonStartMenuFolder empty
  // when the common folders were not collected).
  std::string StartMenuFolder, CommonStartMenuFolder, RecentFolder, DesktopFolder, InstallerFolder;

 private:
  std::vector<std::string>& Links(int area);
  void CollectFolder(const std::string& folder, int area, int depth);
  // Deletes a shortcut after its backup; true when it is gone.
  bool DeleteShortcut(const std::string& path);
  void PruneFrom(const std::string& folder);

  std::vector<std::set<std::string, win::NameLess>> seen_ = std::vector<std::set<std::string, win::NameLess>>(4);
};

}  // namespace Linkrit
