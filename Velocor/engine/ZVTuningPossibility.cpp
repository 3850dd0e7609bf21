#include "Velocor/engine/ZVTuningPossibility.h"

#include "Outside/Corekit/Encodedecode.h"
#include "Outside/Corekit/Stringhelper.h"
#include "Outside/Corekit/Zvgraphics.h"
#include "Outside/Corekit/Zvhelper.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Velocor/engine/ZVTuningPossibilityScanner.h"

namespace {
constexpr int kGraphicsCategoryIcons = 34;
constexpr int kDefaultHeaderGraphic = 2090;
constexpr const char* kCrLf = "\r\n";
// A data file of the engine is a page or a table; anything far larger is not one.
constexpr std::size_t kMaxDataFileBytes = std::size_t{16} << 20;

// Resource texts of the page.
constexpr const char* rsRecommendationHeading = "Zelvo Velocor recommendation";
constexpr const char* rsSettingsHeading = "Possible settings";
}  // namespace

std::string HtmlEscape(const std::string& text) { return Stringhelper::HtmlEscape(text); }

std::string FillPlaceholder(std::string Text, const std::string& Placeholder, const std::string& Value) {
  const std::size_t at = Text.find(Placeholder);
  if (at != std::string::npos) Text.replace(at, Placeholder.size(), Value);
  return Text;
}

std::string HtmlEscapeMultiline(const std::string& text) {
  const std::string escaped = HtmlEscape(text);
  std::string out;
  out.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '\r' || escaped[i] == '\n') {
      out += "<br>";
      if (escaped[i] == '\r' && i + 1 < escaped.size() && escaped[i + 1] == '\n') ++i;
    } else {
      out += escaped[i];
    }
  }
  return out;
}

// ---- icon image list -------------------------------------------------------------------------

int TZVIconImageList::Add(const std::string& FileName, int IconIndex) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (win::NamesEqual(entries_[i].FileName, FileName) && entries_[i].IconIndex == IconIndex)
      return static_cast<int>(i);
  entries_.push_back(TEntry{FileName, IconIndex});
  return static_cast<int>(entries_.size() - 1);
}

int TZVIconImageList::Count() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(entries_.size());
}

std::optional<TZVIconImageList::TEntry> TZVIconImageList::Get(int Index) const {
  std::lock_guard lock(mutex_);
  if (Index < 0 || Index >= static_cast<int>(entries_.size())) return std::nullopt;
  return entries_[static_cast<std::size_t>(Index)];
}

void TZVIconImageList::Clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

TZVIconImageList& ZVBigIcons() {
  static TZVIconImageList list;
  return list;
}

// ---- info box --------------------------------------------------------------------------------

void TZVInfoBoxGenerator::AddRow(const std::string& Caption, const std::string& Value) {
  entries_.push_back(TEntry{Caption, Value});
}

void TZVInfoBoxGenerator::GetHTML(std::string& Html) const {
  Html += "<div>";
  Html += kCrLf;
  Html += "<table class=\"infotable\">";
  Html += kCrLf;
  for (const auto& e : entries_) {
    Html += "<tr>";
    Html += kCrLf;
    Html += "<th>" + e.Caption + "</th>" + kCrLf;
    Html += "<td>" + e.Value + "</td>" + kCrLf;
    Html += "</tr>";
  }
  Html += "</table>";
  Html += kCrLf;
  Html += "</div>";
  Html += kCrLf;
}

// ---- possibility base ------------------------------------------------------------------------

TZVTuningPossibilityBase::TZVTuningPossibilityBase(std::shared_ptr<IZVTuningPossibilityAreaScan> Area_,
                                                   std::string Id, std::string SubId, std::string Category,
                                                   std::uint8_t Kind)
    : Area(std::move(Area_)), Id_(std::move(Id)), SubId_(std::move(SubId)), Category_(std::move(Category)),
      Kind_(Kind) {}

std::string TZVTuningPossibilityBase::GetRegistryValueName() {
  return (Area ? Area->GetName() : std::string()) + ":" + Id_ + ":" + SubId_;
}

std::uint8_t TZVTuningPossibilityBase::GetListIcon(int& ImageId, HICON& Icon) {
  ImageId = 0;
  Icon = nullptr;
  return 0;
}

std::string TZVTuningPossibilityBase::HeaderImageAddress(std::uint8_t result, const std::string& Source,
                                                         int ImageId) {
  const auto defaultPicture = [] {
    const std::string file = Zvgraphics::FileNameByID(kDefaultHeaderGraphic, kGraphicsCategoryIcons);
    return file.empty() ? std::string() : "zelvo://data/" + file;
  };
  switch (result) {
    case 0: return defaultPicture();
    case 1: {
      // A graphic the catalogue lacks would be a broken picture on the page: the default stands in.
      const std::string file = Zvgraphics::FileNameByID(ImageId, kGraphicsCategoryIcons);
      return file.empty() ? defaultPicture() : "zelvo://iconloader/" + Encodedecode::UrlEncode(file) + "?48";
    }
    case 3: return Source;
    case 4: return "zelvo://iconloader/" + Encodedecode::UrlEncode(Source) + "?48";
    case 5: return "zelvo://imageid/" + std::to_string(ImageId);
    default: return {};
  }
}

