#include "Velocor/ui/VelocorSnapshot.h"

#include <cstdio>
#include <memory>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include "Units/ZVDisplay.h"
#include "Velocor/ui/ufrmMain.h"

namespace {

constexpr int kLookEvery = 100;       // ms between two looks
constexpr int kAnswerWithin = 10000;  // ms a look waits for the pages' answers before it looks again
constexpr qint64 kDeadline = 120000;  // ms after which the picture is taken as it is

// A page's state as JSON: "waiting" names what is not there yet (the document, its fonts, a
// picture of an image or of a background; a picture that failed counts as there), "painted" says
// that the page has drawn two frames since it was last found ready and nothing in it has changed
// since, and "tabs" gives the class of each header tab.
const char* kPageState = R"JS((function () {
  var z = window.__zelvoSnapshot;
  if (!z) {
    z = window.__zelvoSnapshot = {pictures: {}, asked: false, painted: false};
    new MutationObserver(function () { z.asked = false; z.painted = false; })
        .observe(document.documentElement, {subtree: true, childList: true, attributes: true, characterData: true});
  }
  var waiting = '';
  if (document.readyState !== 'complete') waiting = 'the document';
  else if (document.fonts && document.fonts.status !== 'loaded') waiting = 'its fonts';
  function picture(url) {
    if (waiting || !url) return;
    var img = z.pictures[url];
    if (!img) {
      img = new Image();
      img.src = url;
      z.pictures[url] = img;
    }
    if (!img.complete) waiting = 'the picture ' + url;
  }
  var all = document.getElementsByTagName('*');
  for (var i = 0; i < all.length && !waiting; i++) {
    var e = all[i];
    if (e.tagName === 'IMG' && e.getAttribute('src') && !e.complete) waiting = 'the picture ' + e.src;
    var background = getComputedStyle(e).backgroundImage, found, urls = /url\(\s*["']?([^"')]*)["']?\s*\)/g;
    while (background && background !== 'none' && (found = urls.exec(background))) picture(found[1]);
  }
  var tabs = {}, cells = document.querySelectorAll('#Tabs td[active]');
  for (var j = 0; j < cells.length; j++) tabs[cells[j].id] = cells[j].className;
  if (waiting) {
    z.asked = false;
    z.painted = false;
  } else if (!z.asked) {
    z.asked = true;
    requestAnimationFrame(function () { requestAnimationFrame(function () { if (z.asked) z.painted = true; }); });
  }
  return JSON.stringify({waiting: waiting, painted: z.painted, tabs: tabs});
})())JS";

struct TSnapshot {
  std::string File;
  bool Scanned = false;
  bool Taken = false;
  QElapsedTimer Since;
  int Look = 0;          // the look under way; answers of an earlier one are not counted
  QImage Last;           // the picture of the last look that found everything ready
  std::string Waiting;   // what the last look found not ready
};

const char* RoleName(TBrowserRole role) {
  switch (role) {
    case TBrowserRole::TabBar: return "the header";
    case TBrowserRole::Overview: return "the overview page";
    case TBrowserRole::InfoBox: return "the info box";
    case TBrowserRole::Details: return "the details page";
  }
  return "a page";
}

bool HasRows(TfrmMain& window) {
  for (QTreeWidgetItemIterator it(window.PossibilityTree()); *it; ++it)
    if ((*it)->flags() & Qt::ItemIsSelectable) return true;
  return false;
}

// What the window itself still waits for: "" when nothing.
std::string WindowWaiting(TfrmMain& window) {
  if (!window.TabBarLoaded()) return "the header";
  if (window.TabBar().QueuedScripts() > 0) return "the header's scripts";
  if (window.ListMode() == 0) return window.OverviewLoaded() ? "" : "the overview page";
  if (HasRows(window) && (!window.SelectedPossibility() || !window.DetailsLoaded())) return "the details page";
  return "";
}

// The class a header tab shows when it shows the window's state of it.
bool ShowsTab(const TZVHTMLTabbedNavTab& tab, const QString& shown) {
  if (tab.Active()) return shown == "nav_tab_selected";
  if (!tab.Enabled()) return shown == "nav_tab_disabled";
  return shown == "nav_tab_normal" || shown == "nav_tab_hover";
}

