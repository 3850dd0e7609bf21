#pragma once
// Shared internals of the security area; not part of its interface.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/WinError.h"
#include "Platform/core/WinTypes.h"
#include "Platform/security/AccessCheck.h"
#include "Platform/security/Accounts.h"
#include "Platform/security/Sid.h"
#include "Platform/security/Token.h"

#include <memory>
#include <mutex>

namespace win::security_detail {

// Sets the last error and answers false, as a failing call does.
inline bool Fail(DWORD error) {
  SetLastError(error);
  return false;
}

// A well-known account: its SID, English name, domain and use.
struct WellKnownAccount {
  Sid sid;
  const char* name;
  const char* domain;
  SID_NAME_USE use;
};
const std::vector<WellKnownAccount>& WellKnownAccounts();

// The machine's identity, from the machine's settings (or a stand-in until they exist).
Sid MachineSid();
std::string ComputerName();
bool MachineIsXp();

// The computer an account lookup or a policy acts on: this machine or a computer of the
// network its settings name (Platform/registry/MachineInfo.h).
struct Computer {
  bool local = true;
  std::string name;       // its computer name, which is also its accounts' domain
  Sid machineSid;         // the SID of its accounts' domain
  std::string folder;     // its machine folder
  std::string domain;     // the domain it controls; empty for a workgroup computer
};
// The computer `systemName` reaches (empty, ".", "localhost" or a computer's name, with or
// without leading backslashes); nullopt when none does.
std::optional<Computer> ComputerForSystemName(std::string_view systemName);
// Whether `systemName` reaches a computer; this one (empty or ".") is known without reading
// its identity, so a lookup the same on every computer costs no registry read.
bool SystemNameReachable(std::string_view systemName);

// Host accounts (HostAccounts.cpp): the host's user database, read only.
unsigned HostEffectiveUid();
bool HostUserExists(unsigned uid);
std::optional<std::string> HostUserName(unsigned uid);
std::optional<unsigned> HostUidByName(std::string_view name);  // Windows-style: any case
bool HostUserInSudoGroup(unsigned uid);
// Tests name the members of the host's sudo group instead of reading it (nullopt: read it).
void SetSudoMembersForTest(std::optional<std::vector<unsigned>> uids);
// Token handles open in the process, so tests can see that callers close what they open.
std::size_t OpenTokenHandleCount();

// A token object. Handles and thread assignments share it, as Windows shares a token object:
// privileges adjusted through one handle show through every other.
//
// What depends on the machine's Windows version (the privileges only Vista and later have, the
// session of a user's logon, the integrity label among the groups) is settled the first time one
// of those is asked for: a logon token starts as a later version's, and on XP loses the later
// privileges and its session becomes 0. A check that cannot depend on the version (a membership,
// an access check, a privilege every version has) so never reads the SOFTWARE hive that holds it.
struct TokenObject {
  mutable std::mutex mu;  // guards `privileges`, `sessionId` and `xp`, the parts that change
  TOKEN_TYPE type = TokenPrimary;
  SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
  unsigned uid = 0;
  bool full = false;  // the elevated one of an administrator's two tokens
  Sid user;
  std::vector<SID_AND_ATTRIBUTES> groups;  // without the label: GroupsWithLabel adds it where it belongs
  mutable std::vector<LUID_AND_ATTRIBUTES> privileges;
  Sid owner;
  Sid primaryGroup;
  std::optional<Acl> defaultDacl;
  TOKEN_ELEVATION_TYPE elevationType = TokenElevationTypeDefault;
  bool elevated = false;
  mutable DWORD sessionId = 0;
  Sid logonSid;
  Sid label;
  mutable std::optional<bool> xp;  // the version the token answers for, once settled

  std::shared_ptr<TokenObject> Clone() const;
  // The token holds `sid` as its user or as an enabled group; with `forDeny`, deny-only groups
  // count too (deny entries apply to them).
  bool HasSid(const Sid& sid, bool forDeny) const;
  bool PrivilegeEnabled(DWORD luid) const;
  bool CanBeOwner(const Sid& sid) const;
  // Settles the version-dependent parts (reading the machine's version when still open) and
  // answers whether the token is an XP machine's.
  bool IsXp() const;
  DWORD SessionId() const;
  std::vector<SID_AND_ATTRIBUTES> GroupsWithLabel() const;
};
// Whether a privilege exists only from Vista on.
bool PrivilegeIsVistaOnly(DWORD luid);

// While one lives on a thread, the registry keys that thread opens are the machine's own reads
// (its identity and settings while a token is built, say): they are not checked against a
// token, which could not be had without them.
class MachineOwnReads {
 public:
  MachineOwnReads();
  ~MachineOwnReads();
  MachineOwnReads(const MachineOwnReads&) = delete;
  MachineOwnReads& operator=(const MachineOwnReads&) = delete;
  static bool Active();
};

// The primary token a logon of host user `uid` gives (for a sudo member, the filtered one).
std::shared_ptr<TokenObject> LogonToken(unsigned uid);
// The calling thread's effective token: its impersonation token, else the process token.
std::shared_ptr<TokenObject> EffectiveToken();
std::shared_ptr<TokenObject> ThreadImpersonationToken();
// The same, with the process token kept by the thread between calls: it is taken anew only when
// the process's user ids change or `machine` (the registry's number for the machine it serves)
// moves. An impersonation token is used as it stands, so impersonating and reverting show at
// once.
std::shared_ptr<TokenObject> CallerToken(std::uint64_t machine);
// AccessCheckForCurrentThread's check made with `token` as the caller's.
DWORD AccessCheckForCaller(const TokenObject& token, std::span<const BYTE> securityDescriptor, ACCESS_MASK desiredAccess,
                           const GENERIC_MAPPING& mapping, ACCESS_MASK* grantedAccess);
// The token behind a handle, when the handle carries every right in `needed`; else null with
// the error (ERROR_INVALID_HANDLE, ERROR_ACCESS_DENIED) set as last error.
std::shared_ptr<TokenObject> TokenFromHandle(HANDLE handle, ACCESS_MASK needed);

// LSA account rights (LsaStore.cpp): SID text to the rights it holds, in grant order.
using AccountRightsTable = std::map<std::string, std::vector<std::string>>;
enum class StoreResult { Ok, Corrupt, Denied, Failed };
// The table, or Windows' defaults when the machine never changed it.
StoreResult LoadAccountRights(const std::string& machineFolder, AccountRightsTable* table);
// Loads, changes and (when `change` answers true) writes the table, under the store's lock.
StoreResult UpdateAccountRights(const std::string& machineFolder,
                                const std::function<bool(AccountRightsTable&)>& change);
// A privilege or logon right as the machine spells it; empty for an unknown name (Lsa.cpp).
std::string CanonicalAccountRightName(std::string_view name);

constexpr DWORD kSeSecurityPrivilege = 8;
constexpr DWORD kSeTakeOwnershipPrivilege = 9;
constexpr DWORD kSeRestorePrivilege = 18;
constexpr DWORD kSeImpersonatePrivilege = 29;

}  // namespace win::security_detail
