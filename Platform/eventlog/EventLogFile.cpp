// The log file format: encoding, checking and indexing records (own bytes, bounds-checked).
#include "Platform/eventlog/EventLogFile.h"

#include <algorithm>
#include <cstring>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/Strings.h"

namespace win::evlog {

namespace {

constexpr char kMagic[8] = {'Z', 'E', 'V', 'T', 'L', 'O', 'G', '1'};

void AppendWide(std::vector<BYTE>& out, const std::string& s) {
  std::vector<BYTE> w = Utf8ToUtf16LEBytes(s, true);
  out.insert(out.end(), w.begin(), w.end());
}

void Pad4(std::vector<BYTE>& out) {
  while (out.size() % 4) out.push_back(0);
}

// Windows ends a record's content with 1 to 4 bytes of padding before the closing Length, never
// none: readers of the classic layout refuse a record whose user SID reaches the closing Length.
void PadAfterContent(std::vector<BYTE>& out) {
  do out.push_back(0);
  while (out.size() % 4);
}

// A zero-ended UTF-16 string at `pos`, within [pos, end); nullopt when it has no end.
std::optional<std::string> WideAt(const BYTE* data, std::size_t pos, std::size_t end, std::size_t* next) {
  for (std::size_t i = pos; i + 1 < end; i += 2) {
    if (data[i] == 0 && data[i + 1] == 0) {
      auto s = Utf16LEBytesToUtf8(data + pos, i - pos);
      if (!s) return std::nullopt;
      *next = i + 2;
      return s;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<BYTE> EncodeHeader(const Header& h) {
  std::vector<BYTE> out(kHeaderSize, 0);
  std::memcpy(out.data(), kMagic, 8);
  WriteLe32(out, 8, 1);
  WriteLe32(out, 12, DWORD(kHeaderSize));
  WriteLe32(out, 16, h.generation);
  WriteLe32(out, 20, h.nextWhenEmpty);
  return out;
}

std::optional<Header> DecodeHeader(const BYTE* data, std::size_t size) {
  if (size < kHeaderSize || std::memcmp(data, kMagic, 8) != 0 || ReadLe32(data + 8) != 1 ||
      ReadLe32(data + 12) != kHeaderSize)
    return std::nullopt;
  Header h;
  h.generation = ReadLe32(data + 16);
  h.nextWhenEmpty = ReadLe32(data + 20);
  if (h.nextWhenEmpty == 0) h.nextWhenEmpty = 1;
  return h;
}

std::optional<std::vector<BYTE>> EncodeRecord(const EventLogRecord& r) {
  if (r.strings.size() > 0xFFFF) return std::nullopt;
  std::vector<BYTE> out(kFixedRecordSize, 0);
  AppendWide(out, r.sourceName);
  AppendWide(out, r.computerName);
  Pad4(out);
  std::size_t sidOffset = out.size();
  out.insert(out.end(), r.userSid.begin(), r.userSid.end());
  std::size_t stringOffset = out.size();
  for (const std::string& s : r.strings) AppendWide(out, s);
  std::size_t dataOffset = out.size();
  out.insert(out.end(), r.data.begin(), r.data.end());
  PadAfterContent(out);
  out.resize(out.size() + 4);
  if (out.size() > kMaxRecordSize) return std::nullopt;
  DWORD length = DWORD(out.size());
  WriteLe32(out, 0, length);
  WriteLe32(out, 4, kRecordMagic);
  WriteLe32(out, 8, r.recordNumber);
  WriteLe32(out, 12, r.timeGenerated);
  WriteLe32(out, 16, r.timeWritten);
  WriteLe32(out, 20, r.eventId);
  WriteLe16(out, 24, r.eventType);
  WriteLe16(out, 26, WORD(r.strings.size()));
  WriteLe16(out, 28, r.eventCategory);
  WriteLe32(out, 32, 0);
  WriteLe32(out, 36, DWORD(stringOffset));
  WriteLe32(out, 40, DWORD(r.userSid.size()));
  WriteLe32(out, 44, DWORD(r.userSid.empty() ? 0 : sidOffset));
  WriteLe32(out, 48, DWORD(r.data.size()));
  WriteLe32(out, 52, DWORD(dataOffset));
  WriteLe32(out, length - 4, length);
  return out;
}

namespace {

// The record at the start of `data`, with in `*contentEnd` where its last name, SID, string or
// data byte ends (the padding begins there).
std::optional<EventLogRecord> DecodeAt(const BYTE* data, std::size_t size, std::size_t* used, std::size_t* contentEnd) {
  if (size < kFixedRecordSize + 4) return std::nullopt;
  DWORD length = ReadLe32(data);
  if (length < kFixedRecordSize + 4 || length > size || length % 4 || length > kMaxRecordSize) return std::nullopt;
  if (ReadLe32(data + 4) != kRecordMagic || ReadLe32(data + length - 4) != length) return std::nullopt;
  std::size_t end = length - 4;
  EventLogRecord r;
  r.recordNumber = ReadLe32(data + 8);
  r.timeGenerated = ReadLe32(data + 12);
  r.timeWritten = ReadLe32(data + 16);
  r.eventId = ReadLe32(data + 20);
  r.eventType = ReadLe16(data + 24);
  WORD numStrings = ReadLe16(data + 26);
  r.eventCategory = ReadLe16(data + 28);
  DWORD stringOffset = ReadLe32(data + 36), sidLength = ReadLe32(data + 40), sidOffset = ReadLe32(data + 44);
  DWORD dataLength = ReadLe32(data + 48), dataOffset = ReadLe32(data + 52);
  std::size_t pos = kFixedRecordSize;
  auto source = WideAt(data, pos, end, &pos);
  if (!source) return std::nullopt;
  auto computer = WideAt(data, pos, end, &pos);
  if (!computer) return std::nullopt;
  r.sourceName = *source;
  r.computerName = *computer;
  std::size_t last = pos;
  if (sidLength) {
    if (sidOffset < kFixedRecordSize || sidOffset > end || sidLength > end - sidOffset) return std::nullopt;
    r.userSid.assign(data + sidOffset, data + sidOffset + sidLength);
    last = std::max<std::size_t>(last, sidOffset + sidLength);
  }
  if (stringOffset < kFixedRecordSize || stringOffset > end) return std::nullopt;
  pos = stringOffset;
  for (WORD i = 0; i < numStrings; ++i) {
    auto s = WideAt(data, pos, end, &pos);
    if (!s) return std::nullopt;
    r.strings.push_back(std::move(*s));
  }
  if (numStrings) last = std::max(last, pos);
  if (dataLength) {
    if (dataOffset < kFixedRecordSize || dataOffset > end || dataLength > end - dataOffset) return std::nullopt;
    r.data.assign(data + dataOffset, data + dataOffset + dataLength);
    last = std::max<std::size_t>(last, dataOffset + dataLength);
  }
  if (used) *used = length;
  if (contentEnd) *contentEnd = last;
  return r;
}

// A record as Windows lays it out: one that an older writer of this machine ended without
// padding gets its 4 bytes (the offsets inside stay as they are).
void AppendPadded(std::vector<BYTE>& out, const BYTE* record, std::size_t length) {
  std::size_t contentEnd = 0;
  if (!DecodeAt(record, length, nullptr, &contentEnd) || contentEnd + 4 != length || length + 4 > kMaxRecordSize) {
    out.insert(out.end(), record, record + length);
    return;
  }
  std::size_t const at = out.size();
  out.insert(out.end(), record, record + contentEnd);
  out.resize(out.size() + 8, 0);
  WriteLe32(out, at, DWORD(length + 4));
  WriteLe32(out, at + length, DWORD(length + 4));
}

}  // namespace

std::optional<EventLogRecord> DecodeRecord(const BYTE* data, std::size_t size, std::size_t* used) {
  return DecodeAt(data, size, used, nullptr);
}

std::size_t CheckRecord(const BYTE* data, std::size_t size) {
  std::size_t length = 0;
  return DecodeRecord(data, size, &length) ? length : 0;
}

std::optional<Index> IndexFile(const std::vector<BYTE>& image, std::size_t from, const Index* known) {
  Index index;
  if (known && from >= kHeaderSize && from <= image.size()) {
    index = *known;
  } else {
    auto h = DecodeHeader(image.data(), image.size());
    if (!h) return std::nullopt;
    index.header = *h;
    from = kHeaderSize;
  }
  std::size_t pos = from;
  while (pos < image.size()) {
    std::size_t len = CheckRecord(image.data() + pos, image.size() - pos);
    if (len == 0) break;
    index.records.push_back(RecordRef{ReadLe32(image.data() + pos + 8), ReadLe32(image.data() + pos + 16), pos, len});
    pos += len;
  }
  index.validEnd = pos;
  return index;
}

bool IsClassicFile(const BYTE* data, std::size_t size) {
  return size >= kClassicHeaderSize && ReadLe32(data) == kClassicHeaderSize && ReadLe32(data + 4) == kRecordMagic;
}

std::vector<BYTE> EncodeClassicBackup(const std::vector<BYTE>& image, const Index& index, DWORD retention) {
  std::vector<BYTE> out(kClassicHeaderSize, 0);
  for (const RecordRef& r : index.records) AppendPadded(out, image.data() + r.offset, r.length);
  DWORD const endOffset = DWORD(out.size());
  DWORD const oldest = index.records.empty() ? 0 : index.records.front().number;
  DWORD const current = index.NextNumber();
  std::vector<BYTE> eof(kClassicEofSize, 0);
  WriteLe32(eof, 0, DWORD(kClassicEofSize));
  WriteLe32(eof, 4, 0x11111111);
  WriteLe32(eof, 8, 0x22222222);
  WriteLe32(eof, 12, 0x33333333);
  WriteLe32(eof, 16, 0x44444444);
  WriteLe32(eof, 20, DWORD(kClassicHeaderSize));
  WriteLe32(eof, 24, endOffset);
  WriteLe32(eof, 28, current);
  WriteLe32(eof, 32, oldest);
  WriteLe32(eof, 36, DWORD(kClassicEofSize));
  out.insert(out.end(), eof.begin(), eof.end());
  WriteLe32(out, 0, DWORD(kClassicHeaderSize));
  WriteLe32(out, 4, kRecordMagic);
  WriteLe32(out, 8, 1);   // major version
  WriteLe32(out, 12, 1);  // minor version
  WriteLe32(out, 16, DWORD(kClassicHeaderSize));
  WriteLe32(out, 20, endOffset);
  WriteLe32(out, 24, current);
  WriteLe32(out, 28, oldest);
  WriteLe32(out, 32, DWORD(out.size()));  // the file's size as its maximum: nothing wraps
  WriteLe32(out, 36, 0);                  // flags: closed cleanly, not wrapped
  WriteLe32(out, 40, retention);
  WriteLe32(out, 44, DWORD(kClassicHeaderSize));
  return out;
}

std::optional<std::vector<BYTE>> ClassicToImage(const std::vector<BYTE>& file) {
  if (!IsClassicFile(file.data(), file.size()) || ReadLe32(file.data() + 44) != kClassicHeaderSize) return std::nullopt;
  std::size_t const start = ReadLe32(file.data() + 16), end = ReadLe32(file.data() + 20);
  DWORD const current = ReadLe32(file.data() + 24);
  if (start < kClassicHeaderSize || start > file.size() || end < kClassicHeaderSize || end > file.size())
    return std::nullopt;
  // Records run from the start offset to the end-of-file record; a log that wrapped continues
  // after the header. What lies between is joined, so a record split by the wrap is whole again.
  std::vector<BYTE> records;
  if (end >= start) {
    records.assign(file.begin() + long(start), file.begin() + long(end));
  } else {
    records.assign(file.begin() + long(start), file.end());
    records.insert(records.end(), file.begin() + long(kClassicHeaderSize), file.begin() + long(end));
  }
  Header header;
  header.nextWhenEmpty = current == 0 ? 1 : current;
  std::vector<BYTE> image = EncodeHeader(header);
  // Only whole, checked records are kept; the walk ends at the first that is not one (the
  // end-of-file record among them).
  std::size_t pos = 0;
  while (pos < records.size()) {
    std::size_t const len = CheckRecord(records.data() + pos, records.size() - pos);
    if (len == 0) break;
    image.insert(image.end(), records.begin() + long(pos), records.begin() + long(pos + len));
    pos += len;
  }
  return image;
}

}  // namespace win::evlog

namespace win {

DWORD DecodeEventLogRecords(const BYTE* buffer, std::size_t size, std::vector<EventLogRecord>* records) {
  if (!records || (!buffer && size)) return ERROR_INVALID_PARAMETER;
  std::size_t pos = 0;
  while (pos < size) {
    std::size_t length = 0;
    auto r = evlog::DecodeRecord(buffer + pos, size - pos, &length);
    if (!r) return ERROR_INVALID_DATA;
    pos += length;
    records->push_back(std::move(*r));
  }
  return ERROR_SUCCESS;
}

}  // namespace win
