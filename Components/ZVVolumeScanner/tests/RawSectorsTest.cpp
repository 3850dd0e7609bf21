// Raw sectors of logical drives and physical disks on the machine's default volumes.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "Components/ZVVolumeScanner/RawSectors.h"
#include "Platform/storage/Storage.h"
#include "Platform/storage/StorageInternal.h"
#include "Platform/ui/MessageBox.h"
#include "tools/testsupport/TestSupport.h"

namespace {

using namespace ZVVolScan;

constexpr std::uint8_t kDriveD = 4;

class RawSectorsTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_TRUE(win::EnsureVolumeTable());
    std::vector<win::VolumeEntry> table;
    ASSERT_TRUE(win::GetVolumeTable(table));
    for (const auto& v : table)
      if (v.driveLetter == 'D') d_ = v;
    ASSERT_EQ(d_.driveLetter, 'D');
  }
  void TearDown() override {
    CloseRawSectorHandles();
    win::SetMessageBoxHandler({});
    MachineTest::TearDown();
  }
  // What the image holds, from the host's side.
  std::vector<std::uint8_t> ImageBytes(std::uint64_t offset, std::size_t size) const {
    std::vector<std::uint8_t> b(size);
    std::ifstream in(win::storage::SourcePath(d_), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(d_.offset + offset));
    in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(size));
    return b;
  }
  std::uint8_t PhysicalD() const { return static_cast<std::uint8_t>(0x80 + d_.deviceNumber); }
  win::VolumeEntry d_;
};

TEST_F(RawSectorsTest, LogicalAndPhysicalReadsGiveTheImagesBytes) {
  TLogDriveParams p;
  ASSERT_TRUE(GetLogDriveParams(kDriveD, p));
  EXPECT_EQ(p.kind, 3);
  EXPECT_EQ(p.bytesPerSector, 512u);
  EXPECT_GT(p.totalSectors, 3000u);
  // 3,000 sectors take three chunks, each landing where it belongs.
  std::vector<std::uint8_t> b(3000 * 512, 0xCC);
  ASSERT_TRUE(ReadLogicalSectors(kDriveD, 5, 3000, b.data()));
  EXPECT_EQ(b, ImageBytes(5 * 512, b.size()));
  std::vector<std::uint8_t> one(512, 0xCC);
  ASSERT_TRUE(ReadPhysicalSectors(PhysicalD(), 1, 1, one.data(), false));
  EXPECT_EQ(one, ImageBytes(512, 512));
  TPhysDriveParams pp;
  ASSERT_TRUE(GetPhysDriveParams(PhysicalD(), pp));
  EXPECT_EQ(pp.bytesPerSector, 512u);
  // Numbers that name no drive, and sectors whose byte offset does not fit, fail at once.
  EXPECT_FALSE(ReadPhysicalSectors(5, 0, 1, one.data(), true));
  EXPECT_FALSE(GetPhysDriveParams(5, pp));
  EXPECT_FALSE(ReadLogicalSectors(kDriveD, std::uint64_t(1) << 60, 1, one.data()));
  EXPECT_FALSE(ReadLogicalSectors(27, 0, 1, one.data()));
  // Past the volume's end nothing is read.
  EXPECT_FALSE(ReadLogicalSectors(kDriveD, std::uint64_t(p.totalSectors) + 100000, 1, one.data()));
}

// A physical chunk that cannot be read asks; Ignore gives zeros (never an earlier read's bytes),
// Abort fails, and without ShowErrors nothing asks.
TEST_F(RawSectorsTest, AFailingPhysicalChunkIsRetriedIgnoredAsZerosOrAborted) {
  std::uint64_t const size = std::filesystem::file_size(win::storage::SourcePath(d_));
  std::uint64_t const last = size / 512 - 1;
  struct Case {
    int answer;
    bool showErrors;
    bool result;
    int boxes;
  } const cases[] = {{win::IDIGNORE, true, true, 1}, {win::IDABORT, true, false, 1}, {win::IDIGNORE, false, false, 0}};
  for (const Case& c : cases) {
    int boxes = 0;
    std::string caption, text;
    win::SetMessageBoxHandler([&](win::HWND, const std::string& t, const std::string& cap, win::UINT) {
      ++boxes;
      caption = cap;
      text = t;
      return c.answer;
    });
    // The last sector of the disk and the one past it: the second chunk cannot be read.
    std::vector<std::uint8_t> b(65536 + 512, 0xCC);
    ASSERT_TRUE(ReadPhysicalSectors(PhysicalD(), last - 127, 128, b.data(), false));  // fills with disk bytes
    bool const ok = ReadPhysicalSectors(PhysicalD(), last - 127, 129, b.data(), c.showErrors);
    EXPECT_EQ(ok, c.result) << c.answer;
    EXPECT_EQ(boxes, c.boxes) << c.answer;
    if (c.boxes) {
      EXPECT_EQ(caption, "NT_read error");
      EXPECT_NE(text.find(" LBA:" + std::to_string(last - 127) + " blocks:129\r\n\r\nAbort, Retry or Ignore?"),
                std::string::npos) << text;
    }
    if (c.result) {
      EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 65536, b.end()), std::vector<std::uint8_t>(512, 0));
    }
  }
  // Retry repeats the chunk, then the answer after it decides.
  int boxes = 0;
  win::SetMessageBoxHandler([&](win::HWND, const std::string&, const std::string&, win::UINT) {
    return ++boxes < 3 ? win::IDRETRY : win::IDABORT;
  });
  std::vector<std::uint8_t> b(1024);
  EXPECT_FALSE(ReadPhysicalSectors(PhysicalD(), last, 2, b.data(), true));
  EXPECT_EQ(boxes, 3);
}

// D: is not marked writable: no raw write reaches it, through either unit.
TEST_F(RawSectorsTest, AVolumeNotMarkedWritableIsNeverWritten) {
  auto const before = ImageBytes(0, 4096);
  std::vector<std::uint8_t> junk(4096, 0x5A);
  EXPECT_FALSE(WriteLogicalSectors(kDriveD, 0, 8, junk.data()));
  EXPECT_FALSE(WritePhysicalSectors(PhysicalD(), 0, 8, junk.data(), false, false));
  EXPECT_EQ(ImageBytes(0, 4096), before);
  // A read after the refused writes opens for reading again and still works.
  std::vector<std::uint8_t> one(512);
  EXPECT_TRUE(ReadLogicalSectors(kDriveD, 0, 1, one.data()));
}

}  // namespace
