#pragma once
// Test helpers for cluster moves: fragmented FAT and NTFS images attached to the machine, what
// their file systems' own tools say of them, FSCTL_MOVE_FILE by its bytes, and the kill loops that
// the tests and tools/movekill share.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Platform/core/WinTypes.h"
#include "Platform/storage/VolumeFiles.h"

namespace zelvo::test {

struct FatShape {
  const char* name;
  int bits;
  std::uint64_t bytes;
  int sectorsPerCluster;
};
// One small volume of each FAT type.
extern const FatShape kFatShapes[3];

// An image volume the kill loop moves clusters on: its drive, where its files lie, and whether
// they are whole.
class MovedImage {
 public:
  virtual ~MovedImage() = default;
  virtual std::string Drive() const = 0;
  virtual bool Ntfs() const = 0;
  // The clusters of a file or folder in file order, as the file system's own tools show them:
  // FAT numbers its clusters from 2, NTFS from 0 (so an LCN is the cluster less FirstCluster()).
  virtual std::vector<std::uint32_t> Clusters(const std::string& name) const = 0;
  std::uint32_t FirstCluster() const { return Ntfs() ? 0 : 2; }
  // Every file reads back as it was made, and the file system's checker finds nothing; else
  // what is wrong.
  virtual std::string Check() const = 0;
};

// A FAT image with fragmented files and a folder of more than one cluster, attached as a drive.
class FragmentedFat final : public MovedImage {
 public:
  // Makes the image at `image` (the files below) and adds it to the current machine as `letter`.
  bool Make(const std::filesystem::path& image, const FatShape& shape, char letter);

  const std::filesystem::path& Image() const { return image_; }
  std::uint32_t BytesPerCluster() const { return bytesPerCluster_; }
  std::string Drive() const override { return std::string(1, letter_) + ":"; }
  bool Ntfs() const override { return false; }
  // Name in the root -> content: A.BIN and C.BIN whole, D.BIN in two pieces around C.BIN.
  const std::map<std::string, std::string>& Files() const { return files_; }

  // The clusters of a file or folder in file order, as mshowfat shows them.
  std::vector<std::uint32_t> Clusters(const std::string& name) const override;
  // A file's bytes as mcopy reads them.
  std::string Content(const std::string& name) const;
  // fsck.fat -n's exit code, with its report when it is not 0.
  int Fsck(std::string* report = nullptr) const;
  // A free run of `count` clusters (as an LCN) after every cluster in use.
  std::int64_t FreeLcnAfterAll(std::uint32_t count) const;
  // Every file reads back as it was made, and fsck.fat finds nothing; else what is wrong.
  std::string Check() const override;

 private:
  std::filesystem::path image_;
  std::uint32_t bytesPerCluster_ = 0;
  char letter_ = 0;
  std::map<std::string, std::string> files_;
};

// A 16 MiB NTFS image of 4 KiB clusters attached as a drive: frag.bin in two pieces around
// gap.bin, with a named stream, and a resident small.txt.
class FragmentedNtfs final : public MovedImage {
 public:
  bool Make(const std::filesystem::path& image, char letter);

  const std::filesystem::path& Image() const { return image_; }
  std::string Drive() const override { return std::string(1, letter_) + ":"; }
  bool Ntfs() const override { return true; }
  // The clusters of a file's unnamed data, as sleuthkit's istat shows them.
  std::vector<std::uint32_t> Clusters(const std::string& name) const override;
  // Every file and stream reads back as it was made (ntfscat), and ntfsfix -n and ntfsresize's
  // accounting find nothing.
  std::string Check() const override;

