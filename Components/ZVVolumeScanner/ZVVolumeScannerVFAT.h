#pragma once
// The FAT back end: every file of a FAT12, FAT16 or FAT32 drive, read from the drive's own
// sectors by the FAT reader (Diskfs.h) on a scan thread of the scanner's own. Names come from the
// long names' UTF-16 (8.3 names through the OEM page); times are the FAT's local times shown in
// UTC. A read error that cuts a listing ends the scan reported as aborted.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "Components/ZVVolumeScanner/Diskfs.h"
#include "Components/ZVVolumeScanner/ZVVolumeScannerThreaded.h"
#include "Platform/core/Time.h"

namespace ZVVolScan {

// The FAT entry's times as the item's FILETIMEs: local FAT date and time converted to UTC with
// the bias in force when the TFatTimes was made (as LocalFileTimeToFileTime applies the bias in
// force now), so converting a whole volume's entries asks for the zone once; a date of 0 (or one
// that does not convert) gives 0. The files of a volume share few dates and times, so recent
// conversions are kept and a repeated one costs a look-up.
class TFatTimes {
 public:
  TFatTimes();
  win::FILETIME operator()(std::uint16_t date, std::uint16_t time);

 private:
  struct Kept {
    std::uint32_t key = 0;  // date and time; 0 holds nothing (a date of 0 is not converted)
    win::FILETIME utc{};
  };
  std::int64_t bias_ = 0;  // local minus UTC, in FILETIME ticks
  std::array<Kept, 256> kept_{};
};

class TZVVolumeScannerVFAT final : public TZVThreadedScanner {
 public:
  // Valid for a drive letter ("D:\" or "\\?\D:\") of a removable, fixed or RAM drive whose boot
  // sector the reader takes and whose file system is FAT.
  static std::shared_ptr<TZVVolumeScannerVFAT> Create(const std::string& mountPoint);
  ~TZVVolumeScannerVFAT() override;

  std::string GetCurrentPath() const override;  // the current item's folder, "" at the root
  void Invalidate() override;
  // Why the last scan was cut short ("" when it was not).
  std::string LastError() const;

 private:
  explicit TZVVolumeScannerVFAT(const std::string& mountPoint);
  bool Scan(const IZVVolumeScannerRef& self) override;
  void OnItem(void* item, const IZVVolumeScannerRef& self, bool isDirectory);

  std::unique_ptr<TDevice> device_;
  std::unique_ptr<TFATdrive> drive_;
  TFatTimes times_;                                // taken afresh at each scan's start
  const TFATFile* currentFile_ = nullptr;          // the scan thread's alone
  const TFATDirectory* currentDirectory_ = nullptr;
  // The folder GetCurrentPath last gave the path of, and that path: a folder's items come one
  // after another, so its path is made once, not once per item. Forgotten when a scan starts
  // (the tree is read afresh, and a folder may be made where an old one was).
  mutable const TCustomDirectory* pathFolder_ = nullptr;
  mutable std::string path_;
  std::string lastError_;
  mutable std::mutex errorMutex_;
};

// The FAT drive behind a mount point ("D:\" or "\\?\D:\"), mounted on a device of its own;
// null (the device too) when the drive is not a removable, fixed or RAM drive holding a FAT
// file system whose boot sector the reader takes. `error` says why.
std::unique_ptr<TFATdrive> OpenFatDrive(const std::string& mountPoint, std::unique_ptr<TDevice>& device,
                                        std::string& error);

}  // namespace ZVVolScan
