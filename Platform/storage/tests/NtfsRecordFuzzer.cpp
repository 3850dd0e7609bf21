// Fuzz logic for the NTFS record parser: any bytes as one file record (its update sequence, its
// header, every attribute and any attribute list in it), and as an attribute list on its own.
// The tests replay it over the seed corpus beside this file; NtfsRecordFuzzerMain.cpp makes it
// a libFuzzer target.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Platform/storage/FileSystemRecords.h"

namespace win::storage {

int FuzzNtfsRecord(const std::uint8_t* data, std::size_t size) {
  std::vector<AttributeListEntry> entries;
  DecodeAttributeList(data, size, entries);
  // Records are whole sectors of 512 bytes, at least 1024 of them.
  std::size_t const recordSize = size < 1024 ? 1024 : std::min<std::size_t>(size / 512 * 512, 4096);
  std::vector<std::uint8_t> rec(recordSize, 0);
  std::copy_n(data, std::min(size, recordSize), rec.begin());
  if (ApplyFixups(rec, "a fuzzed record")) return 0;
  CheckRecordHeader(rec, 0, "a fuzzed record");
  ForEachAttribute(rec, "a fuzzed record", [&](const Attribute& a) {
    if (a.type == kAttrAttributeList && !a.nonResident) DecodeAttributeList(a.value, a.valueLength, entries);
    return true;
  });
  return 0;
}

}  // namespace win::storage
