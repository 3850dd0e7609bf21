// The FAT back end on a FAT32 volume of many files, beside the tools that read the same image:
// mtools' mdir -/ -a and sleuthkit's fls -r -p (each run as its own process, as a user runs
// them), and the find back end over the machine's own FAT reading. The image is made here
// (mkfs.fat, then mcopy -s of a tree whose long names differ in their first six characters, so
// mtools finds short names at once). Every side must list the same number of files; each runs
// several times, alternating, warm; the medians are compared. The tools write their listings to
// a file, and so does the end-to-end row: the zvvolscan program (--backend fat) as a user runs
// it. A peer tool that is not installed has its row skipped, with a message.
// Run: build/release/Components/ZVVolumeScanner/zvvolscan_fat_bench [runs] [folders] [files per folder]
// ($ZELVO_VOLSCAN_TOOL names another build of zvvolscan to time instead of the one built here;
// $ZELVO_VOLSCAN_TOOL_BEFORE an earlier build to time beside it in the same run.)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Components/ZVVolumeScanner/bench/ListingToFile.h"
#include "Components/ZVVolumeScanner/bench/ScanOnce.h"
#include "tools/testsupport/BenchTiming.h"
#include "Components/ZVVolumeScanner/RawSectors.h"
#include "Components/ZVVolumeScanner/ZVVolumeScanner.h"
#include "Platform/storage/Storage.h"
#include "Platform/storage/tests/ImageTools.h"
#include "tools/testsupport/TestSupport.h"

namespace fs = std::filesystem;
using zelvo::bench::Clock;
using zelvo::bench::Median;
using zelvo::bench::Seconds;

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "zvvolscan_fat_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string Run(const std::vector<std::string>& args) {
  int code = -1;
  std::string out = zelvo::test::RunCapture(args, &code);
  if (code != 0) Fail(args[0] + " failed");
  return out;
}

// The files a scanner reports.
std::uint64_t TimeScanner(const std::string& drive, ZVVolScan::TZVVolumeScannerAPI api, double& seconds) {
  std::uint64_t files = 0;
  auto t = Clock::now();
  if (!zelvo::bench::ScanOnce(drive, api, [&files](const auto&, const auto&) { ++files; }))
    Fail("a scan did not start or was cut short");
  seconds = Seconds(t);
  return files;
}

