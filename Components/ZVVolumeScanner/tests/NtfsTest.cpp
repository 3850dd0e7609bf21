// The raw NTFS reader against images made here with mkntfs and libntfs-3g: geometry as fsstat
// gives it; damaged images; attribute lists; the live tree and the tree of deleted items against
// fls, istat and ntfsundelete; saving against icat; the reader's fuzz corpus.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "Components/ZVVolumeScanner/Ntfs.h"
#include "Components/ZVVolumeScanner/fuzz/NtfsReaderFuzzer.h"
#include "Components/ZVVolumeScanner/tests/ScanFixture.h"
#include "Platform/core/LittleEndian.h"
#include "Platform/core/Strings.h"
#include "Platform/storage/NtfsTree.h"
#include "Platform/storage/tests/ImageTools.h"
#include "Platform/ui/MessageBox.h"
#include "tools/testsupport/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace ZVVolScan;
using zelvo::test::RunCapture;

using zelvo::test::FileBytes;
using zelvo::test::RunTool;

std::vector<std::uint8_t> ReadAt(const fs::path& p, std::uint64_t offset, std::size_t size) {
  std::vector<std::uint8_t> out(size);
  std::ifstream in(p, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size));
  return out;
}

// An image file as a device of any sector size, read where it lies (large sparse images cost
// nothing); bytes can be patched over it and reads failed.
class ImageDevice final : public TDevice {
 public:
  ImageDevice(const fs::path& image, std::uint16_t sectorSize) : in_(image, std::ios::binary) {
    kind = 1;
    bytesPerSector = sectorSize;
    totalSectors = fs::file_size(image) / sectorSize;
  }
  void Patch(std::uint64_t offset, std::uint8_t v) { patches_[offset] = v; }
  void Patch32(std::uint64_t offset, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) Patch(offset + i, static_cast<std::uint8_t>(v >> (8 * i)));
  }
  bool failReads = false;
  // Reads that touch sectors [failFrom, failFrom + failCount) fail.
  std::uint64_t failFrom = 0, failCount = 0;

 protected:
  bool DirectRead(std::uint64_t sector, std::uint64_t count, void* buffer, bool) override {
    if (failReads || sector > totalSectors || count > totalSectors - sector) return false;
    if (failCount && sector < failFrom + failCount && failFrom < sector + count) return false;
    std::uint64_t const begin = sector * bytesPerSector, end = begin + count * bytesPerSector;
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(begin));
    in_.read(static_cast<char*>(buffer), static_cast<std::streamsize>(end - begin));
    for (auto it = patches_.lower_bound(begin); it != patches_.end() && it->first < end; ++it)
      static_cast<std::uint8_t*>(buffer)[it->first - begin] = it->second;
    return static_cast<bool>(in_);
  }

 private:
  std::ifstream in_;
  std::map<std::uint64_t, std::uint8_t> patches_;
};

struct Mounted {
  Mounted(const fs::path& image, std::uint16_t sectorSize = 512) : device(image, sectorSize) {
    drive.device = &device;
    drive.totalSectors = device.totalSectors;
  }
  ImageDevice device;
  TNTFSdrive drive;
};

// Every live file and folder under the root, "<folder>\<name>" -> size (folders -1).
std::map<std::string, std::int64_t> Listing(TNTFSDirectory* root) {
  std::map<std::string, std::int64_t> out;
  root->ForEachChild(
      [&](TNTFSFile* f, TNTFSDirectory* d) {
        std::string const folder = f ? f->GetPath(nullptr) : d->parent->GetPath(nullptr);
        std::string const name = f ? f->name : d->name;
        out[folder.empty() ? name : folder + "\\" + name] = f ? f->size : -1;
        return true;
      },
      true);
  return out;
}

std::map<std::string, std::int64_t> FlsPaths(const fs::path& image) {
  std::map<std::string, std::int64_t> out;
  for (const auto& [folder, entries] : zelvo::test::FlsListing(image))
    for (const auto& e : entries)
      out[folder.empty() ? e.name : folder + "\\" + e.name] = e.folder ? -1 : static_cast<std::int64_t>(e.size);
  return out;
}

// Where the attribute of `type` starts in a record (0 when it has none).
std::size_t AttributeOffset(const std::vector<std::uint8_t>& record, std::uint32_t type) {
  std::size_t pos = win::ReadLe16(&record[0x14]);
  for (int i = 0; i < 64 && pos + 8 <= record.size(); ++i) {
    std::uint32_t const t = win::ReadLe32(&record[pos]);
    if (t == type) return pos;
    if (t == 0xFFFFFFFF) break;
    pos += win::ReadLe32(&record[pos + 4]);
  }
  return 0;
}

class NtfsTest : public zelvo::test::MachineTest {
 protected:
  zelvo::test::TempDir dir_;
  fs::path Image(const std::string& name) const { return dir_.path() / name; }

  // The record number of a name in the root, through the reader's own index walk.
  static std::uint64_t RecordOf(TNTFSdrive& drive, const std::string& name) {
    std::uint64_t found = 0;
    drive.ForEachNTFSDirEntry(5, [&](std::uint64_t ref, const TNtfsFileName& key) {
      if (win::Utf16ToUtf8(key.name) == name) found = ref & 0xFFFFFFFFFFFFull;
      return found == 0;
    });
    return found;
  }
};

