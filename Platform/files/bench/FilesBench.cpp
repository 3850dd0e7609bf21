// Listing and copying through the files area beside the host's own tools doing the same work on
// the same files, measured in one run: a recursive FindFirstFile/FindNextFile walk reading each
// entry's size and write time beside `find -printf '%s %T@ %p\n'`, and CopyFile of a 256 MiB file
// beside `cp`. Each side runs several times, alternating, and the medians are compared.
// Run: build/release/Platform/files/platform_files_bench [runs [list|copy]]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "tools/testsupport/BenchTiming.h"
#include "Platform/core/MachineProgram.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "tools/testsupport/HostListing.h"
#include "tools/testsupport/TestSupport.h"

namespace fs = std::filesystem;
using namespace win;
using zelvo::bench::Clock;
using zelvo::bench::Median;
using zelvo::bench::Seconds;

namespace {

// 10 x 10 x 10 leaf folders of 100 files each: 100,000 files in 1,110 folders.
constexpr int kFanOut = 10;
constexpr int kDepth = 3;
constexpr int kFilesPerLeaf = 100;
constexpr std::uint64_t kCopyBytes = 256ull << 20;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "platform_files_bench: %s\n", what.c_str());
  std::exit(1);
}

// Leaf files get sizes without writing data (the walk reads sizes, not contents), and one in
// eight carries DOS attributes, so the listing meets both stored and absent values.
void MakeTree(const fs::path& folder, int depth, int& files) {
  fs::create_directory(folder);
  if (depth == kDepth) {
    for (int i = 0; i < kFilesPerLeaf; ++i) {
      fs::path file = folder / ("File" + std::to_string(i) + ".dat");
      int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0 || ::ftruncate(fd, (files * 37) % 70000) != 0) Fail("cannot make " + file.string());
      if (i % 8 == 0) ::fsetxattr(fd, "user.DOSATTRIB", i % 16 ? "0x20" : "0x22", 5, 0);
      ::close(fd);
      ++files;
    }
    return;
  }
  for (int i = 0; i < kFanOut; ++i) MakeTree(folder / ("Folder" + std::to_string(i)), depth + 1, files);
}

struct WalkCount {
  std::uint64_t entries = 0;
  std::uint64_t checksum = 0;  // sizes and write times, so nothing read is optimised away
};

// As a caller walks a tree on Windows: one listing per folder, "." and ".." skipped, folders
// entered unless they are reparse points.
void Walk(const std::string& folder, WalkCount& count) {
  WIN32_FIND_DATA data;
  HANDLE find = FindFirstFile(folder + "\\*", &data);
  if (find == INVALID_HANDLE_VALUE) Fail("FindFirstFile " + folder + ": " + std::to_string(GetLastError()));
  do {
    if (data.cFileName == "." || data.cFileName == "..") continue;
    ++count.entries;
    count.checksum += (std::uint64_t{data.nFileSizeHigh} << 32 | data.nFileSizeLow) + data.ftLastWriteTime.dwLowDateTime;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
      Walk(folder + "\\" + data.cFileName, count);
  } while (FindNextFile(find, &data));
  if (GetLastError() != ERROR_NO_MORE_FILES) Fail("FindNextFile " + folder + ": " + std::to_string(GetLastError()));
  FindClose(find);
}

// The host calls a listing cannot do without, and nothing else: one statx per entry relative to
// its folder, and with `attributes` the read of user.DOSATTRIB beside it (getxattrat). It shows
// how much of a walk's time is the host's and how much the attribute read costs.
void HostWalk(int folderFd, bool attributes, WalkCount& count) {
  DIR* dir = ::fdopendir(folderFd);
  if (!dir) Fail("fdopendir");
  while (dirent* e = ::readdir(dir)) {
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    struct statx sx{};
    if (!zelvo::test::StatxEntry(folderFd, name, sx)) Fail("statx");
    if (attributes) count.checksum += static_cast<std::uint64_t>(zelvo::test::ReadDosAttribAt(folderFd, name) > 0);
    ++count.entries;
    count.checksum += sx.stx_size + static_cast<std::uint64_t>(sx.stx_mtime.tv_nsec);
    if (S_ISDIR(sx.stx_mode)) {
      int child = ::openat(folderFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) Fail("openat");
      HostWalk(child, attributes, count);
    }
  }
  ::closedir(dir);
}

double TimeHostWalk(const fs::path& root, bool attributes) {
  WalkCount count;
  auto t = Clock::now();
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) Fail("open " + root.string());
  HostWalk(fd, attributes, count);
  return Seconds(t);
}

// Runs a host tool to its end; `output`, when given, receives its standard output.
void RunTool(std::vector<std::string> argv, std::string* output = nullptr) {
  SpawnRequest request;
  request.program = argv[0];
  request.argv = std::move(argv);
  request.searchPath = true;
  request.nullInput = true;
  int pipeFds[2] = {-1, -1};
  if (output) {
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) Fail("pipe");
    request.descriptors.push_back({pipeFds[1], 1});
  } else {
    request.nullOutput = true;
  }
  int pid = 0;
  if (int rc = SpawnProgram(request, &pid)) Fail("cannot start " + request.program + ": " + std::to_string(rc));
  if (output) {
    ::close(pipeFds[1]);
    char buffer[1 << 16];
    for (long n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) output->append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail(request.program + " failed");
}

void PrintLoad() {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3) std::printf("load average %.2f %.2f %.2f on %ld cores\n", load[0], load[1], load[2], ::sysconf(_SC_NPROCESSORS_ONLN));
}

