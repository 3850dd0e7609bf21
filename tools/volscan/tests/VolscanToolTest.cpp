// zvvolscan on the default machine's D: (FAT) and E: (NTFS): the files it lists through the find
// back end are the image tools' files, with their sizes and write times; wrong words are refused.
#include <algorithm>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/core/Time.h"
#include "Platform/storage/Storage.h"
#include "Platform/storage/tests/ImageTools.h"
#include "tools/testsupport/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using zelvo::test::RunCapture;

struct Listed {
  std::uint64_t size = 0;
  std::string attributes, written;
  bool operator==(const Listed&) const = default;
};

// The tool's lines by path; a line that does not have its six fields is a failure.
std::map<std::string, Listed> ParseListing(const std::string& out) {
  std::map<std::string, Listed> files;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
    if (f.size() != 6) {
      ADD_FAILURE() << "not a listing line: " << line;
      continue;
    }
    EXPECT_EQ(f[2].size(), 8u) << line;
    EXPECT_EQ(f[5].size(), 19u) << line;
    EXPECT_EQ(files.count(f[0]), 0u) << "listed twice: " << f[0];
    files[f[0]] = {std::stoull(f[1]), f[2], f[5]};
  }
  return files;
}

// "YYYY-MM-DD hh:mm:ss" in UTC as the machine's local time, to the minute (as mdir shows it).
std::string LocalMinute(const std::string& utc) {
  win::SYSTEMTIME st{};
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (std::sscanf(utc.c_str(), "%u-%u-%u %u:%u:%u", &y, &mo, &d, &h, &mi, &s) != 6) return "bad " + utc;
  st.wYear = static_cast<win::WORD>(y), st.wMonth = static_cast<win::WORD>(mo), st.wDay = static_cast<win::WORD>(d);
  st.wHour = static_cast<win::WORD>(h), st.wMinute = static_cast<win::WORD>(mi), st.wSecond = static_cast<win::WORD>(s);
  win::FILETIME ft, local;
  if (!win::SystemTimeToFileTime(st, ft) || !win::FileTimeToLocalFileTime(ft, local) || !win::FileTimeToSystemTime(local, st))
    return "bad " + utc;
  char text[48];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u", unsigned{st.wYear}, unsigned{st.wMonth}, unsigned{st.wDay},
                unsigned{st.wHour}, unsigned{st.wMinute});
  return text;
}

// The listing lines of a run whose standard error came along.
std::string ListingLines(const std::string& out) {
  std::string lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.find('\t') != std::string::npos) lines += line + "\n";
  return lines;
}

class VolscanToolTest : public zelvo::test::MachineTest {
 protected:
  // Attaches an image of the machine folder as `letter`:.
  static void Attach(const fs::path& image, char letter) {
    ASSERT_TRUE(win::EnsureVolumeTable());
    win::VolumeEntry entry;
    entry.source = image.string();
    entry.driveLetter = letter;
    ASSERT_TRUE(win::AddVolume(entry));
  }
};

TEST_F(VolscanToolTest, EachBackEndListsTheDefaultMachinesVolumesAsTheirToolsDo) {
  ASSERT_TRUE(win::EnsureVolumeTable());
  struct Row {
    const char* drive;
    const char* image;
    bool fat;
    const char* backend;
  } const rows[] = {{"D:", "volume_d.img", true, "find"},
                    {"D:", "volume_d.img", true, "fat"},
                    {"E:", "volume_e.img", false, "find"},
                    {"E:", "volume_e.img", false, "ntfs"},
                    {"E:", "volume_e.img", false, "rawntfs"}};
  for (const Row& row : rows) {
    fs::path const image = MachinePath() / "storage" / row.image;
    zelvo::test::ToolListing const tool = row.fat ? zelvo::test::MdirListing(image) : zelvo::test::FlsListing(image);
    std::map<std::string, std::pair<std::uint64_t, std::string>> expected;
    for (const auto& [folder, entries] : tool)
      for (const auto& e : entries)
        if (!e.folder) expected[folder.empty() ? e.name : folder + "\\" + e.name] = {e.size, e.time};
    ASSERT_FALSE(expected.empty()) << row.drive;

    int code = -1;
    std::string const out = RunCapture({ZELVO_VOLSCAN_TOOL, row.drive, "--backend", row.backend}, &code);
    ASSERT_EQ(code, 0) << row.drive << " " << row.backend << ":\n" << out;
    std::map<std::string, std::pair<std::uint64_t, std::string>> listed;
    for (const auto& [path, file] : ParseListing(out))
      listed[path] = {file.size, row.fat ? LocalMinute(file.written) : file.written};
    EXPECT_EQ(listed, expected) << row.drive << " " << row.backend;
  }
}

