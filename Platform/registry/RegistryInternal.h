#pragma once
// What the registry's own parts (machine creation, .reg files, reports) share; not for callers
// above the machine.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Platform/registry/Registry.h"

namespace win::reg {

// Runs `fn` with every hive it writes held in one write transaction: when `fn` returns an
// error, nothing it wrote stays; otherwise each touched hive commits.
LONG RunInTransaction(const std::function<LONG()>& fn);

struct HiveSummary {
  std::string name;  // as the registry shows it: "HKEY_LOCAL_MACHINE\SOFTWARE"
  std::filesystem::path file;
  std::int64_t keys = 0;
  std::int64_t values = 0;
};
// Every hive file of the machine, with its counts.
std::vector<HiveSummary> HiveSummaries();

// Every value of the key in one call, in RegEnumValue's order: what enumerating it index by index
// gives, without finding the key and its hive again for each value. For the machine's own stores
// that load a key whole (the service database). The key needs KEY_QUERY_VALUE, as for
// RegEnumValue; a root key has no values.
struct ValueEntry {
  std::string name;
  DWORD type = 0;
  std::vector<BYTE> data;
};
LONG EnumValues(HKEY key, std::vector<ValueEntry>* values);

// A stamp of the hive that holds `key` (Hive::CommitStamp): it moves with every commit any
// process makes to that hive. Taken before a cache reads what it keeps, an equal stamp later
// means the hive holds the same; ERROR_BUSY while this process's write transaction on the hive
// is open, when nothing may be kept. A root key has no hive (ERROR_INVALID_PARAMETER).
LONG HiveStamp(HKEY key, std::uint64_t* stamp);

// Moves each time the registry starts serving another machine: its folder changed, the store was
// reset, or this is a child after fork(). The key check keeps the caller's token while it stays.
std::uint64_t MachineServed();

// Whether the calling thread's token has SeRestorePrivilege enabled, which RegLoadKey and
// RegUnLoadKey need; the security area, which keeps the tokens, installs it.
using RestorePrivilegeCheck = bool (*)();
void SetRestorePrivilegeCheck(RestorePrivilegeCheck check);

// Closes every hive and forgets every open key, so the next call sees the machine that
// win::machine::Folder() names now.
void ResetStore();

// While it lives, registry calls of this thread go to the machine being built in `folder`
// (without making sure of the default machine), HKEY_CURRENT_USER is the template every new
// user's hive is copied from, and no view redirection applies.
class BuildScope {
 public:
  explicit BuildScope(const std::filesystem::path& folder);
  ~BuildScope();
  BuildScope(const BuildScope&) = delete;
  BuildScope& operator=(const BuildScope&) = delete;
};

// Hive files below the machine folder.
inline constexpr const char* kRegistryDir = "registry";
inline constexpr const char* kUserTemplateHive = "DefaultUser.db";
inline constexpr const char* kDefaultUserHive = "DEFAULT.db";
inline constexpr const char* kUsersDir = "users";
// What the registry's owner publishes for other accounts: read-only copies of the machine hives
// other accounts may read, and the machine SID (SAM itself is the owner's alone).
inline constexpr const char* kPublicDir = "public";
inline constexpr const char* kMachineSidFile = "MachineSid";
inline constexpr const char* kSharedHives[5] = {"HARDWARE.db", "SOFTWARE.db", "SYSTEM.db", "DEFAULT.db",
                                                 "DefaultUser.db"};

// Brings the registry folder `registry` to what its owner keeps: published copies of the shared
// hives and the machine SID, hive files and journals private (0600), `public/` 0755 and
// `users/` 1777. Run by the owner when a machine is built and when it first opens a machine
// made before any of this. Does nothing for anyone else.
DWORD SealRegistry(const std::filesystem::path& registry);
extern const char* const kMachineHives[5];  // HARDWARE, SAM, SECURITY, SOFTWARE, SYSTEM

// The machine's bitness as the registry's view rules see it (cached; dropped by ResetStore
// and by InvalidateSettings).
bool MachineIs64Bit();
// Makes the hive of account `uid` (users/<SID>.db, the account's, 0600) from the default user's
// when it is missing. Root may for any account; another account only for itself.
DWORD EnsureUserHive(unsigned uid);
// Makes HKLM\SYSTEM\CurrentControlSet, the link to the control set Select names.
DWORD CreateControlSetLink();
void InvalidateSettings();

}  // namespace win::reg
