// The machine's volumes as Windows programs see them: enumeration, mount points, drive types,
// file-system facts, volume handles with their controls, and device events.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <fstream>
#include <thread>

#include "Platform/core/MachineFolder.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/security/SecurityInternal.h"
#include "Platform/security/Token.h"
#include "Platform/storage/FileSystemReader.h"
#include "Platform/files/Files.h"
#include "Platform/storage/Storage.h"
#include "Platform/storage/tests/ImageTools.h"
#include "tools/testsupport/LockHolder.h"

namespace fs = std::filesystem;
using namespace win;
using namespace zelvo::test;

namespace {

constexpr DWORD kSentinel = 0xDEADBEEF;

std::uint32_t U32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
std::uint64_t U64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

std::vector<std::string> AllVolumes() {
  std::vector<std::string> names;
  std::string name;
  HANDLE h = FindFirstVolume(name);
  if (h == INVALID_HANDLE_VALUE) return names;
  do names.push_back(name);
  while (FindNextVolume(h, name));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindVolumeClose(h));
  return names;
}

TEST(Volumes, DefaultMachineHasSystemAndFat32DataVolume) {
  MachineScope machine;
  auto names = AllVolumes();
  ASSERT_EQ(names.size(), 3u);  // C:, D: and the NTFS volume E:
  for (const auto& n : names) {
    EXPECT_EQ(n.size(), 49u);
    EXPECT_EQ(n.substr(0, 11), "\\\\?\\Volume{");
    EXPECT_EQ(n.back(), '\\');
  }
  std::string c, d;
  ASSERT_TRUE(GetVolumeNameForVolumeMountPoint("C:\\", c));
  ASSERT_TRUE(GetVolumeNameForVolumeMountPoint("d:\\", d));
  EXPECT_EQ(c, names[0]);
  EXPECT_EQ(d, names[1]);
  EXPECT_EQ(GetDriveType("D:\\"), DRIVE_FIXED);
  EXPECT_EQ(GetDriveType(d), DRIVE_FIXED);

  std::string label, fsName;
  DWORD serial = 0, maxLen = 0, flags = 0;
  ASSERT_TRUE(GetVolumeInformation("D:\\", &label, &serial, &maxLen, &flags, &fsName)) << GetLastError();
  EXPECT_EQ(label, "DATA");
  EXPECT_EQ(fsName, "FAT32");
  EXPECT_EQ(maxLen, 255u);
  EXPECT_EQ(flags, FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK);

  ToolFacts tool = FsckFatFacts(machine.path() / "machine" / "storage" / "volume_d.img");
  ULONGLONG avail = 0, total = 0, free = 0;
  ASSERT_TRUE(GetDiskFreeSpaceEx("D:\\Documents\\", &avail, &total, &free));
  EXPECT_EQ(total, tool.clusters * tool.bytesPerCluster);
  EXPECT_EQ(free, tool.freeClusters * tool.bytesPerCluster);
  EXPECT_LT(free, total) << "the files put on the data volume take clusters";

  // A second process sees the same table.
  EXPECT_EQ(RunSelfAsChild("Volumes.ChildSeesSameVolumes", "child", {{"EXPECT_D", d}}), 0);
}

TEST(Volumes, ChildSeesSameVolumes) {
  if (ChildRole() != "child") GTEST_SKIP() << "runs as a child";
  std::string d;
  ASSERT_TRUE(GetVolumeNameForVolumeMountPoint("D:\\", d));
  EXPECT_EQ(d, std::getenv("EXPECT_D"));
}

