// Cluster moves on NTFS images made by the host's tools and checked with them (ntfsfix,
// ntfsresize, ntfscat, istat), what a move refuses, and what a crash at any step of one move
// leaves once the volume is recovered.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "Platform/core/HostCalls.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/core/WinError.h"
#include "Platform/storage/NtfsDevice.h"
#include "Platform/storage/NtfsMove.h"
#include "Platform/storage/StorageInternal.h"
#include "Platform/storage/VolumeMoves.h"
#include "Platform/storage/tests/ImageTools.h"
#include "Platform/storage/tests/MoveTools.h"
#include "Platform/storage/tests/NtfsTestTools.h"
#include "Platform/files/Files.h"
#include "Platform/kernel/Handles.h"
#include "tools/testsupport/HostCallFaults.h"

namespace fs = std::filesystem;
using namespace win;
using namespace win::storage;
using namespace zelvo::test;

namespace {

std::string Pattern(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 4096) & 0xFF);
  return s;
}

bool Tool(const std::vector<std::string>& args) {
  int code = -1;
  RunCapture(args, &code);
  return code == 0;
}

// frag.bin: 40000 bytes in two fragments, with a 9000-byte stream "alt"; gap.bin between its
// fragments; small.txt resident; the root folder's index in clusters of its own.
struct Volume {
  fs::path image;
  std::string frag = Pattern(40000, 1), gap = Pattern(8192, 2), alt = Pattern(9000, 3), small = "tiny";
};

bool MakeFragmentedVolume(const fs::path& dir, Volume& v, unsigned clusterSize = 4096,
                          std::uint64_t bytes = 16 << 20) {
  v.image = dir / "ntfs.img";
  auto file = [&](const char* name, const std::string& content) {
    fs::path p = dir / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  };
  std::string const img = v.image.string();
  return MakeNtfsImage(v.image, bytes, "MOVE", clusterSize, {{"frag.bin", v.frag.substr(0, 8192)}, {"gap.bin", v.gap}}) &&
         // Three clusters or more past the first, so the file goes on after gap.bin.
         Tool({"ntfsfallocate", "-f", "-l", std::to_string(std::max(40960u, 3 * clusterSize)), img, "frag.bin"}) &&
         Tool({"ntfscp", "-f", img, file("frag.src", v.frag), "frag.bin"}) &&
         Tool({"ntfscp", "-f", "-N", "alt", img, file("alt.src", v.alt), "frag.bin"}) &&
         Tool({"ntfscp", "-f", img, file("small.src", v.small), "small.txt"});
}

std::uint64_t RecordOf(const fs::path& image, const char* name) {
  MountedImage dev(image, false);
  if (!dev) return 0;
  ntfs_inode* ni = ntfs_pathname_to_inode(dev->Volume(), nullptr, name);
  if (!ni) return 0;
  std::uint64_t const record = ni->mft_no;
  ntfs_inode_close(ni);
  return record;
}

// The allocated pieces of a stream, as the library reads its mapping pairs.
std::vector<NtfsExtent> Placement(const fs::path& image, const NtfsStreamRef& ref) {
  std::vector<NtfsExtent> out;
  MountedImage dev(image, false);
  if (!dev) return out;
  ntfs_inode* ni = ntfs_inode_open(dev->Volume(), ref.record);
  if (!ni) return out;
  std::u16string const name(ref.name.begin(), ref.name.end());  // ASCII names only here
  std::vector<ntfschar> uname(name.begin(), name.end());
  ntfs_attr* na = ntfs_attr_open(ni, static_cast<ATTR_TYPES>(ref.type), uname.empty() ? AT_UNNAMED : uname.data(),
                                 static_cast<u32>(uname.size()));
  if (na && ntfs_attr_map_whole_runlist(na) == 0) {
    for (const runlist_element* r = na->rl; r->length != 0; ++r)
      if (r->lcn >= 0) out.push_back({r->vcn, r->lcn, r->length});
  }
  if (na) ntfs_attr_close(na);
  ntfs_inode_close(ni);
  return out;
}

std::vector<std::int64_t> Clusters(const std::vector<NtfsExtent>& pieces) {
  std::vector<std::int64_t> out;
  for (const NtfsExtent& p : pieces)
    for (std::int64_t i = 0; i < p.length; ++i) out.push_back(p.lcn + i);
  return out;
}

std::vector<std::int64_t> MovedClusters(const NtfsMovePlan& plan) {
  std::vector<std::int64_t> out;
  for (std::uint64_t i = 0; i < plan.clusters; ++i) out.push_back(plan.targetLcn + static_cast<std::int64_t>(i));
  return out;
}

// The clusters sleuthkit's istat lists for one attribute ("$DATA" with "N/A" or a stream's name,
// "$INDEX_ALLOCATION" with "$I30").
std::vector<std::int64_t> IstatClusters(const fs::path& image, std::uint64_t record, const std::string& type,
                                        const std::string& name) {
  std::istringstream in(RunCapture({"istat", image.string(), std::to_string(record)}));
  std::vector<std::int64_t> out;
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind("Type: ", 0) == 0) {
      inside = line.find("Type: " + type + " (") == 0 && line.find("Name: " + name + " ") != std::string::npos &&
               line.find("Non-Resident") != std::string::npos;
      continue;
    }
    if (!inside) continue;
    std::istringstream numbers(line);
    std::int64_t c = 0;
    while (numbers >> c) out.push_back(c);
  }
  return out;
}

// ntfsfix finds nothing to mend, and ntfsresize's accounting (its --check alone does not count
// clusters) finds the bitmap and the records agreeing.
void ExpectToolsClean(const fs::path& image, const std::string& context) {
  int fix = -1, check = -1;
  std::string const fixOut = RunCapture({"ntfsfix", "-n", image.string()}, &fix, true);
  std::string const checkOut = RunCapture({"ntfsresize", "-i", "-f", image.string()}, &check, true);
  EXPECT_EQ(fix, 0) << context << "\n" << fixOut;
  EXPECT_EQ(check, 0) << context << "\n" << checkOut;
}

std::string Cat(const fs::path& image, const std::string& file, const std::string& stream = "") {
  std::vector<std::string> args = {"ntfscat", "-f"};
  if (!stream.empty()) args.insert(args.end(), {"-n", stream});
  args.insert(args.end(), {image.string(), file});
  return RunCapture(args);
}

// The first run of `count` free clusters in the second half of the volume, clear of the
// system files and of where the tools put the files.
std::int64_t FreeRun(const fs::path& image, std::int64_t count) {
  MountedImage dev(image, false);
  if (!dev) return -1;
  ntfs_volume* vol = dev->Volume();
  std::vector<std::uint8_t> bits(static_cast<std::size_t>((vol->nr_clusters + 7) / 8));
  if (ntfs_attr_pread(vol->lcnbmp_na, 0, static_cast<s64>(bits.size()), bits.data()) != static_cast<s64>(bits.size()))
    return -1;
  std::int64_t run = 0;
  for (std::int64_t c = vol->nr_clusters / 2; c < vol->nr_clusters; ++c) {
    run = (bits[static_cast<std::size_t>(c / 8)] >> (c % 8)) & 1 ? 0 : run + 1;
    if (run == count) return c - count + 1;
  }
  return -1;
}

class NtfsMoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeFragmentedVolume(dir_.path(), v_));
    fragRecord_ = RecordOf(v_.image, "frag.bin");
    ASSERT_NE(fragRecord_, 0u);
  }
  TempDir dir_;
  Volume v_;
  std::uint64_t fragRecord_ = 0;
};

TEST_F(NtfsMoveTest, MovesDefragmentFilesStreamsAndFolders) {
  ASSERT_EQ(Placement(v_.image, {fragRecord_, kNtfsAttributeData, ""}).size(), 2u) << "frag.bin starts fragmented";
  struct Row {
    const char* name;
    NtfsStreamRef stream;
    std::int64_t vcn;
    std::uint64_t count;
    const char* istatType;
    const char* istatName;
  };
  const Row rows[] = {
      {"a part of a fragmented file", {fragRecord_, kNtfsAttributeData, ""}, 1, 4, "$DATA", "N/A"},
      {"a whole fragmented file", {fragRecord_, kNtfsAttributeData, ""}, 0, 10, "$DATA", "N/A"},
      {"a named stream", {fragRecord_, kNtfsAttributeData, "alt"}, 0, 3, "$DATA", "alt"},
      {"the root folder's index", {5, kNtfsAttributeIndexAllocation, "$I30"}, 0, 1, "$INDEX_ALLOCATION", "$I30"},
  };
  for (const Row& row : rows) {
    std::int64_t const target = FreeRun(v_.image, static_cast<std::int64_t>(row.count));
    ASSERT_GE(target, 0) << row.name;
    NtfsMovePlan plan;
    {
      MountedImage dev(v_.image, true);
      ASSERT_TRUE(dev);
      ASSERT_EQ(PlanNtfsMove(*dev, row.stream, row.vcn, row.count, target, plan), 0u) << row.name;
      ASSERT_EQ(MoveNtfsClusters(*dev, plan), 0u) << row.name;
      ASSERT_EQ(dev->Unmount(), 0u) << row.name;
    }
    ExpectToolsClean(v_.image, row.name);
    EXPECT_EQ(Cat(v_.image, "frag.bin"), v_.frag) << row.name;
    EXPECT_EQ(Cat(v_.image, "frag.bin", "alt"), v_.alt) << row.name;
    EXPECT_EQ(Cat(v_.image, "gap.bin"), v_.gap) << row.name;
    std::vector<NtfsExtent> const after = Placement(v_.image, row.stream);
    std::vector<std::int64_t> window;
    for (const NtfsExtent& p : after)
      for (std::int64_t i = 0; i < p.length; ++i)
        if (p.vcn + i >= row.vcn && p.vcn + i < row.vcn + static_cast<std::int64_t>(row.count))
          window.push_back(p.lcn + i);
    EXPECT_EQ(window, MovedClusters(plan)) << row.name;
    EXPECT_EQ(IstatClusters(v_.image, row.stream.record, row.istatType, row.istatName), Clusters(after)) << row.name;
  }
  // The last move of frag.bin's data put it in one piece.
  EXPECT_EQ(Placement(v_.image, {fragRecord_, kNtfsAttributeData, ""}).size(), 1u);
}

