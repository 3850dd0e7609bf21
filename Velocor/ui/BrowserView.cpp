#include "Velocor/ui/BrowserView.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include <QChildEvent>
#include <QFile>
#include <QKeyEvent>
#include <QMetaMethod>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>

#include "Units/ZVExceptionHandler.h"

namespace {

// window.external as the page sees it: one function per host slot, each answering a Promise.
// Calls made before the channel is up wait in order and go out as soon as it is.
QString ExternalShim(const QStringList& methods) {
  QString list;
  for (const QString& m : methods) list += (list.isEmpty() ? "'" : ",'") + m + "'";
  return "(function(){var api=null,queue=[],ext={};"
         "function call(n,a){return new Promise(function(ok,fail){var run=function(){var f=api[n];"
         "if(typeof f!=='function'){fail(new Error('no such method: '+n));return;}"
         "f.apply(api,a.concat([function(r){ok(r);}]));};if(api)run();else queue.push(run);});}"
         "[" + list + "].forEach(function(n){ext[n]=function(){return call(n,Array.prototype.slice.call(arguments).map(String));};});"
         "try{Object.defineProperty(window,'external',{value:ext,configurable:true,writable:true});}catch(e){window.external=ext;}"
         "function connect(){if(typeof qt==='undefined'||!qt.webChannelTransport){setTimeout(connect,5);return;}"
         "new QWebChannel(qt.webChannelTransport,function(c){api=c.objects.external;queue.splice(0).forEach(function(f){f();});});}"
         "connect();})();";
}

// A keyboard-facing page tells its host which access keys it has, again whenever they change;
// zelvoAccessKey runs one (the host decides, as the engine cannot say whether a page took a key).
const char* kAccessKeys =
    "(function(){var last=null;"
    "function keys(){var s='';var all=document.querySelectorAll('[accesskey]');for(var i=0;i<all.length;i++){"
    "var k=(all[i].getAttribute('accesskey')||'').charAt(0).toUpperCase();if(k&&s.indexOf(k)<0)s+=k;}return s;}"
    "function publish(){var k=keys();if(k===last)return;last=k;"
    "if(window.external&&typeof window.external.PublishAccessKeys==='function')window.external.PublishAccessKeys(k);}"
    "window.zelvoAccessKey=function(key){var all=document.querySelectorAll('[accesskey]');for(var i=0;i<all.length;i++){"
    "var e=all[i];if((e.getAttribute('accesskey')||'').toUpperCase()===String(key).toUpperCase()){"
    "if(e.focus)e.focus();e.click();return true;}}return false;};"
    "publish();new MutationObserver(publish).observe(document.documentElement,"
    "{subtree:true,childList:true,characterData:true,attributes:true,attributeFilter:['accesskey']});})();";

// The public slots of an object's own classes (not QObject's).
QStringList HostMethods(const QObject& object) {
  QStringList names;
  const QMetaObject* meta = object.metaObject();
  for (int i = QObject::staticMetaObject.methodCount(); i < meta->methodCount(); ++i) {
    const QMetaMethod m = meta->method(i);
    if (m.access() == QMetaMethod::Public && (m.methodType() == QMetaMethod::Slot || m.methodType() == QMetaMethod::Method))
      names << QString::fromLatin1(m.name());
  }
  names.removeDuplicates();
  return names;
}

QWebEngineScript Injected(const QString& name, const QString& source, QWebEngineScript::InjectionPoint at) {
  QWebEngineScript script;
  script.setName(name);
  script.setSourceCode(source);
  script.setInjectionPoint(at);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  return script;
}

// Refuses every request a page makes beyond what BrowserMayLoad allows.
class TRequestGate : public QWebEngineUrlRequestInterceptor {
 public:
  TRequestGate(QObject* parent, std::string folder) : QWebEngineUrlRequestInterceptor(parent), folder_(std::move(folder)) {}
  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    if (!BrowserMayLoad(info.requestUrl(), folder_)) info.block(true);
  }

 private:
  std::string folder_;
};

class TWebBrowserView;

// The web engine's page: alerts become page messages; navigation stays on the program's pages.
class TAlertPage : public QWebEnginePage {
 public:
  TAlertPage(QObject* parent, TBrowserView& view, std::string folder)
      : QWebEnginePage(parent), view_(view), folder_(std::move(folder)) {}

 protected:
  void javaScriptAlert(const QUrl&, const QString& msg) override {
    // The browser engine's own frames lie below: what a message raises goes to the policy here.
    Units::GuardedCall([&] {
      if (view_.OnPageMessage) view_.OnPageMessage(msg);
    });
  }
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override { return BrowserMayLoad(url, folder_); }
  // No page opens windows of its own.
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }

 private:
  TBrowserView& view_;
  std::string folder_;
};

bool IsRefresh(const QKeyEvent& key) {
  return key.key() == Qt::Key_F5 || key.key() == Qt::Key_Refresh ||
         (key.key() == Qt::Key_R && (key.modifiers() & Qt::ControlModifier)) || key.matches(QKeySequence::Refresh);
}