TEST_F(VolscanToolTest, WrongWordsAndVolumesAreRefused) {
  ASSERT_TRUE(win::EnsureVolumeTable());
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int code;
    const char* says;
  } const rows[] = {
      {"no volume", {}, 2, "usage: zvvolscan"},
      {"an unknown back end", {"D:", "--backend", "nothing"}, 2, "no back end named nothing"},
      {"a back end without its name", {"D:", "--backend"}, 2, "usage: zvvolscan"},
      {"a drive that does not exist", {"Q:"}, 1, "Q: cannot be listed through find"},
      {"a FAT volume through the NTFS library", {"D:", "--backend", "ntfs"}, 1, "D: cannot be listed through ntfs"},
      {"an NTFS volume through the FAT reader", {"E:", "--backend", "fat"}, 1, "E: cannot be listed through fat"},
      {"deleted files through another back end", {"D:", "--deleted"}, 2, "--deleted and --save need --backend fat or rawntfs"},
      {"a save of a file that is not there", {"D:", "--backend", "fat", "--save", "Nothing.txt", "C:\\"}, 1,
       "D: holds no file Nothing.txt"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> argv = {ZELVO_VOLSCAN_TOOL};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    int code = -1;
    std::string const out = RunCapture(argv, &code, true);
    EXPECT_EQ(code, row.code) << row.name << ":\n" << out;
    EXPECT_NE(out.find(row.says), std::string::npos) << row.name << ":\n" << out;
  }
}

// A listing that cannot be written (a full disk) fails with the reason, never a quiet success.
TEST_F(VolscanToolTest, AListingThatCannotBeWrittenFails) {
  ASSERT_TRUE(win::EnsureVolumeTable());
  for (const char* backend : {"fat", "find"}) {
    int code = -1;
    std::string const out =
        RunCapture({"sh", "-c", "exec \"$0\" D: --backend \"$1\" >/dev/full", ZELVO_VOLSCAN_TOOL, backend}, &code, true);
    EXPECT_EQ(code, 1) << backend << ":\n" << out;
    EXPECT_NE(out.find("the listing could not be written"), std::string::npos) << backend << ":\n" << out;
  }
}

// --types adds the shell's type name of each file as a seventh field, from the machine's classes.
TEST_F(VolscanToolTest, TypesAddTheShellsTypeNameOfEachFile) {
  ASSERT_TRUE(win::EnsureVolumeTable());
  int code = -1;
  std::string const out = RunCapture({ZELVO_VOLSCAN_TOOL, "D:", "--types"}, &code);
  ASSERT_EQ(code, 0) << out;
  int texts = 0, lines = 0;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line); ++lines) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
    ASSERT_EQ(f.size(), 7u) << line;
    std::string const extension = fs::path(f[0]).extension().string();
    std::string upper = extension.empty() ? "" : extension.substr(1);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "TXT") {
      EXPECT_EQ(f[6], "Text Document") << line;
      ++texts;
    } else {
      EXPECT_EQ(f[6], upper.empty() ? "File" : upper + " File") << line;
    }
  }
  EXPECT_GT(lines, 0);
  EXPECT_GT(texts, 0) << "D: holds no text file to name";
}

