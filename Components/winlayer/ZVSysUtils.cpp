#include "Components/winlayer/ZVSysUtils.h"

#include <mutex>

#include <unistd.h>

#include "Components/winlayer/ModuleExports.h"
#include "Platform/core/WinError.h"

namespace winlayer {

namespace {

// Finds an export of a system module, loading the module for the life of the process.
modules::FARPROC SystemEntry(const char* module, const char* name) {
  modules::AddLibraryExports();
  modules::HMODULE h = modules::GetModuleHandle(module);
  if (!h) h = modules::LoadLibrary(module);
  return h ? modules::GetProcAddress(h, name) : nullptr;
}

std::mutex g_sessionLock;
bool g_sessionLooked = false;
PProcessIdToSessionId g_sessionEntry = nullptr;

}  // namespace

LRESULT Button_SetElevationRequiredState(HWND button, bool required) {
  auto send = reinterpret_cast<PSendMessage>(SystemEntry("user32.dll", "SendMessageA"));
  if (!send) {
    // A system without the entry must not pass for one that showed the shield.
    win::SetLastError(win::ERROR_CALL_NOT_IMPLEMENTED);
    return 0;
  }
  return send(button, BCM_SETSHIELD, 0, required ? 1 : 0);
}

std::string GetWindowsUserName() {
  auto get = reinterpret_cast<PGetUserName>(SystemEntry("advapi32.dll", "GetUserNameA"));
  std::string name;
  if (!get || !get(&name)) return {};
  if (name.size() > 256) name.resize(256);
  return name;
}

bool ProcessIdToSessionId(win::DWORD processId, win::DWORD* sessionId) {
  PProcessIdToSessionId entry;
  {
    std::lock_guard guard(g_sessionLock);
    if (!g_sessionLooked) {
      modules::AddLibraryExports();
      modules::HMODULE kernel = modules::GetModuleHandle("kernel32.dll");
      if (!kernel) kernel = modules::LoadLibrary("kernel32.dll");  // always mapped on Windows
      g_sessionEntry = reinterpret_cast<PProcessIdToSessionId>(
          kernel ? modules::GetProcAddress(kernel, "ProcessIdToSessionId") : nullptr);
      g_sessionLooked = true;
    }
    entry = g_sessionEntry;
  }
  if (!entry) {
    win::SetLastError(win::ERROR_CALL_NOT_IMPLEMENTED);
    return false;
  }
  return entry(processId, sessionId);
}

win::DWORD GetCurrentSessionId() {
  win::DWORD session = 0;
  // The machine's process ids are the host's.
  if (!ProcessIdToSessionId(static_cast<win::DWORD>(::getpid()), &session)) return 0;
  return session;
}

void ResetSessionLookupForTests() {
  std::lock_guard guard(g_sessionLock);
  g_sessionLooked = false;
  g_sessionEntry = nullptr;
}

}  // namespace winlayer
