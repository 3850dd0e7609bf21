#pragma once
// A log's file in the machine folder.
//
// Layout, little-endian: a 32-byte header, then records one after another, oldest first.
//   header:  "ZEVTLOG1" (8 bytes), version (u32 = 1), header size (u32 = 32), generation
//            (u32: how often the log was cleared), next record number when the log holds no
//            records (u32), reserved (8 bytes, 0)
//   record:  Windows' EVENTLOGRECORD as ReadEventLog returns it: Length, 'LfLe' (0x654c664c),
//            RecordNumber, TimeGenerated, TimeWritten, EventID, EventType (u16), NumStrings
//            (u16), EventCategory (u16), ReservedFlags (u16), ClosingRecordNumber, StringOffset,
//            UserSidLength, UserSidOffset, DataLength, DataOffset; then the source and computer
//            names (UTF-16, zero-ended), padding to 4, the user SID, the insertion strings
//            (UTF-16, zero-ended), the data, 1 to 4 bytes of padding to a multiple of 4 (never
//            none, as Windows pads), and Length again. Records of older files may end their
//            content right at Length; they read as well.
// Records are appended under the log's lock file (<log>.writelock); a record cut short by a crash
// is ignored and cut off by the next writer. Clearing and overwriting rewrite the file atomically.
#include <optional>
#include <string>
#include <vector>

#include "Platform/eventlog/EventLog.h"

namespace win::evlog {

constexpr std::size_t kHeaderSize = 32;
constexpr DWORD kRecordMagic = 0x654c664c;
constexpr std::size_t kFixedRecordSize = 56;
constexpr std::size_t kMaxRecordSize = 0x3FFFF;

struct Header {
  DWORD generation = 0;
  DWORD nextWhenEmpty = 1;
};

std::vector<BYTE> EncodeHeader(const Header& h);
std::optional<Header> DecodeHeader(const BYTE* data, std::size_t size);

// Encodes a record (its Length and padding filled in). nullopt when it would exceed the limit.
std::optional<std::vector<BYTE>> EncodeRecord(const EventLogRecord& r);
// Checks one record at the start of `data`; returns its length, or 0 when it is malformed.
std::size_t CheckRecord(const BYTE* data, std::size_t size);
// The record at the start of `data`, and in `*length` (when given) how many bytes it takes.
std::optional<EventLogRecord> DecodeRecord(const BYTE* data, std::size_t size, std::size_t* length = nullptr);

struct RecordRef {
  DWORD number = 0;
  DWORD timeWritten = 0;
  std::size_t offset = 0;
  std::size_t length = 0;
};

// Walks a whole file image: the header, then records while they check out.
struct Index {
  Header header;
  std::vector<RecordRef> records;
  std::size_t validEnd = 0;  // where the last good record ends
  DWORD NextNumber() const { return records.empty() ? header.nextWhenEmpty : records.back().number + 1; }
};
std::optional<Index> IndexFile(const std::vector<BYTE>& image, std::size_t from = 0, const Index* known = nullptr);

// Backups in the classic layout other tools read: a 48-byte header (HeaderSize 0x30, 'LfLe',
// version 1.1, StartOffset, EndOffset, CurrentRecordNumber, OldestRecordNumber, MaxSize, Flags,
// Retention, 0x30 again), the records, and the 40-byte end-of-file record (0x28, 0x11111111 to
// 0x44444444, BeginRecord, EndRecord, CurrentRecordNumber, OldestRecordNumber, 0x28). A record
// of the image that ends its content at its closing Length gets its padding in the backup.
constexpr std::size_t kClassicHeaderSize = 0x30;
constexpr std::size_t kClassicEofSize = 0x28;
bool IsClassicFile(const BYTE* data, std::size_t size);
std::vector<BYTE> EncodeClassicBackup(const std::vector<BYTE>& image, const Index& index, DWORD retention);
// A classic file as a log image of this machine's layout, keeping the records that check out
// (a wrapped log is joined at its wrap); nullopt when the header does not hold together.
std::optional<std::vector<BYTE>> ClassicToImage(const std::vector<BYTE>& file);

}  // namespace win::evlog
