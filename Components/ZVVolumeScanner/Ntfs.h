#pragma once
// The raw NTFS reader: an NTFS volume read sector by sector through a `TDevice`, without the file
// system driver. It mounts a volume from its boot sector and $MFT, reads file records with their
// update sequence checked, finds attributes (their pieces in extension records joined through
// the attribute list, resident or not), decodes run lists and reads attribute values. On top of
// it: the live tree read from the folder indexes, the tree of deleted items rebuilt from the free
// records that still hold a name, and the reading and saving of files (recovery).
//
// Everything read from the disk is distrusted. Offsets and lengths are bounded by the record,
// attribute or index block that holds them; a zero length ends a walk; malformed run headers and
// record or index block sizes outside 512 bytes to 64 KiB are refused; a read error is passed
// on, never read as zeros; an index walk reads no block twice; a parent chain that runs round
// ends in a placeholder. Where the disk cuts a listing short, the drive says so (`ListingCut`,
// `LastError`).
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Components/ZVVolumeScanner/Devices.h"
#include "Platform/storage/FileSystemReader.h"
#include "Platform/storage/FileSystemRecords.h"

namespace ZVVolScan {

class TNTFSdrive;
class TNTFSDirectory;

// One file record, fixed up.
using TFileRecord = std::vector<std::uint8_t>;

// An attribute as the reader hands it out: a resident value copied out of its record, or a
// non-resident attribute's decoded runs. Found through `GatherAttribute`, the pieces of one
// attribute that lie in several records are joined into one.
struct TNtfsAttribute {
  std::uint32_t type = 0;
  std::string name;  // UTF-8; "" unnamed
  bool nonResident = false;
  std::uint16_t flags = 0;  // 0x0001 compressed, 0x4000 encrypted
  std::vector<std::uint8_t> value;  // resident
  std::uint64_t lowestVcn = 0;     // non-resident: the first cluster its runs map
  std::uint64_t dataSize = 0, initializedSize = 0;
  std::vector<win::storage::Run> runs;
  // One past the last cluster the runs map.
  std::uint64_t EndVcn() const { return runs.empty() ? lowestVcn : runs.back().vcn + runs.back().length; }
};

// The key of an index entry and the value of a file-name attribute, checked against its bounds.
struct TNtfsFileName {
  std::uint64_t parent = 0;  // file reference (sequence number in the top 16 bits)
  std::uint64_t creationTime = 0, writeTime = 0, accessTime = 0;  // UTC FILETIMEs
  std::uint64_t dataSize = 0;
  std::uint32_t flags = 0;  // 0x10000000: a folder
  std::uint8_t nameSpace = 0;  // 0 POSIX, 1 Win32, 2 DOS, 3 Win32 and DOS
  std::u16string name;
  bool IsFolder() const { return (flags & 0x10000000u) != 0; }
  // Decodes a file-name value; false when its name reaches past `size`.
  static bool Decode(const std::uint8_t* value, std::size_t size, TNtfsFileName& out);
};

class TNTFSFile final : public TCustomFile {
 public:
  std::string GetPath(const TCustomDirectory* stop) const override;
  void ChangeListViewItem(TListItem& item) const override;
  bool Rename(const std::string& newName) override {
    name = newName;
    return true;
  }
  void Assign(const TNTFSFile& source);
  // Saves the file into the folder `target` (the drive's SaveTo).
  bool SaveTo(const std::string& target);

  std::uint32_t attributes = 0;  // the file-name attribute's flags
  std::uint64_t mftReference = 0;
  std::uint64_t creationTime = 0, accessTime = 0, writeTimeUtc = 0;  // FILETIMEs, UTC
};

class TNTFSDirectory final : public TCustomDirectory {
 public:
  TNTFSDirectory(TNTFSdrive* owner, std::uint64_t reference);
  std::string GetPath(const TCustomDirectory* stop) const override;
  bool Rename(const std::string& newName) override {
    name = newName;
    return true;
  }
  bool ChildIsSubDir() const override;
  void Assign(const TNTFSDirectory& source);

