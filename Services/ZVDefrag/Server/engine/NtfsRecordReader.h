#pragma once
// The NTFS record reader: walks the master file table from its highest record in use down to
// record 0 with FSCTL_GET_NTFS_FILE_RECORD on a thread of its own, parses each base record
// (following $ATTRIBUTE_LIST into extension records) and hands every record that has a name
// to the item callback. Parents are parsed on demand and kept in a record cache for the walk,
// so full paths are built once per directory.
//
// Records are outside bytes: every read is bounded by the record's length, its bytes in use
// and the attribute's length, the update sequence is checked (and applied to a record still in
// its on-disk form), and a record that fails a check is not reported.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/core/WinTypes.h"
#include "Services/ZVDefrag/Server/engine/FileRecord.h"

namespace zvdefrag {

// What the reader reads the volume through: the engine's volume primitives of the same names.
class INtfsVolume {
 public:
  virtual ~INtfsVolume() = default;
  virtual bool NtfsVolumeDataControl(void* out, win::DWORD outSize, win::DWORD* got) = 0;
  virtual bool NtfsFileRecordControl(std::int64_t fileReferenceNumber, void* out, win::DWORD outSize, win::DWORD* got) = 0;
  virtual win::DWORD ReadVolumeClusters(std::int64_t lcn, std::uint64_t count, void* out, std::size_t outSize) = 0;
};

namespace ntfs {

constexpr std::uint32_t kAttrStandardInformation = 0x10;
constexpr std::uint32_t kAttrAttributeList = 0x20;
constexpr std::uint32_t kAttrFileName = 0x30;
constexpr std::uint32_t kAttrData = 0x80;
constexpr std::uint32_t kAttrIndexAllocation = 0xA0;
constexpr std::uint32_t kAttrBitmap = 0xB0;
constexpr std::uint32_t kAttrEnd = 0xFFFFFFFF;
constexpr std::uint64_t kRootRecord = 5;
constexpr std::uint64_t kRecordNumberMask = 0xFFFFFFFFFFFFull;
// An attribute list is at most this long (the file system's own bound), checked before the
// engine allocates room for one.
constexpr std::uint64_t kMaxAttributeListSize = 0x40000;

// The mapping pairs in `size` bytes to runs, each field at most 8 bytes. A negative length, a
// length field of 0 bytes, a field reaching past `size`, a cluster number that overflows or goes
// below 0, or no end marker: false with `runs` empty.
bool DecodeDataRuns(const std::uint8_t* pairs, std::size_t size, std::vector<SRun>& runs);
// Appends a piece whose first VCN is `lowestVcn`; false unless it continues `runs`.
bool AppendRuns(std::vector<SRun>& runs, const std::vector<SRun>& piece, std::uint64_t lowestVcn);
std::string AttributeTypeName(std::uint32_t type);

// Checks a record's header and update sequence array. A record still in its on-disk form (the
// last word of a sector holds the update sequence number) gets the saved words put back; a
// sector whose last word is neither (a torn write) fails. `why` says what failed.
bool PrepareRecord(std::vector<std::uint8_t>& record, std::string* why = nullptr);

struct SAttribute {
  std::uint32_t Type = 0;
  std::string Name;
  std::uint16_t Instance = 0;
  bool NonResident = false;
  std::uint64_t DataSize = 0;
  std::uint64_t AllocatedSize = 0;
  std::vector<SRun> Runs;
  std::vector<std::uint8_t> Value;  // resident attributes only
};

// The attributes of one prepared record in record order, each header, name, value and mapping
// pairs bounded; false when any is out of bounds. Fills `lowestVcn` per attribute when given.
bool ParseRecordAttributes(const std::vector<std::uint8_t>& record, std::vector<SAttribute>& out,
                           std::vector<std::uint64_t>* lowestVcn = nullptr);

}  // namespace ntfs

using NtfsRecord = std::shared_ptr<const std::vector<std::uint8_t>>;
class CNtfsRecordReader;

class CNtfsItem {
 public:
  struct SName {
    int Instance = -1;
    std::string Name;
  };

  CNtfsItem(CNtfsRecordReader& reader, std::uint64_t reference) : m_Reader(reader), m_Reference(reference) {}
  // Takes a record already read as the item's base record.
  void SetBaseRecord(NtfsRecord record) { m_Records[m_Reference] = std::move(record); }

