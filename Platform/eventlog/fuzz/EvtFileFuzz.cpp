// Fuzz entry for backups in the classic layout: such a file comes from anywhere, so reading its
// header, joining a wrapped log and walking its records must survive any bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Platform/eventlog/EventLog.h"
#include "Platform/eventlog/EventLogFile.h"

int FuzzClassicFile(const std::uint8_t* data, std::size_t size) {
  std::vector<win::BYTE> file(data, data + size);
  auto image = win::evlog::ClassicToImage(file);
  if (!image) return 0;
  auto index = win::evlog::IndexFile(*image);
  // What the conversion keeps is whole records after a header of this machine's layout.
  if (!index || index->validEnd != image->size()) std::abort();
  std::vector<win::EventLogRecord> records;
  if (win::DecodeEventLogRecords(image->data() + win::evlog::kHeaderSize, image->size() - win::evlog::kHeaderSize,
                                 &records) != win::ERROR_SUCCESS ||
      records.size() != index->records.size())
    std::abort();
  return 0;
}

#ifdef ZELVO_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return FuzzClassicFile(data, size); }
#endif
