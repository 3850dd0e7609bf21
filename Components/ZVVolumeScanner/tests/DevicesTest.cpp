// The device layer: the shared sector cache (over memory devices and the machine's D:), the
// device list, and the cache's fuzz corpus.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "Components/ZVVolumeScanner/Devices.h"
#include "Components/ZVVolumeScanner/Diskfs.h"
#include "Components/ZVVolumeScanner/Ntfs.h"
#include "Components/ZVVolumeScanner/RawSectors.h"
#include "Components/ZVVolumeScanner/fuzz/DeviceCacheFuzzer.h"
#include "Platform/storage/Storage.h"
#include "tools/testsupport/TestSupport.h"

namespace {

using namespace ZVVolScan;
using ZVVolScan::fuzz::MemoryDevice;

class CacheOn {
 public:
  CacheOn() : before_(optCacheEnabled.exchange(true)) {}
  ~CacheOn() { optCacheEnabled = before_; }

 private:
  bool before_;
};

std::vector<std::uint8_t> Expected(const MemoryDevice& d, std::uint64_t sector, std::uint64_t count) {
  return {d.bytes.begin() + static_cast<std::ptrdiff_t>(sector * 512),
          d.bytes.begin() + static_cast<std::ptrdiff_t>((sector + count) * 512)};
}

TEST(SectorCache, ReadsAcrossLinesAndPastThemGiveTheDevicesBytes) {
  CacheOn on;
  MemoryDevice d(5000, 3);
  d.cacheLineSize = 16;
  d.UseCache(true);
  struct Case {
    std::uint64_t sector, count;
    int directReads;  // reads that reach the device
  } const cases[] = {
      {10, 4, 1},    // a fill
      {12, 2, 0},    // inside that line
      {20, 10, 1},   // starts in the line, the rest from a new fill
      {100, 40, 2},  // larger than a line: a fill, then the rest directly
      {4990, 10, 1}, // a line cut at the device's end
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> b(c.count * 512, 0xEE);
    int const before = d.directReads;
    ASSERT_TRUE(d.ReadSec(c.sector, static_cast<std::uint16_t>(c.count), b.data(), false)) << c.sector;
    EXPECT_EQ(b, Expected(d, c.sector, c.count)) << c.sector;
    EXPECT_EQ(d.directReads - before, c.directReads) << c.sector;
  }
  // A failing fill leaves the direct read to decide.
  d.InvalidateCache();
  d.failReads = true;
  std::vector<std::uint8_t> b(512);
  EXPECT_FALSE(d.ReadSec(3000, 1, b.data(), false));
}

TEST(SectorCache, AWriteDropsTheLinesItOverlapsOfItsOwnDeviceOnly) {
  CacheOn on;
  MemoryDevice a(4096, 1), other(4096, 2);
  for (MemoryDevice* d : {&a, &other}) {
    d->cacheLineSize = 64;
    d->UseCache(true);
  }
  std::vector<std::uint8_t> b(512);
  ASSERT_TRUE(a.ReadSec(100, 1, b.data(), false));
  ASSERT_TRUE(other.ReadSec(100, 1, b.data(), false));
  std::vector<std::uint8_t> fresh(1024, 0x42);
  ASSERT_TRUE(a.WriteSec(101, 2, fresh.data(), false, false));
  int const before = a.directReads, otherBefore = other.directReads;
  ASSERT_TRUE(a.ReadSec(101, 1, b.data(), false));
  EXPECT_EQ(b, std::vector<std::uint8_t>(512, 0x42)) << "no stale bytes after a write";
  EXPECT_EQ(a.directReads - before, 1);
  ASSERT_TRUE(other.ReadSec(101, 1, b.data(), false));
  EXPECT_EQ(other.directReads, otherBefore) << "another device's line stays";
}

TEST(SectorCache, LineSizeIsMeasuredAndSmallDevicesBypassTheCache) {
  MemoryDevice small(1000, 1), large(8192, 1);
  small.DetectCacheLineSize();
  EXPECT_EQ(small.cacheLineSize, 0u);
  large.DetectCacheLineSize();
  EXPECT_GT(large.cacheLineSize, 1u);
  EXPECT_LE(large.cacheLineSize, kCacheLineBytes / 512);
  EXPECT_FALSE(large.useCache) << "switched on by the caller";
  large.bytesPerSector = 4096;  // a line never outgrows its buffer, whatever the sector size
  large.DetectCacheLineSize();
  EXPECT_LE(large.cacheLineSize, kCacheLineBytes / 4096);
}

TEST(DeviceList, DeviceTextsGiveTheSizeInMegabytesOrGigabytes) {
  TDeviceList list;
  for (std::uint64_t sectors : {4194304ull, 1024000ull}) {
    auto d = std::make_unique<TDevice>();
    d->kind = 1;
    d->driveNumber = 3;
    d->totalSectors = sectors;
    list.Add(std::move(d));
  }
  EXPECT_EQ(list.GetDeviceText(0, false), "C:");
  EXPECT_EQ(list.GetDeviceText(0, true), "C:   (2.00 GB)");
  EXPECT_EQ(list.GetDeviceText(1, true), "C:   (500.00 MB)");
  EXPECT_EQ(list.IndexOf(list.GetDevice(1)), 1);
  EXPECT_EQ(list.IndexOf(nullptr), -1);
}

class MachineDevicesTest : public zelvo::test::MachineTest {
 protected:
  void TearDown() override {
    CloseRawSectorHandles();
    MachineTest::TearDown();
  }
};

TEST_F(MachineDevicesTest, TheMachinesImageVolumesAreFoundAndReadThroughTheCache) {
  ASSERT_TRUE(win::EnsureVolumeTable());
  std::vector<std::string> messages;
  TDeviceList list;
  list.DetectDevices([&](const void*, const std::string& m) { messages.push_back(m); });
  dbg().SetHandler({});
  ASSERT_EQ(list.count(), 2) << "D: and E: (C: is a folder, with no sectors)";
  EXPECT_EQ(list.GetDevice(0)->name, "D:");
  EXPECT_EQ(list.GetDevice(1)->name, "E:");
  EXPECT_EQ(messages.front(), "");
  EXPECT_EQ(messages.back(), "................................done...(TDeviceList.DetectDevices)");
  TDevice* d = list.GetDevice(0);
  CacheOn on;
  d->cacheLineSize = 32;
  d->UseCache(true);
  std::vector<std::uint8_t> cached(100 * 512), direct(100 * 512);
  ASSERT_TRUE(d->ReadSec(7, 100, cached.data(), false));
  ASSERT_TRUE(ReadLogicalSectors(4, 7, 100, direct.data()));
  EXPECT_EQ(cached, direct);
  // Each volume mounts with the reader of its file system.
  TDriveList drives;
  drives.DetectDrives(list.GetDevice(0));
  drives.DetectDrives(list.GetDevice(1));
  ASSERT_EQ(drives.count(), 2);
  EXPECT_NE(dynamic_cast<TFATdrive*>(drives.GetDrive(0)), nullptr);
  auto* ntfs = dynamic_cast<TNTFSdrive*>(drives.GetDrive(1));
  ASSERT_NE(ntfs, nullptr);
  EXPECT_NE(ntfs->LiveRoot(), nullptr) << ntfs->LastError();
}

TEST(DeviceCacheFuzz, CorpusAndRandomRunsReadTheDevicesBytes) {
  namespace fs = std::filesystem;
  int inputs = 0;
  for (const auto& e : fs::directory_iterator(ZELVO_DEVICE_CACHE_CORPUS)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(fuzz::FuzzDeviceCache(data.data(), data.size())) << e.path();
    ++inputs;
  }
  EXPECT_GT(inputs, 0);
  std::mt19937 random(21);
  for (int run = 0; run < 100; ++run) {
    std::vector<std::uint8_t> data(5 * (1 + random() % 60));
    for (auto& b : data) b = static_cast<std::uint8_t>(random());
    ASSERT_TRUE(fuzz::FuzzDeviceCache(data.data(), data.size())) << run;
  }
}

}  // namespace

