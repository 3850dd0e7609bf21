// Windows' file calls on image volumes (D: of the default machine, images added with a letter or
// in a mount folder): listings and data as the images' own tools read them, and every call that
// would write refused as on a write-protected disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/files/tests/FilesFixture.h"
#include "Platform/files/tests/FindWalk.h"
#include "Platform/kernel/Handles.h"
#include "Platform/storage/Storage.h"
#include "Platform/storage/tests/ImageTools.h"

using namespace win;
namespace fs = std::filesystem;
using zelvo::test::ExpectSameListing;
using zelvo::test::ToolListing;
using zelvo::test::WalkWithFind;

namespace {

std::string Noise(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

using zelvo::test::WholeFileBytes;

void RunTool(std::vector<std::string> args) {
  int code = 0;
  std::string out = zelvo::test::RunCapture(args, &code, true);
  ASSERT_EQ(code, 0) << args[0] << ": " << out;
}

// A whole file read through CreateFile and ReadFile in odd pieces, so reads start and end inside
// clusters; `ok` false when any call failed.
std::string ReadThroughHandle(const std::string& winPath, bool& ok) {
  ok = false;
  HANDLE h = CreateFile(winPath, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  if (h == INVALID_HANDLE_VALUE) return "CreateFile failed: " + std::to_string(GetLastError());
  std::string data;
  char buffer[4099];
  for (int guard = 0; guard < 1000; ++guard) {  // bounded, should a position never move
    DWORD got = 0;
    if (!ReadFile(h, buffer, sizeof buffer, &got)) {
      CloseHandle(h);
      return "ReadFile failed: " + std::to_string(GetLastError());
    }
    if (got == 0) break;
    data.append(buffer, got);
  }
  ok = CloseHandle(h);
  return data;
}

class ImageVolumeFilesTest : public FilesTest {
 protected:
  fs::path DefaultImage() const { return MachinePath() / "storage" / "volume_d.img"; }

  // Attaches an image under a letter ("G") or in a new folder of C: ("C:\\Mnt\\").
  void Attach(const fs::path& image, const std::string& where) {
    VolumeEntry v;
    v.source = image.string();
    if (where.size() == 1) v.driveLetter = where[0];
    std::string name;
    ASSERT_TRUE(AddVolume(v, &name)) << GetLastError();
    if (where.size() > 1) {
      fs::create_directories(MachinePath() / "drive_c" / where.substr(3, where.size() - 4));
      ASSERT_TRUE(SetVolumeMountPoint(where, name)) << GetLastError();
    }
  }

  // A FAT12 image with folders two deep, long names and a file of many clusters.
  fs::path MakeTreeImage() {
    fs::path img = MachinePath() / "tree.img";
    EXPECT_TRUE(zelvo::test::MakeFatImage(img, 12, 4u << 20, "TREE", {{"Top level.txt", "top"}}));
    fs::path src = MachinePath() / "tree-src";
    fs::create_directories(src);
    std::ofstream(src / "big.bin", std::ios::binary) << Noise(300000, 7);
    std::ofstream(src / "Deep file.txt", std::ios::binary) << "deep";
    const std::string i = img.string();
    RunTool({"mmd", "-i", i, "::/Sub folder", "::/Sub folder/Inner"});
    RunTool({"mcopy", "-i", i, (src / "big.bin").string(), "::/Sub folder/big.bin"});
    RunTool({"mcopy", "-i", i, (src / "Deep file.txt").string(), "::/Sub folder/Inner/Deep file.txt"});
    return img;
  }
};

// ---------------------------------------------------------------- listings and data

TEST_F(ImageVolumeFilesTest, ListingsAndDataEqualWhatTheImageToolsRead) {
  struct Row {
    const char* name;
    std::function<fs::path()> make;  // the image, attached
    std::string root;
    bool ntfs;
  };
  const std::string ntfsText = Noise(70000, 3);
  const Row rows[] = {
      {"D: of the default machine", [&] { EXPECT_NE(GetFileAttributes("D:\\"), INVALID_FILE_ATTRIBUTES); return DefaultImage(); },
       "D:\\", false},
      {"FAT12 in a mount folder of C:", [&] {
         fs::path img = MakeTreeImage();
         Attach(img, "C:\\Mnt\\");
         return img;
       }, "C:\\Mnt\\", false},
      {"NTFS under a letter", [&] {
         fs::path img = MachinePath() / "ntfs.img";
         EXPECT_TRUE(zelvo::test::MakeNtfsImage(img, 16u << 20, "N", 4096, {{"data.bin", ntfsText}, {"Small.txt", "small"}}));
         Attach(img, "N");
         return img;
       }, "N:\\", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path img = row.make();
    ToolListing theirs = row.ntfs ? zelvo::test::FlsListing(img) : zelvo::test::MdirListing(img);
    ASSERT_FALSE(theirs.empty()) << row.name;
    std::size_t filesRead = 0;
    for (const std::string& path : ExpectSameListing(WalkWithFind(row.root), theirs, row.name)) {
      bool ok = false;
      std::string data = ReadThroughHandle(row.root + path, ok);
      EXPECT_TRUE(ok) << row.name << " " << path << ": " << data.substr(0, 60);
      std::string unixPath = path;
      std::replace(unixPath.begin(), unixPath.end(), '\\', '/');
      std::string expectedData = row.ntfs ? (path == "data.bin" ? ntfsText : "small")
                                          : zelvo::test::RunCapture({"env", "LC_ALL=C.UTF-8", "mtype", "-i", img.string(), "::/" + unixPath});
      EXPECT_EQ(data.size(), expectedData.size()) << row.name << " " << path;
      EXPECT_TRUE(data == expectedData) << row.name << " " << path;
      ++filesRead;
    }
    EXPECT_GE(filesRead, 2u) << row.name;
  }
}

constexpr const char* kResume = "R\u00e9sum\u00e9 \u2013 Zo\u00eb \u00c5str\u00f6m.txt";

TEST_F(ImageVolumeFilesTest, WildcardsAndAttributesAsOnFolderDrives) {
  struct Row {
    const char* name;
    const char* pattern;
    std::vector<std::string> found;  // empty: ERROR_FILE_NOT_FOUND
  };
  const Row rows[] = {
      {"root, every name", "D:\\*", {"Readme.txt", "Documents", "Archive"}},
      {"root, *.*", "D:\\*.*", {"Readme.txt", "Documents", "Archive"}},
      {"root, case-insensitive", "D:\\README.*", {"Readme.txt"}},
      {"no dot: names without one", "D:\\*.", {"Documents", "Archive"}},
      {"subfolder with dots; no deleted entry", "D:\\Documents\\*", {".", "..", "Projects", "Notes.txt", kResume}},
      {"subfolder, a pattern leaves the dots out", "D:\\documents\\*.txt", {"Notes.txt", kResume}},
      {"a long name, deep", "D:\\Documents\\Projects\\2026\\*kitchen*", {"Plan for the new kitchen, with measurements.txt"}},
      {"question marks", "D:\\Documents\\N?tes.txt", {"Notes.txt"}},
      {"no match", "D:\\*.zip", {}},
  };
  for (const Row& row : rows) {
    std::vector<std::string> found;
    WIN32_FIND_DATA d;
    SetLastError(kSentinel);
    HANDLE find = FindFirstFile(row.pattern, &d);
    if (find != INVALID_HANDLE_VALUE) {
      do found.push_back(d.cFileName);
      while (FindNextFile(find, &d));
      EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES) << row.name;
      EXPECT_TRUE(FindClose(find)) << row.name;
    } else {
      EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << row.name;
    }
    EXPECT_EQ(found, row.found) << row.name;
  }

  // Attributes by name and from the listing agree; the root is a folder.
  WIN32_FILE_ATTRIBUTE_DATA byName;
  SetLastError(kSentinel);
  ASSERT_TRUE(GetFileAttributesEx("d:\\documents\\NOTES.TXT", GetFileExInfoStandard, &byName));
  EXPECT_EQ(GetLastError(), kSentinel);
  WIN32_FIND_DATA listed;
  HANDLE find = FindFirstFile("D:\\Documents\\Notes.txt", &listed);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  FindClose(find);
  EXPECT_EQ(byName.dwFileAttributes, listed.dwFileAttributes);
  EXPECT_EQ(byName.dwFileAttributes, DWORD(FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(byName.nFileSizeLow, 25u);
  EXPECT_EQ(FileTimeToUInt64(byName.ftLastWriteTime), FileTimeToUInt64(listed.ftLastWriteTime));
  EXPECT_NE(FileTimeToUInt64(byName.ftLastWriteTime), 0u);
  EXPECT_EQ(GetFileAttributes("D:\\"), DWORD(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(GetFileAttributes("D:\\Documents"), DWORD(FILE_ATTRIBUTE_DIRECTORY));
}

// A path may name its volume instead of a letter, as the defragmentation engine names files:
// the volume is reached where it is mounted, and a volume the machine does not know is no path.
// Both data volumes of the default machine hold a deep folder, a long name, a name outside ASCII
// (read back by its UTF-16 long name, not its short one) and a file deleted after it was written,
// which the image tools still list among the deleted.
TEST_F(ImageVolumeFilesTest, DefaultVolumesHoldDeepLongAndNonAsciiNamesAndADeletedFile) {
  for (const char* drive : {"D", "E"}) {
    std::string const docs = std::string(drive) + ":\\Documents\\";
    bool ok = false;
    std::string plan = ReadThroughHandle(docs + "Projects\\2026\\Plan for the new kitchen, with measurements.txt", ok);
    EXPECT_TRUE(ok) << drive << ": " << plan;
    EXPECT_EQ(plan.size(), 3000u) << drive;
    EXPECT_EQ(plan.rfind("Kitchen plan, line 1.\r\n", 0), 0u) << drive;
    EXPECT_EQ(ReadThroughHandle(docs + kResume, ok), "Curriculum vitae.\r\n") << drive;
    SetLastError(kSentinel);
    EXPECT_EQ(GetFileAttributes(docs + "Old draft.txt"), INVALID_FILE_ATTRIBUTES) << drive;
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND)) << drive;
    fs::path const image = MachinePath() / "storage" / (std::string("volume_") + char(std::tolower(drive[0])) + ".img");
    int code = 0;
    std::string deleted = zelvo::test::RunCapture({"fls", "-r", "-p", "-d", image.string()}, &code, true);
    EXPECT_EQ(code, 0) << deleted;
    EXPECT_NE(deleted.find("Documents/Old draft.txt"), std::string::npos) << drive << ": " << deleted;
  }
}

TEST_F(ImageVolumeFilesTest, PathsByVolumeNameReachTheVolumeWhereItIsMounted) {
  std::string volume;
  ASSERT_TRUE(GetVolumeNameForVolumeMountPoint("D:\\", volume));
  WIN32_FIND_DATA d;
  HANDLE find = FindFirstFile(volume + "Documents\\*.txt", &d);
  ASSERT_NE(find, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(d.cFileName, "Notes.txt");
  FindClose(find);
  WIN32_FILE_ATTRIBUTE_DATA data;
  ASSERT_TRUE(GetFileAttributesEx(volume + "Readme.txt", GetFileExInfoStandard, &data)) << GetLastError();
  EXPECT_EQ(data.nFileSizeLow, 35u);
  HANDLE h = CreateFile(volume + "Readme.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(h);
  SetLastError(kSentinel);
  EXPECT_EQ(GetFileAttributes("\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\Readme.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  SetLastError(kSentinel);
  EXPECT_EQ(GetFileAttributes("\\\\?\\Volume{not-a-guid}\\Readme.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_NAME));
}

// A file call remembers the volume it last found a path on; a volume mounted since in a folder
// of that volume, and paths in and beside that folder asked in turn, by letter and by volume
// name, each reach their own volume.
TEST_F(ImageVolumeFilesTest, AVolumeMountedInAFolderOfAnotherTakesThePathsBelowIt) {
  std::string d;
  ASSERT_TRUE(GetVolumeNameForVolumeMountPoint("D:\\", d));
  EXPECT_NE(GetFileAttributes("D:\\Readme.txt"), INVALID_FILE_ATTRIBUTES) << GetLastError();
  SetLastError(kSentinel);
  EXPECT_EQ(GetFileAttributes("D:\\Inner\\Top level.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
  fs::path const tree = MakeTreeImage();
  VolumeEntry v;
  v.source = tree.string();
  std::string inner;
  ASSERT_TRUE(AddVolume(v, &inner)) << GetLastError();
  ASSERT_TRUE(SetVolumeMountPoint("D:\\Inner\\", inner)) << GetLastError();
  for (int round = 0; round < 2; ++round) {
    for (const std::string& path : {std::string("D:\\Inner\\Top level.txt"), d + "Inner\\Top level.txt"}) {
      bool ok = false;
      EXPECT_EQ(ReadThroughHandle(path, ok), "top") << path;
      EXPECT_TRUE(ok) << path;
      SetLastError(kSentinel);
      EXPECT_EQ(GetFileAttributes(path.substr(0, path.size() - 13) + "Readme.txt"), INVALID_FILE_ATTRIBUTES) << path;
      EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND)) << path;
    }
    EXPECT_NE(GetFileAttributes("D:\\Readme.txt"), INVALID_FILE_ATTRIBUTES) << GetLastError();
    EXPECT_NE(GetFileAttributes(d + "Readme.txt"), INVALID_FILE_ATTRIBUTES) << GetLastError();
  }
}

// ---------------------------------------------------------------- handles

TEST_F(ImageVolumeFilesTest, ReadHandlesSeekAndDescribeTheirFile) {
  const std::string notes = "Notes kept on drive D:.\r\n";
  HANDLE h = CreateFile("D:\\Documents\\Notes.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  LONGLONG size = 0;
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size, LONGLONG(notes.size()));

  struct Row {
    const char* name;
    LONGLONG distance;
    DWORD method;
    bool ok;
    LONGLONG at;       // the position afterwards
    std::string next;  // what a read of 5 bytes gives there
  };
  const Row rows[] = {
      {"from the start", 6, FILE_BEGIN, true, 6, "kept "},
      {"from the current position", -5, FILE_CURRENT, true, 6, "kept "},
      {"from the end", -5, FILE_END, true, 20, "D:.\r\n"},
      {"past the end reads nothing", 100, FILE_END, true, 125, ""},
      {"before the start", -1, FILE_BEGIN, false, 125, ""},
      {"no such method", 0, 7, false, 125, ""},
  };
  for (const Row& row : rows) {
    LONGLONG at = -1;
    SetLastError(kSentinel);
    EXPECT_EQ(SetFilePointerEx(h, row.distance, &at, row.method), row.ok) << row.name;
    if (!row.ok) {
      EXPECT_EQ(GetLastError(), row.method == 7 ? ERROR_INVALID_PARAMETER : ERROR_NEGATIVE_SEEK) << row.name;
      ASSERT_TRUE(SetFilePointerEx(h, 0, &at, FILE_CURRENT));
    }
    EXPECT_EQ(at, row.at) << row.name;
    char buffer[5];
    DWORD got = 99;
    EXPECT_TRUE(ReadFile(h, buffer, sizeof buffer, &got)) << row.name;
    EXPECT_EQ(std::string(buffer, got), row.next) << row.name;
  }

  // The handle's information: the volume's serial, the entry's index, times and attributes.
  BY_HANDLE_FILE_INFORMATION info;
  ASSERT_TRUE(GetFileInformationByHandle(h, &info));
  DWORD serial = 0;
  ASSERT_TRUE(GetVolumeInformation("D:\\", nullptr, &serial, nullptr, nullptr, nullptr));
  EXPECT_EQ(info.dwVolumeSerialNumber, serial);
  EXPECT_NE(serial, 0u);
  EXPECT_EQ(info.nFileSizeLow, notes.size());
  EXPECT_EQ(info.nNumberOfLinks, 1u);
  EXPECT_EQ(info.dwFileAttributes, GetFileAttributes("D:\\Documents\\Notes.txt"));
  FILETIME created, accessed, written;
  ASSERT_TRUE(GetFileTime(h, &created, &accessed, &written));
  EXPECT_EQ(FileTimeToUInt64(written), FileTimeToUInt64(info.ftLastWriteTime));
  EXPECT_EQ(FileTimeToUInt64(created), FileTimeToUInt64(info.ftCreationTime));
  HANDLE readme = CreateFile("D:\\Readme.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  ASSERT_NE(readme, INVALID_HANDLE_VALUE);
  BY_HANDLE_FILE_INFORMATION other;
  ASSERT_TRUE(GetFileInformationByHandle(readme, &other));
  EXPECT_NE(std::make_pair(other.nFileIndexHigh, other.nFileIndexLow), std::make_pair(info.nFileIndexHigh, info.nFileIndexLow));
  EXPECT_TRUE(CloseHandle(readme));

  // A read handle writes nothing: it lacks the access, as on Windows.
  SetLastError(kSentinel);
  DWORD written_ = 0;
  EXPECT_FALSE(WriteFile(h, "x", 1, &written_));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(CloseHandle(h));

  // Folders: a handle with FILE_FLAG_BACKUP_SEMANTICS, which reads no data.
  SetLastError(kSentinel);
  EXPECT_EQ(CreateFile("D:\\Documents", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE folder = CreateFile("D:\\Documents", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(folder, INVALID_HANDLE_VALUE);
  char byte;
  DWORD got = 0;
  SetLastError(kSentinel);
  EXPECT_FALSE(ReadFile(folder, &byte, 1, &got));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  ASSERT_TRUE(GetFileSizeEx(folder, &size));
  EXPECT_EQ(size, 0);
  EXPECT_TRUE(CloseHandle(folder));
}

// ---------------------------------------------------------------- errors

TEST_F(ImageVolumeFilesTest, WritesAnswerWriteProtectAndMissingNamesTwoOrThree) {
  WriteHost("local.txt", "local");
  ASSERT_NE(GetFileAttributes("D:\\"), INVALID_FILE_ATTRIBUTES);  // the table and D: are made
  const std::string before = WholeFileBytes(DefaultImage());
  auto open = [](const char* name, ACCESS_MASK access, DWORD disposition, DWORD flags = 0) {
    return [=] {
      HANDLE h = CreateFile(name, access, FILE_SHARE_READ, disposition, flags);
      if (h == INVALID_HANDLE_VALUE) return false;
      CloseHandle(h);
      return true;
    };
  };
  struct Row {
    const char* name;
    std::function<bool()> call;
    DWORD error;
  };
  const Row rows[] = {
      {"CreateFile for writing", open("D:\\Readme.txt", GENERIC_WRITE, OPEN_EXISTING), ERROR_WRITE_PROTECT},
      {"CreateFile for reading and writing", open("D:\\Readme.txt", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING),
       ERROR_WRITE_PROTECT},
      {"CreateFile for delete", open("D:\\Readme.txt", DELETE, OPEN_EXISTING), ERROR_WRITE_PROTECT},
      {"CreateFile for attribute writes", open("D:\\Readme.txt", FILE_WRITE_ATTRIBUTES, OPEN_EXISTING),
       ERROR_WRITE_PROTECT},
      {"CreateFile CREATE_NEW", open("D:\\New.txt", GENERIC_READ, CREATE_NEW), ERROR_WRITE_PROTECT},
      {"CreateFile OPEN_ALWAYS of a file there", open("D:\\Readme.txt", GENERIC_READ, OPEN_ALWAYS), ERROR_WRITE_PROTECT},
      {"CreateFile TRUNCATE_EXISTING", open("D:\\Readme.txt", GENERIC_READ, TRUNCATE_EXISTING), ERROR_WRITE_PROTECT},
      {"CreateFile with DELETE_ON_CLOSE", open("D:\\Readme.txt", GENERIC_READ, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE),
       ERROR_WRITE_PROTECT},
      {"SetFileAttributes", [] { return SetFileAttributes("D:\\Readme.txt", FILE_ATTRIBUTE_HIDDEN); }, ERROR_WRITE_PROTECT},
      {"CreateDirectory", [] { return CreateDirectory("D:\\New folder"); }, ERROR_WRITE_PROTECT},
      {"RemoveDirectory", [] { return RemoveDirectory("D:\\Documents"); }, ERROR_WRITE_PROTECT},
      {"DeleteFile", [] { return DeleteFile("D:\\Readme.txt"); }, ERROR_WRITE_PROTECT},
      {"MoveFileEx within the image", [] { return MoveFileEx("D:\\Readme.txt", "D:\\Moved.txt", 0); }, ERROR_WRITE_PROTECT},
      {"MoveFileEx off the image",
       [] { return MoveFileEx("D:\\Readme.txt", "C:\\ft\\Readme.txt", MOVEFILE_COPY_ALLOWED); }, ERROR_WRITE_PROTECT},
      {"MoveFileEx onto the image",
       [] { return MoveFileEx("C:\\ft\\local.txt", "D:\\local.txt", MOVEFILE_COPY_ALLOWED); }, ERROR_WRITE_PROTECT},
      {"CopyFile onto the image", [] { return CopyFile("C:\\ft\\local.txt", "D:\\local.txt", false); }, ERROR_WRITE_PROTECT},
      {"CopyFile within the image", [] { return CopyFile("D:\\Readme.txt", "D:\\Copy.txt", false); }, ERROR_WRITE_PROTECT},
      {"a missing file", open("D:\\Missing.txt", GENERIC_READ, OPEN_EXISTING), ERROR_FILE_NOT_FOUND},
      {"a file in a missing folder", open("D:\\Missing\\x.txt", GENERIC_READ, OPEN_EXISTING), ERROR_PATH_NOT_FOUND},
      {"attributes of a missing file", [] { return GetFileAttributes("D:\\Documents\\x") != INVALID_FILE_ATTRIBUTES; },
       ERROR_FILE_NOT_FOUND},
      {"attributes in a missing folder", [] { return GetFileAttributes("D:\\Missing\\x") != INVALID_FILE_ATTRIBUTES; },
       ERROR_PATH_NOT_FOUND},
      {"listing a missing folder",
       [] {
         WIN32_FIND_DATA d;
         return FindFirstFile("D:\\Missing\\*", &d) != INVALID_HANDLE_VALUE;
       },
       ERROR_PATH_NOT_FOUND},
      {"listing a file as a folder",
       [] {
         WIN32_FIND_DATA d;
         return FindFirstFile("D:\\Readme.txt\\*", &d) != INVALID_HANDLE_VALUE;
       },
       ERROR_PATH_NOT_FOUND},
      {"copying a missing file", [] { return CopyFile("D:\\Missing.txt", "C:\\ft\\x.txt", false); }, ERROR_FILE_NOT_FOUND},
  };
  for (const Row& row : rows) {
    SetLastError(kSentinel);
    EXPECT_FALSE(row.call()) << row.name;
    EXPECT_EQ(GetLastError(), row.error) << row.name;
  }
  EXPECT_TRUE(WholeFileBytes(DefaultImage()) == before) << "the image is unchanged";
  EXPECT_EQ(ReadHost("local.txt"), "local");
  EXPECT_FALSE(fs::exists(Host("Readme.txt")));
  EXPECT_FALSE(fs::exists(Host("x.txt")));
}

TEST_F(ImageVolumeFilesTest, ADamagedImageAnswersForItsPathsAndNeverTheHostFolder) {
  fs::path img = MachinePath() / "small.img";
  ASSERT_TRUE(zelvo::test::MakeFatImage(img, 12, 2u << 20, "SMALL", {{"ONE.TXT", "1"}}));
  Attach(img, "C:\\Mnt\\");
  // What the host folder under the mount point holds is hidden by the volume.
  std::ofstream(MachinePath() / "drive_c" / "Mnt" / "host.txt") << "host";
  EXPECT_EQ(GetFileAttributes("C:\\Mnt\\host.txt"), INVALID_FILE_ATTRIBUTES);
  ASSERT_NE(GetFileAttributes("C:\\Mnt\\ONE.TXT"), INVALID_FILE_ATTRIBUTES);

  {
    std::fstream f(img, std::ios::binary | std::ios::in | std::ios::out);
    f << std::string(512, 'x');
  }
  struct Row {
    const char* name;
    std::function<bool()> call;
  };
  const Row rows[] = {
      {"attributes", [] { return GetFileAttributes("C:\\Mnt\\host.txt") != INVALID_FILE_ATTRIBUTES; }},
      {"listing",
       [] {
         WIN32_FIND_DATA d;
         return FindFirstFile("C:\\Mnt\\*", &d) != INVALID_HANDLE_VALUE;
       }},
      {"open", [] { return CreateFile("C:\\Mnt\\host.txt", GENERIC_READ, 0, OPEN_EXISTING, 0) != INVALID_HANDLE_VALUE; }},
      {"delete", [] { return DeleteFile("C:\\Mnt\\host.txt"); }},
      {"copy from", [] { return CopyFile("C:\\Mnt\\host.txt", "C:\\ft\\host.txt", false); }},
  };
  for (const Row& row : rows) {
    SetLastError(kSentinel);
    EXPECT_FALSE(row.call()) << row.name;
    EXPECT_EQ(GetLastError(), ERROR_UNRECOGNIZED_VOLUME) << row.name;
  }
  EXPECT_TRUE(fs::exists(MachinePath() / "drive_c" / "Mnt" / "host.txt"));
  EXPECT_FALSE(fs::exists(Host("host.txt")));
}

TEST_F(ImageVolumeFilesTest, AFileWhoseClustersLieOutsideItsVolumeReadsAsDiskCorrupt) {
  ASSERT_NE(GetFileAttributes("D:\\Documents\\Notes.txt"), INVALID_FILE_ATTRIBUTES);
  // Notes.txt's short entry gets a first cluster far beyond the volume's last.
  std::string image = WholeFileBytes(DefaultImage());
  const std::size_t entry = image.find("NOTES   TXT");
  ASSERT_NE(entry, std::string::npos);
  {
    std::fstream f(DefaultImage(), std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(entry + 20));
    f.write("\xF0\xFF", 2);  // the first cluster's high word
  }
  // The entry still lists and opens; its data cannot be read.
  WIN32_FILE_ATTRIBUTE_DATA data;
  ASSERT_TRUE(GetFileAttributesEx("D:\\Documents\\Notes.txt", GetFileExInfoStandard, &data));
  EXPECT_EQ(data.nFileSizeLow, 25u);
  HANDLE h = CreateFile("D:\\Documents\\Notes.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  char buffer[32];
  DWORD got = 99;
  SetLastError(kSentinel);
  EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, &got));
  EXPECT_EQ(GetLastError(), ERROR_DISK_CORRUPT);
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(CloseHandle(h));
  SetLastError(kSentinel);
  EXPECT_FALSE(CopyFile("D:\\Documents\\Notes.txt", Win("Notes.txt"), false));
  EXPECT_EQ(GetLastError(), ERROR_DISK_CORRUPT);
  EXPECT_FALSE(fs::exists(Host("Notes.txt"))) << "a failed copy leaves nothing";
}

// ---------------------------------------------------------------- copies off an image

TEST_F(ImageVolumeFilesTest, CopyFileFromAnImageToAFolderDrive) {
  Attach(MakeTreeImage(), "G");
  struct Row {
    const char* name;
    const char* from;
    std::string data;
  };
  const Row rows[] = {
      {"a file of many clusters", "G:\\Sub folder\\big.bin", Noise(300000, 7)},
      {"a small file two folders deep", "g:\\sub folder\\INNER\\Deep file.txt", "deep"},
  };
  for (const Row& row : rows) {
    const std::string to = Win("copy.bin");
    SetLastError(kSentinel);
    ASSERT_TRUE(CopyFile(row.from, to, false)) << row.name << ": " << GetLastError();
    EXPECT_TRUE(ReadHost("copy.bin") == row.data) << row.name;
    WIN32_FILE_ATTRIBUTE_DATA source, copy;
    ASSERT_TRUE(GetFileAttributesEx(row.from, GetFileExInfoStandard, &source));
    ASSERT_TRUE(GetFileAttributesEx(to, GetFileExInfoStandard, &copy));
    EXPECT_EQ(FileTimeToUInt64(copy.ftLastWriteTime), FileTimeToUInt64(source.ftLastWriteTime)) << row.name;
    EXPECT_EQ(copy.dwFileAttributes, DWORD(FILE_ATTRIBUTE_ARCHIVE)) << row.name;
    SetLastError(kSentinel);
    EXPECT_FALSE(CopyFile(row.from, to, true)) << row.name;
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS) << row.name;
  }
  SetLastError(kSentinel);
  EXPECT_FALSE(CopyFile("G:\\Sub folder", Win("folder"), false));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(fs::exists(Host("folder")));
}

// ---------------------------------------------------------------- sizes on the disk

TEST_F(ImageVolumeFilesTest, CompressedFileSizeIsTheSizeOrTheBytesAllocated) {
  WriteHost("plain.bin", Noise(10000, 1));
  {
    std::ofstream(Host("holes.bin"), std::ios::binary) << "x";
    fs::resize_file(Host("holes.bin"), (5ull << 32) + 7);  // 20 GiB of holes after one block
  }
  // A FAT file whose size says 4 GiB - 1: the one size whose low part is INVALID_FILE_SIZE.
  fs::path img = MachinePath() / "sizes.img";
  ASSERT_TRUE(zelvo::test::MakeFatImage(img, 12, 4u << 20, "SIZES", {{"HUGE.BIN", "h"}, {"SMALL.TXT", "small"}}));
  {
    std::string bytes = WholeFileBytes(img);
    std::size_t entry = bytes.find("HUGE    BIN");
    ASSERT_NE(entry, std::string::npos);
    std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(entry + 28));
    f.write("\xFF\xFF\xFF\xFF", 4);
  }
  Attach(img, "S");
  struct Row {
    const char* name;
    std::string path;
    DWORD low, high;
    DWORD lastError;  // what the call leaves; kSentinel: untouched
  } rows[] = {
      {"a host file: its size", Win("plain.bin"), 10000, 0, kSentinel},
      {"a host file with holes: its blocks", Win("holes.bin"), 4096, 0, kSentinel},
      {"an image file: its size", "S:\\SMALL.TXT", 5, 0, kSentinel},
      {"low part INVALID_FILE_SIZE on success: NO_ERROR", "S:\\HUGE.BIN", INVALID_FILE_SIZE, 0, ERROR_SUCCESS},
      {"a missing host file", Win("none.bin"), INVALID_FILE_SIZE, 77, ERROR_FILE_NOT_FOUND},
      {"a missing image file", "S:\\NONE.BIN", INVALID_FILE_SIZE, 77, ERROR_FILE_NOT_FOUND},
      {"a missing folder", Win("none\\x.bin"), INVALID_FILE_SIZE, 77, ERROR_PATH_NOT_FOUND},
  };
  for (const Row& r : rows) {
    DWORD high = 77;
    SetLastError(kSentinel);
    EXPECT_EQ(GetCompressedFileSize(r.path, &high), r.low) << r.name;
    EXPECT_EQ(high, r.high) << r.name;
    EXPECT_EQ(GetLastError(), r.lastError) << r.name;
  }
  EXPECT_EQ(GetCompressedFileSize(Win("plain.bin"), nullptr), 10000u);
}

}  // namespace
