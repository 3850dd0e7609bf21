// The NTFS record reader: record checks, attribute and mapping-pair parsing, items and the walk.
#include "Services/ZVDefrag/Server/engine/NtfsRecordReader.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/kernel/Handles.h"
#include "Platform/kernel/Threads.h"
#include "Platform/storage/Storage.h"
#include "Services/ZVDefrag/Server/engine/VolumeLayouts.h"
#include "Services/ZVDefrag/Server/engine/PathHelpers.h"

namespace zvdefrag {

namespace {

// FILE record header.
constexpr std::size_t kRecUsaOffset = 4;
constexpr std::size_t kRecUsaCount = 6;
constexpr std::size_t kRecSequenceNumber = 16;
constexpr std::size_t kRecFirstAttribute = 20;
constexpr std::size_t kRecFlags = 22;
constexpr std::size_t kRecBytesInUse = 24;
constexpr std::size_t kRecBaseRecord = 32;
constexpr std::size_t kRecHeaderSize = 42;
constexpr std::uint16_t kRecFlagDirectory = 0x2;
constexpr std::size_t kUpdateSequenceStride = 512;

// Attribute header.
constexpr std::size_t kAttrLength = 4;
constexpr std::size_t kAttrNonResident = 8;
constexpr std::size_t kAttrNameLength = 9;
constexpr std::size_t kAttrNameOffset = 10;
constexpr std::size_t kAttrInstance = 14;
constexpr std::size_t kAttrHeaderSize = 16;
constexpr std::size_t kResValueLength = 16;
constexpr std::size_t kResValueOffset = 20;
constexpr std::size_t kResHeaderSize = 24;
constexpr std::size_t kNonResLowestVcn = 16;
constexpr std::size_t kNonResMappingPairs = 32;
constexpr std::size_t kNonResAllocated = 40;
constexpr std::size_t kNonResFileSize = 48;
constexpr std::size_t kNonResHeaderSize = 64;

// $FILE_NAME and $STANDARD_INFORMATION values.
constexpr std::size_t kFnParent = 0;
constexpr std::size_t kFnNameLength = 64;
constexpr std::size_t kFnNamespace = 65;
constexpr std::size_t kFnName = 66;
constexpr std::size_t kSiFileAttributes = 32;

// $ATTRIBUTE_LIST entry.
constexpr std::size_t kAlLength = 4;
constexpr std::size_t kAlNameLength = 6;
constexpr std::size_t kAlNameOffset = 7;
constexpr std::size_t kAlLowestVcn = 8;
constexpr std::size_t kAlSegment = 16;
constexpr std::size_t kAlInstance = 24;
constexpr std::size_t kAlEntryMin = 26;

// Paths longer than Windows' longest path are cut at the top.
constexpr int kMaxPathDepth = 512;

// Win32 codes the machine has no other use for.
constexpr win::DWORD kErrorObjectNotFound = 4312;
constexpr win::DWORD kErrorInvalidThreadId = 1444;

thread_local const CNtfsRecordReader* t_Reader = nullptr;

std::string Utf16Name(const std::uint8_t* p, std::size_t chars) {
  std::u16string s(chars, u'\0');
  for (std::size_t i = 0; i < chars; ++i) s[i] = static_cast<char16_t>(win::ReadLe16(p + 2 * i));
  return win::Utf16ToUtf8(s);
}

bool Fails(std::string* why, const char* text) {
  if (why) *why = text;
  return false;
}

}  // namespace

namespace ntfs {

bool DecodeDataRuns(const std::uint8_t* pairs, std::size_t size, std::vector<SRun>& runs) {
  runs.clear();
  std::uint64_t vcn = 0;
  std::int64_t lcn = 0;
  auto field = [&](std::size_t at, unsigned bytes) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < bytes; ++i) v |= std::uint64_t(pairs[at + i]) << (8 * i);
    if (bytes < 8 && (pairs[at + bytes - 1] & 0x80)) v |= ~std::uint64_t(0) << (8 * bytes);
    return static_cast<std::int64_t>(v);
  };
  std::size_t at = 0;
  while (at < size) {
    std::uint8_t header = pairs[at];
    if (header == 0) return true;
    unsigned lengthSize = header & 0x0F, offsetSize = header >> 4;
    if (lengthSize == 0 || lengthSize > 8 || offsetSize > 8 || size - at - 1 < lengthSize + offsetSize) break;
    std::int64_t length = field(at + 1, lengthSize);
    if (length < 0 || vcn + static_cast<std::uint64_t>(length) < vcn) break;
    vcn += static_cast<std::uint64_t>(length);
    std::int64_t runLcn = -1;
    if (offsetSize) {
      std::int64_t delta = field(at + 1 + lengthSize, offsetSize);
      if ((delta > 0 && lcn > std::numeric_limits<std::int64_t>::max() - delta) || lcn + delta < 0) break;
      lcn += delta;
      runLcn = lcn;
    }
    runs.push_back({vcn, runLcn});
    at += 1 + lengthSize + offsetSize;
  }
  runs.clear();
  return false;
}

