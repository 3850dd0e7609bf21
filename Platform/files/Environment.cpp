// Environment strings: shared logic over the host's process environment and the machine's registry.
#include <unistd.h>

#include <cstring>

#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/files/FilesInternal.h"
#include "Platform/files/SystemEnvironment.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/security/Accounts.h"

extern char** environ;

namespace win {

namespace {

using Block = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kSystemEnvironment = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
constexpr const char* kUserEnvironment = "Environment";
constexpr const char* kCurrentVersion = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
constexpr const char* kNtCurrentVersion = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr const char* kProfileList = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
constexpr const char* kLocalSystemSid = "S-1-5-18";

void Set(Block& block, std::string_view name, std::string value) {
  for (auto& [n, v] : block)
    if (NamesEqual(n, name)) {
      v = std::move(value);
      return;
    }
  block.emplace_back(std::string(name), std::move(value));
}

std::string ExpandIn(const Block& block, std::string_view text) {
  return files::ExpandWith(text, [&](std::string_view name) { return files::EnvironmentValue(block, name); });
}

// The values of a registry key, REG_EXPAND_SZ expanded against the block as it stands, as a
// logon reads them in order.
void AddKeyValues(Block& block, HKEY root, const char* subKey) {
  RegKey key;
  if (RegOpenKeyEx(root, subKey, 0, KEY_READ, key.put()) != ERROR_SUCCESS) return;
  std::string name;
  DWORD type = 0;
  std::vector<BYTE> data;
  // Bounded by the key's own value count; a hive changing underneath only ends the walk early.
  for (DWORD i = 0; RegEnumValue(key.get(), i, &name, &type, &data) == ERROR_SUCCESS && i < 4096; ++i) {
    if (type != REG_SZ && type != REG_EXPAND_SZ) continue;
    auto text = RegDataToString(data);
    if (!text || name.empty()) continue;
    Set(block, name, type == REG_EXPAND_SZ ? ExpandIn(block, *text) : *text);
  }
}

std::string RegText(HKEY root, const char* subKey, const char* value, const char* fallback, REGSAM view = 0) {
  return RegGetString(root, subKey, value, view).value_or(fallback);
}

}  // namespace

namespace files {

std::optional<std::string> EnvironmentValue(const Block& block, std::string_view name) {
  for (const auto& [n, v] : block)
    if (NamesEqual(n, name)) return v;
  return std::nullopt;
}

std::string WindowsDirectory() {
  return RegText(HKEY_LOCAL_MACHINE, kNtCurrentVersion, "SystemRoot", "C:\\Windows", KEY_WOW64_64KEY);
}

Block MachineEnvironment(bool systemProcess) {
  Block block;
  const bool xp = machine::GetWindowsVersion() == machine::WindowsVersion::XP;
  const bool wow64 = !systemProcess && machine::Is64BitMachine() && machine::ProgramIs32Bit();
  const bool localSystem = systemProcess || machine::CurrentUserSid() == kLocalSystemSid;
  const std::string windows = WindowsDirectory();

  Set(block, "SystemDrive", windows.substr(0, 2));
  Set(block, "SystemRoot", windows);
  Set(block, "windir", windows);
  Set(block, "ComputerName", machine::ComputerName());
  Set(block, "USERDOMAIN", machine::ComputerName());

  // The folders a program of the caller's bitness is given: a 32-bit program on a 64-bit
  // machine sees the x86 folders, and the native ones under the *W6432 names.
  const REGSAM native = KEY_WOW64_64KEY;
  const std::string programFiles = RegText(HKEY_LOCAL_MACHINE, kCurrentVersion, "ProgramFilesDir", "C:\\Program Files", native);
  const std::string commonFiles = RegText(HKEY_LOCAL_MACHINE, kCurrentVersion, "CommonFilesDir",
                                          "C:\\Program Files\\Common Files", native);
  if (wow64) {
    Set(block, "ProgramFiles", RegText(HKEY_LOCAL_MACHINE, kCurrentVersion, "ProgramFilesDir (x86)",
                                       "C:\\Program Files (x86)", native));
    Set(block, "CommonProgramFiles", RegText(HKEY_LOCAL_MACHINE, kCurrentVersion, "CommonFilesDir (x86)",
                                             "C:\\Program Files (x86)\\Common Files", native));
    Set(block, "ProgramW6432", programFiles);
    Set(block, "CommonProgramW6432", commonFiles);
  } else {
    Set(block, "ProgramFiles", programFiles);
    Set(block, "CommonProgramFiles", commonFiles);
  }
  if (machine::Is64BitMachine()) {
    Set(block, "ProgramFiles(x86)", RegText(HKEY_LOCAL_MACHINE, kCurrentVersion, "ProgramFilesDir (x86)",
                                            "C:\\Program Files (x86)", native));
    Set(block, "CommonProgramFiles(x86)", RegText(HKEY_LOCAL_MACHINE, kCurrentVersion, "CommonFilesDir (x86)",
                                                  "C:\\Program Files (x86)\\Common Files", native));
  }

  const std::string profiles = ExpandIn(block, RegText(HKEY_LOCAL_MACHINE, kProfileList, "ProfilesDirectory",
                                                       "%SystemDrive%\\Users", native));
  // XP keeps everyone's folders in a profile of the profiles folder ("All Users"), Vista in ProgramData.
  const std::string allUsersProfile = RegText(HKEY_LOCAL_MACHINE, kProfileList, "AllUsersProfile", "", native);
  const std::string allUsers =
      allUsersProfile.empty()
          ? ExpandIn(block, RegText(HKEY_LOCAL_MACHINE, kProfileList, "ProgramData", "%SystemDrive%\\ProgramData", native))
          : profiles + "\\" + allUsersProfile;
  Set(block, "ALLUSERSPROFILE", allUsers);
  if (!xp) {
    Set(block, "ProgramData", allUsers);
    Set(block, "PUBLIC", ExpandIn(block, RegText(HKEY_LOCAL_MACHINE, kProfileList, "Public",
                                                 "%SystemDrive%\\Users\\Public", native)));
  }

  std::string user;
  if (systemProcess || !GetUserName(&user)) user = localSystem ? "SYSTEM" : "Default";
  Set(block, "USERNAME", user);
  const std::string profile = localSystem ? windows + "\\system32\\config\\systemprofile" : profiles + "\\" + user;
  Set(block, "USERPROFILE", profile);
  Set(block, "HOMEDRIVE", profile.substr(0, 2));
  Set(block, "HOMEPATH", profile.size() > 2 ? profile.substr(2) : "\\");
  Set(block, "APPDATA", profile + (xp ? "\\Application Data" : "\\AppData\\Roaming"));
  Set(block, "LOCALAPPDATA", profile + (xp ? "\\Local Settings\\Application Data" : "\\AppData\\Local"));
  // A user's TEMP is in the profile unless the user's environment says otherwise.
  const std::string userTemp = xp ? profile + "\\Local Settings\\Temp" : profile + "\\AppData\\Local\\Temp";

  AddKeyValues(block, HKEY_LOCAL_MACHINE, kSystemEnvironment);
  if (wow64) {
    Set(block, "PROCESSOR_ARCHITEW6432", EnvironmentValue(block, "PROCESSOR_ARCHITECTURE").value_or("AMD64"));
    Set(block, "PROCESSOR_ARCHITECTURE", "x86");
  }
  // LocalSystem's programs (services) get the system's environment only, so its TEMP is the
  // Windows folder's.
  if (!localSystem) {
    Set(block, "TEMP", userTemp);
    Set(block, "TMP", userTemp);
    AddKeyValues(block, HKEY_CURRENT_USER, kUserEnvironment);
  }
  return block;
}

}  // namespace files

namespace machine {

std::string ExpandSystemEnvironmentStrings(std::string_view text) {
  const Block block = files::MachineEnvironment(true);
  return ExpandIn(block, text);
}

}  // namespace machine

DWORD ExpandEnvironmentStrings(std::string_view source, std::string& destination) {
  std::optional<Block> machineBlock;
  // The process's own environment first, as Windows expands against the caller's block; the
  // machine's values stand for what a Windows logon would have put there.
  destination = files::ExpandWith(source, [&](std::string_view name) -> std::optional<std::string> {
    for (char** e = environ; e && *e; ++e) {
      const char* eq = std::strchr(*e, '=');
      if (eq && NamesEqual(std::string_view(*e, static_cast<std::size_t>(eq - *e)), name)) return std::string(eq + 1);
    }
    if (!machineBlock) machineBlock = files::MachineEnvironment();
    return files::EnvironmentValue(*machineBlock, name);
  });
  return static_cast<DWORD>(Utf8ToUtf16(destination).size() + 1);
}

}  // namespace win
