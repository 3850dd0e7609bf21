// zelvo-machine's volume commands on a fresh machine, checked against the images' own tools.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/core/WinError.h"
#include "Platform/files/tests/FindWalk.h"
#include "Platform/storage/Storage.h"
#include "Platform/storage/tests/ImageTools.h"
#include "tools/machine/tests/ToolRunner.h"
#include "tools/testsupport/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace win;
using namespace zelvo::machinetool::test;

// The line of `volume list` for a drive, split into its columns.
std::vector<std::string> VolumeRow(const std::string& listing, const std::string& drive) {
  for (const auto& l : Lines(listing)) {
    std::istringstream in(l);
    std::vector<std::string> cols;
    for (std::string c; in >> c;) cols.push_back(c);
    if (!cols.empty() && cols[0] == drive) return cols;
  }
  return {};
}

class MachineToolVolumeTest : public zelvo::test::MachineTest {
 protected:
  fs::path Image(const std::string& name) {
    fs::create_directories(MachinePath() / "images");
    return MachinePath() / "images" / name;
  }

  static std::vector<std::string> Letters() {
    std::vector<VolumeEntry> table;
    EXPECT_TRUE(GetVolumeTable(table)) << GetLastError();
    std::vector<std::string> letters;
    for (const auto& v : table) letters.push_back(v.driveLetter ? std::string(1, v.driveLetter) : "-");
    return letters;
  }
};