bool AppendRuns(std::vector<SRun>& runs, const std::vector<SRun>& piece, std::uint64_t lowestVcn) {
  std::uint64_t last = runs.empty() ? 0 : runs.back().NextVcn;
  if (last != lowestVcn) return false;
  for (const SRun& r : piece) {
    if (r.NextVcn + lowestVcn < lowestVcn) return false;
    runs.push_back({r.NextVcn + lowestVcn, r.Lcn});
  }
  return true;
}

std::string AttributeTypeName(std::uint32_t type) {
  switch (type) {
    case 16: return "$STANDARD_INFORMATION";
    case 32: return "$ATTRIBUTE_LIST";
    case 48: return "$FILE_NAME";
    case 64: return "$OBJECT_ID";
    case 80: return "$SECURITY_DESCRIPTOR";
    case 96: return "$VOLUME_NAME";
    case 112: return "$VOLUME_INFORMATION";
    case 128: return "$DATA";
    case 144: return "$INDEX_ROOT";
    case 160: return "$INDEX_ALLOCATION";
    case 176: return "$BITMAP";
    case 192: return "$REPARSE_POINT";
    case 208: return "$EA_INFORMATION";
    case 224: return "$EA";
    case 240: return "$PROPERTY_SET";
    case 256: return "$LOGGED_UTILITY_STREAM";
    default: return "";
  }
}

bool PrepareRecord(std::vector<std::uint8_t>& record, std::string* why) {
  const std::size_t size = record.size();
  std::uint8_t* r = record.data();
  if (size < kRecHeaderSize || size % kUpdateSequenceStride != 0) return Fails(why, "record length");
  if (std::memcmp(r, "FILE", 4) != 0) return Fails(why, "no FILE signature");
  std::size_t inUse = win::ReadLe32(r + kRecBytesInUse);
  if (inUse > size) return Fails(why, "bytes in use beyond the record");
  std::size_t usa = win::ReadLe16(r + kRecUsaOffset), count = win::ReadLe16(r + kRecUsaCount);
  if (count < 2 || (count - 1) * kUpdateSequenceStride != size) return Fails(why, "update sequence count");
  if (usa < kRecUsaCount + 2 || usa + 2 * count > inUse || usa + 2 * count > win::ReadLe16(r + kRecFirstAttribute))
    return Fails(why, "update sequence array out of bounds");
  std::uint16_t usn = win::ReadLe16(r + usa);
  for (std::size_t i = 1; i < count; ++i) {
    std::uint8_t* tail = r + i * kUpdateSequenceStride - 2;
    std::uint16_t word = win::ReadLe16(tail), saved = win::ReadLe16(r + usa + 2 * i);
    if (word == usn) std::memcpy(tail, r + usa + 2 * i, 2);
    else if (word != saved) return Fails(why, "update sequence check");
  }
  return true;
}

