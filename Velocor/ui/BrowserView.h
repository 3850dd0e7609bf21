#pragma once
// TBrowserView: what the optimizer's windows ask of an embedded browser, so tests can watch it
// without starting one. The web engine's view (MakeWebBrowserView) hosts the program's own pages:
//
// - A page's alert is a message to the program (OnPageMessage); no box is shown.
// - Script sent while a document loads waits in the view's queue and runs once it has loaded.
// - window.external is the view's channel object (SetExternal), defined before any page script
//   runs: calls made before the channel is up wait in a queue. Each call answers a Promise of the
//   host method's return value.
// - Pages get script and nothing more: no plug-ins, no context menu, no scroll bars, no sound;
//   navigation and requests reach only zelvo:// and, where the options name one, one local folder.
// - The view's event filter catches F1 (OnHelpKey; the key goes on to the page), refresh keys
//   (never reach the page) and Alt with a key (OnAltKey, which may take it).
#include <functional>
#include <memory>
#include <string>

#include <QString>
#include <QUrl>
#include <QVariant>

class QKeyEvent;
class QObject;
class QWidget;

class TBrowserView {
 public:
  virtual ~TBrowserView() = default;
  virtual QWidget* Widget() = 0;
  // Loads a page from a string; relative addresses resolve against `baseUrl`.
  virtual void LoadHtml(const QString& html, const QUrl& baseUrl) = 0;
  virtual void Navigate(const QUrl& url) = 0;
  // Runs script in the loaded page (main thread only).
  virtual void ExecScript(const QString& code) = 0;
  // Runs script in the loaded page and hands its value to `done` on the main thread, later; while
  // a document loads (and in views without a page) the value is invalid at once. `done` is not
  // called once the view is gone.
  virtual void Evaluate(const QString& code, std::function<void(const QVariant& value)> done) {
    (void)code;
    done(QVariant());
  }
  // Makes `object`'s public slots the page's window.external, for this and every later document.
  // The view does not own the object.
  virtual void SetExternal(QObject* object) { (void)object; }
  // Gives the keyboard focus to the page's document.
  virtual void FocusPage() {}
  // A page's alert text: the page talks to the program this way, no box is shown.
  std::function<void(const QString& text)> OnPageMessage;
  // The first and every later completed document.
  std::function<void(bool ok)> OnLoadFinished;
  // F1 pressed in the page.
  std::function<void()> OnHelpKey;
  // Alt and `key` (a Qt key code) pressed in the page: true when the host took it.
  std::function<bool(int key)> OnAltKey;
  // The Alt key alone pressed in the page: keyboard cues are to be shown.
  std::function<void()> OnAltPressed;
};

struct TBrowserViewOptions {
  // The engine's text selection stays on (the details page lets its texts be copied).
  bool AllowSelection = false;
  // A local folder (absolute, ending in '/') whose files the page may load besides zelvo://.
  std::string FileFolder;
};

std::unique_ptr<TBrowserView> MakeWebBrowserView(QWidget* parent, const TBrowserViewOptions& options = {});

// True when a page of the view may navigate to or load `url`: a zelvo:// address, an inline
// data: document, about:blank, or the folder `fileFolder` or a file below it (none when it is
// empty).
// The path is resolved first, so ".." and links leading out are refused.
bool BrowserMayLoad(const QUrl& url, const std::string& fileFolder);

// `text` as a JSON string literal: quotes, backslashes, controls and U+2028/U+2029 escaped, and
// "<" written as an escape, so no text ends the string or an enclosing script element.
std::string JsonQuote(const std::string& text);
