// Fuzz logic for the scanner's MFT tables: any bytes as a chunk of 1024-byte records, every one
// marked in use, each record added on its own (a damaged one does not hide the rest), and then
// every item and folder path made of them. The tests replay it over the corpus beside this
// file; MftscanFuzzerMain.cpp makes it a libFuzzer target.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Outside/Mftscan/MftRecords.h"

namespace mftscan {

int FuzzMftChunk(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint32_t kRecord = 1024;
  const std::size_t records = size / kRecord;
  const std::vector<std::uint8_t> inUse(records / 8 + 1, 0xFF);
  MftTable table;
  for (std::size_t i = 0; i < records; ++i) table.AddChunk(data + i * kRecord, kRecord, kRecord, i, inUse);
  table.AddChunk(data, records * kRecord, kRecord, 0, inUse);
  std::size_t items = 0;
  table.ForEachItem([&](const MftTable::Item& item) {
    items += item.folder.size() + 1;
    return true;
  });
  (void)items;
  return 0;
}

}  // namespace mftscan
