// COM apartment and security for the threads that use the library's COM-based components.
#include "Components/winlayer/InitComSecurity.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "Platform/com/Com.h"
#include "Platform/core/Registration.h"

namespace winlayer {

namespace {

thread_local bool t_prepared = false;
win::ProgramStartHook g_previousHook = nullptr;

void StartHook() {
  if (g_previousHook) g_previousHook();
  DoInitComSecurity();
}

// The unit sits in the program itself, not in a shared object the program loaded.
bool InMainProgram() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&StartHook), &info) || !info.dli_fname) return false;
  char self[PATH_MAX], unit[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return false;
  self[n] = '\0';
  if (!realpath(info.dli_fname, unit)) return false;
  return std::string(self) == unit;
}

}  // namespace

ZELVO_REGISTRATION(zelvo_registration_com_security_hook) {
  if (!InMainProgram()) return false;
  g_previousHook = win::SetProgramStartHook(&StartHook);
  return true;
}

void DoInitComSecurity() {
  if (t_prepared) return;
  win::CoInitializeEx(nullptr, win::COINIT_APARTMENTTHREADED);
  win::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, win::RPC_C_AUTHN_LEVEL_DEFAULT,
                            win::RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, win::EOAC_NONE, nullptr);
  t_prepared = true;
}

bool ComSecurityInitialized() { return t_prepared; }

}  // namespace winlayer