bool ParseRecordAttributes(const std::vector<std::uint8_t>& record, std::vector<SAttribute>& out,
                           std::vector<std::uint64_t>* lowestVcn) {
  out.clear();
  if (lowestVcn) lowestVcn->clear();
  if (record.size() < kRecHeaderSize) return false;
  const std::uint8_t* r = record.data();
  const std::size_t inUse = std::min<std::size_t>(win::ReadLe32(r + kRecBytesInUse), record.size());
  std::size_t at = win::ReadLe16(r + kRecFirstAttribute);
  while (at + 4 <= inUse) {
    std::uint32_t type = win::ReadLe32(r + at);
    if (type == kAttrEnd) break;
    if (inUse - at < kAttrHeaderSize) return false;
    std::size_t length = win::ReadLe32(r + at + kAttrLength);
    if (length == 0) break;
    if (length < kAttrHeaderSize || length > inUse - at) return false;
    const std::uint8_t* a = r + at;
    SAttribute attr;
    attr.Type = type;
    attr.Instance = win::ReadLe16(a + kAttrInstance);
    attr.NonResident = a[kAttrNonResident] != 0;
    std::size_t nameChars = a[kAttrNameLength], nameOffset = win::ReadLe16(a + kAttrNameOffset);
    if (nameChars) {
      if (nameOffset + 2 * nameChars > length) return false;
      attr.Name = Utf16Name(a + nameOffset, nameChars);
    }
    std::uint64_t lowest = 0;
    if (!attr.NonResident) {
      if (length < kResHeaderSize) return false;
      std::uint64_t valueLength = win::ReadLe32(a + kResValueLength), valueOffset = win::ReadLe16(a + kResValueOffset);
      if (valueOffset + valueLength > length) return false;
      attr.Value.assign(a + valueOffset, a + valueOffset + valueLength);
      attr.DataSize = attr.AllocatedSize = valueLength;
    } else {
      if (length < kNonResHeaderSize) return false;
      lowest = win::ReadLe64(a + kNonResLowestVcn);
      std::size_t pairs = win::ReadLe16(a + kNonResMappingPairs);
      if (pairs >= length) return false;
      attr.AllocatedSize = win::ReadLe64(a + kNonResAllocated);
      attr.DataSize = win::ReadLe64(a + kNonResFileSize);
      if (!DecodeDataRuns(a + pairs, length - pairs, attr.Runs)) return false;
    }
    out.push_back(std::move(attr));
    if (lowestVcn) lowestVcn->push_back(lowest);
    at += length;
  }
  return true;
}

}  // namespace ntfs

// ---------------------------------------------------------------- items

NtfsRecord CNtfsItem::GetRecord(std::uint64_t segment) {
  auto it = m_Records.find(segment);
  if (it != m_Records.end()) return it->second;
  NtfsRecord record = m_Reader.ReadRecord(segment);
  if (record) m_Records[segment] = record;
  return record;
}

bool CNtfsItem::Parse() {
  m_Parsed = m_HasFileName = false;
  m_Attributes.clear();
  NtfsRecord base = GetRecord(m_Reference);
  if (!base) return false;
  m_IsDirectory = (win::ReadLe16(base->data() + kRecFlags) & kRecFlagDirectory) != 0;
  std::vector<ntfs::SAttribute> attributes;
  if (!ntfs::ParseRecordAttributes(*base, attributes)) return false;
  auto list = std::find_if(attributes.begin(), attributes.end(),
                           [](const ntfs::SAttribute& a) { return a.Type == ntfs::kAttrAttributeList; });
  if (list == attributes.end()) {
    for (const auto& a : attributes)
      if (a.Type == ntfs::kAttrFileName) m_HasFileName = true;
    m_Attributes = std::move(attributes);
    m_Parsed = true;
    return true;
  }
  if (list->NonResident) {
    ntfs::SAttribute self = *list;
    self.Name.clear();
    m_Attributes.push_back(std::move(self));
  }
  std::vector<std::uint8_t> entries;
  if (!ReadAttributeList(entries)) return false;
  const std::uint8_t* e = entries.data();
  for (std::size_t at = 0; entries.size() - at >= kAlEntryMin;) {
    std::size_t length = win::ReadLe16(e + at + kAlLength);
    if (length == 0) break;
    if (length < kAlEntryMin || length > entries.size() - at) return false;
    std::size_t nameChars = e[at + kAlNameLength], nameOffset = e[at + kAlNameOffset];
    if (nameChars && nameOffset + 2 * nameChars > length) return false;
    std::uint32_t type = win::ReadLe32(e + at);
    std::string name = nameChars ? Utf16Name(e + at + nameOffset, nameChars) : std::string();
    std::uint64_t lowest = win::ReadLe64(e + at + kAlLowestVcn);
    ntfs::SAttribute attr;
    std::uint64_t attrLowest = 0;
    if (FindAttribute(win::ReadLe64(e + at + kAlSegment), type, name, win::ReadLe16(e + at + kAlInstance), attr,
                      attrLowest) != 0)
      return false;
    if (type == ntfs::kAttrFileName) m_HasFileName = true;
    if (lowest < 1) {
      m_Attributes.push_back(std::move(attr));
    } else {
      if (m_Attributes.empty()) return false;
      ntfs::AppendRuns(m_Attributes.back().Runs, attr.Runs, lowest);  // a piece that does not continue is left out
    }
    at += length;
  }
  m_Parsed = true;
  return true;
}