// The NTFS mover keeps the stream it planned open, on its kept mount, for the next call on the
// same stream: a window of a file planned after another of its windows moved in the same group
// is the plan a fresh mount of the image (with the group's held writes) makes, file record and
// all, and the group, written out, leaves the file whole and in one piece.
TEST_F(NtfsMoveTest, AStreamKeptByTheMoverPlansAsAFreshMountWould) {
  int const fd = open(v_.image.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  std::int64_t const target = FreeRun(v_.image, 10);
  ASSERT_GE(target, 0);
  NtfsStreamRef const stream{fragRecord_, kNtfsAttributeData, ""};
  {
    VolumeImage image(fd, 0, static_cast<std::uint64_t>(st.st_size));
    image.Hold(true);
    std::unique_ptr<VolumeMover> mover = MakeNtfsMover();
    for (std::int64_t vcn : {0, 4}) {
      MoveRequest request;
      request.fileId = fragRecord_;
      request.startingVcn = vcn;
      request.clusterCount = vcn == 0 ? 4 : 6;
      request.startingLcn = target + vcn;
      std::string record;
      ASSERT_EQ(mover->Plan(image, request, record, false), 0u) << vcn;
      std::uint64_t at = 0, bytes = 0;
      bool free = false;
      ASSERT_EQ(mover->Claim(image.Disk(), record, at, bytes, free), 0u) << vcn;
      EXPECT_TRUE(free) << vcn;
      DWORD error = 0;
      std::unique_ptr<NtfsDevice> fresh = NtfsDevice::Mount(image, false, error);
      ASSERT_TRUE(fresh) << error;
      NtfsMovePlan plan;
      ASSERT_EQ(PlanNtfsMove(*fresh, stream, vcn, request.clusterCount, request.startingLcn, plan), 0u) << vcn;
      ASSERT_EQ(fresh->Unmount(), 0u);
      std::vector<std::uint8_t> const planned = plan.Bytes();
      EXPECT_EQ(record, std::string(planned.begin(), planned.end())) << "window at VCN " << vcn;
      ASSERT_EQ(mover->Carry(image, record), 0u) << vcn;
    }
    ASSERT_EQ(mover->Settle(image), 0u);
    image.Hold(false);
    for (const auto& [at, bytes] : image.TakePending()) ASSERT_EQ(image.WriteAt(at, bytes.data(), bytes.size()), 0u);
    ASSERT_EQ(image.Sync(), 0u);
  }
  close(fd);
  ExpectToolsClean(v_.image, "after the group");
  EXPECT_EQ(Cat(v_.image, "frag.bin"), v_.frag);
  EXPECT_EQ(Cat(v_.image, "frag.bin", "alt"), v_.alt);
  std::vector<NtfsExtent> const after = Placement(v_.image, stream);
  ASSERT_EQ(after.size(), 1u) << "frag.bin is in one piece";
  EXPECT_EQ(after[0].lcn, target);
}

TEST_F(NtfsMoveTest, RefusesWithoutWriting) {
  std::uint64_t const small = RecordOf(v_.image, "small.txt");
  std::uint64_t const gap = RecordOf(v_.image, "gap.bin");
  std::int64_t const used = Placement(v_.image, {gap, kNtfsAttributeData, ""}).at(0).lcn;
  std::int64_t const free = FreeRun(v_.image, 10);
  std::string const before = ReadAll(v_.image);
  struct Row {
    const char* name;
    NtfsStreamRef stream;
    std::int64_t vcn;
    std::uint64_t count;
    std::int64_t lcn;
    DWORD error;
  };
  const Row rows[] = {
      {"$MFT", {0, kNtfsAttributeData, ""}, 0, 1, free, ERROR_ACCESS_DENIED},
      {"$Bitmap", {6, kNtfsAttributeData, ""}, 0, 1, free, ERROR_ACCESS_DENIED},
      {"resident data", {small, kNtfsAttributeData, ""}, 0, 1, free, ERROR_INVALID_PARAMETER},
      {"window past the allocation", {fragRecord_, kNtfsAttributeData, ""}, 8, 3, free, ERROR_INVALID_PARAMETER},
      {"no clusters asked for", {fragRecord_, kNtfsAttributeData, ""}, 0, 0, free, ERROR_INVALID_PARAMETER},
      {"negative VCN", {fragRecord_, kNtfsAttributeData, ""}, -1, 2, free, ERROR_INVALID_PARAMETER},
      {"target in use", {fragRecord_, kNtfsAttributeData, ""}, 0, 2, used - 1, ERROR_INVALID_PARAMETER},
      {"target past the volume", {fragRecord_, kNtfsAttributeData, ""}, 0, 10, 4090, ERROR_INVALID_PARAMETER},
      {"a stream that is not there", {fragRecord_, kNtfsAttributeData, "nope"}, 0, 1, free, ERROR_FILE_NOT_FOUND},
      {"an index other than $I30", {5, kNtfsAttributeIndexAllocation, "$X"}, 0, 1, free, ERROR_INVALID_PARAMETER},
  };
  for (const Row& row : rows) {
    MountedImage dev(v_.image, true);
    ASSERT_TRUE(dev);
    NtfsMovePlan plan;
    EXPECT_EQ(PlanNtfsMove(*dev, row.stream, row.vcn, row.count, row.lcn, plan), row.error) << row.name;
    EXPECT_EQ(dev->Unmount(), 0u) << row.name;
  }
  EXPECT_TRUE(ReadAll(v_.image) == before) << "a refused move wrote to the image";
}

TEST_F(NtfsMoveTest, APlanKeepsItsBytesAndDamagedBytesAreRefused) {
  NtfsMovePlan plan;
  {
    MountedImage dev(v_.image, true);
    ASSERT_TRUE(dev);
    ASSERT_EQ(PlanNtfsMove(*dev, {fragRecord_, kNtfsAttributeData, "alt"}, 0, 3, FreeRun(v_.image, 3), plan), 0u);
  }
  std::vector<std::uint8_t> const bytes = plan.Bytes();
  NtfsMovePlan back;
  ASSERT_TRUE(NtfsMovePlan::FromBytes(bytes.data(), bytes.size(), back));
  EXPECT_EQ(back.Bytes(), bytes);
  EXPECT_EQ(back.clusters, plan.clusters);
  std::string appended = "before";
  plan.AppendBytes(appended);
  EXPECT_EQ(appended, "before" + std::string(bytes.begin(), bytes.end()));
  // Read for a stamp, without the file record: the same windows, and the same checks.
  NtfsMovePlan bare;
  ASSERT_TRUE(NtfsMovePlan::FromBytes(bytes.data(), bytes.size(), bare, false));
  EXPECT_TRUE(bare.fileRecord.empty());
  bare.fileRecord = plan.fileRecord;
  EXPECT_EQ(bare.Bytes(), bytes);
  std::vector<std::uint8_t> longer = bytes;
  longer.push_back(0);
  for (bool withRecord : {true, false}) {
    for (std::size_t cut = 0; cut < bytes.size(); ++cut)
      EXPECT_FALSE(NtfsMovePlan::FromBytes(bytes.data(), cut, back, withRecord)) << "cut at " << cut;
    EXPECT_FALSE(NtfsMovePlan::FromBytes(longer.data(), longer.size(), back, withRecord)) << "a byte too many";
  }
  // A plan naming clusters outside the volume is refused before anything is written.
  NtfsMovePlan far = plan;
  far.targetLcn = 1LL << 40;
  std::string const before = ReadAll(v_.image);
  {
    OpenImage image(v_.image);
    EXPECT_EQ(RecoverNtfsMove(*image, far), ERROR_INVALID_PARAMETER);
  }
  EXPECT_TRUE(ReadAll(v_.image) == before);
}

enum class Crash { Kill, PowerLoss, TornWrite };

struct CrashCase {
  const char* name;
  unsigned clusterSize;
  std::uint64_t bytes;
  bool rootIndex;  // the root folder's index, else frag.bin's data
  std::uint64_t count;
};

// The root folder's record is one $MFTMirr keeps a copy of once clusters hold more than four
// records: its move must leave the mirror agreeing with $MFT.
const CrashCase kCrashCases[] = {
    {"FragmentedFile", 4096, 16 << 20, false, 10},
    {"MirroredRootIndex", 65536, 64 << 20, true, 1},
};

class NtfsCrashTest : public ::testing::TestWithParam<CrashCase> {
 protected:
  void SetUp() override {
    const CrashCase& c = GetParam();
    ASSERT_TRUE(MakeFragmentedVolume(dir_.path(), v_, c.clusterSize, c.bytes));
    pristine_ = dir_.path() / "pristine.img";
    fs::copy_file(v_.image, pristine_);
    stream_ = c.rootIndex ? NtfsStreamRef{5, kNtfsAttributeIndexAllocation, "$I30"}
                          : NtfsStreamRef{RecordOf(v_.image, "frag.bin"), kNtfsAttributeData, ""};
    source_ = Placement(v_.image, stream_);
    ASSERT_FALSE(source_.empty());
    target_ = FreeRun(v_.image, static_cast<std::int64_t>(c.count));
    // The intent record is synced before the move starts: recovery gets the plan's bytes back.
    MountedImage dev(v_.image, true);
    ASSERT_TRUE(dev);
    if (c.rootIndex) {
      ASSERT_LT(5, dev->Volume()->mftmirr_size);
    }
    NtfsMovePlan plan;
    ASSERT_EQ(PlanNtfsMove(*dev, stream_, 0, c.count, target_, plan), 0u);
    intent_ = plan.Bytes();
  }

  NtfsMovePlan Intent() const {
    NtfsMovePlan plan;
    EXPECT_TRUE(NtfsMovePlan::FromBytes(intent_.data(), intent_.size(), plan));
    return plan;
  }

  // Host calls of one move that runs to its end, from the image's open to its close, all of them
  // or of one kind.
  std::size_t CallsOfOneMove(std::optional<HostCall> kind = std::nullopt) {
    fs::copy_file(pristine_, v_.image, fs::copy_options::overwrite_existing);
    HostCallFaults count;
    {
      MountedImage dev(v_.image, true);
      EXPECT_EQ(dev ? MoveNtfsClusters(*dev, Intent()) : dev.error, 0u);
    }
    return kind ? count.Calls(*kind) : count.Calls();
  }

  // One move stopped at step `k` the way `crash` says; returns the move's result, and whether
  // a call of its own found the power gone. The image is opened inside the faults' reach, so a lost
  // power takes back its unsynced writes; once the power is gone, the unmount and the close
  // reach nothing, as for a process that is gone.
  DWORD MoveStoppedAt(Crash crash, std::size_t k, bool* stopped = nullptr) {
    fs::copy_file(pristine_, v_.image, fs::copy_options::overwrite_existing);
    HostCallFaults faults;
    if (crash == Crash::TornWrite)
      faults.TearWrite(k);
    else
      faults.CrashAfter(k, crash == Crash::PowerLoss);
    MountedImage dev(v_.image, true);
    DWORD const result = dev ? MoveNtfsClusters(*dev, Intent()) : dev.error;
    if (stopped) *stopped = crash == Crash::TornWrite ? faults.Crashed() : faults.Calls() > k;
    return result;
  }

  // Recovery on the image opened as the next open opens it; `stopped`: whether a call of its
  // own came after call `k` of `faults`.
  DWORD Recover(const HostCallFaults* faults = nullptr, std::size_t k = 0, bool* stopped = nullptr) {
    OpenImage image(v_.image);
    DWORD const result = image.get() ? RecoverNtfsMove(*image, Intent()) : ERROR_OPEN_FAILED;
    if (faults && stopped) *stopped = faults->Calls() > k;
    return result;
  }

  // The next open recovers; then nothing is lost and the file lies wholly in old or new clusters.
  void ExpectRecovered(const std::string& context) {
    EXPECT_EQ(Recover(), 0u) << context;
    ExpectVolumeWhole(context);
  }

  void ExpectVolumeWhole(const std::string& context) {
    ExpectToolsClean(v_.image, context);
    EXPECT_EQ(Cat(v_.image, "frag.bin"), v_.frag) << context;
    EXPECT_EQ(Cat(v_.image, "frag.bin", "alt"), v_.alt) << context;
    EXPECT_EQ(Cat(v_.image, "gap.bin"), v_.gap) << context;
    std::vector<std::int64_t> const now = Clusters(Placement(v_.image, stream_));
    EXPECT_TRUE(now == Clusters(source_) || now == MovedClusters(Intent())) << context;
  }

  TempDir dir_;
  Volume v_;
  fs::path pristine_;
  NtfsStreamRef stream_;
  std::vector<NtfsExtent> source_;
  std::int64_t target_ = -1;
  std::vector<std::uint8_t> intent_;
};

TEST_P(NtfsCrashTest, ACrashAtAnyStepOfAMoveLosesNothing) {
  std::size_t const calls = CallsOfOneMove();
  std::size_t const writes = CallsOfOneMove(HostCall::Pwrite);
  ASSERT_GT(writes, 4u);
  struct Row {
    const char* name;
    Crash crash;
    std::size_t total;  // steps to stop at: host calls, or writes to tear
  };
  for (const Row& row : {Row{"killed", Crash::Kill, calls}, Row{"power lost", Crash::PowerLoss, calls},
                         Row{"torn write", Crash::TornWrite, writes}}) {
    std::size_t const total = row.total;
    for (std::size_t k = 1; k <= total; ++k) {
      std::string const context = std::string(row.name) + " at call " + std::to_string(k);
      bool stopped = false;
      DWORD const result = MoveStoppedAt(row.crash, k, &stopped);
      // A stopped move never says it succeeded.
      EXPECT_EQ(result != 0, stopped) << context << ": " << result;
      ExpectRecovered(context);
    }
  }
}

TEST_P(NtfsCrashTest, ARecoveryStoppedAtAnyStepRunsAgain) {
  std::size_t const total = CallsOfOneMove();
  for (std::size_t k = 1; k < total; ++k) {
    // How many calls this recovery makes, then every one of them stopped in turn.
    MoveStoppedAt(Crash::Kill, k);
    fs::path const crashed = dir_.path() / "crashed.img";
    fs::copy_file(v_.image, crashed, fs::copy_options::overwrite_existing);
    std::size_t recoveryCalls = 0;
    {
      HostCallFaults count;
      EXPECT_EQ(Recover(), 0u);
      recoveryCalls = count.Calls();
    }
    for (std::size_t j = 1; j <= recoveryCalls; ++j) {
      std::string const context = "move stopped at " + std::to_string(k) + ", recovery at " + std::to_string(j);
      fs::copy_file(crashed, v_.image, fs::copy_options::overwrite_existing);
      {
        HostCallFaults faults;
        faults.CrashAfter(j);
        bool stopped = false;
        DWORD const result = Recover(&faults, j, &stopped);
        EXPECT_EQ(result != 0, stopped) << context << ": " << result;
      }
      ExpectRecovered(context);
    }
  }
}

TEST_P(NtfsCrashTest, AFailedWriteOrSyncOfAMoveIsReportedAsOne) {
  struct Row {
    const char* name;
    HostCall call;
    std::size_t n;
    int err;
    DWORD error;
  };
  const Row rows[] = {
      {"the copy's write", HostCall::Pwrite, 1, ENOSPC, ERROR_DISK_FULL},
      {"the file record's write", HostCall::Pwrite, 0, EIO, ERROR_IO_DEVICE},  // the last write before the frees
      {"the first sync", HostCall::Fsync, 1, EIO, ERROR_IO_DEVICE},
      {"the last sync", HostCall::Fsync, 4, EIO, ERROR_IO_DEVICE},
  };
  std::size_t writes = 0;
  {
    fs::copy_file(pristine_, v_.image, fs::copy_options::overwrite_existing);
    MountedImage dev(v_.image, true);
    HostCallFaults count;
    ASSERT_EQ(MoveNtfsClusters(*dev, Intent()), 0u);
    writes = count.Calls(HostCall::Pwrite);
    ASSERT_EQ(count.Calls(HostCall::Fsync), 4u) << "a sync after the copy, the bitmap, the record and the frees";
  }
  for (const Row& row : rows) {
    fs::copy_file(pristine_, v_.image, fs::copy_options::overwrite_existing);
    {
      MountedImage dev(v_.image, true);
      HostCallFaults faults;
      faults.FailNth(row.call, row.n != 0 ? row.n : writes - source_.size(), row.err);
      EXPECT_EQ(MoveNtfsClusters(*dev, Intent()), row.error) << row.name;
    }
    ExpectRecovered(row.name);
  }
}

// FSCTL_MOVE_FILE on an NTFS image volume of the machine: the frame's lock, dirty mark and intent
// record around the NTFS mover.
class NtfsVolumeMoves : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(EnsureVolumeTable());
    fs::create_directories(machine_.path() / "images");
    ASSERT_TRUE(MakeFragmentedVolume(machine_.path() / "images", v_));
    VolumeEntry entry;
    entry.source = v_.image.string();
    entry.driveLetter = 'N';
    ASSERT_TRUE(AddVolume(entry)) << GetLastError();
    stream_ = {RecordOf(v_.image, "frag.bin"), kNtfsAttributeData, ""};
    before_ = Clusters(Placement(v_.image, stream_));
    ASSERT_EQ(before_.size(), 10u);
    target_ = FreeRun(v_.image, 10);
  }

  std::vector<std::int64_t> Moved() const {
    std::vector<std::int64_t> out;
    for (std::int64_t i = 0; i < 10; ++i) out.push_back(target_ + i);
    return out;
  }

  bool Dirty() {
    MountedImage dev(v_.image, false);
    return dev && (dev->Volume()->flags & VOLUME_IS_DIRTY);
  }

  // One FSCTL_MOVE_FILE of frag.bin's whole data, on handles opened and closed around it.
  DWORD MoveFrag() {
    HANDLE volume = OpenVolume("N:", win::GENERIC_READ | win::GENERIC_WRITE);
    HANDLE file = OpenOnVolume("N:\\frag.bin");
    DWORD const rc = MoveClusters(volume, file, 0, target_, 10);
    CloseHandle(file);
    CloseHandle(volume);
    return rc;
  }

  void ExpectWhole(const std::string& context) {
    ExpectToolsClean(v_.image, context);
    EXPECT_EQ(Cat(v_.image, "frag.bin"), v_.frag) << context;
    EXPECT_EQ(Cat(v_.image, "gap.bin"), v_.gap) << context;
    EXPECT_EQ(Cat(v_.image, "frag.bin", "alt"), v_.alt) << context;
    std::vector<std::int64_t> const now = Clusters(Placement(v_.image, stream_));
    EXPECT_TRUE(now == before_ || now == Moved()) << context << ": the file lies partly in old and new clusters";
    EXPECT_FALSE(Dirty()) << context << ": the dirty mark outlived the recovery";
  }

  MachineScope machine_;
  Volume v_;
  NtfsStreamRef stream_;
  std::vector<std::int64_t> before_;
  std::int64_t target_ = -1;
};