// The table is kept parsed between calls; a change another process makes, even one written in
// place at the same size, is what the next call sees.
TEST(Volumes, TableChangedByAnotherProcessIsSeenAtOnce) {
  MachineScope machine;
  ASSERT_TRUE(EnsureVolumeTable());
  fs::path const img = machine.path() / "extra.img";
  ASSERT_TRUE(MakeFatImage(img, 12, 4u << 20, "EXTRA"));
  std::string seen;
  ASSERT_TRUE(GetVolumeNameForVolumeMountPoint("D:\\", seen));  // parsed and kept
  ASSERT_EQ(RunSelfAsChild("Volumes.ChildChangesTable", "add", {{"EXTRA_IMAGE", img.string()}}), 0);
  std::string f;
  ASSERT_TRUE(GetVolumeNameForVolumeMountPoint("F:\\", f)) << GetLastError();
  ASSERT_EQ(RunSelfAsChild("Volumes.ChildChangesTable", "in-place", {}), 0);
  SetLastError(kSentinel);
  EXPECT_FALSE(GetVolumeNameForVolumeMountPoint("F:\\", seen));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(GetVolumeNameForVolumeMountPoint("G:\\", seen)) << GetLastError();
  EXPECT_EQ(seen, f);
}

// A file call reads the table once whatever way it reaches it (by letter, or by volume name
// through the volume's mount point); the next file call sees a change another process made
// meanwhile, one renamed into place or one written in place at the same size within the second.
TEST(Volumes, FileCallsFollowTheTableAnotherProcessChanges) {
  MachineScope machine;
  ASSERT_TRUE(EnsureVolumeTable());
  fs::path const img = machine.path() / "extra.img";
  ASSERT_TRUE(MakeFatImage(img, 12, 4u << 20, "EXTRA", {{"A.TXT", "a"}}));
  EXPECT_EQ(GetFileAttributes("F:\\A.TXT"), INVALID_FILE_ATTRIBUTES);  // the table parsed and kept
  ASSERT_EQ(RunSelfAsChild("Volumes.ChildChangesTable", "add", {{"EXTRA_IMAGE", img.string()}}), 0);
  EXPECT_NE(GetFileAttributes("F:\\A.TXT"), INVALID_FILE_ATTRIBUTES) << GetLastError();
  std::string f;
  ASSERT_TRUE(GetVolumeNameForVolumeMountPoint("F:\\", f)) << GetLastError();
  EXPECT_NE(GetFileAttributes(f + "A.TXT"), INVALID_FILE_ATTRIBUTES) << GetLastError();
  ASSERT_EQ(RunSelfAsChild("Volumes.ChildChangesTable", "in-place", {}), 0);
  EXPECT_EQ(GetFileAttributes("F:\\A.TXT"), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(GetFileAttributes("G:\\A.TXT"), INVALID_FILE_ATTRIBUTES) << GetLastError();
  EXPECT_NE(GetFileAttributes(f + "A.TXT"), INVALID_FILE_ATTRIBUTES) << GetLastError();
}

// The kept table holds the descriptor it was read through. A child forked from this process
// that closed its descriptors and gave that number to a file of its own (as a child that becomes
// another account does) must neither read through the number nor close it.
TEST(Volumes, ForkedChildLeavesTheNumberOfTheKeptTableAlone) {
  MachineScope machine;
  ASSERT_TRUE(EnsureVolumeTable());
  std::string d;
  ASSERT_TRUE(GetVolumeNameForVolumeMountPoint("D:\\", d));  // read, not settled yet, and kept
  int kept = -1;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    fs::path const target = fs::read_symlink(entry.path(), ec);
    if (!ec && target.filename() == "volumes.tsv") kept = std::stoi(entry.path().filename().string());
  }
  ASSERT_GE(kept, 3);
  pid_t const child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close_range(3, ~0u, 0);
    int ends[2];
    if (::pipe(ends) != 0 || ::dup2(ends[1], kept) != kept) ::_exit(2);
    std::string again;
    if (!GetVolumeNameForVolumeMountPoint("D:\\", again) || again != d) ::_exit(3);
    ::_exit(::fcntl(kept, F_GETFD) == 0 ? 0 : 4);  // still the pipe, its flags untouched
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Volumes, ChildChangesTable) {
  std::string const role = ChildRole();
  if (role == "add") {
    VolumeEntry e;
    e.source = std::getenv("EXTRA_IMAGE");
    e.driveLetter = 'F';
    ASSERT_TRUE(AddVolume(e));
  } else if (role == "in-place") {
    // The letter of F: changed to G: inside the file as it is, its size and inode kept.
    fs::path const table = machine::Folder() / "storage" / "volumes.tsv";
    std::string text;
    {
      std::ifstream in(table, std::ios::binary);
      text.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::size_t const at = text.find("\tF\t");
    ASSERT_NE(at, std::string::npos) << text;
    text[at + 1] = 'G';
    std::fstream out(table, std::ios::binary | std::ios::in | std::ios::out);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    ASSERT_TRUE(out.good());
  } else {
    GTEST_SKIP() << "runs as a child";
  }
}

TEST(Volumes, MountPointsAndPathNames) {
  MachineScope machine;
  ASSERT_TRUE(EnsureVolumeTable());
  fs::path img = machine.path() / "extra.img";
  ASSERT_TRUE(MakeFatImage(img, 16, 20u << 20, "EXTRA"));
  fs::create_directories(machine.path() / "machine" / "drive_c" / "Mount" / "Extra");
  VolumeEntry e;
  e.source = img.string();
  e.driveLetter = 'F';
  std::string name;
  ASSERT_TRUE(AddVolume(e, &name));
  ASSERT_TRUE(SetVolumeMountPoint("C:\\Mount\\Extra\\", name)) << GetLastError();

  std::string got;
  ASSERT_TRUE(GetVolumeNameForVolumeMountPoint("C:\\mount\\extra\\", got));
  EXPECT_EQ(got, name);
  ASSERT_TRUE(GetVolumeNameForVolumeMountPoint(name, got));
  EXPECT_EQ(got, name);

  struct Bad {
    const char* mountPoint;
    DWORD error;
  } bad[] = {{"F:", ERROR_INVALID_NAME}, {"Q:\\", ERROR_FILE_NOT_FOUND}, {"C:\\Mount\\", ERROR_NOT_A_REPARSE_POINT}};
  for (const auto& b : bad) {
    SetLastError(kSentinel);
    EXPECT_FALSE(GetVolumeNameForVolumeMountPoint(b.mountPoint, got)) << b.mountPoint;
    EXPECT_EQ(GetLastError(), b.error) << b.mountPoint;
  }

  // The path-name list pages as Windows' does: lengths in UTF-16 characters with terminators.
  DWORD needed = 0;
  std::vector<std::string> names;
  SetLastError(kSentinel);
  EXPECT_FALSE(GetVolumePathNamesForVolumeName(name, &names, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(needed, 4u + 16u + 1u);
  ASSERT_TRUE(GetVolumePathNamesForVolumeName(name, &names, needed, &needed));
  EXPECT_EQ(names, (std::vector<std::string>{"F:\\", "C:\\Mount\\Extra\\"}));

  std::string mp;
  ASSERT_TRUE(GetVolumePathName("C:\\Mount\\Extra\\sub\\file.txt", mp));
  EXPECT_EQ(mp, "C:\\Mount\\Extra\\");
  ASSERT_TRUE(GetVolumePathName("C:\\Mount\\other.txt", mp));
  EXPECT_EQ(mp, "C:\\");
  EXPECT_EQ(GetDriveType("C:\\Mount\\Extra\\"), DRIVE_FIXED);
  EXPECT_EQ(GetDriveType("C:\\Mount\\"), DRIVE_NO_ROOT_DIR);

  std::string folder;
  HANDLE f = FindFirstVolumeMountPoint("C:\\", folder);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  EXPECT_EQ(folder, "Mount\\Extra\\");
  EXPECT_FALSE(FindNextVolumeMountPoint(f, folder));
  EXPECT_TRUE(FindVolumeMountPointClose(f));

  // A used letter cannot be given twice; a removed mount point is gone.
  std::string d;
  ASSERT_TRUE(GetVolumeNameForVolumeMountPoint("D:\\", d));
  SetLastError(kSentinel);
  EXPECT_FALSE(SetVolumeMountPoint("F:\\", d));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  ASSERT_TRUE(DeleteVolumeMountPoint("C:\\Mount\\Extra\\"));
  ASSERT_TRUE(GetVolumePathNamesForVolumeName(name, &names, 100, &needed));
  EXPECT_EQ(names, std::vector<std::string>{"F:\\"});
}

struct VolumeFixture : ::testing::Test {
  MachineScope machine;
  fs::path img;
  std::string name;
  HANDLE h = INVALID_HANDLE_VALUE;

  void Add(bool ntfs, char letter = 'N', DWORD driveType = DRIVE_FIXED) {
    ASSERT_TRUE(EnsureVolumeTable());
    img = machine.path() / "vol.img";
    if (ntfs) {
      ASSERT_TRUE(MakeNtfsImage(img, 8u << 20, "NTVOL", 4096, {{"a.bin", std::string(20000, 'a')}}));
    } else {
      ASSERT_TRUE(MakeFatImage(img, 12, 4u << 20, "FATVOL", {{"A.BIN", std::string(20000, 'a')}}));
    }
    VolumeEntry e;
    e.source = img.string();
    e.driveLetter = letter;
    e.driveType = driveType;
    ASSERT_TRUE(AddVolume(e, &name));
    h = CreateFile(std::string("\\\\.\\") + letter + ":", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  }
  void TearDown() override {
    if (h != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseVolumeHandle(h));
    }
  }
  std::vector<std::uint8_t> Control(DWORD code, std::vector<std::uint8_t> in, DWORD outSize, bool expectOk = true) {
    std::vector<std::uint8_t> out(outSize, 0xCC);
    DWORD got = 0;
    bool ok = DeviceIoControl(h, code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()), out.data(), outSize, &got);
    EXPECT_EQ(ok, expectOk) << std::hex << code << " error " << std::dec << GetLastError();
    out.resize(got);
    return out;
  }
};

TEST_F(VolumeFixture, DeviceAndPartitionControls) {
  Add(false, 'R', DRIVE_REMOVABLE);
  auto num = Control(IOCTL_STORAGE_GET_DEVICE_NUMBER, {}, 12);
  ASSERT_EQ(num.size(), 12u);
  EXPECT_EQ(U32(&num[0]), FILE_DEVICE_DISK);
  EXPECT_EQ(U32(&num[4]), 3u) << "after C:, D: and E:";
  EXPECT_EQ(U32(&num[8]), 1u);

  std::vector<std::uint8_t> query(12, 0);
  auto desc = Control(IOCTL_STORAGE_QUERY_PROPERTY, query, 40);
  ASSERT_EQ(desc.size(), 40u);
  EXPECT_EQ(U32(&desc[28]), BusTypeUsb);
  EXPECT_EQ(desc[10], 1) << "removable media";

  auto part = Control(IOCTL_DISK_GET_PARTITION_INFO_EX, {}, 144);
  ASSERT_EQ(part.size(), 144u);
  EXPECT_EQ(U32(&part[0]), PARTITION_STYLE_MBR);
  EXPECT_EQ(U64(&part[8]), 0u) << "starting offset";
  EXPECT_EQ(U64(&part[16]), 4u << 20);
  EXPECT_EQ(U32(&part[24]), 1u) << "partition number";
  EXPECT_EQ(part[32], 0x01) << "FAT12 partition type";
  EXPECT_EQ(part[34], 1) << "recognized";
  // The older control, which the defragmentation engine falls back on, in its own layout.
  auto old = Control(IOCTL_DISK_GET_PARTITION_INFO, {}, 32);
  ASSERT_EQ(old.size(), 32u);
  EXPECT_EQ(U64(&old[0]), 0u) << "starting offset";
  EXPECT_EQ(U64(&old[8]), 4u << 20);
  EXPECT_EQ(U32(&old[20]), 1u) << "partition number";
  EXPECT_EQ(old[24], 0x01) << "FAT12 partition type";
  EXPECT_EQ(old[26], 1) << "recognized";
  auto len = Control(IOCTL_DISK_GET_LENGTH_INFO, {}, 8);
  EXPECT_EQ(U64(len.data()), 4u << 20);

  SetLastError(kSentinel);
  Control(IOCTL_DISK_GET_PARTITION_INFO_EX, {}, 100, false);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  Control(0x12345678, {}, 8, false);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);

  FILE_FS_DEVICE_INFORMATION info;
  ASSERT_TRUE(QueryVolumeDeviceInformation(h, info));
  EXPECT_EQ(info.Characteristics, FILE_REMOVABLE_MEDIA);
  EXPECT_EQ(GetDriveType("R:\\"), DRIVE_REMOVABLE);
}

TEST_F(VolumeFixture, BitmapControlPagesLikeWindows) {
  Add(false);
  ToolFacts tool = FsckFatFacts(img);
  std::vector<std::uint8_t> start(8, 0);
  auto whole = Control(FSCTL_GET_VOLUME_BITMAP, start, static_cast<DWORD>(16 + (tool.clusters + 7) / 8));
  ASSERT_GE(whole.size(), 16u);
  EXPECT_EQ(U64(&whole[0]), 0u);
  EXPECT_EQ(U64(&whole[8]), tool.clusters);
  std::uint64_t used = 0;
  for (std::uint64_t i = 0; i < tool.clusters; ++i) used += (whole[16 + i / 8] >> (i % 8)) & 1;
  EXPECT_EQ(used, tool.clusters - tool.freeClusters);

  // A 24-byte buffer: the header and 8 bytes, with ERROR_MORE_DATA.
  SetLastError(kSentinel);
  auto part = Control(FSCTL_GET_VOLUME_BITMAP, start, 24, false);
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  ASSERT_EQ(part.size(), 24u);
  EXPECT_EQ(U64(&part[8]), tool.clusters);
  EXPECT_EQ(part[16], whole[16]);

  // The starting cluster is rounded down to a multiple of 8.
  std::vector<std::uint8_t> at13(8, 0);
  at13[0] = 13;
  auto later = Control(FSCTL_GET_VOLUME_BITMAP, at13, 4096);
  EXPECT_EQ(U64(&later[0]), 8u);
  EXPECT_EQ(U64(&later[8]), tool.clusters - 8);
  EXPECT_EQ(later[16], whole[17]);

  std::vector<std::uint8_t> past(8, 0);
  std::uint64_t beyond = tool.clusters;
  std::memcpy(past.data(), &beyond, 8);
  Control(FSCTL_GET_VOLUME_BITMAP, past, 4096, false);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  auto stats = Control(FSCTL_FILESYSTEM_GET_STATISTICS, {}, 56, false);
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  ASSERT_EQ(stats.size(), 56u);
  EXPECT_EQ(stats[0], FILESYSTEM_STATISTICS_TYPE_FAT);
  Control(FSCTL_GET_NTFS_VOLUME_DATA, {}, 96, false);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
}

TEST_F(VolumeFixture, NtfsVolumeDataMatchesNtfsInfo) {
  Add(true);
  ToolFacts tool = NtfsInfoFacts(img);
  auto stats = Control(FSCTL_FILESYSTEM_GET_STATISTICS, {}, 56, false);
  EXPECT_EQ(stats[0], FILESYSTEM_STATISTICS_TYPE_NTFS);
  auto data = Control(FSCTL_GET_NTFS_VOLUME_DATA, {}, 96);
  ASSERT_EQ(data.size(), 96u);
  EXPECT_EQ(U64(&data[16]), tool.clusters);
  EXPECT_EQ(U64(&data[24]), tool.freeClusters);
  EXPECT_EQ(U32(&data[44]), tool.bytesPerCluster);
  EXPECT_EQ(U32(&data[48]), 1024u);
  EXPECT_EQ(std::to_string(U64(&data[64])), FsstatField(img, "First Cluster of MFT"));
  EXPECT_GT(U64(&data[56]), 0u) << "MFT valid data length";

  std::string label, fsName;
  ASSERT_TRUE(GetVolumeInformation("N:\\", &label, nullptr, nullptr, nullptr, &fsName));
  EXPECT_EQ(label, "NTVOL");
  EXPECT_EQ(fsName, "NTFS");
  ULONGLONG total = 0, free = 0;
  ASSERT_TRUE(GetDiskFreeSpaceEx("N:\\", nullptr, &total, &free));
  EXPECT_EQ(total, tool.clusters * tool.bytesPerCluster);
  EXPECT_EQ(free, tool.freeClusters * tool.bytesPerCluster);
}

TEST_F(VolumeFixture, MountManagerReportsLinksOfAVolume) {
  Add(false, 'M');
  HANDLE mm = CreateFile("\\\\.\\MountPointManager", 0, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
  ASSERT_NE(mm, INVALID_HANDLE_VALUE);
  std::string link = "\\??\\" + name.substr(4, 44);
  auto wide = Utf8ToUtf16LEBytes(link);
  std::vector<std::uint8_t> in(24 + wide.size(), 0);
  in[0] = 24;
  in[4] = static_cast<std::uint8_t>(wide.size());
  std::copy(wide.begin(), wide.end(), in.begin() + 24);

  std::vector<std::uint8_t> out(16, 0);
  DWORD got = 0;
  SetLastError(kSentinel);
  EXPECT_FALSE(DeviceIoControl(mm, IOCTL_MOUNTMGR_QUERY_POINTS, in.data(), static_cast<DWORD>(in.size()), out.data(), 16, &got));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  std::uint32_t total = U32(&out[0]);
  ASSERT_GT(total, 16u);
  out.assign(total, 0);
  ASSERT_TRUE(DeviceIoControl(mm, IOCTL_MOUNTMGR_QUERY_POINTS, in.data(), static_cast<DWORD>(in.size()), out.data(), total, &got));
  ASSERT_EQ(U32(&out[4]), 2u);
  std::vector<std::string> links;
  for (int i = 0; i < 2; ++i) {
    const std::uint8_t* e = &out[8 + 24 * i];
    std::uint32_t off = U32(e);
    std::uint16_t len = static_cast<std::uint16_t>(e[4] | (e[5] << 8));
    ASSERT_LE(off + len, total);
    links.push_back(*Utf16LEBytesToUtf8(&out[off], len));
    std::uint32_t devOff = U32(e + 16);
    std::uint16_t devLen = static_cast<std::uint16_t>(e[20] | (e[21] << 8));
    EXPECT_EQ(Utf16LEBytesToUtf8(&out[devOff], devLen)->substr(0, 22), "\\Device\\HarddiskVolume");
  }
  EXPECT_EQ(links, (std::vector<std::string>{link, "\\DosDevices\\M:"}));
  EXPECT_TRUE(CloseVolumeHandle(mm));
}

TEST_F(VolumeFixture, DamagedImageGivesUnrecognizedVolume) {
  Add(true);
  {
    std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0x40);
    f.put(0);  // file record size
  }
  SetLastError(kSentinel);
  EXPECT_FALSE(GetVolumeInformation("N:\\", nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_UNRECOGNIZED_VOLUME);
  EXPECT_NE(GetVolumeDiagnostic().find("file record size"), std::string::npos) << GetVolumeDiagnostic();
}

TEST(Volumes, DataAccessNeedsAnElevatedAdministrator) {
  if (ChildRole() == "standard") {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) std::exit(3);
    HANDLE h = CreateFile("\\\\.\\D:", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
    if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED) return std::exit(1);
    h = CreateFile("\\\\.\\D:", GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING, 0);
    if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED) return std::exit(4);
    h = CreateFile("\\\\.\\D:", FILE_READ_ATTRIBUTES, FILE_SHARE_READ, OPEN_EXISTING, 0);
    if (h == INVALID_HANDLE_VALUE) return std::exit(2);
    std::exit(0);
  }
  if (!ChildRole().empty()) GTEST_SKIP();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to a standard user";
  MachineScope machine;
  ASSERT_TRUE(EnsureVolumeTable());
  fs::permissions(machine.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(machine.path() / "machine", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  HANDLE h = CreateFile("\\\\.\\D:", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseVolumeHandle(h);
  // An image volume is writable for an elevated administrator; the system's folder volume is not.
  h = CreateFile("\\\\.\\D:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING, 0);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  CloseVolumeHandle(h);
  SetLastError(kSentinel);
  EXPECT_EQ(CreateFile("\\\\.\\C:", GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_WRITE_PROTECT);
  EXPECT_EQ(RunSelfAsChild(CurrentTestName(), "standard"), 0);
}

// A volume's data is an administrator's to read, on the caller's token: a thread impersonating a
// sudo member (filtered token) or a standard user is refused, while its attributes stay open.
TEST(Volumes, OnlyAnAdministratorsTokenReadsAVolume) {
  constexpr unsigned kSudoMember = 1, kStandard = 65534;
  MachineScope machine;
  ASSERT_TRUE(EnsureVolumeTable());
  security_detail::SetSudoMembersForTest(std::vector<unsigned>{kSudoMember});
  struct Row {
    unsigned uid;
    DWORD error;
  } const rows[] = {{0, ERROR_SUCCESS}, {kSudoMember, ERROR_ACCESS_DENIED}, {kStandard, ERROR_ACCESS_DENIED}};
  for (const Row& r : rows) {
    ASSERT_TRUE(ImpersonateHostUser(r.uid));
    SetLastError(kSentinel);
    HANDLE h = CreateFile("\\\\.\\D:", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
    EXPECT_EQ(h == INVALID_HANDLE_VALUE ? GetLastError() : DWORD(ERROR_SUCCESS), r.error) << "uid " << r.uid;
    if (h != INVALID_HANDLE_VALUE) CloseVolumeHandle(h);
    h = CreateFile("\\\\.\\D:", FILE_READ_ATTRIBUTES, FILE_SHARE_READ, OPEN_EXISTING, 0);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << "uid " << r.uid;
    if (h != INVALID_HANDLE_VALUE) CloseVolumeHandle(h);
    RevertToSelf();
  }
  security_detail::SetSudoMembersForTest(std::nullopt);
}

// The table's lock is its owner's alone: a standard user holding every lock it can open does not
// keep root from changing the table.
TEST(Volumes, AnotherAccountHoldingEveryLockItCanOpenDoesNotHoldUpAChange) {
  if (ChildRole() == kLockHolderRole) HoldEveryLockItCanOpen(win::machine::Folder());
  if (!ChildRole().empty()) GTEST_SKIP();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to a standard user";
  MachineScope machine;
  ASSERT_TRUE(EnsureVolumeTable());  // takes the lock, so its file exists from here on
  fs::permissions(machine.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EQ(fs::status(machine.path() / "machine" / "run" / "storage.lock").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(machine.path() / "machine" / "storage").permissions(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
  LockHolder holder;
  ASSERT_GE(holder.held(), 0) << "the standard user's child did not report";
  auto changed = std::async(std::launch::async, [] {
    return DeleteVolumeMountPoint("D:\\") ? DWORD(ERROR_SUCCESS) : GetLastError();
  });
  bool const finished = FinishesWhileHeld(changed);
  EXPECT_EQ(holder.Release(), 0);
  EXPECT_TRUE(finished) << "the change waited on a lock another account holds";
  EXPECT_EQ(changed.get(), DWORD(ERROR_SUCCESS));
  std::string d;
  SetLastError(kSentinel);
  EXPECT_FALSE(GetVolumeNameForVolumeMountPoint("D:\\", d));
}

TEST(DeviceEvents, ArrivalAndRemovalFromThisAndAnotherProcess) {
  if (ChildRole() == "adder") {
    VolumeEntry e;
    e.source = std::getenv("IMAGE");
    e.driveLetter = 'K';
    std::exit(AddVolume(e) ? 0 : 1);
  }
  if (!ChildRole().empty()) GTEST_SKIP();
  MachineScope machine;
  ASSERT_TRUE(EnsureVolumeTable());
  fs::path img = machine.path() / "ev.img";
  ASSERT_TRUE(MakeFatImage(img, 12, 2u << 20, "EV"));

  std::mutex m;
  std::condition_variable cv;
  std::vector<DeviceVolumeEvent> events;
  HANDLE reg = RegisterDeviceNotification([&](const DeviceVolumeEvent& e) {
    std::lock_guard lock(m);
    events.push_back(e);
    cv.notify_all();
  });
  ASSERT_NE(reg, nullptr);
  auto waitFor = [&](std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return events.size() >= n; });
  };

  VolumeEntry e;
  e.source = img.string();
  e.driveLetter = 'J';
  std::string name;
  ASSERT_TRUE(AddVolume(e, &name));
  ASSERT_TRUE(waitFor(1));
  {
    std::lock_guard lock(m);
    EXPECT_EQ(events[0].eventType, DBT_DEVICEARRIVAL);
    EXPECT_EQ(events[0].volumeName, name);
    EXPECT_EQ(events[0].unitMask, 1u << ('J' - 'A'));
    auto bytes = events[0].BroadcastBytes();
    ASSERT_EQ(bytes.size(), 18u);
    EXPECT_EQ(U32(&bytes[0]), 18u);
    EXPECT_EQ(U32(&bytes[4]), DBT_DEVTYP_VOLUME);
    EXPECT_EQ(U32(&bytes[12]), 1u << ('J' - 'A'));
  }
  ASSERT_TRUE(RemoveVolume(name));
  ASSERT_TRUE(waitFor(2));
  {
    std::lock_guard lock(m);
    EXPECT_EQ(events[1].eventType, DBT_DEVICEREMOVECOMPLETE);
    EXPECT_EQ(events[1].volumeName, name);
  }
  ASSERT_EQ(RunSelfAsChild(CurrentTestName(), "adder", {{"IMAGE", img.string()}}), 0);
  ASSERT_TRUE(waitFor(3));
  {
    std::lock_guard lock(m);
    EXPECT_EQ(events[2].eventType, DBT_DEVICEARRIVAL);
    EXPECT_EQ(events[2].unitMask, 1u << ('K' - 'A'));
  }
  EXPECT_TRUE(UnregisterDeviceNotification(reg));
  SetLastError(kSentinel);
  EXPECT_FALSE(UnregisterDeviceNotification(reg));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace

// A volume image holds the volume's every byte, a deleted file's too: like a disk device, only its
// owner reads it, whether the machine made it or an administrator attached it.
class VolumeImageAccess : public MachineTest {};

TEST_F(VolumeImageAccess, OnlyTheOwnerReadsAVolumeImage) {
  const fs::path storage = MachinePath() / "storage";
  const char* const images[] = {"volume_d.img", "volume_e.img", "attached.img"};
  if (ChildRole() == "standard") {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      std::exit(3);
    for (const char* name : images) {
      const int fd = ::open((storage / name).c_str(), O_RDONLY);
      if (fd >= 0 || errno != EACCES) std::exit(1);
    }
    std::exit(0);
  }
  ASSERT_TRUE(EnsureVolumeTable());
  // An image an administrator attaches, left readable by all as a copy leaves it.
  fs::copy_file(storage / "volume_d.img", storage / "attached.img");
  fs::permissions(storage / "attached.img", fs::perms(0644));
  VolumeEntry entry;
  entry.source = (storage / "attached.img").string();
  entry.driveLetter = 'F';
  ASSERT_TRUE(AddVolume(entry)) << GetLastError();
  for (const char* name : images) {
    struct stat st {};
    ASSERT_EQ(::stat((storage / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    EXPECT_EQ(st.st_uid, ::geteuid()) << name;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to a standard user";
  EXPECT_EQ(RunSelfAsChild(CurrentTestName(), "standard"), 0);
}
