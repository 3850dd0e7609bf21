// zelvo://data/ page loads against file:// loads of the same 100 KiB file, in one run: 1,000
// navigations of one page each, in alternating rounds of 100, so both see the same engine
// state. Prints the totals, the median round and the ratio (goal: zelvo at most twice file).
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
#include "Platform/core/Paths.h"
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

// Loads `url` `count` times, each to its end; returns the seconds, or -1 when a load failed.
double LoadRepeatedly(QWebEnginePage& page, const QUrl& url, int count) {
  auto start = zelvo::bench::Clock::now();
  for (int i = 0; i < count; ++i) {
    QEventLoop loop;
    bool ok = false;
    auto c = QObject::connect(&page, &QWebEnginePage::loadFinished, &loop, [&](bool result) {
      ok = result;
      loop.quit();
    });
    page.load(url);
    loop.exec();
    QObject::disconnect(c);
    if (!ok) return -1;
  }
  return zelvo::bench::Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
  Units::RegisterZelvoUrlScheme();
  QApplication app(argc, argv);
  zelvo::test::FreshMachine machine;
  win::MainThreadDispatcher::SetMainThread();

  // The page: 100 KiB of HTML in the program folder's data subfolder.
  namespace fs = std::filesystem;
  fs::path data = machine.path() / "drive_c" / "Bench" / "data";
  fs::create_directories(data);
  std::string html = "<!DOCTYPE html><html><head><title>bench</title></head><body>";
  while (html.size() + 64 < kFileSize) html += "<p>Zelvo Utilities page load benchmark line of text.</p>\n";
  html += std::string(kFileSize - html.size() - 14, ' ') + "</body></html>";
  std::ofstream(data / "bench.htm", std::ios::binary) << html;

  TNoCountsHost host;
  TZVPageProvider provider(host);
  provider.ProgramFolder = "C:\\Bench\\";
  auto& handler = Units::TZVPluggableHTTPHandler::GetInstance();
  handler.OnGetContent = [&](Units::TZVPluggableHTTPHandler* s, const std::string& u, bool& f, Units::TMemoryStream& m) {
    provider.ProvideContent(s, u, f, m);
  };
  handler.SetEnabled(true);

  QWebEnginePage page;
  const QUrl zelvo("zelvo://data/bench.htm");
  const QUrl file = QUrl::fromLocalFile(QString::fromStdString((data / "bench.htm").string()));
  // Warm both paths once.
  if (LoadRepeatedly(page, zelvo, 5) < 0 || LoadRepeatedly(page, file, 5) < 0) {
    std::fprintf(stderr, "a page did not load\n");
    return 1;
  }
  std::vector<double> zelvoRounds, fileRounds;
  double zelvoTotal = 0, fileTotal = 0;
  for (int r = 0; r < kRounds; ++r) {
    double z = LoadRepeatedly(page, zelvo, kLoadsPerRound);
    double f = LoadRepeatedly(page, file, kLoadsPerRound);
    if (z < 0 || f < 0) {
      std::fprintf(stderr, "a page did not load\n");
      return 1;
    }
    zelvoRounds.push_back(z);
    fileRounds.push_back(f);
    zelvoTotal += z;
    fileTotal += f;
  }
  const int loads = kRounds * kLoadsPerRound;
  std::printf("%d loads of a %zu-byte page each\n", loads, html.size());
  std::printf("zelvo://data/  total %.3f s  %.3f ms/load  median round %.3f s\n", zelvoTotal, zelvoTotal * 1000 / loads,
              zelvo::bench::Median(zelvoRounds));
  std::printf("file://        total %.3f s  %.3f ms/load  median round %.3f s\n", fileTotal, fileTotal * 1000 / loads,
              zelvo::bench::Median(fileRounds));
  std::printf("ratio zelvo/file: %.2f (goal: at most 2)\n", zelvoTotal / fileTotal);
  handler.SetEnabled(false);
  handler.OnGetContent = nullptr;
  return 0;
}
