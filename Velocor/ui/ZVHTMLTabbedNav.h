#pragma once
// TZVHTMLTabbedNav: the header of Velocor's window (logo, tool buttons, tabs) as an HTML page it
// makes itself. It fills the navigation template (ZVHTMLNavDataBinding.h) with its tabs, buttons,
// logo texts, paths and the UI scheme, transforms it with the tab-bar style sheet and loads the
// result into its browser. Page and window stay in step both ways: the page calls the tab bar's
// external object (TZVHTMLTabbedNavEvents), the tab bar sends the page script.
//
// Script the tab bar sends goes to the page only once the page has reported itself loaded
// (OnDocumentLoaded): ExecScript and changeTabCaption wait in a queue until then and run in
// order, 10 ms apart; setActiveTab, updateNavTab and the keyboard cues are skipped meanwhile,
// and once the page has loaded, the tabs that changed since the page was built are sent anew
// (their update, and the activation when another tab has become active), so page and window
// agree. Names and captions reach the page as JSON strings.
//
// Each tab is bound to a widget of the window, which it shows when it becomes active and hides
// when another does. Main thread only.
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "Velocor/ui/BrowserView.h"
#include "Velocor/ui/ZVActionList.h"
#include "Velocor/ui/ZVHTMLNavDataBinding.h"

class QTimer;
class TZVHTMLTabbedNav;

// A page's window.external: the base publishes the page's access keys (letters, upper case) so
// the host can route Alt and a letter without asking the engine whether the page took it.
class TZVPageExternal : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  const QString& AccessKeys() const { return accessKeys_; }
  bool HasAccessKey(QChar key) const { return !key.isNull() && accessKeys_.contains(key.toUpper()); }

 public slots:
  void PublishAccessKeys(const QString& keys);

 private:
  QString accessKeys_;
};

// The tab bar page's external object. Method names are the page's.
class TZVHTMLTabbedNavEvents : public TZVPageExternal {
  Q_OBJECT
 public:
  explicit TZVHTMLTabbedNavEvents(TZVHTMLTabbedNav& nav) : nav_(nav) {}

 public slots:
  // "true" or "false": whether the window lets the tab change.
  QString HandleBeforeTabChange(const QString& oldTabName, const QString& newTabName, const QString& oldTabAppData,
                                const QString& newTabAppData);
  void HandleAfterTabChange(const QString& oldTabName, const QString& newTabName, const QString& oldAppData,
                            const QString& newAppData);
  void HandleButtonClick(const QString& buttonName, const QString& action);
  void OnDocumentLoaded();
  void selectPrevControl();
  void selectNextControl();

 private:
  TZVHTMLTabbedNav& nav_;
};

class TZVHTMLTabbedNavCollectionItem {
 public:
  virtual ~TZVHTMLTabbedNavCollectionItem() = default;
  const std::string& Name() const { return name_; }
  // Refused (the name stays) when a top-level window of the application bears the name or
  // another item of the collection does.
  void SetName(const std::string& value);
  std::string DisplayName() const { return name_.empty() ? std::string("(unnamed)") : name_; }

 protected:
  explicit TZVHTMLTabbedNavCollectionItem(TZVHTMLTabbedNav& nav) : nav_(nav) {}
  virtual bool NameTaken(const std::string& name) const = 0;
  TZVHTMLTabbedNav& nav_;
  std::string name_;
  friend class TZVHTMLTabbedNav;
  template <class>
  friend class TZVHTMLTabbedNavCollection;
};