class TWebBrowserView : public QObject, public TBrowserView {
 public:
  TWebBrowserView(QWidget* parent, const TBrowserViewOptions& options) : view_(new QWebEngineView(parent)) {
    auto* page = new TAlertPage(view_, *this, options.FileFolder);
    page->setUrlRequestInterceptor(new TRequestGate(page, options.FileFolder));
    page->setAudioMuted(true);
    // Refresh never reaches the page, whichever way it is asked for.
    page->action(QWebEnginePage::Reload)->setEnabled(false);
    page->action(QWebEnginePage::ReloadAndBypassCache)->setEnabled(false);
    QWebEngineSettings* settings = page->settings();
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    settings->setAttribute(QWebEngineSettings::ShowScrollBars, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, true);
    if (!options.AllowSelection)
      page->scripts().insert(Injected(
          "zelvo-noselect",
          "(function(){var s=document.createElement('style');"
          "s.textContent='*{-webkit-user-select:none !important;user-select:none !important}';"
          "(document.head||document.documentElement).appendChild(s);})();",
          QWebEngineScript::DocumentReady));
    view_->setPage(page);
    view_->setContextMenuPolicy(Qt::NoContextMenu);
    view_->installEventFilter(this);
    QObject::connect(view_, &QWebEngineView::loadFinished, view_, [this](bool ok) {
      loading_ = false;
      // Script asked for while the page loaded runs in the page that came.
      for (const QString& code : std::exchange(pending_, {})) view_->page()->runJavaScript(code);
      Units::GuardedCall([&] {
        if (OnLoadFinished) OnLoadFinished(ok);
      });
    });
  }
  QWidget* Widget() override { return view_; }
  void LoadHtml(const QString& html, const QUrl& baseUrl) override {
    loading_ = true;
    view_->setHtml(html, baseUrl);
  }
  void Navigate(const QUrl& url) override {
    loading_ = true;
    view_->setUrl(url);
  }
  void ExecScript(const QString& code) override {
    if (loading_)
      pending_.push_back(code);
    else
      view_->page()->runJavaScript(code);
  }
  void Evaluate(const QString& code, std::function<void(const QVariant& value)> done) override {
    if (loading_) {
      done(QVariant());
      return;
    }
    // An answer that comes after this view has gone (the engine may still answer while the page
    // goes) is not handed on: its caller may be gone with it.
    std::weak_ptr<bool> alive = alive_;
    view_->page()->runJavaScript(code, [done = std::move(done), alive](const QVariant& value) {
      if (!alive.expired()) Units::GuardedCall([&] { done(value); });
    });
  }
  void SetExternal(QObject* object) override {
    QWebEnginePage* page = view_->page();
    if (!channel_) {
      channel_ = new QWebChannel(page);
      page->setWebChannel(channel_, QWebEngineScript::MainWorld);
      QFile library(":/qtwebchannel/qwebchannel.js");
      library.open(QIODevice::ReadOnly);
      page->scripts().insert(Injected("zelvo-webchannel", QString::fromUtf8(library.readAll()),
                                      QWebEngineScript::DocumentCreation));
    }
    channel_->registerObject("external", object);
    for (const QWebEngineScript& old : page->scripts().find("zelvo-external")) page->scripts().remove(old);
    page->scripts().insert(Injected("zelvo-external", ExternalShim(HostMethods(*object)), QWebEngineScript::DocumentCreation));
    if (page->scripts().find("zelvo-accesskeys").isEmpty())
      page->scripts().insert(Injected("zelvo-accesskeys", kAccessKeys, QWebEngineScript::Deferred));
  }
  void FocusPage() override {
    view_->setFocus(Qt::OtherFocusReason);
    if (QWidget* proxy = view_->focusProxy()) proxy->setFocus(Qt::OtherFocusReason);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The engine draws into a child widget that takes the keys: watch it as soon as it comes.
    if (watched == view_ && event->type() == QEvent::ChildAdded) {
      QObject* child = static_cast<QChildEvent*>(event)->child();
      if (child->isWidgetType()) child->installEventFilter(this);
      return false;
    }
    if (event->type() == QEvent::ShortcutOverride && IsRefresh(*static_cast<QKeyEvent*>(event))) {
      event->accept();
      return true;
    }
    if (event->type() != QEvent::KeyPress) return false;
    auto& key = *static_cast<QKeyEvent*>(event);
    if (key.key() == Qt::Key_F1) {
      Units::GuardedCall([&] {
        if (OnHelpKey) OnHelpKey();
      });
      return false;
    }
    if (IsRefresh(key)) return true;
    if (key.key() == Qt::Key_Alt) {
      Units::GuardedCall([&] {
        if (OnAltPressed) OnAltPressed();
      });
      return false;
    }
    if ((key.modifiers() & Qt::AltModifier) && !(key.modifiers() & Qt::ControlModifier) && OnAltKey) {
      bool taken = false;
      Units::GuardedCall([&] { taken = OnAltKey(key.key()); });
      return taken;
    }
    return false;
  }

 private:
  QWebEngineView* view_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  QWebChannel* channel_ = nullptr;
  bool loading_ = false;
  std::vector<QString> pending_;
};

}  // namespace

std::string JsonQuote(const std::string& text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;  // keeps "</script>" and "<!--" out of any enclosing page
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
          // U+2028 and U+2029 end a line in older script engines.
          out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::unique_ptr<TBrowserView> MakeWebBrowserView(QWidget* parent, const TBrowserViewOptions& options) {
  return std::make_unique<TWebBrowserView>(parent, options);
}

bool BrowserMayLoad(const QUrl& url, const std::string& fileFolder) {
  const QString scheme = url.scheme().toLower();
  if (scheme == "zelvo" || scheme == "data") return true;
  if (scheme == "about") return url.path() == "blank";
  if (scheme != "file" || fileFolder.empty() || !url.host().isEmpty()) return false;
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::weakly_canonical(fileFolder, ec);
  if (ec) return false;
  const std::filesystem::path target = std::filesystem::weakly_canonical(url.toLocalFile().toStdString(), ec);
  if (ec) return false;
  // The folder itself (a page's base address) or below it, compared by whole path components.
  auto t = target.begin();
  for (auto f = folder.begin(); f != folder.end() && !f->empty(); ++f, ++t)
    if (t == target.end() || *f != *t) return false;
  return true;
}