// The FAT reader lists the live and the deleted files fls lists, and a deleted file saved
// from D: has the bytes icat reads from its clusters; the image stays as it was.
TEST_F(VolscanToolTest, DeletedFilesAreListedAsFlsDoesAndOneIsSavedWithIcatsBytes) {
  ASSERT_TRUE(win::EnsureVolumeTable());
  fs::path const image = MachinePath() / "storage" / "volume_d.img";
  std::string const hashBefore = RunCapture({"sha256sum", image.string()});
  // fls: "r/r * 1234:\tDocuments/Old draft.txt" for each deleted file (folders and orphans aside).
  std::map<std::string, std::string> flsDeleted;  // path -> inode
  {
    std::istringstream in(RunCapture({"fls", "-r", "-p", "-d", "-f", "fat", image.string()}));
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("r/r * ")) continue;
      std::size_t const tab = line.find('\t');
      std::string inode = line.substr(6, line.find(':') - 6), path = line.substr(tab + 1);
      if (path.starts_with("$OrphanFiles")) continue;
      for (char& c : path)
        if (c == '/') c = '\\';
      flsDeleted[path] = inode;
    }
  }
  ASSERT_FALSE(flsDeleted.empty());
  int code = -1;
  std::string const out = RunCapture({ZELVO_VOLSCAN_TOOL, "D:", "--backend", "fat", "--deleted"}, &code);
  ASSERT_EQ(code, 0) << out;
  std::map<std::string, std::string> listed;
  {
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) listed[line.substr(0, line.find('\t'))] = "";
  }
  std::set<std::string> flsPaths, ourPaths;
  for (const auto& [path, inode] : flsDeleted) flsPaths.insert(path);
  for (const auto& [path, unused] : listed) ourPaths.insert(path);
  EXPECT_EQ(ourPaths, flsPaths);

  // The live files, as fls -r -p lists them, are what the fat back end lists.
  std::set<std::string> flsLive, fatLive;
  {
    std::istringstream fls(RunCapture({"fls", "-r", "-p", "-f", "fat", image.string()}));
    for (std::string line; std::getline(fls, line);) {
      if (!line.starts_with("r/r ") || line.starts_with("r/r * ") || line.find("(Volume Label Entry)") != std::string::npos)
        continue;
      std::string path = line.substr(line.find('\t') + 1);
      for (char& c : path)
        if (c == '/') c = '\\';
      flsLive.insert(path);
    }
    int listCode = -1;
    for (const auto& [path, file] : ParseListing(RunCapture({ZELVO_VOLSCAN_TOOL, "D:", "--backend", "fat"}, &listCode)))
      fatLive.insert(path);
    EXPECT_EQ(listCode, 0);
  }
  EXPECT_EQ(fatLive, flsLive);

  std::string const document = "Documents\\Old draft.txt";
  ASSERT_EQ(flsDeleted.count(document), 1u) << out;
  fs::path const target = MachinePath() / "drive_c" / "saved";
  fs::create_directories(target);
  std::string const saved = RunCapture({ZELVO_VOLSCAN_TOOL, "D:", "--backend", "fat", "--save", document, "C:\\saved"}, &code, true);
  ASSERT_EQ(code, 0) << saved;
  std::string const icat = RunCapture({"icat", "-f", "fat", image.string(), flsDeleted[document]});
  std::ifstream in(target / "Old draft.txt", std::ios::binary);
  std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.size(), 9000u);
  EXPECT_EQ(bytes, icat);
  EXPECT_EQ(RunCapture({"sha256sum", image.string()}), hashBefore);
}

// Chains that run round: a save of a file whose chain comes back inside its size fails and
// writes nothing; a folder whose chain comes back lists each file once, and the listing says why
// it ended early.
TEST_F(VolscanToolTest, ChainsThatRunRoundFailTheSaveAndListEachFileOnce) {
  fs::path const image = MachinePath() / "loops.img";
  ASSERT_TRUE(zelvo::test::MakeLoopedFatImage(image));
  Attach(image, 'X');
  fs::create_directories(MachinePath() / "drive_c" / "fd");
  int code = -1;
  std::string out = RunCapture({ZELVO_VOLSCAN_TOOL, "X:", "--backend", "fat", "--save", "Docs\\seventy.bin", "C:\\fd"},
                               &code, true);
  EXPECT_EQ(code, 1) << out;
  EXPECT_NE(out.find("runs round"), std::string::npos) << out;
  EXPECT_EQ(out.find("saved"), std::string::npos) << out;
  EXPECT_TRUE(fs::is_empty(MachinePath() / "drive_c" / "fd"));
  // Told to replace a file, a save that fails leaves the file as it was.
  std::ofstream(MachinePath() / "drive_c" / "fd" / "seventy.bin") << "mine";
  out = RunCapture(
      {ZELVO_VOLSCAN_TOOL, "X:", "--backend", "fat", "--save", "Docs\\seventy.bin", "C:\\fd", "--overwrite"}, &code, true);
  EXPECT_EQ(code, 1) << out;
  EXPECT_EQ(fs::file_size(MachinePath() / "drive_c" / "fd" / "seventy.bin"), 4u);
  EXPECT_EQ(std::distance(fs::directory_iterator(MachinePath() / "drive_c" / "fd"), fs::directory_iterator()), 1);

  out = RunCapture({ZELVO_VOLSCAN_TOOL, "X:", "--backend", "fat"}, &code, true);
  EXPECT_EQ(code, 1) << out;
  EXPECT_NE(out.find("X: ended early: a cluster chain runs round"), std::string::npos) << out;
  auto const listed = ParseListing(ListingLines(out));  // fails on a file listed twice
  EXPECT_EQ(listed.size(), 32u) << "Docs' two files and the 30 files the folder's chain reaches";
  EXPECT_EQ(listed.count("Flood\\F29.TXT"), 1u);
  EXPECT_EQ(listed.count("Flood\\F30.TXT"), 0u);
}

