#pragma once
// The host calls that listing one folder entry as Windows shows it cannot do without, for the
// baselines that benchmarks of listings measure beside their walks: statx relative to the
// folder (links not followed, with the birth time) and the read of the entry's DOS attributes
// (user.DOSATTRIB through getxattrat).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#ifndef SYS_getxattrat
#define SYS_getxattrat 464
#endif

namespace zelvo::test {

inline bool StatxEntry(int folderFd, const char* name, struct statx& sx) {
  return ::statx(folderFd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0;
}

// The bytes of the value read, or -1 (none, or no getxattrat on this kernel).
inline long ReadDosAttribAt(int folderFd, const char* name) {
  char value[64];
  struct {
    std::uint64_t value;
    std::uint32_t size, flags;
  } args{reinterpret_cast<std::uintptr_t>(value), sizeof value, 0};
  return ::syscall(SYS_getxattrat, folderFd, name, AT_SYMLINK_NOFOLLOW, "user.DOSATTRIB", &args, sizeof args);
}

}  // namespace zelvo::test