// ---------------------------------------------------------------- mounting

TEST_F(NtfsTest, GeometryIsWhatFsstatReports) {
  struct Case {
    const char* name;
    unsigned cluster;
    unsigned sector;
  } const cases[] = {{"c512", 512, 512},     {"c1024", 1024, 512},   {"c4096", 4096, 512},
                     {"c16384", 16384, 512}, {"c65536", 65536, 512}, {"c4096-s4096", 4096, 4096}};
  for (const Case& c : cases) {
    fs::path const img = Image(std::string(c.name) + ".img");
    std::ofstream(img).close();
    fs::resize_file(img, 16u << 20);
    RunTool({"mkntfs", "-F", "-q", "-L", "GEOMETRY", "-c", std::to_string(c.cluster), "-s", std::to_string(c.sector),
             img.string()});
    // A folder that needs index blocks: where blocks are smaller than a cluster (16 and 64 KiB
    // clusters) their VCNs count 512-byte units.
    zelvo::test::FileList files{{"hello.txt", "hello, world\n"}, {"many\\", ""}};
    for (int i = 0; i < 40; ++i) files.push_back({"many\\entry number " + std::to_string(i), "x"});
    ASSERT_TRUE(zelvo::test::AddToNtfsImage(img, files)) << c.name;
    Mounted m(img, static_cast<std::uint16_t>(c.sector));
    ASSERT_TRUE(m.drive.MountDrive(false)) << c.name << ": " << m.drive.LastError();
    std::string const fsstat = RunCapture({"fsstat", img.string()});
    auto field = [&](const std::string& f) {
      std::smatch m;
      return std::regex_search(fsstat, m, std::regex(f + ": *(.*)\n")) ? std::string(m[1]) : std::string();
    };
    EXPECT_EQ(std::to_string(m.drive.bytesPerCluster), field("Cluster Size")) << c.name;
    EXPECT_EQ(std::to_string(m.drive.bytesPerSector), field("Sector Size")) << c.name;
    EXPECT_EQ(std::to_string(m.drive.bytesPerFileRecord) + " bytes", field("Size of MFT Entries")) << c.name;
    EXPECT_EQ(std::to_string(m.drive.bytesPerIndexBlock) + " bytes", field("Size of Index Records")) << c.name;
    EXPECT_EQ(std::to_string(m.drive.mftStartLcn), field("First Cluster of MFT")) << c.name;
    EXPECT_EQ("0 - " + std::to_string(m.drive.clusterCount - 1), field("Total Cluster Range")) << c.name;
    EXPECT_EQ(m.drive.name, "GEOMETRY") << c.name;
    EXPECT_EQ(m.drive.majorVersion, 3) << c.name;
    // The root's index and a file's value, read through the record, its runs and its sectors.
    std::uint64_t const rec = RecordOf(m.drive, "hello.txt");
    ASSERT_NE(rec, 0u) << c.name << ": " << m.drive.LastError();
    TFileRecord record;
    ASSERT_TRUE(m.drive.ReadFileRecord(rec, record)) << c.name;
    TNtfsAttribute data;
    ASSERT_TRUE(m.drive.GatherAttribute(record, rec, 0x80, "", data)) << c.name;
    std::vector<std::uint8_t> value;
    ASSERT_TRUE(m.drive.ReadAttribute(data, value)) << c.name;
    EXPECT_EQ(std::string(value.begin(), value.end()), "hello, world\n") << c.name;
    TFileRecord many;
    TNtfsAttribute blocks;
    std::uint64_t const manyRec = RecordOf(m.drive, "many");
    ASSERT_TRUE(m.drive.ReadFileRecord(manyRec, many)) << c.name;
    EXPECT_TRUE(m.drive.GatherAttribute(many, manyRec, 0xA0, "$I30", blocks)) << c.name << ": the folder has index blocks";
    EXPECT_EQ(Listing(m.drive.LiveRoot()), FlsPaths(img)) << c.name;
    EXPECT_FALSE(m.drive.ListingCut()) << c.name << ": " << m.drive.LastError();
    // $UpCase came from the volume: it maps beyond ASCII.
    EXPECT_EQ(m.drive.UpCase(u'\u00e9'), u'\u00c9') << c.name;
  }
}

