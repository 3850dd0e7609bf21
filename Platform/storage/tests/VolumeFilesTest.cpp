// The files of FAT and NTFS volumes as Windows shows them, checked folder by folder against what
// mtools and sleuthkit read from the same images; damaged volumes give an error, never a crash.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <tuple>

#include "Platform/core/FileTypes.h"
#include "Platform/core/LittleEndian.h"
#include "Platform/core/Strings.h"
#include "Platform/core/Time.h"
#include "Platform/core/WinError.h"
#include "Platform/storage/FileSystemRecords.h"
#include "Platform/storage/Storage.h"
#include "Platform/storage/VolumeFiles.h"
#include "Platform/storage/tests/ImageTools.h"
#include "Platform/storage/tests/MoveTools.h"

namespace fs = std::filesystem;
using namespace win;
using namespace win::storage;
using namespace zelvo::test;

namespace {

using Contents = std::map<std::string, std::string>;  // path inside the volume -> data
using Listing = std::map<std::string, std::vector<VolumeFileEntry>>;

std::string Noise(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

void WriteHostFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string Join(const std::string& folder, const std::string& name) { return folder.empty() ? name : folder + "\\" + name; }

void Tool(std::vector<std::string> args) {
  args.insert(args.begin(), {"env", "LC_ALL=C.UTF-8"});
  int code = 0;
  std::string out = RunCapture(args, &code, true);
  ASSERT_EQ(code, 0) << args[2] << " " << args[3] << " " << args[4] << "...: " << out;
}

std::shared_ptr<VolumeFiles> OpenImage(const fs::path& img) {
  std::string error;
  std::shared_ptr<VolumeFiles> files = VolumeFiles::Open(OpenFileSource(img.string()), error);
  EXPECT_TRUE(files) << error;
  return files;
}

// Every folder's listing, from the root down.
Listing WalkAll(const VolumeFiles& v) {
  Listing all;
  std::vector<std::string> todo = {""};
  while (!todo.empty() && all.size() < 10000) {
    std::string folder = todo.back();
    todo.pop_back();
    auto& entries = all[folder];
    EXPECT_EQ(v.List(folder, entries), ERROR_SUCCESS) << "\"" << folder << "\": " << GetVolumeDiagnostic();
    for (const auto& e : entries)
      if (e.attributes & FILE_ATTRIBUTE_DIRECTORY) todo.push_back(Join(folder, e.name));
  }
  return all;
}

// A file's data read in odd pieces, so reads start and end inside clusters and cross runs.
std::string ReadWhole(const VolumeFiles& v, const VolumeFileEntry& e) {
  std::string out(e.size, '\0');
  for (std::size_t at = 0; at < e.size;) {
    std::size_t n = std::min<std::size_t>(4099, e.size - at), got = 0;
    EXPECT_EQ(v.Read(e.fileId, at, out.data() + at, n, got), ERROR_SUCCESS) << e.name << ": " << GetVolumeDiagnostic();
    EXPECT_EQ(got, n) << e.name;
    if (got != n) break;
    at += n;
  }
  return out;
}

std::string TimeText(std::uint64_t fileTime, bool local, bool seconds) {
  FILETIME ft = UInt64ToFileTime(fileTime);
  if (local) FileTimeToLocalFileTime(ft, ft);
  SYSTEMTIME st;
  FileTimeToSystemTime(ft, st);
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute);
  std::string s = text;
  if (seconds) {
    std::snprintf(text, sizeof text, ":%02u", st.wSecond);
    s += text;
  }
  return s;
}

// Each folder as the tool lists it, in the same order: names, sizes, kinds and write times
// (FAT: local minutes, NTFS: UTC seconds and the MFT record); each entry found by its path and
// each file's data as written.
void CompareWithTool(const VolumeFiles& files, const ToolListing& theirs, Contents& contents, bool localMinutes) {
  Listing ours = WalkAll(files);
  ASSERT_EQ(ours.size(), theirs.size());
  std::size_t read = 0;
  for (const auto& [folder, expected] : theirs) {
    const auto& got = ours[folder];
    ASSERT_EQ(got.size(), expected.size()) << "\"" << folder << "\"";
    for (std::size_t k = 0; k < got.size(); ++k) {
      const auto& e = got[k];
      std::string path = Join(folder, e.name);
      EXPECT_EQ(e.name, expected[k].name) << folder;
      EXPECT_EQ(e.size, expected[k].size) << path;
      EXPECT_EQ(bool(e.attributes & FILE_ATTRIBUTE_DIRECTORY), expected[k].folder) << path;
      EXPECT_EQ(TimeText(e.lastWriteTime, localMinutes, !localMinutes), expected[k].time) << path;
      if (expected[k].record) {
        EXPECT_EQ(e.fileId & kMftRecordNumberMask, expected[k].record) << path;
      }
      VolumeFileEntry stat;
      ASSERT_EQ(files.Stat(path, stat), ERROR_SUCCESS) << path;
      EXPECT_EQ(stat.fileId, e.fileId) << path;
      if (!expected[k].folder) {
        EXPECT_EQ(ReadWhole(files, e), contents[path]) << path;
        ++read;
      }
    }
  }
  EXPECT_EQ(read, contents.size());
}

// ---------------------------------------------------------------- FAT

// Names of every kind FAT keeps, a fragmented file, folders eight deep and a folder of many
// clusters; returns what each file holds.
Contents BuildFatTree(const fs::path& img, int bits, std::uint64_t bytes, const fs::path& work) {
  Contents files;
  EXPECT_TRUE(MakeFatImage(img, bits, bytes, "TREE"));
  fs::path src = work / "src";
  auto add = [&](const std::string& inside, const std::string& data) {
    std::string host = inside;
    std::replace(host.begin(), host.end(), '\\', '/');
    WriteHostFile(src / host, data);
    files[inside] = data;
    return (src / host).string();
  };
  std::string i = "-i", image = img.string();
  // hole.bin is deleted after keep.bin follows it, so frag.bin fills the hole and then jumps.
  Tool({"mcopy", i, image, add("hole.bin", Noise(6000, 1)), add("keep.bin", "k"), "::/"});
  Tool({"mdel", i, image, "::/hole.bin"});
  files.erase("hole.bin");
  Tool({"mcopy", i, image, add("A long file name.txt", Noise(3000, 2)), add("SHORT.TXT", "short"),
        add("lower.txt", "lower"), add("empty.txt", ""), add("Grüße.txt", "grüße"),
        add("frag.bin", Noise(50000, 3)), "::/"});
  Tool({"mattrib", i, image, "+r", "+h", "::/SHORT.TXT"});
  std::vector<std::string> mmd = {"mmd", i, image};
  std::string deep;
  for (int level = 1; level <= 8; ++level) {
    deep += (level == 1 ? "" : "\\") + std::string("Level ") + std::to_string(level) + " folder";
    std::string unix = deep;
    std::replace(unix.begin(), unix.end(), '\\', '/');
    mmd.push_back("::/" + unix);
  }
  mmd.push_back("::/Many");
  Tool(mmd);
  std::string deepUnix = deep;
  std::replace(deepUnix.begin(), deepUnix.end(), '\\', '/');
  Tool({"mcopy", i, image, add(deep + "\\Leaf.txt", Noise(700, 4)), "::/" + deepUnix + "/Leaf.txt"});
  std::vector<std::string> many = {"mcopy", i, image};
  for (int n = 0; n < 300; ++n) {
    char name[64];
    std::snprintf(name, sizeof name, "Entry number %03d of many.txt", n);
    many.push_back(add(std::string("Many\\") + name, std::to_string(n)));
  }
  many.push_back("::/Many/");
  Tool(many);
  return files;
}

TEST(VolumeFilesFat, EveryFolderListsAndReadsAsMtoolsShowIt) {
  struct Row {
    const char* name;
    int bits;
    std::uint64_t bytes;
  } rows[] = {{"FAT12", 12, 4u << 20}, {"FAT16", 16, 24u << 20}, {"FAT32", 32, 34u << 20}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    fs::path img = dir.path() / "tree.img";
    Contents contents = BuildFatTree(img, row.bits, row.bytes, dir.path());
    auto files = OpenImage(img);
    ASSERT_TRUE(files);
    CompareWithTool(*files, MdirListing(img), contents, true);

    // Names and attributes as Windows reports them; a short name finds its file too.
    VolumeFileEntry e;
    ASSERT_EQ(files->Stat("ALONGF~1.TXT", e), ERROR_SUCCESS);
    EXPECT_EQ(e.name, "A long file name.txt");
    EXPECT_EQ(e.shortName, "ALONGF~1.TXT");
    ASSERT_EQ(files->Stat("short.txt", e), ERROR_SUCCESS);
    EXPECT_EQ(e.name, "SHORT.TXT");
    EXPECT_EQ(e.shortName, "");
    EXPECT_EQ(e.attributes, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
    ASSERT_EQ(files->Stat("LOWER.TXT", e), ERROR_SUCCESS);
    EXPECT_EQ(e.name, "lower.txt");
    ASSERT_EQ(files->Stat("level 1 FOLDER/Level 2 folder", e), ERROR_SUCCESS);
    EXPECT_EQ(e.attributes, FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_NE(e.creationTime, 0u);
  }
}

// A view carried across writes to its folders' slots (a group's re-points) answers as a view read
// afresh: a slot whose clusters changed keeps its names and times, one whose write time changed
// takes the new time.
TEST(VolumeFilesFat, AFolderIndexCarriedAcrossWritesToItsSlotsAnswersAsAFreshRead) {
  TempDir dir;
  fs::path const img = dir.path() / "fat.img";
  ASSERT_TRUE(MakeFatImage(img, 16, 16u << 20, "F"));
  Tool({"mmd", "-i", img.string(), "::/Docs"});
  std::vector<std::string> const names{"one.txt", "A second, longer name.txt", "three.txt"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    WriteHostFile(dir.path() / "src" / names[i], std::string(100 + i, char('a' + i)));
    Tool({"mcopy", "-i", img.string(), (dir.path() / "src" / names[i]).string(), "::/Docs/" + names[i]});
  }
  std::unique_ptr<ByteSource> const file = OpenFileSource(img.string());
  PatchedSource source(*file);
  std::string error;
  std::unique_ptr<VolumeFiles> const view = VolumeFiles::Open(Borrowed(source), error);
  ASSERT_TRUE(view) << error;
  std::vector<VolumeFileEntry> before(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) ASSERT_EQ(view->Stat("Docs\\" + names[i], before[i]), ERROR_SUCCESS);

  // one.txt and three.txt trade their clusters; the second file is written a day later.
  std::uint8_t one[kDirEntrySize], three[kDirEntrySize], second[kDirEntrySize];
  ASSERT_TRUE(source.Read(before[0].fileId, one, sizeof one));
  ASSERT_TRUE(source.Read(before[2].fileId, three, sizeof three));
  ASSERT_TRUE(source.Read(before[1].fileId, second, sizeof second));
  source.Patch16(before[0].fileId + kDirClusterLow, ReadLe16(three + kDirClusterLow));
  source.Patch16(before[2].fileId + kDirClusterLow, ReadLe16(one + kDirClusterLow));
  source.Patch16(before[1].fileId + kDirWriteDate, std::uint16_t(ReadLe16(second + kDirWriteDate) + 1));
  VolumeFiles::Spans written;
  for (const VolumeFileEntry& e : before) written.emplace_back(e.fileId, e.fileId + kDirEntrySize);
  std::sort(written.begin(), written.end());

  std::unique_ptr<VolumeFiles> const carried = view->Refreshed(written);
  ASSERT_TRUE(carried) << "only entries' clusters and times changed";
  std::unique_ptr<VolumeFiles> const fresh = VolumeFiles::Open(Borrowed(source), error);
  ASSERT_TRUE(fresh) << error;
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    VolumeFileEntry c, f;
    ASSERT_EQ(carried->Stat("DOCS\\" + names[i], c), ERROR_SUCCESS);
    ASSERT_EQ(fresh->Stat("Docs\\" + names[i], f), ERROR_SUCCESS);
    auto fields = [](const VolumeFileEntry& e) {
      return std::tie(e.name, e.shortName, e.fileId, e.size, e.attributes, e.creationTime, e.lastAccessTime, e.lastWriteTime);
    };
    EXPECT_EQ(fields(c), fields(f));
    VolumeStream cs, freshStream;
    ASSERT_EQ(carried->Stream(c.fileId, "", cs), ERROR_SUCCESS);
    ASSERT_EQ(fresh->Stream(f.fileId, "", freshStream), ERROR_SUCCESS);
    ASSERT_EQ(cs.runs.size(), freshStream.runs.size());
    for (std::size_t r = 0; r < cs.runs.size(); ++r) EXPECT_EQ(cs.runs[r].lcn, freshStream.runs[r].lcn);
  }
  VolumeFileEntry later;
  ASSERT_EQ(carried->Stat("Docs\\" + names[1], later), ERROR_SUCCESS);
  EXPECT_GT(later.lastWriteTime, before[1].lastWriteTime) << "the new write time was taken";
  EXPECT_EQ(later.creationTime, before[1].creationTime);
}

// ---------------------------------------------------------------- NTFS

TEST(VolumeFilesNtfs, EveryFolderListsAndReadsAsSleuthkitShowsIt) {
  if (!NtfsMountAvailable()) GTEST_SKIP() << "no /dev/fuse to fill an NTFS image through ntfs-3g";
  TempDir dir;
  fs::path img = dir.path() / "tree.img";
  ASSERT_TRUE(MakeNtfsImage(img, 64u << 20, "TREE", 4096));
  Contents contents;
  {
    NtfsMount mount(img, dir.path() / "mnt");
    ASSERT_TRUE(mount.ok()) << "ntfs-3g could not mount the image";
    auto add = [&](const std::string& inside, const std::string& data) {
      std::string host = inside;
      std::replace(host.begin(), host.end(), '\\', '/');
      WriteHostFile(mount.path() / host, data);
      contents[inside] = data;
    };
    add("tiny.txt", "resident");
    add("Grüße long name.txt", Noise(5000, 5));
    add("empty.txt", "");
    // Two files grown in turn get their clusters interleaved: several runs each.
    for (int round = 0; round < 4; ++round) {
      for (const char* name : {"frag a.bin", "frag b.bin"}) {
        std::string chunk = Noise(9000, static_cast<unsigned>(round * 2 + (name[5] == 'b')));
        std::ofstream(mount.path() / name, std::ios::binary | std::ios::app) << chunk;
        contents[name] += chunk;
      }
    }
    // A sparse file: a hole of a megabyte, then data.
    {
      std::ofstream sparse(mount.path() / "sparse.bin", std::ios::binary);
      sparse.seekp(1 << 20);
      sparse << "tail";
    }
    contents["sparse.bin"] = std::string(1 << 20, '\0') + "tail";
    std::string deep;
    for (int level = 1; level <= 8; ++level) deep += (level == 1 ? "" : "\\") + std::string("Level ") + std::to_string(level);
    add(deep + "\\Leaf.txt", Noise(700, 6));
    for (int n = 0; n < 2000; ++n) add("Many\\entry " + std::to_string(n) + ".txt", std::to_string(n));
    fs::create_hard_link(mount.path() / "tiny.txt", mount.path() / "Level 1" / "tiny link.txt");
    contents["Level 1\\tiny link.txt"] = "resident";
    // Names and data that outgrow one record: a file with 80 links keeps its names in extension
    // records, and one of 1500 pieces with holes between keeps its run list in several.
    add("Links\\linked.txt", "linked");
    for (int n = 0; n < 80; ++n) {
      std::string link = "Links\\another name for the linked file " + std::to_string(n) + ".txt";
      fs::create_hard_link(mount.path() / "Links" / "linked.txt", mount.path() / "Links" / link.substr(6));
      contents[link] = "linked";
    }
    {
      std::ofstream scattered(mount.path() / "scattered.bin", std::ios::binary);
      std::string& expected = contents["scattered.bin"];
      for (int piece = 0; piece < 1500; ++piece) {
        std::string chunk = Noise(4096, static_cast<unsigned>(100 + piece));
        expected += std::string(piece ? 8192 : 0, '\0') + chunk;
        scattered.seekp(static_cast<std::streamoff>(expected.size() - chunk.size()));
        scattered << chunk;
      }
    }
    // A long name with a DOS name beside it, as Windows makes for names that are not 8.3.
    add("Long name with DOS name.txt", "dos");
    ASSERT_EQ(setxattr((mount.path() / "Long name with DOS name.txt").c_str(), "system.ntfs_dos_name", "LONGNA~1.TXT", 12, 0), 0);
    mount.Unmount();
  }
  auto files = OpenImage(img);
  ASSERT_TRUE(files);
  // Listed in each folder's index order: by upper-cased name.
  for (const auto& [folder, got] : WalkAll(*files))
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [](const auto& a, const auto& b) {
      return UpcaseName(a.name) < UpcaseName(b.name);
    })) << folder;
  ToolListing theirs = FlsListing(img);
  for (auto& [folder, expected] : theirs)
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return UpcaseName(a.name) < UpcaseName(b.name); });
  CompareWithTool(*files, theirs, contents, false);

  VolumeFileEntry e, link;
  ASSERT_EQ(files->Stat("longna~1.txt", e), ERROR_SUCCESS);
  EXPECT_EQ(e.name, "Long name with DOS name.txt");
  EXPECT_EQ(e.shortName, "LONGNA~1.TXT");
  ASSERT_EQ(files->Stat("TINY.TXT", e), ERROR_SUCCESS);
  ASSERT_EQ(files->Stat("level 1\\Tiny Link.txt", link), ERROR_SUCCESS);
  EXPECT_EQ(e.fileId, link.fileId);
  EXPECT_EQ(e.attributes, FILE_ATTRIBUTE_ARCHIVE);
  // The fixture holds what it means to: records whose attributes spill into extension records.
  for (const char* spilled : {"Links\\linked.txt", "scattered.bin"}) {
    ASSERT_EQ(files->Stat(spilled, e), ERROR_SUCCESS) << spilled;
    std::string istat = RunCapture({"istat", img.string(), std::to_string(e.fileId & kMftRecordNumberMask)});
    EXPECT_NE(istat.find("$ATTRIBUTE_LIST"), std::string::npos) << spilled << ":\n" << istat;
  }
}