class TZVHTMLTabbedNavTab : public TZVHTMLTabbedNavCollectionItem {
 public:
  explicit TZVHTMLTabbedNavTab(TZVHTMLTabbedNav& nav) : TZVHTMLTabbedNavCollectionItem(nav) {}
  QWidget* BoundControl() const { return bound_; }
  // An unnamed tab takes the control's object name.
  void SetBoundControl(QWidget* control);
  // The stored caption, or the display name when it is empty.
  std::string Caption() const { return caption_.empty() ? DisplayName() : caption_; }
  void SetCaption(const std::string& value);
  const std::string& AppData() const { return appData_; }
  void SetAppData(const std::string& value) { appData_ = value; }
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool value);
  bool Visible() const { return visible_; }
  void SetVisible(bool value);
  bool Active() const { return active_; }
  // Activating makes every other tab inactive, reports the change at once (NavOnBeforeTabChange
  // and NavOnAfterTabChange, as a click would; the answer is not heeded) and tells the page,
  // whose echo of the change is then not reported again. The bound control follows.
  void SetActive(bool value);
  // Copies name, caption, bound control, app data, enabled and visible (not active).
  void Assign(const TZVHTMLTabbedNavTab& other);

 protected:
  bool NameTaken(const std::string& name) const override;

 private:
  void SendUpdate();
  QPointer<QWidget> bound_;
  std::string caption_, appData_;
  bool enabled_ = true, visible_ = true, active_ = false;
  friend class TZVHTMLTabbedNav;
  friend class TZVHTMLTabbedNavEvents;
};

class TZVHTMLTabbedNavButton : public TZVHTMLTabbedNavCollectionItem {
 public:
  explicit TZVHTMLTabbedNavButton(TZVHTMLTabbedNav& nav) : TZVHTMLTabbedNavCollectionItem(nav) {}
  const TZVAction* Action() const { return action_; }
  void SetAction(TZVAction* action) { action_ = action; }
  // The action's caption wins; else the stored caption, else the name. Setting also sets the
  // action's.
  std::string Caption() const;
  void SetCaption(const std::string& value);
  std::string Hint() const { return action_ && !action_->Hint.empty() ? action_->Hint : hint_; }
  void SetHint(const std::string& value);
  int IconWidth = 0;
  int IconHeight = 0;
  std::string IconSrc;
  // Copies action, caption, icon size and icon (not name and hint).
  void Assign(const TZVHTMLTabbedNavButton& other);

 protected:
  bool NameTaken(const std::string& name) const override;

 private:
  TZVAction* action_ = nullptr;
  std::string caption_, hint_;
};

template <class Item>
class TZVHTMLTabbedNavCollection;

template <class Item>
class TZVHTMLTabbedNavCollection {
 public:
  TZVHTMLTabbedNavCollection(TZVHTMLTabbedNav& nav, const char* baseName) : nav_(nav), baseName_(baseName) {}
  int Count() const { return static_cast<int>(items_.size()); }
  Item& operator[](int index) const { return *items_[static_cast<std::size_t>(index)]; }
  // A new item named base name + the item count (counted up until the name is free).
  Item& Add();
  void Clear() { items_.clear(); }
  // The first item of that name, compared case-sensitively; null for none.
  Item* Find(const std::string& name) const;
  void BeginUpdate() { ++updateDepth_; }
  void EndUpdate() { --updateDepth_; }
  int UpdateDepth() const { return updateDepth_; }

 private:
  TZVHTMLTabbedNav& nav_;
  const char* baseName_;
  std::vector<std::unique_ptr<Item>> items_;
  int updateDepth_ = 0;
};

class TZVHTMLTabbedNavTabCollection : public TZVHTMLTabbedNavCollection<TZVHTMLTabbedNavTab> {
 public:
  explicit TZVHTMLTabbedNavTabCollection(TZVHTMLTabbedNav& nav) : TZVHTMLTabbedNavCollection(nav, "NavTab") {}
  TZVHTMLTabbedNavTab* FindTab(const std::string& name) const { return Find(name); }
};
using TZVHTMLTabbedNavButtonCollection = TZVHTMLTabbedNavCollection<TZVHTMLTabbedNavButton>;

class TZVHTMLTabbedNav {
 public:
  // The tab bar shows its page in `browser`.
  explicit TZVHTMLTabbedNav(std::unique_ptr<TBrowserView> browser);
  ~TZVHTMLTabbedNav();
  TZVHTMLTabbedNav(const TZVHTMLTabbedNav&) = delete;
  TZVHTMLTabbedNav& operator=(const TZVHTMLTabbedNav&) = delete;