TEST_F(NtfsVolumeMoves, MoveFileDefragmentsAndTheDirtyMarkLastsAsLongAsTheHandle) {
  HANDLE volume = OpenVolume("N:", win::GENERIC_READ | win::GENERIC_WRITE);
  ASSERT_NE(volume, INVALID_HANDLE_VALUE) << GetLastError();
  HANDLE file = OpenOnVolume("N:\\frag.bin");
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(MoveClusters(volume, file, 0, target_, 10), DWORD(ERROR_SUCCESS));
  EXPECT_TRUE(Dirty());
  // What the mover refuses comes back as its error.
  std::int64_t const used = Placement(v_.image, {RecordOf(v_.image, "gap.bin"), kNtfsAttributeData, ""}).at(0).lcn;
  EXPECT_EQ(MoveClusters(volume, file, 0, used, 2), DWORD(ERROR_INVALID_PARAMETER));
  CloseHandle(file);
  CloseHandle(volume);
  EXPECT_FALSE(Dirty());
  ExpectWhole("after the move");
  EXPECT_EQ(Clusters(Placement(v_.image, stream_)), Moved());
  EXPECT_EQ(Placement(v_.image, stream_).size(), 1u) << "frag.bin is in one piece";
}

// The view of the volume's files outlives the mover's own commits: after a file's data, its named
// stream and the root folder's index moved, then another file's data in the same group, it answers
// as a view read afresh (the runs of each),
// while a view a caller took before them still answers as the volume was. It waits for the new
// image's clock step first, so that the first view is kept at all.
TEST_F(NtfsVolumeMoves, AViewKeptAcrossTheMoversCommitsAnswersAsAFreshRead) {
  WaitUntilSettled(v_.image);
  std::shared_ptr<const storage::VolumeFiles> before, again;
  std::string inside;
  ASSERT_TRUE(storage::ImageVolumeForPath("N:\\frag.bin", before, inside));
  ASSERT_TRUE(before);
  ASSERT_TRUE(storage::ImageVolumeForPath("N:\\gap.bin", again, inside));
  ASSERT_EQ(again, before) << "a settled image's view is kept";
  std::vector<std::string> const streams = {"alt"};
  std::string const described = DescribeView(*before, streams);
  std::int64_t const target = FreeRun(v_.image, 16);
  ASSERT_GE(target, 0);
  struct Row {
    const char* path;
    bool folder;
    std::uint32_t count;
    std::int64_t lcn;
  } const rows[] = {
      {"N:\\frag.bin", false, 10, target},
      {"N:\\frag.bin:alt", false, 3, target + 10},
      {"N:\\", true, 1, target + 13},
      {"N:\\gap.bin", false, 2, target + 14}};
  std::uint64_t const reads = storage::ImageViewsRead();
  HANDLE volume = OpenVolume("N:", win::GENERIC_READ | win::GENERIC_WRITE);
  ASSERT_NE(volume, INVALID_HANDLE_VALUE) << GetLastError();
  for (const Row& r : rows) {
    HANDLE file = OpenOnVolume(r.path, r.folder);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << r.path << ": " << GetLastError();
    EXPECT_EQ(MoveClusters(volume, file, 0, r.lcn, r.count), DWORD(ERROR_SUCCESS)) << r.path;
    CloseHandle(file);
  }
  CloseHandle(volume);
  std::shared_ptr<const storage::VolumeFiles> after;
  ASSERT_TRUE(storage::ImageVolumeForPath("N:\\frag.bin", after, inside));
  ASSERT_TRUE(storage::ImageVolumeForPath("N:\\gap.bin", again, inside));
  EXPECT_EQ(again, after);
  EXPECT_EQ(storage::ImageViewsRead(), reads) << "the view was read afresh, not carried across the commits";
  std::string error;
  std::unique_ptr<storage::VolumeFiles> const fresh = storage::VolumeFiles::Open(storage::OpenFileSource(v_.image.string()), error);
  ASSERT_TRUE(fresh) << error;
  std::string const now = DescribeView(*fresh, streams);
  EXPECT_NE(now, described);
  EXPECT_EQ(DescribeView(*after, streams), now);
  // The carried view shares what it did not read again with the one it came from.
  EXPECT_EQ(DescribeView(*before, streams), described) << "the view a caller held changed under it";
  ExpectWhole("after the moves");
}

