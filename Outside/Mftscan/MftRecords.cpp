// The scanner's MFT tables: shared logic over the storage area's NTFS record readers.
#include "Outside/Mftscan/MftRecords.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "Platform/core/LittleEndian.h"
#include "Platform/storage/FileSystemRecords.h"

namespace mftscan {

using namespace win::storage;
using win::ReadLe16;
using win::ReadLe32;
using win::ReadLe64;

namespace {

constexpr std::uint64_t kFirstListedRecord = 16;  // below: the metafiles
constexpr std::uint8_t kDosNameSpace = 2;
// The pool's offsets are 32 bits; a name is at most 255 units.
constexpr std::size_t kMaxPoolUnits = UINT32_MAX - 255;
// What a file record of this many bytes holds on average in names, as a first guess at the pool.
constexpr std::size_t kPoolUnitsPerRecord = 40;

bool InUse(const std::vector<std::uint8_t>& bitmap, std::uint64_t index) {
  return index / 8 < bitmap.size() && (bitmap[index / 8] >> (index % 8)) & 1;
}

void CopyName(char16_t* out, std::size_t room, std::u16string_view name) {
  std::size_t n = std::min(name.size(), room - 1);
  std::copy_n(name.data(), n, out);
  out[n] = 0;
}

}  // namespace

void MftTable::Reserve(std::uint64_t records) {
  auto const count = static_cast<std::size_t>(records);
  files_.reserve(count);
  // A file has a long name and its short one, mostly.
  names_.reserve(2 * count);
  namePool_.reserve(count * kPoolUnitsPerRecord);
}

const MftFile* MftTable::Find(std::uint64_t index) const {
  auto f = std::lower_bound(files_.begin(), files_.end(), index,
                            [](const MftFile& file, std::uint64_t at) { return file.index < at; });
  return f == files_.end() || f->index != index ? nullptr : &*f;
}

MftFile& MftTable::FileOf(std::uint64_t index) {
  if (files_.empty() || files_.back().index < index) return files_.emplace_back(MftFile{.index = index});
  auto f = std::lower_bound(files_.begin(), files_.end(), index,
                            [](const MftFile& file, std::uint64_t at) { return file.index < at; });
  if (f != files_.end() && f->index == index) return *f;
  return *files_.insert(f, MftFile{.index = index});
}

void MftTable::AddName(MftFile& file, MftName name) {
  auto const at = static_cast<std::uint32_t>(names_.size());
  name.next = kNoName;
  names_.push_back(name);
  if (file.lastName == kNoName) file.firstName = at;
  else names_[file.lastName].next = at;
  file.lastName = at;
}

FsError MftTable::AddRecord(std::vector<std::uint8_t>& rec, std::uint64_t index) {
  if (FsError e = ApplyFixups(rec, "a file record")) return e;
  if (FsError e = CheckRecordHeader(rec, index, "a file record")) return e;
  const std::uint16_t flags = ReadLe16(&rec[kRecFlags]);
  if (!(flags & kRecInUse)) return {};
  const std::uint64_t baseReference = ReadLe64(&rec[kRecBaseRecord]);
  const std::uint64_t base = baseReference & kMftRecordNumberMask;
  MftFile* target = nullptr;
  if (base == 0) {
    target = &FileOf(index);
    target->folder = (flags & kRecIsFolder) != 0;
    target->sequence = ReadLe16(&rec[kRecSequence]);
  } else {
    extensions_.push_back({base, static_cast<std::uint16_t>(baseReference >> 48), {}});
    target = &extensions_.back().part;
  }
  MftFile& file = *target;
  FsError bad;
  FsError walked = ForEachAttribute(rec, "a file record", [&](const Attribute& a) {
    if (a.type == kAttrStandardInformation && !a.nonResident && base == 0) {
      if (a.valueLength < kSiMinimumSize) {
        bad = Fail("NTFS: a file record's standard information is too short");
        return false;
      }
      file.haveStandardInformation = true;
      file.creationTime = ReadLe64(a.value + kSiCreationTime);
      file.writeTime = ReadLe64(a.value + kSiWriteTime);
      file.accessTime = ReadLe64(a.value + kSiAccessTime);
      file.attributes = ReadLe32(a.value + kSiFileAttributes);
    } else if (a.type == kAttrFileName && !a.nonResident) {
      if (a.valueLength < kFnName || a.valueLength < kFnName + 2u * a.value[kFnNameLength]) {
        bad = Fail("NTFS: a file record's name is longer than its attribute");
        return false;
      }
      if (namePool_.size() > kMaxPoolUnits || names_.size() >= kNoName) {
        bad = Fail("NTFS: the MFT holds more names than can be listed");
        return false;
      }
      MftName name;
      const std::uint64_t parent = ReadLe64(a.value + kFnParent);
      name.parent = parent & kMftRecordNumberMask;
      name.parentSequence = static_cast<std::uint16_t>(parent >> 48);
      name.nameSpace = a.value[kFnNamespace];
      name.length = a.value[kFnNameLength];
      name.textAt = static_cast<std::uint32_t>(namePool_.size());
      for (std::size_t i = 0; i < name.length; ++i)
        namePool_.push_back(static_cast<char16_t>(ReadLe16(a.value + kFnName + 2 * i)));
      AddName(file, name);
    } else if (a.type == kAttrData && a.nameLength == 0) {
      if (!a.nonResident) {
        file.dataSize = a.valueLength;
        file.haveData = true;
      } else if (a.startVcn == 0) {
        file.dataSize = a.dataSize;
        file.haveData = true;
      }
    }
    return true;
  });
  return walked ? walked : bad;
}

FsError MftTable::AddChunk(const std::uint8_t* bytes, std::size_t size, std::uint32_t recordSize,
                           std::uint64_t firstIndex, const std::vector<std::uint8_t>& inUse) {
  if (recordSize == 0 || recordSize % 512 != 0 || size % recordSize != 0)
    return Fail("NTFS: a chunk of the MFT does not hold whole records");
  std::vector<std::uint8_t> rec(recordSize);
  for (std::size_t at = 0; at < size; at += recordSize) {
    const std::uint64_t index = firstIndex + at / recordSize;
    if (!InUse(inUse, index)) continue;
    std::memcpy(rec.data(), bytes + at, recordSize);
    if (FsError e = AddRecord(rec, index)) return Fail(e.message + " (record " + std::to_string(index) + ")");
  }
  return {};
}

bool MftTable::ParentMatches(const MftName& name) const {
  // A parent whose record was freed and used again is not the folder the name was made in.
  if (name.parentSequence == 0 || name.parent == kMftRootFolder) return true;
  const MftFile* p = Find(name.parent);
  return p && p->sequence == name.parentSequence;
}

const std::u16string* MftTable::FolderPath(std::uint64_t folder, std::unordered_map<std::uint64_t, std::u16string>& known,
                                           std::unordered_map<std::uint64_t, bool>& failed) const {
  // Records below the first listed one ($Extend among them) are metafiles, so nothing under
  // them is listed. Walks up to the root or to a folder already known, then fills in the way back down: no
  // recursion, and a loop is caught by the length of the way.
  std::vector<std::pair<std::uint64_t, const MftName*>> way;
  std::uint64_t at = folder;
  const std::u16string* above = nullptr;
  while (true) {
    if (at == kMftRootFolder) {
      above = &known.try_emplace(kMftRootFolder).first->second;
      break;
    }
    if (auto k = known.find(at); k != known.end()) {
      above = &k->second;
      break;
    }
    if (failed.count(at) || at < kFirstListedRecord || way.size() > files_.size()) break;
    const MftFile* f = Find(at);
    if (!f || !f->folder) break;
    const MftName* name = nullptr;
    for (std::uint32_t n = f->firstName; n != kNoName; n = names_[n].next)
      if (names_[n].nameSpace != kDosNameSpace) {
        name = &names_[n];
        break;
      }
    if (!name) break;
    if (!ParentMatches(*name)) break;
    way.emplace_back(at, name);
    at = name->parent;
  }
  if (!above) {
    for (const auto& step : way) failed[step.first] = true;
    failed[folder] = true;
    return nullptr;
  }
  for (auto step = way.rbegin(); step != way.rend(); ++step) {
    std::u16string path = *above;
    if (!path.empty()) path += u'\\';
    path += NameOf(*step->second);
    above = &known.insert_or_assign(step->first, std::move(path)).first->second;
  }
  return above;
}

void MftTable::MergeExtensions() {
  for (Extension& e : extensions_) {
    MftFile* f = Find(e.base);
    if (!f || !f->haveStandardInformation) continue;
    if (e.baseSequence != 0 && e.baseSequence != f->sequence) continue;
    MftFile& file = *f;
    // The extension's chain of names goes on after the base's.
    if (e.part.firstName != kNoName) {
      if (file.lastName == kNoName) file.firstName = e.part.firstName;
      else names_[file.lastName].next = e.part.firstName;
      file.lastName = e.part.lastName;
    }
    if (e.part.haveData) {
      file.dataSize = e.part.dataSize;
      file.haveData = true;
    }
  }
  extensions_.clear();
}

void MftTable::ForEachItem(const std::function<bool(const Item&)>& visit) {
  MergeExtensions();
  std::unordered_map<std::uint64_t, std::u16string> known;
  std::unordered_map<std::uint64_t, bool> failed;
  // One item, filled afresh for each name: only what differs between items is written.
  Item item{};
  for (const MftFile& file : files_) {
    if (file.index < kFirstListedRecord || !file.haveStandardInformation) continue;
    for (std::uint32_t n = file.firstName; n != kNoName; n = names_[n].next) {
      const MftName& name = names_[n];
      // A record's name is at most 255 units, so it always fits an item's MAX_PATH.
      if (name.nameSpace == kDosNameSpace || name.length == 0) continue;
      if (!ParentMatches(name)) continue;
      const std::u16string* folder = FolderPath(name.parent, known, failed);
      if (!folder) continue;
      std::uint32_t attributes = file.attributes & 0xFFFF;
      if (file.folder) attributes |= win::FILE_ATTRIBUTE_DIRECTORY;
      if (attributes == 0) attributes = win::FILE_ATTRIBUTE_NORMAL;
      item.data.dwFileAttributes = attributes;
      item.data.ftCreationTime = win::UInt64ToFileTime(file.creationTime);
      item.data.ftLastAccessTime = win::UInt64ToFileTime(file.accessTime);
      item.data.ftLastWriteTime = win::UInt64ToFileTime(file.writeTime);
      const std::uint64_t size = file.folder ? 0 : file.dataSize;
      item.data.nFileSizeHigh = static_cast<win::DWORD>(size >> 32);
      item.data.nFileSizeLow = static_cast<win::DWORD>(size);
      CopyName(item.data.cFileName, std::size(item.data.cFileName), NameOf(name));
      item.data.cAlternateFileName[0] = 0;
      // A Win32 name that is not 8.3 has its DOS name beside it, in the same folder.
      if (name.nameSpace == 1)
        for (std::uint32_t d = file.firstName; d != kNoName; d = names_[d].next) {
          const MftName& dos = names_[d];
          if (dos.nameSpace == kDosNameSpace && dos.parent == name.parent && dos.length <= 12)
            CopyName(item.data.cAlternateFileName, std::size(item.data.cAlternateFileName), NameOf(dos));
        }
      item.folder = *folder;
      if (!visit(item)) return;
    }
  }
}

FsError ReadMft(const ByteSource& source, std::size_t chunkBytes, const std::function<bool()>& keepGoing,
                MftTable& table, bool& aborted) {
  aborted = false;
  FileSystemFacts facts;
  if (FsError e = ReadFileSystemFacts(source, facts, false)) return e;
  if (facts.kind != FsKind::Ntfs) return Fail("the volume is not NTFS");
  NtfsRecords records;
  if (FsError e = records.Open(source, facts)) return e;
  const std::uint32_t recordSize = facts.bytesPerFileRecord;
  const std::uint64_t perChunk = std::max<std::uint64_t>(1, chunkBytes / recordSize);
  const std::vector<std::uint8_t>& inUse = records.InUse();
  std::uint64_t used = 0;
  for (std::uint8_t b : inUse) used += static_cast<unsigned>(std::popcount(b));
  table.Reserve(std::min(used, records.Count()));
  win::TableVector<std::uint8_t> buffer;
  for (std::uint64_t first = 0; first < records.Count(); first += perChunk) {
    if (!keepGoing()) {
      aborted = true;
      return {};
    }
    // Only the stretch of the chunk between its first and last record in use is read.
    std::uint64_t end = std::min(records.Count(), first + perChunk);
    std::uint64_t lo = first;
    while (lo < end && !InUse(inUse, lo)) ++lo;
    if (lo == end) continue;
    while (!InUse(inUse, end - 1)) --end;
    buffer.resize(static_cast<std::size_t>((end - lo) * recordSize));
    if (FsError e = ReadRuns(source, facts, records.Map().runs, lo * recordSize, buffer.data(), buffer.size())) return e;
    if (FsError e = table.AddChunk(buffer.data(), buffer.size(), recordSize, lo, inUse)) return e;
  }
  return {};
}

}  // namespace mftscan
