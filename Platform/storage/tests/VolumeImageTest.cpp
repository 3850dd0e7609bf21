// The writes a move holds in memory (VolumeImage::Hold): whatever they overlap, and however they
// were made (a copy of the caller's bytes, bytes handed over, bytes changed in place), reads see
// them as the same writes made to the file would leave it, and the group takes exactly those.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <random>

#include <fcntl.h>
#include <unistd.h>

#include "Platform/core/HostCalls.h"
#include "Platform/core/WinError.h"
#include "Platform/kernel/Handles.h"
#include "Platform/storage/HeldPages.h"
#include "Platform/storage/VolumeMoves.h"
#include "Platform/storage/tests/ImageTools.h"
#include "Platform/storage/tests/MoveTools.h"
#include "tools/testsupport/HostCallFaults.h"

namespace fs = std::filesystem;
using namespace win;
using namespace zelvo::test;

namespace {

std::vector<std::uint8_t> HeldImageFileBytes(int fd, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  EXPECT_EQ(::pread(fd, bytes.data(), size, 0), static_cast<ssize_t>(size));
  return bytes;
}

// Writes of every kind at random places, many of them over, inside, beside or across earlier ones,
// checked against the same writes applied to plain bytes.
TEST(VolumeImageHeld, ReadsAndTakesWhatTheSameWritesToTheFileWouldLeave) {
  MachineScope machine;
  fs::path const path = machine.path() / "held.img";
  constexpr std::size_t kFile = 64 << 10, kOffset = 512, kSize = kFile - kOffset;
  std::mt19937 rng(33);
  std::vector<std::uint8_t> original(kFile);
  for (auto& b : original) b = static_cast<std::uint8_t>(rng());
  int const fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, original.data(), kFile, 0), static_cast<ssize_t>(kFile));

  storage::VolumeImage image(fd, kOffset, kSize);
  image.Hold(true);
  std::vector<std::uint8_t> model(original.begin() + kOffset, original.end());
  // Places on a coarse grid, so writes meet each other often; sizes from a byte to a few blocks.
  auto place = [&](std::size_t& at, std::size_t& size) {
    at = (rng() % 64) * 512 + (rng() % 4 == 0 ? rng() % 512 : 0);
    size = rng() % 3 == 0 ? rng() % 8 + 1 : (rng() % 8 + 1) * 512 - (rng() % 2 ? rng() % 300 : 0);
    size = std::min(size, kSize - at);
  };
  std::uint64_t changes = image.Changes();
  EXPECT_FALSE(image.HasSpare(512));
  // Two groups: the second's handed-over bytes live in the memory the first gave back.
  for (int group = 0; group < 2; ++group) {
    for (int step = 0; step < 3000; ++step) {
      std::size_t at = 0, size = 0;
      place(at, size);
      storage::VolumeImage::Bytes bytes = image.Buffer(size);
      ASSERT_EQ(bytes.size(), size);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
      std::memcpy(model.data() + at, bytes.data(), size);
      switch (step % 3) {
        case 0: ASSERT_EQ(image.WriteAt(at, bytes.data(), size), DWORD(ERROR_SUCCESS)); break;
        case 1: ASSERT_EQ(image.WriteAt(at, std::move(bytes)), DWORD(ERROR_SUCCESS)); break;
        default: {
          DWORD rc = 0;
          std::uint8_t* held = image.HeldRange(at, size, rc);
          ASSERT_NE(held, nullptr) << rc;
          std::memcpy(held, bytes.data(), size);
        }
      }
      EXPECT_GT(image.Changes(), changes) << "a write the mover's kept table would miss";
      changes = image.Changes();
      place(at, size);
      std::vector<std::uint8_t> read(size);
      ASSERT_EQ(image.ReadAt(at, read.data(), size), DWORD(ERROR_SUCCESS));
      ASSERT_EQ(0, std::memcmp(read.data(), model.data() + at, size)) << "step " << step << " at " << at;
      // The same read with the disk's bytes given by the caller (as a mover's cache of them):
      // asked only for what no held write covers, and only inside the read.
      std::fill(read.begin(), read.end(), 0);
      ASSERT_EQ(image.ReadAt(at, read.data(), size,
                             [&](std::uint64_t lo, std::uint8_t* into, std::size_t n) -> DWORD {
                               EXPECT_TRUE(lo >= at && n <= size && lo + n <= at + size) << "step " << step;
                               std::memcpy(into, original.data() + kOffset + lo, n);
                               return ERROR_SUCCESS;
                             }),
                DWORD(ERROR_SUCCESS));
      ASSERT_EQ(0, std::memcmp(read.data(), model.data() + at, size)) << "step " << step << " with the disk given";
    }
    EXPECT_EQ(HeldImageFileBytes(fd, kFile), original) << "a held write reached the file";

    std::uint64_t const pendingBytes = image.PendingBytes();
    storage::VolumeImage::Pending held = image.TakePending();
    std::vector<std::uint8_t> applied(original.begin() + kOffset, original.end());
    std::uint64_t sum = 0, end = 0;
    std::size_t largest = 0;
    for (const auto& [at, bytes] : held) {
      EXPECT_GE(at, end) << "held writes overlap";
      EXPECT_FALSE(bytes.empty());
      std::memcpy(applied.data() + at, bytes.data(), bytes.size());
      sum += bytes.size();
      largest = std::max(largest, bytes.capacity());
      end = at + bytes.size();
    }
    EXPECT_EQ(sum, pendingBytes);
    EXPECT_EQ(applied, model);
    EXPECT_EQ(image.PendingBytes(), 0u);
    // The group dropped: the next starts from the disk's bytes.
    image.Recycle(std::move(held));
    EXPECT_TRUE(image.HasSpare(std::bit_floor(largest)));  // every capacity of its class fits it
    model.assign(original.begin() + kOffset, original.end());
  }
  // Taking nothing changes nothing a kept table was made from.
  changes = image.Changes();
  EXPECT_TRUE(image.TakePending().empty());
  EXPECT_EQ(image.Changes(), changes);

  // The caller's failure to give the disk's bytes is the read's.
  std::vector<std::uint8_t> some(8);
  EXPECT_EQ(image.ReadAt(0, some.data(), some.size(),
                         [](std::uint64_t, std::uint8_t*, std::size_t) -> DWORD { return ERROR_CRC; }),
            DWORD(ERROR_CRC));
  // Outside the image, or not holding: nothing handed out.
  DWORD rc = 0;
  EXPECT_EQ(image.HeldRange(kSize - 4, 8, rc), nullptr);
  EXPECT_EQ(rc, DWORD(ERROR_SECTOR_NOT_FOUND));
  EXPECT_EQ(image.WriteAt(kSize - 4, storage::VolumeImage::Bytes(8)), DWORD(ERROR_SECTOR_NOT_FOUND));
  image.Hold(false);
  EXPECT_EQ(image.HeldRange(0, 8, rc), nullptr);
  EXPECT_NE(rc, DWORD(ERROR_SUCCESS));
  // Not holding, bytes handed over are written to the file at the volume's offset.
  std::vector<std::uint8_t> const last(100, 0x5A);
  ASSERT_EQ(image.WriteAt(kSize - 100, storage::VolumeImage::Bytes(last.begin(), last.end())), DWORD(ERROR_SUCCESS));
  std::vector<std::uint8_t> const after = HeldImageFileBytes(fd, kFile);
  EXPECT_TRUE(std::equal(last.begin(), last.end(), after.end() - 100));
  ::close(fd);
}

