#pragma once
// Kernel handles: the process's handle table, pseudo handles, CloseHandle and DuplicateHandle.
// Other areas of the machine (pipes, files, processes) put their own objects in the same table
// by deriving from win::kernel::KernelObject, so CloseHandle and the waits serve them all.
#include <memory>

#include "Platform/core/WinTypes.h"

namespace win {

// Pseudo handles, valid only in the calling process and never closed.
HANDLE GetCurrentProcess();  // (HANDLE)-1, the same value as INVALID_HANDLE_VALUE
HANDLE GetCurrentThread();   // (HANDLE)-2

DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();

bool CloseHandle(HANDLE handle);

constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x1;
constexpr DWORD DUPLICATE_SAME_ACCESS = 0x2;

// Both processes must be the calling one (GetCurrentProcess or a handle to it); anything else
// fails with ERROR_NOT_SUPPORTED. A duplicate of GetCurrentThread() is a real handle to the
// calling thread, as on Windows.
bool DuplicateHandle(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE targetProcess,
                     HANDLE* targetHandle, ACCESS_MASK desiredAccess, bool inheritHandle,
                     DWORD options);

namespace kernel {

struct SyncState;  // the waitable part of an object (Platform/kernel internals)

// Pipe comes last: the values before it are kept in named objects' shared records.
enum class ObjectType { Event, Semaphore, Mutex, Thread, Process, FileMapping, File, Volume, Other, Pipe };

// Base of everything a handle can refer to.
class KernelObject {
 public:
  virtual ~KernelObject() = default;
  virtual ObjectType Type() const = 0;
  // The object's waitable state, or null when a wait on it fails with ERROR_INVALID_HANDLE.
  virtual SyncState* Sync() { return nullptr; }
  // Rights a wait needs on the handle (SYNCHRONIZE for every waitable object).
};

// Puts an object in the calling process's handle table with the granted access.
HANDLE InsertHandle(std::shared_ptr<KernelObject> object, ACCESS_MASK granted);

// The object behind a handle when its granted access holds every bit of `needed`.
// Fails with ERROR_INVALID_HANDLE (unknown handle or another type than `type`, unless
// `type` is Other) or ERROR_ACCESS_DENIED, setting the last error. Pseudo handles resolve to
// the calling process or thread.
std::shared_ptr<KernelObject> ReferenceHandle(HANDLE handle, ACCESS_MASK needed,
                                              ObjectType type = ObjectType::Other);

}  // namespace kernel
}  // namespace win
