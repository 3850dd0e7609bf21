// zelvo://data/ loads against file:// loads of the same 100 KiB file, in one run and each from a
// page of its own scheme: 1,000 requests each (XMLHttpRequest, one after the other), in
// alternating rounds of 100 so both see the same engine state. Prints the totals, the median
// round and the ratio (goal: zelvo at most twice file).
#include <QApplication>
#include <QEventLoop>
#include <QUrl>
#include <QWebEnginePage>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include <unistd.h>

#include "Platform/core/Dispatcher.h"
#include "Units/ZVPluggableHTTPHandler.h"
#include "Units/ZVPluggableHTTPHandlerQt.h"
#include "Velocor/ui/ZVPageProvider.h"
#include "tools/testsupport/BenchTiming.h"
#include "tools/testsupport/TestSupport.h"

namespace {

class TNoCountsHost : public IPageProviderHost {
 public:
  std::uint8_t ListMode() const override { return 0; }
  int OpenCount(std::uint8_t, int) const override { return 0; }
};

constexpr int kRounds = 10;
constexpr int kLoadsPerRound = 100;
constexpr std::size_t kFileSize = 100 * 1024;

// The harness: go(n) requests bench.htm n times, each after the last, and puts the time in
// milliseconds (or -1 when a request failed or came short) into the title.
constexpr const char* kHarness = R"(<!DOCTYPE html><html><head><title>ready</title><script>
var round = 0;
function go(n) {
  var i = 0, t0 = performance.now(); round++;
  function next() {
    if (i == n) { document.title = 'done ' + round + ' ' + (performance.now() - t0); return; }
    var x = new XMLHttpRequest();
    x.open('GET', 'bench.htm?' + round + '.' + i);
    x.onload = function () {
      if (x.responseText.length < 100000) { document.title = 'done ' + round + ' -1'; return; }
      i++; next();
    };
    x.onerror = function () { document.title = 'done ' + round + ' -1'; };
    x.send();
  }
  next();
}
</script></head><body></body></html>)";

bool Load(QWebEnginePage& page, const QUrl& url) {
  QEventLoop loop;
  bool ok = false;
  QObject::connect(&page, &QWebEnginePage::loadFinished, &loop, [&](bool result) {
    ok = result;
    loop.quit();
  });
  page.load(url);
  loop.exec();
  return ok;
}

// One round in `page`: the milliseconds the page measured, -1 on a failure.
double Round(QWebEnginePage& page, int round, int count) {
  QEventLoop loop;
  double ms = -1;
  const QString prefix = QString("done %1 ").arg(round);
  QObject::connect(&page, &QWebEnginePage::titleChanged, &loop, [&](const QString& title) {
    if (!title.startsWith(prefix)) return;
    ms = title.mid(prefix.size()).toDouble();
    loop.quit();
  });
  page.runJavaScript(QString("go(%1);").arg(count));
  loop.exec();
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
  Units::RegisterZelvoUrlScheme();
  QApplication app(argc, argv);
  zelvo::test::FreshMachine machine;
  win::MainThreadDispatcher::SetMainThread();

  // 100 KiB of HTML and the harness, in the program folder's data subfolder.
  namespace fs = std::filesystem;
  fs::path data = machine.path() / "drive_c" / "Bench" / "data";
  fs::create_directories(data);
  std::string html = "<!DOCTYPE html><html><head><title>bench</title></head><body>";
  while (html.size() + 64 < kFileSize) html += "<p>Zelvo Utilities page load benchmark line of text.</p>\n";
  html += std::string(kFileSize - html.size() - 14, ' ') + "</body></html>";
  std::ofstream(data / "bench.htm", std::ios::binary) << html;
  std::ofstream(data / "harness.htm", std::ios::binary) << kHarness;

  TNoCountsHost host;
  TZVPageProvider provider(host);
  provider.ProgramFolder = "C:\\Bench\\";
  auto& handler = Units::TZVPluggableHTTPHandler::GetInstance();
  handler.OnGetContent = [&](Units::TZVPluggableHTTPHandler* s, const std::string& u, bool& f, Units::TMemoryStream& m) {
    provider.ProvideContent(s, u, f, m);
  };
  handler.SetEnabled(true);

  QWebEnginePage zelvoPage, filePage;
  if (!Load(zelvoPage, QUrl("zelvo://data/harness.htm")) ||
      !Load(filePage, QUrl::fromLocalFile(QString::fromStdString((data / "harness.htm").string())))) {
    std::fprintf(stderr, "a harness page did not load\n");
    return 1;
  }
  // Warm both paths once, then the measured rounds.
  int round = 1;
  if (Round(zelvoPage, round, 5) < 0 || Round(filePage, round, 5) < 0) {
    std::fprintf(stderr, "a request failed\n");
    return 1;
  }
  std::vector<double> zelvoRounds, fileRounds;
  double zelvoTotal = 0, fileTotal = 0, zelvoWall = 0, fileWall = 0;
  for (int r = 0; r < kRounds; ++r) {
    ++round;
    auto t0 = zelvo::bench::Clock::now();
    double z = Round(zelvoPage, round, kLoadsPerRound);
    zelvoWall += zelvo::bench::Seconds(t0);
    t0 = zelvo::bench::Clock::now();
    double f = Round(filePage, round, kLoadsPerRound);
    fileWall += zelvo::bench::Seconds(t0);
    if (z < 0 || f < 0) {
      std::fprintf(stderr, "a request failed\n");
      return 1;
    }
    zelvoRounds.push_back(z);
    fileRounds.push_back(f);
    zelvoTotal += z;
    fileTotal += f;
  }
  const int loads = kRounds * kLoadsPerRound;
  std::printf("%d loads of a %zu-byte file each, from a page of the same scheme\n", loads, html.size());
  std::printf("zelvo://data/  total %8.1f ms  %.3f ms/load  median round %.1f ms  (wall %.2f s)\n", zelvoTotal,
              zelvoTotal / loads, zelvo::bench::Median(zelvoRounds), zelvoWall);
  std::printf("file://        total %8.1f ms  %.3f ms/load  median round %.1f ms  (wall %.2f s)\n", fileTotal,
              fileTotal / loads, zelvo::bench::Median(fileRounds), fileWall);
  std::printf("ratio zelvo/file: %.2f (goal: at most 2)\n", zelvoTotal / fileTotal);
  handler.SetEnabled(false);
  handler.OnGetContent = nullptr;
  return 0;
}
