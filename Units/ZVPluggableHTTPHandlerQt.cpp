#include "Units/ZVPluggableHTTPHandlerQt.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QMimeDatabase>
#include <QThread>
#include <QUrl>
#include <QWebEngineProfile>
#include <QWebEngineUrlScheme>

#include "Platform/core/Dispatcher.h"
#include "Units/ZVPluggableHTTPHandler.h"

namespace Units {

namespace {

// Collects what the protocol object reports; the engine needs only the end result.
class TCollectingSink : public IInternetProtocolSink {
 public:
  HRESULT ReportProgress(ULONG, const std::string&) override { return win::S_OK; }
  HRESULT ReportData(DWORD, ULONG, ULONG) override { return win::S_OK; }
  HRESULT ReportResult(HRESULT, DWORD, const std::string&) override { return win::S_OK; }
};

// The engine takes data in memory: an asynchronous bind that needs no file.
class TMemoryBindInfo : public IInternetBindInfo {
 public:
  HRESULT GetBindInfo(DWORD& bindFlags, BINDINFO&) override {
    bindFlags = BINDF_ASYNCHRONOUS;
    return win::S_OK;
  }
};

QWebEngineUrlSchemeHandler* g_handler = nullptr;

void InstallOnDefaultProfile(const std::string& scheme, bool install) {
  if (QCoreApplication::instance() == nullptr) return;
  QWebEngineProfile* profile = QWebEngineProfile::defaultProfile();
  QByteArray name = QByteArray::fromStdString(scheme);
  if (install) {
    // Requests come on the thread that owns the application: that is the main thread.
    win::MainThreadDispatcher::SetMainThread();
    if (g_handler == nullptr) g_handler = new TZelvoSchemeHandler(QCoreApplication::instance());
    if (profile->urlSchemeHandler(name) != g_handler) profile->installUrlSchemeHandler(name, g_handler);
  } else if (g_handler != nullptr) {
    profile->removeUrlScheme(name);
  }
}

}  // namespace

void RegisterZelvoUrlScheme() {
  static bool registered = false;
  if (!registered) {
    QWebEngineUrlScheme scheme("zelvo");
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme | QWebEngineUrlScheme::LocalAccessAllowed |
                    QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
    registered = true;
  }
  TZVPluggableHTTPHandler::SetNamespaceRegistrar(&InstallOnDefaultProfile);
}

TZelvoAnswer AnswerZelvoRequest(const std::string& URL) {
  TZelvoAnswer answer;
  TInternalProtocolHandler protocol;
  TCollectingSink sink;
  TMemoryBindInfo bind;
  HRESULT hr = protocol.Start(URL, &sink, &bind, 0, 0);
  if (hr == INET_E_RESOURCE_NOT_FOUND) {
    answer.Error = QWebEngineUrlRequestJob::UrlNotFound;
  } else if (hr == INET_E_DEFAULT_ACTION) {
    answer.Error = QWebEngineUrlRequestJob::RequestDenied;
  } else if (win::FAILED(hr)) {
    answer.Error = QWebEngineUrlRequestJob::RequestFailed;
  } else {
    char buffer[65536];
    ULONG read = 0;
    while (protocol.Read(buffer, sizeof buffer, read) == win::S_OK || read > 0)
      answer.Data.append(buffer, static_cast<qsizetype>(read));
    const QString path = QUrl(QString::fromStdString(URL)).path();
    answer.MimeType = QMimeDatabase().mimeTypeForFileNameAndData(path, answer.Data).name().toUtf8();
  }
  protocol.Terminate(0);
  return answer;
}

void TZelvoSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  TZelvoAnswer answer = AnswerZelvoRequest(job->requestUrl().toString(QUrl::FullyEncoded).toStdString());
  if (answer.Error != QWebEngineUrlRequestJob::NoError) {
    job->fail(answer.Error);
    return;
  }
  auto* buffer = new QBuffer(job);
  buffer->setData(answer.Data);
  buffer->open(QIODevice::ReadOnly);
  job->reply(answer.MimeType, buffer);
}

}  // namespace Units
