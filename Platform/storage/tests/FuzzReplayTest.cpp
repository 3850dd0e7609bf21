// Damaged volumes: a corpus of named damages with the message each must give, then many
// deterministic mutations of boot sectors, FAT tables and MFT records. None may crash or hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>

#include "Platform/storage/FileSystemReader.h"
#include "Platform/core/FileTypes.h"
#include "Platform/storage/FileSystemRecords.h"
#include "Platform/storage/VolumeFiles.h"
#include "Platform/storage/tests/FatWalkFuzzer.h"
#include "Platform/storage/tests/ImageTools.h"
#include "Platform/storage/tests/VolumeWalk.h"

namespace fs = std::filesystem;
using namespace win::storage;
using namespace zelvo::test;

namespace win::storage {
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
  fs::path corpus = ZELVO_NTFS_RECORD_CORPUS;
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

// What a volume holds: every folder and file with its size and content, as the walk finds them.
std::map<std::string, std::string> Contents(const std::shared_ptr<ByteSource>& source) {
  std::map<std::string, std::string> found;
  std::string error;
  auto files = VolumeFiles::Open(source, error);
  if (!files) return {{"(unreadable)", error}};
  std::vector<std::string> todo = {""};
  while (!todo.empty()) {
    std::string folder = todo.back();
    todo.pop_back();
    std::vector<VolumeFileEntry> entries;
    if (win::DWORD rc = files->List(folder, entries)) found[folder + "\\(error)"] = std::to_string(rc);
    for (const VolumeFileEntry& e : entries) {
      std::string path = folder.empty() ? e.name : folder + "\\" + e.name;
      if (e.attributes & win::FILE_ATTRIBUTE_DIRECTORY) {
        found[path] = "<folder>";
        todo.push_back(path);
        continue;
      }
      std::string data(e.size, '\0');
      std::size_t got = 0;
      win::DWORD rc = files->Read(e.fileId, 0, data.data(), data.size(), got);
      found[path] = rc ? "(error " + std::to_string(rc) + ")" : data.substr(0, got);
    }
  }
  return found;
}

// Real images in the fuzz target's layouts, some of them damaged, as named seeds.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> FatWalkSeeds(const fs::path& dir) {
  auto run = [](std::vector<std::string> args) {
    int code = 0;
    std::string out = RunCapture(args, &code, true);
    EXPECT_EQ(code, 0) << args[0] << ": " << out;
  };
  auto make = [&](const std::string& name, int bits, std::uint64_t bytes) {
    fs::path img = dir / (name + ".img");
    std::error_code ec;
    fs::remove(img, ec);
    { std::ofstream(img, std::ios::binary); }
    fs::resize_file(img, bytes);
    std::vector<std::string> args = {"mkfs.fat", "-F", std::to_string(bits), "-s", "1", "-f", "1", "-n", "SEED"};
    if (bits != 32) args.insert(args.end(), {"-r", "256"});
    args.push_back(img.string());
    run(args);
    return img;
  };
  auto file = [&](const std::string& name, std::size_t size, char fill) {
    fs::path p = dir / name;
    std::ofstream(p, std::ios::binary) << std::string(size, fill);
    return p.string();
  };
  std::vector<std::pair<std::string, fs::path>> images;
  // Folders, long names and a file whose chain lies in pieces (written between two others, which go).
  fs::path tree = make("fat12-tree", 12, 2u << 20);
  run({"mmd", "-i", tree.string(), "::/Folder One", "::/Folder One/Deeper"});
  run({"mcopy", "-i", tree.string(), file("a", 1500, 'a'), "::/First file with a long name.txt"});
  run({"mcopy", "-i", tree.string(), file("b", 700, 'b'), "::/Folder One/gap.bin"});
  run({"mcopy", "-i", tree.string(), file("c", 900, 'c'), "::/Folder One/Deeper/NOTE.TXT"});
  run({"mdel", "-i", tree.string(), "::/Folder One/gap.bin"});
  run({"mcopy", "-i", tree.string(), file("d", 2600, 'd'), "::/Folder One/pieces.dat"});
  images.emplace_back("fat12-tree", tree);
  // A folder of many clusters.
  fs::path wide = make("fat16-wide", 16, 8u << 20);
  run({"mmd", "-i", wide.string(), "::/Wide"});
  std::vector<std::string> many = {"mcopy", "-i", wide.string()};
  for (int i = 0; i < 40; ++i) many.push_back(file("entry number " + std::to_string(i), 10 + i, char('A' + i % 26)));
  many.push_back("::/Wide");
  run(many);
  images.emplace_back("fat16-wide", wide);
  fs::path root32 = make("fat32-root", 32, 36u << 20);
  run({"mmd", "-i", root32.string(), "::/Sub"});
  run({"mcopy", "-i", root32.string(), file("r", 3000, 'r'), "::/Sub/Report.txt"});
  run({"mcopy", "-i", root32.string(), file("s", 10, 's'), "::/short.txt"});
  images.emplace_back("fat32-root", root32);

  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> seeds;
  for (const auto& [name, img] : images) {
    auto src = OpenFileSource(img.string());
    std::string error;
    std::vector<std::uint8_t> input = fatwalk::InputFromImage(*src, error);
    EXPECT_FALSE(input.empty()) << name << ": " << error;
    seeds.emplace_back(name, std::move(input));
  }
  // Damaged seeds: the tree's deepest folder points back at itself, and two of its files share a chain.
  std::vector<std::uint8_t> loop = seeds[0].second, shared = seeds[0].second;
  std::size_t const fatAt = 5;
  auto setFat12 = [&](std::vector<std::uint8_t>& in, std::uint32_t cluster, std::uint32_t value) {
    std::size_t const at = fatAt + cluster + cluster / 2;
    if (at + 1 >= in.size()) return;
    std::uint16_t v = static_cast<std::uint16_t>(in[at] | in[at + 1] << 8);
    v = (cluster & 1) ? static_cast<std::uint16_t>((v & 0x000F) | (value << 4)) : static_cast<std::uint16_t>((v & 0xF000) | value);
    in[at] = static_cast<std::uint8_t>(v);
    in[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  setFat12(loop, 3, 3);     // "Folder One/Deeper" sits in cluster 3 (after "Folder One" in 2)
  setFat12(shared, 8, 5);   // a file's chain runs on into another's
  seeds.emplace_back("fat12-folder-loop", loop);
  seeds.emplace_back("fat12-cross-linked", shared);
  return seeds;
}

TEST(FatWalkFuzz, SeedsFromRealImagesWalkAsTheImagesDo) {
  TempDir dir;
  auto seeds = FatWalkSeeds(dir.path());
  for (const char* name : {"fat12-tree", "fat16-wide", "fat32-root"}) {
    auto image = std::shared_ptr<ByteSource>(OpenFileSource((dir.path() / (std::string(name) + ".img")).string()));
    auto seed = std::find_if(seeds.begin(), seeds.end(), [&](const auto& s) { return s.first == name; });
    ASSERT_NE(seed, seeds.end());
    auto fromInput = fatwalk::VolumeFromInput(seed->second.data(), seed->second.size());
    ASSERT_TRUE(fromInput) << name;
    auto expected = Contents(image);
    EXPECT_GE(expected.size(), 3u) << name;
    EXPECT_EQ(Contents(fromInput), expected) << name;
  }
  for (const char* name : {"fat12-folder-loop", "fat12-cross-linked"}) {
    auto seed = std::find_if(seeds.begin(), seeds.end(), [&](const auto& s) { return s.first == name; });
    ASSERT_NE(seed, seeds.end());
    auto found = Contents(fatwalk::VolumeFromInput(seed->second.data(), seed->second.size()));
    EXPECT_TRUE(std::any_of(found.begin(), found.end(), [](const auto& f) { return f.second == "(error 1393)" || f.second == "1393"; }))
        << name << ": the damage is met";
  }
  // Deterministic mutations of each seed, in the table and in the folders, never crash or hang.
  std::mt19937 rng(15);
  for (const auto& [name, input] : seeds) {
    fatwalk::FuzzOne(input.data(), input.size());
    for (int i = 0; i < 100; ++i) {
      std::vector<std::uint8_t> mutated = input;
      for (int p = 0; p < 1 + static_cast<int>(rng() % 8); ++p) mutated[5 + rng() % (mutated.size() - 5)] = static_cast<std::uint8_t>(rng());
      fatwalk::FuzzOne(mutated.data(), mutated.size());
    }
  }
  // ZELVO_WRITE_FAT_WALK_SEEDS=<folder> writes the seeds there: how the kept corpus is made.
  if (const char* out = std::getenv("ZELVO_WRITE_FAT_WALK_SEEDS")) {
    for (const auto& [name, input] : seeds)
      std::ofstream(fs::path(out) / name, std::ios::binary).write(reinterpret_cast<const char*>(input.data()),
                                                                   static_cast<std::streamsize>(input.size()));
  }
}

TEST(FatWalkFuzz, KeptCorpusReplays) {
  std::size_t replayed = 0;
  for (const auto& entry : fs::directory_iterator(ZELVO_FAT_WALK_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<std::uint8_t> input{std::istreambuf_iterator<char>(in), {}};
    for (std::size_t cut : {input.size(), input.size() / 2, input.size() / 5, std::size_t(6)})
      fatwalk::FuzzOne(input.data(), std::min(cut, input.size()));
    ++replayed;
  }
  EXPECT_GT(replayed, 0u) << "no corpus in " << ZELVO_FAT_WALK_CORPUS;
}

}  // namespace