TEST_F(MachineToolVolumeTest, AddedImagesAreListedAsTheirOwnToolsSeeThemAndRemoved) {
  fs::path fat = Image("fat32.img");
  fs::path ntfs = Image("ntfs.img");
  ASSERT_TRUE(zelvo::test::MakeFatImage(fat, 32, 40ull << 20, "TOOLFAT", {{"HELLO.TXT", "hello"}}));
  ASSERT_TRUE(zelvo::test::MakeNtfsImage(ntfs, 16ull << 20, "ToolNtfs", 4096, {{"hello.txt", "hello"}}));

  ToolRun addFat = Tool({"volume", "add", fat.string(), "h:"});
  ASSERT_EQ(addFat.code, 0) << addFat.err;
  EXPECT_EQ(addFat.out, "H: is " + fat.string() + " (FAT32, label TOOLFAT)\n");
  ToolRun addNtfs = Tool({"volume", "add", ntfs.string(), "I"});
  ASSERT_EQ(addNtfs.code, 0) << addNtfs.err;

  ToolRun list = Tool({"volume", "list"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(Lines(list.out).size(), 6u) << list.out;  // heading, C:, D:, E:, H:, I:

  // The FAT image as mtools and fsck.fat read it.
  std::vector<std::string> e = VolumeRow(list.out, "H:");
  ASSERT_EQ(e.size(), 6u) << list.out;
  int code = 0;
  std::string mdir = zelvo::test::RunCapture({"mdir", "-/", "-a", "-i", fat.string(), "::/"}, &code);
  ASSERT_EQ(code, 0) << mdir;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(mdir, m, std::regex(R"(Volume in drive : is (\S+))"))) << mdir;
  EXPECT_EQ(e[1], m[1]);
  EXPECT_EQ(e[2], "FAT32");
  zelvo::test::ToolFacts fsck = zelvo::test::FsckFatFacts(fat);
  EXPECT_EQ(e[3], std::to_string(fsck.clusters * fsck.bytesPerCluster));
  ASSERT_TRUE(std::regex_search(mdir, m, std::regex(R"(([\d ]+) bytes free)"))) << mdir;
  std::string free = m[1];
  free.erase(std::remove(free.begin(), free.end(), ' '), free.end());
  EXPECT_EQ(e[4], free);

  // The NTFS image as ntfsinfo reads it.
  std::vector<std::string> f = VolumeRow(list.out, "I:");
  ASSERT_EQ(f.size(), 6u) << list.out;
  zelvo::test::ToolFacts info = zelvo::test::NtfsInfoFacts(ntfs);
  EXPECT_EQ(f[1], info.label);
  EXPECT_EQ(f[2], "NTFS");
  EXPECT_EQ(f[3], std::to_string(info.clusters * info.bytesPerCluster));
  EXPECT_EQ(f[4], std::to_string(info.freeClusters * info.bytesPerCluster));

  // A standard user sees the same volumes, but not what only their images tell: an image is its
  // owner's alone, as a disk device is.
  std::string asUser = Tool({"volume", "list"}, true).out;
  for (const auto* row : {&e, &f}) {
    const std::vector<std::string> seen = VolumeRow(asUser, row->at(0));
    ASSERT_GE(seen.size(), 6u) << asUser;
    EXPECT_EQ(seen[5], row->at(5)) << asUser;
    EXPECT_EQ(seen[1], "-") << asUser;
    EXPECT_NE(asUser.find("(Access is denied.)"), std::string::npos) << asUser;
  }

  // One image is attached once.
  ToolRun twice = Tool({"volume", "add", fat.string(), "G:"});
  EXPECT_EQ(twice.code, 1);
  ExpectOneErrorLine(twice, "(it is attached already): Cannot create a file when that file already exists. (error 183)");
  ToolRun taken = Tool({"volume", "add", ntfs.string(), "H:"});
  EXPECT_EQ(taken.code, 1);
  ExpectOneErrorLine(taken, "(the letter is in use)");

  ToolRun remove = Tool({"volume", "remove", "H:"});
  ASSERT_EQ(remove.code, 0) << remove.err;
  EXPECT_EQ(remove.out, "H: removed\n");
  EXPECT_TRUE(VolumeRow(Tool({"volume", "list"}).out, "H:").empty());
  EXPECT_EQ(Letters(), (std::vector<std::string>{"C", "D", "E", "I"}));
  ToolRun gone = Tool({"volume", "remove", "H:"});
  EXPECT_EQ(gone.code, 1);
  EXPECT_EQ(gone.err, "zelvo-machine: cannot remove drive H: The system cannot find the file specified. (error 2)\n");
}

TEST_F(MachineToolVolumeTest, AnAddedImageIsListedByFindFirstFileAsMdirListsIt) {
  fs::path img = Image("tree.img");
  ASSERT_TRUE(zelvo::test::MakeFatImage(img, 32, 40ull << 20, "TREE", {{"Read me.txt", "first"}, {"DATA.BIN", "0123"}}));
  fs::path src = Image("inner.txt");
  std::ofstream(src) << "inner";
  for (const std::vector<std::string>& args : {
           std::vector<std::string>{"mmd", "-i", img.string(), "::/Sub folder", "::/Sub folder/Two"},
           std::vector<std::string>{"mcopy", "-i", img.string(), src.string(), "::/Sub folder/Two/Inner file.txt"}}) {
    int code = 0;
    std::string out = zelvo::test::RunCapture(args, &code, true);
    ASSERT_EQ(code, 0) << args[0] << ": " << out;
  }

  ToolRun add = Tool({"volume", "add", img.string(), "G:"});
  ASSERT_EQ(add.code, 0) << add.err;
  std::vector<std::string> files =
      zelvo::test::ExpectSameListing(zelvo::test::WalkWithFind("G:\\"), zelvo::test::MdirListing(img), "G:");
  EXPECT_EQ(files, (std::vector<std::string>{"Read me.txt", "DATA.BIN", "Sub folder\\Two\\Inner file.txt"}));
}

TEST_F(MachineToolVolumeTest, APartitionedImageIsAddedByItsFirstVolumeOrTheNumberedPartition) {
  fs::path fat = Image("part-fat.img"), ntfs = Image("part-ntfs.img"), disk = Image("disk.img");
  ASSERT_TRUE(zelvo::test::MakeFatImage(fat, 16, 20ull << 20, "PARTFAT", {{"HELLO.TXT", "hello"}}));
  ASSERT_TRUE(zelvo::test::MakeNtfsImage(ntfs, 8ull << 20, "PartNtfs", 4096, {{"hello.txt", "hello"}}));
  std::vector<std::uint64_t> offsets;
  ASSERT_TRUE(zelvo::test::MakePartitionedImage(disk, "dos", {{2048, "83", {}}, {40960, "6", fat}, {16384, "7", ntfs}},
                                                &offsets));

  // Partition 1 holds no volume: the first FAT or NTFS one is taken.
  ToolRun first = Tool({"volume", "add", disk.string(), "J:"});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, "J: is " + disk.string() + " (partition 2, FAT, label PARTFAT)\n");
  ToolRun third = Tool({"volume", "add", disk.string(), "K:", "--partition", "3"});
  ASSERT_EQ(third.code, 0) << third.err;
  EXPECT_EQ(third.out, "K: is " + disk.string() + " (partition 3, NTFS, label PartNtfs)\n");
  std::vector<VolumeEntry> table;
  ASSERT_TRUE(GetVolumeTable(table));
  ASSERT_EQ(table.size(), 5u);  // C:, D:, E: and the two added
  EXPECT_EQ(table[3].offset, offsets[1]);
  EXPECT_EQ(table[4].offset, offsets[2]);
  std::vector<std::string> e = VolumeRow(Tool({"volume", "list"}).out, "J:");
  ASSERT_EQ(e.size(), 6u);
  EXPECT_EQ(e[1], "PARTFAT");

  struct Refusal {
    const char* name;
    std::vector<std::string> args;
    int code;
    const char* message;
  } refusals[] = {
      {"the same partition again", {"volume", "add", disk.string(), "L:", "--partition", "2"}, 1, "(it is attached already)"},
      {"a partition holding no volume", {"volume", "add", disk.string(), "L:", "--partition", "1"}, 1, "(error 1005)"},
      {"a partition the disk lacks", {"volume", "add", disk.string(), "L:", "--partition", "4"}, 1,
       "(the image has no partition 4): The parameter is incorrect. (error 87)"},
      {"partition 0", {"volume", "add", disk.string(), "L:", "--partition", "0"}, 2, "not a partition number: '0'"},
  };
  for (const Refusal& r : refusals) {
    ToolRun run = Tool(r.args);
    EXPECT_EQ(run.code, r.code) << r.name;
    EXPECT_NE(run.err.find(r.message), std::string::npos) << r.name << ": " << run.err;
  }
  EXPECT_EQ(Letters(), (std::vector<std::string>{"C", "D", "E", "J", "K"}));
}

