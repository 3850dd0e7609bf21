// Damaged volumes: a corpus of named damages with the message each must give, then many
// deterministic mutations of boot sectors, FAT tables and MFT records. None may crash or hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>

#include "Platform/storage/FileSystemReader.h"
#include "Platform/storage/tests/ImageTools.h"

namespace fs = std::filesystem;
using namespace win::storage;
using namespace zelvo::test;

namespace win::storage {
void WalkVolumeFiles(const std::shared_ptr<ByteSource>& source);  // the fuzz target's walk
}
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

struct Images {
  TempDir dir;
  std::unique_ptr<ByteSource> fat12, fat32, ntfs;
  FileSystemFacts fat12Facts, fat32Facts, ntfsFacts;
  Images() {
    fs::path a = dir.path() / "fat12.img", b = dir.path() / "fat32.img", c = dir.path() / "ntfs.img";
    EXPECT_TRUE(MakeFatImage(a, 12, 2u << 20, "F12", {{"X.TXT", std::string(5000, 'x')}}));
    EXPECT_TRUE(MakeFatImage(b, 32, 34u << 20, "F32", {{"Y.TXT", std::string(3000, 'y')}}));
    EXPECT_TRUE(MakeNtfsImage(c, 4u << 20, "NT", 4096, {{"z.txt", std::string(9000, 'z')}}));
    fat12 = OpenFileSource(a.string());
    fat32 = OpenFileSource(b.string());
    ntfs = OpenFileSource(c.string());
    EXPECT_FALSE(ReadFileSystemFacts(*fat12, fat12Facts));
    EXPECT_FALSE(ReadFileSystemFacts(*fat32, fat32Facts));
    EXPECT_FALSE(ReadFileSystemFacts(*ntfs, ntfsFacts));
  }
};

FsError ReadAll(const ByteSource& src) {
  FileSystemFacts f;
  if (FsError e = ReadFileSystemFacts(src, f)) return e;
  std::vector<std::uint8_t> bits;
  return ReadVolumeBitmap(src, f, 0, f.clusterCount, bits);
}

TEST(DamagedVolumes, CorpusGivesClearErrors) {
  Images img;
  ASSERT_TRUE(img.fat12 && img.fat32 && img.ntfs);
  std::uint64_t mft = img.ntfsFacts.mftStartLcn * img.ntfsFacts.bytesPerCluster;
  std::uint64_t fat32Root = img.fat32Facts.dataOffset;  // root folder is cluster 2
  struct Case {
    const char* name;
    const ByteSource* base;
    std::function<void(PatchedSource&)> damage;
    const char* message;
  } cases[] = {
      {"FAT bytes per sector 0", img.fat12.get(), [](PatchedSource& s) { s.Patch(11, {0, 0}); }, "bytes per sector 0"},
      {"FAT sectors per cluster 3", img.fat12.get(), [](PatchedSource& s) { s.Patch(13, {3}); }, "not a power of two"},
      {"FAT no FATs", img.fat12.get(), [](PatchedSource& s) { s.Patch(16, {0}); }, "number of FATs"},
      {"FAT larger than the image", img.fat12.get(), [](PatchedSource& s) { s.Patch(19, {0xFF, 0xFF}); }, "larger than its volume"},
      {"FAT cut short", img.fat12.get(), [](PatchedSource& s) { s.Truncate(4096); }, "larger than its volume"},
      {"FAT table too small", img.fat12.get(), [](PatchedSource& s) { s.Patch(22, {1, 0}); }, "too small for the cluster count"},
      {"FAT32 root outside", img.fat32.get(), [](PatchedSource& s) { s.Patch32(44, 0x0FFFFFF0); }, "leaves the volume"},
      {"FAT32 root chain loops", img.fat32.get(),
       [&](PatchedSource& s) {
         for (int e = 0; e < 16; ++e) s.Patch(fat32Root + 32 * e, {0xE5});
         s.Patch32(img.fat32Facts.fatOffset + 8, 2);
       },
       "loop"},
      {"NTFS record size 0", img.ntfs.get(), [](PatchedSource& s) { s.Patch(0x40, {0}); }, "file record size"},
      {"NTFS MFT outside", img.ntfs.get(), [](PatchedSource& s) { s.Patch(0x30, {0, 0, 0, 0, 0, 0, 0, 0x10}); }, "MFT lies outside"},
      {"NTFS sector count too large", img.ntfs.get(), [](PatchedSource& s) { s.Patch(0x28 + 6, {0x01}); }, "sector count"},
      {"NTFS $MFT signature", img.ntfs.get(), [&](PatchedSource& s) { s.Patch(mft, {'X'}); }, "no FILE signature"},
      {"NTFS torn $MFT record", img.ntfs.get(), [&](PatchedSource& s) { s.Patch(mft + 510, {0x12, 0x34}); }, "update sequence check"},
      {"NTFS update sequence out of bounds", img.ntfs.get(), [&](PatchedSource& s) { s.Patch(mft + 6, {0xFF, 0x7F}); }, "out of bounds"},
      {"NTFS attribute length 0", img.ntfs.get(),
       [&](PatchedSource& s) {
         std::uint8_t off[2];
         img.ntfs->Read(mft + 0x14, off, 2);
         s.Patch(mft + (off[0] | (off[1] << 8)) + 4, {0, 0, 0, 0});
       },
       "attribute length"},
      {"NTFS $Bitmap record signature", img.ntfs.get(), [&](PatchedSource& s) { s.Patch(mft + 6 * 1024, {'B', 'A', 'A', 'D'}); }, "$Bitmap record has no FILE"},
  };
  for (auto& c : cases) {
    PatchedSource src(*c.base);
    c.damage(src);
    FsError e = ReadAll(src);
    EXPECT_NE(e.message.find(c.message), std::string::npos) << c.name << " gave: \"" << e.message << "\"";
  }
}