// Memory given back serves a later write of the same size, whatever the size: a group of small
// files' copies takes no fresh memory once the first group gave its own back.
TEST(VolumeImageHeld, GivenBackMemoryServesTheSameSizesAgain) {
  MachineScope machine;
  int const fd = ::open((machine.path() / "spare.img").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 8 << 20), 0);
  storage::VolumeImage image(fd, 0, 8 << 20);
  image.Hold(true);
  for (std::size_t size : {std::size_t{100}, std::size_t{3000}, std::size_t{4097}, std::size_t{12300},
                           std::size_t{(1 << 20) + 5}}) {
    storage::VolumeImage::Bytes bytes = image.Buffer(size);
    const std::uint8_t* const memory = bytes.data();
    ASSERT_EQ(image.WriteAt(4096, std::move(bytes)), DWORD(ERROR_SUCCESS));
    image.Recycle(image.TakePending());
    EXPECT_TRUE(image.HasSpare(size)) << size;
    storage::VolumeImage::Bytes again = image.Buffer(size);
    EXPECT_EQ(again.size(), size);
    EXPECT_EQ(again.data(), memory) << size << ": fresh memory where given-back memory fits";
  }
  ::close(fd);
}

// While holding, small reads of the file are served from the last few windows read around them:
// whichever way they go (down the volume, up, two streams interleaved, anywhere), near the
// volume's ends and across a partition's offset, each gives the file's bytes, and the held writes
// over them.
TEST(VolumeImageHeld, SmallReadsGiveTheFilesBytesWhicheverWayTheyGo) {
  MachineScope machine;
  constexpr std::size_t kFile = 1 << 20, kOffset = 1536, kSize = kFile - kOffset;
  std::mt19937 rng(12);
  std::vector<std::uint8_t> file(kFile);
  for (auto& b : file) b = static_cast<std::uint8_t>(rng());
  int const fd = ::open((machine.path() / "window.img").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, file.data(), kFile, 0), static_cast<ssize_t>(kFile));
  std::vector<std::uint8_t> model(file.begin() + kOffset, file.end());
  storage::VolumeImage image(fd, kOffset, kSize);
  image.Hold(true);
  std::vector<std::uint8_t> got;
  auto check = [&](std::uint64_t at, std::size_t size) {
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, kSize - at));
    got.assign(size, 0);
    ASSERT_EQ(image.ReadAt(at, got.data(), size), DWORD(ERROR_SUCCESS)) << at;
    ASSERT_TRUE(std::equal(got.begin(), got.end(), model.begin() + at)) << at << " " << size;
  };
  for (std::uint64_t at = kSize; at >= 8192; at -= 8192) ASSERT_NO_FATAL_FAILURE(check(at - 8192, 4096 + rng() % 4097));
  for (std::uint64_t at = 0; at < kSize; at += 3000) ASSERT_NO_FATAL_FAILURE(check(at, 1 + rng() % 3000));
  for (std::uint64_t i = 0; i < 100; ++i) {
    ASSERT_NO_FATAL_FAILURE(check(kSize - 5000 - i * 5120, 1024));
    ASSERT_NO_FATAL_FAILURE(check(900000 - i * 8192, 8192));
  }
  for (int i = 0; i < 300; ++i) {
    if (i % 50 == 0) {
      // A held write, sometimes written through to the file as well: reads give it either way.
      std::uint64_t const at = rng() % (kSize - 20000);
      storage::VolumeImage::Bytes bytes(1 + rng() % 20000);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
      std::copy(bytes.begin(), bytes.end(), model.begin() + at);
      std::size_t const n = bytes.size();
      ASSERT_EQ(image.WriteAt(at, std::move(bytes)), DWORD(ERROR_SUCCESS));
      if (i % 100 == 0) ASSERT_EQ(image.WriteThrough(at, n), DWORD(ERROR_SUCCESS));
    }
    ASSERT_NO_FATAL_FAILURE(check(rng() % kSize, 1 + rng() % 16384));
  }
  ::close(fd);
}

