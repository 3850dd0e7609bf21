#pragma once
// ZVVolScan: every file of one volume, reported to registered callbacks by a chosen back end.
//
// A scan reports, on one thread, exactly one OnStart, then one OnItem per file (never a folder
// or a reparse point), then exactly one OnFinish, also when the scan fails or is aborted. Each
// call carries the reporting scanner. Items are the machine's WIN32_FIND_DATA: the file's own
// name (UTF-8) without a path; GetCurrentPath gives the folder, relative to the mount point,
// during OnItem. Broken contracts raise winlayer::EAssertionFailed; every other failure is a
// false or null result.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Platform/files/Files.h"

namespace ZVVolScan {

using WIN32_FIND_DATAW = win::WIN32_FIND_DATA;

enum TZVVolumeScannerAPI : std::uint8_t {
  vsaAuto = 0,  // chosen from the volume's file system (the factory only)
  vsaFind = 1,  // the file-system walk
  vsaNTFS = 2,  // the NTFS library
  vsaVFAT = 3,  // the raw FAT reader
};

class IZVVolumeScanner;
using IZVVolumeScannerRef = std::shared_ptr<IZVVolumeScanner>;

using TZVVolumeScannerStartEvent = std::function<void(const IZVVolumeScannerRef& scanner)>;
using TZVVolumeScannerItemEvent = std::function<void(const IZVVolumeScannerRef& scanner, const WIN32_FIND_DATAW& item)>;
using TZVVolumeScannerFinishEvent = std::function<void(const IZVVolumeScannerRef& scanner, bool aborted)>;

class IZVVolumeScannerCallbacks {
 public:
  virtual ~IZVVolumeScannerCallbacks() = default;
  virtual void OnStart(const IZVVolumeScannerRef& scanner) = 0;
  virtual void OnItem(const IZVVolumeScannerRef& scanner, const WIN32_FIND_DATAW& item) = 0;
  virtual void OnFinish(const IZVVolumeScannerRef& scanner, bool aborted) = 0;
};
using IZVVolumeScannerCallbacksRef = std::shared_ptr<IZVVolumeScannerCallbacks>;

class IZVVolumeScanner {
 public:
  virtual ~IZVVolumeScanner() = default;
  virtual bool GetIsValid() const = 0;
  virtual TZVVolumeScannerAPI GetScannerAPI() const = 0;
  virtual std::string GetMountPoint() const = 0;  // as stored, ending with a backslash
  // The folder of the item being reported, relative to the mount point ("" at the root, else
  // each folder followed by a backslash); meaningful only inside OnItem.
  virtual std::string GetCurrentPath() const = 0;
  // A callback object registered twice is called once; revoking it once removes it. Both wait
  // while a scan runs on another thread (its callbacks run under the scanner's lock).
  virtual void RegisterCallbacks(const IZVVolumeScannerCallbacksRef& callbacks) = 0;
  virtual void RevokeCallbacks(const IZVVolumeScannerCallbacksRef& callbacks) = 0;
  // True when a scan was started; a scan still running from before is waited for first.
  virtual bool ScanVolume() = 0;
  // Stops a running scan and waits for its thread; true when no scan of this scanner runs any
  // more. Called from this scanner's own scan thread it raises EAssertionFailed.
  virtual bool AbortScan() = 0;
};

// A valid scanner for `mountPoint` ("X:", "X:\", a mounted folder, "\\?\Volume{...}\") through
// `api`, or null. vsaAuto picks the back end from the volume's file system and falls back to
// the file-system walk. A back end not offered by this build gives null with the last error
// ERROR_NOT_SUPPORTED. `callbacks`, when given, is registered once on the result. A mount point
// shorter than two characters or an `api` above 3 raise EAssertionFailed.
IZVVolumeScannerRef ZVCreateVolumeScanner(const std::string& mountPoint, const IZVVolumeScannerCallbacksRef& callbacks,
                                          TZVVolumeScannerAPI api);

// A callback object calling the given events; an empty event is skipped.
IZVVolumeScannerCallbacksRef ZVCreateVolumeScannerCallbacks(TZVVolumeScannerStartEvent onStart,
                                                            TZVVolumeScannerItemEvent onItem,
                                                            TZVVolumeScannerFinishEvent onFinish);

}  // namespace ZVVolScan
