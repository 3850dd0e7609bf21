#pragma once
// The LAN Manager calls (netapi32) of a stand-alone workgroup computer.
//
// The machine is a workstation in the workgroup "WORKGROUP": no browser service. Accounts are
// the security area's: host users are local users of this computer (RID 1000 + uid), root is
// LocalSystem, Administrator and Guest exist, and the global groups are "None" and those the
// computer keeps. Server names: empty, ".", "localhost" or this computer's name (with or without
// leading backslashes) mean this machine; a computer of the network the machine's settings name
// (MachineInfo.h) answers with its own accounts (no host users: they log on to this computer);
// any other name answers ERROR_BAD_NETPATH.
//
// Calls return their status (NET_API_STATUS) and leave the last error alone, as on Windows.
// Results come in a buffer the call allocates: `*bufptr` points at the first of `*entriesread`
// records of the level's type (strings UTF-8); NetApiBufferFree releases it. Enumerations keep
// Windows' paging: the preferred length counts the bytes the records would take in a 32-bit
// program (pointers and DWORDs 4 bytes, strings UTF-16 with their terminator, SIDs whole);
// each call gives at least one record; when more remain it answers ERROR_MORE_DATA and sets
// the resume handle, which is 0 again after the last page; `*totalentries` counts the records
// from the resume position on.
//
// The machine never writes the host's account files. Accounts and local groups the computer
// keeps itself can be changed (below), the server's shares and settings and the computer's
// domain membership (below); every other change (messages) is refused: ERROR_ACCESS_DENIED for a caller who is not an
// elevated administrator, ERROR_NOT_SUPPORTED for one who is.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "Platform/core/WinTypes.h"
#include "Platform/security/Accounts.h"
#include "Platform/security/Sid.h"

