// Where a volume lies: a floppy's drive geometry, and volumes inside partitioned disk images.
#include <gtest/gtest.h>

#include <cstring>

#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/storage/FileSystemReader.h"
#include "Platform/storage/Storage.h"
#include "Platform/storage/tests/ImageTools.h"

namespace fs = std::filesystem;
using namespace win;
using namespace win::storage;
using namespace zelvo::test;

namespace {

template <class T>
T At(const std::vector<std::uint8_t>& b, std::size_t offset) {
  T v{};
  std::memcpy(&v, b.data() + offset, sizeof v);
  return v;
}

std::vector<std::uint8_t> Control(HANDLE h, DWORD code, DWORD outSize) {
  std::vector<std::uint8_t> out(outSize, 0xCC);
  DWORD got = 0;
  bool ok = DeviceIoControl(h, code, nullptr, 0, out.data(), outSize, &got);
  EXPECT_TRUE(ok) << std::hex << code << " error " << std::dec << GetLastError();
  out.resize(ok ? got : 0);
  return out;
}

TEST(DriveGeometry, FloppiesGiveTheirFormatsGeometryAndDisksATranslatedOne) {
  MachineScope machine;
  ASSERT_TRUE(EnsureVolumeTable());
  struct Case {
    const char* name;
    std::uint64_t bytes;
    bool floppy;
    DWORD mediaType;
    std::uint64_t cylinders;
    DWORD heads, sectors;
  } cases[] = {
      {"1.44 MB floppy", 1474560, true, F3_1Pt44_512, 80, 2, 18},
      {"720 KB floppy", 737280, true, F3_720_512, 80, 2, 9},
      {"2.88 MB floppy", 2949120, true, F3_2Pt88_512, 80, 2, 36},
      {"1.2 MB floppy", 1228800, true, F5_1Pt2_512, 80, 2, 15},
      {"20 MiB disk", 20u << 20, false, FixedMedia, (20u << 20) / (255 * 63 * 512), 255, 63},
  };
  char letter = 'P';
  for (const Case& c : cases) {
    fs::path img = machine.path() / (std::to_string(c.bytes) + ".img");
    ASSERT_TRUE(MakeFatImage(img, 12, c.bytes, "GEO")) << c.name;
    VolumeEntry entry;
    entry.source = img.string();
    entry.driveLetter = letter;
    entry.floppy = c.floppy;
    entry.driveType = c.floppy ? DRIVE_REMOVABLE : DRIVE_FIXED;
    ASSERT_TRUE(AddVolume(entry)) << c.name;
    HANDLE h = CreateFile(std::string("\\\\.\\") + letter++ + ":", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          OPEN_EXISTING, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << c.name << ": " << GetLastError();
    auto g = Control(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, 24);
    ASSERT_EQ(g.size(), 24u) << c.name;
    EXPECT_EQ(At<std::uint64_t>(g, 0), c.cylinders) << c.name;
    EXPECT_EQ(At<DWORD>(g, 8), c.mediaType) << c.name;
    EXPECT_EQ(At<DWORD>(g, 12), c.heads) << c.name;
    EXPECT_EQ(At<DWORD>(g, 16), c.sectors) << c.name;
    EXPECT_EQ(At<DWORD>(g, 20), 512u) << c.name;
    if (c.floppy) {
      EXPECT_EQ(c.cylinders * c.heads * c.sectors * 512, c.bytes) << c.name << ": the geometry covers the disk";
    }
    EXPECT_TRUE(CloseVolumeHandle(h));
  }
}

}  // namespace
