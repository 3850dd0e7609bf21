// Rebuilding the overview page (fill the document, write it out, transform it with the compiled
// style sheet) against libxslt alone applying the same compiled style sheet to the filled
// document, in one run: alternating rounds of 50, median round of each. Goal: the rebuild at most
// twice libxslt alone. Xalan-C's command line on the same files is timed beside it (it compiles
// the style sheet and starts a process each time, so it is reported, not compared).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "Velocor/ui/ZVOverviewPages.h"
#include "Velocor/ui/ZVXMLBinding.h"
#include "Velocor/ui/ZVXslTransform.h"
#include "tools/testsupport/BenchTiming.h"

namespace {

using zelvo::bench::Clock;
using zelvo::bench::Median;
using zelvo::bench::Seconds;

constexpr int kRounds = 20;
constexpr int kPerRound = 50;

void Fill(TZVOverviewPages& pages, int seed) {
  FillOverviewCategories(pages, [seed](int list, int i) { return (seed + list * 3 + i) % 5; });
}

}  // namespace

int main() {
  TZVOverviewPages pages;
  pages.SetShowOverview(true);
  pages.Actions = [] {
    return std::vector<TZVPageAction>{{"actQuickOptOptimizeAll", "Optimize all", true, true},
                                      {"actQuickOptShowDetails", "Show details", true, true},
                                      {"actPerfAdviserShowDetails", "Show details", true, true}};
  };
  Fill(pages, 0);
  const std::string html = pages.GetPageHTML();  // compiles the style sheet once
  const TZVXslStyleSheet& sheet = pages.StyleSheet("zelvo://res/Overview.xslt");
  std::string error;
  const auto filled = TXMLDocument::LoadFromBytes(pages.GetPageXML(), error);
  if (!filled) {
    std::fprintf(stderr, "the filled document does not parse: %s\n", error.c_str());
    return 1;
  }

  std::vector<double> rebuild, alone;
  std::size_t bytes = 0;
  for (int r = 0; r < kRounds; ++r) {
    auto t = Clock::now();
    for (int i = 0; i < kPerRound; ++i) {
      Fill(pages, i);
      bytes += pages.GetPageHTML().size();
    }
    rebuild.push_back(Seconds(t) / kPerRound);
    t = Clock::now();
    for (int i = 0; i < kPerRound; ++i) bytes += sheet.Transform(filled->Doc()).size();
    alone.push_back(Seconds(t) / kPerRound);
  }

  // Xalan-C on the same document and style sheets, written to a folder whose file URL stands
  // for zelvo://res/.
  char dirTemplate[] = "/tmp/zelvo-overview-bench-XXXXXX";
  const char* dirName = mkdtemp(dirTemplate);
  double xalan = 0;
  if (dirName) {
    const std::filesystem::path dir = dirName;
    const std::string base = "file://" + dir.string() + "/";
    for (const char* name : {"Overview.xslt", "Components.xslt", "OverviewStyle.xml", kResourceStringsName}) {
      std::string content;
      pages.GetResource(name, content);
      std::ofstream(dir / name, std::ios::binary) << content;
    }
    std::string xml = pages.GetPageXML();
    for (std::size_t at; (at = xml.find("href=\"zelvo://res/\"")) != std::string::npos;)
      xml.replace(at, 19, "href=\"" + base + "\"");
    std::ofstream(dir / "in.xml", std::ios::binary) << xml;
    const std::string cmd = "Xalan -o '" + (dir / "out.html").string() + "' '" + (dir / "in.xml").string() + "' '" +
                            (dir / "Overview.xslt").string() + "'";
    std::vector<double> runs;
    for (int i = 0; i < 10; ++i) {
      const auto t = Clock::now();
      if (std::system(cmd.c_str()) != 0) break;
      runs.push_back(Seconds(t));
    }
    xalan = Median(runs);
    std::filesystem::remove_all(dir);
  }

  const double mRebuild = Median(rebuild), mAlone = Median(alone);
  std::printf("overview page: %zu bytes of HTML (%zu written in all)\n", html.size(), bytes);
  std::printf("rebuild (fill + transform)      %8.3f ms a page (median of %d rounds of %d)\n", mRebuild * 1e3,
              kRounds, kPerRound);
  std::printf("libxslt alone (compiled sheet)  %8.3f ms a page\n", mAlone * 1e3);
  if (xalan > 0) std::printf("Xalan-C command line            %8.3f ms a page (process, compile and transform)\n", xalan * 1e3);
  else std::printf("Xalan-C command line            not run (tools/setup installs the package xalan)\n");
  const double ratio = mRebuild / mAlone;
  std::printf("ratio rebuild / libxslt alone: %.2f (goal: at most 2) %s\n", ratio, ratio <= 2 ? "met" : "MISSED");
  return 0;
}