TEST_F(NtfsTest, DamagedVolumesAreRefusedWithTheirReason) {
  fs::path const img = Image("base.img");
  ASSERT_TRUE(zelvo::test::MakeNtfsImage(img, 16u << 20, "DAMAGE", 4096, {{"data.bin", std::string(10000, 'x')}}));
  Mounted probe(img);
  ASSERT_TRUE(probe.drive.MountDrive(false));
  std::uint64_t const mft = probe.drive.mftStartLcn * probe.drive.bytesPerCluster;
  std::uint64_t const file = RecordOf(probe.drive, "data.bin");
  std::uint64_t const fileAt = mft + file * 1024;
  std::vector<std::uint8_t> const record = ReadAt(img, fileAt, 1024);
  std::size_t const dataIn = AttributeOffset(record, 0x80);
  ASSERT_NE(dataIn, 0u);
  std::uint64_t const dataAt = fileAt + dataIn;
  std::uint64_t const runsAt = dataAt + win::ReadLe16(&record[dataIn + 0x20]);
  // A byte that differs from the one there.
  auto other = [&](std::uint64_t at) { return static_cast<std::uint8_t>(ReadAt(img, at, 1)[0] ^ 0xFF); };

  enum class Fails { Mount, Data };
  struct Case {
    const char* name;
    std::function<void(ImageDevice&)> damage;
    Fails fails;
    const char* message;
  } const cases[] = {
      {"index blocks of 0 bytes", [](ImageDevice& d) { d.Patch(0x44, 0); }, Fails::Mount, "index blocks of 0 bytes"},
      {"index blocks of 128 KiB", [](ImageDevice& d) { d.Patch(0x44, 0xEF); }, Fails::Mount, "index blocks of 131072"},
      {"records of 256 bytes", [](ImageDevice& d) { d.Patch(0x40, 0xF8); }, Fails::Mount, "file record size"},
      {"torn $MFT record", [&](ImageDevice& d) { d.Patch(mft + 510, other(mft + 510)); }, Fails::Mount, "update sequence check"},
      {"$MFT outside the volume", [](ImageDevice& d) { d.Patch(0x35, 0x7F); }, Fails::Mount, "outside the volume"},
      {"unreadable $MFT", [&](ImageDevice& d) { d.failFrom = mft / 512, d.failCount = 2; }, Fails::Mount, "MFT"},
      {"no boot sector", [](ImageDevice& d) { d.failReads = true; }, Fails::Mount, "boot sector"},
      {"zero-length attribute", [&](ImageDevice& d) { d.Patch32(dataAt + 4, 0); }, Fails::Data,
       "attribute length out of bounds"},
      {"attribute past its record", [&](ImageDevice& d) { d.Patch32(dataAt + 4, 0x1000); }, Fails::Data,
       "attribute length out of bounds"},
      {"run header of 9 bytes", [&](ImageDevice& d) { d.Patch(runsAt, 0x19); }, Fails::Data, "run header is malformed"},
      {"torn file record", [&](ImageDevice& d) { d.Patch(fileAt + 1022, other(fileAt + 1022)); }, Fails::Data, "update sequence check"},
      {"unreadable data", [&](ImageDevice& d) {
         std::int64_t lcn = 0;
         std::uint64_t n = 0;
         TFileRecord r;
         TNtfsAttribute a;
         probe.drive.ReadFileRecord(file, r);
         probe.drive.GatherAttribute(r, file, 0x80, "", a);
         TNTFSdrive::FindRun(a, 0, lcn, n);
         d.failFrom = static_cast<std::uint64_t>(lcn) * 8;
         d.failCount = 1;
       },
       Fails::Data, "cannot be read"},
  };
  for (const Case& c : cases) {
    Mounted m(img);
    c.damage(m.device);
    bool const mounted = m.drive.MountDrive(false);
    if (c.fails == Fails::Mount) {
      EXPECT_FALSE(mounted) << c.name;
      EXPECT_NE(m.drive.LastError().find(c.message), std::string::npos) << c.name << ": " << m.drive.LastError();
      continue;
    }
    ASSERT_TRUE(mounted) << c.name << ": " << m.drive.LastError();
    TFileRecord r;
    TNtfsAttribute a;
    std::vector<std::uint8_t> value;
    bool const read = m.drive.ReadFileRecord(file, r) && m.drive.GatherAttribute(r, file, 0x80, "", a) &&
                      m.drive.ReadAttribute(a, value);
    EXPECT_FALSE(read) << c.name;
    EXPECT_NE(m.drive.LastError().find(c.message), std::string::npos) << c.name << ": " << m.drive.LastError();
  }
}

TEST_F(NtfsTest, AttributeListsJoinPiecesFromExtensionRecords) {
  // Forty long names overflow the file's record: its names move to extension records and its
  // attribute list grows too long to stay resident.
  fs::path const img = Image("links.img");
  std::string content;
  for (int i = 0; i < 3000; ++i) content += "line " + std::to_string(i) + "\n";
  ASSERT_TRUE(zelvo::test::MakeNtfsImage(img, 16u << 20, "LINKS", 4096, {{"target.txt", content}}));
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back(std::string(200, static_cast<char>('a' + i % 26)) + std::to_string(i));
  ASSERT_TRUE(zelvo::test::LinkInNtfsImage(img, "target.txt", names));
  Mounted m(img);
  ASSERT_TRUE(m.drive.MountDrive(false)) << m.drive.LastError();
  std::uint64_t const rec = RecordOf(m.drive, "target.txt");
  TFileRecord record;
  ASSERT_TRUE(m.drive.ReadFileRecord(rec, record));
  TNtfsAttribute list;
  ASSERT_TRUE(m.drive.FindAttribute(record, 0x20, "", 0, list));
  EXPECT_TRUE(list.nonResident) << "the fixture should make a list of its own clusters";
  std::vector<win::storage::AttributeListEntry> entries;
  ASSERT_TRUE(m.drive.ReadAttributeList(record, entries)) << m.drive.LastError();
  int names30 = 0;
  for (const auto& e : entries) names30 += e.type == 0x30;
  EXPECT_EQ(names30, 41);
  win::storage::AttributeListEntry entry;
  EXPECT_TRUE(TNTFSdrive::FindAttributeListEntry(entries, 0x30, "", 40, entry));
  EXPECT_FALSE(TNTFSdrive::FindAttributeListEntry(entries, 0x30, "", 41, entry));
  // Every name is in the root's index, and the data reads whole wherever its attribute sits.
  auto const listing = Listing(m.drive.LiveRoot());
  EXPECT_EQ(listing, FlsPaths(img));
  for (const std::string& n : names) EXPECT_EQ(listing.count(n), 1u) << n;
  TNtfsAttribute data;
  std::vector<std::uint8_t> value;
  ASSERT_TRUE(m.drive.GatherAttribute(record, rec, 0x80, "", data));
  ASSERT_TRUE(m.drive.ReadAttribute(data, value));
  EXPECT_EQ(std::string(value.begin(), value.end()), content);
}

