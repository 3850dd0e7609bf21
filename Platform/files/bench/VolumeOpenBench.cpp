// Opening files of image volumes by their volume's GUID path, as the defragmentation engine opens
// each file it moves (CreateFile of "\\?\Volume{...}\folder\name" for its attributes, then
// CloseHandle), beside the host opening, stat'ing and closing files of the same names in a host
// folder, in the same run. Each side runs several times, alternating; the medians of the CPU
// time per open are compared. A FAT32 and an NTFS image of 2,000 files in two folders each.
// Run: build/release/Platform/files/platform_volume_open_bench [runs]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/core/MachineFolder.h"
#include "Platform/files/Files.h"
#include "Platform/kernel/Handles.h"
#include "Platform/storage/Storage.h"
#include "Platform/storage/tests/ImageTools.h"
#include "tools/testsupport/BenchTiming.h"
#include "tools/testsupport/TestSupport.h"

namespace fs = std::filesystem;
using zelvo::bench::Median;
using namespace zelvo::test;

namespace {

constexpr int kFolders = 2;
constexpr int kPerFolder = 1000;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "platform_volume_open_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string FileName(int folder, int n) { return "D" + std::to_string(folder) + "\\F" + std::to_string(n) + ".BIN"; }

// The files' paths under the volume's GUID root.
std::vector<std::string> VolumePaths(const std::string& guidRoot) {
  std::vector<std::string> paths;
  for (int d = 0; d < kFolders; ++d)
    for (int i = 0; i < kPerFolder; ++i) paths.push_back(guidRoot + FileName(d, i));
  return paths;
}

bool MakeFat(const fs::path& image, const fs::path& scratch) {
  if (!MakeFatImage(image, 32, 64ull << 20, "OPENS", {}, 1)) return false;
  for (int d = 0; d < kFolders; ++d) {
    fs::path const src = scratch / ("fat" + std::to_string(d));
    fs::create_directories(src);
    std::vector<std::string> args = {"mcopy", "-i", image.string()};
    for (int i = 0; i < kPerFolder; ++i) {
      fs::path const f = src / ("F" + std::to_string(i) + ".BIN");
      std::ofstream(f) << i;
      args.push_back(f.string());
    }
    std::string const folder = "::/D" + std::to_string(d);
    int code = -1;
    RunCapture({"mmd", "-i", image.string(), folder}, &code);
    if (code != 0) return false;
    args.push_back(folder + "/");
    RunCapture(args, &code);
    if (code != 0) return false;
  }
  return true;
}

bool MakeNtfs(const fs::path& image) {
  if (!MakeNtfsImage(image, 64ull << 20, "OPENS")) return false;
  FileList entries;
  for (int d = 0; d < kFolders; ++d) {
    entries.push_back({"D" + std::to_string(d) + "\\", ""});
    for (int i = 0; i < kPerFolder; ++i) entries.push_back({FileName(d, i), std::to_string(i)});
  }
  return AddToNtfsImage(image, entries);
}

std::string Attach(const fs::path& image, char letter) {
  win::VolumeEntry e;
  e.source = image.string();
  e.driveLetter = letter;
  std::string name;
  if (!win::AddVolume(e) || !win::GetVolumeNameForVolumeMountPoint(std::string(1, letter) + ":\\", name))
    Fail("cannot attach " + image.string());
  return name;
}

// The thread's CPU time in seconds: on a shared machine it swings less than the wall clock.
double CpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// CPU seconds per open.
double OpenAll(const std::vector<std::string>& paths) {
  double const start = CpuSeconds();
  for (const auto& p : paths) {
    win::HANDLE h = win::CreateFile(p, win::FILE_READ_ATTRIBUTES, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
                                    win::OPEN_EXISTING, win::FILE_FLAG_NO_BUFFERING | win::FILE_FLAG_BACKUP_SEMANTICS);
    if (h == win::INVALID_HANDLE_VALUE) Fail("cannot open " + p);
    win::CloseHandle(h);
  }
  return (CpuSeconds() - start) / static_cast<double>(paths.size());
}

double HostOpenAll(const std::vector<std::string>& paths) {
  double const start = CpuSeconds();
  for (const auto& p : paths) {
    int const fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) Fail("cannot open " + p);
    ::close(fd);
  }
  return (CpuSeconds() - start) / static_cast<double>(paths.size());
}

}  // namespace

int main(int argc, char** argv) {
  int const runs = argc > 1 ? std::atoi(argv[1]) : 7;
  TempDir dir;
  setenv("ZELVO_MACHINE", (dir.path() / "machine").c_str(), 1);
  win::machine::ResetFolderCache();
  if (!win::EnsureVolumeTable()) Fail("no volume table");
  fs::path const fat = dir.path() / "opens-fat.img", ntfs = dir.path() / "opens-ntfs.img";
  if (!MakeFat(fat, dir.path()) || !MakeNtfs(ntfs)) Fail("cannot make the images");
  std::vector<std::string> hostPaths;
  for (int d = 0; d < kFolders; ++d)
    for (int i = 0; i < kPerFolder; ++i) {
      fs::path const f = dir.path() / "host" / ("D" + std::to_string(d)) / ("F" + std::to_string(i) + ".BIN");
      fs::create_directories(f.parent_path());
      std::ofstream(f) << i;
      hostPaths.push_back(f.string());
    }
  std::vector<std::string> const fatPaths = VolumePaths(Attach(fat, 'F')), ntfsPaths = VolumePaths(Attach(ntfs, 'N'));
  OpenAll(fatPaths);  // the views read once, and the images settled
  OpenAll(ntfsPaths);
  std::vector<double> host, onFat, onNtfs;
  for (int r = 0; r < runs; ++r) {
    host.push_back(HostOpenAll(hostPaths));
    onFat.push_back(OpenAll(fatPaths));
    onNtfs.push_back(OpenAll(ntfsPaths));
  }
  double const h = Median(host) * 1e6, f = Median(onFat) * 1e6, n = Median(onNtfs) * 1e6;
  std::printf("host open+fstat+close   %7.2f us of CPU per file\n", h);
  std::printf("CreateFile on FAT32     %7.2f us of CPU per file (%.2f x host)\n", f, f / h);
  std::printf("CreateFile on NTFS      %7.2f us of CPU per file (%.2f x host)\n", n, n / h);
  return 0;
}
