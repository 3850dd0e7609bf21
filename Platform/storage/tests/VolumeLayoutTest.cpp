// Where a volume lies: a floppy's drive geometry, and volumes inside partitioned disk images.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/storage/FileSystemReader.h"
#include "Platform/storage/Storage.h"
#include "Platform/storage/StorageInternal.h"
#include "Platform/storage/VolumeFiles.h"
#include "Platform/security/SecurityInternal.h"
#include "Platform/security/Token.h"
#include "Platform/storage/tests/ImageTools.h"

namespace fs = std::filesystem;
using namespace win;
using namespace win::storage;
using namespace zelvo::test;

namespace {

template <class T>
T At(const std::vector<std::uint8_t>& b, std::size_t offset) {
  T v{};
  std::memcpy(&v, b.data() + offset, sizeof v);
  return v;
}

std::vector<std::uint8_t> Control(HANDLE h, DWORD code, DWORD outSize) {
  std::vector<std::uint8_t> out(outSize, 0xCC);
  DWORD got = 0;
  bool ok = DeviceIoControl(h, code, nullptr, 0, out.data(), outSize, &got);
  EXPECT_TRUE(ok) << std::hex << code << " error " << std::dec << GetLastError();
  out.resize(ok ? got : 0);
  return out;
}

TEST(DriveGeometry, FloppiesGiveTheirFormatsGeometryAndDisksATranslatedOne) {
  MachineScope machine;
  ASSERT_TRUE(EnsureVolumeTable());
  struct Case {
    const char* name;
    std::uint64_t bytes;
    bool floppy;
    DWORD mediaType;
    std::uint64_t cylinders;
    DWORD heads, sectors;
  } cases[] = {
      {"1.44 MB floppy", 1474560, true, F3_1Pt44_512, 80, 2, 18},
      {"720 KB floppy", 737280, true, F3_720_512, 80, 2, 9},
      {"2.88 MB floppy", 2949120, true, F3_2Pt88_512, 80, 2, 36},
      {"1.2 MB floppy", 1228800, true, F5_1Pt2_512, 80, 2, 15},
      {"20 MiB disk", 20u << 20, false, FixedMedia, (20u << 20) / (255 * 63 * 512), 255, 63},
  };
  char letter = 'P';
  for (const Case& c : cases) {
    fs::path img = machine.path() / (std::to_string(c.bytes) + ".img");
    ASSERT_TRUE(MakeFatImage(img, 12, c.bytes, "GEO")) << c.name;
    VolumeEntry entry;
    entry.source = img.string();
    entry.driveLetter = letter;
    entry.floppy = c.floppy;
    entry.driveType = c.floppy ? DRIVE_REMOVABLE : DRIVE_FIXED;
    ASSERT_TRUE(AddVolume(entry)) << c.name;
    HANDLE h = CreateFile(std::string("\\\\.\\") + letter++ + ":", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          OPEN_EXISTING, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << c.name << ": " << GetLastError();
    auto g = Control(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, 24);
    ASSERT_EQ(g.size(), 24u) << c.name;
    EXPECT_EQ(At<std::uint64_t>(g, 0), c.cylinders) << c.name;
    EXPECT_EQ(At<DWORD>(g, 8), c.mediaType) << c.name;
    EXPECT_EQ(At<DWORD>(g, 12), c.heads) << c.name;
    EXPECT_EQ(At<DWORD>(g, 16), c.sectors) << c.name;
    EXPECT_EQ(At<DWORD>(g, 20), 512u) << c.name;
    if (c.floppy) {
      EXPECT_EQ(c.cylinders * c.heads * c.sectors * 512, c.bytes) << c.name << ": the geometry covers the disk";
    }
    EXPECT_TRUE(CloseVolumeHandle(h));
  }
}

TEST(VolumeTableOffsets, TablesWrittenBeforeTheOffsetColumnStillRead) {
  MachineScope machine;
  ASSERT_TRUE(EnsureVolumeTable());
  std::vector<VolumeEntry> before;
  ASSERT_TRUE(GetVolumeTable(before));
  ASSERT_EQ(before.size(), 3u);  // C:, D:, E:
  // The table as the machine wrote it before: eight columns.
  {
    std::ofstream old(StorageFolder() / "volumes.tsv", std::ios::trunc);
    old << "# volume\tkind\tdrive type\tfloppy\tletter\tdevice number\tsource\tmounted folders\n";
    for (const auto& v : before)
      old << v.volumeName << "\t" << (v.kind == VolumeEntry::Kind::Folder ? "folder" : "image") << "\t3\t0\t"
          << v.driveLetter << "\t" << v.deviceNumber << "\t" << v.source << "\t\n";
  }
  std::vector<VolumeEntry> read;
  ASSERT_TRUE(GetVolumeTable(read)) << GetLastError();
  ASSERT_EQ(read.size(), 3u);
  for (const auto& v : read) EXPECT_EQ(v.offset, 0u) << v.volumeName;
  std::string label;
  EXPECT_TRUE(GetVolumeInformation("D:\\", &label, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(label, "DATA");
  // The next change writes the offsets, and they read back.
  fs::path img = machine.path() / "later.img";
  ASSERT_TRUE(MakeFatImage(img, 12, 2u << 20, "LATER"));
  VolumeEntry entry;
  entry.source = img.string();
  entry.driveLetter = 'L';
  ASSERT_TRUE(AddVolume(entry));
  ASSERT_TRUE(GetVolumeTable(read));
  ASSERT_EQ(read.size(), 4u);
  EXPECT_EQ(read[3].offset, 0u);
}

TEST(PartitionedImages, VolumesInsidePartitionsReadThroughEveryPath) {
  MachineScope machine;
  ASSERT_TRUE(EnsureVolumeTable());
  fs::path fat = machine.path() / "fat.img", ntfs = machine.path() / "ntfs.img";
  ASSERT_TRUE(MakeFatImage(fat, 16, 20u << 20, "INPART", {{"HELLO.TXT", "hello from partition two"}}));
  ASSERT_TRUE(MakeNtfsImage(ntfs, 8u << 20, "NTPART", 4096, {{"note.txt", "ntfs in partition three"}}));
  ToolFacts fatTool = FsckFatFacts(fat);
  struct Case {
    const char* table;
    const char* empty;  // sfdisk's type of a partition holding no volume
    const char* data;   // and of the two data partitions
  } cases[] = {{"dos", "83", "7"}, {"gpt", "L", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"}};
  char letter = 'P';
  for (const Case& c : cases) {
    fs::path disk = machine.path() / (std::string(c.table) + ".img");
    std::vector<std::uint64_t> offsets;
    ASSERT_TRUE(MakePartitionedImage(disk, c.table, {{2048, c.empty, {}}, {40960, c.data, fat}, {16384, c.data, ntfs}}, &offsets))
        << c.table;
    auto src = OpenFileSource(disk.string());
    std::vector<Partition> partitions;
    FsError e = ReadPartitionTable(*src, partitions);
    ASSERT_FALSE(e) << c.table << ": " << e.message;
    ASSERT_EQ(partitions.size(), 3u) << c.table;
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(partitions[i].number, i + 1) << c.table;
      EXPECT_EQ(partitions[i].offset, offsets[i]) << c.table;
    }
    EXPECT_EQ(partitions[1].length, 40960u * 512) << c.table;

    for (std::size_t part : {1, 2}) {
      VolumeEntry entry;
      entry.source = disk.string();
      entry.driveLetter = letter;
      entry.offset = offsets[part];
      ASSERT_TRUE(AddVolume(entry)) << c.table;
      std::string const root = std::string(1, letter) + ":\\", what = std::string(c.table) + " partition " + root;
      std::string label;
      ASSERT_TRUE(GetVolumeInformation(root, &label, nullptr, nullptr, nullptr, nullptr)) << what << GetVolumeDiagnostic();
      EXPECT_EQ(label, part == 1 ? "INPART" : "NTPART") << what;
      // The file calls read the volume's files through the same offset.
      std::shared_ptr<const VolumeFiles> files;
      std::string inside;
      ASSERT_TRUE(ImageVolumeForPath(root, files, inside)) << what;
      ASSERT_TRUE(files) << what << ": " << GetVolumeDiagnostic();
      VolumeFileEntry file;
      std::string const name = part == 1 ? "HELLO.TXT" : "note.txt";
      ASSERT_EQ(files->Stat(name, file), ERROR_SUCCESS) << what;
      std::string text(file.size, '\0');
      std::size_t got = 0;
      ASSERT_EQ(files->Read(file.fileId, 0, text.data(), text.size(), got), ERROR_SUCCESS) << what;
      EXPECT_EQ(text, part == 1 ? "hello from partition two" : "ntfs in partition three") << what;
      // A volume handle and its controls see the partition, not the disk.
      HANDLE h = CreateFile("\\\\.\\" + root.substr(0, 2), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
      ASSERT_NE(h, INVALID_HANDLE_VALUE) << what << ": " << GetLastError();
      auto info = Control(h, IOCTL_DISK_GET_PARTITION_INFO_EX, 144);
      ASSERT_EQ(info.size(), 144u) << what;
      EXPECT_EQ(At<std::uint64_t>(info, 8), offsets[part]) << what << ": starting offset";
      if (part == 1) {
        ULONGLONG free = 0, total = 0, totalFree = 0;
        ASSERT_TRUE(GetDiskFreeSpaceEx(root, &free, &total, &totalFree)) << what;
        EXPECT_EQ(total, fatTool.clusters * fatTool.bytesPerCluster) << what;
        EXPECT_EQ(totalFree, fatTool.freeClusters * fatTool.bytesPerCluster) << what;
        std::vector<std::uint8_t> in(8, 0), bitmap(16 + fatTool.clusters / 8 + 1);
        DWORD got = 0;
        ASSERT_TRUE(DeviceIoControl(h, FSCTL_GET_VOLUME_BITMAP, in.data(), 8, bitmap.data(),
                                    static_cast<DWORD>(bitmap.size()), &got)) << what << ": " << GetLastError();
        EXPECT_EQ(At<std::uint64_t>(bitmap, 8), fatTool.clusters) << what;
      }
      EXPECT_TRUE(CloseVolumeHandle(h));
      ++letter;
    }
  }
}

TEST(PartitionedImages, DamagedTablesGiveClearErrors) {
  std::vector<std::uint8_t> disk(64 * 512, 0);
  auto slot = [&](int i, std::uint8_t type, std::uint32_t first, std::uint32_t sectors) {
    std::uint8_t* s = &disk[446 + 16 * i];
    s[4] = type;
    std::memcpy(s + 8, &first, 4);
    std::memcpy(s + 12, &sectors, 4);
  };
  disk[510] = 0x55;
  disk[511] = 0xAA;
  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* message;
  } cases[] = {
      {"a partition past the disk", [&] { slot(0, 0x0C, 8, 1000); }, "reaches past the disk"},
      {"a status byte no MBR has", [&] { disk[446] = 0x12; }, "holds no MBR"},
      {"no partitions", [] {}, "no partitions"},
      {"protective MBR without a GPT", [&] { slot(0, 0xEE, 1, 63); }, "without a GPT header"},
      {"GPT with entries of a huge size",
       [&] {
         slot(0, 0xEE, 1, 63);
         std::memcpy(&disk[512], "EFI PART", 8);
         std::uint32_t size = 0x10000000;
         std::memcpy(&disk[512 + 84], &size, 4);
       },
       "out of range"},
  };
  std::vector<std::uint8_t> const clean = disk;
  for (const Case& c : cases) {
    disk = clean;
    c.damage();
    std::vector<Partition> partitions;
    FsError e = ReadPartitionTable(MemorySource(disk), partitions);
    EXPECT_NE(e.message.find(c.message), std::string::npos) << c.name << " gave \"" << e.message << "\"";
  }
}

}  // namespace

// The disk of a partitioned image shows each volume at its offset, and raw sector writes reach a
// volume only when it is marked writable, through an administrator's handle.
TEST(RawSectors, DisksShowTheirVolumesAtTheirOffsetsAndOnlyWritableVolumesAreWritten) {
  MachineScope machine;
  ASSERT_TRUE(EnsureVolumeTable());
  fs::path fat = machine.path() / "fat.img", disk = machine.path() / "disk.img";
  ASSERT_TRUE(MakeFatImage(fat, 16, 20u << 20, "RAWPART"));
  std::vector<std::uint64_t> offsets;
  ASSERT_TRUE(MakePartitionedImage(disk, "dos", {{2048, "83", {}}, {40960, "7", fat}}, &offsets));
  VolumeEntry entry;
  entry.source = disk.string();
  entry.driveLetter = 'R';
  entry.offset = offsets[1];
  ASSERT_TRUE(AddVolume(entry));
  std::vector<VolumeEntry> table;
  ASSERT_TRUE(GetVolumeTable(table));
  DWORD const number = table.back().deviceNumber;
  std::string const diskPath = "\\\\.\\PhysicalDrive" + std::to_string(number);

  auto readAt = [](HANDLE h, std::uint64_t offset) {
    std::vector<std::uint8_t> b(512, 0xCC);
    DWORD got = 0;
    EXPECT_TRUE(SetFilePointerEx(h, static_cast<LONGLONG>(offset), nullptr, FILE_BEGIN));
    EXPECT_TRUE(ReadFile(h, b.data(), 512, &got)) << GetLastError();
    EXPECT_EQ(got, 512u);
    return b;
  };
  HANDLE d = CreateFile(diskPath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
  ASSERT_NE(d, INVALID_HANDLE_VALUE) << GetLastError();
  HANDLE v = CreateFile("\\\\.\\R:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
  ASSERT_NE(v, INVALID_HANDLE_VALUE) << GetLastError();
  auto const boot = readAt(v, 0);
  EXPECT_EQ(readAt(d, offsets[1]), boot) << "the volume's boot sector, seen through its disk";
  EXPECT_EQ(readAt(d, 0)[510], 0x55) << "the disk's own sector 0 holds the partition table";
  auto geometry = Control(d, IOCTL_DISK_GET_DRIVE_GEOMETRY, 24);
  ASSERT_EQ(geometry.size(), 24u);
  EXPECT_EQ(At<DWORD>(geometry, 20), 512u);
  CloseVolumeHandle(d);
  CloseVolumeHandle(v);
  SetLastError(0);
  EXPECT_EQ(CreateFile("\\\\.\\PhysicalDrive97", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));

  std::vector<std::uint8_t> pattern(1024, 0xA5);
  auto tryWrite = [&](const std::string& path, std::uint64_t offset) {
    HANDLE h = CreateFile(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    DWORD written = 0;
    SetFilePointerEx(h, static_cast<LONGLONG>(offset), nullptr, FILE_BEGIN);
    DWORD const rc = WriteFile(h, pattern.data(), 1024, &written) ? DWORD(ERROR_SUCCESS) : GetLastError();
    CloseVolumeHandle(h);
    return rc;
  };
  // Not marked writable: refused, and nothing changes.
  EXPECT_EQ(tryWrite("\\\\.\\R:", 4096), DWORD(ERROR_WRITE_PROTECT));
  EXPECT_EQ(tryWrite(diskPath, offsets[1] + 4096), DWORD(ERROR_WRITE_PROTECT));
  // Marked writable: the volume's sectors are written at its offset, through either path.
  ASSERT_TRUE(RemoveVolume(table.back().volumeName));
  entry.writable = true;
  ASSERT_TRUE(AddVolume(entry));
  EXPECT_EQ(tryWrite("\\\\.\\R:", 8192), DWORD(ERROR_SUCCESS));
  std::vector<std::uint8_t> back(1024);
  {
    std::ifstream in(disk, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offsets[1] + 8192));
    in.read(reinterpret_cast<char*>(back.data()), 1024);
  }
  EXPECT_EQ(back, pattern);
  ASSERT_TRUE(GetVolumeTable(table));
  EXPECT_TRUE(table.back().writable) << "the mark is kept in the table";
  // A standard account and a sudo member's filtered token are refused the write.
  constexpr unsigned kSudoMember = 1, kStandard = 65534;
  security_detail::SetSudoMembersForTest(std::vector<unsigned>{kSudoMember});
  for (unsigned uid : {kSudoMember, kStandard}) {
    ASSERT_TRUE(ImpersonateHostUser(uid));
    EXPECT_EQ(tryWrite("\\\\.\\R:", 8192), DWORD(ERROR_ACCESS_DENIED)) << "uid " << uid;
    RevertToSelf();
  }
  security_detail::SetSudoMembersForTest(std::nullopt);
  // A write past the end writes nothing; one not in whole sectors is refused.
  HANDLE h = CreateFile("\\\\.\\R:", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD written = 7;
  ASSERT_TRUE(SetFilePointerEx(h, 0, nullptr, FILE_END));
  EXPECT_TRUE(WriteFile(h, pattern.data(), 512, &written));
  EXPECT_EQ(written, 0u);
  EXPECT_FALSE(WriteFile(h, pattern.data(), 100, &written));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  CloseVolumeHandle(h);
}
