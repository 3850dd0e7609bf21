// The shortcut plug-in's scan (collecting the four areas and checking every shortcut, with no
// pauses) of 20,000 generated shortcuts, half of them broken, beside reading the same shortcuts'
// bytes through the machine, measured in one run on one machine. Each side runs several times,
// alternating, and the medians are compared.
// Run: build/release/Linkrit/linkrit_links_scan_bench [runs]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Linkrit/LKP_Links.h"
#include "Outside/Corekit/Zvhelper.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/Paths.h"
#include "Platform/shell/ShellLink.h"
#include "tools/testsupport/BenchTiming.h"
#include "tools/testsupport/TestSupport.h"

namespace fs = std::filesystem;
using zelvo::bench::Clock;
using zelvo::bench::Median;
using zelvo::bench::Seconds;

namespace {

constexpr int kFolders = 200;
constexpr int kPerFolder = 100;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "linkrit_links_scan_bench: %s\n", what.c_str());
  std::exit(1);
}

void Write(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) Fail("cannot write " + file.string());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  zelvo::test::FreshMachine machine;
  const std::string programs = Zvregistry::GetFolderLocStr(0x0b) + "\\Programs\\Bench";
  const std::string tool = "C:\\Program Files\\Tool\\tool.exe";
  const auto toolHost = win::HostPathFromWinPath(tool);
  const auto programsHost = win::HostPathFromWinPath(programs);
  if (!toolHost || !programsHost) Fail("no host path for the machine's folders");
  fs::create_directories(toolHost->parent_path());
  Write(*toolHost, {'M', 'Z'});
  std::vector<std::string> links;
  for (int f = 0; f < kFolders; ++f) {
    const fs::path folder = *programsHost / ("Vendor " + std::to_string(f));
    fs::create_directories(folder);
    for (int i = 0; i < kPerFolder; ++i) {
      const std::string name = "Program " + std::to_string(i) + ".lnk";
      const bool broken = i % 2 == 1;
      Write(folder / name, win::MakeShellLink(broken ? "C:\\Gone\\" + std::to_string(f) + "\\" + std::to_string(i) + ".exe"
                                                     : tool));
      links.push_back(programs + "\\Vendor " + std::to_string(f) + "\\" + name);
    }
  }

  std::vector<double> scan, read;
  std::size_t broken = 0;
  for (int r = 0; r < runs; ++r) {
    auto start = Clock::now();
    std::size_t bytes = 0;
    for (const auto& l : links) {
      std::string data;
      if (Zvhelper::ReadWholeFile(l, 64 * 1024, data) != 0) Fail("cannot read " + l);
      bytes += data.size();
    }
    read.push_back(Seconds(start));
    if (bytes == 0) Fail("nothing read");

    Linkrit::ClearSweepErrors();
    start = Clock::now();
    Linkrit::TRQPLinks plugin;
    plugin.PrepareScan();
    for (int a = 0; a < plugin.AreaCount(); ++a) plugin.ScanArea(a);
    scan.push_back(Seconds(start));
    broken = Linkrit::SweepErrors().size();
  }
  if (broken < links.size() / 2) Fail("the scan found " + std::to_string(broken) + " broken shortcuts");
  const double s = Median(scan), b = Median(read);
  std::printf("shortcuts: %zu (%zu broken)\nreading their bytes: %.3f s\nscan: %.3f s\nratio: %.2f (goal: at most 3)\n",
              links.size(), broken, b, s, s / b);
  return 0;
}