// A tool's listing into `out`, and the lines of it that name files: mdir's "<name> <size> <date>
// <time>" lines under a "Directory for" header, fls's "r/r" lines, zvvolscan's lines.
enum class Listing { Mdir, Fls, Zvvolscan };
std::uint64_t TimeTool(const std::vector<std::string>& args, Listing kind, const fs::path& out, double& seconds) {
  if (zelvo::bench::RunToFile(args, out, seconds) != 0) Fail(args[0] + " failed");
  std::uint64_t files = 0;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (kind == Listing::Fls) files += line.starts_with("r/r ") && line.find("(Volume Label Entry)") == std::string::npos;
    else if (kind == Listing::Zvvolscan) files += line.find('\t') != std::string::npos;
    else files += line.size() > 40 && line.find("<DIR>") == std::string::npos && line[0] != ' ' &&
                  !line.starts_with("Directory for");
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  int const runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  int const folders = argc > 2 ? std::max(1, std::atoi(argv[2])) : 42;
  int const perFolder = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1000;
  zelvo::test::FreshMachine machine;
  fs::path const tree = machine.path() / "tree", image = machine.path() / "fat32.img";
  auto t = Clock::now();
  std::uint64_t files = 0;
  for (int f = 0; f < folders; ++f) {
    fs::path const folder = tree / ("Folder " + std::to_string(f));
    fs::create_directories(folder);
    for (int i = 0; i < perFolder; ++i, ++files) {
      char name[64];
      std::snprintf(name, sizeof name, "%06d file with a long name.dat", i);
      std::ofstream(folder / name) << (i % 7 ? "" : "x");
    }
  }
  if (!zelvo::test::MakeFatImage(image, 32, 256u << 20, "BENCH")) Fail("mkfs.fat");
  std::vector<std::string> copy = {"mcopy", "-s", "-i", image.string()};
  for (const auto& e : fs::directory_iterator(tree)) copy.push_back(e.path().string());
  copy.push_back("::/");
  Run(copy);
  if (!win::EnsureVolumeTable()) Fail("no volume table");
  win::VolumeEntry entry;
  entry.source = image.string();
  entry.driveLetter = 'F';
  if (!win::AddVolume(entry)) Fail("cannot attach the image");
  std::printf("-- %llu files in %d folders on FAT32 (made in %.1f s), %d runs\n", static_cast<unsigned long long>(files),
              folders, Seconds(t), runs);

  std::vector<std::string> const mdir = {"mdir", "-/", "-a", "-i", image.string(), "::/"};
  std::vector<std::string> const fls = {"fls", "-r", "-p", "-f", "fat32", image.string()};
  std::vector<std::string> const tool = {zelvo::bench::VolscanTool(), "F:", "--backend", "fat"};
  std::vector<std::string> const before = {zelvo::bench::VolscanToolBefore(), "F:", "--backend", "fat"};
  bool const haveBefore = !before.front().empty();
  bool const haveMdir = zelvo::bench::OnPath("mdir"), haveFls = zelvo::bench::OnPath("fls");
  if (!haveMdir) std::printf("mdir is not installed (mtools): its row is skipped\n");
  if (!haveFls) std::printf("fls is not installed (sleuthkit): its row is skipped\n");
  fs::path const listing = machine.path() / "listing.txt";
  double s = 0;
  // Once untimed: warm caches, and every side lists every file.
  if (TimeScanner("F:", ZVVolScan::vsaVFAT, s) != files || TimeScanner("F:", ZVVolScan::vsaFind, s) != files ||
      TimeTool(tool, Listing::Zvvolscan, listing, s) != files ||
      (haveBefore && TimeTool(before, Listing::Zvvolscan, listing, s) != files) ||
      (haveMdir && TimeTool(mdir, Listing::Mdir, listing, s) != files) ||
      (haveFls && TimeTool(fls, Listing::Fls, listing, s) != files))
    Fail("the listings disagree on the number of files");
  std::vector<double> fat, find, md, fl, zv, zb;
  for (int r = 0; r < runs; ++r) {
    TimeScanner("F:", ZVVolScan::vsaVFAT, s);
    fat.push_back(s);
    TimeTool(tool, Listing::Zvvolscan, listing, s);
    zv.push_back(s);
    if (haveBefore) {
      TimeTool(before, Listing::Zvvolscan, listing, s);
      zb.push_back(s);
    }
    if (haveMdir) {
      TimeTool(mdir, Listing::Mdir, listing, s);
      md.push_back(s);
    }
    if (haveFls) {
      TimeTool(fls, Listing::Fls, listing, s);
      fl.push_back(s);
    }
    TimeScanner("F:", ZVVolScan::vsaFind, s);
    find.push_back(s);
  }
  auto rate = [&](double seconds) { return static_cast<double>(files) / seconds; };
  std::printf("fat back end (raw sectors)     %8.3f s median  %10.0f files/s\n", Median(fat), rate(Median(fat)));
  std::printf("zvvolscan --backend fat > file %8.3f s median  %10.0f files/s\n", Median(zv), rate(Median(zv)));
  if (haveBefore)
    std::printf("zvvolscan (earlier build)      %8.3f s median  %10.0f files/s  (%.2fx as fast as mdir)\n", Median(zb),
                rate(Median(zb)), haveMdir ? Median(md) / Median(zb) : 0.0);
  if (haveMdir)
    std::printf("mdir -/ -a > file              %8.3f s median  %10.0f files/s  (fat back end %.2fx, zvvolscan %.2fx as fast)\n",
                Median(md), rate(Median(md)), Median(md) / Median(fat), Median(md) / Median(zv));
  if (haveFls)
    std::printf("fls -r -p > file               %8.3f s median  %10.0f files/s  (fat back end %.2fx, zvvolscan %.2fx as fast)\n",
                Median(fl), rate(Median(fl)), Median(fl) / Median(fat), Median(fl) / Median(zv));
  std::printf("find back end                  %8.3f s median  %10.0f files/s  (fat back end %.2fx as fast)\n",
              Median(find), rate(Median(find)), Median(find) / Median(fat));
  ZVVolScan::CloseRawSectorHandles();
  return 0;
}
