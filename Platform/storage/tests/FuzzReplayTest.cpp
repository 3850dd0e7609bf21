// Damaged volumes: a corpus of named damages with the message each must give, then many
// deterministic mutations of boot sectors, FAT tables and MFT records. None may crash or hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <fstream>
#include <random>

#include "Platform/storage/FileSystemReader.h"
#include "Platform/storage/FileSystemRecords.h"
#include "Platform/storage/tests/ImageTools.h"

namespace fs = std::filesystem;
using namespace win::storage;
using namespace zelvo::test;

namespace win::storage {
void WalkVolumeFiles(const std::shared_ptr<ByteSource>& source);  // the fuzz target's walk
int FuzzNtfsRecord(const std::uint8_t* data, std::size_t size);  // the record parser's fuzz logic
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
      {"NTFS update sequence one entry short", img.ntfs.get(), [&](PatchedSource& s) { s.Patch16(mft + 6, 2); }, "out of bounds"},
      {"NTFS update sequence over the attributes", img.ntfs.get(), [&](PatchedSource& s) { s.Patch16(mft + 4, 0x36); }, "out of bounds"},
      {"NTFS $MFT record longer than the boot sector says", img.ntfs.get(), [&](PatchedSource& s) { s.Patch32(mft + 0x1C, 2048); },
       "not the boot sector's 1024"},
      {"NTFS $Volume record numbered as another", img.ntfs.get(), [&](PatchedSource& s) { s.Patch32(mft + 3 * 1024 + 0x2C, 9); },
       "says it is record 9, not 3"},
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

// The record parser's seed corpus (real records of an mkntfs image and an attribute list), each
// seed whole, cut at every length and mutated: no crash, no read out of bounds, no hang.
TEST(DamagedVolumes, NtfsRecordCorpusReplays) {
  fs::path corpus = fs::path(__FILE__).parent_path() / "ntfs_record_corpus";
  std::vector<std::vector<std::uint8_t>> seeds;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    std::ifstream in(entry.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::vector<std::uint8_t> rec = seeds.back();
    // The seeds reach past the first checks: each record parses, the list decodes whole.
    if (entry.path().extension() == ".rec") {
      int attributes = 0;
      EXPECT_FALSE(ApplyFixups(rec, "a seed")) << entry.path();
      EXPECT_FALSE(ForEachAttribute(rec, "a seed", [&](const Attribute&) { return ++attributes > 0; })) << entry.path();
      EXPECT_GE(attributes, 3) << entry.path();
    } else {
      std::vector<AttributeListEntry> list;
      EXPECT_FALSE(DecodeAttributeList(rec.data(), rec.size(), list)) << entry.path();
      EXPECT_EQ(list.size(), 5u) << entry.path();
    }
  }
  ASSERT_GE(seeds.size(), 5u);
  std::mt19937 rng(1392);
  for (const auto& seed : seeds) {
    for (std::size_t cut = 0; cut <= seed.size(); cut += 7) FuzzNtfsRecord(seed.data(), cut);
    for (int i = 0; i < 600; ++i) {
      std::vector<std::uint8_t> m = seed;
      for (int j = 0, n = 1 + static_cast<int>(rng() % 8); j < n; ++j) m[rng() % m.size()] = static_cast<std::uint8_t>(rng());
      FuzzNtfsRecord(m.data(), m.size());
    }
  }
}

TEST(DamagedVolumes, AttributeListsEndAtAZeroLengthEntryAndAreCapped) {
  auto entry = [](std::uint16_t length, std::uint8_t nameLength = 0, std::uint8_t nameOffset = 0x1A) {
    std::vector<std::uint8_t> e(std::max<std::size_t>(length, 8), 0);
    e[0] = 0x80;
    e[4] = static_cast<std::uint8_t>(length);
    e[5] = static_cast<std::uint8_t>(length >> 8);
    e[6] = nameLength;
    e[7] = nameOffset;
    return e;
  };
  auto cut = [](std::vector<std::uint8_t> e, std::size_t size) {
    e.resize(size);
    return e;
  };
  auto join = [](std::vector<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::size_t entries;  // when it decodes
    const char* error;    // else
  } rows[] = {
      {"entries up to a zero-length one; what follows is not read", join({entry(0x20), entry(0), entry(0x10)}), 1, nullptr},
      {"entries up to the end", join({entry(0x20), entry(0x20)}), 2, nullptr},
      {"an entry shorter than its fields", join({entry(0x20), entry(0x10)}), 0, "out of bounds"},
      {"an entry past the list's end", join({entry(0x20), cut(entry(0x40), 0x20)}), 0,
       "out of bounds"},
      {"a name past the entry's end", entry(0x20, 4), 0, "name out of bounds"},
      {"longer than any list may be", std::vector<std::uint8_t>(kMaxAttributeListBytes + 1), 0, "longer than any"},
  };
  for (const Row& r : rows) {
    std::vector<AttributeListEntry> list;
    FsError e = DecodeAttributeList(r.bytes.data(), r.bytes.size(), list);
    if (r.error) {
      EXPECT_NE(e.message.find(r.error), std::string::npos) << r.name << ": \"" << e.message << "\"";
    } else {
      EXPECT_FALSE(e) << r.name << ": " << e.message;
      EXPECT_EQ(list.size(), r.entries) << r.name;
    }
  }
}

}  // namespace