TEST(DamagedVolumes, DeterministicMutationsNeverCrash) {
  Images img;
  ASSERT_TRUE(img.fat12 && img.fat32 && img.ntfs);
  struct Region {
    const ByteSource* base;
    std::uint64_t offset, size;
  };
  const auto& n = img.ntfsFacts;
  std::vector<Region> regions = {
      {img.fat12.get(), 0, 512},
      {img.fat12.get(), img.fat12Facts.fatOffset, 64},
      {img.fat12.get(), img.fat12Facts.dataOffset - 512, 512},  // root folder
      {img.fat32.get(), 0, 512},
      {img.fat32.get(), img.fat32Facts.fatOffset, 64},
      {img.ntfs.get(), 0, 512},
      {img.ntfs.get(), n.mftStartLcn * n.bytesPerCluster, 1024},             // $MFT
      {img.ntfs.get(), n.mftStartLcn * n.bytesPerCluster + 3 * 1024, 1024},  // $Volume
      {img.ntfs.get(), n.mftStartLcn * n.bytesPerCluster + 6 * 1024, 1024},  // $Bitmap
      {img.fat32.get(), img.fat32Facts.dataOffset, 512},                      // root folder
      {img.ntfs.get(), n.mftStartLcn * n.bytesPerCluster + 5 * 1024, 1024},  // root folder
      {img.ntfs.get(), n.mftStartLcn * n.bytesPerCluster + 64 * 1024, 1024},  // the first file
  };
  std::mt19937 rng(20261214);
  const std::uint8_t interesting[] = {0, 1, 0x7F, 0x80, 0xFF, 0xF4, 0x29, 0x55, 0xAA};
  int parsed = 0, refused = 0;
  for (int i = 0; i < 1800; ++i) {
    const Region& r = regions[static_cast<std::size_t>(i) % regions.size()];
    PatchedSource src(*r.base);
    int patches = 1 + static_cast<int>(rng() % 6);
    for (int p = 0; p < patches; ++p) {
      std::uint64_t at = r.offset + rng() % r.size;
      std::uint8_t v = (rng() % 2) ? interesting[rng() % sizeof interesting] : static_cast<std::uint8_t>(rng());
      src.Patch(at, {v});
    }
    if (rng() % 25 == 0) src.Truncate(rng() % r.base->Size());
    FsError e = ReadAll(src);
    (e ? refused : parsed)++;
    WalkVolumeFiles(Borrowed(src));
  }
  // Both outcomes occur, so the mutations reach past the first checks.
  EXPECT_GT(parsed, 100);
  EXPECT_GT(refused, 100);
}

// The fuzz entry over whole images and their cut copies: every file listed and read.
TEST(DamagedVolumes, FuzzEntryWalksWholeAndCutImages) {
  Images img;
  ASSERT_TRUE(img.fat12 && img.ntfs);
  for (const ByteSource* base : {img.fat12.get(), img.ntfs.get()}) {
    std::vector<std::uint8_t> bytes(base->Size());
    ASSERT_TRUE(base->Read(0, bytes.data(), bytes.size()));
    for (std::size_t cut : {bytes.size(), bytes.size() / 2, bytes.size() / 7, std::size_t(4096)})
      LLVMFuzzerTestOneInput(bytes.data(), cut);
  }
}

}  // namespace