// ---------------------------------------------------------------- the trees

TEST_F(NtfsTest, ALargeFolderComesOutInUpCaseOrder) {
  fs::path const img = Image("big.img");
  ASSERT_TRUE(zelvo::test::MakeNtfsImage(img, 32u << 20, "BIG", 4096));
  zelvo::test::FileList entries{{"big\\", ""}};
  char const* const stems[] = {"report", "Report_", "émile", "Zebra", "zeta", "ärger", "_under", "1999", "~tilde", "Ωmega"};
  for (int i = 0; i < 500; ++i)
    entries.push_back({"big\\" + std::string(stems[i % 10]) + std::to_string(i * 7919 % 1000) + ".txt", "x"});
  ASSERT_TRUE(zelvo::test::AddToNtfsImage(img, entries));
  Mounted m(img);
  ASSERT_TRUE(m.drive.MountDrive(false));
  std::vector<std::u16string> order;
  std::uint64_t const big = RecordOf(m.drive, "big");
  ASSERT_TRUE(m.drive.ForEachNTFSDirEntry(big, [&](std::uint64_t, const TNtfsFileName& key) {
    order.push_back(key.name);
    return true;
  })) << m.drive.LastError();
  ASSERT_EQ(order.size(), 500u);
  for (std::size_t i = 1; i < order.size(); ++i)
    EXPECT_LT(m.drive.CompareNames(order[i - 1], order[i]), 0)
        << win::Utf16ToUtf8(order[i - 1]) << " before " << win::Utf16ToUtf8(order[i]);
  EXPECT_EQ(Listing(m.drive.LiveRoot()), FlsPaths(img));
  EXPECT_FALSE(m.drive.ListingCut()) << m.drive.LastError();

  // Two entries of an index node that point at one block: the block is walked once. The root
  // holds one entry, over a node whose entries point at the leaves.
  std::uint64_t const at = m.drive.mftStartLcn * m.drive.bytesPerCluster + big * 1024;
  std::vector<std::uint8_t> const record = ReadAt(img, at, 1024);
  std::size_t const root = AttributeOffset(record, 0x90);
  ASSERT_NE(root, 0u);
  auto subNodes = [](const std::vector<std::uint8_t>& bytes, std::size_t header) {
    std::vector<std::size_t> out;
    for (std::size_t e = header + win::ReadLe32(&bytes[header]); e + 16 <= bytes.size();) {
      std::size_t const length = win::ReadLe16(&bytes[e + 8]);
      if (length == 0) break;
      if (bytes[e + 12] & 1) out.push_back(e + length - 8);
      if (bytes[e + 12] & 2) break;
      e += length;
    }
    return out;
  };
  std::vector<std::size_t> const top = subNodes(record, root + win::ReadLe16(&record[root + 0x14]) + 16);
  ASSERT_EQ(top.size(), 1u);
  TFileRecord folder;
  TNtfsAttribute allocation;
  ASSERT_TRUE(m.drive.ReadFileRecord(big, folder));
  ASSERT_TRUE(m.drive.GatherAttribute(folder, big, 0xA0, "$I30", allocation));
  std::uint64_t const node = win::ReadLe64(&record[top[0]]);
  std::vector<std::uint8_t> block;
  ASSERT_TRUE(m.drive.ReadIndexBlock(allocation, node, block));
  std::vector<std::size_t> const vcns = subNodes(block, 24);
  ASSERT_GE(vcns.size(), 2u);
  std::int64_t lcn = 0;
  std::uint64_t left = 0;
  ASSERT_TRUE(TNTFSdrive::FindRun(allocation, node * m.drive.IndexVcnBytes() / m.drive.bytesPerCluster, lcn, left));
  std::uint64_t const blockAt = static_cast<std::uint64_t>(lcn) * m.drive.bytesPerCluster;
  Mounted twice(img);
  twice.device.Patch32(blockAt + vcns[1], win::ReadLe32(&block[vcns[0]]));
  ASSERT_TRUE(twice.drive.MountDrive(false));
  std::set<std::u16string> seen;
  std::size_t visits = 0;
  EXPECT_FALSE(twice.drive.ForEachNTFSDirEntry(big, [&](std::uint64_t, const TNtfsFileName& key) {
    seen.insert(key.name);
    ++visits;
    return true;
  }));
  EXPECT_NE(twice.drive.LastError().find("reached twice"), std::string::npos) << twice.drive.LastError();
  EXPECT_EQ(visits, seen.size());
}

