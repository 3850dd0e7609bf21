#pragma once
// Access tokens: the process token, thread tokens for impersonation, groups, privileges and
// elevation.
//
// The host user is the Windows user: root is LocalSystem with a full administrator's token;
// a member of the host's `sudo` group who is not root gets a filtered token in which
// Administrators is deny-only (elevation type limited); everybody else is a standard user.
// The process token follows the process's effective uid.
//
// Token handles are the machine's handles: close them with CloseHandle. Until every area's
// handles share one table, CloseHandle hands token handles to CloseTokenHandle below.
// GetCurrentProcess() is the pseudo handle -1 and GetCurrentThread() -2, as on Windows.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/WinTypes.h"
#include "Platform/security/SecurityDescriptor.h"
#include "Platform/security/Sid.h"

namespace win {

struct LUID {
  DWORD LowPart = 0;
  LONG HighPart = 0;
  bool operator==(const LUID&) const = default;
};

// Token access rights.
constexpr ACCESS_MASK TOKEN_ASSIGN_PRIMARY = 0x0001;
constexpr ACCESS_MASK TOKEN_DUPLICATE = 0x0002;
constexpr ACCESS_MASK TOKEN_IMPERSONATE = 0x0004;
constexpr ACCESS_MASK TOKEN_QUERY = 0x0008;
constexpr ACCESS_MASK TOKEN_QUERY_SOURCE = 0x0010;
constexpr ACCESS_MASK TOKEN_ADJUST_PRIVILEGES = 0x0020;
constexpr ACCESS_MASK TOKEN_ADJUST_GROUPS = 0x0040;
constexpr ACCESS_MASK TOKEN_ADJUST_DEFAULT = 0x0080;
constexpr ACCESS_MASK TOKEN_ADJUST_SESSIONID = 0x0100;
constexpr ACCESS_MASK TOKEN_ALL_ACCESS = 0x000F01FF;
constexpr ACCESS_MASK TOKEN_READ = 0x00020008;
constexpr ACCESS_MASK TOKEN_WRITE = 0x000200E0;
constexpr ACCESS_MASK TOKEN_EXECUTE = 0x00020000;

// Group attributes.
constexpr DWORD SE_GROUP_MANDATORY = 0x00000001;
constexpr DWORD SE_GROUP_ENABLED_BY_DEFAULT = 0x00000002;
constexpr DWORD SE_GROUP_ENABLED = 0x00000004;
constexpr DWORD SE_GROUP_OWNER = 0x00000008;
constexpr DWORD SE_GROUP_USE_FOR_DENY_ONLY = 0x00000010;
constexpr DWORD SE_GROUP_INTEGRITY = 0x00000020;
constexpr DWORD SE_GROUP_INTEGRITY_ENABLED = 0x00000040;
constexpr DWORD SE_GROUP_RESOURCE = 0x20000000;
constexpr DWORD SE_GROUP_LOGON_ID = 0xC0000000;

// Privilege attributes.
constexpr DWORD SE_PRIVILEGE_ENABLED_BY_DEFAULT = 0x00000001;
constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002;
constexpr DWORD SE_PRIVILEGE_REMOVED = 0x00000004;
constexpr DWORD SE_PRIVILEGE_USED_FOR_ACCESS = 0x80000000;

// Privilege names.
inline constexpr const char* SE_CREATE_TOKEN_NAME = "SeCreateTokenPrivilege";
inline constexpr const char* SE_ASSIGNPRIMARYTOKEN_NAME = "SeAssignPrimaryTokenPrivilege";
inline constexpr const char* SE_LOCK_MEMORY_NAME = "SeLockMemoryPrivilege";
inline constexpr const char* SE_INCREASE_QUOTA_NAME = "SeIncreaseQuotaPrivilege";
inline constexpr const char* SE_MACHINE_ACCOUNT_NAME = "SeMachineAccountPrivilege";
inline constexpr const char* SE_TCB_NAME = "SeTcbPrivilege";
inline constexpr const char* SE_SECURITY_NAME = "SeSecurityPrivilege";
inline constexpr const char* SE_TAKE_OWNERSHIP_NAME = "SeTakeOwnershipPrivilege";
inline constexpr const char* SE_LOAD_DRIVER_NAME = "SeLoadDriverPrivilege";
inline constexpr const char* SE_SYSTEM_PROFILE_NAME = "SeSystemProfilePrivilege";
inline constexpr const char* SE_SYSTEMTIME_NAME = "SeSystemtimePrivilege";
inline constexpr const char* SE_PROF_SINGLE_PROCESS_NAME = "SeProfileSingleProcessPrivilege";
inline constexpr const char* SE_INC_BASE_PRIORITY_NAME = "SeIncreaseBasePriorityPrivilege";
inline constexpr const char* SE_CREATE_PAGEFILE_NAME = "SeCreatePagefilePrivilege";
inline constexpr const char* SE_CREATE_PERMANENT_NAME = "SeCreatePermanentPrivilege";
inline constexpr const char* SE_BACKUP_NAME = "SeBackupPrivilege";
inline constexpr const char* SE_RESTORE_NAME = "SeRestorePrivilege";
inline constexpr const char* SE_SHUTDOWN_NAME = "SeShutdownPrivilege";
inline constexpr const char* SE_DEBUG_NAME = "SeDebugPrivilege";
inline constexpr const char* SE_AUDIT_NAME = "SeAuditPrivilege";
inline constexpr const char* SE_SYSTEM_ENVIRONMENT_NAME = "SeSystemEnvironmentPrivilege";
inline constexpr const char* SE_CHANGE_NOTIFY_NAME = "SeChangeNotifyPrivilege";
inline constexpr const char* SE_REMOTE_SHUTDOWN_NAME = "SeRemoteShutdownPrivilege";
inline constexpr const char* SE_UNDOCK_NAME = "SeUndockPrivilege";
inline constexpr const char* SE_SYNC_AGENT_NAME = "SeSyncAgentPrivilege";
inline constexpr const char* SE_ENABLE_DELEGATION_NAME = "SeEnableDelegationPrivilege";
inline constexpr const char* SE_MANAGE_VOLUME_NAME = "SeManageVolumePrivilege";
inline constexpr const char* SE_IMPERSONATE_NAME = "SeImpersonatePrivilege";
inline constexpr const char* SE_CREATE_GLOBAL_NAME = "SeCreateGlobalPrivilege";
inline constexpr const char* SE_TRUSTED_CREDMAN_ACCESS_NAME = "SeTrustedCredManAccessPrivilege";
inline constexpr const char* SE_RELABEL_NAME = "SeRelabelPrivilege";
inline constexpr const char* SE_INC_WORKING_SET_NAME = "SeIncreaseWorkingSetPrivilege";
inline constexpr const char* SE_TIME_ZONE_NAME = "SeTimeZonePrivilege";
inline constexpr const char* SE_CREATE_SYMBOLIC_LINK_NAME = "SeCreateSymbolicLinkPrivilege";

enum TOKEN_TYPE { TokenPrimary = 1, TokenImpersonation = 2 };

enum SECURITY_IMPERSONATION_LEVEL {
  SecurityAnonymous = 0,
  SecurityIdentification = 1,
  SecurityImpersonation = 2,
  SecurityDelegation = 3,
};

enum TOKEN_ELEVATION_TYPE {
  TokenElevationTypeDefault = 1,
  TokenElevationTypeFull = 2,
  TokenElevationTypeLimited = 3,
};

enum TOKEN_INFORMATION_CLASS {
  TokenUser = 1,
  TokenGroups = 2,
  TokenPrivileges = 3,
  TokenOwner = 4,
  TokenPrimaryGroup = 5,
  TokenDefaultDacl = 6,
  TokenSource = 7,
  TokenType = 8,
  TokenImpersonationLevel = 9,
  TokenStatistics = 10,
  TokenRestrictedSids = 11,
  TokenSessionId = 12,
  TokenGroupsAndPrivileges = 13,
  TokenSessionReference = 14,
  TokenSandBoxInert = 15,
  TokenAuditPolicy = 16,
  TokenOrigin = 17,
  TokenElevationType = 18,
  TokenLinkedToken = 19,
  TokenElevation = 20,
  TokenHasRestrictions = 21,
  TokenAccessInformation = 22,
  TokenVirtualizationAllowed = 23,
  TokenVirtualizationEnabled = 24,
  TokenIntegrityLevel = 25,
  TokenUIAccess = 26,
  TokenMandatoryPolicy = 27,
  TokenLogonSid = 28,
};

struct SID_AND_ATTRIBUTES {
  win::Sid Sid;
  DWORD Attributes = 0;
};
struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes = 0;
};
struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};
struct TOKEN_GROUPS {
  std::vector<SID_AND_ATTRIBUTES> Groups;
};
struct TOKEN_PRIVILEGES {
  std::vector<LUID_AND_ATTRIBUTES> Privileges;
};
struct TOKEN_OWNER {
  win::Sid Owner;
};
struct TOKEN_PRIMARY_GROUP {
  win::Sid PrimaryGroup;
};
struct TOKEN_DEFAULT_DACL {
  std::optional<Acl> DefaultDacl;
};
struct TOKEN_MANDATORY_LABEL {
  SID_AND_ATTRIBUTES Label;
};
struct TOKEN_ELEVATION {
  DWORD TokenIsElevated = 0;
};
struct TOKEN_LINKED_TOKEN {
  HANDLE LinkedToken = nullptr;  // a new handle, closed by the caller
};

