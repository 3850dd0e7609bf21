#pragma once
// Test helpers: real FAT and NTFS images made with the host's tools, what those tools report
// about them, and a fresh machine folder per test.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Platform/storage/FileSystemReader.h"
#include "tools/testsupport/TestSupport.h"

namespace zelvo::test {

// Runs a program with fixed arguments (no shell); returns its standard output.
std::string RunCapture(const std::vector<std::string>& argv, int* exitCode = nullptr, bool withErrors = false);
// Runs a program as RunCapture does, its standard output into the file `out` (replaced) and its
// standard error dropped; returns its exit code (127 when it did not start).
int RunToFile(const std::vector<std::string>& argv, const std::filesystem::path& out);

using FileList = std::vector<std::pair<std::string, std::string>>;  // name in the root, content

// A sparse image of `bytes` with mkfs.fat -F <bits> and the files copied in with mcopy.
bool MakeFatImage(const std::filesystem::path& image, int fatBits, std::uint64_t bytes, const std::string& label,
                  const FileList& files = {}, int sectorsPerCluster = 0);
// A sparse image with mkntfs and the files copied in with ntfscp.
bool MakeNtfsImage(const std::filesystem::path& image, std::uint64_t bytes, const std::string& label,
                   unsigned clusterSize = 4096, const FileList& files = {});
// Gives the file `existing` in the root of an NTFS image a second name, `newName`, in the root:
// a hard link, made through libntfs-3g (its tools make none without mounting the image).
bool LinkInNtfsImage(const std::filesystem::path& image, const std::string& existing, const std::string& newName);
// The same for several new names, in one mount: enough long names overflow the file's record
// into extension records held together by an attribute list.
bool LinkInNtfsImage(const std::filesystem::path& image, const std::string& existing,
                     const std::vector<std::string>& newNames);

// Adds folders and files to an NTFS image through libntfs-3g, in order, so a folder comes before
// what it holds. Paths are '\\'-separated from the root; a path ending in '\\' is a folder.
bool AddToNtfsImage(const std::filesystem::path& image, const FileList& entries);

// A disk image partitioned with sfdisk (`table` "dos" or "gpt"): partitions one after another from
// sector 2048, each of `sectors` sectors of sfdisk's `type`, holding the volume image `content`
// when one is given. `offsets` gets where each partition starts, in bytes.
struct PartitionLayout {
  std::uint64_t sectors = 0;
  std::string type;
  std::filesystem::path content;
};
bool MakePartitionedImage(const std::filesystem::path& disk, const std::string& table,
                          const std::vector<PartitionLayout>& partitions, std::vector<std::uint64_t>* offsets = nullptr);

struct ToolFacts {
  std::uint64_t clusters = 0;
  std::uint64_t freeClusters = 0;
  std::uint64_t bytesPerCluster = 0;
  std::string label;
};
ToolFacts FsckFatFacts(const std::filesystem::path& image);   // fsck.fat -n -v
ToolFacts NtfsInfoFacts(const std::filesystem::path& image);  // ntfsinfo -m
std::string FsstatField(const std::filesystem::path& image, const std::string& field);  // sleuthkit fsstat

// What a tool lists of an image: each folder ('\'-separated path inside the volume, "" for the
// root) with its entries in the tool's order, "." and ".." left out.
struct ToolEntry {
  std::string name;
  std::uint64_t size = 0;
  bool folder = false;
  std::string time;          // mdir: local "YYYY-MM-DD HH:MM"; fls: UTC "YYYY-MM-DD HH:MM:SS"
  std::uint64_t record = 0;  // fls: the MFT record
};
using ToolListing = std::map<std::string, std::vector<ToolEntry>>;
ToolListing MdirListing(const std::filesystem::path& image);  // mdir -/ -a (FAT)
// sleuthkit's fls -r -p -l (NTFS): metafiles, named streams and deleted names left out.
ToolListing FlsListing(const std::filesystem::path& image);

// Where an NTFS record's non-resident attributes lie, as sleuthkit's istat -r lists them: runs
// in VCN order (lcn -1 sparse), keyed "$DATA", "$DATA:<stream>", "$INDEX_ALLOCATION:$I30".
std::map<std::string, std::vector<win::storage::Run>> IstatRuns(const std::filesystem::path& image,
                                                                std::uint64_t record);
// The records of an NTFS image in use, as sleuthkit's ils -a lists them, in order (its own
// virtual entries left out).
std::vector<std::uint64_t> IlsAllocated(const std::filesystem::path& image);
// A record's sequence number and hard-link count, as istat gives them.
std::pair<std::uint64_t, std::uint64_t> IstatSequenceAndLinks(const std::filesystem::path& image, std::uint64_t record);
// A FAT file's or folder's clusters as mshowfat lists them ("::/dir/name"), as runs of LCNs
// (cluster 2 is LCN 0).
std::vector<win::storage::Run> MshowfatRuns(const std::filesystem::path& image, const std::string& path);

// Damage made where mtools put things (FAT16 and FAT32 images; paths as mtools takes them,
// "::/Docs/file.bin"). LoopFatChain makes the chain of `path` lead from its cluster number `from`
// (0 the first) back to its cluster number `to`, in every FAT copy. RepointFatEntry makes the
// entry of short name `shortName` (upper case, as stored) in the folder `folder` start at the
// first cluster of `target`: a folder that holds its own parent, say.
bool LoopFatChain(const std::filesystem::path& image, const std::string& path, std::size_t from, std::size_t to);
bool RepointFatEntry(const std::filesystem::path& image, const std::string& folder, const std::string& shortName,
                     const std::string& target);

// A FAT32 image (512-byte clusters) whose chains run round: Docs\seventy.bin (70,000 bytes, byte i
// being i * 7 + i / 512) leads from its tenth cluster back to its third, and Flood, a folder of 40
// files (F00.TXT to F39.TXT, each holding its own name) on three clusters, from its second cluster
// back to its first, so F30.TXT to F39.TXT in the third are out of its reach. Docs\whole.txt
// ("whole") is sound.
bool MakeLoopedFatImage(const std::filesystem::path& image);
// A FAT32 image whose folder Docs (one.txt, "one") holds Sub, whose entry leads back to Docs.
bool MakeParentLoopFatImage(const std::filesystem::path& image);

// A real image with some bytes replaced and, optionally, cut short.
class PatchedSource final : public win::storage::ByteSource {
 public:
  explicit PatchedSource(const ByteSource& base) : base_(base), size_(base.Size()) {}
  void Patch(std::uint64_t offset, std::vector<std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) patches_[offset + i] = bytes[i];
  }
  void Patch16(std::uint64_t offset, std::uint16_t v) { Patch(offset, {std::uint8_t(v), std::uint8_t(v >> 8)}); }
  void Patch32(std::uint64_t offset, std::uint32_t v) {
    Patch(offset, {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
  }
  void Truncate(std::uint64_t size) { size_ = std::min(size_, size); }
  std::uint64_t Size() const override { return size_; }
  bool Read(std::uint64_t offset, void* buffer, std::size_t size) const override;

 private:
  const ByteSource& base_;
  std::uint64_t size_;
  std::map<std::uint64_t, std::uint8_t> patches_;
};

// A source the caller keeps alive, for calls that take shared ownership.
inline std::shared_ptr<win::storage::ByteSource> Borrowed(win::storage::ByteSource& source) {
  return std::shared_ptr<win::storage::ByteSource>(&source, [](win::storage::ByteSource*) {});
}

// An NTFS image mounted read-write with ntfs-3g (kept in the foreground, so the image is whole
// once the object is gone), to build folder trees the image tools alone cannot.
// Whether ntfs-3g can mount here: it needs /dev/fuse, which a container may not offer.
bool NtfsMountAvailable();

class NtfsMount {
 public:
  NtfsMount(const std::filesystem::path& image, const std::filesystem::path& mountPoint);
  ~NtfsMount();
  bool ok() const { return mounted_; }
  const std::filesystem::path& path() const { return mountPoint_; }
  void Unmount();

 private:
  std::filesystem::path mountPoint_;
  int pid_ = -1;
  bool mounted_ = false;
};

// Points $ZELVO_MACHINE at a new temporary folder for the life of the object.
class MachineScope {
 public:
  MachineScope();
  ~MachineScope();
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string previous_;
  bool hadPrevious_ = false;
};

}  // namespace zelvo::test