// Held bytes come from a pool that carves slabs and hands given-back blocks out again: blocks out
// at the same time never share a byte, whatever their sizes (below a page, across a slab's end, a
// mapping of their own), and each keeps what was written into it until it is given back.
TEST(HeldPages, BlocksOutTogetherNeverShareAByte) {
  std::mt19937 rng(7);
  // Below a page, whole pages, a mapping of its own (in memory, and not).
  constexpr std::size_t kSizes[] = {storage::kHeldSmallest, 1000, storage::kHeldPage, 2 * storage::kHeldPage,
                                    3 * storage::kHeldPage + 1, 37 * storage::kHeldPage, 1u << 20,
                                    storage::kHeldMappingBytes + storage::kHeldPage};
  struct Block {
    std::uint8_t* data;
    std::size_t size;
    std::uint8_t mark;
  };
  std::vector<Block> out;
  auto intact = [](const Block& b) {
    for (std::size_t i = 0; i < b.size; i += 509)
      if (b.data[i] != b.mark) return false;
    return b.data[b.size - 1] == b.mark;
  };
  for (int round = 0; round < 4; ++round) {
    // Enough to fill more than one slab, so carving crosses into the next and a tail is reused.
    for (int i = 0; i < 300; ++i) {
      std::size_t const size = i % 50 == 49 ? kSizes[6 + rng() % 2] : kSizes[rng() % 6];
      auto* const data = static_cast<std::uint8_t*>(storage::TakeHeldPages(size));
      auto const mark = static_cast<std::uint8_t>(out.size() * 31 + round + 1);
      std::memset(data, mark, size);
      out.push_back({data, size, mark});
    }
    for (const Block& b : out) ASSERT_TRUE(intact(b)) << b.size;
    // Half given back in a shuffled order (their pages then serve the next round), or all of them
    // at the last two rounds, each of which leaves nothing out (the last round's blocks come from
    // the slabs kept when the one before gave everything back).
    std::shuffle(out.begin(), out.end(), rng);
    std::size_t const keep = round >= 2 ? 0 : out.size() / 2;
    for (std::size_t i = keep; i < out.size(); ++i) storage::GiveHeldPages(out[i].data, out[i].size);
    out.resize(keep);
    for (const Block& b : out) ASSERT_TRUE(intact(b)) << b.size;
  }
}

