// Fuzz entry for the event log's file readers: a log file is outside bytes (any process that
// reports events writes it), so the index walk and the record decoder must survive anything.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Platform/eventlog/EventLog.h"
#include "Platform/eventlog/EventLogFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<win::BYTE> image(data, data + size);
  if (auto index = win::evlog::IndexFile(image)) {
    for (const auto& ref : index->records) {
      if (ref.offset > image.size() || ref.length > image.size() - ref.offset) std::abort();
      auto record = win::evlog::DecodeRecord(image.data() + ref.offset, ref.length);
      // A record the walk accepted decodes, and encodes back to a record of its own length.
      if (!record) std::abort();
      auto again = win::evlog::EncodeRecord(*record);
      if (!again || win::evlog::CheckRecord(again->data(), again->size()) != again->size()) std::abort();
    }
  }
  std::vector<win::EventLogRecord> records;
  win::DecodeEventLogRecords(data, size, &records);
  return 0;
}
