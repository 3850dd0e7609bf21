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

template <typename F>
F NextIdsCall(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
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
  static const auto next = win::host::NextIdsCall<int (*)(uid_t)>("setuid");
  const int rc = next ? next(uid) : (errno = ENOSYS, -1);
  win::host::IdsChanged();
  return rc;
}

int seteuid(uid_t euid) noexcept {
  static const auto next = win::host::NextIdsCall<int (*)(uid_t)>("seteuid");
  const int rc = next ? next(euid) : (errno = ENOSYS, -1);
  win::host::IdsChanged();
  return rc;
}

int setreuid(uid_t ruid, uid_t euid) noexcept {
  static const auto next = win::host::NextIdsCall<int (*)(uid_t, uid_t)>("setreuid");
  const int rc = next ? next(ruid, euid) : (errno = ENOSYS, -1);
  win::host::IdsChanged();
  return rc;
}

int setresuid(uid_t ruid, uid_t euid, uid_t suid) noexcept {
  static const auto next = win::host::NextIdsCall<int (*)(uid_t, uid_t, uid_t)>("setresuid");
  const int rc = next ? next(ruid, euid, suid) : (errno = ENOSYS, -1);
  win::host::IdsChanged();
  return rc;
}

}  // extern "C"