// ---------------------------------------------------------------- both

TEST(VolumeFiles, PathsAndIdsGiveWindowsErrors) {
  TempDir dir;
  fs::path fat = dir.path() / "fat.img", ntfs = dir.path() / "ntfs.img";
  ASSERT_TRUE(MakeFatImage(fat, 12, 2u << 20, "F", {{"file.txt", "12345"}}));
  Tool({"mmd", "-i", fat.string(), "::/Folder"});
  std::vector<const char*> images{"fat.img"};
  if (NtfsMountAvailable()) {
    ASSERT_TRUE(MakeNtfsImage(ntfs, 8u << 20, "N", 4096, {{"file.txt", "12345"}}));
    NtfsMount mount(ntfs, dir.path() / "mnt");
    ASSERT_TRUE(mount.ok());
    fs::create_directory(mount.path() / "Folder");
    images.push_back("ntfs.img");
  }
  for (const char* image : images) {
    SCOPED_TRACE(image);
    auto files = OpenImage(dir.path() / image);
    ASSERT_TRUE(files);
    struct Case {
      const char* name;
      const char* path;
      DWORD stat, list;
    } cases[] = {
        {"root", "", ERROR_SUCCESS, ERROR_SUCCESS},
        {"folder, other case, trailing separator", "fOLDER\\", ERROR_SUCCESS, ERROR_SUCCESS},
        {"file", "FILE.TXT", ERROR_SUCCESS, ERROR_DIRECTORY},
        {"missing file", "nothing.txt", ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND},
        {"in a missing folder", "nothing\\file.txt", ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
        {"below a file", "file.txt\\x", ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
      VolumeFileEntry e;
      std::vector<VolumeFileEntry> list;
      EXPECT_EQ(files->Stat(c.path, e), c.stat) << c.name;
      EXPECT_EQ(files->List(c.path, list), c.list) << c.name;
    }
    VolumeFileEntry file, folder;
    ASSERT_EQ(files->Stat("file.txt", file), ERROR_SUCCESS);
    ASSERT_EQ(files->Stat("Folder", folder), ERROR_SUCCESS);
    char buf[16];
    std::size_t got = 99;
    EXPECT_EQ(files->Read(file.fileId, 3, buf, sizeof buf, got), ERROR_SUCCESS);
    EXPECT_EQ(std::string(buf, got), "45");
    EXPECT_EQ(files->Read(file.fileId, 5, buf, sizeof buf, got), ERROR_SUCCESS);
    EXPECT_EQ(got, 0u) << "at the end";
    EXPECT_EQ(files->Read(folder.fileId, 0, buf, sizeof buf, got), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(files->Read(file.fileId ^ (std::uint64_t(1) << 48), 0, buf, sizeof buf, got), ERROR_FILE_NOT_FOUND);
  }
}

// ---------------------------------------------------------------- damage

TEST(VolumeFilesDamaged, ChainsNamesAndRecordsGiveErrorsNeverCrashes) {
  TempDir dir;
  fs::path fatImg = dir.path() / "fat.img", ntfsImg = dir.path() / "ntfs.img";
  ASSERT_TRUE(MakeFatImage(fatImg, 16, 16u << 20, "F", {{"Long name.txt", std::string(5000, 'f')}}, 1));
  Tool({"mmd", "-i", fatImg.string(), "::/Folder"});
  ASSERT_TRUE(MakeNtfsImage(ntfsImg, 8u << 20, "N", 4096, {{"file.txt", std::string(9000, 'n')}}));
  auto fatSrc = OpenFileSource(fatImg.string());
  auto ntfsSrc = OpenFileSource(ntfsImg.string());
  FileSystemFacts fat, ntfs;
  ASSERT_FALSE(ReadFileSystemFacts(*fatSrc, fat, false));
  ASSERT_FALSE(ReadFileSystemFacts(*ntfsSrc, ntfs, false));
  auto fatFiles = OpenImage(fatImg);
  auto ntfsFiles = OpenImage(ntfsImg);
  VolumeFileEntry file, folder, ntfsFile;
  ASSERT_EQ(fatFiles->Stat("Long name.txt", file), ERROR_SUCCESS);
  ASSERT_EQ(fatFiles->Stat("Folder", folder), ERROR_SUCCESS);
  ASSERT_EQ(ntfsFiles->Stat("file.txt", ntfsFile), ERROR_SUCCESS);
  // Where the pieces lie: a FAT file id is its entry's place on the volume, with its long
  // name's two parts just before it; the FAT has 2 bytes a cluster here.
  auto firstCluster = [&](const VolumeFileEntry& e) {
    std::uint8_t slot[32] = {};
    EXPECT_TRUE(fatSrc->Read(e.fileId, slot, 32));
    return ReadLe16(slot + kDirClusterLow);
  };
  std::uint16_t fileCluster = firstCluster(file), folderCluster = firstCluster(folder);
  std::uint64_t fileFat = fat.fatOffset + 2 * fileCluster, folderFat = fat.fatOffset + 2 * folderCluster;
  std::uint64_t lfn = file.fileId - 32;  // "Long name.txt" takes one long-name part
  std::uint64_t record = ntfs.mftStartLcn * ntfs.bytesPerCluster + (ntfsFile.fileId & kMftRecordNumberMask) * 1024;
  std::uint8_t header[0x18];
  ASSERT_TRUE(ntfsSrc->Read(record, header, sizeof header));
  std::uint64_t firstAttribute = record + ReadLe16(header + kRecFirstAttribute);

  enum class Expect { OpenFails, ReadFails, ListFails, ShortName };
  struct Case {
    const char* name;
    bool ntfs;
    std::function<void(PatchedSource&)> damage;
    Expect expect;
    const char* message;
  } cases[] = {
      {"file chain loops", false, [&](PatchedSource& s) { s.Patch16(fileFat, fileCluster); }, Expect::ReadFails, "loop"},
      {"file chain leaves the volume", false, [&](PatchedSource& s) { s.Patch16(fileFat, 0xFFF0); }, Expect::ReadFails, "leaves the volume"},
      {"file chain reaches a free cluster", false, [&](PatchedSource& s) { s.Patch16(fileFat, 0); }, Expect::ReadFails, "free cluster"},
      {"folder chain loops", false, [&](PatchedSource& s) { s.Patch16(folderFat, folderCluster); }, Expect::ListFails, "loop"},
      {"long name checksum", false, [&](PatchedSource& s) { s.Patch(lfn + kLfnChecksum, {0x00}); }, Expect::ShortName, ""},
      {"long name parts out of order", false, [&](PatchedSource& s) { s.Patch(lfn + kLfnOrder, {0x02}); }, Expect::ShortName, ""},
      {"long name with a separator", false, [&](PatchedSource& s) { s.Patch16(lfn + kLfnName1, '\\'); }, Expect::ShortName, ""},
      {"long name with half a surrogate pair", false, [&](PatchedSource& s) { s.Patch16(lfn + kLfnName1, 0xD800); }, Expect::ShortName, ""},
      {"record fails its update sequence", true, [&](PatchedSource& s) { s.Patch(record + 510, {0x12, 0x34}); }, Expect::OpenFails, "update sequence check"},
      {"attribute past the record", true, [&](PatchedSource& s) { s.Patch32(firstAttribute + kAttrLength, 0x2000); }, Expect::OpenFails, "attribute length"},
      {"resident value past its attribute", true, [&](PatchedSource& s) { s.Patch32(firstAttribute + kAttrValueLength, 0x1000); }, Expect::OpenFails, "resident value"},
  };
  for (const Case& c : cases) {
    PatchedSource src(c.ntfs ? *ntfsSrc : *fatSrc);
    c.damage(src);
    std::string error;
    auto files = VolumeFiles::Open(Borrowed(src), error);
    if (c.expect == Expect::OpenFails) {
      EXPECT_FALSE(files) << c.name;
      EXPECT_NE(error.find(c.message), std::string::npos) << c.name << " gave: \"" << error << "\"";
      continue;
    }
    ASSERT_TRUE(files) << c.name << ": " << error;
    std::vector<VolumeFileEntry> list;
    if (c.expect == Expect::ShortName) {
      ASSERT_EQ(files->List("", list), ERROR_SUCCESS) << c.name;
      ASSERT_FALSE(list.empty()) << c.name;
      EXPECT_EQ(list[0].name, "LONGNA~1.TXT") << c.name;
      continue;
    }
    DWORD rc;
    if (c.expect == Expect::ListFails) {
      rc = files->List("Folder", list);
    } else {
      std::string data(file.size, '\0');
      std::size_t got = 0;
      rc = files->Read(file.fileId, 0, data.data(), data.size(), got);
    }
    EXPECT_EQ(rc, ERROR_DISK_CORRUPT) << c.name;
    EXPECT_NE(GetVolumeDiagnostic().find(c.message), std::string::npos) << c.name << " gave: \"" << GetVolumeDiagnostic() << "\"";
  }
}

// A folder entry that leads back to its own folder: a path through it meets that folder twice and
// is refused as damage at the first repeat, however deep the path goes, so a walk down the tree
// ends; the folder itself still lists, entry and all.
TEST(VolumeFilesDamaged, AFolderMetTwiceOnOnePathIsRefused) {
  TempDir dir;
  fs::path const img = dir.path() / "parent.img";
  ASSERT_TRUE(MakeParentLoopFatImage(img));
  auto files = OpenImage(img);
  ASSERT_TRUE(files);
  std::vector<VolumeFileEntry> list;
  ASSERT_EQ(files->List("Docs", list), ERROR_SUCCESS);
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Sub", "one.txt"}));
  std::string deep = "Docs";
  for (int i = 0; i < 2000; ++i) deep += "\\Sub";
  for (const std::string& path : {std::string("Docs\\Sub"), std::string("Docs\\Sub\\one.txt"), deep}) {
    VolumeFileEntry e;
    EXPECT_EQ(files->Stat(path, e), ERROR_DISK_CORRUPT) << path.substr(0, 40);
    EXPECT_NE(GetVolumeDiagnostic().find("the folder Docs\\Sub is a folder met before on its own path"), std::string::npos)
        << GetVolumeDiagnostic();
    EXPECT_EQ(files->List(path, list), ERROR_DISK_CORRUPT) << path.substr(0, 40);
  }
}

// An extension record names its base record by number and sequence number. One copied from
// b.txt's record into a free slot, naming a.txt's record, is a.txt's only with a.txt's sequence
// number: with a stale one a.txt keeps its one name and its own data.
TEST(VolumeFilesDamaged, AStaleExtensionRecordIsNotCreditedToTheRecordNowAtItsBase) {
  TempDir dir;
  fs::path img = dir.path() / "ntfs.img";
  ASSERT_TRUE(MakeNtfsImage(img, 8u << 20, "N", 4096, {{"a.txt", std::string(9000, 'a')}, {"b.txt", "bbb"}}));
  auto base = OpenFileSource(img.string());
  FileSystemFacts f;
  ASSERT_FALSE(ReadFileSystemFacts(*base, f, false));
  auto clean = OpenImage(img);
  VolumeFileEntry a, b;
  ASSERT_EQ(clean->Stat("a.txt", a), ERROR_SUCCESS);
  ASSERT_EQ(clean->Stat("b.txt", b), ERROR_SUCCESS);
  std::uint64_t const mft = f.mftStartLcn * f.bytesPerCluster, slot = 40;
  std::vector<std::uint8_t> copy(1024);
  ASSERT_TRUE(base->Read(mft + (b.fileId & kMftRecordNumberMask) * 1024, copy.data(), copy.size()));
  std::uint64_t const aRecord = a.fileId & kMftRecordNumberMask, aSequence = a.fileId >> 48;
  for (std::uint64_t sequence : {aSequence + 1, aSequence}) {
    PatchedSource src(*base);
    src.Patch(mft + slot * 1024, copy);
    src.Patch32(mft + slot * 1024 + kRecNumber, static_cast<std::uint32_t>(slot));
    std::uint64_t const ref = aRecord | (sequence << 48);
    for (int i = 0; i < 8; ++i) src.Patch(mft + slot * 1024 + kRecBaseRecord + i, {std::uint8_t(ref >> (8 * i))});
    std::string error;
    auto files = VolumeFiles::Open(Borrowed(src), error);
    ASSERT_TRUE(files) << error;
    std::vector<VolumeFileEntry> root;
    ASSERT_EQ(files->List("", root), ERROR_SUCCESS);
    std::size_t bNames = std::count_if(root.begin(), root.end(), [](const VolumeFileEntry& e) { return e.name == "b.txt"; });
    VolumeFileEntry now;
    ASSERT_EQ(files->Stat("a.txt", now), ERROR_SUCCESS);
    if (sequence == aSequence) {  // the same bytes with a live reference: credited, so the test can see it
      EXPECT_EQ(bNames, 2u);
      continue;
    }
    EXPECT_EQ(bNames, 1u);
    EXPECT_EQ(now.size, 9000u);
    EXPECT_EQ(ReadWhole(*files, now), std::string(9000, 'a'));
  }
}

// ---------------------------------------------------------------- the machine's volumes

TEST(ImageVolumes, PathsOnImageVolumesFindTheirFiles) {
  MachineScope machine;
  ASSERT_TRUE(EnsureVolumeTable());
  std::shared_ptr<const VolumeFiles> files;
  std::string inside;

  // D: is the default machine's FAT32 image.
  ASSERT_TRUE(ImageVolumeForPath("d:\\Documents\\..\\Documents\\Notes.txt", files, inside));
  ASSERT_TRUE(files) << GetLastError();
  EXPECT_EQ(inside, "Documents\\Notes.txt");
  VolumeFileEntry e;
  ASSERT_EQ(files->Stat(inside, e), ERROR_SUCCESS);
  std::string text(e.size, '\0');
  std::size_t got = 0;
  ASSERT_EQ(files->Read(e.fileId, 0, text.data(), text.size(), got), ERROR_SUCCESS);
  EXPECT_EQ(text, "Notes kept on drive D:.\r\n");
  ASSERT_TRUE(ImageVolumeForPath("D:", files, inside));
  EXPECT_EQ(inside, "");
  EXPECT_FALSE(ImageVolumeForPath("C:\\Windows", files, inside)) << "C: is a folder drive";

  // An image mounted in a folder serves the paths below it; a changed image is read again.
  fs::path img = machine.path() / "mounted.img";
  ASSERT_TRUE(MakeFatImage(img, 12, 2u << 20, "M", {{"ONE.TXT", "1"}}));
  fs::create_directories(machine.path() / "machine" / "drive_c" / "Mnt");
  VolumeEntry v;
  v.source = img.string();
  std::string name;
  ASSERT_TRUE(AddVolume(v, &name));
  ASSERT_TRUE(SetVolumeMountPoint("C:\\Mnt\\", name));
  // An image changed within its clock's step (its time ahead of the clock here) might change
  // again with the same stamp: its view is read again at each call. Once settled it is kept.
  std::string const image = img.string();
  struct timespec const ahead[2] = {{::time(nullptr) + 60, 0}, {::time(nullptr) + 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, image.c_str(), ahead, 0), 0);
  ASSERT_TRUE(ImageVolumeForPath("C:\\MNT\\one.txt", files, inside));
  ASSERT_TRUE(files);
  EXPECT_EQ(inside, "one.txt");
  std::shared_ptr<const VolumeFiles> again;
  ASSERT_TRUE(ImageVolumeForPath("C:\\Mnt", again, inside));
  EXPECT_NE(again, files) << "the view of an image changed just now was kept";
  struct timespec const past[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, image.c_str(), past, 0), 0);
  WaitUntilSettled(img);  // its change time, which no call can set, too
  ASSERT_TRUE(ImageVolumeForPath("C:\\MNT\\one.txt", files, inside));
  ASSERT_TRUE(ImageVolumeForPath("C:\\Mnt", again, inside));
  EXPECT_EQ(again, files) << "an unchanged image keeps its view";
  WriteHostFile(machine.path() / "two.txt", "2");
  Tool({"mcopy", "-i", img.string(), (machine.path() / "two.txt").string(), "::/TWO.TXT"});
  ASSERT_TRUE(ImageVolumeForPath("C:\\Mnt\\TWO.TXT", files, inside));
  ASSERT_TRUE(files);
  EXPECT_EQ(files->Stat(inside, e), ERROR_SUCCESS);

  // An image that is no volume: the path is still the image's, and nothing serves it.
  std::ofstream(img, std::ios::binary | std::ios::in) << std::string(512, 'x');
  SetLastError(0xDEADBEEF);
  ASSERT_TRUE(ImageVolumeForPath("C:\\Mnt\\ONE.TXT", files, inside));
  EXPECT_FALSE(files);
  EXPECT_EQ(GetLastError(), ERROR_UNRECOGNIZED_VOLUME);
  EXPECT_NE(GetVolumeDiagnostic(), "");
}

}  // namespace
