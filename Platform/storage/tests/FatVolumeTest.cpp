// FAT volumes as damaged and unusual images have them: looping chains, labels in the OEM code
// page, old extended boot records and implausible parameter blocks, judged against fsck.fat.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <regex>

#include "Platform/core/WinError.h"
#include "Platform/storage/FileSystemReader.h"
#include "Platform/storage/FileSystemRecords.h"
#include "Platform/storage/Storage.h"
#include "Platform/storage/StorageInternal.h"
#include "Platform/storage/VolumeFiles.h"
#include "Platform/storage/tests/ImageTools.h"

namespace fs = std::filesystem;
using namespace win;
using namespace win::storage;
using namespace zelvo::test;

namespace {

constexpr DWORD kSentinel = 0xDEADBEEF;

// Counts what is read of another source.
class CountingSource final : public ByteSource {
 public:
  explicit CountingSource(const ByteSource& base) : base_(base) {}
  std::uint64_t Size() const override { return base_.Size(); }
  bool Read(std::uint64_t offset, void* buffer, std::size_t size) const override {
    ++reads;
    return base_.Read(offset, buffer, size);
  }
  mutable std::atomic<std::uint64_t> reads{0};

 private:
  const ByteSource& base_;
};

std::vector<std::uint8_t> Bytes(const fs::path& file) {
  std::string const bytes = zelvo::test::WholeFileBytes(file);
  return {bytes.begin(), bytes.end()};
}

void PatchFile(const fs::path& file, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// fsck.fat gives up on a volume it cannot check: it then prints no "N files, U/T clusters" line.
bool FsckRefuses(const fs::path& image) {
  std::string out = RunCapture({"fsck.fat", "-n", image.string()}, nullptr, true);
  return !std::regex_search(out, std::regex(R"(\d+ files, \d+/\d+ clusters)"));
}

TEST(FatChains, LoopIsFoundWithinAFewLapsOfTheChain) {
  // A volume as large as FAT32 allows: walking until the cluster count runs out would take minutes.
  FileSystemFacts f;
  f.kind = FsKind::Fat32;
  f.clusterCount = 0x0FFFFFF5;
  struct Case {
    const char* name;
    std::uint32_t tail;  // clusters before the loop
    std::uint32_t loop;  // clusters in the loop; 0: the chain ends
  } cases[] = {
      {"a cluster pointing at itself", 0, 1},
      {"back to the first cluster", 0, 1000},
      {"long tail into a short loop", 5000, 2},
      {"short tail into a long loop", 3, 70000},
      {"no loop", 5000, 0},
  };
  for (const Case& c : cases) {
    std::uint32_t const first = 100, last = first + c.tail + std::max<std::uint32_t>(c.loop, 1) - 1;
    std::uint64_t steps = 0;
    auto next = [&](std::uint32_t cluster, std::uint32_t& following) {
      ++steps;
      following = cluster < last ? cluster + 1 : c.loop ? first + c.tail : 0x0FFFFFFF;
      return FsError{};
    };
    bool ended = false;
    FsError e = FollowFatChain(f, first, f.clusterCount, next, [](std::uint32_t) { return true; }, ended);
    EXPECT_EQ(bool(e), c.loop != 0) << c.name << ": " << e.message;
    if (c.loop) {
      EXPECT_NE(e.message.find("loop"), std::string::npos) << c.name << ": " << e.message;
    }
    EXPECT_EQ(ended, c.loop == 0) << c.name;
    EXPECT_LE(steps, 3ull * (c.tail + c.loop) + 2) << c.name;
  }
}

// A FAT16 volume with a file of three clusters and a folder, and where their chains are.
struct Fat16Volume {
  TempDir dir;
  fs::path img = dir.path() / "vol.img";
  std::unique_ptr<ByteSource> file;
  FileSystemFacts facts;
  std::uint32_t fileCluster = 0, folderCluster = 0;

  Fat16Volume() {
    EXPECT_TRUE(MakeFatImage(img, 16, 20u << 20, "CHAINS", {{"DATA.BIN", std::string(3 * 2048, 'd')}}, 4));
    RunCapture({"mmd", "-i", img.string(), "::/SUB"});
    file = OpenFileSource(img.string());
    EXPECT_FALSE(ReadFileSystemFacts(*file, facts));
    std::string error;
    auto files = VolumeFiles::Open(Borrowed(*file), error);
    VolumeFileEntry data, sub;
    EXPECT_EQ(files->Stat("DATA.BIN", data), ERROR_SUCCESS);
    EXPECT_EQ(files->Stat("SUB", sub), ERROR_SUCCESS);
    fileCluster = ClusterOf(data.fileId);
    folderCluster = ClusterOf(sub.fileId);
  }
  std::uint32_t ClusterOf(std::uint64_t entryOffset) const {
    std::uint8_t e[32];
    file->Read(entryOffset, e, sizeof e);
    return e[kDirClusterLow] | (e[kDirClusterLow + 1] << 8);
  }
  std::uint64_t FatEntry(std::uint32_t cluster) const { return facts.fatOffset + 2ull * cluster; }
};

TEST(FatChains, DamagedChainIsWalkedOncePerOpenAndGivesOneError) {
  Fat16Volume vol;
  ASSERT_GE(vol.fileCluster, 2u);
  PatchedSource damaged(*vol.file);
  damaged.Patch16(vol.FatEntry(vol.fileCluster + 1), static_cast<std::uint16_t>(vol.fileCluster));  // file loops
  damaged.Patch16(vol.FatEntry(vol.folderCluster), static_cast<std::uint16_t>(vol.folderCluster));    // folder loops
  CountingSource counted(damaged);
  std::string error;
  auto files = VolumeFiles::Open(Borrowed(counted), error);
  ASSERT_TRUE(files) << error;
  VolumeFileEntry data;
  ASSERT_EQ(files->Stat("DATA.BIN", data), ERROR_SUCCESS);

  struct Call {
    const char* name;
    std::function<DWORD()> call;
  } calls[] = {
      {"read of the looping file",
       [&] {
         char buffer[16];
         std::size_t got = 0;
         return files->Read(data.fileId, 0, buffer, sizeof buffer, got);
       }},
      {"listing of the looping folder",
       [&] {
         std::vector<VolumeFileEntry> entries;
         return files->List("SUB", entries);
       }},
  };
  for (const Call& c : calls) {
    SetVolumeDiagnostic("");
    EXPECT_EQ(c.call(), ERROR_DISK_CORRUPT) << c.name;
    std::string const first = GetVolumeDiagnostic();
    EXPECT_NE(first.find("loop"), std::string::npos) << c.name << ": " << first;
    std::uint64_t const readsBefore = counted.reads;
    for (int again = 0; again < 3; ++again) {
      SetVolumeDiagnostic("");
      EXPECT_EQ(c.call(), ERROR_DISK_CORRUPT) << c.name;
      EXPECT_EQ(GetVolumeDiagnostic(), first) << c.name;
    }
    // Each call reads the entries on its way (the root folder, the file's entry), not the chain.
    EXPECT_LE(counted.reads - readsBefore, 3u * 2) << c.name;
  }
}

TEST(FatChains, LoopingRootOfALargeVolumeIsFoundWithinItsChain) {
  TempDir dir;
  fs::path img = dir.path() / "big.img";
  ASSERT_TRUE(MakeFatImage(img, 32, 300u << 20, "BIG", {}, 1));
  auto file = OpenFileSource(img.string());
  FileSystemFacts facts;
  ASSERT_FALSE(ReadFileSystemFacts(*file, facts));
  ASSERT_GT(facts.clusterCount, 500000u);
  // The root folder (cluster 2) holds no label and no end of folder, and points back at itself.
  PatchedSource damaged(*file);
  for (std::uint32_t e = 0; e < facts.bytesPerCluster / 32; ++e) damaged.Patch(facts.dataOffset + 32 * e, {0xE5});
  damaged.Patch32(facts.fatOffset + 4 * 2, 2);
  CountingSource counted(damaged);
  FileSystemFacts again;
  FsError e = ReadFileSystemFacts(counted, again, false);
  EXPECT_NE(e.message.find("root folder cannot be followed: FAT: a cluster chain has a loop"), std::string::npos) << e.message;
  EXPECT_LT(counted.reads, 64u) << "the walk stops at the loop, not at the cluster count";
}

TEST(FatLabels, LabelAndShortNamesDecodeThroughTheOemCodePage) {
  // Every byte above ASCII as the host's own code page 437 converter gives it.
  std::vector<std::uint8_t> high;
  for (int b = 0x80; b <= 0xFF; ++b) high.push_back(static_cast<std::uint8_t>(b));
  TempDir dir;
  std::ofstream(dir.path() / "high.bin", std::ios::binary).write(reinterpret_cast<const char*>(high.data()), 128);
  std::string iconv = RunCapture({"iconv", "-f", "CP437", "-t", "UTF-8", (dir.path() / "high.bin").string()});
  EXPECT_EQ(OemToUtf8(high.data(), high.size()), iconv);

  MachineScope machine;
  ASSERT_TRUE(EnsureVolumeTable());
  fs::path img = machine.path() / "oem.img";
  ASSERT_TRUE(MakeFatImage(img, 16, 20u << 20, "PLAIN", {{"A.TXT", "a"}}));
  auto src = OpenFileSource(img.string());
  FileSystemFacts facts;
  ASSERT_FALSE(ReadFileSystemFacts(*src, facts));
  std::uint64_t const root = facts.dataOffset - 512 * 32;  // 512 root entries before the data
  std::vector<std::uint8_t> rootBytes(64);
  ASSERT_TRUE(src->Read(root, rootBytes.data(), rootBytes.size()));
  ASSERT_EQ(rootBytes[kDirAttributes], kFatAttrVolumeLabel) << "mkfs.fat puts the label first";
  ASSERT_EQ(std::string(rootBytes.begin() + 32, rootBytes.begin() + 40), "A       ");
  src.reset();
  PatchFile(img, root, {'M', 0x9A, 'L', 'L', 'E', 'R', ' ', 0xE1});  // label "MÜLLER ß"
  PatchFile(img, root + 32, {0x8E, 'R', 'G', 'E', 'R', ' ', ' ', ' '});  // short name "ÄRGER.TXT"
  VolumeEntry entry;
  entry.source = img.string();
  entry.driveLetter = 'O';
  ASSERT_TRUE(AddVolume(entry));
  std::string label;
  ASSERT_TRUE(GetVolumeInformation("O:\\", &label, nullptr, nullptr, nullptr, nullptr)) << GetLastError();
  EXPECT_EQ(label, "M\u00DCLLER \u00DF");
  std::shared_ptr<const VolumeFiles> files;
  std::string inside;
  ASSERT_TRUE(ImageVolumeForPath("O:\\", files, inside));
  ASSERT_TRUE(files);
  std::vector<VolumeFileEntry> entries;
  ASSERT_EQ(files->List("", entries), ERROR_SUCCESS);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "\u00C4RGER.TXT");
}

TEST(FatLabels, SerialIsReadWithEitherExtendedBootSignature) {
  TempDir dir;
  fs::path img = dir.path() / "vol.img";
  ASSERT_TRUE(MakeFatImage(img, 12, 2u << 20, "SER"));
  auto src = OpenFileSource(img.string());
  std::uint8_t raw[4];
  ASSERT_TRUE(src->Read(kFat16ExtendedBoot + kExtVolumeSerial, raw, 4));
  std::uint64_t const serial = raw[0] | raw[1] << 8 | raw[2] << 16 | std::uint64_t(raw[3]) << 24;
  ASSERT_NE(serial, 0u);
  struct Case {
    std::uint8_t signature;
    std::uint64_t serial;
  } cases[] = {{0x29, serial}, {0x28, serial}, {0x00, 0}};
  for (const Case& c : cases) {
    PatchedSource patched(*src);
    patched.Patch(kFat16ExtendedBoot + kExtBootSignature, {c.signature});
    FileSystemFacts f;
    ASSERT_FALSE(ReadFileSystemFacts(patched, f)) << int(c.signature);
    EXPECT_EQ(f.serial, c.serial) << "signature 0x" << std::hex << int(c.signature);
  }
}

TEST(FatBootSectors, ImplausibleParametersAreRefusedAsFsckRefusesThem) {
  MachineScope machine;
  ASSERT_TRUE(EnsureVolumeTable());
  fs::path img = machine.path() / "bpb.img";
  ASSERT_TRUE(MakeFatImage(img, 16, 20u << 20, "BPB", {{"A.TXT", "a"}}));
  std::vector<std::uint8_t> const good = Bytes(img);
  std::uint64_t const fatSize = good[kBpbFatSize16] | good[kBpbFatSize16 + 1] << 8;
  std::uint64_t const fat1 = 512ull * (good[kBpbReservedSectors] | good[kBpbReservedSectors + 1] << 8);
  std::uint64_t const fat2 = fat1 + 512 * fatSize;
  VolumeEntry entry;
  entry.source = img.string();
  entry.driveLetter = 'B';
  ASSERT_TRUE(AddVolume(entry));
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> damage;
    bool refused;
  } cases[] = {
      {"no reserved sectors", {{kBpbReservedSectors, {0, 0}}}, true},
      {"FAT size 0", {{kBpbFatSize16, {0, 0}}}, true},
      {"no copy of FAT[0] holds a media descriptor", {{fat1, {0x12}}, {fat2, {0x12}}}, true},
      {"FAT[0] with its high bits clear", {{fat1 + 1, {0x00}}, {fat2 + 1, {0x00}}}, true},
      {"more sectors than the image holds", {{kBpbTotalSectors16, {0, 0}}, {kBpbTotalSectors32, {0, 0, 0, 1}}}, true},
      // What fsck.fat still checks, this machine still reads.
      {"only the first FAT damaged", {{fat1, {0x12}}}, false},
      {"media byte of the boot sector disagrees", {{kBpbMedia, {0xF0}}}, false},
  };
  for (const Case& c : cases) {
    {
      std::ofstream(img, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(good.data()),
                                                                    static_cast<std::streamsize>(good.size()));
    }
    for (const auto& [offset, bytes] : c.damage) PatchFile(img, offset, bytes);
    EXPECT_EQ(FsckRefuses(img), c.refused) << c.name << ": fsck.fat disagrees with this row";
    SetLastError(kSentinel);
    std::string label;
    bool read = GetVolumeInformation("B:\\", &label, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(read, !c.refused) << c.name << ": " << GetVolumeDiagnostic();
    if (c.refused) {
      EXPECT_EQ(GetLastError(), ERROR_UNRECOGNIZED_VOLUME) << c.name;
    } else {
      EXPECT_EQ(label, "BPB") << c.name;
    }
  }
}

TEST(DefaultDataVolume, SeveralFilesLieInPiecesAndReadWhole) {
  MachineScope machine;
  ASSERT_TRUE(EnsureVolumeTable());
  fs::path img = StorageFolder() / "volume_d.img";
  int code = -1;
  std::string fsck = RunCapture({"fsck.fat", "-n", img.string()}, &code, true);
  EXPECT_EQ(code, 0) << fsck;
  std::shared_ptr<const VolumeFiles> files;
  std::string inside;
  ASSERT_TRUE(ImageVolumeForPath("D:\\", files, inside));
  ASSERT_TRUE(files);
  int inPieces = 0;
  for (const char* path : {"Readme.txt", "Documents/Notes.txt", "Archive/Letter.txt", "Archive/Budget.csv",
                           "Archive/Playlist.m3u"}) {
    std::string chain = RunCapture({"mshowfat", "-i", img.string(), std::string("::/") + path});
    std::ptrdiff_t const pieces = std::count(chain.begin(), chain.end(), '<');
    EXPECT_GE(pieces, 1) << path << ": " << chain;
    inPieces += pieces > 1;
    // The files area reads each one whole, as mtools does.
    std::string winPath = path;
    std::replace(winPath.begin(), winPath.end(), '/', '\\');
    VolumeFileEntry entry;
    ASSERT_EQ(files->Stat(winPath, entry), ERROR_SUCCESS) << path;
    std::string text(entry.size, '\0');
    std::size_t got = 0;
    ASSERT_EQ(files->Read(entry.fileId, 0, text.data(), text.size(), got), ERROR_SUCCESS) << path;
    EXPECT_EQ(text, RunCapture({"mtype", "-i", img.string(), std::string("::/") + path})) << path;
  }
  EXPECT_GE(inPieces, 3) << "files written into the holes others left";
}

}  // namespace