namespace win {

using NET_API_STATUS = DWORD;
using LPBYTE = BYTE*;
using BOOL = int;

constexpr NET_API_STATUS NERR_Success = 0;
constexpr DWORD MAX_PREFERRED_LENGTH = 0xFFFFFFFFu;

// NetUserEnum filter.
constexpr DWORD FILTER_TEMP_DUPLICATE_ACCOUNT = 0x0001;
constexpr DWORD FILTER_NORMAL_ACCOUNT = 0x0002;
constexpr DWORD FILTER_INTERDOMAIN_TRUST_ACCOUNT = 0x0008;
constexpr DWORD FILTER_WORKSTATION_TRUST_ACCOUNT = 0x0010;
constexpr DWORD FILTER_SERVER_TRUST_ACCOUNT = 0x0020;

// User flags and privilege levels.
constexpr DWORD UF_SCRIPT = 0x0001;
constexpr DWORD UF_ACCOUNTDISABLE = 0x0002;
constexpr DWORD UF_HOMEDIR_REQUIRED = 0x0008;
constexpr DWORD UF_LOCKOUT = 0x0010;
constexpr DWORD UF_PASSWD_NOTREQD = 0x0020;
constexpr DWORD UF_PASSWD_CANT_CHANGE = 0x0040;
constexpr DWORD UF_NORMAL_ACCOUNT = 0x0200;
constexpr DWORD UF_DONT_EXPIRE_PASSWD = 0x10000;
constexpr DWORD USER_PRIV_GUEST = 0;
constexpr DWORD USER_PRIV_USER = 1;
constexpr DWORD USER_PRIV_ADMIN = 2;
constexpr DWORD TIMEQ_FOREVER = 0xFFFFFFFFu;
constexpr DWORD USER_MAXSTORAGE_UNLIMITED = 0xFFFFFFFFu;
constexpr DWORD UNITS_PER_WEEK = 168;

constexpr DWORD PLATFORM_ID_NT = 500;
constexpr DWORD SV_TYPE_ALL = 0xFFFFFFFFu;
constexpr DWORD SV_TYPE_DOMAIN_ENUM = 0x80000000u;
constexpr DWORD LG_INCLUDE_INDIRECT = 0x0001;

struct USER_INFO_0 {
  std::string usri0_name;
};

// Level 1, also what NetUserAdd takes at level 1.
struct USER_INFO_1 {
  std::string usri1_name;
  std::string usri1_password;  // never given out; a new account's password on NetUserAdd
  DWORD usri1_password_age = 0;
  DWORD usri1_priv = USER_PRIV_USER;
  std::string usri1_home_dir;
  std::string usri1_comment;
  DWORD usri1_flags = UF_SCRIPT;
  std::string usri1_script_path;
};

struct USER_INFO_2 {
  std::string usri2_name;
  std::string usri2_password;  // never given out
  DWORD usri2_password_age = 0;
  DWORD usri2_priv = USER_PRIV_USER;
  std::string usri2_home_dir;
  std::string usri2_comment;
  DWORD usri2_flags = 0;
  std::string usri2_script_path;
  DWORD usri2_auth_flags = 0;
  std::string usri2_full_name;
  std::string usri2_usr_comment;
  std::string usri2_parms;
  std::string usri2_workstations;
  DWORD usri2_last_logon = 0;  // seconds since 1970 (UTC); 0 when unknown
  DWORD usri2_last_logoff = 0;
  DWORD usri2_acct_expires = TIMEQ_FOREVER;
  DWORD usri2_max_storage = USER_MAXSTORAGE_UNLIMITED;
  DWORD usri2_units_per_week = UNITS_PER_WEEK;
  bool usri2_logon_hours_all = true;  // no logon hours restriction (a null logon_hours)
  DWORD usri2_bad_pw_count = 0;
  DWORD usri2_num_logons = 0;
  std::string usri2_logon_server;
  DWORD usri2_country_code = 0;
  DWORD usri2_code_page = 0;
  // The weekly logon hours, 21 bytes (bit H mod 8 of byte 3 * day + H / 8, from Sunday 00:00
  // UTC); an account without a restriction reads as every hour allowed (21 x 0xFF).
  std::vector<BYTE> usri2_logon_hours = std::vector<BYTE>(21, 0xFF);
};

// Levels 3 and 4: level 2 and what only an administrator reads. Level 3 names the account by
// its RID, level 4 by its SID.
struct USER_INFO_3 : USER_INFO_2 {
  DWORD usri3_user_id = 0;
  DWORD usri3_primary_group_id = DOMAIN_GROUP_RID_USERS;
  std::string usri3_profile;
  std::string usri3_home_dir_drive;
  DWORD usri3_password_expired = 0;
};
struct USER_INFO_4 : USER_INFO_3 {
  Sid usri4_user_sid;
};

// Levels 10 and 11: what every account may read.
struct USER_INFO_10 {
  std::string usri10_name;
  std::string usri10_comment;
  std::string usri10_usr_comment;
  std::string usri10_full_name;
};
struct USER_INFO_11 {
  std::string usri11_name;
  std::string usri11_comment;
  std::string usri11_usr_comment;
  std::string usri11_full_name;
  DWORD usri11_priv = USER_PRIV_USER;
  DWORD usri11_auth_flags = 0;
  DWORD usri11_password_age = 0;
  std::string usri11_home_dir;
  std::string usri11_parms;
  DWORD usri11_last_logon = 0;
  DWORD usri11_last_logoff = 0;
  DWORD usri11_bad_pw_count = 0;
  DWORD usri11_num_logons = 0;
  std::string usri11_logon_server;
  DWORD usri11_country_code = 0;
  std::string usri11_workstations;
  DWORD usri11_max_storage = USER_MAXSTORAGE_UNLIMITED;
  DWORD usri11_units_per_week = UNITS_PER_WEEK;
  std::vector<BYTE> usri11_logon_hours = std::vector<BYTE>(21, 0xFF);
  DWORD usri11_code_page = 0;
};
struct USER_INFO_20 {
  std::string usri20_name;
  std::string usri20_full_name;
  std::string usri20_comment;
  DWORD usri20_flags = 0;
  DWORD usri20_user_id = 0;
};
struct USER_INFO_23 {
  std::string usri23_name;
  std::string usri23_full_name;
  std::string usri23_comment;
  DWORD usri23_flags = 0;
  Sid usri23_user_sid;
};

// Level 11's record of what a level 3 record holds (the two name the same fields differently).
USER_INFO_11 UserInfo11Of(const USER_INFO_3& record);

// NetUserSetInfo's single-field levels: 1003 password, 1006 home folder, 1007 comment,
// 1008 flags, 1009 script path, 1011 full name, 1012 user comment, 1014 workstations,
// 1017 expiry, 1024 country code, 1025 code page, 1051 primary group, 1052 profile,
// 1053 home drive take the record of that one field; 1020 the logon hours.
struct USER_INFO_TEXT {
  std::string value;
};
struct USER_INFO_NUMBER {
  DWORD value = 0;
};
struct USER_INFO_1020 {
  DWORD usri1020_units_per_week = UNITS_PER_WEEK;
  std::vector<BYTE> usri1020_logon_hours;  // 21 bytes
};

// The account policy: level 0 (passwords), level 3 (lockout; durations in seconds).
struct USER_MODALS_INFO_0 {
  DWORD usrmod0_min_passwd_len = 0;
  DWORD usrmod0_max_passwd_age = 0;
  DWORD usrmod0_min_passwd_age = 0;
  DWORD usrmod0_force_logoff = TIMEQ_FOREVER;
  DWORD usrmod0_password_hist_len = 0;
};
struct USER_MODALS_INFO_3 {
  DWORD usrmod3_lockout_duration = 0;
  DWORD usrmod3_lockout_observation_window = 0;
  DWORD usrmod3_lockout_threshold = 0;
};

// Level 1: the computer's role and its primary domain controller; level 2: its account domain.
constexpr DWORD UAS_ROLE_STANDALONE = 0;
constexpr DWORD UAS_ROLE_MEMBER = 1;
constexpr DWORD UAS_ROLE_BACKUP = 2;
constexpr DWORD UAS_ROLE_PRIMARY = 3;
struct USER_MODALS_INFO_1 {
  DWORD usrmod1_role = UAS_ROLE_STANDALONE;
  std::string usrmod1_primary;
};
struct USER_MODALS_INFO_2 {
  std::string usrmod2_domain_name;
  Sid usrmod2_domain_id;
};
// Levels 1001 to 1005: one field of level 0 each (minimum length, maximum age, minimum age,
// forced logoff, history length).
struct USER_MODALS_INFO_1001 {
  DWORD usrmod1001_min_passwd_len = 0;
};
struct USER_MODALS_INFO_1002 {
  DWORD usrmod1002_max_passwd_age = 0;
};
struct USER_MODALS_INFO_1003 {
  DWORD usrmod1003_min_passwd_age = 0;
};
struct USER_MODALS_INFO_1004 {
  DWORD usrmod1004_force_logoff = 0;
};
struct USER_MODALS_INFO_1005 {
  DWORD usrmod1005_password_hist_len = 0;
};
// The longest minimum length and history Windows accepts.
constexpr DWORD LM20_PWLEN = 14;
constexpr DWORD DEF_MAX_PWHIST = 24;
constexpr DWORD MODALS_MIN_PASSWD_LEN_PARMNUM = 1;
constexpr DWORD MODALS_MAX_PASSWD_AGE_PARMNUM = 2;
constexpr DWORD MODALS_MIN_PASSWD_AGE_PARMNUM = 3;
constexpr DWORD MODALS_PASSWD_HIST_LEN_PARMNUM = 5;

struct LOCALGROUP_INFO_0 {
  std::string lgrpi0_name;
};
struct LOCALGROUP_INFO_1 {
  std::string lgrpi1_name;
  std::string lgrpi1_comment;
};

struct LOCALGROUP_MEMBERS_INFO_0 {
  Sid lgrmi0_sid;
};
struct LOCALGROUP_MEMBERS_INFO_1 {
  Sid lgrmi1_sid;
  SID_NAME_USE lgrmi1_sidusage = SidTypeUnknown;
  std::string lgrmi1_name;
};
struct LOCALGROUP_MEMBERS_INFO_2 {
  Sid lgrmi2_sid;
  SID_NAME_USE lgrmi2_sidusage = SidTypeUnknown;
  std::string lgrmi2_domainandname;
};
struct LOCALGROUP_MEMBERS_INFO_3 {
  std::string lgrmi3_domainandname;
};

struct LOCALGROUP_USERS_INFO_0 {
  std::string lgrui0_name;
};

struct GROUP_INFO_0 {
  std::string grpi0_name;
};
struct GROUP_INFO_1 {
  std::string grpi1_name;
  std::string grpi1_comment;
};
struct GROUP_INFO_2 {
  std::string grpi2_name;
  std::string grpi2_comment;
  DWORD grpi2_group_id = 0;
  DWORD grpi2_attributes = 0;
};
struct GROUP_INFO_1002 {
  std::string grpi1002_comment;
};
struct GROUP_USERS_INFO_0 {
  std::string grui0_name;
};

struct SERVER_INFO_100 {
  DWORD sv100_platform_id = PLATFORM_ID_NT;
  std::string sv100_name;
};

struct SERVER_INFO_101 {
  DWORD sv101_platform_id = PLATFORM_ID_NT;
  std::string sv101_name;
  DWORD sv101_version_major = 0;
  DWORD sv101_version_minor = 0;
  DWORD sv101_type = 0;
  std::string sv101_comment;
};
struct SERVER_INFO_102 {
  DWORD sv102_platform_id = PLATFORM_ID_NT;
  std::string sv102_name;
  DWORD sv102_version_major = 0;
  DWORD sv102_version_minor = 0;
  DWORD sv102_type = 0;
  std::string sv102_comment;
  DWORD sv102_users = 0;
  LONG sv102_disc = 0;  // minutes of idleness before a session is ended; -1: never
  BOOL sv102_hidden = 0;
  DWORD sv102_announce = 0;
  DWORD sv102_anndelta = 0;
  DWORD sv102_licenses = 0;
  std::string sv102_userpath;
};

struct WKSTA_INFO_100 {
  DWORD wki100_platform_id = PLATFORM_ID_NT;
  std::string wki100_computername;
  std::string wki100_langroup;
  DWORD wki100_ver_major = 0;
  DWORD wki100_ver_minor = 0;
};

struct WKSTA_INFO_102 {
  DWORD wki102_platform_id = PLATFORM_ID_NT;
  std::string wki102_computername;
  std::string wki102_langroup;
  DWORD wki102_ver_major = 0;
  DWORD wki102_ver_minor = 0;
  std::string wki102_lanroot;
  DWORD wki102_logged_on_users = 0;
};

struct WKSTA_USER_INFO_0 {
  std::string wkui0_username;
};
struct WKSTA_USER_INFO_1 {
  std::string wkui1_username;
  std::string wkui1_logon_domain;
  std::string wkui1_oth_domains;
  std::string wkui1_logon_server;
};

// NetQueryDisplayInformation levels 1 (users), 2 (machine accounts), 3 (global groups).
struct NET_DISPLAY_USER {
  std::string usri1_name;
  std::string usri1_comment;
  DWORD usri1_flags = 0;
  std::string usri1_full_name;
  DWORD usri1_user_id = 0;
  DWORD usri1_next_index = 0;
};
struct NET_DISPLAY_MACHINE {
  std::string usri2_name;
  std::string usri2_comment;
  DWORD usri2_flags = 0;
  DWORD usri2_user_id = 0;
  DWORD usri2_next_index = 0;
};
struct NET_DISPLAY_GROUP {
  std::string grpi3_name;
  std::string grpi3_comment;
  DWORD grpi3_group_id = 0;
  DWORD grpi3_attributes = 0;
  DWORD grpi3_next_index = 0;
};

NET_API_STATUS NetApiBufferFree(void* buffer);

// --- Users ------------------------------------------------------------------------------------

// Tests: the host users the machine lists as local accounts, by uid and name (nullopt: the host's
// own user database again).
void SetHostUsersForTest(std::optional<std::vector<std::pair<unsigned, std::string>>> users);

// Levels 0, 1 and 2 (level 1 never gives the password).
NET_API_STATUS NetUserEnum(std::string_view servername, DWORD level, DWORD filter, LPBYTE* bufptr, DWORD prefmaxlen,
                           DWORD* entriesread, DWORD* totalentries, DWORD* resume_handle);
// Levels 0, 1, 2, 3, 4, 10, 11, 20 and 23; NERR_UserNotFound for a name that is no local user.
// Levels 1 to 4 need an elevated administrator (ERROR_ACCESS_DENIED); 10 and 11 are anybody's.
NET_API_STATUS NetUserGetInfo(std::string_view servername, std::string_view username, DWORD level, LPBYTE* bufptr);
// Level 0: the global groups of a user ("None" and the kept groups that hold it).
NET_API_STATUS NetUserGetGroups(std::string_view servername, std::string_view username, DWORD level,
                                LPBYTE* bufptr, DWORD prefmaxlen, DWORD* entriesread, DWORD* totalentries);
// Level 0: the local groups a user (or, with LG_INCLUDE_INDIRECT, the groups it is in) belongs to.
NET_API_STATUS NetUserGetLocalGroups(std::string_view servername, std::string_view username, DWORD level,
                                     DWORD flags, LPBYTE* bufptr, DWORD prefmaxlen, DWORD* entriesread,
                                     DWORD* totalentries);

// --- Local groups (aliases) -------------------------------------------------------------------

// Levels 0 and 1.
NET_API_STATUS NetLocalGroupEnum(std::string_view servername, DWORD level, LPBYTE* bufptr, DWORD prefmaxlen,
                                 DWORD* entriesread, DWORD* totalentries, DWORD* resumehandle);
// Levels 0 and 1; ERROR_NO_SUCH_ALIAS for an unknown group. Also answers NetLocalGroupGetInfo.
NET_API_STATUS NetLocalGroupGetInfo(std::string_view servername, std::string_view groupname, DWORD level,
                                    LPBYTE* bufptr);
// Levels 0 to 3; ERROR_NO_SUCH_ALIAS for an unknown group.
NET_API_STATUS NetLocalGroupGetMembers(std::string_view servername, std::string_view localgroupname, DWORD level,
                                       LPBYTE* bufptr, DWORD prefmaxlen, DWORD* entriesread, DWORD* totalentries,
                                       DWORD* resumehandle);

// --- Global groups ----------------------------------------------------------------------------

// Levels 0 and 1: "None" and the global groups the computer keeps, by name.
NET_API_STATUS NetGroupEnum(std::string_view servername, DWORD level, LPBYTE* bufptr, DWORD prefmaxlen,
                            DWORD* entriesread, DWORD* totalentries, DWORD* resume_handle);
// Levels 0 to 2.
NET_API_STATUS NetGroupGetInfo(std::string_view servername, std::string_view groupname, DWORD level, LPBYTE* bufptr);
// Level 0; NERR_GroupNotFound for an unknown group.
NET_API_STATUS NetGroupGetUsers(std::string_view servername, std::string_view groupname, DWORD level,
                                LPBYTE* bufptr, DWORD prefmaxlen, DWORD* entriesread, DWORD* totalentries,
                                DWORD* ResumeHandle);

// Levels 1 to 3. `Index` is 0 at first and then the last record's next index.
NET_API_STATUS NetQueryDisplayInformation(std::string_view ServerName, DWORD Level, DWORD Index,
                                          DWORD EntriesRequested, DWORD PreferredMaximumLength,
                                          DWORD* ReturnedEntryCount, void** SortedBuffer);

// --- Servers, domains, workstation ------------------------------------------------------------

// The computers of the network the machine's settings name, this one first, as the browser of
// the workgroup or domain would list them (levels 100 and 101; `domain` narrows the list to one
// workgroup or domain, `servertype` to the computers whose type carries one of its bits, and
// SV_TYPE_DOMAIN_ENUM lists the workgroups and domains themselves). A workgroup without another
// computer has no browser: ERROR_NO_BROWSER_SERVERS_FOUND.
NET_API_STATUS NetServerEnum(std::string_view servername, DWORD level, LPBYTE* bufptr, DWORD prefmaxlen,
                             DWORD* entriesread, DWORD* totalentries, DWORD servertype, std::string_view domain,
                             DWORD* resume_handle);
// A domain controller's name ("\\\\name") comes as a std::string at `*bufptr`; a workgroup
// computer has none. No domain: NERR_DCNotFound.
NET_API_STATUS NetGetDCName(std::string_view servername, std::string_view domainname, LPBYTE* bufptr);
// No domain: ERROR_NO_SUCH_DOMAIN.
NET_API_STATUS NetGetAnyDCName(std::string_view servername, std::string_view domainname, LPBYTE* bufptr);
enum NETSETUP_JOIN_STATUS : DWORD {
  NetSetupUnknownStatus = 0,
  NetSetupUnjoined = 1,
  NetSetupWorkgroupName = 2,
  NetSetupDomainName = 3,
};
// The workgroup ("WORKGROUP") or the domain the computer belongs to (MachineInfo.h JoinedDomain;
// a domain's controller is in its domain), with its status.
NET_API_STATUS NetGetJoinInformation(std::string_view server, std::string* nameBuffer, NETSETUP_JOIN_STATUS* bufferType);
// Levels 100 and 102 (102 adds the users logged on: this computer's as the host's login record
// counts them, like `who`; nobody logs on to another computer of the network).
NET_API_STATUS NetWkstaGetInfo(std::string_view servername, DWORD level, LPBYTE* bufptr);
// Levels 0 and 1, for the calling thread's user; `reserved` must be empty.
NET_API_STATUS NetWkstaUserGetInfo(std::string_view reserved, DWORD level, LPBYTE* bufptr);

// --- The server: shares, sessions and open files ---------------------------------------------
//
// The computer's server keeps its shares where Windows does, under
// HKLM\SYSTEM\CurrentControlSet\Services\LanmanServer\Shares (one multi-string per share, its
// descriptor under Shares\Security); the default machine has the administrative shares C$,
// ADMIN$ and IPC$. Levels 0, 1 and 1005 are open to every account; levels 2 and 502 and every
// change need an elevated administrator (ERROR_ACCESS_DENIED). A share added without a
// descriptor gets Everyone read, as Windows XP and Vista give. No client ever connects to the
// machine: its sessions and open files are records that tests add (NetServerAddSessionForTest).

constexpr DWORD STYPE_DISKTREE = 0;
constexpr DWORD STYPE_PRINTQ = 1;
constexpr DWORD STYPE_DEVICE = 2;
constexpr DWORD STYPE_IPC = 3;
constexpr DWORD STYPE_TEMPORARY = 0x40000000u;
constexpr DWORD STYPE_SPECIAL = 0x80000000u;
constexpr DWORD SHI_USES_UNLIMITED = 0xFFFFFFFFu;
constexpr DWORD NNLEN = 80;  // the longest share name

constexpr DWORD SESS_GUEST = 0x1;
constexpr DWORD SESS_NOENCRYPTION = 0x2;

constexpr DWORD PERM_FILE_READ = 0x1;
constexpr DWORD PERM_FILE_WRITE = 0x2;
constexpr DWORD PERM_FILE_CREATE = 0x4;

constexpr NET_API_STATUS NERR_UnknownDevDir = 2116;
constexpr NET_API_STATUS NERR_DuplicateShare = 2118;
constexpr NET_API_STATUS NERR_NetNameNotFound = 2310;
constexpr NET_API_STATUS NERR_DeviceNotShared = 2311;
constexpr NET_API_STATUS NERR_ClientNameNotFound = 2312;
constexpr NET_API_STATUS NERR_FileIdNotFound = 2314;

// NetShareAdd and NetShareSetInfo name the first field they refused in `*parm_err`.
constexpr DWORD SHARE_NETNAME_PARMNUM = 1;
constexpr DWORD SHARE_TYPE_PARMNUM = 3;
constexpr DWORD SHARE_REMARK_PARMNUM = 4;
constexpr DWORD SHARE_MAX_USES_PARMNUM = 6;
constexpr DWORD SHARE_PATH_PARMNUM = 8;
constexpr DWORD SHARE_FILE_SD_PARMNUM = 501;

struct SHARE_INFO_0 {
  std::string shi0_netname;
};
struct SHARE_INFO_1 {
  std::string shi1_netname;
  DWORD shi1_type = STYPE_DISKTREE;
  std::string shi1_remark;
};
struct SHARE_INFO_2 {
  std::string shi2_netname;
  DWORD shi2_type = STYPE_DISKTREE;
  std::string shi2_remark;
  DWORD shi2_permissions = 0;
  DWORD shi2_max_uses = SHI_USES_UNLIMITED;
  DWORD shi2_current_uses = 0;
  std::string shi2_path;
  std::string shi2_passwd;  // share-level passwords are not kept: always empty
};
struct SHARE_INFO_502 {
  std::string shi502_netname;
  DWORD shi502_type = STYPE_DISKTREE;
  std::string shi502_remark;
  DWORD shi502_permissions = 0;
  DWORD shi502_max_uses = SHI_USES_UNLIMITED;
  DWORD shi502_current_uses = 0;
  std::string shi502_path;
  std::string shi502_passwd;
  DWORD shi502_reserved = 0;
  std::vector<BYTE> shi502_security_descriptor;  // self-relative; empty for none
};
struct SHARE_INFO_1004 {
  std::string shi1004_remark;
};
struct SHARE_INFO_1005 {
  DWORD shi1005_flags = 0;
};
struct SHARE_INFO_1006 {
  DWORD shi1006_max_uses = SHI_USES_UNLIMITED;
};
struct SHARE_INFO_1501 {
  DWORD shi1501_reserved = 0;
  std::vector<BYTE> shi1501_security_descriptor;  // self-relative
};

struct SESSION_INFO_0 {
  std::string sesi0_cname;
};
struct SESSION_INFO_10 {
  std::string sesi10_cname;
  std::string sesi10_username;
  DWORD sesi10_time = 0;       // seconds connected
  DWORD sesi10_idle_time = 0;  // seconds since the last request
};
struct SESSION_INFO_502 {
  std::string sesi502_cname;
  std::string sesi502_username;
  DWORD sesi502_num_opens = 0;
  DWORD sesi502_time = 0;
  DWORD sesi502_idle_time = 0;
  DWORD sesi502_user_flags = 0;
  std::string sesi502_cltype_name;
  std::string sesi502_transport;
};

struct FILE_INFO_2 {
  DWORD fi2_id = 0;
};
struct FILE_INFO_3 {
  DWORD fi3_id = 0;
  DWORD fi3_permissions = 0;
  DWORD fi3_num_locks = 0;
  std::string fi3_pathname;
  std::string fi3_username;
};

// Levels 0, 1, 2 and 502.
NET_API_STATUS NetShareEnum(std::string_view servername, DWORD level, LPBYTE* bufptr, DWORD prefmaxlen,
                            DWORD* entriesread, DWORD* totalentries, DWORD* resume_handle);
// Levels 0, 1, 2, 502 and 1005; NERR_NetNameNotFound for a name that is not shared.
NET_API_STATUS NetShareGetInfo(std::string_view servername, std::string_view netname, DWORD level, LPBYTE* bufptr);
// `buf` is a SHARE_INFO_2 or SHARE_INFO_502. The name is at most NNLEN characters; a disk share's
// path must be a folder of the machine (NERR_UnknownDevDir).
NET_API_STATUS NetShareAdd(std::string_view servername, DWORD level, const BYTE* buf, DWORD* parm_err);
// Levels 1 (remark), 2 and 502 (remark, max_uses; 502 also the descriptor when given), 1004,
// 1006 and 1501.
NET_API_STATUS NetShareSetInfo(std::string_view servername, std::string_view netname, DWORD level,
                               const BYTE* buf, DWORD* parm_err);
NET_API_STATUS NetShareDel(std::string_view servername, std::string_view netname, DWORD reserved);
// Whether a device ("C:", "C:\") is shared: NERR_Success with the share's type, else
// NERR_DeviceNotShared.
NET_API_STATUS NetShareCheck(std::string_view servername, std::string_view device, DWORD* type);

// Levels 0 and 10 for every account, 502 for an elevated administrator. `UncClientName`
// ("\\name") and `username` narrow the list when given (NERR_ClientNameNotFound,
// NERR_UserNotFound when nothing is left).
NET_API_STATUS NetSessionEnum(std::string_view servername, std::string_view UncClientName, std::string_view username,
                              DWORD level, LPBYTE* bufptr, DWORD prefmaxlen, DWORD* entriesread,
                              DWORD* totalentries, DWORD* resume_handle);
// Ends the sessions of a client and/or user, with their open files.
NET_API_STATUS NetSessionDel(std::string_view servername, std::string_view UncClientName,
                             std::string_view username);
// Levels 2 and 3, for an elevated administrator; `basepath` keeps the files under it, `username`
// those of that user.
NET_API_STATUS NetFileEnum(std::string_view servername, std::string_view basepath, std::string_view username,
                           DWORD level, LPBYTE* bufptr, DWORD prefmaxlen, DWORD* entriesread, DWORD* totalentries,
                           DWORD* resume_handle);
NET_API_STATUS NetFileClose(std::string_view servername, DWORD fileid);

// Tests stand in for clients: a session of `client` (without backslashes) for `user`, and a file
// it holds open (its id is returned). They live in the calling process.
struct ServerSessionForTest {
  std::string client;
  std::string user;
  DWORD seconds = 0;
  DWORD idleSeconds = 0;
  DWORD userFlags = 0;
  std::string clientType = "Windows 2002 Service Pack 2 2600";
  std::string transport = "\\Device\\NetbiosSmb";
};
void NetServerAddSessionForTest(const ServerSessionForTest& session);
DWORD NetServerAddOpenFileForTest(std::string_view client, std::string_view user, std::string_view path,
                                  DWORD permissions, DWORD locks);
void NetServerClearForTest();

// --- Accounts the computer keeps ---------------------------------------------------------------
//
// Administrator, Guest and machine-only users and local groups can be changed by an elevated
// administrator (anybody else: ERROR_ACCESS_DENIED). Host users follow the host: their records,
// passwords and memberships are the host's, so a change to one is ERROR_NOT_SUPPORTED, and the
// machine never makes one an administrator. Built-in accounts and groups cannot be deleted
// (ERROR_SPECIAL_ACCOUNT). On a refused field `*parm_err` names it.

// Levels 1 to 4 (the level 1 fields are used; a new account is a normal user, USER_PRIV_USER).
NET_API_STATUS NetUserAdd(std::string_view servername, DWORD level, const BYTE* buf, DWORD* parm_err);
NET_API_STATUS NetUserDel(std::string_view servername, std::string_view username);
// Level 0 (rename), 3 (the whole record; the password field is ignored) and the single-field
// levels of USER_INFO_TEXT, USER_INFO_NUMBER and USER_INFO_1020.
NET_API_STATUS NetUserSetInfo(std::string_view servername, std::string_view username, DWORD level, const BYTE* buf,
                              DWORD* parm_err);
// Any account may change its own password, given the old one (ERROR_INVALID_PASSWORD otherwise).
NET_API_STATUS NetUserChangePassword(std::string_view domainname, std::string_view username,
                                     std::string_view oldpassword, std::string_view newpassword);
// Levels 0, 1, 2, 3 and 1001 to 1005, for every account; setting levels 0, 3 and 1001 to 1005
// needs an elevated administrator. The role and the account domain (levels 1 and 2) follow the
// computer's membership and identity, which these calls do not change: ERROR_NOT_SUPPORTED.
NET_API_STATUS NetUserModalsGet(std::string_view servername, DWORD level, LPBYTE* bufptr);
NET_API_STATUS NetUserModalsSet(std::string_view servername, DWORD level, const BYTE* buf, DWORD* parm_err);
// Levels 0 and 1 (LOCALGROUP_INFO_0/1).
NET_API_STATUS NetLocalGroupAdd(std::string_view servername, DWORD level, const BYTE* buf, DWORD* parm_err);
NET_API_STATUS NetLocalGroupDel(std::string_view servername, std::string_view groupname);
// Level 1002: the comment (LOCALGROUP_INFO_1002).
NET_API_STATUS NetLocalGroupSetInfo(std::string_view servername, std::string_view groupname, DWORD level,
                                    const BYTE* buf, DWORD* parm_err);
// Levels 0 (LOCALGROUP_MEMBERS_INFO_0, by SID) and 3 (by domain\name); `buf` holds
// `totalentries` records.
NET_API_STATUS NetLocalGroupAddMembers(std::string_view servername, std::string_view groupname, DWORD level,
                                       const BYTE* buf, DWORD totalentries);
NET_API_STATUS NetLocalGroupDelMembers(std::string_view servername, std::string_view groupname, DWORD level,
                                       const BYTE* buf, DWORD totalentries);
NET_API_STATUS NetLocalGroupSetMembers(std::string_view servername, std::string_view groupname, DWORD level,
                                       const BYTE* buf, DWORD totalentries);

struct LOCALGROUP_INFO_1002 {
  std::string lgrpi1002_comment;
};

// Global groups the computer keeps beside "None", members by SID; only users the computer keeps
// (Administrator, Guest, machine-only users) are members of them. "None" holds every user as
// its primary group: it is not deleted or renamed (NERR_SpeGroupOp), its texts are Windows'
// own (ERROR_NOT_SUPPORTED), and nobody leaves it (ERROR_MEMBERS_PRIMARY_GROUP).
// Levels 0 to 2 (GROUP_INFO_0/1/2; the id and attributes of level 2 are the computer's).
NET_API_STATUS NetGroupAdd(std::string_view servername, DWORD level, const BYTE* buf, DWORD* parm_err);
NET_API_STATUS NetGroupDel(std::string_view servername, std::string_view groupname);
// Levels 0 (rename), 1 and 1002 (the comment).
NET_API_STATUS NetGroupSetInfo(std::string_view servername, std::string_view groupname, DWORD level,
                               const BYTE* buf, DWORD* parm_err);
NET_API_STATUS NetGroupAddUser(std::string_view servername, std::string_view groupname, std::string_view username);
NET_API_STATUS NetGroupDelUser(std::string_view servername, std::string_view groupname, std::string_view username);
// Level 0: `buf` holds `totalentries` GROUP_USERS_INFO_0 records, the whole new membership.
NET_API_STATUS NetGroupSetUsers(std::string_view servername, std::string_view groupname, DWORD level,
                                const BYTE* buf, DWORD totalentries);

// --- Changes still refused (see the banner) ---------------------------------------------------

NET_API_STATUS NetMessageNameAdd(std::string_view servername, std::string_view msgname);
NET_API_STATUS NetMessageNameDel(std::string_view servername, std::string_view msgname);
NET_API_STATUS NetMessageBufferSend(std::string_view servername, std::string_view msgname,
                                    std::string_view fromname, const BYTE* buf, DWORD buflen);

// --- The server's facts (ServerFacts.cpp) -----------------------------------------------------
//
// Each computer keeps its server's settings where Windows does, under
// HKLM\SYSTEM\CurrentControlSet\Services\LanmanServer\Parameters of its own registry; the
// platform, name, version and type are the computer's own. Every account may read them; changes
// need an elevated administrator.

constexpr DWORD SV_TYPE_WORKSTATION = 0x00000001;
constexpr DWORD SV_TYPE_SERVER = 0x00000002;
constexpr DWORD SV_TYPE_DOMAIN_CTRL = 0x00000008;
constexpr DWORD SV_TYPE_TIME_SOURCE = 0x00000020;
constexpr DWORD SV_TYPE_DOMAIN_MEMBER = 0x00000100;
constexpr DWORD SV_TYPE_NT = 0x00001000;
constexpr DWORD SV_TYPE_SERVER_NT = 0x00008000;
constexpr DWORD SV_TYPE_POTENTIAL_BROWSER = 0x00010000;
constexpr DWORD SV_TYPE_MASTER_BROWSER = 0x00040000;
constexpr DWORD SV_COMMENT_PARMNUM = 5;
constexpr DWORD SV_USERS_PARMNUM = 107;
constexpr DWORD SV_DISC_PARMNUM = 10;
constexpr DWORD SV_ANNOUNCE_PARMNUM = 17;
constexpr DWORD SV_ANNDELTA_PARMNUM = 18;
constexpr DWORD SV_USERPATH_PARMNUM = 112;
constexpr std::size_t MAXCOMMENTSZ = 256;

// Levels 100, 101 and 102.
NET_API_STATUS NetServerGetInfo(std::string_view servername, DWORD level, LPBYTE* bufptr);
// Levels 101 and 102: the comment and (102) the users allowed, the disconnection time, whether
// the server is hidden, the announcement interval and delta and the user path. The name,
// platform, version and type are the computer's and left as they are. A comment longer than
// MAXCOMMENTSZ or a user path longer than MAX_PATH is refused with `*parm_err` naming it.
NET_API_STATUS NetServerSetInfo(std::string_view servername, DWORD level, const BYTE* buf, DWORD* parm_err);

// The computer's clock: now, from the host's clock. The zone is the host's for this computer
// and, for another computer of the network, its own setting (the Bias of its
// ...\Control\TimeZoneInformation; UTC when it has none).
struct TIME_OF_DAY_INFO {
  DWORD tod_elapsedt = 0;  // seconds since 1970, UTC
  DWORD tod_msecs = 0;     // milliseconds since the computer started
  DWORD tod_hours = 0;     // UTC
  DWORD tod_mins = 0;
  DWORD tod_secs = 0;
  DWORD tod_hunds = 0;
  LONG tod_timezone = 0;  // minutes west of Greenwich
  DWORD tod_tinterval = 0;  // clock tick in 0.0001 s
  DWORD tod_day = 0;
  DWORD tod_month = 0;
  DWORD tod_year = 0;
  DWORD tod_weekday = 0;  // 0 Sunday
};
NET_API_STATUS NetRemoteTOD(std::string_view UncServerName, LPBYTE* BufferPtr);
// Tests: the host time NetRemoteTOD reads (seconds since 1970, UTC; nullopt: the clock) and the
// host's zone in minutes west (nullopt: the host's own).
void SetTimeOfDayForTest(std::optional<std::int64_t> utcSeconds, std::optional<LONG> zoneMinutesWest);

// Level 0: the computer's drives from its drive table, each "X:" (records of std::string).
// Every drive comes in one call; `*resume_handle` is 0 afterwards. Needs an elevated
// administrator, as on Windows.
NET_API_STATUS NetServerDiskEnum(std::string_view servername, DWORD level, LPBYTE* bufptr, DWORD prefmaxlen,
                                 DWORD* entriesread, DWORD* totalentries, DWORD* resume_handle);

// Joining a domain sets this computer's "Domain" setting (MachineInfo.h); leaving it empties it.
// The account and password are looked at only to see they were given with NETSETUP_JOIN_DOMAIN's
// account creation; the password is never kept. Only this computer joins (another answers
// ERROR_NOT_SUPPORTED) and only an elevated administrator (ERROR_ACCESS_DENIED).
// Without NETSETUP_JOIN_DOMAIN the name is a workgroup: the computer leaves its domain.
constexpr DWORD NETSETUP_JOIN_DOMAIN = 0x00000001;
constexpr DWORD NETSETUP_ACCT_CREATE = 0x00000002;
constexpr DWORD NETSETUP_ACCT_DELETE = 0x00000004;
constexpr NET_API_STATUS NERR_SetupAlreadyJoined = 2691;
constexpr NET_API_STATUS NERR_SetupNotJoined = 2692;
NET_API_STATUS NetJoinDomain(std::string_view lpServer, std::string_view lpDomain, std::string_view lpAccountOU,
                             std::string_view lpAccount, std::string_view lpPassword, DWORD fJoinOptions);
NET_API_STATUS NetUnjoinDomain(std::string_view lpServer, std::string_view lpAccount, std::string_view lpPassword,
                               DWORD fUnjoinOptions);

// --- Shutdown requests (advapi32) --------------------------------------------------------------
//
// A request is checked as Windows checks it and recorded, never carried out: the host is not
// touched. The caller's token must hold the privilege enabled, SeShutdownPrivilege for this
// computer and SeRemoteShutdownPrivilege for another (ERROR_PRIVILEGE_NOT_HELD). A request
// while one is pending answers ERROR_SHUTDOWN_IN_PROGRESS; an abort without one,
// ERROR_NO_SHUTDOWN_IN_PROGRESS. Each accepted request and abort is written to this computer's
// System log (source "USER32", events 1074 and 1075) where that log takes it, and kept in the
// process's list below. BOOL results with the last error set.
BOOL InitiateSystemShutdown(std::string_view machineName, std::string_view message, DWORD timeout,
                            BOOL forceAppsClosed, BOOL rebootAfterShutdown);
BOOL InitiateSystemShutdownEx(std::string_view machineName, std::string_view message, DWORD timeout,
                              BOOL forceAppsClosed, BOOL rebootAfterShutdown, DWORD reason);
BOOL AbortSystemShutdown(std::string_view machineName);

struct ShutdownRecord {
  std::string computer;  // upper case
  std::string user;
  std::string message;
  DWORD timeout = 0;
  bool force = false;
  bool reboot = false;
  DWORD reason = 0;
  bool aborted = false;
};
// What this process asked for, oldest first.
std::vector<ShutdownRecord> RecordedShutdowns();
void ClearShutdownsForTest();

}  // namespace win
