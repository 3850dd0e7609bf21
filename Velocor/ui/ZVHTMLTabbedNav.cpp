#include "Velocor/ui/ZVHTMLTabbedNav.h"

#include <stdexcept>
#include <utility>

#include <QApplication>
#include <QThread>
#include <QTimer>


#include "Units/ZVExceptionHandler.h"
#include "Units/ZVPluggableHTTPHandlerQt.h"
#include "Velocor/ui/ZVXslTransform.h"

using namespace ZVHTMLNavDataBinding;

namespace {

bool OnMainThread() { return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread(); }

bool ReadZelvoURL(const std::string& url, std::string& content) {
  const Units::TZelvoAnswer answer = Units::AnswerZelvoRequest(url);
  if (answer.Error != QWebEngineUrlRequestJob::NoError) return false;
  content = answer.Data.toStdString();
  return true;
}

bool TopLevelNamed(const std::string& name) {
  if (!qApp) return false;
  const QString wanted = QString::fromStdString(name);
  for (QWidget* w : QApplication::topLevelWidgets())
    if (!wanted.isEmpty() && w->objectName() == wanted) return true;
  return false;
}

}  // namespace

// --- external objects -------------------------------------------------------------------------

void TZVPageExternal::PublishAccessKeys(const QString& keys) { accessKeys_ = keys.toUpper(); }

QString TZVHTMLTabbedNavEvents::HandleBeforeTabChange(const QString& oldTabName, const QString& newTabName,
                                                      const QString&, const QString&) {
  // The page's first activation ("NA": nothing selected before) mirrors the tab the page was
  // built with, and an echo of the window's own activation is already reported.
  if (oldTabName == "NA") return "true";
  auto& echoes = nav_.hostActivations_;
  if (!echoes.empty() && echoes.front() == newTabName.toStdString()) {
    echoes.pop_front();
    return "true";
  }
  bool allow = true;
  Units::GuardedCall([&] {
    if (nav_.NavOnBeforeTabChange) nav_.NavOnBeforeTabChange(nav_, oldTabName.toStdString(), newTabName.toStdString(), allow);
  });
  return allow ? "true" : "false";
}

void TZVHTMLTabbedNavEvents::HandleAfterTabChange(const QString& oldTabName, const QString& newTabName, const QString&,
                                                  const QString&) {
  // Inside the host's own activation the page's report changes nothing, nor does the page's
  // first activation (no tab before), which mirrors the tab it was built with.
  if (nav_.tabs_.UpdateDepth() == 1 || oldTabName.isEmpty()) return;
  Units::GuardedCall([&] {
    nav_.ActivateFromPage(oldTabName.toStdString(), newTabName.toStdString());
    if (nav_.NavOnAfterTabChange) nav_.NavOnAfterTabChange(nav_, oldTabName.toStdString(), newTabName.toStdString());
  });
}

void TZVHTMLTabbedNavEvents::HandleButtonClick(const QString& buttonName, const QString& action) {
  // Only the action a configured button carries runs, and only while it is enabled.
  TZVHTMLTabbedNavButton* button = nav_.buttons_.Find(buttonName.toStdString());
  if (!button || !button->Action() || !win::NamesEqual(button->Action()->Name, action.toStdString())) return;
  const TZVAction* run = button->Action();
  Units::GuardedCall([&] {
    if (run->IsEnabled() && run->Execute) run->Execute();
  });
}

void TZVHTMLTabbedNavEvents::OnDocumentLoaded() {
  nav_.navActive_ = true;
  nav_.RunQueue();
  nav_.SendChangesSinceBuild();
  Units::GuardedCall([&] {
    if (nav_.OnPageLoaded) nav_.OnPageLoaded();
  });
}

void TZVHTMLTabbedNavEvents::selectPrevControl() {
  Units::GuardedCall([&] {
    if (nav_.NavOnSelectPrevControl) nav_.NavOnSelectPrevControl(nav_);
  });
}

void TZVHTMLTabbedNavEvents::selectNextControl() {
  Units::GuardedCall([&] {
    if (nav_.NavOnSelectNextControl) nav_.NavOnSelectNextControl(nav_);
  });
}