// A group ended by its count of moves is written while the next moves are made on a mount of
// their own: planned on the volume as the group leaves it while none of it is on the disk (its
// copies' sync held back), and once it has landed on the disk's bytes as they now are. The file
// reads as it was, in the places the moves gave it.
TEST_F(NtfsVolumeMoves, TheNextMovesArePlannedOnAGroupOnItsWayAndOnceItLanded) {
  constexpr std::uint32_t kMoves = static_cast<std::uint32_t>(kGroupMoves);
  std::int64_t const target = FreeRun(v_.image, kMoves + 16);
  ASSERT_GE(target, 0);
  // Whether the disk's bitmap has `lcn` in use, as a handle without moves reads it.
  HANDLE other = OpenVolume("N:");
  auto onDisk = [other](std::int64_t lcn) {
    std::vector<BYTE> in(8, 0), out(1 << 16);
    DWORD got = 0;
    DeviceIoControl(other, FSCTL_GET_VOLUME_BITMAP, in.data(), 8, out.data(), static_cast<DWORD>(out.size()), &got);
    return got > 16 + lcn / 8 && ((out[16 + lcn / 8] >> (lcn % 8)) & 1) != 0;
  };
  HANDLE volume = OpenVolume("N:", win::GENERIC_READ | win::GENERIC_WRITE);
  HANDLE file = OpenOnVolume("N:\\frag.bin");
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
  std::vector<std::int64_t> expected = before_;  // each cluster's place
  auto move = [&](std::int64_t vcn, std::int64_t lcn) {
    expected[vcn] = lcn;
    return MoveClusters(volume, file, vcn, lcn, 1, 32, false);
  };
  {
    HostCallFaults faults;
    for (std::uint32_t i = 0; i < kMoves; ++i) {
      if (i == kMoves - 1) faults.PauseNth(HostCall::Fsync, faults.Calls(HostCall::Fsync) + 1);
      ASSERT_EQ(move(i % 10, target + i), DWORD(ERROR_SUCCESS)) << i;
    }
    EXPECT_EQ(move(0, target + kMoves), DWORD(ERROR_SUCCESS));
    EXPECT_FALSE(onDisk(target)) << "the group was on the disk before the move after it was answered";
    faults.Resume();
    // Moves of one cluster to and fro until the group's bytes are on the disk (each move lands it
    // once its record is durable; at the latest, the record's bound ends the next group).
    std::int64_t const a = target + kMoves + 2, b = a + 1;
    for (int k = 0; k < 4000 && !onDisk(target + kMoves - 1); ++k)
      ASSERT_EQ(move(1, k % 2 ? b : a), DWORD(ERROR_SUCCESS)) << k;
    EXPECT_TRUE(onDisk(target + kMoves - 1)) << "the group never landed";
    // Its clusters are in use on the disk now as they were under it: no move may take one.
    EXPECT_EQ(MoveClusters(volume, file, 2, target + kMoves - 5, 1, 32, false), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(move(2, b + 2), DWORD(ERROR_SUCCESS));
    EXPECT_TRUE(FlushFileBuffers(volume)) << GetLastError();
    EXPECT_FALSE(faults.PauseTimedOut()) << "a move waited for the group before it";
  }
  for (HANDLE h : {file, volume, other}) CloseHandle(h);
  EXPECT_EQ(Clusters(Placement(v_.image, stream_)), expected);
  ExpectToolsClean(v_.image, "after the moves");
  EXPECT_EQ(Cat(v_.image, "frag.bin"), v_.frag);
  EXPECT_EQ(Cat(v_.image, "frag.bin", "alt"), v_.alt);
}

// A view read afresh of an image whose stamp is young is not kept (a host tool may write again
// within the same step of the clock), unless the stamp is the one this process's own writes left:
// after a move with no view kept (the image had just been made), the next lookup reads the image
// once and the one after it takes that view.
TEST_F(NtfsVolumeMoves, AViewReadRightAfterTheMoversOwnWritesIsKept) {
  std::shared_ptr<const storage::VolumeFiles> first, second;
  std::string inside;
  std::uint64_t reads = storage::ImageViewsRead();
  ASSERT_TRUE(storage::ImageVolumeForPath("N:\\frag.bin", first, inside));
  ASSERT_TRUE(storage::ImageVolumeForPath("N:\\frag.bin", second, inside));
  if (storage::ImageViewsRead() - reads == 2) {  // the image is young: read at each lookup
    EXPECT_NE(first, second);
  }
  ASSERT_EQ(MoveFrag(), DWORD(ERROR_SUCCESS));
  reads = storage::ImageViewsRead();
  ASSERT_TRUE(storage::ImageVolumeForPath("N:\\frag.bin", first, inside));
  ASSERT_TRUE(storage::ImageVolumeForPath("N:\\gap.bin", second, inside));
  ASSERT_TRUE(first);
  EXPECT_EQ(second, first) << "a view of the image as this process left it was not kept";
  EXPECT_LE(storage::ImageViewsRead() - reads, 1u);
  std::string error;
  std::unique_ptr<storage::VolumeFiles> const fresh = storage::VolumeFiles::Open(storage::OpenFileSource(v_.image.string()), error);
  ASSERT_TRUE(fresh) << error;
  EXPECT_EQ(DescribeView(*first, {"alt"}), DescribeView(*fresh, {"alt"}));
  ExpectWhole("after the move");
}

// A group's re-points are written whole, block by block of the MFT, so the last block in use
// reaches records past the MFT's initialized size, which no read of the volume takes for files:
// the kept view stays, as a fresh read would see it. A write reaching the MFT's own record still
// sends the caller to a fresh read.
TEST_F(NtfsVolumeMoves, WritesPastTheMftsInitializedRecordsKeepTheView) {
  std::string error;
  std::unique_ptr<storage::VolumeFiles> const view = storage::VolumeFiles::Open(storage::OpenFileSource(v_.image.string()), error);
  ASSERT_TRUE(view) << error;
  std::uint64_t past = 0, recordBytes = 0, mftStart = 0;
  {
    MountedImage dev(v_.image, false);
    ASSERT_TRUE(dev);
    ntfs_volume* vol = dev->Volume();
    recordBytes = vol->mft_record_size;
    std::uint64_t const used = static_cast<std::uint64_t>(vol->mft_na->initialized_size);
    ASSERT_LT(used, static_cast<std::uint64_t>(vol->mft_na->allocated_size)) << "the MFT has room past its used records";
    auto byteOf = [&](std::uint64_t at) {
      LCN const lcn = ntfs_attr_vcn_to_lcn(vol->mft_na, static_cast<VCN>(at >> vol->cluster_size_bits));
      return lcn < 0 ? 0 : (static_cast<std::uint64_t>(lcn) << vol->cluster_size_bits) + (at & (vol->cluster_size - 1));
    };
    past = byteOf(used);
    mftStart = byteOf(0);
    ASSERT_NE(past, 0u);
    ASSERT_EQ(byteOf(used - recordBytes) + recordBytes, past) << "the last used record and the next lie side by side";
  }
  std::unique_ptr<storage::VolumeFiles> const kept = view->Refreshed({{past - recordBytes, past + 2 * recordBytes}});
  ASSERT_TRUE(kept) << "a write past the initialized records sent the caller to a fresh read";
  EXPECT_EQ(DescribeView(*kept, {"alt"}), DescribeView(*view, {"alt"}));
  EXPECT_FALSE(view->Refreshed({{mftStart, mftStart + recordBytes}})) << "the MFT's own record was taken as a file's";
}

// A host tool's write to the image between two calls, of the same size and with the image's
// modification time put back (as within one step of a coarse clock), is seen at the next call.
TEST_F(NtfsVolumeMoves, AHostWriteBetweenTwoCallsIsSeenAtTheNext) {
  WaitUntilSettled(v_.image);
  std::shared_ptr<const storage::VolumeFiles> view;
  std::string inside;
  ASSERT_TRUE(storage::ImageVolumeForPath("N:\\frag.bin", view, inside));
  ASSERT_TRUE(view);
  storage::VolumeFileEntry entry;
  ASSERT_EQ(view->Stat("frag.bin", entry), DWORD(ERROR_SUCCESS));
  std::string const image = v_.image.string();
  struct stat st {};
  ASSERT_EQ(::stat(image.c_str(), &st), 0);
  std::ofstream(machine_.path() / "images" / "late.src") << "late";
  ASSERT_TRUE(Tool({"ntfscp", "-f", image, (machine_.path() / "images" / "late.src").string(), "late.txt"}));
  struct stat now {};
  ASSERT_EQ(::stat(image.c_str(), &now), 0);
  ASSERT_EQ(now.st_size, st.st_size);
  struct timespec const times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, image.c_str(), times, 0), 0);
  std::shared_ptr<const storage::VolumeFiles> next;
  ASSERT_TRUE(storage::ImageVolumeForPath("N:\\late.txt", next, inside));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Stat("late.txt", entry), DWORD(ERROR_SUCCESS)) << "the view read before the write was served";
}