 private:
  std::filesystem::path image_;
  char letter_ = 0;
  std::map<std::string, std::string> files_;  // "name" or "name:stream" -> content
};

// FSCTL_MOVE_FILE with a MOVE_FILE_DATA of `inSize` bytes, then (with `flush`) FlushFileBuffers on
// the volume, which writes the handle's open group of moves; ERROR_SUCCESS or the last error.
win::DWORD MoveClusters(win::HANDLE volume, win::HANDLE file, std::int64_t vcn, std::int64_t lcn, std::uint32_t count,
                        win::DWORD inSize = 32, bool flush = true);

// Opens a volume ("F:") or a file on it ("F:\\D.BIN"); folders with backup semantics.
win::HANDLE OpenVolume(const std::string& drive, win::ACCESS_MASK access = win::GENERIC_READ);
win::HANDLE OpenOnVolume(const std::string& path, bool folder = false);

// Whether an intent record ("<guid>.move") holds moves for the next open to recover: a handle
// keeps its record, empty, between its groups.
bool HoldsMoves(const std::filesystem::path& record);
// Where the group a record kept in place holds ends (its header and body): bytes past that are an
// earlier, longer group's. 0 for a record of another form.
std::uint64_t RecordEnd(const std::filesystem::path& record);
// The records in `folder` whose names hold `part`, and of those named "<guid>.move" only the ones
// that hold moves.
std::vector<std::filesystem::path> MoveRecords(const std::filesystem::path& folder, const std::string& part);

// Waits until the image's stamp may be trusted (its times older than the file clock's step), so
// that a view read of it is kept.
void WaitUntilSettled(const std::filesystem::path& image);
// Everything a view of a volume's files answers, as text: every entry reachable from the root
// with its fields, the runs of its data (and of `streams`, named data streams), and a hash of
// each file's bytes. Two views of the same bytes describe alike.
std::string DescribeView(const win::storage::VolumeFiles& view, const std::vector<std::string>& streams = {});

// The kill loop's mover: moves the windows of the fragmented files (FragmentedFat's, or with
// `ntfs` FragmentedNtfs's) to and fro, forever. It makes the file MoverReadyFile() names once its
// first round of moves is done.
[[noreturn]] void MoveForever(const std::string& drive, bool ntfs = false);
std::filesystem::path MoverReadyFile();  // in the machine folder

// Rounds of: a child from `spawnMover` (moving clusters on the image's drive) is killed with
// SIGKILL at a random moment once it is moving, the volume is reopened and checked. Returns ""
// or what failed.
std::string KillLoop(const MovedImage& volume, int rounds, const std::function<int()>& spawnMover, unsigned seed);

// Every file of an image with its content, as the image's own tools read them: mtools on FAT,
// sleuthkit's fls and ntfscat on NTFS (named streams and the system's files left out).
std::map<std::string, std::string> FatImageFiles(const std::filesystem::path& image);
std::map<std::string, std::string> NtfsImageFiles(const std::filesystem::path& image);

// An image volume the defragmenter is killed on, round after round.
struct KilledVolume {
  std::string drive;            // "D:"
  std::filesystem::path image;  // the image the drive is made of (a whole volume)
  bool ntfs = false;
};

// Rounds of: `spawnOptimize` starts an optimize of the volume in a child, which is killed with
// SIGKILL at a random moment of its run; the volume is reopened (which recovers a move cut off)
// and every file must read as before and the file system's own checker (fsck.fat -n, ntfsfix -n)
// find nothing. Kills land anywhere in the span a whole optimize took; a round whose optimize
// ended by itself puts the fragmented image back, so later rounds have moves to cut. Returns ""
// or what failed; `finished` counts the rounds that ended by themselves.
// Starts `<tool> <drive> optimize` (zelvo-defrag) with no input or output: its process id, or -1.
int StartOptimize(const std::string& tool, const std::string& drive);

std::string DefragKillLoop(const KilledVolume& volume, int rounds, const std::function<int()>& spawnOptimize,
                           unsigned seed, int* finished = nullptr);

// A round whose kill lands on another process than the one that optimizes: `victim` is killed
// (the service), `worker` is its client, whose own end with 0 means the optimize finished. Once
// the victim is killed the worker must end by itself within 30 s, not by a signal.
struct OptimizeRun {
  int victim = -1;
  int worker = -1;
};
std::string DefragKillLoop(const KilledVolume& volume, int rounds, const std::function<OptimizeRun()>& start,
                           unsigned seed, int* finished = nullptr);

}  // namespace zelvo::test