// --- items ------------------------------------------------------------------------------------

void TZVHTMLTabbedNavCollectionItem::SetName(const std::string& value) {
  if (value == name_) return;
  if (TopLevelNamed(value) || NameTaken(value)) return;
  name_ = value;
}

bool TZVHTMLTabbedNavTab::NameTaken(const std::string& name) const {
  const TZVHTMLTabbedNavTab* other = nav_.tabs_.Find(name);
  return other && other != this;
}

bool TZVHTMLTabbedNavButton::NameTaken(const std::string& name) const {
  const TZVHTMLTabbedNavButton* other = nav_.buttons_.Find(name);
  return other && other != this;
}

void TZVHTMLTabbedNavTab::SetBoundControl(QWidget* control) {
  bound_ = control;
  if (control && name_.empty()) SetName(control->objectName().toStdString());
}

void TZVHTMLTabbedNavTab::SendUpdate() {
  nav_.SendPageScript("updateNavTab(" + JsonQuote(name_) + ", " + JsonQuote(Caption()) + ", " + (enabled_ ? "true" : "false") +
                      ", " + (visible_ ? "true" : "false") + ");");
}

void TZVHTMLTabbedNavTab::SetCaption(const std::string& value) {
  if (caption_ == value) return;
  caption_ = value;
  SendUpdate();
}

void TZVHTMLTabbedNavTab::SetEnabled(bool value) {
  if (enabled_ == value) return;
  enabled_ = value;
  SendUpdate();
}

void TZVHTMLTabbedNavTab::SetVisible(bool value) {
  if (visible_ == value) return;
  visible_ = value;
  SendUpdate();
}

void TZVHTMLTabbedNavTab::SetActive(bool value) {
  const bool activated = value && !active_;
  std::string previous;
  if (activated) {
    previous = nav_.GetActiveTabName();
    auto& tabs = nav_.tabs_;
    tabs.BeginUpdate();
    if (tabs.UpdateDepth() == 1)
      for (int i = 0; i < tabs.Count(); ++i)
        if (&tabs[i] != this) tabs[i].SetActive(false);
    tabs.EndUpdate();
    if (nav_.navActive_) {
      nav_.hostActivations_.push_back(name_);
      nav_.SendPageScript("setActiveTab(" + JsonQuote(name_) + ");");
    }
  }
  active_ = value;
  if (bound_ && bound_->isHidden() == value) {
    bound_->setVisible(value);
    if (value) bound_->raise();
  }
  // The page answers later; the window learns of its own change now.
  if (activated && nav_.tabs_.UpdateDepth() == 0) {
    bool allow = true;
    if (nav_.NavOnBeforeTabChange) nav_.NavOnBeforeTabChange(nav_, previous, name_, allow);
    if (nav_.NavOnAfterTabChange) nav_.NavOnAfterTabChange(nav_, previous, name_);
  }
}

void TZVHTMLTabbedNavTab::Assign(const TZVHTMLTabbedNavTab& other) {
  SetName(other.name_);
  caption_ = other.caption_;
  bound_ = other.bound_;
  appData_ = other.appData_;
  enabled_ = other.enabled_;
  visible_ = other.visible_;
}

std::string TZVHTMLTabbedNavButton::Caption() const {
  if (action_ && !action_->Caption.empty()) return action_->Caption;
  return caption_.empty() ? name_ : caption_;
}

void TZVHTMLTabbedNavButton::SetCaption(const std::string& value) {
  caption_ = value;
  if (action_) action_->Caption = value;
}

void TZVHTMLTabbedNavButton::SetHint(const std::string& value) {
  hint_ = value;
  if (action_) action_->Hint = value;
}

void TZVHTMLTabbedNavButton::Assign(const TZVHTMLTabbedNavButton& other) {
  action_ = other.action_;
  caption_ = other.caption_;
  IconWidth = other.IconWidth;
  IconHeight = other.IconHeight;
  IconSrc = other.IconSrc;
}

template <class Item>
Item& TZVHTMLTabbedNavCollection<Item>::Add() {
  items_.push_back(std::make_unique<Item>(nav_));
  Item& item = *items_.back();
  for (int n = Count();; ++n) {
    const std::string name = baseName_ + std::to_string(n);
    if (!Find(name) && !TopLevelNamed(name)) {
      item.name_ = name;
      break;
    }
  }
  return item;
}

