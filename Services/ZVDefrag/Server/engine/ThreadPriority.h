#pragma once
// Windows thread priorities for the engine's worker threads, on the host's per-thread nice
// values (the machine's thread functions take this over once they exist).
#include <cstdint>

namespace zvdefrag {

constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

// The calling thread's host id, for the two functions below.
std::int64_t CurrentHostThreadId();
bool SetHostThreadPriority(std::int64_t hostThreadId, int priority);
int GetHostThreadPriority(std::int64_t hostThreadId);

}  // namespace zvdefrag