TEST_F(NtfsTest, DeepTreesHardLinksAndNamesAsTheToolsSeeThem) {
  fs::path const img = Image("deep.img");
  ASSERT_TRUE(zelvo::test::MakeNtfsImage(img, 16u << 20, "DEEP", 1024, {{"shared.txt", "one file, three names"}}));
  zelvo::test::FileList entries;
  std::string path;
  for (int depth = 0; depth < 40; ++depth) {
    path += (depth % 3 == 0 ? "Ünïcode " : "level") + std::to_string(depth) + "\\";
    entries.push_back({path, ""});
    if (depth % 10 == 9) entries.push_back({path + "leaf " + std::to_string(depth) + ".dat", std::string(depth * 100, 'd')});
  }
  ASSERT_TRUE(zelvo::test::AddToNtfsImage(img, entries));
  ASSERT_TRUE(zelvo::test::LinkInNtfsImage(img, "shared.txt", std::vector<std::string>{"second name.txt", "третье.txt"}));
  Mounted m(img);
  ASSERT_TRUE(m.drive.MountDrive(false));
  auto const listing = Listing(m.drive.LiveRoot());
  EXPECT_EQ(listing, FlsPaths(img));
  EXPECT_EQ(listing.count("shared.txt") + listing.count("second name.txt") + listing.count("третье.txt"), 3u);
  // The deepest file's record holds the name istat gives it.
  TNTFSFile* deepest = nullptr;
  m.drive.LiveRoot()->ForEachChild(
      [&](TNTFSFile* f, TNTFSDirectory*) {
        if (f && f->name == "leaf 39.dat") deepest = f;
        return true;
      },
      true);
  ASSERT_NE(deepest, nullptr);
  std::string const istat = RunCapture({"istat", img.string(), std::to_string(deepest->mftReference)});
  EXPECT_NE(istat.find("Name: leaf 39.dat"), std::string::npos) << istat;
  EXPECT_EQ(deepest->size, 3900);
  EXPECT_EQ(deepest->GetPath(nullptr).size(), path.size() - 1);
}

TEST_F(NtfsTest, DeletedItemsAsFlsAndNtfsundeleteFindThem) {
  fs::path const img = Image("deleted.img");
  ASSERT_TRUE(zelvo::test::MakeNtfsImage(img, 16u << 20, "DELETED", 4096));
  // Everything is made before anything is deleted: a freed record is taken by the next file made.
  std::vector<win::storage::NtfsTreeEntry> tree = {
      {"keep\\stays.txt", false, "still here", false},
      {"keep\\deeper\\gone.txt", false, std::string(9000, 'g'), false},
      {"old\\sub\\lost.bin", false, std::string(5000, 'l'), false},
      {"old\\note.txt", false, "small", false},
  };
  for (const char* p : {"keep\\deeper\\gone.txt", "old\\sub\\lost.bin", "old\\note.txt"})
    tree.push_back({p, false, "", true});
  tree.push_back({"old\\sub", true, "", true});
  tree.push_back({"old", true, "", true});
  ASSERT_TRUE(win::storage::AddNtfsTree(img.string(), tree));
  Mounted m(img);
  ASSERT_TRUE(m.drive.MountDrive(false));
  ASSERT_FALSE(m.drive.DeletedRoot()->children) << "the tree is built by the first scan";
  int reported = 0;
  m.drive.onFoundItem = [&](const void*, void*) { ++reported; };
  EXPECT_TRUE(m.drive.ScanDrive("*", true, true)) << m.drive.LastError();
  std::map<std::string, std::int64_t> found;
  std::map<std::uint64_t, std::string> byRecord;
  m.drive.DeletedRoot()->ForEachChild(
      [&](TNTFSFile* f, TNTFSDirectory* d) {
        std::string const folder = f ? f->GetPath(nullptr) : d->parent->GetPath(nullptr);
        std::string const name = f ? f->name : d->name;
        std::string const full = folder.empty() ? name : folder + "\\" + name;
        if (f || d->deleted & 1) found[full] = f ? f->size : -1;
        if (f || d->deleted == 1) byRecord[f ? f->mftReference : d->mftReference] = f ? f->name : d->name;
        if (f) {
          EXPECT_EQ(f->deleted, 1) << full;
          EXPECT_EQ(f->recovery, 1) << full << ": its clusters are free, not yet reused";
        }
        return true;
      },
      true);
  EXPECT_EQ(reported, static_cast<int>(found.size())) << "files, and folders only when deleted";
  // fls: deleted names ("*") with their paths.
  std::map<std::string, std::int64_t> fls;
  std::istringstream in(RunCapture({"fls", "-r", "-p", "-d", img.string()}));
  for (std::string line; std::getline(in, line);) {
    std::size_t const tab = line.find('\t');
    if (tab == std::string::npos || line.find(" * ") == std::string::npos) continue;
    std::string p = line.substr(tab + 1);
    if (p.find(':') != std::string::npos || p[0] == '$') continue;
    std::replace(p.begin(), p.end(), '/', '\\');
    fls[p] = line[2] == 'd' ? -1 : 0;  // the record's own type: a deleted name's may be lost
  }
  std::map<std::string, std::int64_t> foundShape;
  for (const auto& [p, size] : found) foundShape[p] = size < 0 ? -1 : 0;
  EXPECT_EQ(foundShape, fls);
  EXPECT_EQ(found["keep\\deeper\\gone.txt"], 9000);
  EXPECT_EQ(found["old\\sub\\lost.bin"], 5000);
  // ntfsundelete: the same records with the same names.
  std::map<std::uint64_t, std::string> undelete;
  std::istringstream scan(RunCapture({"ntfsundelete", "-f", "-s", img.string()}));
  std::regex const row(R"(^(\d+)\s+\S+\s+\S+\s+\S+\s+\S+\s+\d+\s+(.*)$)");
  for (std::string line; std::getline(scan, line);) {
    std::smatch mt;
    if (std::regex_match(line, mt, row) && mt[2] != "<none>") undelete[std::stoull(mt[1])] = mt[2];
  }
  EXPECT_EQ(byRecord, undelete);
}

