#include "Linkrit/LKP_Links.h"

#include "Outside/Corekit/Stringhelper.h"
#include "Outside/Corekit/Zvgraphics.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Outside/Vodudezi/Shelllink.h"
#include "Platform/files/Files.h"

namespace Linkrit {

namespace {

constexpr int kStartMenu = 0, kDesktop = 1, kQuickLaunch = 2, kRecent = 3;
constexpr int kAreaWeight = 12;
// Folders nest far less deeply than this; the bound only keeps a hostile tree from exhausting
// the stack.
constexpr int kMaxDepth = 64;

std::string WithBackslash(std::string path) {
  if (!path.empty() && path.back() != '\\') path += '\\';
  return path;
}

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Whether `path` (ending in a backslash) lies at or below `root` (ending in a backslash).
bool AtOrBelow(const std::string& path, const std::string& root) {
  return !root.empty() && path.size() >= root.size() && win::NamesEqual(std::string_view(path).substr(0, root.size()), root);
}

std::string Folder(int csidl) { return WithBackslash(Zvregistry::GetFolderLocStr(csidl)); }

bool MaySeeCommonFolders() { return Zvregistry::IsAdmin() || Zvregistry::IsPowerUser(); }

// The folders the four areas are collected from, and the other roots pruning stops at.
std::vector<std::string> AreaRoots() {
  std::vector<std::string> roots;
  for (int csidl : {0x00, 0x0b, 0x02, 0x08, 0x19, 0x16, 0x17}) roots.push_back(Folder(csidl));
  if (const std::string appData = Folder(0x1a); !appData.empty())
    roots.push_back(appData + "Microsoft\\Internet Explorer\\Quick Launch\\");
  std::erase(roots, std::string());
  return roots;
}

}  // namespace

TRQPLinks::TRQPLinks() : TRQPlugin("TRQPLinks") {
  DisplayName = "Shortcuts";
  Graphic = 3;
  AreaNames = {"Start menu", "Desktop", "Quick Launch bar", "Last used"};
  AreaDescriptions = {"Shortcuts in the Start menu", "Shortcuts on the desktop", "Shortcuts in the Quick Launch bar",
                      "Last used"};
  AreaItemCounts.assign(4, 0);
  AreaWeights.assign(4, 0);
}

std::vector<std::string>& TRQPLinks::Links(int area) {
  switch (area) {
    case kStartMenu: return StartMenuLinks;
    case kDesktop: return DesktopLinks;
    case kQuickLaunch: return QuickLaunchLinks;
    default: return RecentLinks;
  }
}

void TRQPLinks::CollectFolder(const std::string& folder, int area, int depth) {
  if (Cancelled() || folder.empty() || depth > kMaxDepth) return;
  win::WIN32_FIND_DATA found;
  win::HANDLE find = win::FindFirstFile(folder + "*", &found);
  if (find == win::INVALID_HANDLE_VALUE) return;
  std::vector<std::string> subfolders;
  do {
    if (found.cFileName == "." || found.cFileName == "..") continue;
    // A link or junction may lead anywhere, even back up: it is neither entered nor collected.
    if (found.dwFileAttributes & win::FILE_ATTRIBUTE_REPARSE_POINT) continue;
    if (found.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY) {
      subfolders.push_back(folder + found.cFileName + "\\");
      continue;
    }
    const auto dot = found.cFileName.rfind('.');
    const std::string ext = dot == std::string::npos ? std::string() : Lower(found.cFileName.substr(dot));
    if (ext != ".lnk" && ext != ".pif") continue;
    const std::string path = folder + found.cFileName;
    if (seen_[static_cast<std::size_t>(area)].insert(path).second) Links(area).push_back(path);
  } while (win::FindNextFile(find, &found));
  win::FindClose(find);
  for (const auto& sub : subfolders) CollectFolder(sub, area, depth + 1);
}

void TRQPLinks::PrepareScan() {
  for (int area = 0; area < 4; ++area) {
    Links(area).clear();
    seen_[static_cast<std::size_t>(area)].clear();
  }
  DesktopFolder = Folder(0x00);
  CollectFolder(DesktopFolder, kDesktop, 0);
  const bool common = MaySeeCommonFolders();
  if (common) CollectFolder(Folder(0x19), kDesktop, 0);
  const std::string appData = Folder(0x1a);
  if (!appData.empty()) CollectFolder(appData + "Microsoft\\Internet Explorer\\Quick Launch\\", kQuickLaunch, 0);
  StartMenuFolder = Folder(0x0b);
  CollectFolder(StartMenuFolder, kStartMenu, 0);
  RecentFolder = Folder(0x08);
  CollectFolder(RecentFolder, kRecent, 0);
  CommonStartMenuFolder.clear();
  if (common) {
    CollectFolder(Folder(0x17), kStartMenu, 0);
    CommonStartMenuFolder = Folder(0x16);
    CollectFolder(CommonStartMenuFolder, kStartMenu, 0);
  }
  InstallerFolder = appData.empty() ? std::string() : appData + "Microsoft\\Installer\\";
  int total = 0;
  for (int area = 0; area < 4; ++area) {
    const int count = static_cast<int>(Links(area).size());
    AreaItemCounts[static_cast<std::size_t>(area)] = count;
    AreaWeights[static_cast<std::size_t>(area)] = count * kAreaWeight;
    total += count;
  }
  SetScanTotal(total);
  Weight = total * kAreaWeight;
}

bool TRQPLinks::IsBroken(const std::string& linkFile, std::string& missingFile) const {
  const std::string target = Shelllink::GetShellLinkTarget(linkFile, true);
  if (target.empty()) return false;
  // Network drives and removable media may simply be away.
  if (!Zvregistry::FileIsOnFixedDrive(target, false)) return false;
  switch (Zvregistry::FileOrDirExists(target, true)) {
    case 1:
      // Per-user installer files come back when the installer repairs the program.
      if (!InstallerFolder.empty() && win::StartsWithNoCase(target, InstallerFolder)) return false;
      missingFile = target;
      return true;
    case 0: {
      const std::string commandLine = Shelllink::GetShellLinkTarget(linkFile, false);
      std::string file, arguments;
      if (Zvregistry::FindFileAndVerifyArguments(commandLine, file, arguments, true) != Zvregistry::fvMissingArgument)
        return false;
      missingFile = arguments;
      return true;
    }
    default: return false;
  }
}

void TRQPLinks::ScanArea(int index) {
  if (index < 0 || index > 3) return;
  const int problemType = index + 1;
  const std::string iconFile = Zvgraphics::FileNameByID(index == kRecent ? 201 : 200, 13);
  for (const std::string& link : Links(index)) {
    if (!ScanStep()) return;
    std::string missing;
    if (!IsBroken(link, missing)) continue;
    const auto slash = link.rfind('\\');
    const std::string folder = link.substr(0, slash + 1);
    std::string name = link.substr(slash + 1);
    if (const auto dot = name.rfind('.'); dot != std::string::npos) name.erase(dot);
    std::string subfolder;
    for (const std::string* root : {&StartMenuFolder, &CommonStartMenuFolder, &RecentFolder, &DesktopFolder})
      if (AtOrBelow(folder, *root)) subfolder = folder.substr(root->size());
    if (!subfolder.empty() && subfolder.back() == '\\') subfolder.pop_back();
    std::vector<std::string> params = {"existingfile:" + link,
                                       "missingfile:" + Stringhelper::RemoveQuotationMarks(missing), "caption:" + name};
    if (!subfolder.empty()) params.push_back("smsubfolder:" + subfolder);
    AddProblem(problemType, index, 100, iconFile, "#caption#", params);
  }
}

bool TRQPLinks::FixProblem(TSweepError& problem) {
  if (problem.ProblemType < 1 || problem.ProblemType > 4) return false;
  return DeleteShortcut(ExpandTemplate("#existingfile#", problem.Params));
}

bool TRQPLinks::DeleteShortcut(const std::string& path) {
  CleanStep("Delete shortcut:", path);
  if (Zvregistry::ZVFileExists(path)) {
    // Without its copy in the session the shortcut could not be put back: it stays.
    if (!Zvregistry::BackupFile(path)) return false;
    if (!win::DeleteFile(path)) {
      // It stays (read-only, in use, not this account's to delete): its copy leaves the session
      // again, which holds only what was changed and so can always be reversed whole.
      const win::DWORD error = win::GetLastError();
      Zvregistry::WithdrawBackupFile(path);
      win::SetLastError(error);
      return false;
    }
  } else if (win::GetFileAttributes(path) != win::INVALID_FILE_ATTRIBUTES) {
    return false;  // something else stands there now
  }
  const auto slash = path.rfind('\\');
  PruneFrom(slash == std::string::npos ? path : path.substr(0, slash));
  return true;
}

void TRQPLinks::PruneFrom(const std::string& start) {
  using Zvregistry::GetRegStringValueDef;
  constexpr const char* kShellFolders = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
  const std::string startMenu =
      Lower(WithBackslash(GetRegStringValueDef(win::HKEY_CURRENT_USER, kShellFolders, "Start Menu", "<empty>")));
  const std::string desktop =
      Lower(WithBackslash(GetRegStringValueDef(win::HKEY_CURRENT_USER, kShellFolders, "Desktop", "<empty>")));
  const std::string appData =
      Lower(WithBackslash(GetRegStringValueDef(win::HKEY_CURRENT_USER, kShellFolders, "AppData", "<empty>")));
  const std::vector<std::string> roots = AreaRoots();
  std::string folder = start;
  while (!folder.empty() && Zvregistry::IsDirectoryEmpty(folder)) {
    const std::string withSlash = WithBackslash(folder);
    const std::string lower = Lower(withSlash);
    if (lower == startMenu || lower == desktop || lower.rfind(appData, 0) == 0) return;
    // Only inside an area, and never a root or a folder that holds one.
    bool inside = false;
    for (const auto& root : roots) {
      if (AtOrBelow(root, withSlash)) return;
      inside = inside || AtOrBelow(withSlash, root);
    }
    if (!inside) return;
    if (!Zvregistry::BackupFolderRemoval(folder)) return;
    if (!win::RemoveDirectory(folder)) {
      Zvregistry::WithdrawFolderRemoval(folder);
      return;
    }
    const auto slash = folder.rfind('\\');
    if (slash == std::string::npos) return;
    folder.erase(slash);
  }
}

}  // namespace Linkrit
