// The file-system walk scanner beside the host's own walk of the same tree, measured in one run:
// the baseline reads each folder with getdents64 and describes each entry with one statx
// (relative to the folder's descriptor, links not followed); beside it the files area's
// FindFirstFile/FindNextFile walk, and the find back end reporting every file through its
// callbacks. Each side runs several times, alternating, warm; the medians are compared.
// Run: build/release/Components/ZVVolumeScanner/zvvolscan_bench [runs] [folders] [files per folder]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "Components/ZVVolumeScanner/bench/ScanOnce.h"
#include "tools/testsupport/BenchTiming.h"
#include "Components/ZVVolumeScanner/ZVVolumeScanner.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "tools/testsupport/HostListing.h"
#include "tools/testsupport/TestSupport.h"

namespace fs = std::filesystem;
using zelvo::bench::Clock;
using zelvo::bench::Median;
using zelvo::bench::Seconds;

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "zvvolscan_bench: %s\n", what.c_str());
  std::exit(1);
}

// `folders` folders of `perFolder` files each, with sizes set without data; one file in eight
// carries DOS attributes, so the walk meets stored and absent values.
std::uint64_t MakeTree(const fs::path& root, int folders, int perFolder) {
  std::uint64_t files = 0;
  for (int f = 0; f < folders; ++f) {
    fs::path const folder = root / ("Folder " + std::to_string(f));
    fs::create_directories(folder);
    for (int i = 0; i < perFolder; ++i, ++files) {
      fs::path const file = folder / ("File number " + std::to_string(i) + ".dat");
      int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0 || ::ftruncate(fd, static_cast<off_t>((files * 37) % 70000)) != 0) Fail("cannot make " + file.string());
      if (i % 8 == 0) ::fsetxattr(fd, "user.DOSATTRIB", "0x20", 5, 0);
      ::close(fd);
    }
  }
  return files;
}

struct Count {
  std::uint64_t files = 0;
  std::uint64_t checksum = 0;  // sizes, so nothing read is optimised away
  std::uint64_t attributeValues = 0;
};

struct LinuxDirent64 {
  std::uint64_t d_ino;
  std::int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

// The baseline: what any listing of a folder must ask the host, and nothing else. With
// `attributes`, also the read of the DOS attributes a Windows listing reports (user.DOSATTRIB),
// which shows how much of the gap that read is.
void HostWalk(int folderFd, bool attributes, Count& count) {
  alignas(8) char buffer[1 << 15];
  for (;;) {
    long n = ::syscall(SYS_getdents64, folderFd, buffer, sizeof buffer);
    if (n < 0) Fail("getdents64");
    if (n == 0) break;
    for (long at = 0; at < n;) {
      auto* d = reinterpret_cast<LinuxDirent64*>(buffer + at);
      at += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      struct statx sx{};
      if (!zelvo::test::StatxEntry(folderFd, name, sx)) Fail("statx");
      if (attributes) count.attributeValues += static_cast<std::uint64_t>(zelvo::test::ReadDosAttribAt(folderFd, name) > 0);
      if (S_ISDIR(sx.stx_mode)) {
        int child = ::openat(folderFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) Fail("openat");
        HostWalk(child, attributes, count);
      } else {
        ++count.files;
        count.checksum += sx.stx_size;
      }
    }
  }
  ::close(folderFd);
}

Count TimeHostWalk(const fs::path& root, bool attributes, double& seconds) {
  Count count;
  auto t = Clock::now();
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) Fail("open " + root.string());
  HostWalk(fd, attributes, count);
  seconds = Seconds(t);
  return count;
}

void FindWalk(const std::string& folder, Count& count) {
  win::WIN32_FIND_DATA data;
  win::HANDLE find = win::FindFirstFile(folder + "*", &data);
  if (find == win::INVALID_HANDLE_VALUE) Fail("FindFirstFile " + folder);
  do {
    if (data.cFileName == "." || data.cFileName == "..") continue;
    if (data.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY) {
      if (!(data.dwFileAttributes & win::FILE_ATTRIBUTE_REPARSE_POINT)) FindWalk(folder + data.cFileName + "\\", count);
    } else {
      ++count.files;
      count.checksum += (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    }
  } while (win::FindNextFile(find, &data));
  win::FindClose(find);
}

Count TimeFindWalk(const std::string& root, double& seconds) {
  Count count;
  auto t = Clock::now();
  FindWalk(root, count);
  seconds = Seconds(t);
  return count;
}

Count TimeScanner(const std::string& root, double& seconds) {
  Count count;
  auto t = Clock::now();
  if (!zelvo::bench::ScanOnce(root, ZVVolScan::vsaFind, [&count](const auto&, const ZVVolScan::WIN32_FIND_DATAW& item) {
        ++count.files;
        count.checksum += (std::uint64_t{item.nFileSizeHigh} << 32) | item.nFileSizeLow;
      }))
    Fail("the find scanner did not finish a scan");
  seconds = Seconds(t);
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  int const runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  int const folders = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  int const perFolder = argc > 3 ? std::max(1, std::atoi(argv[3])) : 250;
  zelvo::test::FreshMachine machine;
  fs::path const root = machine.path() / "drive_c" / "ScanBench";
  auto t = Clock::now();
  std::uint64_t const files = MakeTree(root, folders, perFolder);
  std::printf("-- %llu files in %d folders (made in %.1f s), %d runs\n", static_cast<unsigned long long>(files), folders,
              Seconds(t), runs);
  std::string const winRoot = "C:\\ScanBench\\";

  double s = 0;
  Count const host = TimeHostWalk(root, false, s);  // once untimed: warm caches, and the sides agree
  if (host.files != files || TimeFindWalk(winRoot, s).checksum != host.checksum ||
      TimeScanner(winRoot, s).checksum != host.checksum)
    Fail("the walks disagree");

  std::vector<double> base, baseAttributes, find, scan;
  for (int r = 0; r < runs; ++r) {
    TimeHostWalk(root, false, s);
    base.push_back(s);
    TimeHostWalk(root, true, s);
    baseAttributes.push_back(s);
    TimeFindWalk(winRoot, s);
    find.push_back(s);
    TimeScanner(winRoot, s);
    scan.push_back(s);
  }
  auto rate = [&](double seconds) { return static_cast<double>(files) / seconds; };
  std::printf("getdents64 + statx (baseline)       %8.3f s median  %10.0f files/s\n", Median(base), rate(Median(base)));
  std::printf("  and the DOS attributes' read       %8.3f s median  %10.0f files/s  (%.2fx of baseline)\n",
              Median(baseAttributes), rate(Median(baseAttributes)), Median(base) / Median(baseAttributes));
  std::printf("FindFirstFile/FindNextFile walk     %8.3f s median  %10.0f files/s  (%.2fx of baseline)\n", Median(find),
              rate(Median(find)), Median(base) / Median(find));
  std::printf("find back end, through callbacks    %8.3f s median  %10.0f files/s  (%.2fx of baseline)\n", Median(scan),
              rate(Median(scan)), Median(base) / Median(scan));
  return 0;
}