// A list row shows a file's name, its size and where it lies: a FAT file's first cluster, an NTFS
// file's record; an NTFS size past 4 GiB whole, and a row without its columns gets them.
TEST(ListRowTest, FilesFillTheirRow) {
  ZVVolScan::TFATFile fat;
  fat.name = "Old draft.txt";
  fat.size = 1234;
  fat.firstCluster = 77;
  ZVVolScan::TNTFSFile ntfs;
  ntfs.name = "Film.mkv";
  ntfs.size = 5LL << 30;
  ntfs.mftReference = 4242;
  struct Row {
    const ZVVolScan::TCustomFile* file;
    std::vector<std::string> columnsBefore;
    std::string caption, size, place;
  } const rows[] = {
      {&fat, {}, "Old draft.txt", "1234", "77"},
      {&ntfs, {"x", "kept", "y", "kept too"}, "Film.mkv", "5368709120", "4242"},
  };
  for (const Row& r : rows) {
    ZVVolScan::TListItem item{"before", r.columnsBefore};
    r.file->ChangeListViewItem(item);
    EXPECT_EQ(item.Caption, r.caption);
    ASSERT_GE(item.SubItems.size(), 3u);
    EXPECT_EQ(item.SubItems[0], r.size);
    EXPECT_EQ(item.SubItems[2], r.place);
    if (r.columnsBefore.size() > 3) {
      EXPECT_EQ(item.SubItems[1], "kept");
    }
  }
}
