#pragma once
// The exports of ZVPSAPI.DLL, the program statistics client, with the byte layouts its callers
// rely on: UTF-16 texts, 32-bit handles and a 20-byte record. Every flat function answers 0 on
// success and a Windows error number otherwise.
//
// Handles are the library's own (never 0), valid in the process that got them until closed;
// a handle that is not open is refused with ERROR_INVALID_HANDLE.
#include <cstdint>

#include "Outside/ZVPSAPI/ZVPSAPIDecl.h"

extern "C" {

// Opens the statistics for reading. An administrator's call first asks the running service for
// a fresh aggregation (waiting for it a bounded time); anyone else reads the last one.
// No statistics file: ERROR_FILE_NOT_FOUND and *handle 0.
std::uint32_t ZVPSCreateProgramStatisticsManager(std::uint32_t version, std::uint32_t* handle);
void ZVPSCloseProgramStatisticsManager(std::uint32_t handle);
// kind must be 7; the two 64-bit values are reserved (0).
std::uint32_t ZVPSGetProgramStatistics(std::uint32_t handle, std::uint32_t kind, const char16_t* productId,
                                       std::uint64_t reserved1, std::uint64_t reserved2,
                                       ZVPS_PROGRAM_STATISTICS* statistics);
// Window usage is not recorded by the service: ERROR_CALL_NOT_IMPLEMENTED.
std::uint32_t ZVPSGetProgramGUIStatistics(std::uint32_t handle, const char16_t* productId, void* statistics);
// An enumerator of the products with Start menu entries, not security products, not started on
// any of the last dayLimit usage days; `reserved` is ignored.
std::uint32_t ZVPSGetUnusedPrograms(std::uint32_t dayLimit, std::uint32_t reserved, std::uint32_t* enumerator);
void ZVPSProgramEnumeratorReset(std::uint32_t enumerator);
// 0 positioned on an entry, ERROR_NO_MORE_ITEMS after the last.
std::uint32_t ZVPSProgramEnumeratorMoveNext(std::uint32_t enumerator);
void ZVPSProgramEnumeratorClose(std::uint32_t enumerator);
// *size: in, the buffer's capacity in characters with the terminator; out, the text's length
// without it. ERROR_MORE_DATA (with *size the capacity needed) when the text does not fit.
std::uint32_t ZVPSProgramEnumeratorGetCurrent(std::uint32_t enumerator, char16_t* buffer, std::uint32_t* size);
// The last write time of the oldest file in the Windows folder's Prefetch folder.
std::uint32_t ZVPSGetPrefetchDate(win::FILETIME* date);

// The in-process server's two exports: the class factory of CLASS_ZelvoProgramStatistics, and
// S_OK once no object of the library is alive.
win::HRESULT DllGetClassObject(win::REFCLSID clsid, win::REFIID riid, void** object);
win::HRESULT DllCanUnloadNow();

}  // extern "C"
