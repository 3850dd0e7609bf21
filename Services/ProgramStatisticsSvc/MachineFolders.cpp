// Shell folders from the machine's registry.
#include "Services/ProgramStatisticsSvc/MachineFolders.h"

#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/RegistryHelpers.h"

namespace zvprogst {

namespace {

constexpr const char* kShellFolders = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

// The shell answers from the native view whatever the caller's own view is.
std::optional<std::string> ShellFolder(const char* value) {
  auto v = win::RegGetString(win::HKEY_LOCAL_MACHINE, kShellFolders, value, win::KEY_WOW64_64KEY);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> CommonAppDataFolder() { return ShellFolder("Common AppData"); }
std::optional<std::string> CommonStartMenuFolder() { return ShellFolder("Common Start Menu"); }
std::optional<std::string> CommonDesktopFolder() { return ShellFolder("Common Desktop"); }

std::optional<std::string> WindowsFolder() {
  auto v = win::RegGetString(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "SystemRoot",
                           win::KEY_WOW64_64KEY);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace zvprogst
