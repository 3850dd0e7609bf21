// The engine on whole volumes, each beside a baseline measured in the same run:
// - optimizing fragmented FAT32 and NTFS images, one of a few large files in many pieces and one
//   of 5,000 small files in pieces: the bytes the moves copy per second, each row beside
//   dd with conv=fsync writing the same number of bytes in one pass (the disk's write rate), and
//   the optimize's share of it (`of_dd`, in the dd row);
// - analysing an NTFS image of 200,000 files (a tenth with clusters of their own), beside sleuthkit's `fls -r -p` listing it.
// The images are made once per run in a temporary machine, each when its first row runs (the
// NTFS ones through libntfs-3g, which takes a while). Moves need an elevated administrator: run
// it as root, pinned to cores that are otherwise quiet (taskset -c 2-7). With
// ZVDEFRAG_BENCH_KEEP set to a folder, each optimized image is copied there
// (<row>-optimized.img), so the layouts two builds leave can be compared.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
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

#include <algorithm>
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
#include "Services/ZVDefrag/Server/engine/BackendLive.h"
#include "Services/ZVDefrag/Server/engine/BackendTypes.h"
#include "Services/ZVDefrag/Server/engine/VolumeList.h"

namespace fs = std::filesystem;
using namespace zelvo::test;

namespace {

// The moves' copies: writes of whole clusters at or past the first data cluster.
struct WriteLog {
  std::uint64_t dataStart = 0;
  std::uint64_t clusterBytes = 512;
  std::uint64_t bytes = 0;
  std::uint64_t syncs = 0;  // of files and folders, the image's and the intent records'
};
WriteLog* g_log = nullptr;

void CountWrite(std::int64_t offset, std::uint64_t n) {
  if (g_log && n > 0 && static_cast<std::uint64_t>(offset) >= g_log->dataStart && n % g_log->clusterBytes == 0 &&
      (static_cast<std::uint64_t>(offset) - g_log->dataStart) % g_log->clusterBytes == 0)
    g_log->bytes += n;
}

long CountingPwrite(int fd, const void* data, std::size_t size, std::int64_t offset) {
  long const n = win::host::HostCalls().pwrite(fd, data, size, offset);
  if (n > 0) CountWrite(offset, static_cast<std::uint64_t>(n));
  return n;
}

// Each buffer counted as the write of its own it stands for.
long CountingPwritev(int fd, const ::iovec* pieces, int count, std::int64_t offset) {
  long const n = win::host::HostCalls().pwritev(fd, pieces, count, offset);
  std::uint64_t left = n > 0 ? static_cast<std::uint64_t>(n) : 0;
  for (int i = 0; i < count && left > 0; ++i) {
    std::uint64_t const part = std::min<std::uint64_t>(left, pieces[i].iov_len);
    CountWrite(offset, part);
    offset += static_cast<std::int64_t>(part);
    left -= part;
  }
  return n;
}

int CountingFsync(int fd) {
  if (g_log) ++g_log->syncs;
  return win::host::HostCalls().fsync(fd);
}

int CountingFsyncFolder(const char* folder) {
  if (g_log) ++g_log->syncs;
  return win::host::HostCalls().fsyncFolder(folder);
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

bool Mcopy(const fs::path& image, std::vector<std::string> sources, const std::string& to) {
  std::vector<std::string> copy = {"mcopy", "-i", image.string()};
  copy.insert(copy.end(), sources.begin(), sources.end());
  copy.push_back(to);
  int code = -1;
  RunCapture(copy, &code);
  return code == 0;
}

bool MtoolsRun(const fs::path& image, const std::string& tool, const std::vector<std::string>& paths) {
  std::vector<std::string> args = {tool, "-i", image.string()};
  args.insert(args.end(), paths.begin(), paths.end());
  int code = -1;
  RunCapture(args, &code);
  return code == 0;
}

// A host file of `size` bytes, its content made from `seed`.
fs::path SourceFile(const fs::path& folder, const std::string& name, std::size_t size, int seed) {
  std::string bytes(size, '\0');
  for (std::size_t k = 0; k < size; ++k) bytes[k] = static_cast<char>(k * 31 + static_cast<std::size_t>(seed) * 7 + k / 4096);
  fs::path const f = folder / name;
  std::ofstream(f, std::ios::binary) << bytes;
  return f;
}

// FSInfo's next-free hint dropped, so new files fill the holes from the volume's start; the
// volume's first data byte into `dataStart`.
bool ForgetNextFree(const fs::path& image, std::uint64_t& dataStart) {
  std::uint8_t bs[512];
  std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
  f.read(reinterpret_cast<char*>(bs), sizeof bs);
  f.seekp(std::streamoff(win::ReadLe16(bs + 48)) * 512 + 492);
  f.write("\xFF\xFF\xFF\xFF", 4);
  std::uint64_t const reserved = win::ReadLe16(bs + 14), fats = bs[16], fatSectors = win::ReadLe32(bs + 36);
  dataStart = (reserved + fats * fatSectors) * 512;
  return static_cast<bool>(f);
}

// A 64 MiB FAT32 image of 512-byte clusters: 200 files of 128 KiB side by side, every other one
// deleted, then four files of 3 MiB poured into the holes.
bool MakeFragmentedFat(const fs::path& image, std::uint64_t& dataStart) {
  if (!MakeFatImage(image, 32, 64ull << 20, "BENCH", {}, 1)) return false;
  fs::path const src = image.parent_path() / "fat-src";
  fs::create_directories(src);
  std::vector<std::string> files, gone;
  for (int i = 0; i < 200; ++i) {
    files.push_back(SourceFile(src, "S" + std::to_string(i) + ".BIN", 128 << 10, i).string());
    if (i % 2) gone.push_back("::/S" + std::to_string(i) + ".BIN");
  }
  if (!Mcopy(image, files, "::/") || !MtoolsRun(image, "mdel", gone) || !ForgetNextFree(image, dataStart)) return false;
  files.clear();
  for (int i = 0; i < 4; ++i) files.push_back(SourceFile(src, "BIG" + std::to_string(i) + ".BIN", 3 << 20, 300 + i).string());
  bool const ok = Mcopy(image, files, "::/");
  fs::remove_all(src);
  return ok;
}

// A 128 MiB FAT32 image of 512-byte clusters with 5,000 files of 8 KiB in pieces (two holes each,
// and their folders' own clusters among them): 20,000 files of 4 KiB side by side in folders of
// 1,000, every other one deleted, then the small files poured into the holes, in folders of 1,000.
bool MakeSmallFilesFat(const fs::path& image, std::uint64_t& dataStart) {
  if (!MakeFatImage(image, 32, 128ull << 20, "BENCH", {}, 1)) return false;
  fs::path const src = image.parent_path() / "fat-small-src";
  fs::create_directories(src);
  std::vector<std::string> fill, small;
  for (int i = 0; i < 1000; ++i) {
    fill.push_back(SourceFile(src, "F" + std::to_string(i) + ".BIN", 4 << 10, i).string());
    small.push_back(SourceFile(src, "S" + std::to_string(i) + ".BIN", 8 << 10, 5000 + i).string());
  }
  bool ok = true;
  for (int d = 0; ok && d < 20; ++d) {
    std::string const folder = "::/FILL" + std::to_string(d);
    std::vector<std::string> gone;
    for (int i = 1; i < 1000; i += 2) gone.push_back(folder + "/F" + std::to_string(i) + ".BIN");
    ok = MtoolsRun(image, "mmd", {folder}) && Mcopy(image, fill, folder + "/") && MtoolsRun(image, "mdel", gone);
  }
  ok = ok && ForgetNextFree(image, dataStart);
  for (int d = 0; ok && d < 5; ++d) {
    std::string const folder = "::/SMALL" + std::to_string(d);
    ok = MtoolsRun(image, "mmd", {folder}) && Mcopy(image, small, folder + "/");
  }
  fs::remove_all(src);
  return ok;
}

ntfs_inode* CreateNtfs(ntfs_inode* dir, const std::string& name, mode_t type) {
  ntfschar* u = nullptr;
  int const len = ntfs_mbstoucs(name.c_str(), &u);
  if (len <= 0) return nullptr;
  ntfs_inode* ni = ntfs_create(dir, 0, u, static_cast<u8>(len), type);
  std::free(u);
  return ni;
}

// Files written a piece at a time, round and round, so each one's pieces lie between the
// others': `names` in the folder at `path`, each of `pieces` pieces of `pieceBytes`. The folder is
// closed before the files are, so their closes can write its index.
bool WriteInterleaved(ntfs_volume* vol, const std::string& path, const std::vector<std::string>& names, int pieces,
                      std::size_t pieceBytes, int seed) {
  ntfs_inode* dir = ntfs_pathname_to_inode(vol, nullptr, path.c_str());
  bool ok = dir != nullptr;
  std::vector<ntfs_inode*> inodes;
  std::vector<ntfs_attr*> data;
  for (std::size_t i = 0; ok && i < names.size(); ++i) {
    ntfs_inode* ni = CreateNtfs(dir, names[i], S_IFREG);
    ntfs_attr* na = ni ? ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0) : nullptr;
    if (ni) inodes.push_back(ni);
    if (na) data.push_back(na);
    ok = na != nullptr;
  }
  if (dir) ok = ntfs_inode_close(dir) == 0 && ok;
  std::string piece(pieceBytes, '\0');
  for (int p = 0; ok && p < pieces; ++p) {
    for (std::size_t i = 0; ok && i < data.size(); ++i) {
      for (std::size_t k = 0; k < pieceBytes; ++k)
        piece[k] = static_cast<char>(k * 13 + i * 7 + static_cast<std::size_t>(p + seed));
      s64 const at = static_cast<s64>(p) * static_cast<s64>(pieceBytes);
      ok = ntfs_attr_pwrite(data[i], at, static_cast<s64>(pieceBytes), piece.data()) == static_cast<s64>(pieceBytes);
    }
  }
  for (ntfs_attr* na : data) ntfs_attr_close(na);
  for (ntfs_inode* ni : inodes) ok = ntfs_inode_close(ni) == 0 && ok;
  return ok;
}

// A 128 MiB NTFS image of 4 KiB clusters: four files of 3 MiB, written 64 KiB at a time in turn
// (48 pieces each); or 5,000 files of 8 KiB in folders of 1,000, written 4 KiB at a time two
// files at a time (two pieces each).
bool MakeFragmentedNtfs(const fs::path& image, bool small) {
  if (!MakeNtfsImage(image, 128ull << 20, "BENCH", 4096)) return false;
  ntfs_volume* vol = ntfs_mount(image.c_str(), 0);
  if (!vol) return false;
  bool ok = true;
  if (!small) ok = WriteInterleaved(vol, "/", {"big0.bin", "big1.bin", "big2.bin", "big3.bin"}, 48, 64 << 10, 1);
  for (int d = 0; ok && small && d < 5; ++d) {
    std::string const folder = "small" + std::to_string(d);
    ntfs_inode* root = ntfs_inode_open(vol, FILE_root);
    ntfs_inode* dir = root ? CreateNtfs(root, folder, S_IFDIR) : nullptr;
    ok = dir != nullptr && ntfs_inode_close(dir) == 0;
    if (root) ok = ntfs_inode_close(root) == 0 && ok;
    for (int f = 0; ok && f < 1000; f += 2)
      ok = WriteInterleaved(vol, "/" + folder,
                            {"small " + std::to_string(f) + ".bin", "small " + std::to_string(f + 1) + ".bin"}, 2, 4096,
                            d * 1000 + f);
  }
  return ntfs_umount(vol, FALSE) == 0 && ok;
}

// An NTFS image with `files` files in folders of 1,000, made through libntfs-3g.
bool MakeManyFilesNtfs(const fs::path& image, int files) {
  if (!MakeNtfsImage(image, 2ull << 30, "BENCH", 4096)) return false;
  ntfs_volume* vol = ntfs_mount(image.c_str(), 0);
  if (!vol) return false;
  bool ok = true;
  std::string const content(6000, 'x');
  for (int d = 0; ok && d * 1000 < files; ++d) {
    ntfs_inode* root = ntfs_inode_open(vol, FILE_root);
    ntfs_inode* dir = root ? CreateNtfs(root, "folder" + std::to_string(d), S_IFDIR) : nullptr;
    if (root) ntfs_inode_close(root);
    if (!dir) {
      ok = false;
      break;
    }
    for (int f = d * 1000; ok && f < files && f < (d + 1) * 1000; ++f) {
      ntfs_inode* ni = CreateNtfs(dir, "file number " + std::to_string(f) + ".txt", S_IFREG);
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

// The image put back before an optimize is on the disk before its clock starts, as a volume's image
// is: else the optimize's first sync waits for the copy's own writeback (the whole image, which
// ext4 starts when a file truncated and rewritten is closed), a cost of the bench, not of the moves.
bool SyncFile(const fs::path& path) {
  int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  bool const ok = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// The run's temporary machine, made at the first row and removed at the run's end.
const TempDir& Machine() {
  static TempDir dir;
  static bool const made = [] {
    setenv("ZELVO_MACHINE", (dir.path() / "machine").c_str(), 1);
    win::machine::ResetFolderCache();
    return win::EnsureVolumeTable();
  }();
  (void)made;
  return dir;
}

// A fragmented volume to optimize: made once, attached as `letter`, and put back as it was made
// before each optimize.
struct MoveVolume {
  const char* name;
  char letter;
  bool ntfs;
  bool small;
  bool tried = false, ready = false;
  fs::path fragmented, attached;
  WriteLog copies;           // where the copies land, and the bytes of the last optimize
  double optimizeRate = 0;  // bytes per second of the last optimize row

  bool Ready() {
    if (tried) return ready;
    tried = true;
    fs::path const dir = Machine().path();
    fragmented = dir / (std::string(name) + "-fragmented.img");
    attached = dir / (std::string(name) + ".img");
    copies.clusterBytes = ntfs ? 4096 : 512;
    bool made = ntfs ? MakeFragmentedNtfs(fragmented, small)
                     : (small ? MakeSmallFilesFat(fragmented, copies.dataStart) : MakeFragmentedFat(fragmented, copies.dataStart));
    std::error_code ec;
    ready = made && fs::copy_file(fragmented, attached, fs::copy_options::overwrite_existing, ec) &&
            Attach(attached, letter);
    return ready;
  }
};

MoveVolume g_fatLarge{"fat32-large", 'F', false, false};
MoveVolume g_fatSmall{"fat32-small", 'G', false, true};
MoveVolume g_ntfsLarge{"ntfs-large", 'H', true, false};
MoveVolume g_ntfsSmall{"ntfs-small", 'I', true, true};

// One optimize of the fragmented image, timed from the end of its analysis; the bytes the copies
// wrote into `bytes`, the seconds it took into `seconds`.
bool OptimizeOnce(benchmark::State& state, MoveVolume& v, std::uint64_t& bytes, std::uint64_t& syncs, double& seconds) {
  std::error_code ec;
  if (!fs::copy_file(v.fragmented, v.attached, fs::copy_options::overwrite_existing, ec) || !SyncFile(v.attached))
    return false;
  auto volume = EngineVolume(v.letter);
  if (!volume || !Reach(*volume, zvdefrag::BackendState_None) || !Reach(*volume, zvdefrag::BackendState_Analysed))
    return false;
  WriteLog log = v.copies;
  log.bytes = 0;
  g_log = &log;
  win::host::Calls().pwrite = CountingPwrite;
  win::host::Calls().pwritev = CountingPwritev;
  win::host::Calls().fsync = CountingFsync;
  win::host::Calls().fsyncFolder = CountingFsyncFolder;
  state.ResumeTiming();
  auto const t0 = std::chrono::steady_clock::now();
  // Timed until the engine's volume handle is closed (a reset) and has let go of the image's lock:
  // moves are committed in groups, and the last group is on the disk only once its handle closed.
  bool done = Reach(*volume, zvdefrag::BackendState_Optimized) && Reach(*volume, zvdefrag::BackendState_None);
  int const image = ::open(v.attached.c_str(), O_RDONLY | O_CLOEXEC);
  done = done && image >= 0 && ::flock(image, LOCK_EX) == 0;
  if (image >= 0) ::close(image);
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  state.PauseTiming();
  if (const char* keep = std::getenv("ZVDEFRAG_BENCH_KEEP"); keep && *keep)
    fs::copy_file(v.attached, fs::path(keep) / (std::string(v.name) + "-optimized.img"), fs::copy_options::overwrite_existing,
                  ec);
  win::host::RestoreCalls();
  g_log = nullptr;
  bytes = log.bytes;
  syncs = log.syncs;
  return done;
}

void BM_Optimize(benchmark::State& state, MoveVolume* v) {
  if (!v->Ready()) return state.SkipWithError("the image could not be made");
  std::uint64_t bytes = 0, syncs = 0;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::uint64_t once = 0, synced = 0;
    double took = 0;
    if (!OptimizeOnce(state, *v, once, synced, took)) return state.SkipWithError("the optimize failed");
    bytes += once;
    syncs += synced;
    seconds += took;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  v->copies.bytes = bytes / state.iterations();
  v->optimizeRate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
  state.counters["copied_bytes"] = static_cast<double>(v->copies.bytes);
  state.counters["syncs"] = static_cast<double>(syncs / state.iterations());
}

// The baseline: dd writing the optimize's bytes in one pass of 1 MiB writes, synced once at the
// end (conv=fsync); `of_dd` is the optimize's rate as a share of dd's.
void BM_DdFsync(benchmark::State& state, MoveVolume* v) {
  if (!v->Ready()) return state.SkipWithError("the image could not be made");
  if (v->copies.bytes == 0) return state.SkipWithError("run the optimize row first (it copied nothing)");
  fs::path const out = Machine().path() / "dd.out";
  std::uint64_t bytes = 0;
  std::int64_t ddNanoseconds = 0;
  for (auto _ : state) {
    auto const t0 = std::chrono::steady_clock::now();
    if (RunQuiet({"dd", "if=" + v->fragmented.string(), "of=" + out.string(), "bs=1M",
                  "count=" + std::to_string(v->copies.bytes), "iflag=count_bytes", "conv=fsync", "status=none"}) != 0)
      return state.SkipWithError("dd failed");
    ddNanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    bytes += v->copies.bytes;
  }
  std::error_code ec;
  fs::remove(out, ec);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  double const ddRate = static_cast<double>(bytes) / (static_cast<double>(ddNanoseconds) / 1e9);
  state.counters["of_dd"] = ddRate > 0 ? v->optimizeRate / ddRate : 0;
}

struct ManyFiles {
  bool tried = false, ready = false;
  fs::path image;
  double makeSeconds = 0;
  bool Ready() {
    if (tried) return ready;
    tried = true;
    image = Machine().path() / "ntfs-200k.img";
    auto const t0 = std::chrono::steady_clock::now();
    ready = MakeManyFilesNtfs(image, 200000) && Attach(image, 'N');
    makeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return ready;
  }
} g_manyFiles;

void BM_Ntfs200kFiles_Analyse(benchmark::State& state) {
  if (!g_manyFiles.Ready()) return state.SkipWithError("the NTFS image could not be made");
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
  state.counters["image_made_s"] = g_manyFiles.makeSeconds;
}

void BM_Ntfs200kFiles_FlsRecursive(benchmark::State& state) {
  if (!g_manyFiles.Ready()) return state.SkipWithError("the NTFS image could not be made");
  for (auto _ : state)
    if (RunQuiet({"fls", "-r", "-p", g_manyFiles.image.string()}) != 0) return state.SkipWithError("fls failed");
}

// Each optimize row comes right before its baseline, which needs the optimize's byte count.
BENCHMARK_CAPTURE(BM_Optimize, Fat32_LargeFiles, &g_fatLarge)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_DdFsync, Fat32_LargeFiles, &g_fatLarge)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_Optimize, Fat32_5000SmallFiles, &g_fatSmall)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_DdFsync, Fat32_5000SmallFiles, &g_fatSmall)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_Optimize, Ntfs_LargeFiles, &g_ntfsLarge)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_DdFsync, Ntfs_LargeFiles, &g_ntfsLarge)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_Optimize, Ntfs_5000SmallFiles, &g_ntfsSmall)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_DdFsync, Ntfs_5000SmallFiles, &g_ntfsSmall)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Ntfs200kFiles_Analyse)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Ntfs200kFiles_FlsRecursive)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

// The engine runs in a process set up as the service's and the tool's are.
int main(int argc, char** argv) {
  zvdefrag::PrepareEngineHeap();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
