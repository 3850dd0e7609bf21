// Stand-in for the suite's ten self-registering modules: one shared object, laid beside each
// module's image as its companion. Registering adds the class key
// HKEY_LOCAL_MACHINE\SOFTWARE\Classes\ZelvoUtilities.<module> (the module's file name without its
// extension) in the caller's registry view, with the module's file name as its default value;
// unregistering deletes it (a key already gone is no failure). The entries answer S_OK or the
// HRESULT of the registry's error.
#include <string>

#include "Platform/core/WinError.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/Registry.h"
#include "Platform/registry/RegistryHelpers.h"

namespace {

std::string g_fileName;  // the module's file name, as the module table loaded it

std::string ClassKey() {
  std::string name = g_fileName;
  if (const auto slash = name.find_last_of("\\/"); slash != std::string::npos) name.erase(0, slash + 1);
  if (const auto dot = name.find_last_of('.'); dot != std::string::npos) name.erase(dot);
  return "SOFTWARE\\Classes\\ZelvoUtilities." + name;
}

std::int32_t FromWin32(long error) {
  return error == 0 ? 0 : static_cast<std::int32_t>(0x80070000u | (static_cast<unsigned>(error) & 0xFFFF));
}

}  // namespace

extern "C" {

void ZelvoModuleAttach(int programIs32Bit, const char* fileName) {
  // The module stays mapped between loads: each load may come from another machine folder.
  win::machine::ResetCaches();
  win::machine::SetProgramIs32Bit(programIs32Bit != 0);
  g_fileName = fileName ? fileName : "";
}

std::int32_t DllRegisterServer() {
  if (g_fileName.empty()) return FromWin32(win::ERROR_MOD_NOT_FOUND);
  std::string file = g_fileName.substr(g_fileName.find_last_of("\\/") + 1);
  return FromWin32(win::RegSetString(win::HKEY_LOCAL_MACHINE, ClassKey(), "", file));
}

std::int32_t DllUnregisterServer() {
  if (g_fileName.empty()) return FromWin32(win::ERROR_MOD_NOT_FOUND);
  const long e = win::RegDeleteTree(win::HKEY_LOCAL_MACHINE, ClassKey());
  return e == win::ERROR_FILE_NOT_FOUND ? 0 : FromWin32(e);
}

}  // extern "C"