// Held bytes written through to the file (a group's copies written ahead) are known as the file's
// until a held write changes any of them, whichever way it is made: the commit then writes those
// again, and only those.
TEST(VolumeImageHeld, BytesWrittenThroughAreForgottenWhereAHeldWriteChangesThem) {
  MachineScope machine;
  constexpr std::size_t kFile = 256 << 10;
  int const fd = ::open((machine.path() / "through.img").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kFile), 0);
  using Spans = storage::VolumeImage::Spans;
  struct Case {
    const char* name;
    std::function<void(storage::VolumeImage&)> change;
    Spans left;
  };
  Case const cases[] = {
      {"nothing changed", [](storage::VolumeImage&) {}, {{4096, 40960}}},
      {"a copy over part of them",
       [](storage::VolumeImage& image) {
         std::vector<std::uint8_t> bytes(5000, 7);
         ASSERT_EQ(image.WriteAt(10000, bytes.data(), bytes.size()), DWORD(ERROR_SUCCESS));
       },
       {{4096, 10000}, {15000, 40960}}},
      {"bytes handed over across their end",
       [](storage::VolumeImage& image) {
         ASSERT_EQ(image.WriteAt(36864, storage::VolumeImage::Bytes(8192, 9)), DWORD(ERROR_SUCCESS));
       },
       {{4096, 36864}}},
      {"bytes changed in place",
       [](storage::VolumeImage& image) {
         DWORD rc = ERROR_SUCCESS;
         std::uint8_t* const in = image.HeldRange(4096, 512, rc);
         ASSERT_NE(in, nullptr) << rc;
         in[0] ^= 1;
       },
       {{4608, 40960}}},
      {"a write beside them", [](storage::VolumeImage& image) {
         std::uint8_t byte = 1;
         ASSERT_EQ(image.WriteAt(40960, &byte, 1), DWORD(ERROR_SUCCESS));
       },
       {{4096, 40960}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storage::VolumeImage image(fd, 0, kFile);
    image.Hold(true);
    ASSERT_EQ(image.WriteAt(4096, storage::VolumeImage::Bytes(36864, 3)), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(image.WriteThrough(0, kFile), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(image.Through(), (Spans{{4096, 40960}}));
    c.change(image);
    EXPECT_EQ(image.Through(), c.left);
    image.TakePending();
    EXPECT_TRUE(image.Through().empty());
  }
  ::close(fd);
}

// A group's writes go out in as few calls as they can (those that touch together, and with memory
// for the bytes between, those with no whole page of the file between them), each byte of them
// written and every other byte of the file as it was, also when the power goes or a write is torn.
TEST(VolumeImageHeld, WritesOutTouchingAndNearWritesTogether) {
  MachineScope machine;
  constexpr std::size_t kFile = 64 << 10, kOffset = 512;
  std::mt19937 rng(35);
  std::vector<std::uint8_t> file(kFile);
  for (auto& b : file) b = static_cast<std::uint8_t>(rng());
  fs::path const path = machine.path() / "out.img";
  // Three side by side, one 100 bytes on, one a page and more past that (a whole page of the file
  // between), and one more than a page past that, with no whole page between.
  std::pair<std::uint64_t, std::size_t> const places[] = {{1000, 300}, {1300, 1},   {1301, 2000},
                                                          {3401, 32},  {8000, 512}, {12788, 100}};
  struct Row {
    const char* name;
    bool between;
    std::size_t calls;
    bool tear;
  };
  Row const rows[] = {
      {"touching together", false, 4, false},
      {"near together", true, 2, false},
      {"near together, torn", true, 1, true},
  };
  for (const Row& row : rows) {
    {
      int const fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0) << row.name;
      ASSERT_EQ(::pwrite(fd, file.data(), kFile, 0), static_cast<ssize_t>(kFile)) << row.name;
      ::close(fd);
    }
    std::vector<std::uint8_t> expected = file;
    storage::VolumeImage::Pending writes;
    for (auto [at, size] : places) {
      storage::VolumeImage::Bytes bytes(size);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
      std::copy(bytes.begin(), bytes.end(), expected.begin() + static_cast<std::ptrdiff_t>(kOffset + at));
      writes.emplace(at, std::move(bytes));
    }
    storage::VolumeImage::Bytes between;
    {
      HostCallFaults faults;
      if (row.tear) faults.TearWrite(1);
      int const fd = win::host::Calls().open(path.c_str(), O_RDWR | O_CLOEXEC, 0);
      ASSERT_GE(fd, 0) << row.name;
      storage::VolumeImage image(fd, kOffset, kFile - kOffset);
      DWORD const rc = image.WriteOut(writes, row.between ? &between : nullptr);
      EXPECT_EQ(rc, row.tear ? DWORD(ERROR_IO_DEVICE) : DWORD(ERROR_SUCCESS)) << row.name;
      EXPECT_EQ(faults.Calls(HostCall::Pwrite), row.calls) << row.name;
      win::host::Calls().close(fd);
    }
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<std::uint8_t> const now = HeldImageFileBytes(fd, kFile);
    ::close(fd);
    if (!row.tear) {
      EXPECT_TRUE(now == expected) << row.name;
      continue;
    }
    // The first half of the run's 2433 bytes from 1000 on is new, the rest of the file as it was.
    std::size_t const half = kOffset + 1000 + 2433 / 2;
    for (std::size_t i = 0; i < kFile; ++i)
      ASSERT_EQ(now[i], i >= kOffset + 1000 && i < half ? expected[i] : file[i]) << row.name << ", byte " << i;
  }
}

// FAT12's entries of a cluster that starts a table block's last byte run into the next block: a
// group that moves files into such clusters holds both blocks' bytes as one, and the volume comes
// out whole. (A FAT12 volume of 512-byte clusters, so its table runs past one block.)
TEST(FatHeldTable, EntriesAcrossATableBlocksEndAreWrittenWhole) {
  MachineScope machine;
  ASSERT_TRUE(EnsureVolumeTable());
  FragmentedFat volume;
  ASSERT_TRUE(volume.Make(machine.path() / "wide12.img", FatShape{"fat12-wide", 12, 2u << 20, 1}, 'F'));
  // Cluster 2730's entry is bytes 4095 and 4096 of the table: the last of the first block.
  constexpr std::int64_t kAcross = 2730 - 2;
  HANDLE v = OpenVolume(volume.Drive(), GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(v, INVALID_HANDLE_VALUE) << GetLastError();
  struct Step {
    const char* file;
    std::int64_t vcn;
    std::uint32_t count;
    std::int64_t lcn;
  };
  // One group: the moves are flushed only once the handle closes.
  for (const Step& s : {Step{"D.BIN", 0, 4, kAcross - 2}, Step{"A.BIN", 0, 3, kAcross + 2},
                        Step{"C.BIN", 1, 3, kAcross - 6}, Step{"D.BIN", 4, 3, kAcross + 5}}) {
    HANDLE f = OpenOnVolume(volume.Drive() + "\\" + s.file);
    ASSERT_NE(f, INVALID_HANDLE_VALUE) << s.file;
    EXPECT_EQ(MoveClusters(v, f, s.vcn, s.lcn, s.count, 32, false), DWORD(ERROR_SUCCESS)) << s.file;
    CloseHandle(f);
  }
  CloseHandle(v);
  EXPECT_EQ(volume.Check(), "");
  std::vector<std::uint32_t> const d = volume.Clusters("D.BIN");
  ASSERT_GE(d.size(), 7u);
  EXPECT_EQ(d[0], static_cast<std::uint32_t>(kAcross));
  EXPECT_EQ(d[4], static_cast<std::uint32_t>(kAcross + 7));
}

}  // namespace