TEST_F(NtfsTest, DeletedFoldersFoundLateOrReusedAreSortedOut) {
  // The parent references of two deleted files are pointed elsewhere: "a.txt" at the deleted
  // folder "late", made after it (so a placeholder first, which "late"'s own entry replaces when
  // the search reaches it), and "f.txt" at the live "new", made after it (a reused record: the
  // file stays under the placeholder).
  fs::path const img = Image("late.img");
  ASSERT_TRUE(zelvo::test::MakeNtfsImage(img, 16u << 20, "LATE", 4096));
  using Entry = win::storage::NtfsTreeEntry;
  ASSERT_TRUE(win::storage::AddNtfsTree(
      img.string(), {Entry{"a.txt", false, "a", false}, Entry{"late\\kid.txt", false, "kid", false},
                     Entry{"D\\f.txt", false, "fff", false}, Entry{"new", true, "", false}, Entry{"a.txt", false, "", true},
                     Entry{"late\\kid.txt", false, "", true}, Entry{"late", true, "", true},
                     Entry{"D\\f.txt", false, "", true}, Entry{"D", true, "", true}}));
  auto deletedPaths = [](TNTFSdrive& drive, std::map<std::string, std::uint64_t>* records = nullptr) {
    std::multiset<std::string> out;
    drive.ScanDrive("", true, true);
    drive.DeletedRoot()->ForEachChild(
        [&](TNTFSFile* f, TNTFSDirectory* d) {
          std::string const folder = f ? f->GetPath(nullptr) : d->parent->GetPath(nullptr);
          std::string const name = f ? f->name : d->name + "(" + std::to_string(d->deleted) + ")";
          out.insert(folder.empty() ? name : folder + "\\" + name);
          if (records) (*records)[f ? f->name : d->name] = f ? f->mftReference : d->mftReference;
          return true;
        },
        true);
    return out;
  };
  std::map<std::string, std::uint64_t> records;
  Mounted plain(img);
  ASSERT_TRUE(plain.drive.MountDrive(false));
  EXPECT_EQ(deletedPaths(plain.drive, &records),
            (std::multiset<std::string>{"a.txt", "late(1)", "late\\kid.txt", "D(1)", "D\\f.txt"}));
  std::uint64_t const newFolder = RecordOf(plain.drive, "new");
  std::uint64_t const mft = plain.drive.mftStartLcn * plain.drive.bytesPerCluster;

  Mounted m(img);
  for (auto [file, parent] : {std::pair{records["a.txt"], records["late"]}, std::pair{records["f.txt"], newFolder}}) {
    std::uint64_t const at = mft + file * 1024;
    std::vector<std::uint8_t> const record = ReadAt(img, at, 1024);
    std::size_t const name = AttributeOffset(record, 0x30);
    ASSERT_NE(name, 0u);
    std::uint64_t const value = at + name + win::ReadLe16(&record[name + 0x14]);
    m.device.Patch32(value, static_cast<std::uint32_t>(parent));
  }
  ASSERT_TRUE(m.drive.MountDrive(false));
  std::string const holder = "MFT " + std::to_string(newFolder);
  EXPECT_EQ(deletedPaths(m.drive), (std::multiset<std::string>{"late(1)", "late\\a.txt", "late\\kid.txt", "D(1)",
                                                                holder + "(5)", holder + "\\f.txt"}));
}

// ---------------------------------------------------------------- reading and saving

