#pragma once
// The browser engine's side of the zelvo:// protocol: the scheme's registration and the handler
// that answers the engine's requests from TZVPluggableHTTPHandler (ZVPluggableHTTPHandler.h).
#include <QByteArray>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlSchemeHandler>

#include <string>

namespace Units {

// Registers "zelvo" (host syntax, a secure scheme whose pages may load local files) with the
// engine, and lets TZVPluggableHTTPHandler::SetEnabled install the handler on the default
// profile. Call it before the application object is made.
void RegisterZelvoUrlScheme();

// The answer to one request: the bytes and their MIME type (QMimeDatabase, by the URL path's
// name and the content), or the engine's error (UrlNotFound for 404, RequestDenied when the
// permission test refused, RequestFailed when the provider raised).
struct TZelvoAnswer {
  QWebEngineUrlRequestJob::Error Error = QWebEngineUrlRequestJob::NoError;
  QByteArray Data;
  QByteArray MimeType;
};
TZelvoAnswer AnswerZelvoRequest(const std::string& URL);

// Answers the engine's requests on the main thread (the engine calls requestStarted there).
class TZelvoSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace Units
