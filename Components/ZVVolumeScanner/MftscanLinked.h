#pragma once
// The NTFS scanning library's table over the stand-in linked into the program itself (which
// then links mftscan_core), for tools and tests that run without the suite's program folder.
#include "Components/ZVVolumeScanner/MftscanLibrary.h"

namespace ZVVolScan {

inline constexpr TMftscanLibrary kLinkedMftscan{
    &MftscanCreate,        &MftscanSetStartCallback, &MftscanSetItemCallback, &MftscanSetFinishCallback,
    &MftscanSetMountPoint, &MftscanScanVolume,       &MftscanAbortScan,       &MftscanGetItemPath,
    &MftscanFreeString,    &MftscanDestroy};

}  // namespace ZVVolScan
