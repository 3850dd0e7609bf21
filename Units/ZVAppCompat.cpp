#include "Units/ZVAppCompat.h"

#include <mutex>
#include <optional>

#include "Platform/core/WinError.h"
#include "Platform/process/Process.h"

namespace Units {

namespace {

using PGetPermLayers = bool (*)(std::string_view, std::string*, DWORD*, DWORD);
using PSetPermLayers = bool (*)(std::string_view, std::string_view, bool);

struct AppHelp {
  win::modules::HMODULE module = nullptr;
  PGetPermLayers get = nullptr;
  PSetPermLayers set = nullptr;
};

std::mutex g_lock;
std::optional<AppHelp> g_appHelp;

AppHelp Bound() {
  std::lock_guard guard(g_lock);
  if (!g_appHelp) {
    // The machine has no file-system redirection to switch on around the load: its module table
    // serves the system folder's apphelp to every program.
    AppHelp a;
    a.module = win::modules::LoadLibrary(win::modules::SystemDirectory() + "\\apphelp.dll");
    if (a.module) {
      a.get = reinterpret_cast<PGetPermLayers>(win::modules::GetProcAddress(a.module, "GetPermLayers"));
      a.set = reinterpret_cast<PSetPermLayers>(win::modules::GetProcAddress(a.module, "SetPermLayers"));
    }
    g_appHelp = a;
  }
  return *g_appHelp;
}

}  // namespace

win::modules::HMODULE LoadAppHelp() { return Bound().module; }

void ForgetAppHelp() {
  std::lock_guard guard(g_lock);
  g_appHelp.reset();
}

bool ZVGetPermLayers(std::string_view path, std::string* layers, DWORD& bytes, DWORD flags) {
  PGetPermLayers get = Bound().get;
  if (!get) {
    win::SetLastError(win::ERROR_CALL_NOT_IMPLEMENTED);
    return false;
  }
  return get(path, layers, &bytes, flags);
}

bool ZVSetPermLayers(std::string_view path, std::string_view layers, bool machine) {
  PSetPermLayers set = Bound().set;
  if (!set) {
    win::SetLastError(win::ERROR_CALL_NOT_IMPLEMENTED);
    return false;
  }
  return set(path, layers, machine);
}

bool GetOwnExePath(std::string& path) {
  DWORD length = win::GetModuleFileName(nullptr, path);
  if (length == 0 || length >= 260) {
    path.clear();
    return false;
  }
  return true;
}

bool GetOwnPermLayers(std::string* layers, DWORD& bytes, DWORD flags) {
  std::string path;
  if (!GetOwnExePath(path)) return false;
  return ZVGetPermLayers(path, layers, bytes, flags);
}

void SetOwnPermLayers(std::string_view layers, bool machine) {
  std::string path;
  if (GetOwnExePath(path)) ZVSetPermLayers(path, layers, machine);
}

bool HasOwnPermLayers(DWORD flags) {
  DWORD bytes = 0;
  return GetOwnPermLayers(nullptr, bytes, flags) && bytes > 2;
}

}  // namespace Units
