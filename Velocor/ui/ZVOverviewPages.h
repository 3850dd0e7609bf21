#pragma once
// The Overview tab's two pages and the resources of the zelvo://res/ host, without a window.
//
// GetPageHTML builds the progress page (ShowOverview false) or the overview page (true): it reads
// the page document (Overview.xml or Progress.xml), fills in the paths, the UI scheme's font style
// sheet and, for the overview, the category lines and the window's named actions, and transforms
// it with Overview.xslt or Progress.xslt. GetResource answers zelvo://res/<Name>: the generated
// resource-strings document, else the page resource of that name and type, less a byte-order
// mark; every answer is cached (names compared ignoring case) for the object's life, so a name
// answers the same bytes every time. Main thread only.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class TZVXslStyleSheet;

struct TZVOptimizationCategory {
  std::string Id;       // the category's enumeration name, "qoc_Services"
  std::string Caption;
  std::string IconSrc;  // below the data folder's "Pacemoor/"
  int NofAdvices = 0;
};

// One of the window's named actions, as it is when the page is built.
struct TZVPageAction {
  std::string Id;  // the action's name, "actQuickOptOptimizeAll"
  std::string Caption;
  bool Visible = true;
  bool Enabled = true;
};

// The captions of the window's actions that the overview page shows.
inline constexpr const char* kOptimizeAllCaption = "&Optimize all";
inline constexpr const char* kShowDetailsCaption = "Details";

constexpr const char* kOverviewErrorPage = "<html><body>error occured</body></html>";
constexpr const char* kResourceStringsName = "OverviewResourceStrings.xml";

class TZVOverviewPages {
 public:
  TZVOverviewPages();
  ~TZVOverviewPages();
  TZVOverviewPages(const TZVOverviewPages&) = delete;
  TZVOverviewPages& operator=(const TZVOverviewPages&) = delete;

  void AddQuickOptCategory(const std::string& Id, const std::string& Caption, int NofAdvices,
                           const std::string& IconSrc);
  void AddPerfAdvisorCategory(const std::string& Id, const std::string& Caption, int NofAdvices,
                              const std::string& IconSrc);
  void ClearQuickOptCategories() { quick_.clear(); }
  void ClearPerfAdvisorCategories() { advisor_.clear(); }
  int QuickOptCategoryCount() const { return static_cast<int>(quick_.size()); }
  int PerfAdvisorCategoryCount() const { return static_cast<int>(advisor_.size()); }
  TZVOptimizationCategory GetQuickOptCategory(int Index) const { return quick_.at(static_cast<std::size_t>(Index)); }
  TZVOptimizationCategory GetPerfAdvisorCategory(int Index) const {
    return advisor_.at(static_cast<std::size_t>(Index));
  }

  bool ShowOverview() const { return showOverview_; }
  void SetShowOverview(bool v) { showOverview_ = v; }

  // The enumeration name of the suite's UI scheme ("ui2000XP", "uiVista").
  std::string UIScheme = "ui2000XP";
  // The window's named actions, each up to date, in the window's order (overview page only).
  std::function<std::vector<TZVPageAction>()> Actions;

  // The page's UTF-8 HTML; kOverviewErrorPage when the page document is missing. A style sheet
  // that does not parse or transform raises EXslTransformError.
  std::string GetPageHTML();
  // The filled page document's XML text (root element, no declaration), as it goes to the
  // transform; empty when the page document is missing.
  std::string GetPageXML();
  // The content of zelvo://res/<Name>; false when there is no such resource (nothing is cached).
  bool GetResource(const std::string& Name, std::string& Content);
  // The actions the last page built lists (none on the progress page): what its script may ask
  // the window to execute.
  const std::vector<TZVPageAction>& PageActions() const { return pageActions_; }
  bool PageListsAction(const std::string& Id) const;
  // The compiled style sheet at a zelvo://res/ URL, made once.
  const TZVXslStyleSheet& StyleSheet(const std::string& Url);

 private:
  bool Cached(const std::string& Name, std::string& Content) const;

  std::vector<TZVOptimizationCategory> quick_, advisor_;
  bool showOverview_ = false;
  std::vector<TZVPageAction> pageActions_;
  std::vector<std::pair<std::string, std::string>> cache_;  // insertion order
  std::map<std::string, std::unique_ptr<TZVXslStyleSheet>> sheets_;
};

// Fills both category lists from a window's counts: the five quick and three advisor categories
// in enumeration order, with their captions and icons. `Count(list, index)`: list 1 quick, 2 advisor.
void FillOverviewCategories(TZVOverviewPages& Pages, const std::function<int(int List, int Index)>& Count);
