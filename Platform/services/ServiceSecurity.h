#pragma once
// What the service manager adds to the machine's security: the rights of its two kinds of
// object, the descriptors Windows gives them, and the checks it makes of its callers.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/core/WinTypes.h"
#include "Platform/security/AccessCheck.h"
#include "Platform/services/ServiceDatabase.h"

namespace win::svcsec {

const GENERIC_MAPPING& ServiceMapping();
const GENERIC_MAPPING& ManagerMapping();

// The self-relative descriptor that applies to a service: its own when it reads, else the
// default one Windows gives.
std::vector<BYTE> ServiceDescriptor(const svcdb::ServiceConfig& config);
const std::vector<BYTE>& ManagerDescriptor();

// The rights granted to the calling thread (its impersonation token, else the process token),
// or nullopt when `desired` (generic bits mapped; MAXIMUM_ALLOWED allowed) is not wholly granted.
// Asking for nothing is granted nothing and succeeds.
std::optional<ACCESS_MASK> CheckAccess(std::span<const BYTE> descriptor, ACCESS_MASK desired,
                                       const GENERIC_MAPPING& mapping);
// The same for a client known by its host user (a control socket's peer).
std::optional<ACCESS_MASK> CheckAccessForHostUser(unsigned uid, std::span<const BYTE> descriptor, ACCESS_MASK desired,
                                                  const GENERIC_MAPPING& mapping);

// "NT AUTHORITY\SYSTEM" or "<COMPUTER>\<user>" of the caller, for lock owners.
std::string CallerAccountName();

}  // namespace win::svcsec
