#include "Velocor/ui/ZVOverviewPages.h"

#include <strings.h>

#include <algorithm>

#include "Velocor/ui/ZVOverviewDataBinding.h"
#include "Velocor/ui/ZVPageResources.h"
#include "Velocor/ui/ZVResourceStringsDataBinding.h"
#include "Velocor/ui/ZVXslTransform.h"

namespace {

constexpr const char* kResUrl = "zelvo://res/";
constexpr const char* kDataUrl = "zelvo://data/";
constexpr const char* kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

void EraseAll(std::string& text, const std::string& what) {
  for (std::size_t at; (at = text.find(what)) != std::string::npos;) text.erase(at, what.size());
}

void FillSummary(TXMLOptimizationSummary summary, const std::vector<TZVOptimizationCategory>& list,
                 const char* showFunction) {
  if (!summary.Assigned()) return;
  summary.Clear();
  int total = 0;
  for (const auto& c : list) {
    TXMLOptimizationCategory line = summary.Add();
    line.Set_Id(c.Id);
    line.Set_Caption(c.Caption);
    line.Set_IconSrc(c.IconSrc);
    line.Set_NofAdvices(c.NofAdvices);
    line.Set_OnClick(std::string("window.external.") + showFunction + "('" + c.Id + "');");
    total += c.NofAdvices;
  }
  summary.Set_TotalNofAdvices(total);
}

struct TCategoryRow {
  const char* Id;
  const char* Caption;
  const char* IconSrc;
};
constexpr TCategoryRow kQuickRows[] = {
    {"qoc_Startup", "System start", "ico_cat_startup_16x16.png"},
    {"qoc_Services", "Windows services", "ico_cat_services_16x16.png"},
    {"qoc_Internet", "Internet", "ico_cat_internet_16x16.png"},
    {"qoc_SystemSettings", "System settings", "ico_cat_systemsettings_16x16.png"},
    {"qoc_VisualEffects", "Visual effects", "ico_cat_visualeffects_16x16.png"},
};
constexpr TCategoryRow kAdvisorRows[] = {
    {"pac_Programs", "Programs not used", "ico_cat_programs_16x16.png"},
    {"pac_PerformanceReducingFunctionality", "Functions that negatively impact performance",
     "ico_cat_functionality_16x16.png"},
    {"pac_Hardware", "Hardware", "ico_cat_hardware_16x16.png"},
};

}  // namespace

TZVOverviewPages::TZVOverviewPages() = default;
TZVOverviewPages::~TZVOverviewPages() = default;

void TZVOverviewPages::AddQuickOptCategory(const std::string& Id, const std::string& Caption, int NofAdvices,
                                           const std::string& IconSrc) {
  quick_.push_back({Id, Caption, IconSrc, NofAdvices});
}

void TZVOverviewPages::AddPerfAdvisorCategory(const std::string& Id, const std::string& Caption, int NofAdvices,
                                              const std::string& IconSrc) {
  advisor_.push_back({Id, Caption, IconSrc, NofAdvices});
}

bool TZVOverviewPages::Cached(const std::string& Name, std::string& Content) const {
  for (const auto& [name, content] : cache_)
    if (strcasecmp(name.c_str(), Name.c_str()) == 0) {
      Content = content;
      return true;
    }
  return false;
}

bool TZVOverviewPages::GetResource(const std::string& Name, std::string& Content) {
  if (Cached(Name, Content)) return true;
  if (Name == kResourceStringsName) {
    // The texts' markup becomes the document's own elements.
    Content = std::string(kXmlDeclaration) + BuildOverviewResourceStrings();
    EraseAll(Content, "<![CDATA[");
    EraseAll(Content, "]]>");
  } else if (!ZVPageResources::LoadNamedResource(Name, Content)) {
    return false;
  }
  cache_.emplace_back(Name, Content);
  return true;
}

const TZVXslStyleSheet& TZVOverviewPages::StyleSheet(const std::string& Url) {
  auto& sheet = sheets_[Url];
  if (!sheet)
    sheet = std::make_unique<TZVXslStyleSheet>(Url, [this](const std::string& url, std::string& bytes) {
      // Only the res host: the pages' sheets include and read nothing else.
      const std::size_t prefix = std::char_traits<char>::length(kResUrl);
      return url.size() > prefix && strncasecmp(url.c_str(), kResUrl, prefix) == 0 &&
             GetResource(url.substr(prefix), bytes);
    });
  return *sheet;
}

bool TZVOverviewPages::PageListsAction(const std::string& Id) const {
  return std::any_of(pageActions_.begin(), pageActions_.end(), [&](const TZVPageAction& a) { return a.Id == Id; });
}

std::string TZVOverviewPages::GetPageXML() {
  pageActions_.clear();
  std::string bytes, error;
  if (!GetResource(showOverview_ ? "Overview.xml" : "Progress.xml", bytes)) return {};
  TXMLOverview root = GetOverview(TXMLDocument::LoadFromBytes(bytes, error));
  if (!root.Assigned()) return {};

  TXMLPaths paths = root.Get_Paths();
  if (TXMLPath p = paths.Find("SourceDir"); p.Assigned()) p.Set_Href(kResUrl);
  if (TXMLPath p = paths.Find("DataDir"); p.Assigned()) p.Set_Href(kDataUrl);
  if (TXMLLink l = root.Get_Links().Find("OverviewCSSLinkFontStyle"); l.Assigned())
    l.Set_Filename("OverviewFontStyle_" + UIScheme + ".css");

  if (showOverview_) {
    TXMLData data = root.Get_Data();
    FillSummary(data.Get_Item(0), quick_, "showQuickOptCategory");
    FillSummary(data.Get_Item(1), advisor_, "showPerfAdvisorCategory");
    TXMLActions actions = root.Get_Actions();
    actions.Clear();
    if (Actions) pageActions_ = Actions();
    for (const auto& a : pageActions_) {
      TXMLAction item = actions.Add();
      item.Set_Id(a.Id);
      item.Set_Caption(a.Caption);
      item.Set_Enabled(a.Enabled);
      item.Set_Visible(a.Visible);
    }
  }
  return root.XML();
}

std::string TZVOverviewPages::GetPageHTML() {
  const std::string xml = GetPageXML();
  if (xml.empty()) return kOverviewErrorPage;
  return StyleSheet(std::string(kResUrl) + (showOverview_ ? "Overview.xslt" : "Progress.xslt")).Transform(xml);
}

void FillOverviewCategories(TZVOverviewPages& Pages, const std::function<int(int List, int Index)>& Count) {
  Pages.ClearQuickOptCategories();
  Pages.ClearPerfAdvisorCategories();
  int i = 0;
  for (const auto& r : kQuickRows) Pages.AddQuickOptCategory(r.Id, r.Caption, Count(1, i++), r.IconSrc);
  i = 0;
  for (const auto& r : kAdvisorRows) Pages.AddPerfAdvisorCategory(r.Id, r.Caption, Count(2, i++), r.IconSrc);
}
