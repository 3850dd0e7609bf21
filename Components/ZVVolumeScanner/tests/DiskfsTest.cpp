// The FAT reader against images made here with mkfs.fat and mtools: geometry as fsck.fat,
// fsstat and minfo give it, chains as mshowfat, folders as mdir; damaged images; saving; the FAT
// back end in a scanner list; the reader's fuzz corpus.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "Components/ZVVolumeScanner/Diskfs.h"
#include "Components/ZVVolumeScanner/RawSectors.h"
#include "Components/ZVVolumeScanner/ZVVolumeScannerList.h"
#include "Components/ZVVolumeScanner/ZVVolumeScannerVFAT.h"
#include "Components/ZVVolumeScanner/fuzz/DeviceCacheFuzzer.h"
#include "Components/ZVVolumeScanner/fuzz/FatReaderFuzzer.h"
#include "Components/ZVVolumeScanner/tests/ScanFixture.h"
#include "Platform/storage/Storage.h"
#include "Platform/storage/tests/ImageTools.h"
#include "Platform/ui/MessageBox.h"
#include "tools/testsupport/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace ZVVolScan;
using zelvo::test::RunCapture;

using zelvo::test::FileBytes;
using zelvo::test::RunTool;

// An image file as a device (read where it lies, so large sparse images cost nothing).
class FileDevice final : public TDevice {
 public:
  explicit FileDevice(const fs::path& image) : in_(image, std::ios::binary) {
    kind = 1;
    bytesPerSector = 512;
    totalSectors = fs::file_size(image) / 512;
  }
  bool failReads = false;
  std::set<std::uint64_t> badSectors;  // a read that touches one of them fails whole

 protected:
  bool DirectRead(std::uint64_t sector, std::uint64_t count, void* buffer, bool) override {
    if (failReads || sector > totalSectors || count > totalSectors - sector) return false;
    auto const bad = badSectors.lower_bound(sector);
    if (bad != badSectors.end() && *bad < sector + count) return false;
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(sector * 512));
    in_.read(static_cast<char*>(buffer), static_cast<std::streamsize>(count * 512));
    return static_cast<bool>(in_);
  }

 private:
  std::ifstream in_;
};

// The FAT drive of an image file.
struct Mounted {
  explicit Mounted(const fs::path& image) : device(image) {
    drive.device = &device;
    drive.totalSectors = device.totalSectors;
  }
  FileDevice device;
  TFATdrive drive;
};