void Listing(const fs::path& driveC, int runs) {
  fs::path root = driveC / "FindBench";
  int files = 0;
  auto t = Clock::now();
  MakeTree(root, 0, files);
  std::printf("-- listing: %d files in nested folders (made in %.1f s)\n", files, Seconds(t));

  std::string const winRoot = "C:\\FindBench";
  std::vector<std::string> const find = {"find", root.string(), "-printf", "%s %T@ %p\\n"};
  // Once untimed: both see the same tree (find also prints the root) and the caches are warm.
  std::string lines;
  RunTool(find, &lines);
  WalkCount first;
  Walk(winRoot, first);
  auto const findEntries = static_cast<std::uint64_t>(std::count(lines.begin(), lines.end(), '\n'));
  if (findEntries != first.entries + 1) Fail("find and the walk disagree: " + std::to_string(findEntries) + " and " + std::to_string(first.entries));

  std::vector<double> ours, theirs, statOnly, statAndAttributes;
  for (int r = 0; r < runs; ++r) {
    statOnly.push_back(TimeHostWalk(root, false));
    statAndAttributes.push_back(TimeHostWalk(root, true));
    t = Clock::now();
    RunTool(find);
    theirs.push_back(Seconds(t));
    WalkCount count;
    t = Clock::now();
    Walk(winRoot, count);
    ours.push_back(Seconds(t));
    if (count.checksum != first.checksum) Fail("the walk read different sizes or times");
  }
  double ourRate = static_cast<double>(first.entries) / Median(ours);
  double findRate = static_cast<double>(findEntries) / Median(theirs);
  std::printf("find -printf '%%s %%T@ %%p\\n'       %8.3f s median  %10.0f entries/s\n", Median(theirs), findRate);
  std::printf("FindFirstFile/FindNextFile walk  %8.3f s median  %10.0f entries/s\n", Median(ours), ourRate);
  std::printf("  ratio (ours/find, rate)        %8.2fx   (goal: at least 0.80x)\n", ourRate / findRate);
  std::printf("host calls alone: statx          %8.3f s median  %10.0f entries/s  (%.2fx of find)\n", Median(statOnly),
              static_cast<double>(first.entries) / Median(statOnly), static_cast<double>(first.entries) / Median(statOnly) / findRate);
  std::printf("host calls alone: statx+xattr    %8.3f s median  %10.0f entries/s  (%.2fx of find)\n",
              Median(statAndAttributes), static_cast<double>(first.entries) / Median(statAndAttributes),
              static_cast<double>(first.entries) / Median(statAndAttributes) / findRate);
  fs::remove_all(root);
}

void Copy(const fs::path& driveC, int runs) {
  fs::path folder = driveC / "CopyBench";
  fs::create_directory(folder);
  fs::path source = folder / "Source.bin";
  {
    // Data that no file system stores as holes or shares, written once.
    std::vector<std::uint64_t> block((1u << 20) / 8);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Fail("cannot make " + source.string());
    for (std::uint64_t done = 0; done < kCopyBytes; done += 1u << 20) {
      for (auto& w : block) w = (x ^= x << 13, x ^= x >> 7, x ^= x << 17);
      if (::write(fd, block.data(), 1u << 20) != 1 << 20) Fail("cannot write " + source.string());
    }
    ::fsync(fd);
    ::close(fd);
  }
  std::printf("-- copy: one file of %llu MiB, copies in the same folder\n", static_cast<unsigned long long>(kCopyBytes >> 20));
  fs::path ourCopy = folder / "Ours.bin", cpCopy = folder / "Cp.bin";
  // Each copy starts from a warm source and no dirty pages of the copy before it.
  auto settle = [&] {
    fs::remove(ourCopy);
    fs::remove(cpCopy);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::syncfs(fd);
    ::close(fd);
    fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> buffer(1u << 20);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
  };
  std::vector<double> ours, theirs;
  for (int r = 0; r < runs + 1; ++r) {  // the first round warms up and is not counted
    settle();
    auto t = Clock::now();
    RunTool({"cp", source.string(), cpCopy.string()});
    double cpTime = Seconds(t);
    settle();
    t = Clock::now();
    if (!CopyFile("C:\\CopyBench\\Source.bin", "C:\\CopyBench\\Ours.bin", true))
      Fail("CopyFile: " + std::to_string(GetLastError()));
    double ourTime = Seconds(t);
    if (fs::file_size(ourCopy) != kCopyBytes) Fail("CopyFile copied " + std::to_string(fs::file_size(ourCopy)) + " bytes");
    if (r == 0) continue;
    theirs.push_back(cpTime);
    ours.push_back(ourTime);
  }
  settle();
  std::printf("cp                               %8.3f s median  %10.0f MiB/s\n", Median(theirs), 256 / Median(theirs));
  std::printf("CopyFile                         %8.3f s median  %10.0f MiB/s\n", Median(ours), 256 / Median(ours));
  std::printf("  ratio (ours/cp, time)          %8.2fx   (goal: at most 1.20x)\n", Median(ours) / Median(theirs));
  fs::remove_all(folder);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string const only = argc > 2 ? argv[2] : "";
  zelvo::test::FreshMachine machine;
  fs::path driveC = machine.path() / "drive_c";
  PrintLoad();
  if (only != "copy") Listing(driveC, runs);
  if (only != "list") Copy(driveC, runs);
  PrintLoad();
  return 0;
}
