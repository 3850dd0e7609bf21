#pragma once
// What the scanner benchmarks share: one whole scan of a volume through a chosen back end.
#include <future>
#include <string>
#include <utility>

#include "Components/ZVVolumeScanner/ZVVolumeScanner.h"

namespace zelvo::bench {

// Scans `root` once through `api`, handing each file to `onItem`, and waits for the finish.
// False when no scanner could be made or started, or the scan finished aborted.
inline bool ScanOnce(const std::string& root, ZVVolScan::TZVVolumeScannerAPI api,
                     ZVVolScan::TZVVolumeScannerItemEvent onItem) {
  using namespace ZVVolScan;
  std::promise<bool> finished;
  IZVVolumeScannerRef scanner = ZVCreateVolumeScanner(
      root,
      ZVCreateVolumeScannerCallbacks(nullptr, std::move(onItem),
                                     [&finished](const IZVVolumeScannerRef&, bool aborted) { finished.set_value(aborted); }),
      api);
  if (!scanner || !scanner->ScanVolume()) return false;
  bool const aborted = finished.get_future().get();
  scanner->AbortScan();
  return !aborted;
}

}  // namespace zelvo::bench
