#pragma once
// The tracer: whoever asks the trace plug-ins for their traces holds one and sets the handler
// that every plug-in's scan reports to. One tracer is running at a time (the last one set).
#include "Outside/Ravidoro/Tc_baseplugin.h"

namespace Ravidoro {

class TZVMRU {
 public:
  TZVMRU() = default;
  ~TZVMRU();
  TZVMRU(const TZVMRU&) = delete;
  TZVMRU& operator=(const TZVMRU&) = delete;
  // The handler that receives each trace found from now on.
  void SetOnScanTraceFound(TTraceFoundEvent handler);

 private:
  bool set_ = false;
};

}  // namespace Ravidoro