// A folder whose entry Sub leads back to the folder itself: the walk through the files area does
// not go round for ever (a path through it is refused), and each file is listed once.
TEST_F(VolscanToolTest, AFolderHoldingItsParentEndsTheWalk) {
  fs::path const image = MachinePath() / "parent.img";
  ASSERT_TRUE(zelvo::test::MakeParentLoopFatImage(image));
  Attach(image, 'Y');
  int code = -1;
  // The bound only turns a walk that never ends into a failure; the walk takes a fraction of a second.
  std::string const out = RunCapture({"timeout", "120", ZELVO_VOLSCAN_TOOL, "Y:", "--backend", "find"}, &code);
  EXPECT_EQ(code, 0) << out;
  auto const listed = ParseListing(out);
  EXPECT_EQ(listed.size(), 1u) << out;
  EXPECT_EQ(listed.count("Docs\\one.txt"), 1u) << out;
}

// --save keeps a file of the same name unless --overwrite is given, and finds the file in the
// volume whatever the case of the path given, on both back ends that save.
TEST_F(VolscanToolTest, ASaveKeepsAnExistingFileUnlessToldAndFindsItsPathWithoutCase) {
  ASSERT_TRUE(win::EnsureVolumeTable());
  fs::path const folder = MachinePath() / "drive_c" / "saved";
  for (const char* backend : {"fat", "rawntfs"}) {
    SCOPED_TRACE(backend);
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::vector<std::string> const save = {ZELVO_VOLSCAN_TOOL, std::string(backend) == "fat" ? "D:" : "E:", "--backend",
                                           backend, "--save", "DOCUMENTS\\old DRAFT.TXT", "C:\\saved"};
    int code = -1;
    std::string out = RunCapture(save, &code, true);
    ASSERT_EQ(code, 0) << out;
    ASSERT_EQ(fs::file_size(folder / "Old draft.txt"), 9000u);

    std::ofstream(folder / "Old draft.txt", std::ios::trunc) << "mine";
    out = RunCapture(save, &code, true);
    EXPECT_EQ(code, 1) << out;
    EXPECT_NE(out.find("exists already; --overwrite replaces it"), std::string::npos) << out;
    EXPECT_EQ(fs::file_size(folder / "Old draft.txt"), 4u) << "kept as it was";

    std::vector<std::string> overwrite = save;
    overwrite.push_back("--overwrite");
    out = RunCapture(overwrite, &code, true);
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(fs::file_size(folder / "Old draft.txt"), 9000u);
  }
}

// A scan a standard user may not make says why: E:'s image is its owner's alone, so the scan is
// refused at once (or, had it started, ends early) with access denied, never listing nothing in
// silence. The reasons damage gives are in the looped-chain test above.
TEST_F(VolscanToolTest, AScanCutShortSaysWhy) {
  ASSERT_TRUE(win::EnsureVolumeTable());
  int code = -1;
  std::string const out = RunCapture(
      {"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", ZELVO_VOLSCAN_TOOL, "E:", "--backend", "ntfs"},
      &code, true);
  EXPECT_EQ(code, 1) << out;
  EXPECT_TRUE(out.find("E: ended early: Access is denied.") != std::string::npos ||
              out.find("E: cannot be listed through ntfs (error 5)") != std::string::npos)
      << out;
}