  // Reads the children from the folder's index; false when the disk cut the listing (what was
  // read stays).
  bool AddChildren();
  // Adds an entry for a file name: a folder or a file, deleted or live. `data` is the deleted
  // record's data attribute (its size and where its clusters are), or null.
  TCustomDirectory::Child& AddNTFSFile(std::uint64_t reference, const TNtfsFileName& name, const TNtfsAttribute* data,
                                       bool deleted);
  // Calls `callback` for each child in list order, reading the children first when needed; with
  // `recursive`, a child folder is walked right after its own callback. False from the callback
  // ends the whole walk with false.
  using ChildCallback = std::function<bool(TNTFSFile* file, TNTFSDirectory* directory)>;
  bool ForEachChild(const ChildCallback& callback, bool recursive);

  std::uint64_t mftReference = 0;
  std::uint32_t attributes = 0;
  std::uint64_t creationTime = 0, accessTime = 0, writeTimeUtc = 0;
  // In the tree of deleted items a folder holds what the search put there; its index (in a free
  // record, naming records that may be reused) is never read.
  bool inDeletedTree = false;

 private:
  bool Walk(const ChildCallback& callback, bool recursive, int depth);
};

// The state of one open file.
struct TNTFSfileInfo {
  std::uint64_t mftReference = 0;
  std::uint64_t position = 0;
  std::uint64_t size = 0;
};

class TNTFSdrive final : public TCustomDrive {
 public:
  TNTFSdrive();
  ~TNTFSdrive() override;

  bool ReadSec(std::uint64_t sector, std::uint16_t count, void* buffer, bool showErrors) override;
  // Reads the boot sector, $MFT (its map and its whole bitmap), $UpCase and the volume's name and
  // version. False (LastError says why) when the boot sector or the $MFT cannot be read or are
  // refused; a missing name or version only goes to the debug sink.
  bool MountDrive(bool flag) override;
  // Walks the tree of deleted items (`showDeleted`) and, unless `deletedOnly` too, the live tree,
  // handing each item whose name matches the mask to the found-item handler. False when a read
  // error cut a listing (the scan-done handler runs either way).
  bool ScanDrive(const std::string& fileMask, bool showDeleted, bool deletedOnly) override;

  // The $MFT's record 0, its map and its bitmap (read whole).
  bool LoadMFT();
  // Record `index` of the MFT, fixed up, its header checked; false (LastError) otherwise. A free
  // record reads as well as one in use: callers check the flags they need.
  bool ReadFileRecord(std::uint64_t index, TFileRecord& record);
  // The attribute of `type` and `name` ("" unnamed) counted as number `index` (from 0) in one
  // record; false when there is none or the record is damaged.
  bool FindAttribute(const TFileRecord& record, std::uint32_t type, std::string_view name, int index,
                     TNtfsAttribute& found);
  // The first file name in the Win32 or Win32-and-DOS namespace; else a POSIX name; else a DOS
  // name. False when the record has none.
  bool FindAttributeFileName(const TFileRecord& record, TNtfsFileName& name);
  // The entries of a record's attribute list, resident or not; false (with nothing) when the
  // record has none or the list is damaged.
  bool ReadAttributeList(const TFileRecord& record, std::vector<win::storage::AttributeListEntry>& entries);
  // The `index`-th entry of `type` and `name` in an attribute list.
  static bool FindAttributeListEntry(const std::vector<win::storage::AttributeListEntry>& entries, std::uint32_t type,
                                     std::string_view name, int index, win::storage::AttributeListEntry& entry);
  // The attribute of `type` and `name` of the file whose base record is `record` (number
  // `recordNumber`), with the pieces that the attribute list puts in extension records joined
  // in VCN order. Extension records must name `recordNumber` as their base and be in use as the
  // base is. False when there is none or its pieces do not join up.
  bool GatherAttribute(const TFileRecord& record, std::uint64_t recordNumber, std::uint32_t type, std::string_view name,
                       TNtfsAttribute& found);

