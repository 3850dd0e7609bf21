#pragma once
// Events, semaphores, mutexes and the waits on them, shared between processes by name.
//
// Names live in two namespaces, `Global\` and `Local\` (a name without a prefix is `Local\`);
// only LocalSystem may create names in `Global\`. A name lasts while any process holds a handle
// to it (or a view of a mapping with it) and goes when the last one is closed or the last
// process holding it ends, however it ends. Names are case-sensitive, prefixes are not; a name
// in use by an object of another type fails with ERROR_INVALID_HANDLE.
#include <functional>
#include <string>
#include <vector>

#include "Platform/core/WinError.h"  // the wait results
#include "Platform/core/WinTypes.h"
#include "Platform/kernel/Handles.h"

namespace win {

// Security for a new named object (SECURITY_ATTRIBUTES): its security descriptor in string form
// (for example "D:(A;OICI;GA;;;BA)"), or else in self-relative form; with neither, the creator's
// token's default DACL applies, as on Windows. The machine checks the descriptor against the
// caller's token on every open, so a process it does not admit is refused with
// ERROR_ACCESS_DENIED; a descriptor that is not valid fails the create with
// ERROR_INVALID_SECURITY_DESCR.
struct ObjectSecurity {
  std::string sddl;
  bool inheritHandle = false;
  std::vector<BYTE> securityDescriptor;
};

// Object-specific access rights.
constexpr ACCESS_MASK EVENT_QUERY_STATE = 0x0001;
constexpr ACCESS_MASK EVENT_MODIFY_STATE = 0x0002;
constexpr ACCESS_MASK EVENT_ALL_ACCESS = 0x001F0003;
constexpr ACCESS_MASK SEMAPHORE_QUERY_STATE = 0x0001;
constexpr ACCESS_MASK SEMAPHORE_MODIFY_STATE = 0x0002;
constexpr ACCESS_MASK SEMAPHORE_ALL_ACCESS = 0x001F0003;
constexpr ACCESS_MASK MUTANT_QUERY_STATE = 0x0001;
constexpr ACCESS_MASK MUTEX_MODIFY_STATE = 0x0001;
constexpr ACCESS_MASK MUTEX_ALL_ACCESS = 0x001F0001;

constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
constexpr DWORD WAIT_IO_COMPLETION = 0xC0;

// Create functions open an existing object of the same name instead, with full access when the
// descriptor allows it, and then set ERROR_ALREADY_EXISTS; a new object sets the last error to 0.
// The initial state and counts only apply to a new object. Failures return nullptr.
HANDLE CreateEvent(const ObjectSecurity* security, bool manualReset, bool initialState,
                   const std::string& name = {});
HANDLE OpenEvent(ACCESS_MASK desiredAccess, bool inheritHandle, const std::string& name);
bool SetEvent(HANDLE event);
bool ResetEvent(HANDLE event);

// A release that would take the count past the maximum fails with ERROR_TOO_MANY_POSTS and
// leaves the count as it was.
HANDLE CreateSemaphore(const ObjectSecurity* security, LONG initialCount, LONG maximumCount,
                       const std::string& name = {});
HANDLE OpenSemaphore(ACCESS_MASK desiredAccess, bool inheritHandle, const std::string& name);
bool ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount);

// Recursive for the owning thread. When the owning thread or its process ends without releasing
// it, the next waiter gets it with WAIT_ABANDONED. ReleaseMutex by a thread that does not own it
// fails with ERROR_NOT_OWNER.
HANDLE CreateMutex(const ObjectSecurity* security, bool initialOwner, const std::string& name = {});
HANDLE OpenMutex(ACCESS_MASK desiredAccess, bool inheritHandle, const std::string& name);
bool ReleaseMutex(HANDLE mutex);

// Waits never spin: the thread sleeps until an object is signalled or the time-out passes, also
// when the signal comes from another process. With waitAll the objects are taken together or
// not at all. Results: WAIT_OBJECT_0 + i, WAIT_ABANDONED_0 + i (the first abandoned mutex),
// WAIT_TIMEOUT, WAIT_IO_COMPLETION (an alertable wait ran queued calls) or WAIT_FAILED.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, bool alertable);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds);

void Sleep(DWORD milliseconds);  // Sleep(0) yields the rest of the time slice
// Returns 0 after the time, or WAIT_IO_COMPLETION when an alertable sleep ran queued calls.
DWORD SleepEx(DWORD milliseconds, bool alertable);

// Queues a call to run on the thread the next time it waits alertably.
using PAPCFUNC = std::function<void(std::uintptr_t)>;
bool QueueUserAPC(PAPCFUNC function, HANDLE thread, std::uintptr_t data);

}  // namespace win