TEST_F(NtfsTest, SavedFilesHaveIcatsBytesUtcTimesAndStayInTheirFolder) {
  fs::path const img = Image("save.img");
  std::string big(70000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 7);
  ASSERT_TRUE(zelvo::test::MakeNtfsImage(img, 16u << 20, "SAVE", 4096, {{"big.bin", big}, {"small.txt", "small"}, {"empty", ""}}));
  ASSERT_TRUE(win::storage::AddNtfsTree(img.string(), {{"gone.bin", false, big.substr(0, 9000), true}}));
  Mounted m(img);
  ASSERT_TRUE(m.drive.MountDrive(false));
  ASSERT_TRUE(m.drive.ScanDrive("", true, false));
  std::map<std::string, TNTFSFile*> files;
  for (TNTFSDirectory* root : {m.drive.LiveRoot(), m.drive.DeletedRoot()})
    root->ForEachChild(
        [&](TNTFSFile* f, TNTFSDirectory*) {
          if (f) files[f->name] = f;
          return true;
        },
        false);
  ASSERT_EQ(files.size(), 4u);
  fs::path const out = MachinePath() / "drive_c" / "Out";
  fs::create_directories(out / "inner");
  std::vector<int> progress;
  m.drive.onProgress = [&](const void*, void*, const std::string&, int percent, bool&) { progress.push_back(percent); };
  bool all = false;
  for (const char* name : {"big.bin", "small.txt", "empty", "gone.bin"}) {
    TNTFSFile& f = *files[name];
    ASSERT_TRUE(m.drive.SaveFile(f, "C:\\Out\\inner", all)) << name << ": " << m.drive.LastError();
    std::string const icat = RunCapture({"icat", img.string(), std::to_string(f.mftReference)});
    EXPECT_EQ(FileBytes(out / "inner" / name), std::vector<std::uint8_t>(icat.begin(), icat.end())) << name;
    // The record's UTC time, as it is.
    // Floored: before the file clock's epoch a time is negative, and a cast would round it up.
    auto const written = std::chrono::floor<std::chrono::seconds>(
                             fs::last_write_time(out / "inner" / name).time_since_epoch())
                             .count();
    // The two clocks' epochs lie whole seconds apart; the microseconds between the two readings
    // are rounded away, never truncated to a second less.
    auto const clock = std::chrono::round<std::chrono::seconds>(
                           fs::file_time_type::clock::now().time_since_epoch() - std::chrono::system_clock::now().time_since_epoch())
                           .count();
    EXPECT_EQ(written - clock, static_cast<std::int64_t>((f.writeTimeUtc - 116444736000000000ull) / 10000000)) << name;
  }
  EXPECT_EQ(progress, (std::vector<int>{94, 100, 100, 100})) << "big.bin in two blocks, small.txt and gone.bin in one";

  // A name from disk with separators and dots stays one name inside the folder.
  files["small.txt"]->Rename("..\\..\\escaped.txt");
  ASSERT_TRUE(m.drive.SaveFile(*files["small.txt"], "C:\\Out\\inner", all));
  EXPECT_FALSE(fs::exists(out / "escaped.txt"));
  EXPECT_FALSE(fs::exists(MachinePath() / "drive_c" / "escaped.txt"));
  EXPECT_TRUE(fs::exists(out / "inner" / ".._.._escaped.txt"));

  // The stream reads from where a seek puts it, 64-bit positions included.
  TNTFSStream stream(&m.drive, files["big.bin"]->mftReference, big.size());
  char chunk[10];
  EXPECT_EQ(stream.Seek(1000, TNTFSStream::kFromBeginning), 1000);
  EXPECT_EQ(stream.Read(chunk, 10), 10u);
  EXPECT_EQ(std::string(chunk, 10), big.substr(1000, 10));
  EXPECT_EQ(stream.Seek(-5, TNTFSStream::kFromCurrent), 1005);
  EXPECT_EQ(stream.Read(chunk, 10), 10u);
  EXPECT_EQ(std::string(chunk, 10), big.substr(1005, 10));
  EXPECT_EQ(stream.Seek(0, TNTFSStream::kFromEnd), 70000);
  EXPECT_EQ(stream.Read(chunk, 10), 0u);
  EXPECT_FALSE(stream.Failed());
  TNTFSStream huge(&m.drive, files["big.bin"]->mftReference, 5ull << 30);
  EXPECT_EQ(huge.Seek(-1, TNTFSStream::kFromEnd), static_cast<std::int64_t>((5ull << 30) - 1));
  TNTFSfileInfo info;
  m.drive.resetByMFTfileRef(files["big.bin"]->mftReference, big.size(), info);
  std::uint64_t read = 0;
  EXPECT_TRUE(m.drive.seek(info, big.size() - 1));
  EXPECT_FALSE(m.drive.seek(info, big.size())) << "the size itself is past the last byte";
  EXPECT_TRUE(m.drive.blockread(info, 100, chunk, read));
  EXPECT_EQ(read, 1u);
  EXPECT_TRUE(m.drive.blockread(info, 100, chunk, read)) << "at the end: nothing, and no failure";
  EXPECT_EQ(read, 0u);
  info.position = big.size() + 1;
  EXPECT_FALSE(m.drive.blockread(info, 100, chunk, read));
}

