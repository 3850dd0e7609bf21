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

namespace {

// The machine's identity, each part read the first time it is asked for and kept per machine
// folder: tokens are built often and a root token needs only the version, so a program that
// never asks for the SID or the name never opens the hives that hold them; and a registry that
// checks access through this area must not be asked again while it answers.
struct Identity {
  std::filesystem::path folder;
  std::optional<Sid> sid;
  std::optional<std::string> computerName;
  std::optional<bool> xp;
};

// Made on first use: a static initializer elsewhere may already ask for a part.
struct IdentityCache {
  std::mutex mutex;
  Identity identity;
};
IdentityCache& TheIdentity() {
  static IdentityCache cache;
  return cache;
}
thread_local bool t_readingIdentity = false;

template <typename T, typename Read>
T IdentityPart(std::optional<T> Identity::*part, const T& whileReading, Read read) {
  IdentityCache& cache = TheIdentity();
  std::filesystem::path folder = win::machine::Folder();
  {
    std::lock_guard lock(cache.mutex);
    if (cache.identity.folder != folder) cache.identity = Identity{folder, {}, {}, {}};
    else if (auto const& known = cache.identity.*part) return *known;
  }
  if (t_readingIdentity) return whileReading;
  t_readingIdentity = true;
  T value = read();
  t_readingIdentity = false;
  std::lock_guard lock(cache.mutex);
  if (cache.identity.folder == folder) cache.identity.*part = value;
  return value;
}

Sid NonUniqueSid() { return Sid(SECURITY_NT_AUTHORITY, {SECURITY_NT_NON_UNIQUE, 0, 0, 0}); }

}  // namespace

Sid MachineSid() {
  return IdentityPart(&Identity::sid, NonUniqueSid(), [] {
    auto sid = SidFromString(win::machine::MachineSid());
    return sid ? *sid : NonUniqueSid();
  });
}

std::string ComputerName() {
  return IdentityPart(&Identity::computerName, std::string("ZELVO-PC"), [] { return win::machine::ComputerName(); });
}

bool MachineIsXp() {
  return IdentityPart(&Identity::xp, false,
                      [] { return win::machine::GetWindowsVersion() == win::machine::WindowsVersion::XP; });
}

bool SystemNameReachable(std::string_view systemName) {
  std::string_view bare = systemName;
  while (!bare.empty() && bare.front() == '\\') bare.remove_prefix(1);
  return bare.empty() || bare == "." || ComputerForSystemName(systemName).has_value();
}

std::optional<Computer> ComputerForSystemName(std::string_view systemName) {
  // This computer is known from its cached identity: lookups are frequent, and a registry
  // that checks access through this area must not be asked again while it answers.
  std::string_view bare = systemName;
  while (!bare.empty() && bare.front() == '\\') bare.remove_prefix(1);
  Computer c;
  if (bare.empty() || bare == "." || NamesEqual(bare, "localhost") || NamesEqual(bare, ComputerName())) {
    c.name = ComputerName();
    c.machineSid = MachineSid();
    c.folder = win::machine::Folder().string();
    return c;
  }
  win::machine::NetworkComputer found;
  if (win::machine::ComputerForServer(systemName, &found) != ERROR_SUCCESS) return std::nullopt;
  c.local = found.local;
  c.folder = found.folder.string();
  c.domain = found.domain;
  if (found.local) {
    c.name = ComputerName();
    c.machineSid = MachineSid();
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
