// Reading the volume bitmap of a 4 GiB NTFS image and a 4 GiB FAT32 image through
// FSCTL_GET_VOLUME_BITMAP, beside dd reading the same number of bytes from the same image.
// The images are sparse and made once per run in a temporary machine.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Platform/core/MachineFolder.h"
#include "Platform/files/Files.h"
#include "Platform/storage/Storage.h"
#include "Platform/storage/tests/ImageTools.h"

namespace fs = std::filesystem;
using namespace zelvo::test;

namespace {

struct Volume {
  fs::path image;
  win::HANDLE handle = nullptr;
  std::uint64_t clusters = 0;
  std::uint64_t bitmapBytes = 0;
};

struct Setup {
  std::unique_ptr<TempDir> dir;
  Volume ntfs, fat32;
  Setup() {
    dir = std::make_unique<TempDir>();
    setenv("ZELVO_MACHINE", (dir->path() / "machine").c_str(), 1);
    win::machine::ResetFolderCache();
    win::EnsureVolumeTable();
    ntfs = Add(dir->path() / "ntfs.img", 'N', true);
    fat32 = Add(dir->path() / "fat32.img", 'F', false);
  }
  Volume Add(const fs::path& img, char letter, bool isNtfs) {
    Volume v;
    v.image = img;
    bool made = isNtfs ? MakeNtfsImage(img, 4ull << 30, "BENCH", 4096) : MakeFatImage(img, 32, 4ull << 30, "BENCH", {}, 8);
    if (!made) return v;
    win::VolumeEntry e;
    e.source = img.string();
    e.driveLetter = letter;
    win::AddVolume(e);
    v.handle = win::CreateFile(std::string("\\\\.\\") + letter + ":", win::GENERIC_READ, win::FILE_SHARE_READ, win::OPEN_EXISTING, 0);
    std::uint8_t in[8] = {}, out[24] = {};
    win::DWORD got = 0;
    win::DeviceIoControl(v.handle, win::FSCTL_GET_VOLUME_BITMAP, in, 8, out, 24, &got);
    std::memcpy(&v.clusters, out + 8, 8);
    v.bitmapBytes = (v.clusters + 7) / 8;
    return v;
  }
};

Setup& Images() {
  static Setup s;
  return s;
}

void ReadBitmap(benchmark::State& state, Volume& v) {
  if (!v.handle || v.handle == win::INVALID_HANDLE_VALUE) {
    state.SkipWithError("image could not be made");
    return;
  }
  std::vector<std::uint8_t> buffer(16 + v.bitmapBytes);
  std::uint8_t in[8] = {};
  for (auto _ : state) {
    win::DWORD got = 0;
    if (!win::DeviceIoControl(v.handle, win::FSCTL_GET_VOLUME_BITMAP, in, 8, buffer.data(),
                              static_cast<win::DWORD>(buffer.size()), &got)) {
      state.SkipWithError("FSCTL_GET_VOLUME_BITMAP failed");
      return;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * v.bitmapBytes));
  state.counters["clusters"] = static_cast<double>(v.clusters);
  state.counters["bitmap_bytes"] = static_cast<double>(v.bitmapBytes);
}

// The baseline: dd copying the same number of bytes out of the image (one process per read).
void DdSameBytes(benchmark::State& state, Volume& v) {
  if (v.bitmapBytes == 0) {
    state.SkipWithError("image could not be made");
    return;
  }
  std::vector<std::string> args = {"dd", "if=" + v.image.string(), "of=/dev/null", "bs=" + std::to_string(v.bitmapBytes),
                                   "count=1", "status=none"};
  for (auto _ : state) {
    int code = 0;
    RunCapture(args, &code);
    if (code != 0) {
      state.SkipWithError("dd failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * v.bitmapBytes));
}

void BM_Ntfs4GiB_VolumeBitmap(benchmark::State& s) { ReadBitmap(s, Images().ntfs); }
void BM_Ntfs4GiB_DdSameBytes(benchmark::State& s) { DdSameBytes(s, Images().ntfs); }
void BM_Fat32_4GiB_VolumeBitmap(benchmark::State& s) { ReadBitmap(s, Images().fat32); }
void BM_Fat32_4GiB_DdSameBytes(benchmark::State& s) { DdSameBytes(s, Images().fat32); }

BENCHMARK(BM_Ntfs4GiB_VolumeBitmap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ntfs4GiB_DdSameBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fat32_4GiB_VolumeBitmap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fat32_4GiB_DdSameBytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
