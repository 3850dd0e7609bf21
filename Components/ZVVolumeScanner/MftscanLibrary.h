#pragma once
// The NTFS scanning library the NTFS back end calls: Mftscan.dll from the running program's
// folder, bound once on first use (all of its entries, or none), or a table a test puts in place
// of it (a fake, or the library linked in).
#include "Outside/Mftscan/Mftscan.h"

namespace ZVVolScan {

struct TMftscanLibrary {
  decltype(&::MftscanCreate) Create = nullptr;
  decltype(&::MftscanSetStartCallback) SetStartCallback = nullptr;
  decltype(&::MftscanSetItemCallback) SetItemCallback = nullptr;
  decltype(&::MftscanSetFinishCallback) SetFinishCallback = nullptr;
  decltype(&::MftscanSetMountPoint) SetMountPoint = nullptr;
  decltype(&::MftscanScanVolume) ScanVolume = nullptr;
  decltype(&::MftscanAbortScan) AbortScan = nullptr;
  decltype(&::MftscanGetItemPath) GetItemPath = nullptr;
  decltype(&::MftscanFreeString) FreeString = nullptr;
  decltype(&::MftscanDestroy) Destroy = nullptr;
};

// Null when the library is missing or lacks an entry.
const TMftscanLibrary* MftscanLibrary();
// `library` must outlive every scanner made while it is in place; null goes back to the DLL.
void SetMftscanLibrary(const TMftscanLibrary* library);

}  // namespace ZVVolScan