  TBrowserView& Browser() const { return *browser_; }
  QWidget* Widget() const { return browser_->Widget(); }
  TZVHTMLTabbedNavEvents& External() const { return *events_; }

  // True once the page has reported itself loaded. Setting it true builds the page and loads it
  // (the value itself stays false until the page reports); building raises std::runtime_error
  // with the reason when the template or style sheet cannot be had or transformed.
  bool NavActive() const { return navActive_; }
  void SetNavActive(bool value);

  std::string NavDataDir, NavSourceDir, NavImgDir;
  std::string NavXMLURL, NavXSLURL;
  std::string NavXMLText, NavXSLText;
  std::string NavLogoName, NavLogoTitle;
  TZVHTMLTabbedNavTabCollection& NavTabs() { return tabs_; }
  TZVHTMLTabbedNavButtonCollection& NavButtons() { return buttons_; }

  std::function<void(TZVHTMLTabbedNav& sender, const std::string& oldTabId, const std::string& newTabId, bool& allowChange)>
      NavOnBeforeTabChange;
  std::function<void(TZVHTMLTabbedNav& sender, const std::string& oldTabId, const std::string& newTabId)> NavOnAfterTabChange;
  std::function<void(TZVHTMLTabbedNav& sender)> NavOnSelectNextControl;
  std::function<void(TZVHTMLTabbedNav& sender)> NavOnSelectPrevControl;
  // Every report of a loaded page (OnDocumentLoaded), after the queue has started to run.
  std::function<void()> OnPageLoaded;
  // Reads a zelvo:// address for the template and style sheet: true with the content.
  std::function<bool(const std::string& url, std::string& content)> ReadURL;
  // The suite's UI scheme name for the template ("ui2000XP" when unset).
  std::function<std::string()> UIScheme;

  // Runs script in the page, or queues it until the page has reported itself loaded.
  void ExecScript(const std::string& script);
  // The name of the first active tab, "" when none is.
  std::string GetActiveTabName() const;
  // changeTabCaption for a tab: queued like ExecScript.
  void ChangeTabCaption(const std::string& tabName, const std::string& caption);
  // Keyboard cues, sent only while the page is loaded.
  void ShowAccelChars(bool shown);
  void ShowFocusRect(bool shown);
  // The filled template and the page it gives (BuildNavigation's two halves, for tests).
  std::string BuildNavigationXML();
  std::string BuildNavigation();
  // The navigation document of the last build (an empty nav before the first).
  ZVHTMLNavDataBinding::TXMLNavType NavDocument() const { return document_; }
  int QueuedScripts() const { return static_cast<int>(queue_.size()); }

 private:
  friend class TZVHTMLTabbedNavEvents;
  friend class TZVHTMLTabbedNavTab;
  friend class TZVHTMLTabbedNavButton;
  void ShowNavigation();
  void SendPageScript(const std::string& script);
  void RunQueue();
  void ActivateFromPage(const std::string& oldTabName, const std::string& newTabName);
  std::string Load(const std::string& url, const std::string& text, const char* what);

  std::unique_ptr<TBrowserView> browser_;
  std::unique_ptr<TZVHTMLTabbedNavEvents> events_;
  ZVHTMLNavDataBinding::TXMLNavType document_;
  TZVHTMLTabbedNavTabCollection tabs_;
  TZVHTMLTabbedNavButtonCollection buttons_;
  // The tabs as the last build wrote them, so the page can be brought up to date once loaded.
  struct TBuiltTab {
    std::string Name, Caption;
    bool Enabled, Visible;
  };
  std::vector<TBuiltTab> built_;
  // Tabs the window activated itself whose echo from the page is still to come.
  std::deque<std::string> hostActivations_;
  std::string builtActive_;
  void SendChangesSinceBuild();
  std::deque<std::string> queue_;
  QTimer* queueTimer_ = nullptr;
  bool navActive_ = false;
};
