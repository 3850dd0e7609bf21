// Host code: the queues of the host's CUPS server through libcups.
#include <cups/cups.h>

#include "Platform/printing/Printing.h"

namespace win {

std::vector<CupsQueue> HostCupsQueues() {
  std::vector<CupsQueue> queues;
  // A bounded connection: a server that is not there must not hold up the caller.
  http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 1000, nullptr);
  if (!http) return queues;
  cups_dest_t* dests = nullptr;
  const int count = cupsGetDests2(http, &dests);
  for (int i = 0; i < count; ++i) {
    const cups_dest_t& d = dests[i];
    if (!d.name || d.instance) continue;  // an instance is a set of options, not another printer
    auto option = [&](const char* name) {
      const char* v = cupsGetOption(name, d.num_options, d.options);
      return std::string(v ? v : "");
    };
    queues.push_back({d.name, option("printer-info"), option("printer-location"), option("printer-make-and-model")});
  }
  cupsFreeDests(count, dests);
  httpClose(http);
  return queues;
}

}  // namespace win
