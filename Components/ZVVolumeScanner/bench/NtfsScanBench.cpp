// The ntfs back end (over the Mftscan stand-in) beside sleuthkit's fls -r -p on the same NTFS
// images, measured in one run: a tree of many folders, and one folder holding many files. The
// images are made here through libntfs-3g (no mounting). Before timing, each side's listing is
// checked: the back end's files (path, size, last-write time) must be fls's, and the bytes the
// stand-in reads are set beside the in-use part of the $MFT and its bitmap. Each side then runs
// several times, alternating, warm; the medians are compared. End to end, as a user sees it:
// the zvvolscan program (--backend ntfs) writing every line to a file, beside fls -r -p writing
// its listing to a file; fls's rows are skipped, with a message, where it is not installed.
// Run: build/release/Components/ZVVolumeScanner/zvvolscan_ntfs_bench [runs] [folders] [files per folder] [files in the one folder]
// ($ZELVO_VOLSCAN_TOOL names another build of zvvolscan to time instead of the one built here;
// $ZELVO_VOLSCAN_TOOL_BEFORE an earlier build to time beside it in the same run.)
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Components/ZVVolumeScanner/MftscanLinked.h"
#include "Components/ZVVolumeScanner/ZVVolumeScanner.h"
#include "Outside/Mftscan/Mftscan.h"
#include "Platform/core/Time.h"
#include "Platform/storage/FileSystemReader.h"
#include "Platform/storage/Storage.h"
#include "Platform/storage/tests/ImageTools.h"
#include "Components/ZVVolumeScanner/bench/ListingToFile.h"
#include "Components/ZVVolumeScanner/bench/ScanOnce.h"
#include "tools/testsupport/BenchTiming.h"
#include "tools/testsupport/TestSupport.h"

namespace fs = std::filesystem;
using zelvo::bench::Clock;
using zelvo::bench::Median;
using zelvo::bench::Seconds;

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "zvvolscan_ntfs_bench: %s\n", what.c_str());
  std::exit(1);
}

// path inside the volume ('\'-separated) -> "size time"
using FileSet = std::map<std::string, std::string>;

std::string Utc(std::uint64_t fileTime) {
  std::time_t const t = static_cast<std::time_t>(fileTime / 10000000 - 11644473600ull);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// Times a scan of the whole volume through the ntfs back end; with `set`, also keeps what it listed.
std::uint64_t TimeScanner(const std::string& drive, double& seconds, FileSet* set = nullptr) {
  std::uint64_t files = 0;
  auto t = Clock::now();
  bool const whole = zelvo::bench::ScanOnce(
      drive, ZVVolScan::vsaNTFS,
      [&files, set](const ZVVolScan::IZVVolumeScannerRef& s, const ZVVolScan::WIN32_FIND_DATAW& item) {
        ++files;
        if (!set) return;
        std::uint64_t const size = (std::uint64_t{item.nFileSizeHigh} << 32) | item.nFileSizeLow;
        (*set)[s->GetCurrentPath() + item.cFileName] =
            std::to_string(size) + " " + Utc(win::FileTimeToUInt64(item.ftLastWriteTime));
      });
  if (!whole) Fail("the ntfs scanner did not finish a scan of " + drive);
  seconds = Seconds(t);
  return files;
}

// fls -r -p as a user runs it, its listing into `out`; the files of that listing (no metafiles,
// streams or deleted names), counted once the time is taken.
std::uint64_t TimeFls(const fs::path& image, const fs::path& out, double& seconds) {
  if (zelvo::bench::RunToFile({"fls", "-r", "-p", image.string()}, out, seconds) != 0) Fail("fls failed");
  std::uint64_t files = 0;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("r/r ") || line.find('\t') == std::string::npos) continue;
    std::string const path = line.substr(line.find('\t') + 1);
    files += path[0] != '$' && path.find(':') == std::string::npos;
  }
  return files;
}

FileSet FlsSet(const fs::path& image) {
  FileSet set;
  for (const auto& [folder, entries] : zelvo::test::FlsListing(image))
    for (const zelvo::test::ToolEntry& e : entries)
      if (!e.folder) set[folder.empty() ? e.name : folder + "\\" + e.name] = std::to_string(e.size) + " " + e.time;
  return set;
}

// The bytes of the $MFT's records in use and of its bitmap, read from the image directly.
std::uint64_t InUseMftBytes(const fs::path& image) {
  auto source = win::storage::OpenFileSource(image.string());
  win::storage::FileSystemFacts facts;
  win::storage::NtfsRecords records;
  if (!source || win::storage::ReadFileSystemFacts(*source, facts, false) || records.Open(*source, facts))
    Fail("cannot read the MFT of " + image.string());
  std::uint64_t inUse = 0;
  for (std::uint8_t b : records.InUse()) inUse += static_cast<unsigned>(std::popcount(b));
  return inUse * facts.bytesPerFileRecord + records.InUse().size();
}

void MakeImage(const fs::path& image, std::uint64_t bytes, const zelvo::test::FileList& entries) {
  if (!zelvo::test::MakeNtfsImage(image, bytes, "BENCH")) Fail("mkntfs");
  if (!zelvo::test::AddToNtfsImage(image, entries)) Fail("cannot fill " + image.string());
}

// A file's content: most are empty, one in eight holds a few bytes, so sizes differ.
std::string Content(int i) { return i % 8 == 0 ? std::string(static_cast<std::size_t>(i % 300), 'z') : std::string(); }

struct Side {
  const char* what;
  fs::path image;
  std::string drive;
  std::uint64_t files = 0;
  std::vector<double> scan, fls, tool, before;
};