template <class Item>
Item* TZVHTMLTabbedNavCollection<Item>::Find(const std::string& name) const {
  for (const auto& item : items_)
    if (item->Name() == name) return item.get();
  return nullptr;
}

template class TZVHTMLTabbedNavCollection<TZVHTMLTabbedNavTab>;
template class TZVHTMLTabbedNavCollection<TZVHTMLTabbedNavButton>;

// --- the tab bar ------------------------------------------------------------------------------

TZVHTMLTabbedNav::TZVHTMLTabbedNav(std::unique_ptr<TBrowserView> browser)
    : browser_(std::move(browser)),
      events_(std::make_unique<TZVHTMLTabbedNavEvents>(*this)),
      document_(NewNav()),
      tabs_(*this),
      buttons_(*this, "Button") {
  ReadURL = &ReadZelvoURL;
  queueTimer_ = new QTimer(browser_->Widget());
  queueTimer_->setSingleShot(true);
  queueTimer_->setInterval(10);
  QObject::connect(queueTimer_, &QTimer::timeout, browser_->Widget(), [this] { RunQueue(); });
  browser_->SetExternal(events_.get());
}

TZVHTMLTabbedNav::~TZVHTMLTabbedNav() = default;

void TZVHTMLTabbedNav::SetNavActive(bool value) {
  if (!value) {
    navActive_ = false;
    return;
  }
  if (!navActive_) ShowNavigation();
}

void TZVHTMLTabbedNav::ShowNavigation() {
  const std::string html = BuildNavigation();
  const std::string base = !NavSourceDir.empty() ? NavSourceDir : NavXSLURL;
  browser_->LoadHtml(QString::fromStdString(html), QUrl(QString::fromStdString(base)));
}

std::string TZVHTMLTabbedNav::Load(const std::string& url, const std::string& text, const char* what) {
  if (url.empty()) return text;
  std::string content;
  if (!ReadURL || !ReadURL(url, content)) throw std::runtime_error(std::string("The tab bar's ") + what + " cannot be read from " + url);
  return content;
}

std::string TZVHTMLTabbedNav::BuildNavigationXML() {
  std::string error;
  TXMLNavType nav = GetNav(Load(NavXMLURL, NavXMLText, "template"), error);
  if (!nav.Assigned()) throw std::runtime_error("The tab bar's template cannot be read: " + error);
  document_ = nav;
  TXMLPathsType paths = nav.Get_Paths();
  const std::pair<const char*, const std::string*> hosts[] = {
      {"DataDir", &NavDataDir}, {"SourceDir", &NavSourceDir}, {"IMGDir", &NavImgDir}};
  for (const auto& [id, href] : hosts) {
    TXMLPathType path = paths.Find(id);
    if (!path.Assigned())
      throw std::runtime_error(std::string("\"") + id + "\" is not defined in \"Paths\" section of Template XML");
    path.Set_Href(*href);
  }
  TXMLLogoType logo = nav.Get_Header().Get_Logo();
  logo.Set_Title(NavLogoTitle);
  logo.Set_Name(NavLogoName);
  nav.Get_Style().Set_UIScheme(UIScheme ? UIScheme() : std::string("ui2000XP"));

  TXMLTabsType tabs = nav.Get_Tabs();
  tabs.Clear();
  builtActive_ = GetActiveTabName();
  tabs.Set_ActiveTabId(builtActive_);
  built_.clear();
  for (int i = 0; i < tabs_.Count(); ++i) {
    const TZVHTMLTabbedNavTab& item = tabs_[i];
    built_.push_back({item.Name(), item.Caption(), item.Enabled(), item.Visible()});
    TXMLTabType tab = tabs.Add();
    tab.Set_Caption(item.Caption());
    tab.Set_Id(item.Name());
    tab.Set_AppData(item.AppData());
    // Booleans go to the style sheet in lower case; captions and names keep theirs.
    tab.SetAttributeText("enabled", item.Enabled() ? "true" : "false");
    tab.SetAttributeText("visible", item.Visible() ? "true" : "false");
  }
  TXMLButtonsType buttons = nav.Get_Header().Get_Buttons();
  buttons.Clear();
  for (int i = 0; i < buttons_.Count(); ++i) {
    const TZVHTMLTabbedNavButton& item = buttons_[i];
    TXMLButtonType button = buttons.Add();
    button.Set_Id(item.Name());
    button.Set_Caption(item.Caption());
    button.Set_Hint(item.Hint());
    button.Set_Icon(item.IconSrc);
    button.Set_IconWidth(item.IconWidth);
    button.Set_IconHeight(item.IconHeight);
    if (item.Action()) button.Set_Action(item.Action()->Name);
  }
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>" + nav.XML();
}

