#pragma once
// The back end of last resort: every file of any mounted volume, by walking its folders with
// FindFirstFile/FindNextFile on a scan thread of the scanner's own (ZVVolumeScannerThreaded.h).
// Reparse points (links, junctions) are neither reported nor entered; a folder that cannot be
// listed is skipped.
#include <memory>
#include <string>

#include "Components/ZVVolumeScanner/ZVVolumeScannerThreaded.h"

namespace ZVVolScan {

class TZVVolumeScannerFind final : public TZVThreadedScanner {
 public:
  // Valid when the mount point is and it can be listed; an empty volume is valid and scans empty.
  static std::shared_ptr<TZVVolumeScannerFind> Create(const std::string& mountPoint);
  ~TZVVolumeScannerFind() override;

  std::string GetCurrentPath() const override;  // "" off the scan thread or outside OnItem
  void Invalidate() override;

 private:
  explicit TZVVolumeScannerFind(const std::string& mountPoint);
  bool Scan(const IZVVolumeScannerRef& self) override;
  void FindFiles(const std::string& root, std::string& relativePath, const IZVVolumeScannerRef& self);

  const std::string* currentPath_ = nullptr;  // the scan thread's alone
};

}  // namespace ZVVolScan
