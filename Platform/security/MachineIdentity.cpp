// The machine's identity as the security area needs it: machine SID, computer name, version,
// read from the machine's settings.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/core/MachineFolder.h"
#include "Platform/core/Strings.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/security/SecurityInternal.h"

namespace win::security_detail {

// The machine's identity, read once per machine folder: tokens are built often, and a registry
// that checks access through this area must not be asked again while it answers.
struct Identity {
  std::filesystem::path folder;
  Sid sid;
  std::string computerName;
  bool xp = false;
};

Identity ReadIdentity() {
  static std::mutex mutex;
  static std::optional<Identity> cached;
  static thread_local bool reading = false;
  std::filesystem::path folder = win::machine::Folder();
  {
    std::lock_guard lock(mutex);
    if (cached && cached->folder == folder) return *cached;
  }
  if (reading) return Identity{folder, Sid(SECURITY_NT_AUTHORITY, {SECURITY_NT_NON_UNIQUE, 0, 0, 0}), "ZELVO-PC", false};
  reading = true;
  Identity id;
  id.folder = folder;
  auto sid = SidFromString(win::machine::MachineSid());
  id.sid = sid ? *sid : Sid(SECURITY_NT_AUTHORITY, {SECURITY_NT_NON_UNIQUE, 0, 0, 0});
  id.computerName = win::machine::ComputerName();
  id.xp = win::machine::GetWindowsVersion() == win::machine::WindowsVersion::XP;
  reading = false;
  std::lock_guard lock(mutex);
  cached = id;
  return id;
}

Sid MachineSid() { return ReadIdentity().sid; }
std::string ComputerName() { return ReadIdentity().computerName; }
bool MachineIsXp() { return ReadIdentity().xp; }

bool IsLocalSystemName(std::string_view systemName) {
  while (!systemName.empty() && systemName.front() == '\\') systemName.remove_prefix(1);
  return systemName.empty() || systemName == "." || NamesEqual(systemName, ComputerName()) ||
         NamesEqual(systemName, "localhost");
}

}  // namespace win::security_detail