void WriteBytes(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Every file and folder under the root, "<folder>\<name>" -> size (folders -1).
std::map<std::string, std::int64_t> Listing(TFATdrive& drive, bool deleted = false) {
  std::map<std::string, std::int64_t> out;
  drive.ScanRoot()->ForEachChild(
      [&](TCustomFile* f, TFATDirectory* d) {
        std::string path = f ? f->GetPath(nullptr) : d->GetPath(nullptr);
        if (!path.empty() && path.front() == '\\') path.erase(0, 1);
        if (f) path = path.empty() ? f->name : path + "\\" + f->name;
        if (deleted == (f ? f->deleted != 0 : (d->deleted & 1) != 0)) out[path] = f ? f->size : -1;
        return true;
      },
      deleted, false, true);
  return out;
}

// The image as drive `letter` of the machine.
bool AttachImage(const fs::path& image, char letter) {
  win::VolumeEntry entry;
  entry.source = image.string();
  entry.driveLetter = letter;
  return win::EnsureVolumeTable() && win::AddVolume(entry);
}

class DiskfsTest : public zelvo::test::MachineTest {
 protected:
  zelvo::test::TempDir dir_;
  fs::path Image(const std::string& name) const { return dir_.path() / name; }
};

TEST_F(DiskfsTest, GeometryIsWhatTheToolsReport) {
  struct Case {
    int bits;
    std::uint64_t bytes;
    int sectorsPerCluster;
    std::uint8_t type;
  } const cases[] = {{12, 4u << 20, 4, 1}, {16, 32u << 20, 4, 2}, {32, 40u << 20, 1, 3}, {12, 32u << 20, 128, 1}};
  for (const Case& c : cases) {
    fs::path const img = Image("geo" + std::to_string(c.bits) + "-" + std::to_string(c.sectorsPerCluster) + ".img");
    ASSERT_TRUE(zelvo::test::MakeFatImage(img, c.bits, c.bytes, "GEOMETRY", {}, c.sectorsPerCluster));
    Mounted m(img);
    ASSERT_TRUE(m.drive.MountDrive(false)) << img << ": " << m.drive.LastError();
    auto const facts = zelvo::test::FsckFatFacts(img);
    EXPECT_EQ(m.drive.fatType, c.type) << img;
    EXPECT_EQ(m.drive.clusterCount, facts.clusters) << img;
    EXPECT_EQ(m.drive.bytesPerCluster, facts.bytesPerCluster) << img << ": kept whole at 64 KiB";
    EXPECT_EQ(m.drive.name, "GEOMETRY   ");
    EXPECT_EQ(std::to_string(m.drive.bytesPerCluster), zelvo::test::FsstatField(img, "Cluster Size")) << img;
    std::string const minfo = RunCapture({"minfo", "-i", img.string()});
    EXPECT_NE(minfo.find("cluster size: " + std::to_string(m.drive.sectorsPerCluster) + " sectors"), std::string::npos) << minfo;
    EXPECT_NE(minfo.find("reserved (boot) sectors: " + std::to_string(m.drive.reservedSectors)), std::string::npos) << minfo;
  }
}

// Folders with long, non-ASCII and lower-case names, a name whose first byte is 0xE5, a deep
// tree, and a fragmented file whose chain mshowfat gives.
TEST_F(DiskfsTest, FoldersAndChainsAreWhatMtoolsShow) {
  fs::path const img = Image("tree.img");
  ASSERT_TRUE(zelvo::test::MakeFatImage(img, 16, 16u << 20, "TREE", {}, 1));
  fs::path const src = dir_.path() / "src";
  fs::create_directories(src / "Deep" / "Deeper" / "Deepest");
  auto write = [](const fs::path& p, std::size_t n, char c) { std::ofstream(p, std::ios::binary) << std::string(n, c); };
  write(src / "A long file name.text", 3000, 'a');
  write(src / "Résumé Ünïcode.txt", 10, 'b');
  write(src / "lower.txt", 1, 'c');
  write(src / "Deep" / "Deeper" / "Deepest" / "leaf.bin", 70000, 'e');
  for (int i = 0; i < 40; ++i) write(src / "Deep" / ("file number " + std::to_string(i) + ".dat"), 100, 'f');
  std::vector<std::string> copy = {"mcopy", "-s", "-i", img.string()};
  for (const auto& e : fs::directory_iterator(src)) copy.push_back(e.path().string());
  copy.push_back("::/");
  RunTool(copy);
  // Fragment: a file written around a gap left by a deleted one.
  write(dir_.path() / "gap.bin", 4096, 'g');
  write(dir_.path() / "frag.bin", 20000, 'h');
  RunTool({"mcopy", "-i", img.string(), (dir_.path() / "gap.bin").string(), "::/gap.bin"});
  write(dir_.path() / "mid.bin", 4096, 'i');
  RunTool({"mcopy", "-i", img.string(), (dir_.path() / "mid.bin").string(), "::/mid.bin"});
  RunTool({"mdel", "-i", img.string(), "::/gap.bin"});
  RunTool({"mcopy", "-i", img.string(), (dir_.path() / "frag.bin").string(), "::/frag.bin"});

  Mounted m(img);
  ASSERT_TRUE(m.drive.MountDrive(false)) << m.drive.LastError();
  auto const listed = Listing(m.drive);
  EXPECT_FALSE(m.drive.ListingCut()) << m.drive.LastError();
  std::map<std::string, std::int64_t> expected;
  for (const auto& [folder, entries] : zelvo::test::MdirListing(img))
    for (const auto& e : entries)
      expected[folder.empty() ? e.name : folder + "\\" + e.name] = e.folder ? -1 : static_cast<std::int64_t>(e.size);
  EXPECT_EQ(listed, expected);

  // The chain of frag.bin, as mshowfat writes it: "<first-last> <first-last> ...".
  TCustomFile* frag = nullptr;
  for (auto& c : *m.drive.ScanRoot()->children)
    if (c.file && c.file->name == "frag.bin") frag = c.file.get();
  ASSERT_TRUE(frag);
  std::string chain;
  std::uint32_t cluster = static_cast<TFATFile*>(frag)->firstCluster, runStart = cluster;
  for (;;) {
    std::uint32_t const next = m.drive.GetFAT(cluster, 0);
    if (next != cluster + 1) {
      chain += "<" + std::to_string(runStart) + "-" + std::to_string(cluster) + "> ";
      runStart = next;
    }
    if (m.drive.IsEOF(next)) break;
    cluster = next;
  }
  std::string shown = RunCapture({"mshowfat", "-i", img.string(), "::/frag.bin"});
  EXPECT_NE(shown.find(chain.substr(0, chain.size() - 1)), std::string::npos) << shown << " / " << chain;
  EXPECT_NE(chain.find("> <"), std::string::npos) << "the file is in two runs";

  // A deleted file.
  RunTool({"mdel", "-i", img.string(), "::/lower.txt"});
  Mounted again(img);  // the first walk's tree holds live entries only
  ASSERT_TRUE(again.drive.MountDrive(false));
  auto const deleted = Listing(again.drive, true);
  EXPECT_EQ(deleted, (std::map<std::string, std::int64_t>{{"lower.txt", 1}})) << "named from its deleted long name";
}

// A folder's sectors are read many at a time; an unreadable sector just past a folder must not
// cost the folder, and one inside it still cuts the listing, as a read per sector did.
TEST_F(DiskfsTest, FoldersListAlikeWhateverLiesUnreadableAfterThem) {
  fs::path const img = Image("ahead.img");
  ASSERT_TRUE(zelvo::test::MakeFatImage(img, 16, 16u << 20, "AHEAD", {}, 1));
  fs::path const src = dir_.path() / "ahead" / "Deep";
  fs::create_directories(src);
  for (int i = 0; i < 40; ++i) std::ofstream(src / ("file number " + std::to_string(i) + ".dat")) << i;
  RunTool({"mcopy", "-s", "-i", img.string(), src.string(), "::/"});
  std::map<std::string, std::int64_t> expected;
  for (const auto& [folder, entries] : zelvo::test::MdirListing(img))
    for (const auto& e : entries)
      expected[folder.empty() ? e.name : folder + "\\" + e.name] = e.folder ? -1 : static_cast<std::int64_t>(e.size);
  // The sectors of Deep, from a first walk: its clusters lie between those of its files.
  std::vector<std::uint64_t> sectors;
  {
    Mounted m(img);
    ASSERT_TRUE(m.drive.MountDrive(false)) << m.drive.LastError();
    Listing(m.drive);
    TFATDirectory* deep = nullptr;
    for (auto& c : *m.drive.ScanRoot()->children)
      if (c.directory && c.directory->name == "Deep") deep = static_cast<TFATDirectory*>(c.directory.get());
    ASSERT_TRUE(deep);
    for (std::uint32_t cluster = deep->firstCluster;; cluster = m.drive.GetFAT(cluster, 0)) {
      for (std::uint32_t i = 0; i < m.drive.sectorsPerCluster; ++i) sectors.push_back(m.drive.Cluster2Sec(cluster) + i);
      if (m.drive.IsEOF(m.drive.GetFAT(cluster, 0))) break;
    }
    ASSERT_GE(sectors.size(), 3u) << "the folder takes several sectors";
  }
  std::set<std::uint64_t> const folder(sectors.begin(), sectors.end());
  std::set<std::uint64_t> others;  // every other sector within reach of the folder's first
  for (std::uint64_t s = sectors.front(); s < sectors.front() + 256; ++s)
    if (!folder.contains(s)) others.insert(s);
  ASSERT_FALSE(folder.contains(sectors.back() + 1));
  struct Case {
    const char* name;
    std::set<std::uint64_t> bad;
    bool cut;
  } const cases[] = {
      {"nothing unreadable", {}, false},
      {"the sector just after the folder", {sectors.back() + 1}, false},
      {"every other sector near it", others, false},
      {"the folder's last sector", {sectors.back()}, true},
      {"its second sector", {sectors[1]}, true},
  };
  for (const auto& c : cases) {
    Mounted m(img);
    ASSERT_TRUE(m.drive.MountDrive(false)) << c.name;
    m.device.badSectors = c.bad;
    auto const listed = Listing(m.drive);
    EXPECT_EQ(m.drive.ListingCut(), c.cut) << c.name << ": " << m.drive.LastError();
    if (c.cut)
      EXPECT_NE(m.drive.LastError().find("of a folder cannot be read"), std::string::npos) << c.name << ": " << m.drive.LastError();
    else
      EXPECT_EQ(listed, expected) << c.name;
  }
}

TEST_F(DiskfsTest, DamagedImagesGiveClearErrors) {
  fs::path const img = Image("damage.img");
  ASSERT_TRUE(zelvo::test::MakeFatImage(img, 16, 4u << 20, "DAMAGE", {}, 1));
  RunTool({"mmd", "-i", img.string(), "::/Folder"});
  // More entries than the folder's first cluster holds, so its chain is followed.
  std::vector<std::string> copy = {"mcopy", "-i", img.string()};
  for (int i = 0; i < 20; ++i) {
    fs::path const f = dir_.path() / ("f" + std::to_string(i) + ".txt");
    std::ofstream(f) << i;
    copy.push_back(f.string());
  }
  copy.push_back("::/Folder/");
  RunTool(copy);
  std::vector<std::uint8_t> const good = FileBytes(img);
  Mounted probe(img);
  ASSERT_TRUE(probe.drive.MountDrive(false));
  TFATDirectory* folder = nullptr;
  probe.drive.ScanRoot()->AddChildren(false, false);
  for (auto& c : *probe.drive.ScanRoot()->children)
    if (c.directory) folder = static_cast<TFATDirectory*>(c.directory.get());
  ASSERT_TRUE(folder);
  std::uint32_t const cluster = folder->firstCluster;
  std::size_t const fatAt = probe.drive.reservedSectors * 512ull;

  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    bool mounts;
    const char* says;
  } const cases[] = {
      {"a folder's chain that runs back to itself",
       [&](auto& b) { b[fatAt + 2 * cluster] = static_cast<std::uint8_t>(cluster), b[fatAt + 2 * cluster + 1] = static_cast<std::uint8_t>(cluster >> 8); },
       true, "runs round"},
      {"a folder's chain into a free cluster",
       [&](auto& b) { b[fatAt + 2 * cluster] = static_cast<std::uint8_t>(cluster + 50), b[fatAt + 2 * cluster + 1] = 0; },
       true, "outside the chain's clusters"},
      {"bytes per sector that are not the device's", [](auto& b) { b[11] = 0, b[12] = 4; }, false, "disagrees with its device"},
      {"sectors per cluster that are not a power of two", [](auto& b) { b[13] = 3; }, false, "Sectors Per Cluster = 3"},
      {"a FAT32 layout with FAT16's cluster count", [](auto& b) { b[22] = 0, b[23] = 0, b[36] = 32, b[37] = b[38] = b[39] = 0; },
       false, "disagrees with itself"},
      {"no FATs", [](auto& b) { b[16] = 0; }, false, "must not be 0"},
      {"a FAT too small for its clusters", [](auto& b) { b[22] = 1, b[23] = 0; }, false, "too small"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes = good;
    c.damage(bytes);
    fs::path const damaged = Image("damaged.img");
    WriteBytes(damaged, bytes);
    Mounted m(damaged);
    bool const mounted = m.drive.MountDrive(false);
    EXPECT_EQ(mounted, c.mounts) << c.name << ": " << m.drive.LastError();
    if (mounted) {
      EXPECT_FALSE(m.drive.ScanDrive("*", false, false)) << c.name;
      EXPECT_TRUE(m.drive.ListingCut()) << c.name;
    }
    EXPECT_NE(m.drive.LastError().find(c.says), std::string::npos) << c.name << ": " << m.drive.LastError();
  }

  // Through the FAT back end, the listing the loop cuts ends the scan reported as aborted.
  {
    std::vector<std::uint8_t> bytes = good;
    cases[0].damage(bytes);
    fs::path const looped = MachinePath() / "looped.img";
    WriteBytes(looped, bytes);
    ASSERT_TRUE(AttachImage(looped, 'G'));
    zelvo::test::ScanRecorder r;
    IZVVolumeScannerRef s = ZVCreateVolumeScanner("G:", r.Callbacks(), vsaVFAT);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->ScanVolume());
    ASSERT_TRUE(r.WaitForFinishes(1));
    s->AbortScan();
    EXPECT_TRUE(r.lastAborted);
    EXPECT_NE(std::dynamic_pointer_cast<TZVVolumeScannerVFAT>(s)->LastError().find("runs round"), std::string::npos);
    s.reset();
    CloseRawSectorHandles();
  }

  // A fixed root filled to its last entry, with no end marker: every entry and nothing past it.
  fs::path const full = Image("full.img");
  ASSERT_TRUE(zelvo::test::MakeFatImage(full, 12, 2u << 20, "FULL", {}, 1));
  std::vector<std::uint8_t> bytes = FileBytes(full);
  Mounted m0(full);
  ASSERT_TRUE(m0.drive.MountDrive(false));
  std::uint32_t const entries = m0.drive.rootDirSectors * 512 / 32;
  std::size_t const rootAt = m0.drive.rootDirSector * 512;
  for (std::uint32_t i = 0; i < entries; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "F%07uTXT", i % 10000000u);
    std::memcpy(&bytes[rootAt + 32 * i], name, 11);
    bytes[rootAt + 32 * i + 11] = 0x20;
  }
  // Only a first byte 0x05 stands for 0xE5 ("Õ" in the OEM page); elsewhere a byte is itself.
  bytes[rootAt] = 0x05;
  bytes[rootAt + 32 + 1] = 0xE5;
  // What follows the root (the first data cluster) looks like more entries: never read as such.
  std::memset(&bytes[rootAt + entries * 32], 'X', 512);
  WriteBytes(full, bytes);
  Mounted m(full);
  ASSERT_TRUE(m.drive.MountDrive(false));
  auto const listed = Listing(m.drive);
  EXPECT_EQ(listed.size(), entries);
  EXPECT_FALSE(m.drive.ListingCut()) << m.drive.LastError();
  EXPECT_EQ(listed.count("\xC3\x95" "0000000.TXT"), 1u);
  EXPECT_EQ(listed.count("F\xC3\x95" "000001.TXT"), 1u);
}

