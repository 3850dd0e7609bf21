#pragma once
// Shared internals of the NetAPI area; not part of its interface.
#include <optional>
#include <string>
#include <vector>

#include "Platform/core/WinTypes.h"

namespace win::netapi_detail {

// A host user as a local account (root excluded: it is LocalSystem, not a user account).
struct HostUser {
  unsigned uid = 0;
  std::string name;
  std::string fullName;  // the first field of the host's comment (GECOS)
};

// Host code (HostUsers.cpp): the host's user database and its last-logon record, read only.
std::vector<HostUser> HostUsers();
// Seconds since 1970 of the user's last logon as the host recorded it; 0 when unknown.
DWORD HostLastLogon(unsigned uid);
// Tests point the last-logon record at a file of their own (nullopt: the host's).
void SetLastLogPathForTest(std::optional<std::string> path);

}  // namespace win::netapi_detail
