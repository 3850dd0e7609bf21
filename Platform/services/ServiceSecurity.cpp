// The service manager's objects as the machine's security sees them.
#include "Platform/services/ServiceSecurity.h"

#include "Platform/kernel/Handles.h"
#include "Platform/security/Accounts.h"
#include "Platform/security/SecurityDescriptor.h"
#include "Platform/security/Token.h"

namespace win::svcsec {

namespace {

std::vector<BYTE> FromSddl(std::string_view sddl) {
  std::vector<BYTE> sd;
  ConvertStringSecurityDescriptorToSecurityDescriptor(sddl, SDDL_REVISION_1, &sd);
  return sd;
}

// A handle opened for no right at all is a handle for nothing, never a refusal.
bool AsksForNothing(ACCESS_MASK desired, const GENERIC_MAPPING& mapping) {
  MapGenericMask(&desired, mapping);
  return desired == 0;
}

}  // namespace

const GENERIC_MAPPING& ServiceMapping() {
  static const GENERIC_MAPPING m{
      READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE | SERVICE_ENUMERATE_DEPENDENTS,
      READ_CONTROL | SERVICE_CHANGE_CONFIG,
      READ_CONTROL | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL,
      SERVICE_ALL_ACCESS};
  return m;
}

const GENERIC_MAPPING& ManagerMapping() {
  static const GENERIC_MAPPING m{READ_CONTROL | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS,
                                 READ_CONTROL | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG,
                                 READ_CONTROL | SC_MANAGER_CONNECT | SC_MANAGER_LOCK, SC_MANAGER_ALL_ACCESS};
  return m;
}

std::vector<BYTE> ServiceDescriptor(const svcdb::ServiceConfig& config) {
  if (!config.security.empty()) {
    DWORD const saved = GetLastError();
    bool const readable = IsValidSecurityDescriptor(config.security);
    SetLastError(saved);
    if (readable) return config.security;
  }
  static const std::vector<BYTE> def = FromSddl(
      "O:SYG:SYD:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWLOCRRC;;;IU)"
      "(A;;CCLCSWLOCRRC;;;SU)");
  return def;
}

const std::vector<BYTE>& ManagerDescriptor() {
  static const std::vector<BYTE> def =
      FromSddl("D:(A;;CC;;;AU)(A;;CCLCRPRC;;;IU)(A;;CCLCRPRC;;;SU)(A;;CCLCRPWPRC;;;SY)(A;;KA;;;BA)");
  return def;
}

std::optional<ACCESS_MASK> CheckAccess(std::span<const BYTE> descriptor, ACCESS_MASK desired,
                                       const GENERIC_MAPPING& mapping) {
  if (AsksForNothing(desired, mapping)) return 0;
  ACCESS_MASK granted = 0;
  if (AccessCheckForCurrentThread(descriptor, desired, mapping, &granted) != ERROR_SUCCESS) return std::nullopt;
  return granted;
}

std::optional<ACCESS_MASK> CheckAccessForHostUser(unsigned uid, std::span<const BYTE> descriptor, ACCESS_MASK desired,
                                                  const GENERIC_MAPPING& mapping) {
  if (AsksForNothing(desired, mapping)) return 0;
  ACCESS_MASK granted = 0;
  if (AccessCheckForHostUser(uid, descriptor, desired, mapping, &granted) != ERROR_SUCCESS) return std::nullopt;
  return granted;
}

std::string CallerAccountName() {
  DWORD const saved = GetLastError();
  HANDLE token = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, true, &token) &&
      !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    SetLastError(saved);
    return {};
  }
  TOKEN_USER user;
  bool const known = GetTokenInformation(token, TokenUser, &user);
  CloseHandle(token);
  std::string name, domain, computer;
  if (known && !LookupAccountSid("", user.User.Sid, &name, &domain, nullptr)) {
    // A host user without an account entry is still named, by its SID.
    GetComputerName(&computer);
    domain = computer;
    name = SidToString(user.User.Sid);
  }
  SetLastError(saved);
  return known ? domain + "\\" + name : std::string();
}

}  // namespace win::svcsec