TEST_F(DiskfsTest, SavedFilesHaveMcopysBytesAndNeverLeaveTheirFolder) {
  fs::path const img = Image("save.img");
  std::string big(70000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 7);
  ASSERT_TRUE(zelvo::test::MakeFatImage(img, 16, 8u << 20, "SAVE", {{"BIG.BIN", big}, {"SMALL.TXT", "small"}}, 1));
  Mounted m(img);
  ASSERT_TRUE(m.drive.MountDrive(false));
  m.drive.ScanRoot()->AddChildren(false, false);
  std::map<std::string, TFATFile*> files;
  for (auto& c : *m.drive.ScanRoot()->children)
    if (c.file) files[c.file->name] = static_cast<TFATFile*>(c.file.get());
  ASSERT_EQ(files.size(), 2u);
  fs::path const out = MachinePath() / "drive_c" / "Out";
  fs::create_directories(out / "inner");
  std::vector<int> progress;
  m.drive.onProgress = [&](const void*, void*, const std::string&, int percent, bool&) { progress.push_back(percent); };
  bool all = false;
  ASSERT_TRUE(m.drive.SaveFile(*files["BIG.BIN"], "C:\\Out\\inner", 1, all));
  RunTool({"mcopy", "-i", img.string(), "::/BIG.BIN", (dir_.path() / "big.mcopy").string()});
  EXPECT_EQ(FileBytes(out / "inner" / "BIG.BIN"), FileBytes(dir_.path() / "big.mcopy"));
  EXPECT_EQ(progress, (std::vector<int>{94, 100, 100}));
  // A name from disk with separators and dots stays one name inside the folder.
  files["SMALL.TXT"]->Rename("..\\..\\escaped.txt");
  ASSERT_TRUE(m.drive.SaveFile(*files["SMALL.TXT"], "C:\\Out\\inner", 1, all));
  EXPECT_FALSE(fs::exists(out / "escaped.txt"));
  EXPECT_FALSE(fs::exists(MachinePath() / "drive_c" / "escaped.txt"));
  EXPECT_TRUE(fs::exists(out / "inner" / ".._.._escaped.txt"));
  // A chain shorter than the size fails the save and leaves no file.
  win::SetMessageBoxHandler([](win::HWND, const std::string&, const std::string&, win::UINT) { return win::IDOK; });
  files["BIG.BIN"]->size = 200000;
  files["BIG.BIN"]->Rename("cut.bin");
  EXPECT_FALSE(m.drive.SaveFile(*files["BIG.BIN"], "C:\\Out", 1, all));
  EXPECT_NE(m.drive.LastError().find("ends before its size"), std::string::npos) << m.drive.LastError();
  EXPECT_FALSE(fs::exists(out / "cut.bin"));
  // An unreadable sector does the same.
  m.device.failReads = true;
  files["BIG.BIN"]->size = 70000;
  m.device.InvalidateCache();
  EXPECT_FALSE(m.drive.SaveFile(*files["BIG.BIN"], "C:\\Out", 1, all));
  EXPECT_FALSE(fs::exists(out / "cut.bin"));
  win::SetMessageBoxHandler({});
}