// zvvolscan --backend ntfs as a user runs it, its listing into `out`.
void TimeTool(const Side& side, const fs::path& out, double& seconds, std::string const& tool = zelvo::bench::VolscanTool()) {
  if (zelvo::bench::RunToFile({tool, side.drive, "--backend", "ntfs"}, out, seconds) != 0)
    Fail(std::string("zvvolscan failed: ") + side.what);
}


}  // namespace

int main(int argc, char** argv) {
  int const runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  int const folders = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  int const perFolder = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1000;
  int const oneFolder = argc > 4 ? std::max(1, std::atoi(argv[4])) : 100000;
  zelvo::test::FreshMachine machine;
  ZVVolScan::SetMftscanLibrary(&ZVVolScan::kLinkedMftscan);
  if (!win::EnsureVolumeTable()) Fail("no volume table");

  Side tree{"tree", machine.path() / "tree.img", "M:"}, flat{"one folder", machine.path() / "flat.img", "N:"};
  auto t = Clock::now();
  zelvo::test::FileList entries;
  for (int f = 0; f < folders; ++f) {
    std::string const folder = "Folder " + std::to_string(f) + "\\";
    entries.emplace_back(folder, "");
    for (int i = 0; i < perFolder; ++i) entries.emplace_back(folder + "File number " + std::to_string(i) + ".dat", Content(i));
  }
  tree.files = static_cast<std::uint64_t>(folders) * static_cast<std::uint64_t>(perFolder);
  MakeImage(tree.image, std::uint64_t{2} << 30, entries);
  entries.clear();
  entries.emplace_back("Many\\", "");
  for (int i = 0; i < oneFolder; ++i) entries.emplace_back("Many\\File number " + std::to_string(i) + ".dat", Content(i));
  flat.files = static_cast<std::uint64_t>(oneFolder);
  MakeImage(flat.image, std::uint64_t{1} << 30, entries);
  entries.clear();
  for (Side* side : {&tree, &flat}) {
    win::VolumeEntry entry;
    entry.source = side->image.string();
    entry.driveLetter = side->drive[0];
    if (!win::AddVolume(entry)) Fail("cannot attach " + side->image.string());
  }
  std::printf("-- NTFS: %llu files in %d folders, %llu files in one folder (made in %.1f s), %d runs\n",
              static_cast<unsigned long long>(tree.files), folders, static_cast<unsigned long long>(flat.files),
              Seconds(t), runs);

  bool const haveFls = zelvo::bench::OnPath("fls");
  std::string const before = zelvo::bench::VolscanToolBefore();
  if (!haveFls) std::printf("fls is not installed (sleuthkit): its rows are skipped\n");
  fs::path const listing = machine.path() / "listing.txt";
  // Once untimed: warm caches, the sets agree, and what one scan reads.
  for (Side* side : {&tree, &flat}) {
    double s = 0;
    FileSet listed;
    std::uint64_t const before = mftscan::BytesRead();
    if (TimeScanner(side->drive, s, &listed) != side->files) Fail(std::string("the back end missed files: ") + side->what);
    std::uint64_t const read = mftscan::BytesRead() - before;
    TimeTool(*side, listing, s);
    if (zelvo::bench::TabbedLines(listing) != side->files) Fail(std::string("zvvolscan missed files: ") + side->what);
    if (haveFls && listed != FlsSet(side->image)) Fail(std::string("the back end's set is not fls's: ") + side->what);
    if (haveFls && TimeFls(side->image, listing, s) != side->files)
      Fail(std::string("fls lists another number of files: ") + side->what);
    std::uint64_t const inUse = InUseMftBytes(side->image);
    std::printf("%-10s  read %.1f MiB for %.1f MiB of records in use and bitmap (%.3fx)\n", side->what,
                static_cast<double>(read) / (1 << 20), static_cast<double>(inUse) / (1 << 20),
                static_cast<double>(read) / static_cast<double>(inUse));
  }
  for (int r = 0; r < runs; ++r) {
    for (Side* side : {&tree, &flat}) {
      double s = 0;
      TimeScanner(side->drive, s);
      side->scan.push_back(s);
      TimeTool(*side, listing, s);
      side->tool.push_back(s);
      if (!before.empty()) {
        TimeTool(*side, listing, s, before);
        side->before.push_back(s);
      }
      if (!haveFls) continue;
      TimeFls(side->image, listing, s);
      side->fls.push_back(s);
    }
  }
  auto rate = [](const Side& side, double seconds) { return static_cast<double>(side.files) / seconds; };
  for (const Side* side : {&tree, &flat}) {
    std::printf("%-10s  ntfs back end                   %8.3f s median %10.0f files/s\n", side->what,
                Median(side->scan), rate(*side, Median(side->scan)));
    std::printf("%-10s  zvvolscan --backend ntfs > file %8.3f s median %10.0f files/s\n", side->what,
                Median(side->tool), rate(*side, Median(side->tool)));
    if (!side->before.empty())
      std::printf("%-10s  zvvolscan (earlier build)       %8.3f s median %10.0f files/s  (%.1fx as fast as fls)\n",
                  side->what, Median(side->before), rate(*side, Median(side->before)),
                  haveFls ? Median(side->fls) / Median(side->before) : 0.0);
    if (haveFls)
      std::printf("%-10s  fls -r -p > file                %8.3f s median %10.0f files/s  (back end %.1fx, zvvolscan %.1fx as fast)\n",
                  side->what, Median(side->fls), rate(*side, Median(side->fls)), Median(side->fls) / Median(side->scan),
                  Median(side->fls) / Median(side->tool));
  }
  std::printf("one folder against the tree: the back end at %.2fx its rate on the tree\n",
              rate(flat, Median(flat.scan)) / rate(tree, Median(tree.scan)));
  return 0;
}
