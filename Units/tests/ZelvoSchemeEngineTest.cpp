// The zelvo:// scheme in the real browser engine: a page, its picture and a missing page, served
// on the main thread from the content provider.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QWebEnginePage>

#include "Platform/core/Dispatcher.h"
#include "Units/ZVPluggableHTTPHandler.h"
#include "Units/ZVPluggableHTTPHandlerQt.h"
#include "tools/testsupport/QtTestApp.h"
#include "tools/testsupport/TestSupport.h"

// The engine's own code trips AddressSanitizer's new/delete size check; not ours.
extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }

using namespace Units;

namespace {

QByteArray PngBytes() {
  QImage image(4, 4, QImage::Format_ARGB32);
  image.fill(Qt::red);
  QBuffer buffer;
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return buffer.data();
}

class ZelvoSchemeEngineTest : public zelvo::test::MachineTest {};

TEST_F(ZelvoSchemeEngineTest, PagesAndPicturesLoadAndMissingOnesFail) {
  if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  RegisterZelvoUrlScheme();  // before the application object
  QApplication& app = zelvo::test::QtTestApp();
  const std::string png = PngBytes().toStdString();
  const std::string page =
      "<html><head><title>start</title></head><body>"
      "<img src=\"zelvo://data/pic.png\" onload=\"document.title='loaded'\" onerror=\"document.title='broken'\">"
      "</body></html>";
  std::vector<std::string> asked;
  bool offMainThread = false;
  auto& handler = TZVPluggableHTTPHandler::GetInstance();
  handler.OnGetContent = [&](TZVPluggableHTTPHandler*, const std::string& url, bool& found, TMemoryStream& stream) {
    asked.push_back(url);
    if (QThread::currentThread() != app.thread() || !win::MainThreadDispatcher::IsMainThread()) offMainThread = true;
    if (url == "zelvo://data/page.htm") found = TZVPluggableHTTPHandler::StringToStream(page, &stream);
    if (url == "zelvo://data/pic.png") found = TZVPluggableHTTPHandler::StringToStream(png, &stream);
  };
  handler.SetEnabled(true);

  QWebEnginePage web;
  QSignalSpy finished(&web, &QWebEnginePage::loadFinished);
  web.load(QUrl("zelvo://data/page.htm"));
  ASSERT_TRUE(finished.wait(20000));
  EXPECT_TRUE(finished.takeFirst().at(0).toBool());
  EXPECT_TRUE(QTest::qWaitFor([&] { return web.title() != "start"; }, 20000));
  EXPECT_EQ(web.title().toStdString(), "loaded");

  web.load(QUrl("zelvo://data/missing.htm"));
  ASSERT_TRUE(finished.wait(20000));
  EXPECT_FALSE(finished.takeFirst().at(0).toBool());

  EXPECT_EQ(asked, (std::vector<std::string>{"zelvo://data/page.htm", "zelvo://data/pic.png",
                                             "zelvo://data/missing.htm"}));
  EXPECT_FALSE(offMainThread);
  handler.SetEnabled(false);
  handler.OnGetContent = nullptr;
}

}  // namespace