TEST_F(NtfsTest, SavesThatCannotReadTheWholeFileFailAndLeaveNothing) {
  fs::path const img = Image("faults.img");
  std::string const big(70000, 'b');
  ASSERT_TRUE(zelvo::test::MakeNtfsImage(img, 16u << 20, "FAULTS", 4096, {{"big.bin", big}}));
  Mounted probe(img);
  ASSERT_TRUE(probe.drive.MountDrive(false));
  std::uint64_t const rec = RecordOf(probe.drive, "big.bin");
  std::uint64_t const at = probe.drive.mftStartLcn * probe.drive.bytesPerCluster + rec * 1024;
  std::vector<std::uint8_t> const record = ReadAt(img, at, 1024);
  std::uint64_t const dataAt = at + AttributeOffset(record, 0x80);
  fs::path const out = MachinePath() / "drive_c" / "Out";
  fs::create_directories(out);
  win::SetMessageBoxHandler([](win::HWND, const std::string&, const std::string&, win::UINT) { return win::IDOK; });
  struct Case {
    const char* name;
    std::function<void(Mounted&, TNTFSFile&)> damage;
    const char* message;
  } const cases[] = {
      {"unreadable sectors", [](Mounted& m, TNTFSFile&) { m.device.failReads = true; }, "cannot be read"},
      {"a run list shorter than the size",
       [&](Mounted& m, TNTFSFile& f) {
         m.device.Patch32(dataAt + 0x30, 200000);
         m.device.Patch32(dataAt + 0x38, 200000);
         f.size = 200000;
       },
       "beyond its run list"},
      {"compressed data", [&](Mounted& m, TNTFSFile&) { m.device.Patch(dataAt + 0x0C, 0x01); }, "compressed or encrypted"},
      {"a size beyond the data", [](Mounted&, TNTFSFile& f) { f.size = 100000; }, "less data than its size"},
  };
  for (const Case& c : cases) {
    Mounted m(img);
    ASSERT_TRUE(m.drive.MountDrive(false)) << c.name;
    m.drive.LiveRoot()->AddChildren();
    auto& f = static_cast<TNTFSFile&>(*m.drive.LiveRoot()->children->front().file);
    c.damage(m, f);
    bool all = true;
    EXPECT_FALSE(m.drive.SaveFile(f, "C:\\Out", all)) << c.name;
    EXPECT_NE(m.drive.LastError().find(c.message), std::string::npos) << c.name << ": " << m.drive.LastError();
    EXPECT_FALSE(fs::exists(out / "big.bin")) << c.name;
  }
  win::SetMessageBoxHandler({});
}

// ---------------------------------------------------------------- the reader's fuzz corpus

// Writes the corpus entry: a small volume's sectors that the target reads (run with
// ZELVO_WRITE_NTFS_CORPUS set to the corpus folder).
TEST_F(NtfsTest, WriteFuzzCorpus) {
  const char* out = std::getenv("ZELVO_WRITE_NTFS_CORPUS");
  if (!out) GTEST_SKIP() << "ZELVO_WRITE_NTFS_CORPUS names the folder to write to";
  struct Recording final : TDevice {
    explicit Recording(const fs::path& p) : image(FileBytes(p)) {
      kind = 1;
      totalSectors = image.size() / 512;
    }
    bool DirectRead(std::uint64_t sector, std::uint64_t count, void* buffer, bool) override {
      if (sector + count > totalSectors) return false;
      for (std::uint64_t i = 0; i < count; ++i) read.insert(sector + i);
      std::memcpy(buffer, image.data() + sector * 512, count * 512);
      return true;
    }
    std::vector<std::uint8_t> image;
    std::set<std::uint64_t> read;
  };
  for (unsigned cluster : {512u, 4096u}) {
    fs::path const img = Image("corpus" + std::to_string(cluster) + ".img");
    ASSERT_TRUE(zelvo::test::MakeNtfsImage(img, 2u << 20, "CORPUS", cluster));
    std::vector<win::storage::NtfsTreeEntry> tree = {{"docs", true, "", false},
                                                     {"docs\\a.txt", false, "alpha", false},
                                                     {"docs\\gone.txt", false, std::string(3000, 'g'), true},
                                                     {"old", true, "", true}};
    for (int i = 0; i < 40; ++i) tree.push_back({"docs\\file" + std::to_string(i) + ".txt", false, "x", false});
    tree.push_back({"old\\lost.bin", false, std::string(5000, 'l'), true});
    ASSERT_TRUE(win::storage::AddNtfsTree(img.string(), tree));
    Recording device(img);
    TNTFSdrive drive;
    drive.device = &device;
    drive.totalSectors = device.totalSectors;
    fuzz::ExerciseNtfsReader(drive);
    std::vector<std::uint8_t> const input = fuzz::NtfsReaderInput(device.image, device.read);
    std::ofstream(fs::path(out) / ("ntfs-c" + std::to_string(cluster)), std::ios::binary)
        .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
  }
}

TEST(NtfsReaderFuzz, CorpusAndMutationsNeverFailTheReader) {
  int const inputs = zelvo::test::ReplayCorpus(ZELVO_NTFS_READER_CORPUS, 115, 40, fuzz::FuzzNtfsReader);
  EXPECT_GT(inputs, 0);
}

}  // namespace