// A handle on a named stream moves that stream's clusters; the unnamed data stays where it was.
TEST_F(NtfsVolumeMoves, AHandleOnANamedStreamMovesThatStream) {
  NtfsStreamRef const alt{stream_.record, kNtfsAttributeData, "alt"};
  ASSERT_EQ(Clusters(Placement(v_.image, alt)).size(), 3u) << "the stream is not resident";
  std::int64_t const target = FreeRun(v_.image, 3);
  HANDLE volume = OpenVolume("N:", win::GENERIC_READ | win::GENERIC_WRITE);
  HANDLE file = OpenOnVolume("N:\\frag.bin:alt");
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(MoveClusters(volume, file, 0, target, 3), DWORD(ERROR_SUCCESS));
  CloseHandle(file);
  CloseHandle(volume);
  ExpectWhole("after the stream's move");
  EXPECT_EQ(Clusters(Placement(v_.image, stream_)), before_) << "the unnamed data moved";
  EXPECT_EQ(IstatClusters(v_.image, alt.record, "$DATA", "alt"), (std::vector<std::int64_t>{target, target + 1, target + 2}));
  EXPECT_EQ(IstatClusters(v_.image, alt.record, "$DATA", "N/A"), before_);
}

// A move cut off, then a new file written into the image by the host's tools: the next open
// leaves the image as they left it and sets the record aside.
TEST_F(NtfsVolumeMoves, ARecordOfAnImageChangedSinceIsSetAside) {
  std::size_t calls = 0;
  fs::path const pristine = machine_.path() / "images" / "pristine.img";
  fs::copy_file(v_.image, pristine);
  {
    HostCallFaults count;
    ASSERT_EQ(MoveFrag(), DWORD(ERROR_SUCCESS));
    calls = count.Calls();
  }
  fs::path const moves = machine_.path() / "machine" / "storage" / "moves";
  auto named = [&](const std::string& part) { return MoveRecords(moves, part).size(); };
  // Cut off as late as the move leaves its record: its clusters copied, the file re-pointed.
  for (std::size_t k = calls; k > 0 && named(".move") == 0; --k) {
    fs::copy_file(pristine, v_.image, fs::copy_options::overwrite_existing);
    HostCallFaults faults;
    faults.CrashAfter(k);
    MoveFrag();
  }
  ASSERT_EQ(named(".move"), 1u) << "no cut-off move left a record";
  std::string const added = Pattern(300000, 9);
  fs::path const src = machine_.path() / "images" / "added.src";
  std::ofstream(src, std::ios::binary) << added;
  ASSERT_TRUE(Tool({"ntfscp", "-f", v_.image.string(), src.string(), "added.bin"}));
  std::string const changed = RunCapture({"sha256sum", v_.image.string()});

  HANDLE volume = OpenVolume("N:");
  ASSERT_NE(volume, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(volume);
  EXPECT_EQ(RunCapture({"sha256sum", v_.image.string()}), changed) << "the image was changed";
  EXPECT_EQ(Cat(v_.image, "added.bin"), added);
  EXPECT_EQ(named(".move.set-aside."), 1u);
  EXPECT_EQ(named(".move"), 1u) << "a record is left to apply";
  EXPECT_EQ(named(".session"), 0u);
}

// The process ends at every host call of one FSCTL_MOVE_FILE (the dirty mark, the intent record,
// the move) with unsynced writes lost; the next open of the volume recovers it.
TEST_F(NtfsVolumeMoves, AMoveEndedAtAnyStepIsRecoveredByTheNextOpen) {
  fs::path const pristine = machine_.path() / "images" / "pristine.img";
  fs::copy_file(v_.image, pristine);
  std::size_t calls = 0;
  {
    HostCallFaults count;
    ASSERT_EQ(MoveFrag(), DWORD(ERROR_SUCCESS));
    calls = count.Calls();
  }
  for (std::size_t k = 1; k <= calls; ++k) {
    std::string const context = "ended after call " + std::to_string(k);
    fs::copy_file(pristine, v_.image, fs::copy_options::overwrite_existing);
    {
      HostCallFaults faults;
      faults.CrashAfter(k);
      MoveFrag();
    }
    HANDLE volume = OpenVolume("N:");  // an open with data access recovers
    ASSERT_NE(volume, INVALID_HANDLE_VALUE) << context << ": " << GetLastError();
    CloseHandle(volume);
    ExpectWhole(context);
  }
}

// A group of a move of the root folder's index (which does not end the group: a file is its
// record, not the folder's entry), three moves of one file's pieces in that folder, each linked to
// the one before, then a move of gap.bin's first cluster into the first one frag.bin left (free
// only once the group is written, so its copy goes with the group's record), answered done one by
// one and written by
// FlushFileBuffers on the volume, cut off at every host call of its commit (killed, the power
// lost; the calls before it, the dirty mark's, are the single move's table's) and at every write
// of it torn: the next open finds both files wholly at their old or their new places, and at the
// new ones once the flush answered. About a minute: the NTFS tools check every case.
TEST_F(NtfsVolumeMoves, AGroupEndedAnywhereIsWhollyDoneOrUndone) {
  fs::path const pristine = machine_.path() / "images" / "pristine.img";
  fs::copy_file(v_.image, pristine);
  NtfsStreamRef const gap = {RecordOf(v_.image, "gap.bin"), kNtfsAttributeData, ""};
  std::vector<std::int64_t> const gap0 = Clusters(Placement(v_.image, gap));
  ASSERT_FALSE(gap0.empty());
  std::vector<std::int64_t> gap1 = gap0;
  gap1[0] = before_[0];
  NtfsStreamRef const rootIndex = {5, kNtfsAttributeIndexAllocation, "$I30"};
  std::vector<std::int64_t> const root0 = Clusters(Placement(v_.image, rootIndex));
  ASSERT_EQ(root0.size(), 1u);
  std::int64_t const rootTarget = FreeRun(v_.image, 11) + 10;  // beside frag.bin's target, not in it
  ASSERT_GE(rootTarget, target_ + 10);
  // `writes`: the writes of the group's commit, by number (a torn write of the dirty mark before
  // and after them is the volume's, not the group's).
  std::size_t* commitCall = nullptr;  // where the flush's calls start, when asked
  auto group = [&](const std::function<void(HostCallFaults&)>& arm, std::size_t* calls,
                   std::pair<std::size_t, std::size_t>* writes) {
    HostCallFaults faults;
    arm(faults);
    auto written = [&] { return faults.Calls(HostCall::Write) + faults.Calls(HostCall::Pwrite); };
    HANDLE volume = OpenVolume("N:", win::GENERIC_READ | win::GENERIC_WRITE);
    HANDLE file = OpenOnVolume("N:\\frag.bin");
    HANDLE root = OpenOnVolume("N:\\", true);
    DWORD rc = MoveClusters(volume, root, 0, rootTarget, 1, 32, false);
    CloseHandle(root);
    std::size_t first = 0;
    for (std::int64_t vcn : {0, 4, 7}) {
      if (!rc) rc = MoveClusters(volume, file, vcn, target_ + vcn, vcn == 0 ? 4 : 3, 32, false);
      if (vcn == 0) first = written() + 1;
    }
    HANDLE other = OpenOnVolume("N:\\gap.bin");
    if (!rc) rc = MoveClusters(volume, other, 0, before_[0], 1, 32, false);
    CloseHandle(other);
    if (commitCall) *commitCall = faults.Calls() + 1;
    if (!rc && !FlushFileBuffers(volume)) rc = GetLastError();
    if (writes) *writes = {first, written()};
    CloseHandle(file);
    CloseHandle(volume);
    if (calls) *calls = faults.Calls();
    return rc;
  };
  auto expectWhole = [&](const std::string& context, DWORD rc) {
    HANDLE volume = OpenVolume("N:");  // an open with data access recovers
    ASSERT_NE(volume, INVALID_HANDLE_VALUE) << context << ": " << GetLastError();
    CloseHandle(volume);
    ExpectWhole(context);
    bool const fragMoved = Clusters(Placement(v_.image, stream_)) == Moved();
    std::vector<std::int64_t> const gapNow = Clusters(Placement(v_.image, gap));
    EXPECT_TRUE(gapNow == gap0 || gapNow == gap1) << context << ": gap.bin lies partly in old and new clusters";
    std::vector<std::int64_t> const rootNow = Clusters(Placement(v_.image, rootIndex));
    EXPECT_TRUE(rootNow == root0 || rootNow == std::vector<std::int64_t>{rootTarget})
        << context << ": the root folder's index lies partly in old and new clusters";
    EXPECT_EQ(gapNow == gap1, fragMoved) << context << ": the group is partly done";
    EXPECT_EQ(rootNow != root0, fragMoved) << context << ": the folder's move and the files' are apart";
    if (rc == ERROR_SUCCESS) EXPECT_TRUE(fragMoved && gapNow == gap1) << context << ": a group flushed is not done";
  };
  std::size_t calls = 0, commit = 0;
  std::pair<std::size_t, std::size_t> writes;
  commitCall = &commit;
  ASSERT_EQ(group([](HostCallFaults&) {}, &calls, &writes), DWORD(ERROR_SUCCESS));
  commitCall = nullptr;
  expectWhole("not cut off", ERROR_SUCCESS);
  for (std::size_t k = commit; k <= calls; ++k) {
    for (bool drop : {false, true}) {
      fs::copy_file(pristine, v_.image, fs::copy_options::overwrite_existing);
      DWORD const rc = group([&](HostCallFaults& f) { f.CrashAfter(k, drop); }, nullptr, nullptr);
      expectWhole((drop ? "power lost after call " : "killed after call ") + std::to_string(k), rc);
    }
  }
  ASSERT_LT(writes.first, writes.second) << "the group's commit wrote nothing";
  for (std::size_t n = writes.first; n <= writes.second; ++n) {
    fs::copy_file(pristine, v_.image, fs::copy_options::overwrite_existing);
    DWORD const rc = group([&](HostCallFaults& f) { f.TearWrite(n); }, nullptr, nullptr);
    expectWhole("write " + std::to_string(n) + " torn", rc);
  }
}

// A mover killed with SIGKILL at random moments, again and again, the image reopened each time:
// every file and stream whole, each moved window wholly in one place, the tools clean.
// zelvo-move-kill runs the same loop for longer.
TEST(NtfsKilledMover, LosesNothing) {
  if (ChildRole() == "ntfs-mover") {
    setenv("ZELVO_MACHINE", std::getenv("ZELVO_MOVE_MACHINE"), 1);
    win::machine::ResetFolderCache();
    MoveForever("N:", true);
  }
  MachineScope machine;
  ASSERT_TRUE(EnsureVolumeTable());
  FragmentedNtfs volume;
  ASSERT_TRUE(volume.Make(machine.path() / "moves.img", 'N'));
  ASSERT_EQ(volume.Clusters("frag.bin").size(), 10u);
  std::string const machineFolder = (machine.path() / "machine").string();
  auto spawn = [&] {
    return SpawnSelf({"--gtest_filter=" + CurrentTestName()},
                     {{"ZELVO_CHILD_ROLE", "ntfs-mover"}, {"ZELVO_MOVE_MACHINE", machineFolder}});
  };
  EXPECT_EQ(KillLoop(volume, 3, spawn, 4321), "");
}

INSTANTIATE_TEST_SUITE_P(Ntfs, NtfsCrashTest, ::testing::ValuesIn(kCrashCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