std::string TZVHTMLTabbedNav::BuildNavigation() {
  const std::string xml = BuildNavigationXML();
  // The style sheet comes from its URL, or as text under the source folder's name.
  const std::string url = !NavXSLURL.empty() ? NavXSLURL : NavSourceDir + "TabbedNavigation.xsl";
  const std::string text = NavXSLText;
  return TransformXml(xml, url, [&](const std::string& at, std::string& bytes) {
    if (NavXSLURL.empty() && at == url) {
      bytes = text;
      return true;
    }
    return ReadURL && ReadURL(at, bytes);
  });
}

void TZVHTMLTabbedNav::SendChangesSinceBuild() {
  for (const TBuiltTab& was : std::exchange(built_, {})) {
    TZVHTMLTabbedNavTab* tab = tabs_.Find(was.Name);
    if (tab && (tab->Caption() != was.Caption || tab->Enabled() != was.Enabled || tab->Visible() != was.Visible))
      tab->SendUpdate();
  }
  const std::string active = GetActiveTabName();
  if (!active.empty() && active != std::exchange(builtActive_, {})) {
    hostActivations_.push_back(active);
    SendPageScript("setActiveTab(" + JsonQuote(active) + ");");
  }
}

void TZVHTMLTabbedNav::ExecScript(const std::string& script) {
  if (!OnMainThread()) return;
  if (!navActive_ || !queue_.empty()) {
    queue_.push_back(script);
    return;
  }
  browser_->ExecScript(QString::fromStdString(script));
}

void TZVHTMLTabbedNav::SendPageScript(const std::string& script) {
  if (navActive_) ExecScript(script);
}

void TZVHTMLTabbedNav::RunQueue() {
  if (queue_.empty() || !navActive_) return;
  browser_->ExecScript(QString::fromStdString(queue_.front()));
  queue_.pop_front();
  if (!queue_.empty()) queueTimer_->start();
}

std::string TZVHTMLTabbedNav::GetActiveTabName() const {
  for (int i = 0; i < tabs_.Count(); ++i)
    if (tabs_[i].Active()) return tabs_[i].Name();
  return {};
}

void TZVHTMLTabbedNav::ChangeTabCaption(const std::string& tabName, const std::string& caption) {
  ExecScript("changeTabCaption(" + JsonQuote(tabName) + "," + JsonQuote(caption) + ")");
}

void TZVHTMLTabbedNav::ShowAccelChars(bool shown) { SendPageScript(shown ? "showAccelChars();" : "hideAccelChars();"); }

void TZVHTMLTabbedNav::ShowFocusRect(bool shown) { SendPageScript(shown ? "showFocusRect();" : "hideFocusRect();"); }

void TZVHTMLTabbedNav::ActivateFromPage(const std::string& oldTabName, const std::string& newTabName) {
  TZVHTMLTabbedNavTab* oldTab = tabs_.Find(oldTabName);
  TZVHTMLTabbedNavTab* newTab = tabs_.Find(newTabName);
  const bool switchControls =
      oldTab && newTab && oldTab->bound_ && newTab->bound_ && oldTab->bound_ != newTab->bound_;
  if (oldTab) {
    oldTab->active_ = false;
    if (switchControls) oldTab->bound_->hide();
  }
  if (newTab) {
    newTab->active_ = true;
    if (switchControls) {
      newTab->bound_->show();
      newTab->bound_->raise();
    }
  }
}