win::DWORD CNtfsItem::FindAttribute(std::uint64_t segment, std::uint32_t type, const std::string& name, int instance,
                                    ntfs::SAttribute& out, std::uint64_t& lowestVcn) {
  NtfsRecord record = GetRecord(segment);
  if (!record) return win::ERROR_FILE_NOT_FOUND;
  std::vector<ntfs::SAttribute> attributes;
  std::vector<std::uint64_t> lowest;
  if (!ntfs::ParseRecordAttributes(*record, attributes, &lowest)) return win::ERROR_INVALID_DATA;
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    const auto& a = attributes[i];
    if (a.Type == type && a.Name == name && (instance == -1 || a.Instance == instance)) {
      out = a;
      lowestVcn = lowest[i];
      return 0;
    }
  }
  return kErrorObjectNotFound;
}

bool CNtfsItem::ReadAttributeList(std::vector<std::uint8_t>& out) {
  NtfsRecord base = GetRecord(m_Reference);
  std::vector<ntfs::SAttribute> attributes;
  if (!base || !ntfs::ParseRecordAttributes(*base, attributes)) return false;
  for (const auto& a : attributes) {
    if (a.Type != ntfs::kAttrAttributeList) continue;
    if (!a.NonResident) {
      out = a.Value;
      return true;
    }
    // Capped before anything is allocated: the length is outside data.
    if (a.AllocatedSize > ntfs::kMaxAttributeListSize || a.DataSize > a.AllocatedSize) return false;
    out.assign(a.AllocatedSize, 0);
    if (m_Reader.ReadRuns(out.data(), out.size(), a.Runs) != 0) return false;
    out.resize(a.DataSize);
    return true;
  }
  return false;
}

bool CNtfsItem::GetNames(std::vector<SName>& out) const {
  out.clear();
  if (!m_Parsed) return false;
  if (RecordNumber() == ntfs::kRootRecord) {
    out.push_back({-1, ""});
    return true;
  }
  for (const auto& a : m_Attributes) {
    if (a.Type != ntfs::kAttrFileName || a.NonResident || a.Value.size() < kFnName) continue;
    std::size_t chars = a.Value[kFnNameLength];
    std::uint8_t space = a.Value[kFnNamespace];
    if (space == 2 || space > 3 || kFnName + 2 * chars > a.Value.size()) continue;
    out.push_back({a.Instance, Utf16Name(a.Value.data() + kFnName, chars)});
  }
  return !out.empty();
}

std::string CNtfsItem::GetName() const {
  std::vector<SName> names;
  return GetNames(names) ? names.front().Name : std::string();
}

std::uint64_t CNtfsItem::GetParentRef(int instance) const {
  for (const auto& a : m_Attributes) {
    if (a.Type != ntfs::kAttrFileName || a.NonResident || a.Value.size() < kFnParent + 8) continue;
    if (instance <= 0 || a.Instance == instance) return win::ReadLe64(a.Value.data() + kFnParent);
  }
  return 0;
}

std::uint32_t CNtfsItem::FileAttributes() const {
  for (const auto& a : m_Attributes)
    if (a.Type == ntfs::kAttrStandardInformation)
      return a.Value.size() >= kSiFileAttributes + 4 ? win::ReadLe32(a.Value.data() + kSiFileAttributes) : 0;
  return 0;
}

void CNtfsItem::GetPath(std::string& path, int depth) {
  if (m_PathCached) {
    path = m_Path;
    return;
  }
  if (RecordNumber() == ntfs::kRootRecord) return;
  std::shared_ptr<CNtfsItem> parent = m_Reader.GetItem(GetParentRef(-1));
  if (!parent) return;
  // A parent chain that loops back ends at the depth bound like a deep one.
  if (depth + 1 <= kMaxPathDepth) parent->GetPath(path, depth + 1);
  std::string name = GetName();
  path = path.empty() ? name : path + "\\" + name;
  if (path.size() > kMaxPathChars) {
    std::size_t cut = path.find('\\', path.size() - kMaxPathChars);
    path = cut == std::string::npos ? std::string() : path.substr(cut + 1);
  }
  m_Path = path;
  m_PathCached = true;
}

// ---------------------------------------------------------------- the reader

CNtfsRecordReader::~CNtfsRecordReader() {
  Reset();
  m_RecordCache.clear();
}