std::string TZVTuningPossibilityBase::GetHTML() {
  std::string source;
  int imageId = 0;
  const std::uint8_t iconKind = GetHeaderIcon(source, imageId);
  // The address lands in an attribute, and results 3 and 4 carry a text from outside.
  const std::string address = HtmlEscape(HeaderImageAddress(iconKind, source, imageId));

  std::string html;
  html += "<div id=\"header\">";
  html += "<table class=\"headerTable\"><tr>";
  html += "<td class=\"headerIcon\"><img src=\"" + address + "\" width=\"48\" height=\"48\"></td>";
  // The title cell is closed by the row and the table, as the page has always done.
  html += "<td class=\"headerText\" width=\"100%\">" + HtmlEscape(GetTitle()) + "</tr></table>";
  if (InfoBox.Count() > 0) {
    html += "<div id=\"infobox\">";
    html += kCrLf;
    InfoBox.GetHTML(html);
    html += "</div>";
  }
  html += "<div id=\"description\">" + GetDescriptionHTML() + "</div>";
  html += "</div>";

  html += "<div id=\"content\">";
  html += IsRecommendationHidden() ? "<div id=\"recommendation\" style=\"display:none\">"
                                   : "<div id=\"recommendation\">";
  html += std::string("<h2>") + rsRecommendationHeading + "</h2>" + GetRecommendationHTML() + "</div>";
  html += IsSettingsHidden() ? "<div id=\"settings\" style=\"display:none\">" : "<div id=\"settings\">";
  const std::string settings = GetSettingsHTML();
  if (!settings.empty()) html += std::string("<h2 style=\"display:none\">") + rsSettingsHeading + "</h2>" + settings;
  html += "</div>";
  html += "</div>";
  return html;
}

bool TZVTuningPossibilityBase::IsHidden() {
  win::DWORD v = 0;
  return Zvregistry::GetProductRegDWORDValue(kHiddenStore, GetRegistryValueName(), v) && v != 0;
}

void TZVTuningPossibilityBase::SetHidden(bool Value) {
  Zvregistry::SetProductRegDWORDValue(kHiddenStore, GetRegistryValueName(), Value ? 1 : 0, true, false, false);
}

bool TZVTuningPossibilityBase::IsIgnored() {
  TDateTime until = 0;
  if (!Zvregistry::GetProductRegDateTimeValue(kIgnoreStore, GetRegistryValueName(), until)) return false;
  return Corekit::Now() < until;
}

void TZVTuningPossibilityBase::SetIgnored(bool Value, TDateTime Until) {
  const TDateTime stored = !Value ? 0.0 : (Until != 0 ? Until : kIgnoredForGood);
  Zvregistry::SetProductRegDateTimeValue(kIgnoreStore, GetRegistryValueName(), stored, true, false, false);
}

// ---- area base -------------------------------------------------------------------------------

bool TZVTuningPossibilityAreaScanBase::Scan() {
  DoScan();
  return true;
}

std::shared_ptr<IZVTuningPossibility> TZVTuningPossibilityAreaScanBase::GetItem(int Index) {
  if (Index < 0 || Index >= GetCount()) return nullptr;
  return Possibilities_[static_cast<std::size_t>(Index)];
}

void TZVTuningPossibilityAreaScanBase::AddPossibility(std::shared_ptr<IZVTuningPossibility> Possibility) {
  if (Possibility) Possibilities_.push_back(std::move(Possibility));
}

bool TZVTuningPossibilityAreaScanBase::IsStopRequested() { return Scanner_ && Scanner_->StopRequested(); }

std::shared_ptr<IZVTuningPossibilityAreaScan> TZVTuningPossibilityAreaScanBase::Self() {
  return shared_from_this();
}

std::optional<std::string> TZVTuningPossibilityAreaScanBase::LoadDataFile(const std::string& relativePath) {
  auto fail = [&](const std::string& why) {
    Corekit::Log("area \"" + Name_ + "\" yields nothing: data file " + relativePath + " " + why);
    return std::nullopt;
  };
  for (const auto& part : win::SplitString(relativePath, '/'))
    if (part.empty() || part == "." || part == "..") return fail("is not a plain relative path");
  // The machine hands the data folder out as a host folder; the file is read by its Windows name.
  std::string text;
  const std::string file = win::WinPathFromHostPath(win::machine::DataFolder() / relativePath);
  const win::DWORD rc = Zvhelper::ReadWholeFile(file, kMaxDataFileBytes, text);
  if (rc == win::ERROR_FILE_NOT_FOUND || rc == win::ERROR_PATH_NOT_FOUND) return fail("is missing");
  if (rc == win::ERROR_BAD_FORMAT) return fail("is too large");
  if (rc != win::ERROR_SUCCESS) return fail("could not be read (error " + std::to_string(rc) + ")");
  if (text.empty()) return fail("is empty");
  if (!win::IsValidUtf8(text)) return fail("is not UTF-8 text");
  return text;
}

void TZVTuningPossibilityAreaScanBase::DataFileMalformed(const std::string& relativePath, const std::string& reason) {
  Corekit::Log("area \"" + Name_ + "\" yields nothing: data file " + relativePath + " is malformed: " + reason);
}
