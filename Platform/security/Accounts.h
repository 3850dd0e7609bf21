#pragma once
// Accounts: names and SIDs of the machine's users and groups.
//
// Host users are the machine's local accounts, named as on the host, with the RID 1000 + uid
// under the machine SID; root is LocalSystem (S-1-5-18). Administrators are root and the members
// of the host's `sudo` group; Users holds every local user; SYSTEM is root. Account data that
// Windows has and the host has not lives in the machine folder; the machine never writes the
// host's account files.
//
// Lookups take a system name: empty, "." or this computer's name (with or without leading
// backslashes) mean this machine; any other machine gives RPC_S_SERVER_UNAVAILABLE (1722).
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/WinTypes.h"
#include "Platform/security/Sid.h"

namespace win {

enum SID_NAME_USE {
  SidTypeUser = 1,
  SidTypeGroup = 2,
  SidTypeDomain = 3,
  SidTypeAlias = 4,
  SidTypeWellKnownGroup = 5,
  SidTypeDeletedAccount = 6,
  SidTypeInvalid = 7,
  SidTypeUnknown = 8,
  SidTypeComputer = 9,
  SidTypeLabel = 10,
};

// `accountName` is "name" or "domain\name"; names compare case-insensitively. A SID's string
// form is not a name. ERROR_NONE_MAPPED (1332) when nothing matches.
bool LookupAccountName(std::string_view systemName, std::string_view accountName, Sid* sid,
                       std::string* referencedDomain, SID_NAME_USE* use);
// ERROR_NONE_MAPPED when the SID names no account of this machine.
bool LookupAccountSid(std::string_view systemName, const Sid& sid, std::string* name,
                      std::string* referencedDomain, SID_NAME_USE* use);

// The user of the calling thread's effective token ("SYSTEM" for root).
bool GetUserName(std::string* name);
// The computer's name as the machine keeps it.
bool GetComputerName(std::string* name);

// The SIDs of the local accounts and aliases a host user belongs to, as a logon gives them
// (for tokens and for the group listings of the administration library): the user itself is not
// in the list.
std::vector<Sid> LocalGroupsOfHostUser(unsigned uid);
// The SID of a host user (LocalSystem for root).
Sid SidOfHostUser(unsigned uid);

}  // namespace win
