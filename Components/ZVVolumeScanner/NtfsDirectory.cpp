// The NTFS reader's trees: the live tree read from the folder indexes, one folder when first
// needed, and the tree of deleted items rebuilt from the free records that still hold a name.
#include <algorithm>
#include <cstring>

#include "Components/ZVVolumeScanner/Ntfs.h"
#include "Outside/Corekit/Stringhelper.h"
#include "Platform/core/LittleEndian.h"
#include "Platform/core/Strings.h"
#include "Platform/core/Time.h"

namespace ZVVolScan {

using namespace win::storage;
using win::ReadLe16;
using win::ReadLe32;
using win::ReadLe64;

namespace {

constexpr std::uint64_t kFirstListedRecord = 16;  // below: the metafiles
constexpr int kMaxIndexDepth = 32;                // a B+ tree of 64 KiB blocks is never this deep
constexpr int kMaxParentDepth = 100;
constexpr int kMaxTreeDepth = 1024;  // folders inside folders: deeper than any path can reach

constexpr std::size_t kIhEntriesOffset = 0;
constexpr std::size_t kIhIndexLength = 4;
constexpr std::size_t kIhFlags = 12;
constexpr std::size_t kIhSize = 16;
constexpr std::size_t kIrHeader = 16;
constexpr std::size_t kIbHeader = 24;
constexpr std::size_t kIeReference = 0;
constexpr std::size_t kIeLength = 8;
constexpr std::size_t kIeKeyLength = 10;
constexpr std::size_t kIeFlags = 12;
constexpr std::size_t kIeKey = 16;
constexpr std::uint16_t kIeSubNode = 1;
constexpr std::uint16_t kIeLast = 2;
constexpr char kIndexName[] = "$I30";

// A FILETIME as the DOS date and time of the local time; 0 and 0 when it does not convert.
void DosTimeOf(std::uint64_t fileTime, std::uint16_t& date, std::uint16_t& time) {
  date = time = 0;
  win::FILETIME local{};
  if (!fileTime || !win::FileTimeToLocalFileTime(win::UInt64ToFileTime(fileTime), local)) return;
  win::WORD d = 0, t = 0;
  if (!win::FileTimeToDosDateTime(local, d, t)) return;
  date = d;
  time = t;
}

std::string FolderPath(const TCustomDirectory* from, const TCustomDirectory* stop) {
  std::string path;
  int depth = 0;
  for (const TCustomDirectory* d = from; d && d != stop && d->parent && depth < kMaxTreeDepth; d = d->parent, ++depth)
    path = path.empty() ? d->name : d->name + "\\" + path;
  return path;
}

}  // namespace

// ---------------------------------------------------------------- entries

std::string TNTFSFile::GetPath(const TCustomDirectory* stop) const { return FolderPath(parent, stop); }

void TNTFSFile::ChangeListViewItem(TListItem& item) const {
  if (item.SubItems.size() < 3) item.SubItems.resize(3);
  item.Caption = name;
  // NTFS sizes go past 4 GiB: the whole size, never its low 32 bits.
  item.SubItems[0] = std::to_string(static_cast<std::uint64_t>(size));
  item.SubItems[2] = std::to_string(mftReference);
}

void TNTFSFile::Assign(const TNTFSFile& source) {
  TCustomFile::Assign(source);
  attributes = source.attributes;
  mftReference = source.mftReference;
  writeDate = source.writeDate;
  writeTime = source.writeTime;
  size = source.size;
}

TNTFSDirectory::TNTFSDirectory(TNTFSdrive* owner, std::uint64_t reference) : mftReference(reference) { drive = owner; }

std::string TNTFSDirectory::GetPath(const TCustomDirectory* stop) const { return FolderPath(this, stop); }

void TNTFSDirectory::Assign(const TNTFSDirectory& source) {
  name = source.name;
  drive = source.drive;
  deleted = source.deleted;
  recovery = source.recovery;
  parent = source.parent;
  writeDate = source.writeDate;
  writeTime = source.writeTime;
  mftReference = source.mftReference;
}

bool TNTFSDirectory::ChildIsSubDir() const {
  return children && std::any_of(children->begin(), children->end(), [](const Child& c) { return c.directory != nullptr; });
}

TCustomDirectory::Child& TNTFSDirectory::AddNTFSFile(std::uint64_t reference, const TNtfsFileName& fn,
                                                     const TNtfsAttribute* data, bool isDeleted) {
  auto* ntfs = static_cast<TNTFSdrive*>(drive);
  if (!children) children = std::make_unique<std::vector<Child>>();
  std::string const text = win::Utf16ToUtf8(fn.name);
  std::uint16_t writeD = 0, writeT = 0, createD = 0, createT = 0, accessD = 0, accessT = 0;
  DosTimeOf(fn.writeTime, writeD, writeT);
  DosTimeOf(fn.creationTime, createD, createT);
  DosTimeOf(fn.accessTime, accessD, accessT);
  if (fn.IsFolder()) {
    auto d = std::make_unique<TNTFSDirectory>(ntfs, reference);
    d->name = text;
    d->writeDate = writeD;
    d->writeTime = writeT;
    d->creationDate = createD;
    d->accessDate = accessD;
    d->attributes = fn.flags;
    d->creationTime = fn.creationTime;
    d->accessTime = fn.accessTime;
    d->writeTimeUtc = fn.writeTime;
    d->parent = this;
    d->inDeletedTree = inDeletedTree;
    if (isDeleted) {
      d->deleted = 1;
      d->recovery = ntfs->DetermineDeletedCondition(data);
    }
    children->push_back({nullptr, std::move(d)});
  } else {
    auto f = std::make_unique<TNTFSFile>();
    f->name = text;
    f->drive = ntfs;
    f->writeDate = writeD;
    f->writeTime = writeT;
    f->creationDate = createD;
    f->accessDate = accessD;
    f->attributes = fn.flags;
    f->mftReference = reference;
    f->creationTime = fn.creationTime;
    f->accessTime = fn.accessTime;
    f->writeTimeUtc = fn.writeTime;
    f->size = static_cast<std::int64_t>(fn.dataSize);
    f->parent = this;
    if (isDeleted) {
      f->deleted = 1;
      f->recovery = ntfs->DetermineDeletedCondition(data);
      if (data) f->size = static_cast<std::int64_t>(TNTFSdrive::AttributeValueSize(*data));
    }
    children->push_back({std::move(f), nullptr});
  }
  return children->back();
}

bool TNTFSDirectory::AddChildren() {
  auto* ntfs = static_cast<TNTFSdrive*>(drive);
  children = std::make_unique<std::vector<Child>>();
  if (inDeletedTree) return true;  // what the search found is all it holds
  return ntfs->ForEachNTFSDirEntry(mftReference, [&](std::uint64_t reference, const TNtfsFileName& key) {
    // The metafiles stay out, and so does a DOS name beside its long name.
    if ((reference & kMftRecordNumberMask) >= kFirstListedRecord && key.nameSpace != 2)
      AddNTFSFile(reference & kMftRecordNumberMask, key, nullptr, false);
    return true;
  });
}

bool TNTFSDirectory::ForEachChild(const ChildCallback& callback, bool recursive) { return Walk(callback, recursive, 0); }

bool TNTFSDirectory::Walk(const ChildCallback& callback, bool recursive, int depth) {
  if (!children) {
    if (inDeletedTree) return true;  // an empty deleted folder stays without a list
    AddChildren();
  }
  bool result = true;
  for (Child& c : *children) {
    auto* dir = static_cast<TNTFSDirectory*>(c.directory.get());
    result = callback(static_cast<TNTFSFile*>(c.file.get()), dir);
    if (!result) return false;
    if (recursive && dir) {
      // An index that names a folder above itself would never end: a folder is entered only
      // when none of its ancestors is the same record.
      bool loop = depth >= kMaxTreeDepth;
      for (const TCustomDirectory* up = this; up && !loop; up = up->parent)
        loop = static_cast<const TNTFSDirectory*>(up)->mftReference == dir->mftReference && !dir->deleted;
      if (loop) {
        static_cast<TNTFSdrive*>(drive)->NoteCut("folder " + dir->GetPath(nullptr) + " is inside itself");
        continue;
      }
      if (!dir->Walk(callback, recursive, depth + 1)) return false;
    }
  }
  return result;
}

// ---------------------------------------------------------------- folder indexes

bool TNTFSdrive::WalkIndex(const TNtfsAttribute* allocation, const std::vector<std::uint8_t>& bytes, std::size_t begin,
                           std::size_t end, int depth, std::set<std::uint64_t>& seen,
                           const std::function<bool(std::uint64_t, const TNtfsFileName&)>& visit, bool& stopped) {
  if (depth > kMaxIndexDepth) {
    NoteCut("an index is deeper than any may be");
    return false;
  }
  bool whole = true;
  std::size_t pos = begin;
  while (pos + kIeKey <= end) {
    const std::uint8_t* e = bytes.data() + pos;
    std::size_t const length = ReadLe16(e + kIeLength);
    std::uint16_t const flags = ReadLe16(e + kIeFlags);
    if (length == 0) {
      NoteCut("an index entry has length 0");
      return false;
    }
    if (length < kIeKey || length % 8 != 0 || length > end - pos || ((flags & kIeSubNode) && length < kIeKey + 8)) {
      NoteCut("an index entry reaches past its index");
      return false;
    }
    if (flags & kIeSubNode) {
      std::uint64_t const vcn = ReadLe64(e + length - 8);
      std::vector<std::uint8_t> block;
      if (!allocation) {
        NoteCut("No index allocation found! an index entry points into it");
        whole = false;
      } else if (!seen.insert(vcn).second) {
        NoteCut("index block " + std::to_string(vcn) + " is reached twice");
        whole = false;
      } else if (!ReadIndexBlock(*allocation, vcn, block)) {
        NoteCut("ForEachNTFSNonRootDirEntry... " + lastError_);
        whole = false;
      } else {
        std::size_t const first = kIbHeader + ReadLe32(&block[kIbHeader + kIhEntriesOffset]);
        std::size_t const last = kIbHeader + std::uint64_t(ReadLe32(&block[kIbHeader + kIhIndexLength]));
        if (first < kIbHeader + kIhSize || last > block.size() || first > last) {
          NoteCut("index block " + std::to_string(vcn) + " has its entries out of bounds");
          whole = false;
        } else if (!WalkIndex(allocation, block, first, last, depth + 1, seen, visit, stopped)) {
          if (stopped) return false;
          whole = false;
        }
      }
    }
    if (flags & kIeLast) return whole;
    if (ReadLe64(e + kIeReference) == 0) return whole;
    std::size_t const keyLength = ReadLe16(e + kIeKeyLength);
    TNtfsFileName key;
    if (keyLength > length - kIeKey || !TNtfsFileName::Decode(e + kIeKey, keyLength, key)) {
      NoteCut("an index entry's name reaches past the entry");
      return false;
    }
    if (!visit(ReadLe64(e + kIeReference), key)) {
      stopped = true;
      return false;
    }
    pos += length;
  }
  NoteCut("an index ends without its last entry");
  return false;
}

bool TNTFSdrive::ForEachNTFSDirEntry(std::uint64_t folder,
                                     const std::function<bool(std::uint64_t, const TNtfsFileName&)>& visit) {
  std::uint64_t const number = folder & kMftRecordNumberMask;
  TFileRecord record;
  if (!ReadFileRecord(number, record)) {
    NoteCut("folder record " + std::to_string(number) + " cannot be read: " + lastError_);
    return false;
  }
  TNtfsAttribute root, allocation;
  if (!GatherAttribute(record, number, kAttrIndexRoot, kIndexName, root) || root.nonResident) {
    NoteCut("No index root found! (MFTfileRef: " + std::to_string(number) + ")");
    return false;
  }
  const std::vector<std::uint8_t>& value = root.value;
  if (value.size() < kIrHeader + kIhSize) {
    NoteCut("the index root of " + std::to_string(number) + " is too short");
    return false;
  }
  bool const large = value[kIrHeader + kIhFlags] & 1;
  bool const haveAllocation = large && GatherAttribute(record, number, kAttrIndexAllocation, kIndexName, allocation) &&
                              allocation.nonResident;
  if (large && !haveAllocation) {
    NoteCut("No index allocation found! (MFTfileRef: " + std::to_string(number) + ")");
    return false;
  }
  std::size_t const first = kIrHeader + ReadLe32(&value[kIrHeader + kIhEntriesOffset]);
  std::size_t const last = kIrHeader + std::uint64_t(ReadLe32(&value[kIrHeader + kIhIndexLength]));
  if (first < kIrHeader + kIhSize || last > value.size() || first > last) {
    NoteCut("the index root of " + std::to_string(number) + " has its entries out of bounds");
    return false;
  }
  std::set<std::uint64_t> seen;
  bool stopped = false;
  return WalkIndex(haveAllocation ? &allocation : nullptr, value, first, last, 0, seen, visit, stopped) || stopped;
}

// ---------------------------------------------------------------- start items and the scan

void TNTFSdrive::CreateStartItems() {
  dbg().DebugOut("Creating start items for drive tree... (TNTFSdrive.CreateStartItems)");
  deletedFolders_.clear();
  startDirs_[0] = std::make_unique<TNTFSDirectory>(this, kMftRootFolder);
  startDirs_[1] = std::make_unique<TNTFSDirectory>(this, kMftRootFolder);
  startDirs_[1]->inDeletedTree = true;
  startDirs_[2] = std::make_unique<TNTFSDirectory>(this, 0);
  startDirs_[3] = std::make_unique<TNTFSDirectory>(this, 0);
  startDirs_[2]->children = std::make_unique<std::vector<TCustomDirectory::Child>>();
  startDirs_[3]->children = std::make_unique<std::vector<TCustomDirectory::Child>>();
}

bool TNTFSdrive::ScanDrive(const std::string& fileMask, bool showDeleted, bool deletedOnly) {
  dbg().DebugOut("");
  dbg().DebugOut("Scanning drive using filemask: " + fileMask + " (TNTFSdrive.ScanDrive)");
  listingCut_ = false;
  if (!LiveRoot()) {
    lastError_ = "the drive is not mounted";
    if (onScanDone) onScanDone(this);
    return false;
  }
  if (!DeletedRoot()->children) FindDeleted();
  bool const all = fileMask.empty() || fileMask == "*";
  bool cancelled = false;
  auto visit = [&](TNTFSFile* file, TNTFSDirectory* dir) {
    void* item = file ? static_cast<void*>(file) : static_cast<void*>(dir);
    if (onProgress) onProgress(this, item, file ? file->GetPath(nullptr) : dir->GetPath(nullptr), -1, cancelled);
    bool const considered = !dir || !deletedOnly || (dir->deleted & 1);
    const std::string& itemName = file ? file->name : dir->name;
    if (considered && (all || Stringhelper::MatchWildCard(itemName, fileMask, '?', '*', false)) && onFoundItem)
      onFoundItem(this, item);
    return !cancelled;
  };
  if (showDeleted) DeletedRoot()->ForEachChild(visit, true);
  if (!cancelled && !(showDeleted && deletedOnly)) LiveRoot()->ForEachChild(visit, true);
  dbg().DebugOut("...............................done...(TNTFSdrive.ScanDrive)");
  if (onScanDone) onScanDone(this);
  return !listingCut_;
}

// ---------------------------------------------------------------- deleted items

std::uint8_t TNTFSdrive::DetermineDeletedCondition(const TNtfsAttribute* data) {
  if (!data) return 0;
  if (!data->nonResident) return 1;
  for (const Run& r : data->runs)
    if (r.lcn >= 0) return BitmapBitSet(static_cast<std::uint64_t>(r.lcn)) ? 2 : 1;
  return 0;
}

TNTFSDirectory* TNTFSdrive::Placeholder(std::uint64_t record) {
  auto d = std::make_unique<TNTFSDirectory>(this, record);
  d->name = "MFT " + std::to_string(record);
  d->deleted = 5;
  d->inDeletedTree = true;
  d->parent = DeletedRoot();
  TNTFSDirectory* raw = d.get();
  if (!DeletedRoot()->children) DeletedRoot()->children = std::make_unique<std::vector<TCustomDirectory::Child>>();
  DeletedRoot()->children->push_back({nullptr, std::move(d)});
  deletedFolders_[record] = raw;
  return raw;
}

TNTFSDirectory* TNTFSdrive::FindOrCreateParent(const TNtfsFileName& child, int depth) {
  std::uint64_t const number = child.parent & kMftRecordNumberMask;
  if (number == kMftRootFolder) return DeletedRoot();
  if (auto it = deletedFolders_.find(number); it != deletedFolders_.end()) return it->second;
  TFileRecord record;
  TNtfsFileName parentName;
  // Lost: unreadable, nameless, too deep (a chain that runs round), reused by a newer entry, or
  // no folder at all.
  if (depth >= kMaxParentDepth || !ReadFileRecord(number, record) || !FindAttributeFileName(record, parentName) ||
      parentName.creationTime > child.creationTime || !parentName.IsFolder())
    return Placeholder(number);
  TNTFSDirectory* grand = FindOrCreateParent(parentName, depth + 1);
  // The way up may have placed this very record already (a chain that comes back to it).
  if (auto it = deletedFolders_.find(number); it != deletedFolders_.end()) return it->second;
  auto* made = static_cast<TNTFSDirectory*>(grand->AddNTFSFile(number, parentName, nullptr, false).directory.get());
  deletedFolders_[number] = made;
  return made;
}

void TNTFSdrive::FindDeleted() {
  dbg().DebugOut("");
  dbg().DebugOut("Finding and building drive tree of deleted items... (TNTFSdrive.FindDeleted)");
  std::uint64_t const n = records_.Count();
  dbg().DebugOut("MFT entries: " + std::to_string(n) + " (TNTFSdrive.FindDeleted)");
  if (n == 0) return;
  bool cancel = false;
  TFileRecord record;
  for (std::uint64_t v = kFirstListedRecord; v < n && !cancel; ++v) {
    int const percent = n > 1 ? static_cast<int>((v * 100 + (n - 1) / 2) / (n - 1)) : 100;
    if (MftRecordInUse(v)) {
      if (onProgress && v % 256 == 0) onProgress(this, nullptr, "", percent, cancel);
      continue;
    }
    // A free record: one never used, or one a deletion left with its names.
    if (!ReadFileRecord(v, record)) continue;
    std::uint16_t const flags = ReadLe16(&record[kRecFlags]);
    if ((flags & kRecInUse) || (ReadLe64(&record[kRecBaseRecord]) & kMftRecordNumberMask) != 0) continue;
    TNtfsFileName fn;
    if (!FindAttributeFileName(record, fn)) continue;
    TNtfsAttribute data;
    bool const haveData = !fn.IsFolder() && GatherAttribute(record, v, kAttrData, "", data);
    TNTFSDirectory* parent = FindOrCreateParent(fn, 0);
    TNTFSDirectory* self = nullptr;
    if (auto it = deletedFolders_.find(v); it != deletedFolders_.end()) self = it->second;
    // A placeholder may stand above its own parent (a chain that comes back): then it stays.
    for (const TCustomDirectory* up = parent; up && self; up = up->parent)
      if (up == self) self = nullptr;
    TCustomDirectory::Child& added = parent->AddNTFSFile(v, fn, haveData ? &data : nullptr, true);
    if (onProgress) onProgress(this, parent, parent->GetPath(nullptr), percent, cancel);
    if (!added.directory) continue;
    auto* entry = static_cast<TNTFSDirectory*>(added.directory.get());
    if (self) {
      // The folder made earlier for this record (a placeholder, or re-created as a parent) hands
      // its children to the real entry and goes.
      dbg().DebugOut("self item found, item: " + std::to_string(v) + " - will delete prior created... (TNTFSdrive.FindDeleted)");
      entry->children = std::move(self->children);
      if (entry->children)
        for (auto& c : *entry->children) (c.file ? c.file->parent : c.directory->parent) = entry;
      auto* holder = self->parent;
      auto& list = *holder->children;
      list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& c) { return c.directory.get() == self; }),
                 list.end());
    }
    deletedFolders_[v] = entry;
  }
  dbg().DebugOut("................................done...(TNTFSdrive.FindDeleted)");
}

}  // namespace ZVVolScan