  // Where cluster `vcn` of a non-resident attribute lies: `lcn` (-1 for a sparse run) and the
  // clusters left in its run from there.
  static bool FindRun(const TNtfsAttribute& attribute, std::uint64_t vcn, std::int64_t& lcn, std::uint64_t& count);
  // Clusters of the volume; reads of any length, split into device reads the sector count fits.
  bool ReadLCN(std::uint64_t lcn, std::uint64_t count, void* buffer);
  // `count` clusters of a non-resident attribute from `vcn`; sparse runs read as zeros.
  bool ReadExternalAttribute(const TNtfsAttribute& attribute, std::uint64_t vcn, std::uint64_t count, void* buffer);
  // `count` clusters from `vcn` of the unnamed attribute `type` of the file whose base record
  // is `record`.
  bool ReadVCN(const TFileRecord& record, std::uint64_t recordNumber, std::uint32_t type, std::uint64_t vcn,
               std::uint64_t count, void* buffer);
  // The whole value (its data size); false for one larger than `limit` bytes.
  bool ReadAttribute(const TNtfsAttribute& attribute, std::vector<std::uint8_t>& out,
                     std::uint64_t limit = std::uint64_t(1) << 30);
  // Up to `count` bytes of the value from byte `offset`: the bytes delivered, fewer only at the
  // value's end; 0 too when a read fails (then LastError). Past the initialized size, zeros.
  std::uint64_t BlockReadAttribute(const TNtfsAttribute& attribute, void* buffer, std::uint64_t count,
                                   std::uint64_t offset);
  static std::uint64_t AttributeValueSize(const TNtfsAttribute& a) { return a.nonResident ? a.dataSize : a.value.size(); }
  std::uint64_t AttributeAllocatedSize(const TNtfsAttribute& a) const;

  // One index block of a folder's index allocation, fixed up: the block at `vcn`, counted in
  // clusters, or in 512-byte units when index blocks are smaller than a cluster.
  bool ReadIndexBlock(const TNtfsAttribute& allocation, std::uint64_t vcn, std::vector<std::uint8_t>& block);
  std::uint32_t IndexVcnBytes() const { return bytesPerIndexBlock >= bytesPerCluster ? bytesPerCluster : 512; }

  // The volume's own upper-case table ($UpCase); names in a folder's index are in its order.
  char16_t UpCase(char16_t c) const;
  int CompareNames(std::u16string_view a, std::u16string_view b) const;

  std::uint64_t MftRecordCount() const { return records_.Count(); }
  bool MftRecordInUse(std::uint64_t index) const;

  // ---- the trees
  void CreateStartItems();
  TNTFSDirectory* LiveRoot() const { return startDirs_[0].get(); }
  TNTFSDirectory* DeletedRoot() const { return startDirs_[1].get(); }
  // Builds the tree of deleted items from the free records that still hold a name.
  void FindDeleted();
  // 0 unknown (no data, or no cluster found), 1 resident or first cluster free, 2 in use.
  std::uint8_t DetermineDeletedCondition(const TNtfsAttribute* data);
  // Whether cluster `lcn` is in use in the volume bitmap.
  bool BitmapBitSet(std::uint64_t lcn);
  // Calls `visit` with each entry of a folder's index (its file reference and key) in index
  // order, each sub-node before the entry that follows it; false from `visit` stops. False when
  // the folder's index cannot be read whole (the entries seen so far were visited).
  bool ForEachNTFSDirEntry(std::uint64_t folder,
                           const std::function<bool(std::uint64_t reference, const TNtfsFileName& key)>& visit);

