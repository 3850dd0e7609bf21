// The engine on whole volumes, each beside a baseline measured in the same run:
// - optimizing a fragmented 64 MiB FAT32 image: the bytes the moves copy per second, beside dd
//   with oflag=dsync writing the same bytes in the same write sizes (one sync per write);
// - analysing an NTFS image of 200,000 files (a tenth with clusters of their own), beside sleuthkit's `fls -r -p` listing it.
// The images are made once per run in a temporary machine (the NTFS one through libntfs-3g,
// which takes a while). Moves need an elevated administrator: run it as root.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>  // the library's headers expect it before them

extern "C" {
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/volume.h>
}
#undef min
#undef max

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/core/HostCalls.h"
#include "Platform/core/LittleEndian.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/core/MachineProgram.h"
#include "Platform/storage/Storage.h"
#include "Platform/storage/tests/ImageTools.h"
#include "Services/ZVDefrag/Server/engine/BackendTypes.h"
#include "Services/ZVDefrag/Server/engine/VolumeList.h"

namespace fs = std::filesystem;
using namespace zelvo::test;

namespace {

// Writes of the image at or past the first data cluster, in whole sectors: the moves' copies.
struct WriteLog {
  std::uint64_t dataStart = ~0ull;
  std::map<std::size_t, std::uint64_t> sizes;  // write size -> count
  std::uint64_t bytes = 0;
};
WriteLog* g_log = nullptr;

long CountingPwrite(int fd, const void* data, std::size_t size, std::int64_t offset) {
  long const n = win::host::HostCalls().pwrite(fd, data, size, offset);
  if (g_log && n > 0 && static_cast<std::uint64_t>(offset) >= g_log->dataStart && n % 512 == 0) {
    ++g_log->sizes[static_cast<std::size_t>(n)];
    g_log->bytes += static_cast<std::uint64_t>(n);
  }
  return n;
}

// Runs a program with its output thrown away; its exit code, or -1.
int RunQuiet(const std::vector<std::string>& argv) {
  win::SpawnRequest request;
  request.program = argv[0];
  request.argv = argv;
  request.searchPath = true;
  request.nullInput = request.nullOutput = true;
  int pid = 0;
  if (win::SpawnProgram(request, &pid) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Moves the engine's volume to `state` and waits for it; false when the engine lowered its
// target instead (a failure).
bool Reach(zvdefrag::IVolume& volume, std::uint32_t state) {
  if (!volume.SetTargetState(state)) return false;
  for (;;) {
    if (volume.GetState() == state && volume.GetTargetState() == state) return true;
    if (volume.GetTargetState() != state) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

std::shared_ptr<zvdefrag::IVolume> EngineVolume(char letter) {
  std::string name;
  if (!win::GetVolumeNameForVolumeMountPoint(std::string(1, letter) + ":\\", name)) return nullptr;
  return zvdefrag::CVolumeList::GetInstance()->FindVolume(name);
}

bool Attach(const fs::path& image, char letter) {
  win::VolumeEntry e;
  e.source = image.string();
  e.driveLetter = letter;
  return win::AddVolume(e);
}

// A 64 MiB FAT32 image of 512-byte clusters: 200 files of 128 KiB side by side, every other one
// deleted, then four files of 3 MiB poured into the holes.
bool MakeFragmentedFat(const fs::path& image, std::uint64_t& dataStart) {
  if (!MakeFatImage(image, 32, 64ull << 20, "BENCH", {}, 1)) return false;
  fs::path const src = image.parent_path() / "fat-src";
  fs::create_directories(src);
  std::vector<std::string> copy = {"mcopy", "-i", image.string()};
  std::string block(128 << 10, '\0');
  for (int i = 0; i < 200; ++i) {
    for (std::size_t k = 0; k < block.size(); ++k) block[k] = static_cast<char>(k * 31 + i);
    fs::path const f = src / ("S" + std::to_string(i) + ".BIN");
    std::ofstream(f, std::ios::binary) << block;
    copy.push_back(f.string());
  }
  copy.push_back("::/");
  int code = -1;
  RunCapture(copy, &code);
  if (code != 0) return false;
  std::vector<std::string> del = {"mdel", "-i", image.string()};
  for (int i = 1; i < 200; i += 2) del.push_back("::/S" + std::to_string(i) + ".BIN");
  RunCapture(del, &code);
  if (code != 0) return false;
  std::uint8_t bs[512];
  {
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.read(reinterpret_cast<char*>(bs), sizeof bs);
    // Without FSInfo's hint the big files fill the holes from the start.
    f.seekp(std::streamoff(win::ReadLe16(bs + 48)) * 512 + 492);
    f.write("\xFF\xFF\xFF\xFF", 4);
    if (!f) return false;
  }
  copy = {"mcopy", "-i", image.string()};
  std::string big(3 << 20, '\0');
  for (int i = 0; i < 4; ++i) {
    for (std::size_t k = 0; k < big.size(); ++k) big[k] = static_cast<char>(k * 7 + i);
    fs::path const f = src / ("BIG" + std::to_string(i) + ".BIN");
    std::ofstream(f, std::ios::binary) << big;
    copy.push_back(f.string());
  }
  copy.push_back("::/");
  RunCapture(copy, &code);
  fs::remove_all(src);
  std::uint64_t const reserved = win::ReadLe16(bs + 14), fats = bs[16], fatSectors = win::ReadLe32(bs + 36);
  dataStart = (reserved + fats * fatSectors) * 512;
  return code == 0;
}

// An NTFS image with `files` files in folders of 1,000, made through libntfs-3g.
bool MakeManyFilesNtfs(const fs::path& image, int files) {
  if (!MakeNtfsImage(image, 2ull << 30, "BENCH", 4096)) return false;
  ntfs_volume* vol = ntfs_mount(image.c_str(), 0);
  if (!vol) return false;
  bool ok = true;
  std::string const content(6000, 'x');
  auto create = [](ntfs_inode* dir, const std::string& name, mode_t type) -> ntfs_inode* {
    ntfschar* u = nullptr;
    int const len = ntfs_mbstoucs(name.c_str(), &u);
    if (len <= 0) return nullptr;
    ntfs_inode* ni = ntfs_create(dir, 0, u, static_cast<u8>(len), type);
    std::free(u);
    return ni;
  };
  for (int d = 0; ok && d * 1000 < files; ++d) {
    ntfs_inode* root = ntfs_inode_open(vol, FILE_root);
    ntfs_inode* dir = root ? create(root, "folder" + std::to_string(d), S_IFDIR) : nullptr;
    if (root) ntfs_inode_close(root);
    if (!dir) {
      ok = false;
      break;
    }
    for (int f = d * 1000; ok && f < files && f < (d + 1) * 1000; ++f) {
      ntfs_inode* ni = create(dir, "file number " + std::to_string(f) + ".txt", S_IFREG);
      ok = ni != nullptr;
      if (ok && f % 10 == 0) {
        // Every tenth file is too big to live in its record: it gets clusters, as most do.
        ntfs_attr* data = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
        ok = data && ntfs_attr_pwrite(data, 0, static_cast<s64>(content.size()), content.data()) ==
                         static_cast<s64>(content.size());
        if (data) ntfs_attr_close(data);
      }
      if (ni) ntfs_inode_close(ni);
    }
    ntfs_inode_close(dir);
  }
  return ntfs_umount(vol, FALSE) == 0 && ok;
}

struct Setup {
  std::unique_ptr<TempDir> dir;
  fs::path fat, fatFragmented, ntfs;
  WriteLog fatWrites;  // of one optimize, for the baseline's write sizes
  bool fatReady = false, ntfsReady = false;
  double ntfsMakeSeconds = 0;

  Setup() {
    dir = std::make_unique<TempDir>();
    setenv("ZELVO_MACHINE", (dir->path() / "machine").c_str(), 1);
    win::machine::ResetFolderCache();
    win::EnsureVolumeTable();
    fat = dir->path() / "fat32.img";
    fatFragmented = dir->path() / "fat32-fragmented.img";
    ntfs = dir->path() / "ntfs.img";
    std::error_code ec;
    fatReady = MakeFragmentedFat(fatFragmented, fatWrites.dataStart) &&
               fs::copy_file(fatFragmented, fat, fs::copy_options::overwrite_existing, ec) && Attach(fat, 'F');
    auto const t0 = std::chrono::steady_clock::now();
    ntfsReady = MakeManyFilesNtfs(ntfs, 200000) && Attach(ntfs, 'N');
    ntfsMakeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
};

Setup& Images() {
  static Setup s;
  return s;
}

// One optimize of the fragmented image, timed from the end of its analysis; the copies' bytes
// and write sizes go to `log`.
bool OptimizeOnce(benchmark::State* state, WriteLog& log) {
  Setup& s = Images();
  std::error_code ec;
  if (!fs::copy_file(s.fatFragmented, s.fat, fs::copy_options::overwrite_existing, ec)) return false;
  auto volume = EngineVolume('F');
  if (!volume || !Reach(*volume, zvdefrag::BackendState_None) || !Reach(*volume, zvdefrag::BackendState_Analysed))
    return false;
  g_log = &log;
  win::host::Calls().pwrite = CountingPwrite;
  if (state) state->ResumeTiming();
  bool const done = Reach(*volume, zvdefrag::BackendState_Optimized);
  if (state) state->PauseTiming();
  win::host::RestoreCalls();
  g_log = nullptr;
  return done;
}

void BM_Fat32_64MiB_Optimize(benchmark::State& state) {
  Setup& s = Images();
  if (!s.fatReady) return state.SkipWithError("the FAT32 image could not be made");
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    WriteLog log;
    log.dataStart = s.fatWrites.dataStart;
    if (!OptimizeOnce(&state, log)) return state.SkipWithError("the optimize failed");
    bytes += log.bytes;
    if (s.fatWrites.sizes.empty()) s.fatWrites = log;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["copied_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
  state.counters["writes"] = 0;
  for (const auto& [size, count] : s.fatWrites.sizes) state.counters["writes"] += static_cast<double>(count);
}

// The baseline: dd writing the optimize's bytes, write for write, each synced (oflag=dsync).
void BM_Fat32_64MiB_DdDsyncSameWrites(benchmark::State& state) {
  Setup& s = Images();
  if (!s.fatReady) return state.SkipWithError("the FAT32 image could not be made");
  if (s.fatWrites.sizes.empty()) {
    WriteLog log;
    log.dataStart = s.fatWrites.dataStart;
    if (!OptimizeOnce(nullptr, log)) return state.SkipWithError("the optimize failed");
    s.fatWrites = log;
  }
  fs::path const out = s.dir->path() / "dd.out";
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    for (const auto& [size, count] : s.fatWrites.sizes) {
      if (RunQuiet({"dd", "if=" + s.fatFragmented.string(), "of=" + out.string(), "bs=" + std::to_string(size),
                    "count=" + std::to_string(count), "oflag=dsync", "conv=notrunc", "status=none"}) != 0)
        return state.SkipWithError("dd failed");
      bytes += size * count;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_Ntfs200kFiles_Analyse(benchmark::State& state) {
  Setup& s = Images();
  if (!s.ntfsReady) return state.SkipWithError("the NTFS image could not be made");
  auto volume = EngineVolume('N');
  if (!volume) return state.SkipWithError("the engine has no N:");
  for (auto _ : state) {
    state.PauseTiming();
    if (!Reach(*volume, zvdefrag::BackendState_None)) return state.SkipWithError("the reset failed");
    state.ResumeTiming();
    if (!Reach(*volume, zvdefrag::BackendState_Analysed)) return state.SkipWithError("the analysis failed");
  }
  zvdefrag::SVolumeStatistics st{};
  volume->GetStatistics(st);
  state.counters["files"] = static_cast<double>(st.Files);
  state.counters["folders"] = static_cast<double>(st.Directories);
  state.counters["image_made_s"] = s.ntfsMakeSeconds;
}

void BM_Ntfs200kFiles_FlsRecursive(benchmark::State& state) {
  Setup& s = Images();
  if (!s.ntfsReady) return state.SkipWithError("the NTFS image could not be made");
  for (auto _ : state)
    if (RunQuiet({"fls", "-r", "-p", s.ntfs.string()}) != 0) return state.SkipWithError("fls failed");
}

BENCHMARK(BM_Fat32_64MiB_Optimize)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Fat32_64MiB_DdDsyncSameWrites)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Ntfs200kFiles_Analyse)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Ntfs200kFiles_FlsRecursive)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
