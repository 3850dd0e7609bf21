// FSCTL_MOVE_FILE on FAT image volumes: what Windows answers, and a move that loses nothing
// whenever and however the process ends. Every image is checked with mtools and fsck.fat.
#include <gtest/gtest.h>

#include <fstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>


#include "Platform/core/MachineFolder.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/kernel/Handles.h"
#include "Platform/storage/FileSystemRecords.h"
#include "Platform/storage/Storage.h"
#include "Platform/storage/VolumeFiles.h"
#include "Platform/storage/VolumeMoves.h"
#include "Platform/storage/tests/ImageTools.h"
#include "Platform/storage/tests/MoveTools.h"
#include "tools/testsupport/HostCallFaults.h"
#include "tools/testsupport/TestSupport.h"

namespace fs = std::filesystem;
using namespace win;
using namespace zelvo::test;

namespace {

// The clusters `before` had, with the window [vcn, vcn + count) now at `lcn`.
std::vector<std::uint32_t> Moved(std::vector<std::uint32_t> before, std::int64_t vcn, std::int64_t lcn, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) before[vcn + i] = static_cast<std::uint32_t>(lcn + 2 + i);
  return before;
}

class FatMoves : public ::testing::TestWithParam<FatShape> {
 protected:
  void SetUp() override {
    if (!ChildRole().empty()) return;
    ASSERT_TRUE(EnsureVolumeTable());
    ASSERT_TRUE(volume.Make(machine.path() / "moves.img", GetParam(), 'F'));
    free = volume.FreeLcnAfterAll(64);
    ASSERT_GT(free, 0);
  }

  std::string Name(const std::string& file) const { return volume.Drive() + "\\" + file; }

