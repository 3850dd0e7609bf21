// The NTFS library mounted through our device operations: where it reads, and how a failed host
// call of the write path comes back.
#include <gtest/gtest.h>

#include <fstream>

#include "Platform/core/WinError.h"
#include "Platform/storage/NtfsDevice.h"
#include "Platform/storage/tests/ImageTools.h"
#include "Platform/storage/tests/NtfsTestTools.h"
#include "tools/testsupport/HostCallFaults.h"

namespace fs = std::filesystem;
using namespace win;
using namespace win::storage;
using namespace zelvo::test;

namespace {

// The image behind `prefix` bytes of something else, as a partitioned disk holds it.
fs::path Behind(const fs::path& image, std::uint64_t prefix) {
  fs::path disk = image.parent_path() / ("disk-" + std::to_string(prefix) + ".img");
  std::ofstream out(disk, std::ios::binary);
  out << std::string(prefix, '\xEE') << ReadAll(image);
  return disk;
}

// The unnamed data of record `mref` as the library reads it.
std::string DataOf(ntfs_volume* vol, std::uint64_t mref) {
  ntfs_inode* ni = ntfs_inode_open(vol, mref);
  if (!ni) return "<no record>";
  std::string out;
  if (ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0)) {
    out.resize(static_cast<std::size_t>(na->data_size));
    if (ntfs_attr_pread(na, 0, na->data_size, out.data()) != na->data_size) out = "<read failed>";
    ntfs_attr_close(na);
  }
  ntfs_inode_close(ni);
  return out;
}

class NtfsDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_.path() / "vol.img";
    content_ = std::string(20000, 'q') + "end";
    ASSERT_TRUE(MakeNtfsImage(image_, 8 << 20, "DEV", 4096, {{"a.bin", content_}}));
  }
  TempDir dir_;
  fs::path image_;
  std::string content_;
};

TEST_F(NtfsDeviceTest, ReadsTheVolumeAtItsOffsetInTheImage) {
  struct Row {
    const char* name;
    std::uint64_t prefix;
  };
  for (const Row& row : {Row{"whole image", 0}, Row{"after a partition table", 1 << 20}}) {
    fs::path disk = row.prefix ? Behind(image_, row.prefix) : image_;
    MountedImage dev(disk, false, row.prefix);
    ASSERT_TRUE(dev) << row.name << ": " << dev.error;
    ToolFacts tool = NtfsInfoFacts(image_);
    EXPECT_EQ(static_cast<std::uint64_t>(dev->Volume()->nr_clusters), tool.clusters) << row.name;
    EXPECT_EQ(DataOf(dev->Volume(), 64), content_) << row.name;  // the first user record
    EXPECT_EQ(dev->Unmount(), 0u) << row.name;
  }
}

TEST_F(NtfsDeviceTest, RefusesWhatCannotBeMounted) {
  fs::path fat = dir_.path() / "fat.img";
  ASSERT_TRUE(MakeFatImage(fat, 12, 4 << 20, "FAT"));
  struct Row {
    const char* name;
    fs::path path;
    std::uint64_t offset;
    DWORD error;
  };
  for (const Row& row : {Row{"not NTFS", fat, 0, ERROR_UNRECOGNIZED_VOLUME},
                         Row{"offset inside the volume", image_, 4096, ERROR_UNRECOGNIZED_VOLUME},
                         Row{"offset at the end", image_, fs::file_size(image_), ERROR_UNRECOGNIZED_VOLUME}}) {
    MountedImage dev(row.path, true, row.offset);
    EXPECT_FALSE(dev) << row.name;
    EXPECT_EQ(dev.error, row.error) << row.name;
  }
}

// A write or sync the host refuses is reported as that failure, never as success.
TEST_F(NtfsDeviceTest, AFailedWriteOrSyncIsReportedAsOne) {
  fs::path disk = Behind(image_, 4096);
  std::string const before = ReadAll(disk);
  struct Row {
    const char* name;
    HostCall call;
    int err;
    DWORD error;
  };
  for (const Row& row : {Row{"write, disk full", HostCall::Pwrite, ENOSPC, ERROR_DISK_FULL},
                         Row{"write, device error", HostCall::Pwrite, EIO, ERROR_IO_DEVICE},
                         Row{"sync", HostCall::Fsync, EIO, ERROR_IO_DEVICE}}) {
    MountedImage dev(disk, true, 4096);
    ASSERT_TRUE(dev) << row.name << ": " << dev.error;
    ntfs_volume* vol = dev->Volume();
    std::vector<char> cluster(vol->cluster_size, 'Z');
    HostCallFaults faults;
    faults.FailNth(row.call, 1, row.err);
    // A free cluster near the end of the volume: nothing refers to it.
    s64 const lcn = vol->nr_clusters - 2;
    s64 const wrote = ntfs_cluster_write(vol, lcn, 1, cluster.data());
    DWORD const synced = dev->Sync();
    if (row.call == HostCall::Pwrite) {
      EXPECT_NE(wrote, 1) << row.name;
    } else {
      EXPECT_EQ(wrote, 1) << row.name;
      EXPECT_EQ(synced, row.error) << row.name;
    }
    EXPECT_EQ(dev->IoError(), row.error) << row.name;
    EXPECT_EQ(dev->Unmount(), row.error) << row.name;
  }
  // The prefix before the volume was never written.
  EXPECT_EQ(ReadAll(disk).substr(0, 4096), before.substr(0, 4096));
}

}  // namespace
