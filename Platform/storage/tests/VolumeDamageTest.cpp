// One damage, one error: every call that meets the same damaged structure reports it alike.
#include <gtest/gtest.h>

#include <fstream>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/storage/FileSystemReader.h"
#include "Platform/storage/FileSystemRecords.h"
#include "Platform/storage/Storage.h"
#include "Platform/storage/tests/ImageTools.h"

namespace fs = std::filesystem;
using namespace win;
using namespace win::storage;
using namespace zelvo::test;

namespace {

constexpr DWORD kSentinel = 0xDEADBEEF;

// Where the first run of $Bitmap's data keeps its starting cluster, and that field's size.
std::pair<std::uint64_t, unsigned> BitmapRunOffsetField(const fs::path& img) {
  auto src = OpenFileSource(img.string());
  FileSystemFacts f;
  EXPECT_FALSE(ReadFileSystemFacts(*src, f));
  std::uint64_t const record = f.mftStartLcn * f.bytesPerCluster + kMftBitmapRecord * f.bytesPerFileRecord;
  std::vector<std::uint8_t> rec(f.bytesPerFileRecord);
  EXPECT_TRUE(src->Read(record, rec.data(), rec.size()));
  std::size_t pos = ReadLe16(&rec[kRecFirstAttribute]);
  while (pos + kAttrNonResidentHeaderSize < rec.size() && ReadLe32(&rec[pos + kAttrType]) != kAttrData)
    pos += ReadLe32(&rec[pos + kAttrLength]);
  EXPECT_EQ(rec[pos + kAttrNonResident], 1) << "$Bitmap's data lies in runs";
  std::size_t const runs = pos + ReadLe16(&rec[pos + kAttrRunListOffset]);
  unsigned const lengthSize = rec[runs] & 0x0F, offsetSize = rec[runs] >> 4;
  return {record + runs + 1 + lengthSize, offsetSize};
}

TEST(VolumeDamage, RunOutsideTheVolumeGivesDiskCorruptToEveryCallThatMeetsIt) {
  MachineScope machine;
  ASSERT_TRUE(EnsureVolumeTable());
  fs::path img = machine.path() / "ntfs.img";
  ASSERT_TRUE(MakeNtfsImage(img, 8u << 20, "RUNS", 4096, {{"a.txt", "a"}}));
  auto [field, size] = BitmapRunOffsetField(img);
  ASSERT_GE(size, 2u);
  {
    std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(field + size - 1));
    f.put(0x70);  // far past the volume's 2048 clusters, still a forward jump
  }
  VolumeEntry entry;
  entry.source = img.string();
  entry.driveLetter = 'N';
  ASSERT_TRUE(AddVolume(entry));
  std::string label;
  ASSERT_TRUE(GetVolumeInformation("N:\\", &label, nullptr, nullptr, nullptr, nullptr)) << "the boot structures are whole";
  EXPECT_EQ(label, "RUNS");

  HANDLE h = CreateFile("\\\\.\\N:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  struct Call {
    const char* name;
    std::function<bool()> call;
  } calls[] = {
      {"GetDiskFreeSpaceEx",
       [] {
         ULONGLONG free = 0, total = 0, totalFree = 0;
         return GetDiskFreeSpaceEx("N:\\", &free, &total, &totalFree);
       }},
      {"FSCTL_GET_VOLUME_BITMAP",
       [&] {
         std::vector<std::uint8_t> in(8, 0), out(4096);
         DWORD got = 0;
         return DeviceIoControl(h, FSCTL_GET_VOLUME_BITMAP, in.data(), 8, out.data(), 4096, &got);
       }},
      {"FSCTL_GET_NTFS_VOLUME_DATA",
       [&] {
         std::vector<std::uint8_t> out(kNtfsVolumeDataSize);
         DWORD got = 0;
         return DeviceIoControl(h, FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, out.data(), kNtfsVolumeDataSize, &got);
       }},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Call& c : calls) {
      SetLastError(kSentinel);
      EXPECT_FALSE(c.call()) << c.name;
      EXPECT_EQ(GetLastError(), ERROR_DISK_CORRUPT) << c.name << ", round " << round;
      EXPECT_NE(GetVolumeDiagnostic().find("outside the volume"), std::string::npos) << c.name << ": " << GetVolumeDiagnostic();
    }
  }
  EXPECT_TRUE(CloseVolumeHandle(h));
}

}  // namespace