  // ---- reading and saving (sizes and positions 64-bit)
  bool resetByMFTfileRef(std::uint64_t reference, std::uint64_t size, TNTFSfileInfo& info);
  // Up to `count` bytes from the position; `read` gets what was delivered. True when all of
  // them (cut at the size) arrived; at the size, true with 0 bytes; past it, false.
  bool blockread(TNTFSfileInfo& info, std::uint64_t count, void* buffer, std::uint64_t& read);
  bool seek(TNTFSfileInfo& info, std::uint64_t position);
  std::uint64_t filepos(const TNTFSfileInfo& info) const { return info.position; }
  std::uint64_t filesize(const TNTFSfileInfo& info) const { return info.size; }
  void close(TNTFSfileInfo&) {}
  // Saving into the folder `target`; names from disk are kept inside it. A file that cannot be
  // read whole is not left behind, and the save reports false.
  bool SaveFile(TNTFSFile& file, const std::string& target, bool& overwriteAll);
  bool SaveDirectory(TNTFSDirectory& directory, const std::string& target, bool recursive, bool& overwriteFiles,
                     bool& skipQuestions);
  bool SaveItem(TNTFSFile* file, TNTFSDirectory* directory, const std::string& target);
  bool SaveTo(TNTFSFile& file, const std::string& target);

  // Whether a read error cut a listing since the last ScanDrive began, and why.
  bool ListingCut() const { return listingCut_; }
  const std::string& LastError() const { return lastError_; }
  void NoteCut(const std::string& why);

  // Geometry, from the boot sector.
  std::uint32_t bytesPerSector = 0;
  std::uint32_t sectorsPerCluster = 0;
  std::uint32_t bytesPerCluster = 0;
  std::uint32_t bytesPerFileRecord = 0;
  std::uint32_t bytesPerIndexBlock = 0;
  std::uint64_t mftStartLcn = 0;
  std::uint64_t clusterCount = 0;
  std::uint64_t volumeSectors = 0;
  std::uint8_t bootSec[512] = {};
  TFileRecord mftRecord;  // record 0, fixed up
  std::uint8_t majorVersion = 0, minorVersion = 0;
  std::uint16_t volumeFlags = 0;

 private:
  class Source;
  bool Fail(const std::string& why, const char* where);
  bool Fail(const win::storage::FsError& e, const char* where) { return Fail(e.message, where); }
  bool WalkIndex(const TNtfsAttribute* allocation, const std::vector<std::uint8_t>& bytes, std::size_t begin,
                 std::size_t end, int depth, std::set<std::uint64_t>& seen,
                 const std::function<bool(std::uint64_t, const TNtfsFileName&)>& visit, bool& stopped);
  TNTFSDirectory* FindOrCreateParent(const TNtfsFileName& name, int depth);
  TNTFSDirectory* Placeholder(std::uint64_t record);

  std::unique_ptr<Source> source_;
  win::storage::FileSystemFacts facts_;
  win::storage::NtfsRecords records_;
  std::vector<char16_t> upcase_;
  std::unique_ptr<TNTFSDirectory> startDirs_[4];
  // The tree of deleted items: each folder in it by its record number.
  std::unordered_map<std::uint64_t, TNTFSDirectory*> deletedFolders_;
  bool listingCut_ = false;
  std::string lastError_;
};

// A file of an NTFS drive as a read-only stream. The stream's position is where the next read
// starts, wherever a seek put it; a seek at or past the end makes reads deliver nothing.
class TNTFSStream {
 public:
  enum Origin { kFromBeginning = 0, kFromCurrent = 1, kFromEnd = 2 };

  TNTFSStream(TNTFSdrive* drive, std::uint64_t reference, std::uint64_t size);
  // Copies up to `count` bytes from the position on and moves past them; returns how many.
  // Fewer than asked only at the end or on a failure (then Failed()).
  std::uint64_t Read(void* buffer, std::uint64_t count);
  // Moves the position to `offset` from `origin` and returns it; -1 (the position unchanged)
  // for a position before the start or an unknown origin.
  std::int64_t Seek(std::int64_t offset, int origin);
  bool SetPosition(std::uint64_t position) { return Seek(static_cast<std::int64_t>(position), kFromBeginning) >= 0; }
  std::uint64_t Position() const { return position_; }
  std::uint64_t Size() const { return size_; }
  bool Failed() const { return failed_; }

 private:
  TNTFSdrive* drive_;
  std::uint64_t position_ = 0;
  std::uint64_t size_;
  TNTFSfileInfo info_;
  bool failed_ = false;
};

}  // namespace ZVVolScan