  // BIG.BIN, of 4 MiB and 64 KiB, and NEXT.BIN, of 64 KiB, added after every other file; their bytes.
  void AddLargeFiles(std::string& big, std::string& next) {
    fs::path const src = machine.path() / "big-src";
    fs::create_directories(src);
    big.assign((4u << 20) + (64u << 10), '\0');
    next.assign(64u << 10, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
    for (std::size_t i = 0; i < next.size(); ++i) next[i] = static_cast<char>(i * 13 + 5);
    std::ofstream(src / "BIG.BIN", std::ios::binary) << big;
    std::ofstream(src / "NEXT.BIN", std::ios::binary) << next;
    int exit = -1;
    RunCapture({"mcopy", "-i", volume.Image().string(), (src / "BIG.BIN").string(), (src / "NEXT.BIN").string(), "::/"},
               &exit, true);
    ASSERT_EQ(exit, 0);
  }

  // Whether the volume's bitmap, as the handle `v` answers it, has `cluster` in use.
  static bool Used(HANDLE v, std::uint32_t cluster) {
    std::vector<BYTE> in(8, 0), out(1 << 16);
    DWORD got = 0;
    DeviceIoControl(v, FSCTL_GET_VOLUME_BITMAP, in.data(), 8, out.data(), static_cast<DWORD>(out.size()), &got);
    std::uint32_t const lcn = cluster - 2;
    return got > 16 + lcn / 8 && ((out[16 + lcn / 8] >> (lcn % 8)) & 1) != 0;
  }

  // Windows anywhere in files and a folder, each to free clusters of its own.
  struct Window {
    const char* name;
    const char* file;
    bool folder;
    std::int64_t vcn;
    std::uint32_t count;
    std::int64_t lcn;
  };
  std::vector<Window> Windows() const {
    return {
        {"a file's first clusters, across its two pieces", "D.BIN", false, 2, 4, free},
        {"a file's start (its folder entry re-pointed)", "D.BIN", false, 0, 2, free + 10},
        {"a file's middle", "A.BIN", false, 1, 2, free + 20},
        {"a file's last cluster", "C.BIN", false, 4, 1, free + 30},
        {"a folder's second cluster", "DIR", true, 1, 1, free + 40},
    };
  }

  MachineScope machine;
  FragmentedFat volume;
  std::int64_t free = 0;
};

INSTANTIATE_TEST_SUITE_P(Fat, FatMoves, ::testing::ValuesIn(kFatShapes),
                         [](const auto& info) { return std::string(info.param.name); });

// A window anywhere in a file or folder moves to free clusters; every file still reads as it was
// and fsck.fat finds nothing once the handle is closed.
TEST_P(FatMoves, AWindowMovesAndEveryFileStaysWhole) {
  HANDLE v = OpenVolume(volume.Drive(), GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(v, INVALID_HANDLE_VALUE) << GetLastError();
  for (const Window& r : Windows()) {
    std::vector<std::uint32_t> const before = volume.Clusters(r.file);
    HANDLE f = OpenOnVolume(Name(r.file), r.folder);
    ASSERT_NE(f, INVALID_HANDLE_VALUE) << r.name;
    EXPECT_EQ(MoveClusters(v, f, r.vcn, r.lcn, r.count), DWORD(ERROR_SUCCESS)) << r.name;
    EXPECT_EQ(volume.Clusters(r.file), Moved(before, r.vcn, r.lcn, r.count)) << r.name;
    CloseHandle(f);
  }
  CloseHandle(v);
  EXPECT_EQ(volume.Check(), "");
}

// While a handle's moves hold the image locked, its paths are answered without a look at the
// image file; another image renamed into its place is still what the paths reach at once, and the
// moves carry on into the file they hold.
TEST_P(FatMoves, AnImageRenamedOverTheOneMovesHoldIsWhatPathsReach) {
  HANDLE v = OpenVolume(volume.Drive(), GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(v, INVALID_HANDLE_VALUE) << GetLastError();
  HANDLE f = OpenOnVolume(Name("A.BIN"), false);
  ASSERT_NE(f, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_EQ(MoveClusters(v, f, 1, free + 20, 2), DWORD(ERROR_SUCCESS));
  CloseHandle(f);
  // Asked twice: the second call is answered from what the first left (the view of the held image).
  for (int ask = 0; ask < 2; ++ask) EXPECT_NE(GetFileAttributes(Name("A.BIN")), INVALID_FILE_ATTRIBUTES) << GetLastError();
  fs::path const other = machine.path() / "other.img";
  ASSERT_TRUE(MakeFatImage(other, 12, 4u << 20, "OTHER", {{"OTHER.TXT", "other"}}));
  fs::path const held = machine.path() / "held.img";
  fs::create_hard_link(volume.Image(), held);  // the moves' file, to check once they are done
  fs::rename(other, volume.Image());
  EXPECT_NE(GetFileAttributes(Name("OTHER.TXT")), INVALID_FILE_ATTRIBUTES) << GetLastError();
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(GetFileAttributes(Name("A.BIN")), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  CloseHandle(v);
  fs::rename(held, volume.Image());
  EXPECT_EQ(volume.Check(), "");
}

// While moves hold the image, a path is answered from the view its last call was given until
// the moves write the image: then from the view those writes refreshed.
TEST_P(FatMoves, AViewAskedWhileMovesHoldTheImageFollowsTheirWrites) {
  HANDLE v = OpenVolume(volume.Drive(), GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(v, INVALID_HANDLE_VALUE) << GetLastError();
  auto move = [&](std::uint64_t lcn) {
    HANDLE f = OpenOnVolume(Name("A.BIN"), false);
    if (f == INVALID_HANDLE_VALUE) return GetLastError();
    DWORD const rc = MoveClusters(v, f, 1, lcn, 2);
    CloseHandle(f);
    return rc != ERROR_SUCCESS ? rc : FlushFileBuffers(v) ? DWORD(ERROR_SUCCESS) : GetLastError();  // written
  };
  auto lcnOfVcn1 = [&](const std::shared_ptr<const storage::VolumeFiles>& view) {
    storage::VolumeFileEntry e;
    storage::VolumeStream data;
    if (view->Stat("A.BIN", e) || view->Stream(e.fileId, "", data)) return std::int64_t(-2);
    for (const storage::Run& r : data.runs)
      if (r.vcn <= 1 && 1 < r.vcn + r.length) return r.lcn + std::int64_t(1 - r.vcn);
    return std::int64_t(-3);
  };
  ASSERT_EQ(move(free + 20), DWORD(ERROR_SUCCESS));
  std::shared_ptr<const storage::VolumeFiles> first, second, after;
  std::string inside;
  ASSERT_TRUE(storage::ImageVolumeForPath(Name("A.BIN"), first, inside));
  ASSERT_TRUE(storage::ImageVolumeForPath(Name("A.BIN"), second, inside));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second, first);
  EXPECT_EQ(lcnOfVcn1(second), std::int64_t(free + 20));
  ASSERT_EQ(move(free + 30), DWORD(ERROR_SUCCESS));
  ASSERT_TRUE(storage::ImageVolumeForPath(Name("A.BIN"), after, inside));
  ASSERT_TRUE(after);
  EXPECT_NE(after, second) << "the view from before the writes was given again";
  EXPECT_EQ(lcnOfVcn1(after), std::int64_t(free + 30));
  CloseHandle(v);
  EXPECT_EQ(volume.Check(), "");
}

// Names in a folder are looked up through what the volume's view keeps of the folder: a file
// whose entry moved with the folder's cluster still opens by its name and reads as itself.
TEST_P(FatMoves, AFileOpensByNameAfterItsFolderEntryMoved) {
  std::shared_ptr<const storage::VolumeFiles> view;
  std::string inside;
  ASSERT_TRUE(storage::ImageVolumeForPath(Name("DIR"), view, inside));
  ASSERT_TRUE(view);
  std::vector<storage::VolumeFileEntry> entries;
  ASSERT_EQ(view->List("DIR", entries), DWORD(ERROR_SUCCESS));
  ASSERT_FALSE(entries.empty());
  storage::VolumeFileEntry const last = entries.back();  // in the folder's second cluster
  std::string const expected = "entry " + last.name.substr(15, last.name.size() - 19);
  auto read = [&](const std::string& name) {
    HANDLE f = CreateFile(Name("DIR\\" + name), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
    if (f == INVALID_HANDLE_VALUE) return std::string("open fails: ") + std::to_string(GetLastError());
    char buffer[64] = {};
    DWORD got = 0;
    bool const ok = ReadFile(f, buffer, sizeof buffer, &got);
    CloseHandle(f);
    return ok ? std::string(buffer, got) : std::string("read fails");
  };
  ASSERT_EQ(read(last.name), expected);
  ASSERT_EQ(read(entries.front().name), "entry 0");
  HANDLE v = OpenVolume(volume.Drive(), GENERIC_READ | GENERIC_WRITE);
  HANDLE dir = OpenOnVolume(Name("DIR"), true);
  ASSERT_NE(v, INVALID_HANDLE_VALUE);
  ASSERT_NE(dir, INVALID_HANDLE_VALUE);
  ASSERT_EQ(MoveClusters(v, dir, 1, free + 40, 1), DWORD(ERROR_SUCCESS));
  CloseHandle(dir);
  CloseHandle(v);
  // The view read before the move (as a handle opened then holds it) and the one the next call
  // is given both find the entry at its new place.
  std::shared_ptr<const storage::VolumeFiles> const kept = view;
  ASSERT_TRUE(storage::ImageVolumeForPath(Name("DIR"), view, inside));
  ASSERT_TRUE(view);
  for (const auto& asked : {kept, view}) {
    storage::VolumeFileEntry moved;
    ASSERT_EQ(asked->Stat("DIR\\" + last.name, moved), DWORD(ERROR_SUCCESS));
    EXPECT_NE(moved.fileId, last.fileId) << "the entry did not move";
    std::string bytes(64, '\0');
    std::size_t got = 0;
    EXPECT_EQ(asked->Read(moved.fileId, 0, bytes.data(), bytes.size(), got), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(bytes.substr(0, got), expected);
  }
  EXPECT_EQ(read(last.name), expected);
  EXPECT_EQ(read(entries.front().name), "entry 0");
  EXPECT_EQ(volume.Check(), "");
}

// The view of a volume's files outlives the mover's own commits: after moves of files' windows
// and of a folder's cluster it answers as a view read afresh, and so does a view read before them.
// It waits for the new image's clock step first, so that the first view is kept at all.
TEST_P(FatMoves, AViewKeptAcrossTheMoversCommitsAnswersAsAFreshRead) {
  WaitUntilSettled(volume.Image());
  std::shared_ptr<const storage::VolumeFiles> before, again;
  std::string inside;
  ASSERT_TRUE(storage::ImageVolumeForPath(Name("DIR"), before, inside));
  ASSERT_TRUE(before);
  ASSERT_TRUE(storage::ImageVolumeForPath(Name("A.BIN"), again, inside));
  ASSERT_EQ(again, before) << "a settled image's view is kept";
  std::string const described = DescribeView(*before);  // fills what the view keeps: tables, folders
  HANDLE v = OpenVolume(volume.Drive(), GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(v, INVALID_HANDLE_VALUE) << GetLastError();
  for (const Window& r : Windows()) {
    HANDLE f = OpenOnVolume(Name(r.file), r.folder);
    ASSERT_NE(f, INVALID_HANDLE_VALUE) << r.name;
    EXPECT_EQ(MoveClusters(v, f, r.vcn, r.lcn, r.count), DWORD(ERROR_SUCCESS)) << r.name;
    CloseHandle(f);
  }
  CloseHandle(v);
  std::shared_ptr<const storage::VolumeFiles> after;
  ASSERT_TRUE(storage::ImageVolumeForPath(Name("DIR"), after, inside));
  ASSERT_TRUE(storage::ImageVolumeForPath(Name("A.BIN"), again, inside));
  // The image changed just now: a view read of it afresh would not be kept.
  EXPECT_EQ(again, after) << "the view was read afresh, not carried across the commits";
  std::string error;
  std::unique_ptr<storage::VolumeFiles> const fresh = storage::VolumeFiles::Open(storage::OpenFileSource(volume.Image().string()), error);
  ASSERT_TRUE(fresh) << error;
  std::string const now = DescribeView(*fresh);
  EXPECT_NE(now, described);
  EXPECT_EQ(DescribeView(*after), now);
  EXPECT_EQ(DescribeView(*before), now);
  EXPECT_EQ(volume.Check(), "");
}

// A group's stamp, made at its commit from what the mover kept of the table (the digests of the
// blocks no move touched, from earlier groups), is the one a fresh mover makes of the image, with
// the group's writes or without them; another writer's change to an entry no move touches
// changes it.
TEST_P(FatMoves, AGroupsStampFromWhatTheMoverKeptIsAFreshOnesAndSeesAnotherWriter) {
  std::string error;
  std::unique_ptr<storage::VolumeFiles> const files =
      storage::VolumeFiles::Open(storage::OpenFileSource(volume.Image().string()), error);
  ASSERT_TRUE(files) << error;
  storage::FileSystemFacts const facts = files->Facts();
  int const fd = open(volume.Image().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  storage::VolumeImage image(fd, 0, fs::file_size(volume.Image()));
  std::unique_ptr<storage::VolumeMover> const mover = storage::MakeFatMover();
  auto fresh = [&](const storage::VolumeImage& on, const std::vector<std::string>& records) {
    std::string stamp;
    EXPECT_EQ(storage::MakeFatMover()->GroupStamp(on, records, stamp), DWORD(ERROR_SUCCESS));
    return stamp;
  };
  // The second group's last window goes to the volume's end, a block of the table the first
  // group did not touch.
  std::vector<Window> windows = Windows();
  windows.back().lcn = static_cast<std::int64_t>(facts.clusterCount) - 4;
  std::vector<std::string> records;
  std::string kept;
  for (std::size_t group = 0; group < 2; ++group) {
    image.Hold(true);
    records.clear();
    for (std::size_t i = group == 0 ? 0 : 2; i < (group == 0 ? 2 : windows.size()); ++i) {
      const Window& r = windows[i];
      storage::VolumeFileEntry entry;
      ASSERT_EQ(files->Stat(r.file, entry), DWORD(ERROR_SUCCESS)) << r.name;
      storage::MoveRequest request;
      request.fileId = entry.fileId;
      request.folder = r.folder;
      request.startingVcn = r.vcn;
      request.startingLcn = r.lcn;
      request.clusterCount = r.count;
      std::string& record = records.emplace_back();
      ASSERT_EQ(mover->Plan(image, request, record, false), DWORD(ERROR_SUCCESS)) << r.name;
      std::uint64_t at = 0, bytes = 0;
      bool free = false;
      ASSERT_EQ(mover->Claim(image.Disk(), record, at, bytes, free), DWORD(ERROR_SUCCESS)) << r.name;
      ASSERT_EQ(mover->Carry(image, record), DWORD(ERROR_SUCCESS)) << r.name;
    }
    ASSERT_EQ(mover->GroupStamp(image, records, kept), DWORD(ERROR_SUCCESS)) << "group " << group;
    EXPECT_EQ(kept, fresh(image, records)) << "group " << group << ", with its writes";
    EXPECT_EQ(kept, fresh(image.Disk(), records)) << "group " << group << ", before its writes";
    ASSERT_EQ(mover->Settle(image), DWORD(ERROR_SUCCESS));
    image.Hold(false);
    for (const auto& [at, bytes] : image.TakePending()) ASSERT_EQ(image.WriteAt(at, bytes.data(), bytes.size()), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(image.Sync(), DWORD(ERROR_SUCCESS));
    mover->Committed(image);
    EXPECT_EQ(kept, fresh(image, records)) << "group " << group << ", written";
  }
  // The volume's last entry, free and after every cluster the moves touch: another writer takes it.
  std::uint64_t const last = facts.clusterCount + 1;
  ASSERT_GE(last, std::uint64_t(windows.back().lcn) + 2 + windows.back().count);
  unsigned const bits = storage::FatEntryBits(facts.kind);
  std::uint64_t const byte = bits == 12 ? last + last / 2 : last * bits / 8;
  std::uint8_t b = 0;
  ASSERT_EQ(pread(fd, &b, 1, static_cast<off_t>(facts.fatOffset + byte)), 1);
  b = bits == 12 && (last & 1) ? static_cast<std::uint8_t>(b | 0xF0) : 0xFF;
  ASSERT_EQ(pwrite(fd, &b, 1, static_cast<off_t>(facts.fatOffset + byte)), 1);
  EXPECT_NE(fresh(image, records), kept) << "another writer's entry did not change the stamp";
  close(fd);
}

// What Windows refuses, and the image is left as it was.
TEST_P(FatMoves, RefusedMovesChangeNothing) {
  std::vector<std::uint32_t> const c = volume.Clusters("C.BIN");
  HANDLE v = OpenVolume(volume.Drive(), GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(v, INVALID_HANDLE_VALUE);
  HANDLE d = OpenOnVolume(Name("D.BIN"));
  HANDLE dir = OpenOnVolume(Name("DIR"), true);
  HANDLE root = OpenOnVolume(volume.Drive() + "\\", true);
  VolumeEntry other;
  other.source = (machine.path() / "other.img").string();
  other.driveLetter = 'G';
  ASSERT_TRUE(MakeFatImage(other.source, 12, 1u << 20, "OTHER", {{"X.BIN", "x"}}) && AddVolume(other));
  HANDLE onG = OpenOnVolume("G:\\X.BIN");
  ASSERT_NE(root, INVALID_HANDLE_VALUE);
  ASSERT_NE(onG, INVALID_HANDLE_VALUE);
  struct Row {
    const char* name;
    HANDLE file;
    std::int64_t vcn;
    std::int64_t lcn;
    std::uint32_t count;
    DWORD inSize;
    DWORD error;
  } const rows[] = {
      {"window past the file's clusters", d, 5, free, 3, 32, ERROR_INVALID_PARAMETER},
      {"window starting past the end", d, 7, free, 1, 32, ERROR_INVALID_PARAMETER},
      {"no clusters", d, 0, free, 0, 32, ERROR_INVALID_PARAMETER},
      {"negative VCN", d, -1, free, 1, 32, ERROR_INVALID_PARAMETER},
      {"negative LCN", d, 0, -1, 1, 32, ERROR_INVALID_PARAMETER},
      {"target in use", d, 0, std::int64_t(c[0]) - 2, 1, 32, ERROR_INVALID_PARAMETER},
      {"target partly in use", d, 0, std::int64_t(c.back()) - 2, 2, 32, ERROR_INVALID_PARAMETER},
      {"target past the volume's end", d, 0, 1 << 30, 1, 32, ERROR_INVALID_PARAMETER},
      {"VCN 0 of a folder", dir, 0, free, 1, 32, ERROR_INVALID_PARAMETER},
      {"VCN 0 of the root folder", root, 0, free, 1, 32, ERROR_INVALID_PARAMETER},
      {"MOVE_FILE_DATA cut short", d, 0, free, 1, 24, ERROR_INVALID_PARAMETER},
      {"a file of another volume", onG, 0, free, 1, 32, ERROR_INVALID_PARAMETER},
      {"a volume handle for a file", v, 0, free, 1, 32, ERROR_INVALID_HANDLE},
      {"no handle at all", nullptr, 0, free, 1, 32, ERROR_INVALID_HANDLE},
  };
  for (const Row& r : rows) EXPECT_EQ(MoveClusters(v, r.file, r.vcn, r.lcn, r.count, r.inSize), r.error) << r.name;
  for (HANDLE h : {d, dir, root, onG, v}) CloseHandle(h);
  EXPECT_EQ(volume.Clusters("C.BIN"), c);
  EXPECT_EQ(volume.Check(), "");

  // Who may move: a handle with data access only; a folder volume moves nothing.
  HANDLE attributesOnly = OpenVolume(volume.Drive(), FILE_READ_ATTRIBUTES);
  HANDLE folderVolume = OpenVolume("C:");
  d = OpenOnVolume(Name("D.BIN"));
  EXPECT_EQ(MoveClusters(attributesOnly, d, 0, free, 1), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_EQ(MoveClusters(folderVolume, d, 0, free, 1), DWORD(ERROR_INVALID_FUNCTION));
  for (HANDLE h : {attributesOnly, folderVolume, d}) CloseHandle(h);
}

// Moves of a fragmented file's pieces, one after another, leave it in one contiguous run.
TEST_P(FatMoves, MovesInSequenceDefragmentAFile) {
  HANDLE v = OpenVolume(volume.Drive(), GENERIC_READ | GENERIC_WRITE);
  HANDLE d = OpenOnVolume(Name("D.BIN"));
  std::vector<std::uint32_t> const pieces = volume.Clusters("D.BIN");
  ASSERT_NE(pieces.back() - pieces.front(), 6u) << "D.BIN is not fragmented";
  for (std::int64_t vcn = 0; vcn < 7; vcn += 3)
    ASSERT_EQ(MoveClusters(v, d, vcn, free + vcn, static_cast<std::uint32_t>(std::min<std::int64_t>(3, 7 - vcn))),
              DWORD(ERROR_SUCCESS))
        << "vcn " << vcn;
  CloseHandle(d);
  CloseHandle(v);
  std::vector<std::uint32_t> run;
  for (std::uint32_t i = 0; i < 7; ++i) run.push_back(static_cast<std::uint32_t>(free + 2 + i));
  EXPECT_EQ(volume.Clusters("D.BIN"), run);
  EXPECT_EQ(volume.Check(), "");
}

// A file moved twice in one group, a file of its folder moved between: each plan reads the
// file's entry as the group's moves left it, not as the disk or an earlier read had it.
TEST_P(FatMoves, ASecondMoveInAGroupPlansOnTheEntryTheFirstRepointed) {
  HANDLE v = OpenVolume(volume.Drive(), GENERIC_READ | GENERIC_WRITE);
  HANDLE d = OpenOnVolume(Name("D.BIN")), c = OpenOnVolume(Name("C.BIN"));
  std::vector<std::uint32_t> const c0 = volume.Clusters("C.BIN");
  ASSERT_EQ(MoveClusters(v, d, 0, free, 7, 32, false), DWORD(ERROR_SUCCESS));
  ASSERT_EQ(MoveClusters(v, c, 0, free + 8, 1, 32, false), DWORD(ERROR_SUCCESS));
  ASSERT_EQ(MoveClusters(v, d, 0, free + 10, 7, 32, false), DWORD(ERROR_SUCCESS));
  ASSERT_TRUE(FlushFileBuffers(v));
  for (HANDLE h : {c, d, v}) CloseHandle(h);
  std::vector<std::uint32_t> run;
  for (std::uint32_t i = 0; i < 7; ++i) run.push_back(static_cast<std::uint32_t>(free + 12 + i));
  EXPECT_EQ(volume.Clusters("D.BIN"), run);
  EXPECT_EQ(volume.Clusters("C.BIN").front(), static_cast<std::uint32_t>(free + 10));
  EXPECT_EQ(volume.Clusters("C.BIN").size(), c0.size());
  EXPECT_EQ(volume.Check(), "");
}

// The same across a commit: the folder clusters the mover kept through the first group are the
// disk's once it is written, the entries it re-pointed in them.
TEST_P(FatMoves, AMoveAfterACommitPlansOnTheEntryTheGroupBeforeRepointed) {
  HANDLE v = OpenVolume(volume.Drive(), GENERIC_READ | GENERIC_WRITE);
  HANDLE d = OpenOnVolume(Name("D.BIN")), c = OpenOnVolume(Name("C.BIN"));
  ASSERT_EQ(MoveClusters(v, d, 0, free, 7, 32, false), DWORD(ERROR_SUCCESS));
  ASSERT_EQ(MoveClusters(v, c, 0, free + 8, 1, 32, false), DWORD(ERROR_SUCCESS));
  ASSERT_TRUE(FlushFileBuffers(v)) << GetLastError();
  ASSERT_EQ(MoveClusters(v, d, 0, free + 10, 7, 32, false), DWORD(ERROR_SUCCESS));
  ASSERT_TRUE(FlushFileBuffers(v)) << GetLastError();
  for (HANDLE h : {c, d, v}) CloseHandle(h);
  std::vector<std::uint32_t> run;
  for (std::uint32_t i = 0; i < 7; ++i) run.push_back(static_cast<std::uint32_t>(free + 12 + i));
  EXPECT_EQ(volume.Clusters("D.BIN"), run);
  EXPECT_EQ(volume.Clusters("C.BIN").front(), static_cast<std::uint32_t>(free + 10));
  EXPECT_EQ(volume.Check(), "");
}

// A handle opened before a move reads the file from its new clusters, even once other data
// has taken the old ones.
TEST_P(FatMoves, AnOpenFileReadsFromItsNewClusters) {
  std::string const content = volume.Files().at("D.BIN");
  HANDLE d = CreateFile(Name("D.BIN"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  ASSERT_NE(d, INVALID_HANDLE_VALUE);
  auto readAll = [&] {
    std::string got(content.size() + 10, '\0');
    DWORD n = 0;
    EXPECT_TRUE(SetFilePointerEx(d, 0, nullptr, FILE_BEGIN));
    EXPECT_TRUE(ReadFile(d, got.data(), static_cast<DWORD>(got.size()), &n));
    got.resize(n);
    return got;
  };
  ASSERT_EQ(readAll(), content);
  std::vector<std::uint32_t> const old = volume.Clusters("D.BIN");
  HANDLE v = OpenVolume(volume.Drive(), GENERIC_READ | GENERIC_WRITE);
  HANDLE c = OpenOnVolume(Name("C.BIN"));
  ASSERT_EQ(MoveClusters(v, d, 0, free, 7), DWORD(ERROR_SUCCESS));
  ASSERT_EQ(MoveClusters(v, c, 0, std::int64_t(old[0]) - 2, 1), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(readAll(), content);
  for (HANDLE h : {c, v, d}) CloseHandle(h);
  EXPECT_EQ(volume.Check(), "");
}

// The first move locks the image and marks it dirty until its handle closes; an image another
// handle, process or the kernel holds is not written.
TEST_P(FatMoves, AHeldImageIsNotWritten) {
  HANDLE first = OpenVolume(volume.Drive(), GENERIC_READ | GENERIC_WRITE);
  HANDLE second = OpenVolume(volume.Drive(), GENERIC_READ | GENERIC_WRITE);
  HANDLE d = OpenOnVolume(Name("D.BIN"));
  ASSERT_EQ(MoveClusters(first, d, 0, free, 1), DWORD(ERROR_SUCCESS));
  std::string report;
  EXPECT_EQ(volume.Fsck(&report), 1);
  EXPECT_NE(report.find("Dirty bit"), std::string::npos) << report;
  EXPECT_EQ(MoveClusters(second, d, 1, free + 1, 1), DWORD(ERROR_SHARING_VIOLATION));
  CloseHandle(first);
  EXPECT_EQ(volume.Fsck(), 0);
  EXPECT_EQ(MoveClusters(second, d, 1, free + 1, 1), DWORD(ERROR_SUCCESS));
  CloseHandle(second);

  // Another process's lock (another open file description is the same to flock).
  int const holder = ::open(volume.Image().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(holder, LOCK_SH), 0);
  HANDLE third = OpenVolume(volume.Drive(), GENERIC_READ | GENERIC_WRITE);
  EXPECT_EQ(MoveClusters(third, d, 2, free + 2, 1), DWORD(ERROR_SHARING_VIOLATION));
  CloseHandle(third);
  ::close(holder);

  // A loop device the kernel has on the image, where the host lets a test attach one.
  int code = -1;
  std::string loop = RunCapture({"losetup", "-f", "--show", "-r", volume.Image().string()}, &code);
  if (code == 0) {
    while (!loop.empty() && loop.back() == '\n') loop.pop_back();
    HANDLE fourth = OpenVolume(volume.Drive(), GENERIC_READ | GENERIC_WRITE);
    EXPECT_EQ(MoveClusters(fourth, d, 2, free + 2, 1), DWORD(ERROR_SHARING_VIOLATION));
    CloseHandle(fourth);
    RunCapture({"losetup", "-d", loop});
  }
  CloseHandle(d);
  EXPECT_EQ(volume.Check(), "");
}

// Between moves, the volume bitmap of the moving handle is the volume as its moves answered so
// far leave it, and asking for it writes nothing; the disk (another handle's bitmap) is as before
// until the flush. A move into the clusters an earlier move of the group left joins the group.
TEST_P(FatMoves, TheBitmapBetweenMovesIsTheGroupsAndItsHolesCanBeFilled) {
  auto const used = &FatMoves::Used;
  std::vector<std::uint32_t> const a0 = volume.Clusters("A.BIN"), c0 = volume.Clusters("C.BIN");
  ASSERT_TRUE(a0.size() >= 3 && a0[2] == a0[1] + 1 && c0.size() >= 2);
  HANDLE moving = OpenVolume(volume.Drive(), GENERIC_READ | GENERIC_WRITE);
  HANDLE other = OpenVolume(volume.Drive());
  HANDLE a = OpenOnVolume(Name("A.BIN")), c = OpenOnVolume(Name("C.BIN"));
  std::uint32_t const target = static_cast<std::uint32_t>(free + 2);
  ASSERT_EQ(MoveClusters(moving, a, 1, free, 2, 32, false), DWORD(ERROR_SUCCESS));
  EXPECT_TRUE(used(moving, target));
  EXPECT_FALSE(used(moving, a0[1]));
  EXPECT_FALSE(used(other, target)) << "the bitmap's question wrote the group";
  EXPECT_TRUE(used(other, a0[1]));
  ASSERT_EQ(MoveClusters(moving, c, 0, a0[1] - 2, 2, 32, false), DWORD(ERROR_SUCCESS));
  EXPECT_TRUE(used(moving, a0[1]));
  EXPECT_FALSE(used(other, target)) << "the move into the group's hole wrote the group first";
  ASSERT_TRUE(FlushFileBuffers(moving)) << GetLastError();
  EXPECT_TRUE(used(other, target));
  CloseHandle(a);
  CloseHandle(c);
  CloseHandle(other);
  CloseHandle(moving);
  EXPECT_EQ(volume.Clusters("A.BIN"), Moved(a0, 1, free, 2));
  EXPECT_EQ(volume.Clusters("C.BIN"), Moved(c0, 0, a0[1] - 2, 2));
  EXPECT_EQ(volume.Check(), "");
}

// A large move into clusters its own group freed, once the group copies megabytes: the group is
// written first, so the copy goes to clusters free on the disk instead of through the group's
// record. Both files read as they were, in one piece each, and fsck.fat finds nothing.
TEST_P(FatMoves, ALargeMoveIntoItsGroupsHoleWritesALargeGroupFirst) {
  if (GetParam().bits != 32) GTEST_SKIP() << "the frame's rule, the same on every FAT: FAT32 has the room";
  std::string big, next;
  ASSERT_NO_FATAL_FAILURE(AddLargeFiles(big, next));
  std::vector<std::uint32_t> const big0 = volume.Clusters("BIG.BIN"), next0 = volume.Clusters("NEXT.BIN");
  ASSERT_EQ(big0.back() - big0.front() + 1, big0.size()) << "BIG.BIN is not in one piece";
  std::uint32_t const count = static_cast<std::uint32_t>(big0.size()), step = 128;
  std::int64_t const to = volume.FreeLcnAfterAll(count);
  HANDLE moving = OpenVolume(volume.Drive(), GENERIC_READ | GENERIC_WRITE);
  HANDLE other = OpenVolume(volume.Drive());
  HANDLE b = OpenOnVolume(Name("BIG.BIN")), n = OpenOnVolume(Name("NEXT.BIN"));
  for (std::uint32_t vcn = 0; vcn < count; vcn += step)
    ASSERT_EQ(MoveClusters(moving, b, vcn, to + vcn, std::min(step, count - vcn), 32, false), DWORD(ERROR_SUCCESS)) << vcn;
  EXPECT_FALSE(Used(other, static_cast<std::uint32_t>(to + 2))) << "the group was written before the move into its hole";
  ASSERT_EQ(MoveClusters(moving, n, 0, big0.front() - 2, static_cast<std::uint32_t>(next0.size()), 32, false),
            DWORD(ERROR_SUCCESS));
  EXPECT_TRUE(Used(other, static_cast<std::uint32_t>(to + 2))) << "the move into the group's hole went into its record";
  EXPECT_FALSE(Used(other, big0.front())) << "the move into the hole was written with the group before it";
  ASSERT_TRUE(FlushFileBuffers(moving)) << GetLastError();
  for (HANDLE h : {b, n, other, moving}) CloseHandle(h);
  std::vector<std::uint32_t> const big1 = volume.Clusters("BIG.BIN"), next1 = volume.Clusters("NEXT.BIN");
  ASSERT_EQ(big1.size(), big0.size());
  EXPECT_EQ(big1.front(), static_cast<std::uint32_t>(to + 2));
  EXPECT_EQ(big1.back() - big1.front() + 1, big1.size());
  ASSERT_EQ(next1.size(), next0.size());
  EXPECT_EQ(next1.front(), big0.front());
  EXPECT_EQ(next1.back() - next1.front() + 1, next1.size());
  EXPECT_EQ(volume.Content("BIG.BIN"), big);
  EXPECT_EQ(volume.Content("NEXT.BIN"), next);
  EXPECT_EQ(volume.Check(), "");
}

// A group's copies are written ahead of its commit once it copies megabytes, on a thread of their
// own, and a later move of the same group may copy other bytes over them (the clusters it freed
// again are still free on the disk): the commit finds the disk's bytes are not the group's last
// ones and writes them again. So, too, when the copies lie apart from each other, and when the
// write ahead (or any other write) fails: a move answered done is on the disk, and every file whole.
TEST_P(FatMoves, ACopyWrittenAheadAndCopiedOverIsWrittenAgain) {
  if (GetParam().bits != 32) GTEST_SKIP() << "the frame's rule, the same on every FAT: FAT32 has the room";
  std::string big, next;
  ASSERT_NO_FATAL_FAILURE(AddLargeFiles(big, next));
  fs::path const fresh = machine.path() / "fresh.img";
  fs::copy_file(volume.Image(), fresh);
  std::vector<std::uint32_t> const big0 = volume.Clusters("BIG.BIN"), next0 = volume.Clusters("NEXT.BIN");
  std::uint32_t const count = static_cast<std::uint32_t>(big0.size()), step = 128;
  ASSERT_EQ(next0.size(), step);
  std::int64_t const to = volume.FreeLcnAfterAll(2 * count + count / step + 2 * step);
  std::int64_t const again = to + count + count / step + step;
  // The moves and the flush, the pieces `apart` clusters from each other; the first failure.
  // `marked`: the writes made by the first move (the dirty mark's).
  auto run = [&](std::uint32_t apart, const HostCallFaults& faults, std::size_t* marked) {
    fs::copy_file(fresh, volume.Image(), fs::copy_options::overwrite_existing);
    HANDLE moving = OpenVolume(volume.Drive(), GENERIC_READ | GENERIC_WRITE);
    HANDLE b = OpenOnVolume(Name("BIG.BIN")), n = OpenOnVolume(Name("NEXT.BIN"));
    DWORD rc = ERROR_SUCCESS;
    for (std::uint32_t vcn = 0; vcn < count && !rc; vcn += step) {
      rc = MoveClusters(moving, b, vcn, to + vcn + apart * (vcn / step), std::min(step, count - vcn), 32, false);
      if (marked && vcn == 0) *marked = faults.Calls(HostCall::Pwrite);
    }
    // BIG.BIN's first clusters move on, and NEXT.BIN takes the place they were written ahead to.
    if (!rc) rc = MoveClusters(moving, b, 0, again, step, 32, false);
    if (!rc) rc = MoveClusters(moving, n, 0, to, step, 32, false);
    if (!rc && !FlushFileBuffers(moving)) rc = GetLastError();
    for (HANDLE h : {b, n, moving}) CloseHandle(h);
    return rc;
  };
  auto expectWhole = [&](std::uint32_t apart, DWORD rc, const std::string& where) {
    CloseHandle(OpenVolume(volume.Drive()));  // recovers what a failure left
    std::vector<std::uint32_t> const big1 = volume.Clusters("BIG.BIN"), next1 = volume.Clusters("NEXT.BIN");
    if (rc == ERROR_SUCCESS) {
      ASSERT_EQ(big1.size(), big0.size()) << where;
      EXPECT_EQ(big1.front(), static_cast<std::uint32_t>(again + 2)) << where;
      EXPECT_EQ(big1[step], static_cast<std::uint32_t>(to + step + apart + 2)) << where;
      ASSERT_EQ(next1.size(), next0.size()) << where;
      EXPECT_EQ(next1.front(), static_cast<std::uint32_t>(to + 2)) << where;
    }
    EXPECT_TRUE(volume.Content("BIG.BIN") == big) << where << ": BIG.BIN does not read as it was";
    EXPECT_TRUE(volume.Content("NEXT.BIN") == next) << where << ": NEXT.BIN does not read as it was";
    EXPECT_EQ(volume.Check(), "") << where;
  };
  std::size_t written = 0;
  for (std::uint32_t apart : {0u, 1u}) {
    HostCallFaults count;
    DWORD const rc = run(apart, count, &written);
    ASSERT_EQ(rc, DWORD(ERROR_SUCCESS)) << apart;
    expectWhole(apart, rc, "apart " + std::to_string(apart));
  }
  // The moves after the first make no host call until the write ahead (one write a piece, on its
  // own thread, joined before any other call): its first write fails, or its second.
  for (std::size_t k : {written + 1, written + 2}) {
    DWORD rc = ERROR_SUCCESS;
    {
      HostCallFaults faults;
      faults.FailNth(HostCall::Pwrite, k, EIO);
      rc = run(1, faults, nullptr);
    }
    EXPECT_EQ(rc, DWORD(ERROR_SUCCESS)) << "a write ahead that failed is the commit's to do again";
    expectWhole(1, rc, "write " + std::to_string(k) + " failed");
  }
}

// A move cut off anywhere: the process is killed, or the power goes and unsynced writes are
// lost, or a write is torn. The next open recovers, and each file lies wholly in its old or
// its new clusters and reads as before.
class FatMoveCrashes : public FatMoves {
 protected:
  struct Case {
    const char* name;
    const char* file;
    std::int64_t vcn;
    std::uint32_t count;
  };
  static constexpr Case kCases[] = {{"re-pointing the folder entry", "D.BIN", 0, 4},
                                    {"re-pointing a FAT entry", "A.BIN", 1, 2}};

  void SetUp() override {
    FatMoves::SetUp();
    pristine = machine.path() / "pristine.img";
    fs::copy_file(volume.Image(), pristine);
    // The machine's own first-use writes come now, so the calls counted are the move's alone.
    CloseHandle(OpenOnVolume(Name("A.BIN")));
    CloseHandle(OpenVolume(volume.Drive(), GENERIC_READ | GENERIC_WRITE));
  }

  void Restore() {
    ASSERT_EQ(RunCapture({"cp", "--sparse=always", pristine.string(), volume.Image().string()}), "");
  }

  // One move with the faults set by `arm`; its result.
  DWORD MoveUnder(const Case& c, const std::function<void(HostCallFaults&)>& arm, std::size_t* calls = nullptr) {
    HostCallFaults faults;
    arm(faults);
    HANDLE v = OpenVolume(volume.Drive(), GENERIC_READ | GENERIC_WRITE);
    HANDLE f = OpenOnVolume(Name(c.file));
    DWORD const rc = MoveClusters(v, f, c.vcn, free, c.count);
    if (calls) *calls = faults.Calls();  // the move's own, without the handle's close
    CloseHandle(f);
    CloseHandle(v);
    return rc;
  }

  // An open with data access, which recovers; then every file reads as it was made and fsck.fat
  // finds nothing.
  void ReopenChecked(const std::string& where) {
    HANDLE v = OpenVolume(volume.Drive());
    ASSERT_NE(v, INVALID_HANDLE_VALUE) << where << ": " << GetLastError();
    CloseHandle(v);
    EXPECT_EQ(volume.Check(), "") << where;
  }
  static std::size_t Writes(const HostCallFaults& f) { return f.Calls(HostCall::Write) + f.Calls(HostCall::Pwrite); }

  // Recovered by an open, the file is whole, in one place, and nothing is left to recover.
  void ExpectWhole(const Case& c, const std::string& where, DWORD moveResult) {
    ReopenChecked(where);
    std::vector<std::uint32_t> const now = volume.Clusters(c.file);
    std::vector<std::uint32_t> const moved = Moved(before, c.vcn, free, c.count);
    EXPECT_TRUE(now == before || now == moved) << where << ": the file lies partly in old and partly in new clusters";
    if (moveResult == ERROR_SUCCESS) {
      EXPECT_EQ(now, moved) << where << ": a move reported done is not";
    }
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(machine.path() / "machine" / "storage" / "moves", ec))
      EXPECT_TRUE(e.path().extension() != ".move" && e.path().extension() != ".session") << where << ": " << e.path();
  }

  // The host calls of one move: all of them with its handle's close (which clears the dirty
  // mark), and the writes and syncs of the move itself.
  struct Counted {
    std::size_t calls = 0, writes = 0, pwritesOfMove = 0, syncsOfMove = 0;
  };
  Counted CountedMove(const Case& c) {
    Restore();
    HostCallFaults count;
    HANDLE v = OpenVolume(volume.Drive(), GENERIC_READ | GENERIC_WRITE);
    HANDLE f = OpenOnVolume(Name(c.file));
    EXPECT_EQ(MoveClusters(v, f, c.vcn, free, c.count), DWORD(ERROR_SUCCESS)) << c.name;
    Counted counted{0, 0, count.Calls(HostCall::Pwrite), count.Calls(HostCall::Fsync)};
    CloseHandle(f);
    CloseHandle(v);
    counted.calls = count.Calls();
    counted.writes = Writes(count);
    return counted;
  }

  // Every host call of one move in turn is the last: killed, or with the power gone; then every
  // write in turn torn.
  void CrashTable(const Case& c) {
    before = volume.Clusters(c.file);
    Counted const counted = CountedMove(c);
    std::size_t const total = counted.calls, writes = counted.writes;
    ASSERT_GT(total, 10u) << c.name;
    for (std::size_t k = 1; k <= total; ++k) {
      for (bool drop : {false, true}) {
        Restore();
        std::string const where = std::string(c.name) + (drop ? ", power lost after call " : ", killed after call ") +
                                  std::to_string(k);
        DWORD const rc = MoveUnder(c, [&](HostCallFaults& f) { f.CrashAfter(k, drop); });
        ExpectWhole(c, where, rc);
      }
    }
    for (std::size_t n = 1; n <= writes; ++n) {
      Restore();
      DWORD const rc = MoveUnder(c, [&](HostCallFaults& f) { f.TearWrite(n); });
      ExpectWhole(c, std::string(c.name) + ", write " + std::to_string(n) + " torn", rc);
    }
  }

  // An open with data access (which recovers), with the power lost after `cutAfter` host calls
  // when it is not 0: how many host calls it made.
  std::size_t Reopen(std::size_t cutAfter) {
    HostCallFaults faults;
    if (cutAfter) faults.CrashAfter(cutAfter, true);
    HANDLE v = OpenVolume(volume.Drive());
    if (v != INVALID_HANDLE_VALUE) CloseHandle(v);
    return faults.Calls();
  }

  // Whether a group's intent record is left for the next open to recover.
  bool RecordLeft() const {
    return !MoveRecords(machine.path() / "machine" / "storage" / "moves", ".move").empty();
  }

  fs::path pristine;
  std::vector<std::uint32_t> before;
};

INSTANTIATE_TEST_SUITE_P(Fat, FatMoveCrashes, ::testing::ValuesIn(kFatShapes),
                         [](const auto& info) { return std::string(info.param.name); });

// A group's commit and its intent record are the frame's, the same whatever the FAT: their crash
// tables run on FAT32 alone.
class FatGroupMoveCrashes : public FatMoveCrashes {
 protected:
  fs::path Moves() const { return machine.path() / "machine" / "storage" / "moves"; }

  // The move of `c` killed as its group's record is durable and before its bytes are written: the
  // record left, with the image as before the move (empty when no cut leaves one).
  fs::path RecordOverAnUnchangedImage(const Case& c) {
    before = volume.Clusters(c.file);
    std::size_t total = 0;
    Restore();
    MoveUnder(c, [](HostCallFaults&) {}, &total);
    for (std::size_t k = 1; k <= total; ++k) {
      Reopen(0);
      Restore();
      MoveUnder(c, [&](HostCallFaults& f) { f.CrashAfter(k, false); });
      std::vector<fs::path> const left = MoveRecords(Moves(), ".move");
      if (!left.empty() && volume.Clusters(c.file) == before) return left[0];
    }
    return {};
  }
};
INSTANTIATE_TEST_SUITE_P(Fat, FatGroupMoveCrashes, ::testing::Values(kFatShapes[2]),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(FatMoveCrashes, EndedAnywhereWhileAFolderEntryIsRepointedLosesNothing) { CrashTable(kCases[0]); }

TEST_P(FatMoveCrashes, EndedAnywhereWhileAFatEntryIsRepointedLosesNothing) { CrashTable(kCases[1]); }

// A group of moves (three files, one of them in three steps, each linked to the step before it;
// the last two steps into clusters the group's own earlier moves left, so their copies can only
// be written with the group's record) answered done one by one and written by FlushFileBuffers on
// the volume, cut off at every host call of its commit, the power lost, every write torn, and its
// recovery cut off at every step: the next open finds every file whole and the group wholly done
// or wholly undone, and wholly done once the flush answered. Each case is checked by fsck.fat and
// mtools (about a minute under the sanitizers): the group's commit is the frame's, the same for
// every FAT, so it runs on FAT32 alone, on one image copied for every case.
TEST_P(FatGroupMoveCrashes, AGroupEndedAnywhereIsWhollyDoneOrUndone) {
  struct Step {
    const char* file;
    std::int64_t vcn, lcn;
    std::uint32_t count;
  };
  std::vector<std::uint32_t> const d0 = volume.Clusters("D.BIN"), a0 = volume.Clusters("A.BIN"),
                                   c0 = volume.Clusters("C.BIN");
  ASSERT_TRUE(a0.size() >= 3 && a0[2] == a0[1] + 1 && d0.size() >= 2 && d0[1] == d0[0] + 1 && c0.size() >= 4)
      << "the image's files do not lie as the table needs";
  // A.BIN's second and third clusters and D.BIN's first two are free only once the group is written.
  std::int64_t const aHole = a0[1] - 2, dHole = d0[0] - 2;
  Step const steps[] = {{"D.BIN", 0, free, 3},     {"D.BIN", 3, free + 3, 3}, {"D.BIN", 6, free + 6, 1},
                        {"A.BIN", 1, free + 20, 2}, {"C.BIN", 0, aHole, 2},    {"C.BIN", 2, dHole, 2}};
  std::vector<std::uint32_t> const d1 = Moved(d0, 0, free, 7), a1 = Moved(a0, 1, free + 20, 2),
                                   c1 = Moved(Moved(c0, 0, aHole, 2), 2, dHole, 2);
  std::size_t* commitCall = nullptr;  // where the flush's calls start, when asked
  std::size_t syncs = 0;               // of the last group
  auto group = [&](const std::function<void(HostCallFaults&)>& arm, std::size_t* calls, std::size_t* writes) {
    HostCallFaults faults;
    arm(faults);
    HANDLE v = OpenVolume(volume.Drive(), GENERIC_READ | GENERIC_WRITE);
    DWORD rc = ERROR_SUCCESS;
    for (const Step& s : steps) {
      HANDLE f = OpenOnVolume(Name(s.file));
      if (!rc) rc = MoveClusters(v, f, s.vcn, s.lcn, s.count, 32, false);
      CloseHandle(f);
    }
    if (commitCall) *commitCall = faults.Calls() + 1;
    if (!rc && !FlushFileBuffers(v)) rc = GetLastError();
    CloseHandle(v);
    if (calls) *calls = faults.Calls();
    if (writes) *writes = Writes(faults);
    syncs = faults.Calls(HostCall::Fsync);
    return rc;
  };
  auto expectWhole = [&](const std::string& where, DWORD rc) {
    ReopenChecked(where);
    std::vector<std::uint32_t> const d = volume.Clusters("D.BIN"), a = volume.Clusters("A.BIN"),
                                     c = volume.Clusters("C.BIN");
    bool const done = d == d1 && a == a1 && c == c1;
    EXPECT_TRUE(done || (d == d0 && a == a0 && c == c0)) << where << ": the group is partly done";
    if (rc == ERROR_SUCCESS) EXPECT_TRUE(done) << where << ": a group flushed is not done";
  };
  std::size_t total = 0, writes = 0, commit = 0;
  Restore();
  commitCall = &commit;
  ASSERT_EQ(group([](HostCallFaults&) {}, &total, &writes), DWORD(ERROR_SUCCESS));
  commitCall = nullptr;
  expectWhole("not cut off", ERROR_SUCCESS);
  // One commit (the session record, the dirty mark set and cleared, and the group's four: its
  // copies, its record, its bytes, its record marked empty): the moves into the group's own holes
  // did not write the group early, which would take four more.
  EXPECT_LE(syncs, 7u) << "the group was written in more than one commit";
  // From the commit on: the calls before it (the dirty mark's) are the single move's table's.
  std::size_t recordLeftAt = 0;  // the last cut that leaves the group's record to recover
  for (std::size_t k = commit; k <= total; ++k) {
    for (bool drop : {false, true}) {
      Restore();
      DWORD const rc = group([&](HostCallFaults& f) { f.CrashAfter(k, drop); }, nullptr, nullptr);
      if (!drop && RecordLeft()) recordLeftAt = k;
      expectWhole((drop ? "power lost after call " : "killed after call ") + std::to_string(k), rc);
    }
  }
  for (std::size_t n = 1; n <= writes; ++n) {
    Restore();
    DWORD const rc = group([&](HostCallFaults& f) { f.TearWrite(n); }, nullptr, nullptr);
    expectWhole("write " + std::to_string(n) + " torn", rc);
  }
  // The recovery of a group whose record is durable, cut off at each of its steps, then run again.
  ASSERT_GT(recordLeftAt, 0u) << "no cut-off group left its record";
  Restore();
  group([&](HostCallFaults& f) { f.CrashAfter(recordLeftAt, false); }, nullptr, nullptr);
  std::size_t const steps2 = Reopen(0);
  ASSERT_GT(steps2, 2u) << "the group's record left nothing to recover";
  for (std::size_t j = 1; j <= steps2; ++j) {
    Restore();
    group([&](HostCallFaults& f) { f.CrashAfter(recordLeftAt, false); }, nullptr, nullptr);
    Reopen(j);
    expectWhole("group's recovery cut off after call " + std::to_string(j), ERROR_IO_DEVICE);
  }
}

// Two groups on one handle share its record, written in place: the first carries copies into
// clusters it freed itself, so the second's record is shorter and leaves the first's bytes beyond
// its end. The second's commit cut off at every host call, the power lost, every write torn: the
// next open reads the record to its own end only, the first group stays done and the second is
// wholly done or undone, done once its flush answered.
TEST_P(FatGroupMoveCrashes, ASecondGroupOverALongerRecordIsWhollyDoneOrUndone) {
  std::vector<std::uint32_t> const d0 = volume.Clusters("D.BIN"), a0 = volume.Clusters("A.BIN"),
                                   c0 = volume.Clusters("C.BIN");
  ASSERT_TRUE(a0.size() >= 3 && a0[2] == a0[1] + 1 && c0.size() >= 2 && d0.size() >= 4);
  std::int64_t const aHole = a0[1] - 2;
  std::vector<std::uint32_t> const a1 = Moved(a0, 1, free + 20, 2), c1 = Moved(c0, 0, aHole, 2),
                                   d1 = Moved(d0, 0, free, 4);
  fs::path const moves = machine.path() / "machine" / "storage" / "moves";
  std::size_t second = 0, secondWrite = 0;  // the first host call, and write, of the second group's moves
  auto groups = [&](const std::function<void(HostCallFaults&)>& arm, std::size_t* calls, std::size_t* writes) {
    HostCallFaults faults;
    arm(faults);
    HANDLE v = OpenVolume(volume.Drive(), GENERIC_READ | GENERIC_WRITE);
    HANDLE a = OpenOnVolume(Name("A.BIN")), c = OpenOnVolume(Name("C.BIN")), d = OpenOnVolume(Name("D.BIN"));
    DWORD rc = MoveClusters(v, a, 1, free + 20, 2, 32, false);
    if (!rc) rc = MoveClusters(v, c, 0, aHole, 2);
    if (calls) {
      second = faults.Calls() + 1;
      secondWrite = Writes(faults) + 1;
    }
    if (!rc) rc = MoveClusters(v, d, 0, free, 4);
    for (HANDLE h : {a, c, d, v}) CloseHandle(h);
    if (calls) *calls = faults.Calls();
    if (writes) *writes = Writes(faults);
    return rc;
  };
  auto expectWhole = [&](const std::string& where, DWORD rc) {
    ReopenChecked(where);
    EXPECT_TRUE(volume.Clusters("A.BIN") == a1 && volume.Clusters("C.BIN") == c1) << where << ": the first group is undone";
    std::vector<std::uint32_t> const d = volume.Clusters("D.BIN");
    EXPECT_TRUE(d == d0 || d == d1) << where << ": the second group is partly done";
    if (rc == ERROR_SUCCESS) EXPECT_EQ(d, d1) << where << ": a group flushed is not done";
    EXPECT_TRUE(MoveRecords(moves, ".move").empty() && MoveRecords(moves, ".session").empty()) << where;
  };
  std::size_t total = 0, writes = 0;
  Restore();
  ASSERT_EQ(groups([](HostCallFaults&) {}, &total, &writes), DWORD(ERROR_SUCCESS));
  expectWhole("not cut off", ERROR_SUCCESS);
  bool staleTail = false;  // a cut left the second group's record with the first's bytes after it
  for (std::size_t k = second; k <= total; ++k) {
    for (bool drop : {false, true}) {
      Restore();
      DWORD const rc = groups([&](HostCallFaults& f) { f.CrashAfter(k, drop); }, nullptr, nullptr);
      for (const fs::path& r : MoveRecords(moves, ".move")) staleTail = staleTail || (RecordEnd(r) != 0 && fs::file_size(r) > RecordEnd(r));
      expectWhole((drop ? "power lost after call " : "killed after call ") + std::to_string(k), rc);
    }
  }
  EXPECT_TRUE(staleTail) << "no cut left the shorter record over the longer one";
  for (std::size_t n = secondWrite; n <= writes; ++n) {
    Restore();
    DWORD const rc = groups([&](HostCallFaults& f) { f.TearWrite(n); }, nullptr, nullptr);
    expectWhole("write " + std::to_string(n) + " torn", rc);
  }
}

// A record whose digest does not hold was cut off while it was written: the next open applies
// nothing of it and leaves a whole image as it is. Where its group still reads, an image whose
// bytes there are neither the group's old nor its new ones was changed by another writer: the
// record is set aside and the image left alone.
TEST_P(FatGroupMoveCrashes, ARecordCutOffIsNeverAppliedAndStillChecked) {
  const Case& c = kCases[0];
  fs::path const moves = Moves();
  // Killed as the group's record is durable and before its bytes are written: the record's first
  // piece, and the digest spoilt as a torn write spoils it.
  fs::path const record = RecordOverAnUnchangedImage(c);
  ASSERT_FALSE(record.empty()) << "no cut-off move left its record with the image as before";
  std::string const bytes = WholeFileBytes(record);
  std::size_t i = bytes.find("GROUP 1\n");
  ASSERT_NE(i, std::string::npos);
  auto u32 = [&] {
    std::uint32_t v = 0;
    for (int b = 0; b < 4; ++b) v |= std::uint32_t(std::uint8_t(bytes[i + b])) << (8 * b);
    i += 4;
    return v;
  };
  auto u64 = [&] { std::uint64_t lo = u32(); return lo | (std::uint64_t(u32()) << 32); };
  i += 8;
  i += u32();  // the stamp
  for (std::uint32_t n = u32(); n > 0; --n) i += u32();
  ASSERT_GT(u32(), 0u) << "a group with no pieces";
  std::uint64_t const at = u64();
  std::uint64_t const size = u64();
  std::string const was = bytes.substr(i, size), now = bytes.substr(i + size, size);
  auto spoil = [&](const fs::path& file, std::uint64_t offset) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    char const b = static_cast<char>(f.get());
    f.seekp(static_cast<std::streamoff>(offset));
    f.put(static_cast<char>(~b));
  };
  fs::path const kept = machine.path() / "kept.move";
  fs::copy_file(record, kept);
  fs::path const image = machine.path() / "cut.img";
  fs::copy_file(volume.Image(), image);

  spoil(record, 24);
  Reopen(0);
  ExpectWhole(c, "a record cut off", ERROR_IO_DEVICE);
  EXPECT_EQ(volume.Clusters(c.file), before) << "a record cut off was applied";
  EXPECT_TRUE(MoveRecords(moves, ".set-aside.").empty());

  // The same, with a byte of the group's changed by another writer to neither of its values.
  fs::copy_file(image, volume.Image(), fs::copy_options::overwrite_existing);
  fs::rename(kept, record);
  spoil(record, 24);
  char other = 0;
  while (other == was[0] || other == now[0]) ++other;
  {
    std::fstream f(volume.Image(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.put(other);
  }
  std::string const changed = WholeFileBytes(volume.Image());
  Reopen(0);
  EXPECT_TRUE(WholeFileBytes(volume.Image()) == changed) << "the image another writer changed was written";
  EXPECT_EQ(MoveRecords(moves, ".move.set-aside.").size(), 1u);
}

// A group's record an earlier version left has the stamp in that version's form (the whole table
// in one digest): recovery still knows the image by it and applies the group. A stamp of neither
// form sets the record aside.
TEST_P(FatGroupMoveCrashes, ARecordWithTheStampsEarlierFormIsStillApplied) {
  const Case& c = kCases[0];
  fs::path const moves = Moves();
  fs::path const record = RecordOverAnUnchangedImage(c);
  ASSERT_FALSE(record.empty()) << "no cut-off move left its record with the image as before";
  std::string const bytes = WholeFileBytes(record).substr(0, RecordEnd(record));
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int b = 0; b < 4; ++b) v |= std::uint32_t(std::uint8_t(bytes[at + b])) << (8 * b);
    return v;
  };
  // The body: the mover's name, "GROUP 1\n", the stamp (le32 length, bytes), the moves' records
  // (le32 count, each le32 length and bytes), the pieces.
  std::size_t const mark = bytes.find("GROUP 1\n", 64);
  ASSERT_NE(mark, std::string::npos);
  std::size_t const stampAt = mark + 8, recordsAt = stampAt + 4 + u32(stampAt);
  std::vector<std::string> records;
  std::size_t at = recordsAt + 4;
  for (std::uint32_t n = u32(recordsAt); n > 0; --n) {
    records.push_back(bytes.substr(at + 4, u32(at)));
    at += 4 + u32(at);
  }
  std::string earlier;
  {
    int const fd = open(volume.Image().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    storage::VolumeImage image(fd, 0, fs::file_size(volume.Image()));
    ASSERT_EQ(storage::MakeFatMover()->EarlierGroupStamp(image, records, earlier), DWORD(ERROR_SUCCESS));
    close(fd);
  }
  ASSERT_NE(earlier, bytes.substr(stampAt + 4, u32(stampAt))) << "the record already has the earlier form";
  fs::path const kept = machine.path() / "kept.move";
  fs::copy_file(record, kept);
  // The record with `stamp` in place of its own, its length and digest made to hold.
  auto rewrite = [&](const std::string& stamp) {
    std::string body = bytes.substr(64, stampAt - 64);
    for (int b = 0; b < 4; ++b) body += static_cast<char>(stamp.size() >> (8 * b));
    body += stamp;
    body += bytes.substr(recordsAt);
    std::string header = bytes.substr(0, 64);
    for (int b = 0; b < 8; ++b) header[16 + b] = static_cast<char>(std::uint64_t(body.size()) >> (8 * b));
    storage::MoveStamp digest;
    digest.Add(header.data(), 24);
    digest.Add(body.data(), body.size());
    std::string const hex = digest.Hex();
    for (std::size_t i = 0; i < 32; ++i) header[24 + i] = static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    fs::copy_file(kept, record, fs::copy_options::overwrite_existing);  // the record's own mode
    std::ofstream(record, std::ios::binary | std::ios::trunc) << header << body;
  };
  fs::path const image = machine.path() / "cut.img";
  fs::copy_file(volume.Image(), image);

  rewrite(std::string(earlier.size(), '0'));
  Reopen(0);
  EXPECT_EQ(volume.Clusters(c.file), before) << "a record of neither form was applied";
  EXPECT_EQ(MoveRecords(moves, ".move.set-aside.").size(), 1u);
  for (const fs::path& aside : MoveRecords(moves, ".move.set-aside.")) fs::remove(aside);

  fs::copy_file(image, volume.Image(), fs::copy_options::overwrite_existing);
  rewrite(earlier);
  ExpectWhole(c, "a record with the earlier form of the stamp", ERROR_SUCCESS);
  EXPECT_TRUE(MoveRecords(moves, ".set-aside.").empty());
}

// The recovery itself cut off at each of its steps, then run again.
TEST_P(FatMoveCrashes, RecoveryCutOffAtEveryStepIsRunAgain) {
  const Case& c = kCases[0];
  before = volume.Clusters(c.file);
  std::size_t total = 0;
  Restore();
  MoveUnder(c, [](HostCallFaults&) {}, &total);
  std::size_t withRecord = total;  // killed there, the move leaves its group's record
  auto cutMove = [&](std::size_t k) {
    Restore();
    bool const drop = k != withRecord;
    ASSERT_NE(MoveUnder(c, [&](HostCallFaults& f) { f.CrashAfter(k, drop); }), DWORD(ERROR_SUCCESS)) << k << " of " << total;
  };
  // Cut off before the file is re-pointed (recovery goes back), after it, and as late as the
  // group's record is left (recovery writes the group again).
  for (; withRecord > 0; --withRecord) {
    Reopen(0);  // what the last round left, recovered
    Restore();
    MoveUnder(c, [&](HostCallFaults& f) { f.CrashAfter(withRecord, false); });
    if (RecordLeft()) break;
  }
  ASSERT_GT(withRecord, 0u) << "no cut-off move left a record";
  Reopen(0);
  for (std::size_t k : {total / 2, total - 3, withRecord}) {
    cutMove(k);
    std::size_t const steps = Reopen(0);
    ASSERT_GT(steps, 2u) << "a move cut off after call " << k << " left nothing to recover";
    for (std::size_t j = 1; j <= steps; ++j) {
      cutMove(k);
      Reopen(j);
      ExpectWhole(c, "move cut off after call " + std::to_string(k) + ", recovery after call " + std::to_string(j),
                  ERROR_IO_DEVICE);
    }
  }
}

// A failed write or sync is the move's error, and the volume is put back whole at once.
TEST_P(FatMoveCrashes, AFailedWriteOrSyncIsReported) {
  const Case& c = kCases[1];
  before = volume.Clusters(c.file);
  Counted const counted = CountedMove(c);
  std::size_t const pwrites = counted.pwritesOfMove, syncs = counted.syncsOfMove;
  for (HostCall kind : {HostCall::Pwrite, HostCall::Fsync, HostCall::Open}) {
    std::size_t const calls = kind == HostCall::Pwrite ? pwrites : kind == HostCall::Fsync ? syncs : 1;
    for (std::size_t n = 1; n <= calls; ++n) {
      Restore();
      std::string const where = std::string(kind == HostCall::Pwrite ? "write " : kind == HostCall::Fsync ? "sync " : "open ") +
                                std::to_string(n);
      DWORD const rc = MoveUnder(c, [&](HostCallFaults& f) { f.FailNth(kind, n, EIO); });
      EXPECT_EQ(rc, DWORD(ERROR_IO_DEVICE)) << where;
      ExpectWhole(c, where, rc);
    }
  }
}

// A group a move ended (the large move into its hole) lets its last sync run on while the next
// moves are made. Any sync that fails, that one too, is the error of a call on the handle (a move
// or the flush), never a success; the next open finds both files whole and fsck.fat nothing.
TEST_P(FatMoveCrashes, ASyncThatFailsWhileTheNextMovesAreMadeIsReported) {
  if (GetParam().bits != 32) GTEST_SKIP() << "the frame's rule, the same on every FAT: FAT32 has the room";
  std::string big, next;
  ASSERT_NO_FATAL_FAILURE(AddLargeFiles(big, next));
  fs::copy_file(volume.Image(), pristine, fs::copy_options::overwrite_existing);
  std::vector<std::uint32_t> const big0 = volume.Clusters("BIG.BIN"), next0 = volume.Clusters("NEXT.BIN");
  std::uint32_t const count = static_cast<std::uint32_t>(big0.size()), step = 128;
  std::int64_t const to = volume.FreeLcnAfterAll(count);
  // The moves, then the flush: the first failure, and whether it came after the group was ended.
  auto run = [&](const std::function<void(HostCallFaults&)>& arm, bool& afterSplit, std::size_t* syncs) {
    HostCallFaults faults;
    arm(faults);
    HANDLE v = OpenVolume(volume.Drive(), GENERIC_READ | GENERIC_WRITE);
    HANDLE b = OpenOnVolume(Name("BIG.BIN")), n = OpenOnVolume(Name("NEXT.BIN"));
    DWORD rc = ERROR_SUCCESS;
    for (std::uint32_t vcn = 0; vcn < count && !rc; vcn += step)
      rc = MoveClusters(v, b, vcn, to + vcn, std::min(step, count - vcn), 32, false);
    afterSplit = rc == ERROR_SUCCESS;
    if (!rc) rc = MoveClusters(v, n, 0, big0.front() - 2, static_cast<std::uint32_t>(next0.size()), 32, false);
    if (!rc && !FlushFileBuffers(v)) rc = GetLastError();
    if (syncs) *syncs = faults.Calls(HostCall::Fsync);
    for (HANDLE h : {b, n, v}) CloseHandle(h);
    return rc;
  };
  bool afterSplit = false;
  std::size_t syncs = 0;
  Restore();
  ASSERT_EQ(run([](HostCallFaults&) {}, afterSplit, &syncs), DWORD(ERROR_SUCCESS));
  std::size_t failedAfterSplit = 0;
  for (std::size_t k = 1; k <= syncs; ++k) {
    Restore();
    std::string const where = "sync " + std::to_string(k) + " failed";
    DWORD const rc = run([&](HostCallFaults& f) { f.FailNth(HostCall::Fsync, k, EIO); }, afterSplit, nullptr);
    EXPECT_EQ(rc, DWORD(ERROR_IO_DEVICE)) << where;
    if (afterSplit) ++failedAfterSplit;
    ReopenChecked(where);
    EXPECT_EQ(volume.Content("BIG.BIN"), big) << where;
    EXPECT_EQ(volume.Content("NEXT.BIN"), next) << where;
  }
  EXPECT_GT(failedAfterSplit, 1u) << "no failed sync was the move's or the flush's after the group was ended";
}

// A group ended by its count of moves is written while the next moves are made: they are planned
// on the volume as the group leaves it (one moves a cluster the group moved, one fills the
// clusters it freed), and answered while none of the group is on the disk yet. A failed sync of
// either group is the failure of a later call, and every file stays whole. The group's commit is
// the frame's, the same for every FAT: FAT32 has the room.
class FatFullGroups : public FatMoveCrashes {
 protected:
  void SetUp() override {
    FatMoveCrashes::SetUp();
    ASSERT_NO_FATAL_FAILURE(AddLargeFiles(big, next));
    fs::copy_file(volume.Image(), pristine, fs::copy_options::overwrite_existing);
    big0 = volume.Clusters("BIG.BIN");
    next0 = volume.Clusters("NEXT.BIN");
    ASSERT_GT(big0.size(), kMoves);
    ASSERT_EQ(big0[kMoves - 1] - big0.front() + 1, kMoves) << "BIG.BIN's first clusters are not in one piece";
    to = volume.FreeLcnAfterAll(kMoves + 8);
    ASSERT_GT(to, 0);
  }

  static constexpr std::uint32_t kMoves = static_cast<std::uint32_t>(storage::kGroupMoves);

  // A full group of one-cluster moves of BIG.BIN; then its first cluster moved on, NEXT.BIN moved
  // into the clusters the group freed, and the flush. `filling` runs before the move that fills
  // the group, `flushing` before the flush. The first failure; `afterFull`: it came after the
  // group was full. `syncs`: those made before the handles close.
  DWORD Run(const HostCallFaults& faults, const std::function<void()>& filling, const std::function<void()>& flushing,
            bool& afterFull, std::size_t* syncs = nullptr) {
    HANDLE v = OpenVolume(volume.Drive(), GENERIC_READ | GENERIC_WRITE);
    HANDLE b = OpenOnVolume(Name("BIG.BIN")), n = OpenOnVolume(Name("NEXT.BIN"));
    DWORD rc = ERROR_SUCCESS;
    for (std::uint32_t vcn = 0; vcn < kMoves && !rc; ++vcn) {
      if (vcn == kMoves - 1) filling();
      rc = MoveClusters(v, b, vcn, to + vcn, 1, 32, false);
    }
    afterFull = rc == ERROR_SUCCESS;
    if (!rc) rc = MoveClusters(v, b, 0, Again(), 1, 32, false);
    if (!rc) rc = MoveClusters(v, n, 0, big0.front() - 2, static_cast<std::uint32_t>(next0.size()), 32, false);
    flushing();
    if (!rc && !FlushFileBuffers(v)) rc = GetLastError();
    if (syncs) *syncs = faults.Calls(HostCall::Fsync);
    for (HANDLE h : {b, n, v}) CloseHandle(h);
    return rc;
  }
  std::int64_t Again() const { return to + kMoves + 4; }

  std::string big, next;
  std::vector<std::uint32_t> big0, next0;
  std::int64_t to = 0;
};

TEST_P(FatFullGroups, TheNextMovesArePlannedOnAGroupStillOnItsWay) {
  HANDLE other = OpenVolume(volume.Drive());
  bool afterFull = false, onDisk = true;
  DWORD rc = ERROR_SUCCESS;
  {
    HostCallFaults faults;
    rc = Run(
        faults,
        [&] {
          // The full group's first sync (of its copies) waits until the next moves are answered.
          faults.PauseNth(HostCall::Fsync, faults.Calls(HostCall::Fsync) + 1);
        },
        [&] {
          onDisk = Used(other, static_cast<std::uint32_t>(to + 2));
          faults.Resume();
        },
        afterFull);
    EXPECT_FALSE(faults.PauseTimedOut()) << "a move waited for the group before it";
  }
  CloseHandle(other);
  ASSERT_EQ(rc, DWORD(ERROR_SUCCESS));
  EXPECT_FALSE(onDisk) << "the group was on the disk before the moves after it were answered";
  std::vector<std::uint32_t> const big1 = Moved(Moved(big0, 0, to, kMoves), 0, Again(), 1);
  EXPECT_EQ(volume.Clusters("BIG.BIN"), big1);
  EXPECT_EQ(volume.Clusters("NEXT.BIN"), Moved(next0, 0, big0.front() - 2, static_cast<std::uint32_t>(next0.size())));
  EXPECT_TRUE(volume.Content("BIG.BIN") == big) << "BIG.BIN does not read as it was";
  EXPECT_TRUE(volume.Content("NEXT.BIN") == next) << "NEXT.BIN does not read as it was";
  EXPECT_EQ(volume.Check(), "");
}

// A group at its count of moves goes on taking moves while the group before it is still on its
// way, rather than wait for it: here the first group's sync is held back until the second group
// holds more moves than the count, each of a cluster the first group moved, out of its copies.
TEST_P(FatFullGroups, AGroupAtItsCountGoesOnWhileTheLastIsOnItsWay) {
  std::int64_t const to2 = to + kMoves + 8;
  ASSERT_GT(volume.FreeLcnAfterAll(2 * kMoves + 16), 0) << "no room for two groups' targets";
  constexpr std::uint32_t kMore = kMoves + 10;
  DWORD rc = ERROR_SUCCESS;
  {
    HostCallFaults faults;
    HANDLE v = OpenVolume(volume.Drive(), GENERIC_READ | GENERIC_WRITE);
    HANDLE b = OpenOnVolume(Name("BIG.BIN"));
    for (std::uint32_t vcn = 0; vcn < kMoves && !rc; ++vcn) {
      if (vcn == kMoves - 1) faults.PauseNth(HostCall::Fsync, faults.Calls(HostCall::Fsync) + 1);
      rc = MoveClusters(v, b, vcn, to + vcn, 1, 32, false);
    }
    for (std::uint32_t k = 0; k < kMore && !rc; ++k) rc = MoveClusters(v, b, k % kMoves, to2 + k, 1, 32, false);
    faults.Resume();
    if (!rc && !FlushFileBuffers(v)) rc = GetLastError();
    for (HANDLE h : {b, v}) CloseHandle(h);
    EXPECT_FALSE(faults.PauseTimedOut()) << "a move waited for the group before it";
  }
  ASSERT_EQ(rc, DWORD(ERROR_SUCCESS));
  std::vector<std::uint32_t> placed = Moved(big0, 0, to2, kMoves);
  placed = Moved(placed, 0, to2 + kMoves, kMore - kMoves);
  EXPECT_EQ(volume.Clusters("BIG.BIN"), placed);
  EXPECT_TRUE(volume.Content("BIG.BIN") == big) << "BIG.BIN does not read as it was";
  EXPECT_EQ(volume.Check(), "");
}

TEST_P(FatFullGroups, AFailedSyncOfAGroupOnItsWayIsALaterCallsAndLosesNothing) {
  std::size_t syncs = 0;
  bool afterFull = false;
  {
    HostCallFaults count;
    ASSERT_EQ(Run(count, [] {}, [] {}, afterFull, &syncs), DWORD(ERROR_SUCCESS));
  }
  std::size_t failedAfterFull = 0;
  for (std::size_t k = 1; k <= syncs; ++k) {
    Restore();
    std::string const where = "sync " + std::to_string(k) + " failed";
    DWORD rc = ERROR_SUCCESS;
    {
      HostCallFaults faults;
      faults.FailNth(HostCall::Fsync, k, EIO);
      rc = Run(faults, [] {}, [] {}, afterFull);
    }
    EXPECT_EQ(rc, DWORD(ERROR_IO_DEVICE)) << where;
    if (afterFull) ++failedAfterFull;
    ReopenChecked(where);
    EXPECT_TRUE(volume.Content("BIG.BIN") == big) << where << ": BIG.BIN does not read as it was";
    EXPECT_TRUE(volume.Content("NEXT.BIN") == next) << where << ": NEXT.BIN does not read as it was";
  }
  EXPECT_GT(failedAfterFull, 2u) << "no failed sync of the full group was a later call's";
}

INSTANTIATE_TEST_SUITE_P(Fat, FatFullGroups, ::testing::Values(kFatShapes[2]),
                         [](const auto& info) { return std::string(info.param.name); });

// A record write cut off by a kill leaves its temporary file; the next open with data access
// removes this volume's leftovers and no other volume's.
TEST_P(FatMoves, LeftoversOfARecordWriteAreRemovedByTheNextOpen) {
  std::string volumeName;
  ASSERT_TRUE(GetVolumeNameForVolumeMountPoint(volume.Drive() + "\\", volumeName));
  std::string const stem = volumeName.substr(10, 38);
  fs::path const moves = machine.path() / "machine" / "storage" / "moves";
  fs::create_directories(moves);
  fs::permissions(moves, fs::perms::owner_all);
  fs::path const ours[] = {moves / (stem + ".move.tmp.ab12cd"), moves / (stem + ".session.tmp.77")};
  fs::path const other = moves / "{00000000-0000-0000-0000-000000000000}.move.tmp.ab12cd";
  for (const fs::path& p : {ours[0], ours[1], other}) std::ofstream(p) << "cut off";

  HANDLE v = OpenVolume(volume.Drive());
  ASSERT_NE(v, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(v);
  for (const fs::path& p : ours) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(other)) << "another volume's file was removed";
  EXPECT_EQ(volume.Check(), "");
}

// A mover killed with SIGKILL at random moments, again and again; the image reopened each time.
TEST_P(FatMoves, KilledMoverLosesNothing) {
  if (ChildRole() == "mover") {
    setenv("ZELVO_MACHINE", std::getenv("ZELVO_MOVE_MACHINE"), 1);
    win::machine::ResetFolderCache();
    MoveForever("F:");
  }
  std::string const machineFolder = (machine.path() / "machine").string();
  auto spawn = [&] {
    return SpawnSelf({"--gtest_filter=" + CurrentTestName()},
                     {{"ZELVO_CHILD_ROLE", "mover"}, {"ZELVO_MOVE_MACHINE", machineFolder}});
  };
  EXPECT_EQ(KillLoop(volume, 3, spawn, 1234), "");
}

}  // namespace
