// Fuzz body for the recommended services list: any text, read for XP and for Vista. A document is
// either refused whole (empty list) or read whole; nothing may crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Velocor/engine/ZVWizardServices.h"

int FuzzWizardServicesList(const std::uint8_t* data, std::size_t size) {
  const std::string xml(reinterpret_cast<const char*>(data), size);
  for (int os : {6, 7}) {
    TZVWizardServices list;
    std::string reason;
    const bool ok = list.LoadFromText(xml, os, reason);
    if (!ok && (!list.Entries().empty() || reason.empty())) std::abort();
    for (const auto& e : list.Entries()) {
      if (e.OptimizedStartType > 4 || e.DefaultStartType > 4 || e.Condition > 6) std::abort();
      if (list.Find(e.ServiceName) == nullptr) std::abort();
    }
  }
  return 0;
}
