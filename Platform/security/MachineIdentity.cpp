// The machine's identity as the security area needs it: machine SID, computer name, version.
// Reads the machine's settings when the registry area is built in; without it, a stand-in that
// is stable for the host (from /etc/machine-id and the host name).
#include <fstream>
#include <string>

#include <unistd.h>

#include "Platform/core/Strings.h"
#include "Platform/security/SecurityInternal.h"

#if ZELVO_HAVE_MACHINEINFO
#include <filesystem>
#include <mutex>

#include "Platform/core/MachineFolder.h"
#include "Platform/registry/MachineInfo.h"
#endif

namespace win::security_detail {

namespace {

#if !ZELVO_HAVE_MACHINEINFO
std::string StandInMachineSid() {
  std::string id;
  std::ifstream in("/etc/machine-id");
  std::getline(in, id);
  // FNV-1a over the id, spread over the three sub-authorities a machine SID has.
  std::uint64_t h = 1469598103934665603ull;
  DWORD parts[3];
  for (int i = 0; i < 3; ++i) {
    for (char c : id) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    h = (h ^ static_cast<std::uint64_t>(i)) * 1099511628211ull;
    parts[i] = static_cast<DWORD>(h >> 16);
  }
  return "S-1-5-21-" + std::to_string(parts[0]) + "-" + std::to_string(parts[1]) + "-" + std::to_string(parts[2]);
}
#endif

}  // namespace

#if ZELVO_HAVE_MACHINEINFO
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

#else

Sid MachineSid() {
  static const std::string text = StandInMachineSid();
  auto sid = SidFromString(text);
  return sid ? *sid : Sid(SECURITY_NT_AUTHORITY, {SECURITY_NT_NON_UNIQUE, 0, 0, 0});
}

std::string ComputerName() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || !host[0]) return "ZELVO-PC";
  std::string name = host;
  name = name.substr(0, name.find('.'));
  return UpcaseName(name.substr(0, 15));
}

bool MachineIsXp() { return false; }

#endif

bool IsLocalSystemName(std::string_view systemName) {
  while (!systemName.empty() && systemName.front() == '\\') systemName.remove_prefix(1);
  return systemName.empty() || systemName == "." || NamesEqual(systemName, ComputerName()) ||
         NamesEqual(systemName, "localhost");
}

}  // namespace win::security_detail