bool OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token);
// ERROR_NO_TOKEN (1008) when the thread is not impersonating. `openAsSelf` checks the access
// against the process's identity instead of the thread's.
bool OpenThreadToken(HANDLE thread, DWORD desiredAccess, bool openAsSelf, HANDLE* token);
bool DuplicateTokenEx(HANDLE existingToken, DWORD desiredAccess, SECURITY_IMPERSONATION_LEVEL level,
                      TOKEN_TYPE type, HANDLE* newToken);

// The fixed-size classes, in Windows' buffer form: TokenType, TokenImpersonationLevel,
// TokenSessionId, TokenElevationType, TokenElevation, TokenHasRestrictions, TokenUIAccess,
// TokenVirtualizationAllowed, TokenVirtualizationEnabled (each a DWORD). A wrong length gives
// ERROR_BAD_LENGTH (24) with `*returnLength` set to the size needed. The classes that carry
// SIDs, ACLs or lists are read with the typed forms below; asking for one of them here gives
// ERROR_INVALID_PARAMETER. On an XP machine the elevation and integrity classes do not exist
// (ERROR_INVALID_PARAMETER), as on XP.
bool GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, void* information, DWORD length,
                         DWORD* returnLength);
bool GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, TOKEN_USER* information);
// TokenGroups, TokenRestrictedSids, TokenLogonSid.
bool GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, TOKEN_GROUPS* information);
bool GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, TOKEN_PRIVILEGES* information);
bool GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, TOKEN_OWNER* information);
bool GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, TOKEN_PRIMARY_GROUP* information);
bool GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, TOKEN_DEFAULT_DACL* information);
bool GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, TOKEN_MANDATORY_LABEL* information);
bool GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, TOKEN_LINKED_TOKEN* information);

