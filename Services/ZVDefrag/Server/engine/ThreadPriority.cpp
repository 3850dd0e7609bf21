// Host code: per-thread nice values stand for Windows thread priorities.
#include "Services/ZVDefrag/Server/engine/ThreadPriority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/core/WinError.h"

namespace zvdefrag {

namespace {
struct Level {
  int priority;
  int nice;
};
constexpr Level kLevels[] = {{THREAD_PRIORITY_IDLE, 19},        {THREAD_PRIORITY_LOWEST, 10},
                             {THREAD_PRIORITY_BELOW_NORMAL, 5}, {THREAD_PRIORITY_NORMAL, 0},
                             {THREAD_PRIORITY_ABOVE_NORMAL, -5}, {THREAD_PRIORITY_HIGHEST, -10},
                             {THREAD_PRIORITY_TIME_CRITICAL, -20}};
}  // namespace

std::int64_t CurrentHostThreadId() { return static_cast<std::int64_t>(::syscall(SYS_gettid)); }

bool SetHostThreadPriority(std::int64_t tid, int priority) {
  for (const auto& l : kLevels) {
    if (l.priority != priority) continue;
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), l.nice) != 0) {
      win::SetLastErrorFromErrno(errno);
      return false;
    }
    return true;
  }
  win::SetLastError(win::ERROR_INVALID_PARAMETER);
  return false;
}

int GetHostThreadPriority(std::int64_t tid) {
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (nice == -1 && errno != 0) {
    win::SetLastErrorFromErrno(errno);
    return THREAD_PRIORITY_ERROR_RETURN;
  }
  // The nearest level at or below the value's urgency.
  int best = THREAD_PRIORITY_IDLE;
  for (const auto& l : kLevels)
    if (nice <= l.nice) best = l.priority;
  return best;
}

}  // namespace zvdefrag
