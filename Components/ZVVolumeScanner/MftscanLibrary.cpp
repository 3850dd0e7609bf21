// Binding of the NTFS scanning library.
#include "Components/ZVVolumeScanner/MftscanLibrary.h"

#include <mutex>
#include <string>

#include "Platform/modules/MachineModules.h"
#include "Platform/process/Process.h"

namespace ZVVolScan {

namespace {

constexpr const char* kLibraryName = "Mftscan.dll";

std::mutex gLock;
const TMftscanLibrary* gReplacement = nullptr;

template <typename F>
bool Bind(win::modules::HMODULE module, const char* name, F& target) {
  target = reinterpret_cast<F>(win::modules::GetProcAddress(module, name));
  return target != nullptr;
}

// Bound once and kept for the life of the process: scanners hold its entries.
const TMftscanLibrary* BindDll() {
  std::string program;
  if (win::GetModuleFileName(nullptr, program) == 0) return nullptr;
  const auto slash = program.find_last_of('\\');
  if (slash == std::string::npos) return nullptr;
  win::modules::HMODULE module = win::modules::LoadLibrary(program.substr(0, slash + 1) + kLibraryName);
  if (!module) return nullptr;
  static TMftscanLibrary bound;
  const bool all = Bind(module, "MftscanCreate", bound.Create) &&
                   Bind(module, "MftscanSetStartCallback", bound.SetStartCallback) &&
                   Bind(module, "MftscanSetItemCallback", bound.SetItemCallback) &&
                   Bind(module, "MftscanSetFinishCallback", bound.SetFinishCallback) &&
                   Bind(module, "MftscanSetMountPoint", bound.SetMountPoint) &&
                   Bind(module, "MftscanScanVolume", bound.ScanVolume) &&
                   Bind(module, "MftscanAbortScan", bound.AbortScan) &&
                   Bind(module, "MftscanGetItemPath", bound.GetItemPath) &&
                   Bind(module, "MftscanFreeString", bound.FreeString) &&
                   Bind(module, "MftscanDestroy", bound.Destroy);
  if (!all) {
    win::modules::FreeLibrary(module);
    return nullptr;
  }
  return &bound;
}

}  // namespace

const TMftscanLibrary* MftscanLibrary() {
  std::lock_guard guard(gLock);
  if (gReplacement) return gReplacement;
  static const TMftscanLibrary* const dll = BindDll();
  return dll;
}

void SetMftscanLibrary(const TMftscanLibrary* library) {
  std::lock_guard guard(gLock);
  gReplacement = library;
}

}  // namespace ZVVolScan