// The owner's question: the reader's own thread asks OnReaderThread first, since the owner may
// still be storing the thread object while the thread already runs.
bool CNtfsRecordReader::Running() const { return m_Thread.joinable() && !m_Ended.load(); }

win::DWORD CNtfsRecordReader::SetStartCallback(StartCallback fn) {
  if (OnReaderThread() || Running()) return win::ERROR_IO_PENDING;
  m_OnStart = std::move(fn);
  return 0;
}

win::DWORD CNtfsRecordReader::SetItemCallback(ItemCallback fn) {
  if (OnReaderThread() || Running()) return win::ERROR_IO_PENDING;
  m_OnItem = std::move(fn);
  return 0;
}

win::DWORD CNtfsRecordReader::SetDoneCallback(DoneCallback fn) {
  if (OnReaderThread() || Running()) return win::ERROR_IO_PENDING;
  m_OnDone = std::move(fn);
  return 0;
}

bool CNtfsRecordReader::OnReaderThread() const { return t_Reader == this; }

win::DWORD CNtfsRecordReader::LoadVolumeData() {
  std::uint8_t data[kNtfsVolumeDataBufferSize] = {};
  win::DWORD got = 0;
  if (!m_Volume.NtfsVolumeDataControl(data, sizeof data, &got)) return win::ERROR_GEN_FAILURE;
  m_MftValidDataLength = static_cast<std::int64_t>(win::ReadLe64(data + kNtfsDataMftValidDataLength));
  m_BytesPerCluster = win::ReadLe32(data + kNtfsDataBytesPerCluster);
  m_BytesPerFileRecordSegment = win::ReadLe32(data + kNtfsDataBytesPerFileRecordSegment);
  // Sizes no NTFS volume has would make every record read meaningless.
  if (m_BytesPerCluster == 0 || m_BytesPerFileRecordSegment < 512 || m_BytesPerFileRecordSegment > 65536)
    return win::ERROR_GEN_FAILURE;
  m_StopRequested = false;
  return 0;
}

void CNtfsRecordReader::ThreadProc() {
  t_Reader = this;
  try {
    Walk();
  } catch (...) {
    // The done callback still runs: the analysis waits for it.
  }
  if (m_OnDone) m_OnDone();
  t_Reader = nullptr;
}

win::DWORD CNtfsRecordReader::Start() {
  if (OnReaderThread() || Running()) return win::ERROR_IO_PENDING;
  if (m_Thread.joinable()) m_Thread.join();
  if (win::DWORD e = LoadVolumeData()) return e;
  m_Ended = false;
  m_Thread = std::thread([this] {
    win::SetThreadPriority(win::GetCurrentThread(), win::THREAD_PRIORITY_BELOW_NORMAL);
    ThreadProc();
    m_Ended = true;
  });
  return 0;
}

win::DWORD CNtfsRecordReader::WalkOnThisThread() {
  if (OnReaderThread() || Running()) return win::ERROR_IO_PENDING;
  if (win::DWORD e = LoadVolumeData()) return e;
  ThreadProc();
  return 0;
}

win::DWORD CNtfsRecordReader::Stop() {
  if (OnReaderThread()) {
    m_StopRequested = true;
    return kErrorInvalidThreadId;
  }
  if (!m_Thread.joinable()) return 0;
  m_StopRequested = true;
  m_Thread.join();
  return 0;
}

void CNtfsRecordReader::Reset() {
  if (OnReaderThread()) return;
  Stop();
  m_MftValidDataLength = 0;
  m_BytesPerCluster = m_BytesPerFileRecordSegment = 0;
  m_OnStart = nullptr;
  m_OnItem = nullptr;
  m_OnDone = nullptr;
  m_Position = m_RecordCount = 0;
}

std::shared_ptr<CNtfsItem> CNtfsRecordReader::GetItem(std::uint64_t reference) {
  auto it = m_RecordCache.find(reference);
  if (it != m_RecordCache.end()) return it->second;
  auto item = std::make_shared<CNtfsItem>(*this, reference);
  if (!item->Parse()) return nullptr;
  m_RecordCache[reference] = item;
  return item;
}