TEST_F(VolscanToolTest, TheRawNtfsReaderListsDeletedFilesAsFlsDoesAndSavesOneWithIcatsBytes) {
  ASSERT_TRUE(win::EnsureVolumeTable());
  fs::path const image = MachinePath() / "storage" / "volume_e.img";
  std::string const hashBefore = RunCapture({"sha256sum", image.string()});
  // fls: "-/r * 71-128-2:\tDocuments/Old draft.txt" for each deleted file.
  std::map<std::string, std::string> flsDeleted;  // path -> inode
  std::istringstream fls(RunCapture({"fls", "-r", "-p", "-d", image.string()}));
  for (std::string line; std::getline(fls, line);) {
    if (line.size() < 6 || line[2] != 'r' || line.substr(3, 3) != " * ") continue;
    std::string path = line.substr(line.find('\t') + 1);
    if (path.starts_with("$") || path.find(':') != std::string::npos) continue;
    std::replace(path.begin(), path.end(), '/', '\\');
    flsDeleted[path] = line.substr(6, line.find('-', 6) - 6);
  }
  ASSERT_FALSE(flsDeleted.empty());
  int code = -1;
  std::string const out = RunCapture({ZELVO_VOLSCAN_TOOL, "E:", "--backend", "rawntfs", "--deleted"}, &code);
  ASSERT_EQ(code, 0) << out;
  std::set<std::string> ours, theirs;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) ours.insert(line.substr(0, line.find('\t')));
  for (const auto& [path, inode] : flsDeleted) theirs.insert(path);
  EXPECT_EQ(ours, theirs);

  std::string const document = "Documents\\Old draft.txt";
  ASSERT_EQ(flsDeleted.count(document), 1u) << out;
  fs::path const target = MachinePath() / "drive_c" / "saved";
  fs::create_directories(target);
  std::string const saved =
      RunCapture({ZELVO_VOLSCAN_TOOL, "E:", "--backend", "rawntfs", "--save", document, "C:\\saved"}, &code, true);
  ASSERT_EQ(code, 0) << saved;
  std::ifstream file(target / "Old draft.txt", std::ios::binary);
  std::string const bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, RunCapture({"icat", image.string(), flsDeleted[document]}));
  EXPECT_EQ(bytes.size(), 9000u);
  EXPECT_EQ(RunCapture({"sha256sum", image.string()}), hashBefore);
}

// A deleted file whose clusters another file took since is listed as overwritten; its save says
// so and writes nothing, unless --even-overwritten asks for what the clusters hold now.
TEST_F(VolscanToolTest, ASaveOfAnOverwrittenDeletedFileWritesNothingUnlessAsked) {
  fs::path const image = MachinePath() / "overwritten.img";
  std::string const oldText(3000, 'o'), newText(3000, 'n');
  ASSERT_TRUE(zelvo::test::MakeFatImage(image, 16, 20ull << 20, "OVER"));
  fs::path const oldFile = MachinePath() / "Old.txt", newFile = MachinePath() / "New.txt";
  std::ofstream(oldFile, std::ios::binary) << oldText;
  std::ofstream(newFile, std::ios::binary) << newText;
  // FAT16 keeps no hint of the next free cluster, so mcopy gives the new file (in another folder,
  // so the deleted entry stays) the deleted file's clusters.
  RunCapture({"mmd", "-i", image.string(), "::/Docs"});
  RunCapture({"mcopy", "-i", image.string(), oldFile.string(), "::/Docs/Old.txt"});
  RunCapture({"mdel", "-i", image.string(), "::/Docs/Old.txt"});
  RunCapture({"mcopy", "-i", image.string(), newFile.string(), "::/New.txt"});
  ASSERT_TRUE(win::EnsureVolumeTable());
  win::VolumeEntry entry;
  entry.source = image.string();
  entry.driveLetter = 'O';
  ASSERT_TRUE(win::AddVolume(entry));

  int code = -1;
  EXPECT_EQ(RunCapture({ZELVO_VOLSCAN_TOOL, "O:", "--backend", "fat", "--deleted"}, &code), "Docs\\Old.txt\t3000\toverwritten\n");
  EXPECT_EQ(code, 0);
  fs::path const target = MachinePath() / "drive_c" / "saved";
  fs::create_directories(target);
  std::string out = RunCapture({ZELVO_VOLSCAN_TOOL, "O:", "--backend", "fat", "--save", "Docs\\Old.txt", "C:\\saved"}, &code, true);
  EXPECT_EQ(code, 1) << out;
  EXPECT_NE(out.find("Docs\\Old.txt was deleted and its clusters were taken since"), std::string::npos) << out;
  EXPECT_EQ(out.find("saved Docs"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(target / "Old.txt"));

  out = RunCapture({ZELVO_VOLSCAN_TOOL, "O:", "--backend", "fat", "--save", "Docs\\Old.txt", "C:\\saved", "--even-overwritten"},
                   &code, true);
  EXPECT_EQ(code, 0) << out;
  std::ifstream in(target / "Old.txt", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), newText);
  EXPECT_EQ(RunCapture({ZELVO_VOLSCAN_TOOL, "O:", "--even-overwritten"}, &code, true).find("usage: zvvolscan"), 0u);
  EXPECT_EQ(code, 2);
}

}  // namespace
