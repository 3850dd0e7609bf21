// Volume information on the machine's real volumes, checked against the file-system tools.
#include <gtest/gtest.h>

#include "Platform/core/WinError.h"
#include "Platform/storage/Storage.h"
#include "Platform/storage/tests/ImageTools.h"
#include "Services/ZVDefrag/Server/engine/VolumeInfo.h"

namespace fs = std::filesystem;
using namespace zvdefrag;
using namespace zelvo::test;

namespace {

struct VolumeInfoFixture : ::testing::Test {
  MachineScope machine;
  void SetUp() override {
    ASSERT_TRUE(win::EnsureVolumeTable());
    SetVolumePathNamesFunction(nullptr);
  }
  void TearDown() override { SetVolumePathNamesFunction(nullptr); }
  std::string Add(const fs::path& image, char letter, win::DWORD type = win::DRIVE_FIXED, bool floppy = false) {
    win::VolumeEntry e;
    e.source = image.string();
    e.driveLetter = letter;
    e.driveType = type;
    e.floppy = floppy;
    std::string name;
    EXPECT_TRUE(win::AddVolume(e, &name)) << win::GetLastError();
    return name;
  }
};

TEST_F(VolumeInfoFixture, DataVolumeOfTheDefaultMachine) {
  std::string d;
  ASSERT_TRUE(win::GetVolumeNameForVolumeMountPoint("D:\\", d));
  auto info = CVolumeInfo::Create(d);
  ASSERT_TRUE(info->IsValid()) << info->GetLastError();
  ToolFacts tool = FsckFatFacts(machine.path() / "machine" / "storage" / "volume_d.img");
  EXPECT_EQ(info->GetName(), d);
  EXPECT_EQ(info->GetFileSystemName(), "FAT32");
  EXPECT_EQ(info->GetLabel(), "DATA");
  EXPECT_EQ(info->GetVolumeClusterCount(), tool.clusters);
  EXPECT_EQ(info->GetFreeBytes(), tool.freeClusters * tool.bytesPerCluster);
  EXPECT_EQ(info->GetTotalBytes(), 48ull << 20) << "the image's length is above the clusters' bytes";
  EXPECT_EQ(info->GetDriveType(), win::DRIVE_FIXED);
  EXPECT_EQ(info->GetDeviceType(), win::FILE_DEVICE_DISK);
  EXPECT_EQ(info->GetDeviceNumber(), 1u);
  EXPECT_EQ(info->GetBusType(), win::BusTypeFileBackedVirtual);
  EXPECT_EQ(info->GetPartitionStyle(), win::PARTITION_STYLE_MBR);
  EXPECT_EQ(info->GetPartitionNumber(), 1u);
  EXPECT_EQ(info->GetPartitionLength(), 48ull << 20);
  ASSERT_EQ(info->GetPathNameCount(), 1u);
  EXPECT_EQ(info->GetPathName(0), "D:\\");
  ASSERT_EQ(info->GetMountManagerNameCount(), 1u);
  EXPECT_EQ(info->GetMountManagerName(0), "\\Device\\HarddiskVolume2");
  EXPECT_EQ(info->GetMaxComponentLength(), 255u);
  EXPECT_EQ(GetDriveLetterRoot(d), "D:\\");
}

TEST_F(VolumeInfoFixture, NtfsVolumeWithLetterAndMountedFolder) {
  fs::path img = machine.path() / "n.img";
  ASSERT_TRUE(MakeNtfsImage(img, 8u << 20, "NTINFO", 4096, {{"f.bin", std::string(70000, 'f')}}));
  std::string name = Add(img, 'N');
  fs::create_directories(machine.path() / "machine" / "drive_c" / "Data" / "Disk");
  fs::create_directories(machine.path() / "machine" / "drive_c" / "Data2");
  ASSERT_TRUE(win::SetVolumeMountPoint("C:\\Data\\Disk\\", name));
  auto info = CVolumeInfo::Create(name);
  ASSERT_TRUE(info->IsValid());
  ToolFacts tool = NtfsInfoFacts(img);
  EXPECT_EQ(info->GetFileSystemName(), "NTFS");
  EXPECT_EQ(info->GetLabel(), "NTINFO");
  EXPECT_EQ(info->GetVolumeClusterCount(), tool.clusters);
  EXPECT_EQ(info->GetFreeBytes(), tool.freeClusters * tool.bytesPerCluster);
  EXPECT_EQ(info->GetTotalBytes(), 8u << 20);
  std::uint32_t flags = 0;
  info->GetFileSystemFlags(flags);
  EXPECT_TRUE(flags & win::FILE_PERSISTENT_ACLS);
  ASSERT_EQ(info->GetPathNameCount(), 2u);
  EXPECT_EQ(info->GetPathName(0), "N:\\");
  EXPECT_EQ(info->GetPathName(1), "C:\\Data\\Disk\\");

  // The own replacement finds the same names through the mount manager.
  SetVolumePathNamesFunction(&OwnGetVolumePathNames);
  ASSERT_TRUE(info->Refresh());
  ASSERT_EQ(info->GetPathNameCount(), 2u);
  EXPECT_EQ(info->GetPathName(0), "N:\\");
  EXPECT_EQ(info->GetPathName(1), "C:\\Data\\Disk\\");

  // One path per drive root: the shorter stays.
  info->AddPathName("C:\\Data2\\");
  ASSERT_EQ(info->GetPathNameCount(), 2u);
  EXPECT_EQ(info->GetPathName(1), "C:\\Data2\\");
  info->AddPathName("C:\\Data\\Disk\\");
  EXPECT_EQ(info->GetPathName(1), "C:\\Data2\\");
}

TEST_F(VolumeInfoFixture, VolumeWithoutNamesAndTheOwnReplacement) {
  fs::path img = machine.path() / "hidden.img";
  ASSERT_TRUE(MakeFatImage(img, 16, 20u << 20, "HIDDEN"));
  std::string name = Add(img, 0);
  SetVolumePathNamesFunction(&OwnGetVolumePathNames);
  auto info = CVolumeInfo::Create(name);
  EXPECT_EQ(info->GetLastError(), win::ERROR_NOT_FOUND);
  EXPECT_TRUE(info->IsValid()) << "the file-system facts are still read";
  EXPECT_EQ(info->GetFileSystemName(), "FAT");
  EXPECT_EQ(info->GetPathNameCount(), 0u);
}

TEST_F(VolumeInfoFixture, RemovableAndOpticalVolumes) {
  fs::path usb = machine.path() / "usb.img";
  ASSERT_TRUE(MakeFatImage(usb, 12, 2u << 20, "STICK"));
  auto stick = CVolumeInfo::Create(Add(usb, 'U', win::DRIVE_REMOVABLE));
  EXPECT_TRUE(stick->IsValid());
  EXPECT_EQ(stick->GetDriveType(), win::DRIVE_REMOVABLE);
  EXPECT_EQ(stick->GetBusType(), win::BusTypeUsb);

  fs::path iso = machine.path() / "disc.iso";
  ASSERT_TRUE(MakeFatImage(iso, 12, 2u << 20, "DISC"));
  std::string disc = Add(iso, 'R', win::DRIVE_CDROM);
  auto cd = CVolumeInfo::Create(disc);
  EXPECT_FALSE(cd->IsValid());
  EXPECT_EQ(cd->GetDriveType(), win::DRIVE_CDROM);
  EXPECT_EQ(cd->GetLastError(), win::ERROR_UNSUPPORTED_TYPE);
  EXPECT_EQ(cd->GetDeviceType(), win::FILE_DEVICE_CD_ROM) << "device facts are still filled";
  EXPECT_EQ(cd->GetPartitionNumber(), 0u) << "-1 is stored as 0";
  EXPECT_EQ(cd->GetVolumeClusterCount(), 0u);

  fs::path fd = machine.path() / "floppy.img";
  ASSERT_TRUE(MakeFatImage(fd, 12, 1440u << 10, "FLOPPY"));
  std::string floppy = Add(fd, 'A', win::DRIVE_REMOVABLE, true);
  EXPECT_TRUE(IsFloppyVolume(floppy));
  EXPECT_FALSE(IsFloppyVolume(disc));
}

TEST(VolumeNames, GuidNamesAndDriveLetterLinks) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"\\\\?\\Volume{4c1b02c1-d990-11dc-99ae-806e6f6e6963}\\", true},
      {"\\\\?\\Volume{4c1b02c1-d990-11dc-99ae-806e6f6e6963}", true},
      {"\\??\\Volume{4c1b02c1-d990-11dc-99ae-806e6f6e6963}", true},
      {"\\\\?\\volume{4c1b02c1-d990-11dc-99ae-806e6f6e6963}\\", false},
      {"\\\\?\\Volume{4c1b02c1-d990-11dc-99ae-806e6f6e6963}x", false},
      {"\\\\?\\Volume{4c1b02c1+d990-11dc-99ae-806e6f6e6963}\\", false},
      {"C:\\", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsVolumeGuidName(c.text), c.ok) << c.text;
  EXPECT_TRUE(IsDriveLetterLink("\\DosDevices\\D:"));
  EXPECT_FALSE(IsDriveLetterLink("\\DosDevices\\d:"));
  EXPECT_FALSE(IsDriveLetterLink("\\??\\Volume{x}"));
  EXPECT_EQ(DriveLetterRoot("\\DosDevices\\Q:"), "Q:\\");
}

}  // namespace
