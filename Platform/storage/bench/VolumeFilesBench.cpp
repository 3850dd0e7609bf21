// Listing one large folder of an NTFS image volume, beside the host listing the same number of files
// (readdir and lstat, as `find -printf '%s %T@ %p'` does) in the same run. The time per entry
// at a quarter of the size and at the full size shows whether a listing grows linearly. (A FAT
// folder holds at most 65536 slots, and mtools takes quadratic time to fill one, so FAT's
// listing, one pass over the folder's clusters, is left to the tests.)
// Run: build/release/Platform/storage/storage_bench [entries, default 100000]
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/storage/VolumeFiles.h"
#include "Platform/storage/tests/ImageTools.h"

namespace fs = std::filesystem;
using namespace win::storage;
using namespace zelvo::test;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

std::string EntryName(int n) { return "entry number " + std::to_string(n) + " of the folder.txt"; }

void MakeHostFolder(const fs::path& folder, int count) {
  fs::create_directories(folder);
  for (int n = 0; n < count; ++n) std::ofstream(folder / EntryName(n)) << n;
}

// The baseline: every name with its size and time, from the host's own file system.
double HostListing(const fs::path& folder, std::size_t& seen) {
  auto start = Clock::now();
  seen = 0;
  DIR* d = opendir(folder.c_str());
  while (dirent* e = readdir(d)) {
    struct stat st {};
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_size >= 0) ++seen;
  }
  closedir(d);
  return Seconds(start);
}

void Measure(const char* kind, const fs::path& image, const fs::path& hostFolder, int count) {
  std::string error;
  // The first open (the process's memory fresh, as a service's first look at a volume finds it)
  // and the fastest of a few more: one alone swings with the machine's load.
  std::unique_ptr<VolumeFiles> files;
  double first = 0, open = 1e9;
  for (int i = 0; i < 9; ++i) {
    auto const start = Clock::now();
    files = VolumeFiles::Open(OpenFileSource(image.string()), error);
    double const took = Seconds(start);
    if (i == 0) first = took;
    else open = std::min(open, took);
  }
  if (!files) {
    std::printf("%s: %s\n", kind, error.c_str());
    return;
  }
  std::vector<VolumeFileEntry> entries;
  auto start = Clock::now();
  files->List("Big", entries);
  double list = Seconds(start);
  start = Clock::now();
  VolumeFileEntry e;
  for (int n = 0; n < count; n += 97) files->Stat("Big\\" + EntryName(n), e);
  double stat = Seconds(start) / ((count + 96) / 97);
  std::size_t seen = 0;
  double host = HostListing(hostFolder, seen);
  std::printf("%-5s %7d entries: open %7.2f ms (first %7.2f ms), list %7.3f s (%6.2f us/entry), one look-up %8.2f us;"
              " host readdir+lstat %7.3f s (%6.2f us/entry); list at %.2fx the host's rate\n",
              kind, count, 1e3 * open, 1e3 * first, list, 1e6 * list / static_cast<double>(entries.size()), 1e6 * stat, host,
              1e6 * host / static_cast<double>(seen), host / list);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int full = argc > 1 ? std::atoi(argv[1]) : 100000;
  TempDir dir;
  for (int count : {full / 4, full}) {
    fs::path host = dir.path() / ("host" + std::to_string(count));
    MakeHostFolder(host / "Big", count);

    fs::path ntfs = dir.path() / ("ntfs" + std::to_string(count) + ".img");
    MakeNtfsImage(ntfs, 1ull << 30, "BENCH", 4096);
    {
      NtfsMount mount(ntfs, dir.path() / "mnt");
      if (!mount.ok()) return 1;
      fs::copy(host / "Big", mount.path() / "Big");
    }
    Measure("NTFS", ntfs, host / "Big", count);

  }
  return 0;
}
