#pragma once
// Mftscan.dll: lists every file of an NTFS volume from its master file table. C linkage; every
// call answers 0 on success or a Windows error number, and no exception leaves it.
//
// The callback contract a caller relies on:
// - MftscanScanVolume starts one worker thread per run; that thread delivers exactly one start,
//   the run's items, and exactly one finish (aborted = true after MftscanAbortScan, a read error
//   or a damaged record, or when a callback threw). A new run's start waits until the previous
//   run's finish has returned. An aborted run's finish comes with the thread's last error saying
//   why: the volume's open failed with it (ERROR_ACCESS_DENIED, say), ERROR_DISK_CORRUPT for a
//   read error or a damaged record, ERROR_OPERATION_ABORTED when asked to stop or a callback threw.
// - Once MftscanAbortScan has returned 0, or MftscanDestroy has returned, no callback of that
//   object comes any more. Neither call ever waits for the thread it is called on: on the run's
//   own thread AbortScan asks the run to stop and answers ERROR_BUSY until the finish callback
//   runs (inside it, 0); Destroy there silences the rest of the run, finish included.
// - One item per Win32 or POSIX name (a hard link is one more item), with the attributes and
//   times of $STANDARD_INFORMATION and the size of the unnamed data stream. Folders come as
//   items with FILE_ATTRIBUTE_DIRECTORY; records 0 to 15, everything under $Extend and named
//   streams never do.
#include <cstdint>

#include "Platform/files/Files.h"

extern "C" {

using MftscanHandle = std::uintptr_t;  // 0: none
using MftscanStartCallback = void (*)(MftscanHandle handle, void* userData);
using MftscanItemCallback = void (*)(MftscanHandle handle, const win::WIN32_FIND_DATAW* item, void* userData);
using MftscanFinishCallback = void (*)(MftscanHandle handle, bool aborted, void* userData);

// A new scanning object, or 0.
MftscanHandle MftscanCreate();
// The callbacks of the next run (a null callback is not called).
std::uint32_t MftscanSetStartCallback(MftscanHandle handle, MftscanStartCallback callback, void* userData);
std::uint32_t MftscanSetItemCallback(MftscanHandle handle, MftscanItemCallback callback, void* userData);
std::uint32_t MftscanSetFinishCallback(MftscanHandle handle, MftscanFinishCallback callback, void* userData);
// "E:\", a mounted folder or a volume GUID path, with its trailing backslash. 0 when it is an
// NTFS volume with bytes of its own; anything else (a folder drive, another file system, no
// volume at all) is ERROR_GEN_FAILURE (31).
std::uint32_t MftscanSetMountPoint(MftscanHandle handle, const char16_t* mountPoint);
// 0: a run was started. ERROR_NOT_READY without an accepted mount point; ERROR_BUSY while a run
// delivers its start or items.
std::uint32_t MftscanScanVolume(MftscanHandle handle);
// 0: no run of this object is left to call back (waits for a run on another thread to finish).
std::uint32_t MftscanAbortScan(MftscanHandle handle);
// During an item callback, on its thread: the item's folder relative to the volume's root
// ("" at the root, '\' between folders), as a terminated string the caller frees with
// MftscanFreeString. Any other item pointer: ERROR_INVALID_PARAMETER.
std::uint32_t MftscanGetItemPath(const win::WIN32_FIND_DATAW* item, char16_t** path);
void MftscanFreeString(char16_t* text);
// Ends the object; see above. An unknown handle is ignored.
void MftscanDestroy(MftscanHandle handle);

}  // extern "C"

namespace mftscan {
// How many bytes of the MFT one read takes, 1 to 8 MiB (4 MiB unless set); for tests and the
// benchmark. Applies to runs started afterwards.
void SetChunkBytes(std::size_t bytes);
// Bytes every run so far has read from its volume (boot sector, $MFT's record and bitmap, the
// records), for the benchmark's account of what a scan costs in reads.
std::uint64_t BytesRead();
}  // namespace mftscan
