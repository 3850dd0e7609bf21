#pragma once
// The security descriptor a registry key has until someone sets one.
#include <string_view>

#include "Platform/security/bytes/DescriptorBytes.h"

namespace win::reg {

// Owned by `ownerSid` (Administrators when it is not a SID), group SYSTEM, and a DACL giving
// full control to SYSTEM, Administrators and `fullControlSid` (may be empty) and read to Users
// when `usersRead`, every entry inherited by subkeys.
SecurityDescriptor DefaultKeySecurity(std::string_view ownerSid, std::string_view fullControlSid, bool usersRead);

}  // namespace win::reg
