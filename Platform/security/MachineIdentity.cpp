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

std::optional<Computer> ComputerForSystemName(std::string_view systemName) {
  // This computer is known from its cached identity: lookups are frequent, and a registry
  // that checks access through this area must not be asked again while it answers.
  Identity const id = ReadIdentity();
  std::string_view bare = systemName;
  while (!bare.empty() && bare.front() == '\\') bare.remove_prefix(1);
  Computer c;
  if (bare.empty() || bare == "." || NamesEqual(bare, "localhost") || NamesEqual(bare, id.computerName)) {
    c.name = id.computerName;
    c.machineSid = id.sid;
    c.folder = id.folder.string();
    return c;
  }
  win::machine::NetworkComputer found;
  if (win::machine::ComputerForServer(systemName, &found) != ERROR_SUCCESS) return std::nullopt;
  c.local = found.local;
  c.folder = found.folder.string();
  c.domain = found.domain;
  if (found.local) {
    c.name = id.computerName;
    c.machineSid = id.sid;
    return c;
  }
  // Another computer's SID is what its owner publishes; one that publishes none is not reached.
  auto sid = SidFromString(win::machine::MachineSidOf(found.folder));
  if (!sid) return std::nullopt;
  c.name = found.name;
  c.machineSid = *sid;
  return c;
}

}  // namespace win::security_detail
