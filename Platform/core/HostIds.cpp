// Host code: the effective uid, cached, and the setuid family wrapped so the cache follows it.
//
// The wrappers take the place of the C library's functions for every caller linked with the
// machine (the program's own code, its tests dropping privileges in a child); each calls the C
// library's own function, which changes the ids of every thread of the process, and then drops
// the cached answer. A process's ids change in no other way.
#include "Platform/core/HostIds.h"

#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace win::host {

namespace {

// One word, so an answer is only ever kept for the generation it was asked in: the generation
// above bit 33, bit 32 set when the low 32 bits hold the answer.
constexpr std::uint64_t kUidKnown = std::uint64_t{1} << 32;
constexpr int kIdsGenerationShift = 33;

std::atomic<std::uint64_t> g_idsState{0};

// Called after every attempt, before its result is handed back: the next asking asks the host.
void IdsChanged() {
  std::uint64_t s = g_idsState.load(std::memory_order_acquire);
  while (!g_idsState.compare_exchange_weak(s, ((s >> kIdsGenerationShift) + 1) << kIdsGenerationShift,
                                        std::memory_order_acq_rel)) {
  }
}

// The C library's own functions.
struct RealIdCalls {
  int (*setuid)(uid_t);
  int (*seteuid)(uid_t);
  int (*setreuid)(uid_t, uid_t);
  int (*setresuid)(uid_t, uid_t, uid_t);
};

const RealIdCalls& RealIds() {
  static const RealIdCalls real{
      reinterpret_cast<int (*)(uid_t)>(::dlsym(RTLD_NEXT, "setuid")),
      reinterpret_cast<int (*)(uid_t)>(::dlsym(RTLD_NEXT, "seteuid")),
      reinterpret_cast<int (*)(uid_t, uid_t)>(::dlsym(RTLD_NEXT, "setreuid")),
      reinterpret_cast<int (*)(uid_t, uid_t, uid_t)>(::dlsym(RTLD_NEXT, "setresuid")),
  };
  return real;
}

// Found when the program starts: a child that fork() made in a threaded program changes its ids
// before it runs anything else (AccountProcess.cpp), and must not enter the dynamic loader then,
// whose lock another thread of the parent may have held.
[[maybe_unused]] const RealIdCalls& g_realIds = RealIds();

// errno as a missing function leaves it.
int Missing() {
  errno = ENOSYS;
  return -1;
}

}  // namespace

unsigned EffectiveUid() {
  std::uint64_t s = g_idsState.load(std::memory_order_acquire);
  if (s & kUidKnown) return static_cast<unsigned>(s);
  const unsigned uid = static_cast<unsigned>(::geteuid());
  // Kept only when no change came meanwhile.
  g_idsState.compare_exchange_strong(s, s | kUidKnown | uid, std::memory_order_acq_rel);
  return uid;
}

std::uint64_t IdsGeneration() { return g_idsState.load(std::memory_order_acquire) >> kIdsGenerationShift; }

}  // namespace win::host

extern "C" {

int setuid(uid_t uid) noexcept {
  const auto real = win::host::RealIds().setuid;
  const int rc = real ? real(uid) : win::host::Missing();
  win::host::IdsChanged();
  return rc;
}

int seteuid(uid_t euid) noexcept {
  const auto real = win::host::RealIds().seteuid;
  const int rc = real ? real(euid) : win::host::Missing();
  win::host::IdsChanged();
  return rc;
}

int setreuid(uid_t ruid, uid_t euid) noexcept {
  const auto real = win::host::RealIds().setreuid;
  const int rc = real ? real(ruid, euid) : win::host::Missing();
  win::host::IdsChanged();
  return rc;
}

int setresuid(uid_t ruid, uid_t euid, uid_t suid) noexcept {
  const auto real = win::host::RealIds().setresuid;
  const int rc = real ? real(ruid, euid, suid) : win::host::Missing();
  win::host::IdsChanged();
  return rc;
}

}  // extern "C"
