#include "Linkrit/LK_Views.h"

#include <cstdio>

#include "Outside/Corekit/Stringhelper.h"
#include "Outside/Corekit/Zvhelper.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/files/Files.h"
#include "Platform/process/Process.h"
#include "Platform/storage/Storage.h"

namespace Linkrit {

namespace {

std::string Esc(const std::string& text) { return Stringhelper::HtmlEscape(text); }

// Fills each "%s" and "%d" in turn.
std::string Fill(const std::string& pattern, const std::vector<std::string>& values) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && (pattern[i + 1] == 's' || pattern[i + 1] == 'd') &&
        next < values.size()) {
      out += values[next++];
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

constexpr const char* kTable3 =
    "<table border=\"0\" cellspacing=\"2\" cellpadding=\"2\"><tr > <td rowspan=\"3\"><img src=\"[CurAppDataDir]\\%s\"></td> "
    "<td>%s</td>  <td>%s</td> </tr><tr > <td>%s</td> <td><a href=\"%s\">%s</a></td></tr><tr> <td>%s</td> "
    "<td>%s</td></tr></table>";
constexpr const char* kTable4 =
    "<table border=\"0\" cellspacing=\"2\" cellpadding=\"2\"><tr > <td rowspan=\"4\"><img src=\"[CurAppDataDir]\\%s\"></td> "
    "<td>%s</td>  <td>%s</td> </tr><tr > <td>%s</td> <td><a href=\"%s\">%s</a></td></tr><tr> <td>%s</td> "
    "<td>%s</td></tr><tr> <td>%s</td> <td>%s</td></tr></table>";

constexpr const char* kRow0 =
    "<tr><td width=\"16\" height=\"16\"><img src=\"%s\" height=\"16\" width=\"16\" border=\"0\"></td><td>%s</td></tr>";
constexpr const char* kRow1 =
    "<tr><td width=\"16\" height=\"16\"><img src=\"%s\" height=\"16\" width=\"16\" border=\"0\"></td><td>%s: %d "
    "Shortcut</td></tr>";
constexpr const char* kRowN =
    "<tr><td width=\"16\" height=\"16\"><img src=\"%s\" height=\"16\" width=\"16\" border=\"0\"></td><td>%s: %d "
    "Shortcuts</td></tr>";
constexpr const char* kText = "<tr><td colspan=\"2\">%s</td></tr>";
constexpr const char* kNotDeleted = "The shortcut \"%s\" could not be deleted and is still there.";
constexpr const char* kNotRemoved = "The entry \"%s\" of the %s history list could not be removed.";
constexpr const char* kHeading = "<tr><td colspan=\"2\"><h2>%s</h2></td></tr>";

}  // namespace

std::vector<std::string> GroupCaptions(const TZVLKSearchEngine& engine) {
  std::vector<std::string> captions;
  for (const TRQPlugin* plugin : engine.Plugins())
    for (const std::string& description : plugin->AreaDescriptions) captions.push_back(description);
  return captions;
}

int GroupOf(const TZVLKSearchEngine& engine, const TSweepError& problem) {
  int group = 0;
  for (const TRQPlugin* plugin : engine.Plugins()) {
    const int areas = static_cast<int>(plugin->AreaDescriptions.size());
    if (plugin->PluginKey == problem.PluginKey)
      return problem.Area >= 0 && problem.Area < areas ? group + problem.Area : -1;
    group += areas;
  }
  return -1;
}

std::string AreaName(const TZVLKSearchEngine& engine, const TSweepError& problem) {
  const TRQPlugin* plugin = engine.PluginByKey(problem.PluginKey);
  if (!plugin || problem.Area < 0 || problem.Area >= plugin->AreaCount()) return {};
  return plugin->AreaNames[static_cast<std::size_t>(problem.Area)];
}

std::string Location(const TZVLKSearchEngine& engine, const TSweepError& problem) {
  std::string location = AreaName(engine, problem);
  if (problem.StartMenuSubfolder.rfind("\\#", 0) != 0) location += problem.StartMenuSubfolder;
  return location;
}

bool IsLocalFolder(const std::string& folder) {
  if (folder.size() < 3 || folder[1] != ':' || folder[2] != '\\') return false;
  if (folder.find('"') != std::string::npos) return false;
  const std::string root = folder.substr(0, 3);
  const win::DWORD type = win::GetDriveType(root);
  if (type != win::DRIVE_FIXED && type != win::DRIVE_REMOVABLE && type != win::DRIVE_CDROM) return false;
  const win::DWORD attributes = win::GetFileAttributes(folder);
  return attributes != win::INVALID_FILE_ATTRIBUTES && (attributes & win::FILE_ATTRIBUTE_DIRECTORY);
}

std::string ExplorerArgument(const std::string& folder) {
  // Backslashes before the closing quote are doubled, so they stay backslashes and the quote
  // still ends the one argument.
  std::size_t trailing = 0;
  while (trailing < folder.size() && folder[folder.size() - 1 - trailing] == '\\') ++trailing;
  return "\"" + folder + std::string(trailing, '\\') + "\"";
}

bool OpenFolder(const std::string& folder) {
  if (!IsLocalFolder(folder)) return false;
  const std::string explorer = Zvregistry::GetFolderLocStr(0x24) + "\\explorer.exe";
  return Zvhelper::ShellExecuteWrapper(explorer, ExplorerArgument(folder), "Zelvo Linkrit", win::SW_SHOWNORMAL);
}

std::string DetailsHtml(const TZVLKSearchEngine& engine, const TSweepError& problem, const TDetailLabels& labels,
                        std::string& linkedFolder) {
  const std::string& missing = problem.MissingFile;
  const auto slash = missing.rfind('\\');
  const std::string file = slash == std::string::npos ? missing : missing.substr(slash + 1);
  std::string folder = slash == std::string::npos ? std::string() : missing.substr(0, slash + 1);
  if (!labels.KeepTrailingDelimiter && folder.size() > 1) folder.pop_back();
  linkedFolder = IsLocalFolder(folder) ? folder : std::string();
  const bool history = problem.ExistingFile.rfind('#', 0) == 0;
  std::string table = Fill(history ? kTable3 : kTable4,
                           {Esc(problem.IconFile), labels.TargetFile, Esc(file), labels.TargetFolder, Esc(folder),
                            Esc(folder), history ? "Application:" : "Shortcut:",
                            history ? Esc(AreaName(engine, problem)) : Esc(problem.Caption), "Location:",
                            Esc(Location(engine, problem))});
  if (linkedFolder.empty()) {
    // No link to a folder that is gone, remote or not a folder at all: the text alone.
    const std::string anchor = "<a href=\"" + Esc(folder) + "\">" + Esc(folder) + "</a>";
    if (const auto at = table.find(anchor); at != std::string::npos) table.replace(at, anchor.size(), Esc(folder));
  }
  return "<body>" + table + "</body>";
}

std::string SummaryHtml(TZVLKSearchEngine& engine, bool hasSelection, bool backupMade) {
  std::string html =
      "<html><body><table border=\"0\" cellpadding=\"2\" cellspacing=\"2\" width=\"100%\" style=\"margin-left:-2px\">";
  auto text = [&html](const std::string& t) { html += Fill(kText, {t}); };
  if (hasSelection) {
    // Only fixes that took effect are counted; when none did, nothing is claimed.
    const int fixed = engine.FixedTotal();
    if (fixed == 1)
      text("The selected shortcut was successfully deleted.");
    else if (fixed > 1)
      text(Fill("The %d selected shortcuts were successfully deleted.", {std::to_string(fixed)}));
    // What the clean could not change is named: each problem it left selected and open.
    const auto& problems = SweepErrors();
    for (std::size_t i = 0; i < problems.size(); ++i) {
      if (!IsSelectedOpen(i)) continue;
      const TSweepError& p = *problems[i];
      if (p.ExistingFile.rfind('#', 0) != 0)
        text(Fill(kNotDeleted, {Esc(p.ExistingFile)}));
      else
        text(Fill(kNotRemoved, {Esc(p.Caption), Esc(AreaName(engine, p))}));
    }
    if (backupMade) text("<a href=\"RQ\">Zelvo Rewindo</a> has created a backup.");
    text("Click \"Finish\" to shut this program down.");
    for (int i = 0; i < 4; ++i) text("");
    html += Fill(kHeading, {"Invalid shortcuts deleted"});
    auto row = [&html](const char* picture, const std::string& name, int count) {
      html += Fill(count == 1 ? kRow1 : kRowN, {picture, Esc(name), std::to_string(count)});
    };
    for (TRQPlugin* plugin : engine.Plugins()) {
      if (plugin->PluginKey == "MostRecentlyUsed") {
        if (const int count = engine.FixedBy(*plugin); count > 0) row("101", plugin->DisplayName, count);
        continue;
      }
      for (int area = 0; area < plugin->AreaCount(); ++area) {
        // The filter holds this plug-in and area alone, so no other plug-in's fixes are counted here.
        engine.ClearCategoryFilter();
        engine.SetCategoryFilter("TRQP" + plugin->PluginKey, {area});
        if (const int count = engine.FixedCount(); count > 0)
          row("100", plugin->AreaNames[static_cast<std::size_t>(area)], count);
      }
    }
  } else {
    text("The shortcuts on your computer have been checked. No invalid shortcuts were found. \r\nClick \"Close\" to "
         "exit the program.");
    for (int i = 0; i < 4; ++i) text("");
    html += Fill(kHeading, {"Areas searched"});
    for (const TRQPlugin* plugin : engine.Plugins()) {
      if (plugin->PluginKey == "MostRecentlyUsed") {
        html += Fill(kRow0, {"101", Esc(plugin->DisplayName)});
        continue;
      }
      for (const std::string& area : plugin->AreaNames) html += Fill(kRow0, {"100", Esc(area)});
    }
  }
  return html;
}

}  // namespace Linkrit
