// Fuzz entry for event records as the event log component takes them from a read buffer: the
// records come from whoever wrote the log (or a backup from anywhere), so decoding them into
// items must survive any bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Components/winlayer/EventLog.h"

int FuzzEventRecords(const std::uint8_t* data, std::size_t size) {
  std::vector<win::EventLogRecord> records;
  (void)win::DecodeEventLogRecords(data, size, &records);
  winlayer::TEventItem item(nullptr);
  for (const win::EventLogRecord& r : records) {
    item.LoadData(r, 1);
    if (item.Strings.size() != r.strings.size() || item.DataLength() != static_cast<int>(r.data.size())) std::abort();
    (void)item.GetEventUserName();
    winlayer::TEventItem copy(nullptr);
    copy.Assign(item);
  }
  return 0;
}

#ifdef ZELVO_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return FuzzEventRecords(data, size); }
#endif
