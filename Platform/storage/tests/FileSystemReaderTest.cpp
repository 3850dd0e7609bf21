// The FAT and NTFS readers against images made by the host's tools, checked with those tools.
#include <gtest/gtest.h>

#include "Platform/storage/FileSystemReader.h"
#include "Platform/storage/tests/ImageTools.h"

namespace fs = std::filesystem;
using namespace win::storage;
using namespace zelvo::test;

namespace {

std::uint64_t CountSet(const std::vector<std::uint8_t>& bits, std::uint64_t n) {
  std::uint64_t c = 0;
  for (std::uint64_t i = 0; i < n; ++i) c += (bits[i / 8] >> (i % 8)) & 1;
  return c;
}

struct FatCase {
  const char* name;
  int bits;
  std::uint64_t bytes;
  int sectorsPerCluster;
  FsKind kind;
  const char* fsName;
};

class FatImages : public ::testing::TestWithParam<FatCase> {};

TEST_P(FatImages, FactsAndBitmapMatchFsck) {
  const FatCase& c = GetParam();
  TempDir dir;
  fs::path img = dir.path() / "vol.img";
  std::string big(70000, 'x');
  ASSERT_TRUE(MakeFatImage(img, c.bits, c.bytes, "LABEL" + std::to_string(c.bits),
                           {{"A.TXT", "hello"}, {"BIG.BIN", big}}, c.sectorsPerCluster));
  ToolFacts tool = FsckFatFacts(img);
  ASSERT_GT(tool.clusters, 0u);

  auto src = OpenFileSource(img.string());
  ASSERT_TRUE(src);
  FileSystemFacts f;
  FsError e = ReadFileSystemFacts(*src, f);
  ASSERT_FALSE(e) << e.message;
  EXPECT_EQ(f.kind, c.kind);
  EXPECT_EQ(f.fileSystemName, c.fsName);
  EXPECT_EQ(f.clusterCount, tool.clusters);
  EXPECT_EQ(f.freeClusters, tool.freeClusters);
  EXPECT_EQ(f.bytesPerCluster, tool.bytesPerCluster);
  EXPECT_EQ(f.label, tool.label);

  std::vector<std::uint8_t> bits;
  ASSERT_FALSE(ReadVolumeBitmap(*src, f, 0, f.clusterCount, bits));
  EXPECT_EQ(CountSet(bits, f.clusterCount), f.clusterCount - f.freeClusters);
  // Files go to the first free clusters: the start of the bitmap is used.
  EXPECT_EQ(bits[0] & 1, 1);
  // A window starting at a multiple of 8 agrees with the whole.
  std::vector<std::uint8_t> part;
  ASSERT_FALSE(ReadVolumeBitmap(*src, f, 8, 20, part));
  EXPECT_EQ(part[0], bits[1]);
  EXPECT_EQ(part[2] & 0x0F, bits[3] & 0x0F);
  EXPECT_EQ(part[2] & 0xF0, 0) << "bits past the window are clear";
}

INSTANTIATE_TEST_SUITE_P(Fat, FatImages,
                         ::testing::Values(FatCase{"fat12", 12, 4u << 20, 0, FsKind::Fat12, "FAT"},
                                           FatCase{"fat16", 16, 20u << 20, 0, FsKind::Fat16, "FAT"},
                                           FatCase{"fat32", 32, 40u << 20, 0, FsKind::Fat32, "FAT32"},
                                           FatCase{"fat32big", 32, 300u << 20, 8, FsKind::Fat32, "FAT32"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NtfsImage, FactsAndBitmapMatchNtfsTools) {
  TempDir dir;
  fs::path img = dir.path() / "vol.img";
  ASSERT_TRUE(MakeNtfsImage(img, 8u << 20, "NTLAB", 4096, {{"file.txt", std::string(50000, 'n')}}));
  ToolFacts tool = NtfsInfoFacts(img);
  ASSERT_GT(tool.clusters, 0u);

  auto src = OpenFileSource(img.string());
  ASSERT_TRUE(src);
  FileSystemFacts f;
  FsError e = ReadFileSystemFacts(*src, f);
  ASSERT_FALSE(e) << e.message;
  EXPECT_EQ(f.kind, FsKind::Ntfs);
  EXPECT_EQ(f.fileSystemName, "NTFS");
  EXPECT_EQ(f.label, "NTLAB");
  EXPECT_EQ(f.clusterCount, tool.clusters);
  EXPECT_EQ(f.freeClusters, tool.freeClusters);
  EXPECT_EQ(f.bytesPerCluster, tool.bytesPerCluster);
  EXPECT_EQ(f.bytesPerFileRecord, 1024u);
  EXPECT_EQ(std::to_string(f.mftStartLcn), FsstatField(img, "First Cluster of MFT"));
  char serial[32];
  std::snprintf(serial, sizeof serial, "%016llx", static_cast<unsigned long long>(f.serial));
  EXPECT_EQ(serial, [&] {
    std::string s = FsstatField(img, "Volume Serial Number");
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }());

  // The bitmap is the $Bitmap file's bytes.
  std::string raw = RunCapture({"ntfscat", "-f", img.string(), "$Bitmap"});
  std::vector<std::uint8_t> bits;
  ASSERT_FALSE(ReadVolumeBitmap(*src, f, 0, f.clusterCount, bits));
  ASSERT_GE(raw.size(), bits.size());
  for (std::size_t i = 0; i + 1 < bits.size(); ++i) ASSERT_EQ(bits[i], static_cast<std::uint8_t>(raw[i])) << "byte " << i;
}

TEST(Readers, RefuseWhatIsNotAFileSystem) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* message;
  } cases[] = {
      {"too short", std::vector<std::uint8_t>(100, 0), "boot sector cannot be read"},
      {"zeros", std::vector<std::uint8_t>(4096, 0), "no boot signature"},
  };
  for (auto& c : cases) {
    MemorySource src(c.bytes);
    FileSystemFacts f;
    FsError e = ReadFileSystemFacts(src, f);
    EXPECT_NE(e.message.find(c.message), std::string::npos) << c.name << ": " << e.message;
  }
}

TEST(Readers, RunListDecoding) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool ok;
    std::vector<win::storage::Run> runs;
  } cases[] = {
      {"two runs and a sparse one", {0x11, 0x04, 0x10, 0x01, 0x02, 0x11, 0x03, 0xFE, 0x00}, true,
       {{0, 4, 0x10}, {4, 2, -1}, {6, 3, 0x0E}}},
      {"negative start", {0x11, 0x04, 0xF0, 0x00}, false, {}},
      {"header past the end", {0x44, 0x01}, false, {}},
      {"no end marker", {0x11, 0x01, 0x01}, false, {}},
      {"zero length", {0x11, 0x00, 0x01, 0x00}, false, {}},
      {"length field of nine bytes", {0x19, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}, false, {}},
  };
  for (auto& c : cases) {
    std::vector<win::storage::Run> runs;
    FsError e = DecodeRunList(c.bytes.data(), c.bytes.size(), 0, runs);
    EXPECT_EQ(!e, c.ok) << c.name << ": " << e.message;
    if (c.ok) {
      ASSERT_EQ(runs.size(), c.runs.size()) << c.name;
      for (std::size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].vcn, c.runs[i].vcn) << c.name;
        EXPECT_EQ(runs[i].length, c.runs[i].length) << c.name;
        EXPECT_EQ(runs[i].lcn, c.runs[i].lcn) << c.name;
      }
    }
  }
}

}  // namespace