TEST_F(MachineToolVolumeTest, DamagedImagesAndStandardUsersAreRefusedAndNothingIsAdded) {
  ASSERT_TRUE(geteuid() == 0) << "the test runs the tool as root and as a standard user";
  fs::path good = Image("good.img");
  ASSERT_TRUE(zelvo::test::MakeFatImage(good, 32, 40ull << 20, "GOOD"));
  const std::vector<std::string> before = Letters();

  struct Damage {
    const char* name;
    std::uint64_t keep;   // bytes kept of the image; 0: all
    bool zeroBootSector;
    const char* message;  // from the file-system reader
  };
  const Damage cases[] = {
      {"cut in the FAT", 64 * 1024, false, "larger than its volume"},
      {"cut in the data area", 20ull << 20, false, "larger than its volume"},
      {"cut inside the boot sector", 300, false, ""},
      {"zeroed boot sector", 0, true, "boot signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path bad = Image("bad.img");
    fs::copy_file(good, bad, fs::copy_options::overwrite_existing);
    if (c.keep) fs::resize_file(bad, c.keep);
    if (c.zeroBootSector) {
      std::fstream f(bad, std::ios::in | std::ios::out | std::ios::binary);
      std::string zeros(512, '\0');
      f.write(zeros.data(), 512);
    }
    ToolRun r = Tool({"volume", "add", bad.string(), "H:"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.out.empty()) << r.out;
    ExpectOneErrorLine(r, "zelvo-machine: cannot add " + bad.string() + " (");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("The volume does not contain a recognized file system."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(error 1005)\n"), std::string::npos) << r.err;
    EXPECT_EQ(Letters(), before);
  }

  ToolRun missing = Tool({"volume", "add", Image("none.img").string(), "H:"});
  EXPECT_EQ(missing.code, 1);
  ExpectOneErrorLine(missing, "The system cannot find the file specified. (error 2)");

  // Attaching and detaching is for administrators; a standard user gets Windows' refusal.
  ToolRun add = Tool({"volume", "add", good.string(), "H:"}, true);
  EXPECT_EQ(add.code, 1);
  EXPECT_EQ(add.err, "zelvo-machine: cannot add " + good.string() + " as drive H: Access is denied. (error 5)\n");
  ToolRun remove = Tool({"volume", "remove", "D:"}, true);
  EXPECT_EQ(remove.code, 1);
  EXPECT_EQ(remove.err, "zelvo-machine: cannot remove drive D: Access is denied. (error 5)\n");
  ToolRun system = Tool({"volume", "remove", "C:"});
  EXPECT_EQ(system.code, 1);
  ExpectOneErrorLine(system, "Access is denied. (error 5)");
  EXPECT_EQ(Letters(), before);
}

}  // namespace
