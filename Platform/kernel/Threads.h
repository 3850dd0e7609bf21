#pragma once
// Threads with Windows priorities. A thread handle is signalled when the thread ends.
#include <cstdint>
#include <functional>

#include "Platform/core/WinTypes.h"
#include "Platform/kernel/Handles.h"

namespace win {

constexpr ACCESS_MASK THREAD_TERMINATE = 0x0001;
constexpr ACCESS_MASK THREAD_SUSPEND_RESUME = 0x0002;
constexpr ACCESS_MASK THREAD_SET_INFORMATION = 0x0020;
constexpr ACCESS_MASK THREAD_QUERY_INFORMATION = 0x0040;
constexpr ACCESS_MASK THREAD_ALL_ACCESS = 0x001FFFFF;

constexpr DWORD CREATE_SUSPENDED = 0x00000004;
constexpr DWORD STILL_ACTIVE = 259;

constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

using LPTHREAD_START_ROUTINE = std::function<DWORD(void*)>;

// The thread id is known when the call returns. With CREATE_SUSPENDED the routine waits for
// ResumeThread. The stack size is a hint (0: the default).
HANDLE CreateThread(const void* securityAttributes, std::size_t stackSize,
                    LPTHREAD_START_ROUTINE startAddress, void* parameter, DWORD creationFlags,
                    DWORD* threadId);

// Returns the previous suspend count, or (DWORD)-1 on failure. Only the suspension of a thread
// created with CREATE_SUSPENDED is supported; SuspendThread of a running thread is not offered.
DWORD ResumeThread(HANDLE thread);

// Lower priorities map to host scheduling: THREAD_PRIORITY_IDLE runs the thread under
// SCHED_IDLE, LOWEST and BELOW_NORMAL raise its nice value. Raising a thread above normal is
// recorded and applied where the host permits it; the call succeeds either way, as a thread may
// do so on Windows. Values outside the Windows set fail with ERROR_INVALID_PARAMETER.
bool SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);

bool GetExitCodeThread(HANDLE thread, DWORD* exitCode);
DWORD GetThreadId(HANDLE thread);

}  // namespace win