// Two FAT scanners in one list: each reports its own volume's files, as a scan of it alone does.
// A fragmented file read through the stream in odd-sized pieces and after seeks: always the bytes
// mcopy gives for the same span; at or past the end nothing, and a cut chain or an unreadable
// sector a failed read rather than bytes from elsewhere.
TEST_F(DiskfsTest, StreamReadsMcopysBytesWhereverItIsMoved) {
  fs::path const img = Image("stream.img");
  ASSERT_TRUE(zelvo::test::MakeFatImage(img, 16, 8u << 20, "STREAM", {}, 1));
  std::string data(9000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 509);
  std::ofstream(dir_.path() / "gap.bin", std::ios::binary) << std::string(4096, 'g');
  std::ofstream(dir_.path() / "mid.bin", std::ios::binary) << std::string(1024, 'm');
  std::ofstream(dir_.path() / "data.bin", std::ios::binary) << data;
  RunTool({"mcopy", "-i", img.string(), (dir_.path() / "gap.bin").string(), "::/gap.bin"});
  RunTool({"mcopy", "-i", img.string(), (dir_.path() / "mid.bin").string(), "::/mid.bin"});
  RunTool({"mdel", "-i", img.string(), "::/gap.bin"});
  RunTool({"mcopy", "-i", img.string(), (dir_.path() / "data.bin").string(), "::/DATA.BIN"});
  RunTool({"mcopy", "-i", img.string(), "::/DATA.BIN", (dir_.path() / "data.mcopy").string()});
  std::vector<std::uint8_t> const want = FileBytes(dir_.path() / "data.mcopy");
  ASSERT_EQ(want.size(), data.size());

  Mounted m(img);
  ASSERT_TRUE(m.drive.MountDrive(false));
  m.drive.ScanRoot()->AddChildren(false, false);
  TFATFile* file = nullptr;
  for (auto& c : *m.drive.ScanRoot()->children)
    if (c.file && c.file->name == "DATA.BIN") file = static_cast<TFATFile*>(c.file.get());
  ASSERT_TRUE(file);
  std::uint32_t const first = file->firstCluster;
  std::uint64_t const size = want.size();
  ASSERT_NE(m.drive.GetFAT(first + 7, 0), first + 8u) << "the file lies in two runs";

  // Odd-sized pieces across sector and cluster ends, and across the gap in the chain.
  TFATStream s(&m.drive, first, size, 1);
  std::vector<std::uint8_t> got;
  std::uint8_t piece[1000];
  for (std::uint64_t n = 1; got.size() < size; n = n * 7 % 997 + 1) {
    std::uint64_t const r = s.Read(piece, n);
    ASSERT_EQ(r, std::min<std::uint64_t>(n, size - got.size())) << "at " << got.size() << ": " << m.drive.LastError();
    got.insert(got.end(), piece, piece + r);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(s.Read(piece, 10), 0u);
  EXPECT_FALSE(s.Failed());

  // Seeks: each read starts where the seek put the stream, the end and past it included.
  struct Step {
    std::int64_t offset;
    int origin;
    std::int64_t position;  // what Seek returns; -1 refused
    std::uint64_t read;
  } const steps[] = {
      {4100, TFATStream::kFromBeginning, 4100, 700},  // inside the second run
      {-3000, TFATStream::kFromCurrent, 1800, 999},
      {0, TFATStream::kFromEnd, 9000, 0},
      {-1, TFATStream::kFromEnd, 8999, 1},
      {static_cast<std::int64_t>(size) + 5000, TFATStream::kFromBeginning, 14000, 0},
      {-20000, TFATStream::kFromCurrent, -1, 0},  // before the start: refused, the position kept
      {-12000, TFATStream::kFromCurrent, 2000, 512},
      {5, 7, -1, 3},
      {511, TFATStream::kFromBeginning, 511, 2},
  };
  for (const Step& st : steps) {
    std::uint64_t const before = s.Position();
    EXPECT_EQ(s.Seek(st.offset, st.origin), st.position) << st.offset << "/" << st.origin;
    std::uint64_t const at = st.position < 0 ? before : static_cast<std::uint64_t>(st.position);
    EXPECT_EQ(s.Position(), at);
    std::uint64_t const r = s.Read(piece, st.read);
    EXPECT_EQ(r, at >= size ? 0 : std::min<std::uint64_t>(st.read, size - at)) << st.offset;
    EXPECT_TRUE(std::equal(piece, piece + r, want.begin() + static_cast<std::ptrdiff_t>(at))) << "bytes at " << at;
    EXPECT_FALSE(s.Failed()) << m.drive.LastError();
  }
  std::uint32_t cluster = first;
  EXPECT_TRUE(m.drive.GetRecPosCluster(cluster, size - 1, 1));
  EXPECT_TRUE(m.drive.IsEOF(m.drive.GetFAT(cluster, 0))) << "the last byte's cluster ends the chain";
  cluster = first;
  EXPECT_FALSE(m.drive.GetRecPosCluster(cluster, size + 512, 1));
  EXPECT_EQ(cluster, first) << "a failed walk leaves the cluster as it was";

  // The chain cut after its fifth cluster in the first FAT: reads stop there with a failure,
  // seeks beyond it make the next read fail; the second FAT still gives the whole file.
  std::vector<std::uint8_t> bytes = FileBytes(img);
  std::uint32_t fifth = first;
  ASSERT_TRUE(m.drive.GetRecPosCluster(fifth, 4 * 512, 1));
  std::size_t const entry = m.drive.reservedSectors * 512ull + 2ull * fifth;
  bytes[entry] = bytes[entry + 1] = 0xFF;
  fs::path const cut = Image("cut.img");
  WriteBytes(cut, bytes);
  Mounted c(cut);
  ASSERT_TRUE(c.drive.MountDrive(false));
  TFATStream whole(&c.drive, first, size, 1);
  std::vector<std::uint8_t> all(size + 1);
  EXPECT_EQ(whole.Read(all.data(), all.size()), 5u * 512);
  EXPECT_TRUE(whole.Failed());
  EXPECT_NE(c.drive.LastError().find("ends before its size"), std::string::npos) << c.drive.LastError();
  EXPECT_TRUE(std::equal(all.begin(), all.begin() + 5 * 512, want.begin()));
  TFATStream beyond(&c.drive, first, size, 1);
  EXPECT_EQ(beyond.Seek(6000, TFATStream::kFromBeginning), 6000);
  EXPECT_EQ(beyond.Read(all.data(), 10), 0u);
  EXPECT_TRUE(beyond.Failed());
  EXPECT_NE(c.drive.LastError().find("ends before byte 6000"), std::string::npos) << c.drive.LastError();
  TFATStream second(&c.drive, first, size, 2);
  EXPECT_EQ(second.Read(all.data(), all.size()), size);
  all.resize(size);
  EXPECT_EQ(all, want);

  // An unreadable sector fails the read: nothing from the buffer is handed out for it.
  c.device.failReads = true;
  c.device.InvalidateCache();
  TFATStream unreadable(&c.drive, first, size, 2);
  EXPECT_EQ(unreadable.Seek(3000, TFATStream::kFromBeginning), 3000);
  EXPECT_EQ(unreadable.Read(all.data(), 100), 0u);
  EXPECT_TRUE(unreadable.Failed());
}

// A chain that comes back on itself is found within a few laps of it, as the machine's own reader
// finds it, however far the volume's cluster count lies: a file whose chain runs round inside its
// size is not saved (and no part of it is left), and a folder whose chain runs round lists each
// entry once, its listing cut with the reason.
TEST_F(DiskfsTest, ChainsThatRunRoundAreFoundAndNothingIsReadTwice) {
  fs::path const img = Image("loops.img");
  ASSERT_TRUE(zelvo::test::MakeLoopedFatImage(img));
  Mounted m(img);
  ASSERT_TRUE(m.drive.MountDrive(false));
  std::map<std::string, int> seen;
  std::map<std::string, TFATFile*> files;
  m.drive.ScanRoot()->ForEachChild(
      [&](TCustomFile* f, TFATDirectory*) {
        if (!f) return true;
        std::string const path = f->GetPath(nullptr).substr(1) + "\\" + f->name;  // no file in the root
        ++seen[path];
        files[path] = static_cast<TFATFile*>(f);
        return true;
      },
      false, false, true);
  EXPECT_EQ(seen.size(), 32u);
  for (int i = 0; i < 30; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Flood\\F%02d.TXT", i);
    EXPECT_EQ(seen[name], 1) << name;
  }
  for (const auto& [path, count] : seen) EXPECT_EQ(count, 1) << path;
  EXPECT_TRUE(m.drive.ListingCut());
  EXPECT_NE(m.drive.LastError().find("runs round"), std::string::npos) << m.drive.LastError();

  // 70,000 bytes whose chain comes back from its tenth cluster to its third: the ten clusters
  // before the loop read, and the rest refused, by a save and by a stream alike.
  TFATFile* const seventy = files["Docs\\seventy.bin"];
  ASSERT_TRUE(seventy);
  EXPECT_EQ(seventy->size, 70000);
  fs::path const out = MachinePath() / "drive_c" / "fd";
  fs::create_directories(out);
  win::SetMessageBoxHandler([](win::HWND, const std::string&, const std::string&, win::UINT) { return win::IDOK; });
  bool all = false;
  EXPECT_FALSE(m.drive.SaveFile(*seventy, "C:\\fd", 1, all));
  EXPECT_NE(m.drive.LastError().find("runs round"), std::string::npos) << m.drive.LastError();
  EXPECT_FALSE(fs::exists(out / "seventy.bin"));
  EXPECT_TRUE(m.drive.SaveFile(*files["Docs\\whole.txt"], "C:\\fd", 1, all)) << m.drive.LastError();
  EXPECT_EQ(FileBytes(out / "whole.txt"), (std::vector<std::uint8_t>{'w', 'h', 'o', 'l', 'e'}));
  win::SetMessageBoxHandler({});

  TFATStream stream(&m.drive, seventy->firstCluster, 70000, 1);
  std::vector<std::uint8_t> bytes(70000);
  std::uint64_t const got = stream.Read(bytes.data(), bytes.size());
  EXPECT_TRUE(stream.Failed());
  ASSERT_EQ(got, 10u * 512);
  for (std::size_t i = 0; i < got; ++i) ASSERT_EQ(bytes[i], static_cast<std::uint8_t>(i * 7 + i / 512)) << i;
  TFATStream past(&m.drive, seventy->firstCluster, 70000, 1);
  EXPECT_EQ(past.Seek(60000, TFATStream::kFromBeginning), 60000);
  EXPECT_EQ(past.Read(bytes.data(), 100), 0u);
  EXPECT_TRUE(past.Failed());
}

TEST_F(DiskfsTest, TwoFatScannersInOneListReportWhatEachDoesAlone) {
  ASSERT_TRUE(win::EnsureVolumeTable());
  fs::path const img = MachinePath() / "second.img";
  ASSERT_TRUE(zelvo::test::MakeFatImage(img, 12, 2u << 20, "SECOND", {{"ONE.TXT", "1"}, {"TWO.TXT", "22"}}));
  win::VolumeEntry entry;
  entry.source = img.string();
  entry.driveLetter = 'F';
  ASSERT_TRUE(win::AddVolume(entry));
  auto alone = [](const char* drive) {
    zelvo::test::ScanRecorder r;
    IZVVolumeScannerRef s = ZVCreateVolumeScanner(drive, r.Callbacks(), vsaVFAT);
    EXPECT_TRUE(s);
    if (!s) return std::map<std::string, int>{};
    EXPECT_TRUE(s->ScanVolume());
    EXPECT_TRUE(r.WaitForFinishes(1));
    s->AbortScan();
    EXPECT_FALSE(r.lastAborted);
    std::map<std::string, int> items;
    for (const auto& [path, n] : r.items) items[std::string(drive) + path] = n;
    return items;
  };
  auto expected = alone("D:");
  auto const f = alone("F:");
  expected.insert(f.begin(), f.end());
  EXPECT_EQ(f.size(), 2u);

  std::map<std::string, int> together;
  std::mutex m;
  zelvo::test::ScanRecorder finishes;
  auto list = ZVCreateVolumeScannerList();
  list->Add(ZVCreateVolumeScanner("D:", nullptr, vsaVFAT));
  list->Add(ZVCreateVolumeScanner("F:", nullptr, vsaVFAT));
  list->RegisterCallbacks(ZVCreateVolumeScannerCallbacks(
      nullptr,
      [&](const IZVVolumeScannerRef& s, const WIN32_FIND_DATAW& item) {
        std::lock_guard g(m);
        ++together[s->GetMountPoint().substr(0, 2) + s->GetCurrentPath() + item.cFileName];
      },
      nullptr));
  list->RegisterCallbacks(finishes.Callbacks());
  EXPECT_EQ(list->ScanVolume(), 2);
  ASSERT_TRUE(finishes.WaitForFinishes(2));
  list->AbortScan();
  EXPECT_EQ(together, expected);
  CloseRawSectorHandles();
}

// One scanner scanning twice: the second scan reads the volume afresh, folders it read the
// first time included, so a file added in between is there.
TEST_F(DiskfsTest, ASecondScanSeesFilesAddedSinceTheFirst) {
  fs::path const img = MachinePath() / "again.img";
  ASSERT_TRUE(zelvo::test::MakeFatImage(img, 16, 16u << 20, "AGAIN", {}, 1));
  fs::path const docs = dir_.path() / "again" / "Docs";
  fs::create_directories(docs);
  std::ofstream(docs / "first.txt") << "1";
  RunTool({"mcopy", "-s", "-i", img.string(), docs.string(), "::/"});
  ASSERT_TRUE(AttachImage(img, 'F'));
  zelvo::test::ScanRecorder r;
  IZVVolumeScannerRef s = ZVCreateVolumeScanner("F:", r.Callbacks(), vsaVFAT);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->ScanVolume());
  ASSERT_TRUE(r.WaitForFinishes(1));
  EXPECT_EQ(r.items, (std::map<std::string, int>{{"Docs\\first.txt", 1}}));
  std::ofstream(dir_.path() / "second.txt") << "22";
  RunTool({"mcopy", "-i", img.string(), (dir_.path() / "second.txt").string(), "::/Docs/second.txt"});
  ASSERT_TRUE(s->ScanVolume());
  ASSERT_TRUE(r.WaitForFinishes(2));
  s->AbortScan();
  EXPECT_FALSE(r.lastAborted);
  EXPECT_EQ(r.items, (std::map<std::string, int>{{"Docs\\first.txt", 2}, {"Docs\\second.txt", 1}}));
  CloseRawSectorHandles();
}

TEST(FatReaderFuzz, CorpusAndMutationsNeverFailTheReader) {
  int const inputs = zelvo::test::ReplayCorpus(ZELVO_FAT_READER_CORPUS, 21, 40, fuzz::FuzzFatReader);
  EXPECT_GT(inputs, 0);
}

}  // namespace