// Impersonation of the calling thread.
bool ImpersonateSelf(SECURITY_IMPERSONATION_LEVEL level);
// `thread` null means the calling thread (the only thread this machine lets a caller set);
// a null `token` ends impersonation.
bool SetThreadToken(const HANDLE* thread, HANDLE token);
bool RevertToSelf();

// Membership as the access check sees it: a deny-only group is not a membership. A null
// token means the calling thread's impersonation token, else the process token. A primary
// token given explicitly gives ERROR_NO_IMPERSONATION_TOKEN (1309), as on Windows.
bool CheckTokenMembership(HANDLE token, const Sid& sid, bool* isMember);

// Whether the caller may do an administrator's thing: its token (the thread's impersonation
// token, else the process token) holds Administrators enabled. True for LocalSystem and an
// elevated administrator; false for a sudo member's filtered token, a standard user, and a
// thread that impersonates below SecurityImpersonation. The last error is left as it was, so a
// caller can refuse with its own error number.
bool IsUserAnAdmin();

// Enables or disables privileges the token holds. Succeeds when the call was carried out; the
// last error is then ERROR_NOT_ALL_ASSIGNED (1300) when some named privilege is not held, else
// ERROR_SUCCESS. `previousState` receives the former state of each privilege that changed, so
// that passing it back restores it. Needs TOKEN_ADJUST_PRIVILEGES (and TOKEN_QUERY for the
// previous state) on the handle.
bool AdjustTokenPrivileges(HANDLE token, bool disableAllPrivileges, const TOKEN_PRIVILEGES* newState,
                           TOKEN_PRIVILEGES* previousState);

// Privilege names and values. `systemName` empty, "." or this computer's name (with or
// without leading backslashes); another machine gives RPC_S_SERVER_UNAVAILABLE.
// An unknown name gives ERROR_NO_SUCH_PRIVILEGE (1313); rights such as SeServiceLogonRight are
// not privileges and are unknown here too.
bool LookupPrivilegeValue(std::string_view systemName, std::string_view name, LUID* luid);
bool LookupPrivilegeName(std::string_view systemName, const LUID& luid, std::string* name);
bool LookupPrivilegeDisplayName(std::string_view systemName, std::string_view name, std::string* displayName,
                                DWORD* languageId);

// --- Machine entry points for the other areas ------------------------------------------------

// A primary token for a host user, as a logon of that user would give (used when a service
// starts under an account and by the pipe server for a client's credentials).
bool OpenTokenForHostUser(unsigned uid, HANDLE* token);
// Makes the calling thread impersonate a host user at the given level; RevertToSelf ends it.
// This is what a named-pipe server's ImpersonateNamedPipeClient does with the peer's uid.
bool ImpersonateHostUser(unsigned uid, SECURITY_IMPERSONATION_LEVEL level = SecurityImpersonation);
// Makes the calling thread impersonate an account this computer keeps itself (Administrator,
// Guest or a machine-only user: no host user stands behind it) as a network logon of it gives:
// its SID, the groups the account store gives it by SID, and only the privileges the LSA grants
// it or those groups. Its host identity is the unprivileged nobody (uid 65534), so acting as such
// an account never gains a right on the host. RevertToSelf ends it. ERROR_NO_SUCH_USER when
// `account` names no such account of this computer; ERROR_PRIVILEGE_NOT_HELD when the process
// may not impersonate (no SeImpersonatePrivilege): it has proved no password.
bool ImpersonateKeptAccount(const Sid& account, SECURITY_IMPERSONATION_LEVEL level = SecurityImpersonation);

// Token handles: whether a handle is one, and closing it (false with ERROR_INVALID_HANDLE for
// any other value).
bool IsTokenHandle(HANDLE handle);
bool CloseTokenHandle(HANDLE handle);

}  // namespace win