bool CNtfsRecordReader::QueryRecord(std::int64_t number, std::vector<std::uint8_t>& out, std::uint64_t& returned,
                                    NtfsRecord& record) {
  record.reset();
  win::DWORD got = 0;
  std::fill(out.begin(), out.end(), 0);
  win::SetLastError(0);
  if (!m_Volume.NtfsFileRecordControl(number, out.data(), static_cast<win::DWORD>(out.size()), &got) &&
      win::GetLastError() != 0)
    return false;
  if (got < win::kNtfsFileRecordBuffer) return false;
  returned = win::ReadLe64(out.data() + win::kNtfsFileRecordReferenceNumber) & ntfs::kRecordNumberMask;
  std::size_t length = win::ReadLe32(out.data() + win::kNtfsFileRecordLength);
  if (length <= std::min<std::size_t>(got, out.size()) - win::kNtfsFileRecordBuffer) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(out.begin() + win::kNtfsFileRecordBuffer,
                                                             out.begin() + win::kNtfsFileRecordBuffer + length);
    if (ntfs::PrepareRecord(*bytes)) record = std::move(bytes);
  }
  return true;
}

NtfsRecord CNtfsRecordReader::ReadRecord(std::uint64_t reference) {
  if (m_BytesPerFileRecordSegment == 0) return nullptr;
  std::vector<std::uint8_t> out(m_BytesPerFileRecordSegment + 15);
  std::uint64_t returned = 0;
  NtfsRecord record;
  std::uint64_t number = reference & ntfs::kRecordNumberMask;
  if (!QueryRecord(static_cast<std::int64_t>(number), out, returned, record) || !record || returned != number)
    return nullptr;
  // A reference to a record reused since it was written names another file.
  if (win::ReadLe16(record->data() + kRecSequenceNumber) != (reference >> 48)) return nullptr;
  return record;
}

win::DWORD CNtfsRecordReader::ReadClusters(void* buffer, std::size_t length, std::int64_t lcn, std::uint64_t count) {
  if (m_BytesPerCluster == 0 || count > length / m_BytesPerCluster) return win::ERROR_INSUFFICIENT_BUFFER;
  return m_Volume.ReadVolumeClusters(lcn, count, buffer, length);
}

win::DWORD CNtfsRecordReader::ReadRuns(void* buffer, std::size_t length, const std::vector<SRun>& runs) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::size_t at = 0;
  std::uint64_t vcn = 0;
  for (const SRun& r : runs) {
    if (r.NextVcn < vcn) return win::ERROR_INVALID_DATA;
    std::uint64_t count = r.NextVcn - vcn;
    vcn = r.NextVcn;
    if (count == 0) continue;
    if (r.Lcn < 0) return win::ERROR_NOT_SUPPORTED;
    if (win::DWORD e = ReadClusters(out + at, length - at, r.Lcn, count)) return e;
    at += static_cast<std::size_t>(count * m_BytesPerCluster);
  }
  return 0;
}

std::int64_t CNtfsRecordReader::GetLastRecordNumber(std::vector<std::uint8_t>& out) {
  std::int64_t request = m_MftValidDataLength / m_BytesPerFileRecordSegment - 1;
  std::uint64_t returned = 0;
  NtfsRecord record;
  if (!QueryRecord(std::max<std::int64_t>(request, 0), out, returned, record)) return -1;
  return static_cast<std::int64_t>(returned);
}

void CNtfsRecordReader::Walk() {
  std::vector<std::uint8_t> out(m_BytesPerFileRecordSegment + 15);
  std::int64_t last = GetLastRecordNumber(out);
  m_Position = 0;
  m_RecordCount = last < 0 ? 0 : static_cast<std::uint64_t>(last);
  if (m_OnStart) m_OnStart();
  for (std::int64_t a = last; a >= 0;) {
    if (m_StopRequested) break;
    std::uint64_t returned = 0;
    NtfsRecord record;
    if (!QueryRecord(a, out, returned, record)) break;
    // Each answer must lie at or below its request, or the walk would never end.
    if (returned > static_cast<std::uint64_t>(a)) break;
    if (record && win::ReadLe64(record->data() + kRecBaseRecord) == 0) {
      std::uint64_t reference = (std::uint64_t(win::ReadLe16(record->data() + kRecSequenceNumber)) << 48) | returned;
      CNtfsItem item(*this, reference);
      item.SetBaseRecord(record);
      if (item.Parse()) {
        if (m_RecordCount > static_cast<std::uint64_t>(a)) m_Position = m_RecordCount - static_cast<std::uint64_t>(a);
        if (item.HasFileName() && m_OnItem) m_OnItem(item);
      }
    }
    a = static_cast<std::int64_t>(returned) - 1;
  }
  m_Position = m_RecordCount.load();
  m_RecordCache.clear();
}

}  // namespace zvdefrag