  bool Parse();
  bool GetNames(std::vector<SName>& out) const;
  std::string GetName() const;
  std::uint64_t GetParentRef(int instance) const;
  void GetPath(std::string& path, int depth);
  // The first $STANDARD_INFORMATION's file attributes, 0 without one.
  std::uint32_t FileAttributes() const;

  std::uint64_t Reference() const { return m_Reference; }
  std::uint64_t RecordNumber() const { return m_Reference & ntfs::kRecordNumberMask; }
  bool IsParsed() const { return m_Parsed; }
  bool HasFileName() const { return m_HasFileName; }
  bool IsDirectory() const { return m_IsDirectory; }
  const std::vector<ntfs::SAttribute>& Attributes() const { return m_Attributes; }

 private:
  NtfsRecord GetRecord(std::uint64_t segment);
  // The attribute of the segment with the type, exactly this name and (unless -1) the instance.
  win::DWORD FindAttribute(std::uint64_t segment, std::uint32_t type, const std::string& name, int instance,
                           ntfs::SAttribute& out, std::uint64_t& lowestVcn);
  bool ReadAttributeList(std::vector<std::uint8_t>& out);

  CNtfsRecordReader& m_Reader;
  std::uint64_t m_Reference;
  bool m_Parsed = false, m_HasFileName = false, m_IsDirectory = false, m_PathCached = false;
  std::string m_Path;
  std::map<std::uint64_t, NtfsRecord> m_Records;
  std::vector<ntfs::SAttribute> m_Attributes;
};

class CNtfsRecordReader {
 public:
  using StartCallback = std::function<void()>;
  using ItemCallback = std::function<void(CNtfsItem&)>;
  using DoneCallback = std::function<void()>;

  explicit CNtfsRecordReader(INtfsVolume& volume) : m_Volume(volume) {}
  ~CNtfsRecordReader();
  CNtfsRecordReader(const CNtfsRecordReader&) = delete;
  CNtfsRecordReader& operator=(const CNtfsRecordReader&) = delete;

  // 997 while the thread runs (or from the thread itself), else 0.
  win::DWORD SetStartCallback(StartCallback fn);
  win::DWORD SetItemCallback(ItemCallback fn);
  win::DWORD SetDoneCallback(DoneCallback fn);
  // 997 while running; 31 without NTFS volume data; else the thread starts and 0.
  win::DWORD Start();
  // 0 once the thread has ended; from the reader thread itself 1444 with only the stop flag set.
  win::DWORD Stop();
  void Reset();

  std::shared_ptr<CNtfsItem> GetItem(std::uint64_t reference);
  NtfsRecord ReadRecord(std::uint64_t reference);
  win::DWORD ReadClusters(void* buffer, std::size_t length, std::int64_t lcn, std::uint64_t count);
  win::DWORD ReadRuns(void* buffer, std::size_t length, const std::vector<SRun>& runs);

  std::uint32_t BytesPerCluster() const { return m_BytesPerCluster; }
  std::uint32_t BytesPerFileRecordSegment() const { return m_BytesPerFileRecordSegment; }
  std::uint64_t Position() const { return m_Position; }
  std::uint64_t RecordCount() const { return m_RecordCount; }

  // The whole walk with its callbacks on the calling thread, as the reader thread runs it
  // (for the fuzz target); the same answers as Start.
  win::DWORD WalkOnThisThread();

 private:
  bool Running() const;
  win::DWORD LoadVolumeData();
  void ThreadProc();
  void Walk();
  bool OnReaderThread() const;
  std::int64_t GetLastRecordNumber(std::vector<std::uint8_t>& out);
  bool QueryRecord(std::int64_t number, std::vector<std::uint8_t>& out, std::uint64_t& returned, NtfsRecord& record);

  INtfsVolume& m_Volume;
  std::thread m_Thread;
  std::atomic<bool> m_Ended{true};
  std::atomic<bool> m_StopRequested{false};
  StartCallback m_OnStart;
  ItemCallback m_OnItem;
  DoneCallback m_OnDone;
  std::int64_t m_MftValidDataLength = 0;
  std::uint32_t m_BytesPerCluster = 0;
  std::uint32_t m_BytesPerFileRecordSegment = 0;
  std::map<std::uint64_t, std::shared_ptr<CNtfsItem>> m_RecordCache;
  std::atomic<std::uint64_t> m_Position{0};
  std::atomic<std::uint64_t> m_RecordCount{0};
};

}  // namespace zvdefrag
