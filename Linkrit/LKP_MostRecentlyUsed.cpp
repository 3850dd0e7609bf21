#include "Linkrit/LKP_MostRecentlyUsed.h"

#include <algorithm>
#include <charconv>

#include "Outside/Corekit/Encodedecode.h"
#include "Outside/Corekit/Stringhelper.h"
#include "Outside/Corekit/Zvgraphics.h"
#include "Outside/Corekit/Zvregistry.h"

namespace Linkrit {

namespace {

constexpr int kOffice = 0, kOpenOffice = 1, kMediaPlayer = 2, kNero = 3;
constexpr int kEntryWeight = 4;

// The area whose collector takes a trace plug-in's reports, or -1 for a plug-in not asked.
int AreaOf(const std::string& name) {
  for (const char* office : {"Microsoft Office Word", "Microsoft Office Excel", "Microsoft Office Access",
                             "Microsoft Office PowerPoint", "Microsoft Office Imaging", "Microsoft Office Outlook"})
    if (name == office) return kOffice;
  if (name == "OpenOfficeOrg") return kOpenOffice;
  if (name == "Windows Media Player") return kMediaPlayer;
  if (name == "Nero Burning Rom") return kNero;
  return -1;
}

// Whether the plug-in keeps a history list this plug-in can clean value by value.
bool HasDeletableList(const Ravidoro::TTCPlugin& plugin) {
  for (int i = 0; i < plugin.GetTraceLocationCount(); ++i) {
    const auto location = plugin.GetTraceLocation(i);
    if (location.Kind != 0 && location.Kind != 3 && (location.Flags & Ravidoro::tfDeleteValue)) return true;
  }
  return false;
}

bool IsRegistrySource(std::uint8_t sourceType) { return sourceType == 1 || sourceType == 2; }

std::string FileNameOf(const std::string& path) {
  const auto slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

long long NumberOf(const std::string& text) {
  long long n = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  return error == std::errc() && end == text.data() + text.size() ? n : 0;
}

}  // namespace

bool IsUrlPath(const std::string& path) {
  const auto colon = path.find(':');
  if (colon == std::string::npos) return false;
  const std::string scheme = "|" + path.substr(0, colon) + "|";
  return std::string_view("|http|https|ftp|gopher|file|mailto|").find(scheme) != std::string_view::npos;
}

Ravidoro::TTCPlugin* FixHistoryPlugin(const TSweepError& problem) {
  const std::string text = ExpandTemplate("#fixhistory#", problem.Params);
  if (text == "#fixhistory#") return nullptr;
  return Ravidoro::PluginByNumber(NumberOf(text));
}

TRQPMostRecentlyUsed::TRQPMostRecentlyUsed() : TRQPlugin("TRQPMostRecentlyUsed") {
  DisplayName = "History lists";
  Graphic = 4;
  AreaNames = {"Microsoft Office", "Openoffice.org", "Windows Media Player", "Nero"};
  AreaDescriptions = {"Entries in Microsoft Office history lists", "Entries in Openoffice.org history lists",
                      "Entires in Windows Media Player history lists", "Entries in Nero application history lists"};
  AreaItemCounts.assign(4, 0);
  AreaWeights.assign(4, 0);
  for (Ravidoro::TTCPlugin* plugin : Ravidoro::Plugins()) plugin->Selected = false;
}

std::vector<TMRUListEntry>& TRQPMostRecentlyUsed::Entries(int area) {
  switch (area) {
    case kOffice: return OfficeEntries;
    case kOpenOffice: return OpenOfficeEntries;
    case kMediaPlayer: return MediaPlayerEntries;
    default: return NeroEntries;
  }
}

void TRQPMostRecentlyUsed::Collect(int area, Ravidoro::TTCPlugin& plugin, std::uint8_t sourceType,
                                   const Ravidoro::TTraceSourceData& source, std::uint8_t targetType,
                                   Ravidoro::TTraceFlags flags, const std::string& text) {
  if (targetType != Ravidoro::ttFile) return;
  bool accepted = false;
  if (area == kOffice) {
    const std::string path = Stringhelper::ParamX(text, 2, "*");
    accepted = !IsUrlPath(path) && Zvregistry::FileIsOnFixedDrive(path, false) && IsRegistrySource(sourceType);
  } else if (area == kOpenOffice) {
    accepted = Zvregistry::FileIsOnFixedDrive(text, false) && sourceType == Ravidoro::stProfileFile;
  } else {
    accepted = Zvregistry::FileIsOnFixedDrive(text, false) && IsRegistrySource(sourceType);
  }
  if (accepted) Entries(area).push_back({&plugin, sourceType, source, targetType, flags, text});
}

void TRQPMostRecentlyUsed::PrepareScan() {
  for (int area = 0; area < 4; ++area) Entries(area).clear();
  Errors.clear();
  for (Ravidoro::TTCPlugin* plugin : Ravidoro::Plugins()) {
    const int area = AreaOf(plugin->Name());
    if (area < 0) continue;
    plugin->Selected = true;
    if (area == kOpenOffice) OpenOfficePlugin = plugin;
    Tracer.SetOnScanTraceFound([this, area](Ravidoro::TTCPlugin& p, std::uint8_t st, const Ravidoro::TTraceSourceData& sd,
                                            std::uint8_t tt, Ravidoro::TTraceFlags fl, const std::string& text) {
      Collect(area, p, st, sd, tt, fl, text);
    });
    if (area != kOpenOffice && !HasDeletableList(*plugin)) continue;
    plugin->Scan();
    if (!plugin->LastError().empty()) Errors.push_back(plugin->LastError());
  }
  int total = 0;
  for (int area = 0; area < 4; ++area) {
    const int count = static_cast<int>(Entries(area).size());
    AreaItemCounts[static_cast<std::size_t>(area)] = count;
    AreaWeights[static_cast<std::size_t>(area)] = count * kEntryWeight;
    total += count;
  }
  SetScanTotal(total);
  Weight = total * kEntryWeight;
}

std::vector<std::string> TRQPMostRecentlyUsed::Params(const TMRUListEntry& entry, int problemType,
                                                      const std::string& missing) const {
  std::vector<std::string> params = {"traceapp:" + entry.Plugin->Name()};
  if (problemType == 2) {
    params.push_back("caption:" + FileNameOf(missing));
    params.push_back("missingfile:" + entry.SourceData.Text);
  } else {
    params.push_back("existingkey:" + Zvregistry::GetMainKeyString(entry.SourceData.RootKey) + "\\" +
                     entry.SourceData.KeyPath);
    params.push_back("existingvalue:" + entry.SourceData.ValueName);
    params.push_back("caption:" + FileNameOf(missing));
    params.push_back("missingfile:" + missing);
  }
  // The trace plug-in is named by its number in the trace cleaner's list, never by an address.
  params.push_back(entry.Flags & Ravidoro::tfFinishAfterClean
                       ? "fixhistory:" + std::to_string(Ravidoro::PluginNumber(entry.Plugin))
                       : std::string("nil:nil"));
  const int cleanMode = entry.Flags & Ravidoro::tfDeleteValue ? 1 : entry.Flags & Ravidoro::tfBlankValue ? 2 : 0;
  params.push_back("cleanmode:" + std::to_string(cleanMode));
  return params;
}

void TRQPMostRecentlyUsed::ScanArea(int index) {
  if (index < 0 || index > 3) return;
  static constexpr int kDetail[] = {203, 204, 201, 202};
  static constexpr int kList[] = {103, 104, 101, 102};
  const std::string iconFile = Zvgraphics::FileNameByID(kDetail[index], 13);
  for (const TMRUListEntry& entry : Entries(index)) {
    if (!ScanStep()) return;
    if (entry.TargetType != Ravidoro::ttFile) continue;
    std::string path;
    if (index == kOpenOffice) {
      if (entry.SourceType != Ravidoro::stProfileFile) continue;
      path = Encodedecode::UrlDecode(entry.SourceData.Text);
    } else {
      if (!IsRegistrySource(entry.SourceType)) continue;
      path = index == kOffice ? Stringhelper::ParamX(entry.Text, 2, "*") : entry.Text;
    }
    if (path.empty()) continue;
    if (Zvregistry::FileOrDirExists(path, true) != 1 || !Zvregistry::FileIsOnFixedDrive(path, false)) continue;
    AddProblem(index + 1, index, kList[index], iconFile, "#caption#", Params(entry, index + 1, path));
  }
}

bool TRQPMostRecentlyUsed::FixProblem(TSweepError& problem) {
  if (problem.ProblemType == 2) {
    if (!OpenOfficePlugin || !OpenOfficePlugin->DeleteEntry(problem.MissingFile)) return false;
    profileFixes_.push_back(&problem);
    return true;
  }
  if (problem.ProblemType != 1 && problem.ProblemType != 3 && problem.ProblemType != 4) return false;
  const TRegistryTarget target = GetRegistryTarget(problem, "existingkey", "existingvalue");
  const long long cleanMode = NumberOf(ExpandTemplate("#cleanmode#", problem.Params));
  if (Ravidoro::TTCPlugin* finish = FixHistoryPlugin(problem);
      finish && std::find(FinishList.begin(), FinishList.end(), finish) == FinishList.end())
    FinishList.push_back(finish);
  switch (cleanMode) {
    case 1: return DeleteRegistryValue(target.Root, target.KeyPath, target.ValueName, target.View);
    case 2:
      CleanStep("Deleting registry value:",
                target.KeyPath + " - " + (target.ValueName.empty() ? std::string("(Default value)") : target.ValueName));
      return Zvregistry::SetRegStringValue(target.Root, target.KeyPath, target.ValueName, std::string(), target.View);
    default: return false;  // its plug-in names no way to clean it: it stays open
  }
}

void TRQPMostRecentlyUsed::Clean() {
  FinishList.clear();
  profileFixes_.clear();
  Errors.clear();
  TRQPlugin::Clean();
  for (Ravidoro::TTCPlugin* plugin : FinishList)
    if (!plugin->PostClean()) Errors.push_back(plugin->Name() + ": its history list could not be tidied");
  if (OpenOfficePlugin && !OpenOfficePlugin->Save()) {
    Errors.push_back(OpenOfficePlugin->LastError());
    // The entries are still in the file: their problems stay open.
    auto& problems = SweepErrors();
    for (std::size_t i = 0; i < problems.size(); ++i)
      if (std::find(profileFixes_.begin(), profileFixes_.end(), problems[i].get()) != profileFixes_.end())
        SetFixed(i, false);
  }
}

}  // namespace Linkrit
