#pragma once
// Security of objects by name: GetNamedSecurityInfo and SetNamedSecurityInfo over every kind of
// object that keeps a descriptor, and the table through which each area offers its own kind.
//
// Registry keys are served here ("MACHINE\...", "USERS\...", "CURRENT_USER\...",
// "CLASSES_ROOT\...", optionally behind "\\computer\"; a computer of the network serves its
// "MACHINE" and "USERS" keys through RegConnectRegistry). Files, services and shares are served
// by the areas that keep them, each registering its functions for its object type; a type
// nobody registered answers ERROR_INVALID_PARAMETER, as an object type Windows does not know.
//
// A descriptor narrows what the host allows and never widens it: nothing here changes a host
// file's mode or owner to match a DACL.
#include <span>
#include <string_view>
#include <vector>

#include "Platform/core/WinTypes.h"
#include "Platform/security/SecurityDescriptor.h"

namespace win {

enum SE_OBJECT_TYPE {
  SE_UNKNOWN_OBJECT_TYPE = 0,
  SE_FILE_OBJECT = 1,
  SE_SERVICE = 2,
  SE_PRINTER = 3,
  SE_REGISTRY_KEY = 4,
  SE_LMSHARE = 5,
  SE_KERNEL_OBJECT = 6,
  SE_WINDOW_OBJECT = 7,
  SE_DS_OBJECT = 8,
  SE_DS_OBJECT_ALL = 9,
  SE_PROVIDER_DEFINED_OBJECT = 10,
  SE_WMIGUID_OBJECT = 11,
  SE_REGISTRY_WOW64_32KEY = 12,
};

// Flags a SetNamedSecurityInfo caller adds to say whether the DACL or SACL stops or takes
// inheritance from the parent.
constexpr SECURITY_INFORMATION PROTECTED_DACL_SECURITY_INFORMATION = 0x80000000;
constexpr SECURITY_INFORMATION PROTECTED_SACL_SECURITY_INFORMATION = 0x40000000;
constexpr SECURITY_INFORMATION UNPROTECTED_DACL_SECURITY_INFORMATION = 0x20000000;
constexpr SECURITY_INFORMATION UNPROTECTED_SACL_SECURITY_INFORMATION = 0x10000000;

// The descriptor of the object `objectName`, holding the parts `information` names, as
// self-relative bytes (the parts are read from them with the descriptor calls). Returns a
// Windows error: ERROR_PRIVILEGE_NOT_HELD (1314) for the SACL without SeSecurityPrivilege
// enabled, ERROR_ACCESS_DENIED when the object's DACL or the host refuses READ_CONTROL,
// ERROR_BAD_NETPATH (53) for a computer nobody answers for and for the files and services of
// another computer, the object's own "not found" error.
DWORD GetNamedSecurityInfo(std::string_view objectName, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION information,
                           std::vector<BYTE>* securityDescriptor);
// Replaces the parts `information` names; a part not named is left as it is, whatever is
// passed for it. A null `dacl` with DACL_SECURITY_INFORMATION is a NULL DACL, as on Windows.
DWORD SetNamedSecurityInfo(std::string_view objectName, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION information,
                           const Sid* owner, const Sid* group, const Acl* dacl, const Acl* sacl);

// --- Machine entry points for the areas that keep objects -----------------------------------

// One kind of object's own read and write. `name` is the object's name without a computer
// prefix. `get` hands out the parts asked for as self-relative bytes; `set` gets a
// self-relative descriptor whose named parts replace the object's. Both return a Windows error.
struct ObjectSecurityFunctions {
  DWORD (*get)(std::string_view name, SECURITY_INFORMATION information, std::vector<BYTE>* descriptor) = nullptr;
  DWORD (*set)(std::string_view name, SECURITY_INFORMATION information, std::span<const BYTE> descriptor) = nullptr;
};
void RegisterObjectSecurity(SE_OBJECT_TYPE objectType, ObjectSecurityFunctions functions);

// Whether the calling thread may use `privilegeName` now (held and enabled in its effective
// token); the object areas ask it before a SACL is read or written.
bool PrivilegeEnabledForCurrentThread(std::string_view privilegeName);

}  // namespace win