// What a page's answer says is not ready: "" when nothing.
std::string PageWaiting(TfrmMain& window, TBrowserRole role, const QVariant& answer) {
  const QJsonObject state = QJsonDocument::fromJson(answer.toString().toUtf8()).object();
  const std::string name = RoleName(role);
  if (state.isEmpty()) return name;
  if (const QString waiting = state.value("waiting").toString(); !waiting.isEmpty())
    return name + ": " + waiting.toStdString();
  if (role == TBrowserRole::TabBar) {
    const QJsonObject tabs = state.value("tabs").toObject();
    TZVHTMLTabbedNavTabCollection& model = window.TabBar().NavTabs();
    for (int i = 0; i < model.Count(); ++i)
      if (!ShowsTab(model[i], tabs.value(QString::fromStdString(model[i].Name())).toString()))
        return name + ": the tab " + model[i].Name() + " as the window has it";
  }
  if (!state.value("painted").toBool()) return name + ": a frame drawn";
  return "";
}

// Ends the event loop with `code`; when none runs yet, as soon as one does.
void EndEventLoop(int code) {
  if (QThread::currentThread()->loopLevel() > 0) {
    QApplication::exit(code);
    return;
  }
  QTimer::singleShot(0, qApp, [code] { EndEventLoop(code); });
}

void Save(const std::shared_ptr<TSnapshot>& s, const QImage& picture) {
  s->Taken = true;
  EndEventLoop(Units::SaveSnapshot(picture, s->File, "Velocor") ? 0 : 1);
}

void Look(TfrmMain& window, const std::shared_ptr<TSnapshot>& s);

// Looks again in a while; `waiting` says why.
void LookAgain(TfrmMain& window, const std::shared_ptr<TSnapshot>& s, const std::string& waiting) {
  s->Waiting = waiting;
  QTimer::singleShot(kLookEvery, &window, [&window, s] { Look(window, s); });
}

// All pages answered with nothing to wait for: the picture, once it stays the same.
void Decide(TfrmMain& window, const std::shared_ptr<TSnapshot>& s, const std::string& waiting) {
  if (!waiting.empty()) {
    s->Last = QImage();
    return LookAgain(window, s, waiting);
  }
  const QImage picture = window.grab().toImage();
  if (!s->Last.isNull() && picture == s->Last) return Save(s, picture);
  s->Last = picture;
  LookAgain(window, s, "a picture that stays the same");
}

void Look(TfrmMain& window, const std::shared_ptr<TSnapshot>& s) {
  if (s->Taken) return;
  if (s->Since.elapsed() > kDeadline) {
    std::fprintf(stderr, "Velocor: the snapshot is taken without waiting longer for %s\n", s->Waiting.c_str());
    Save(s, window.grab().toImage());
    return;
  }
  const int look = ++s->Look;
  if (std::string waiting = WindowWaiting(window); !waiting.empty()) return Decide(window, s, waiting);
  std::vector<TBrowserRole> shown;
  for (TBrowserRole role : {TBrowserRole::TabBar, TBrowserRole::Overview, TBrowserRole::InfoBox, TBrowserRole::Details})
    if (window.Browser(role).Widget()->isVisibleTo(&window)) shown.push_back(role);
  struct TAnswers {
    std::size_t Pending;
    std::string Waiting;
  };
  if (shown.empty()) return Decide(window, s, "");
  auto answers = std::make_shared<TAnswers>(TAnswers{shown.size(), {}});
  for (TBrowserRole role : shown)
    window.Browser(role).Evaluate(kPageState, [&window, s, look, answers, role](const QVariant& answer) {
      if (s->Taken || look != s->Look) return;
      if (answers->Waiting.empty()) answers->Waiting = PageWaiting(window, role, answer);
      if (--answers->Pending == 0) Decide(window, s, answers->Waiting);
    });
  // A page that never answers (its document went meanwhile) does not stop the looking.
  QTimer::singleShot(kAnswerWithin, &window, [&window, s, look, answers] {
    if (s->Taken || look != s->Look || answers->Pending == 0) return;
    ++s->Look;
    LookAgain(window, s, "an answer of every page");
  });
}

std::shared_ptr<TSnapshot> NewSnapshot(const std::string& file) {
  auto s = std::make_shared<TSnapshot>();
  s->File = file;
  s->Since.start();
  return s;
}

}  // namespace

void ArmSnapshot(TfrmMain& window, const std::string& file) {
  auto s = NewSnapshot(file);
  window.OnScanHandled = [&window, s] {
    if (s->Scanned || window.LastScanAborted()) return;
    s->Scanned = true;
    s->Since.start();  // the time to wait counts from the scan's end
    Look(window, s);
  };
}

void TakeSnapshotWhenLoaded(TfrmMain& window, const std::string& file) {
  auto s = NewSnapshot(file);
  s->Scanned = true;
  Look(window, s);
}
