// Shared logic: access checks on named objects, through the security area. A named object keeps
// its self-relative security descriptor in its file; every open checks the calling thread's
// effective token against it (AccessCheckForCurrentThread), so impersonation counts too.
#include <unistd.h>

#include "Platform/kernel/FileMapping.h"
#include "Platform/kernel/NamedObjects.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/security/AccessCheck.h"
#include "Platform/security/SecurityDescriptor.h"

namespace win::kernel {

namespace {
constexpr ACCESS_MASK SECTION_QUERY = 0x0001;
constexpr ACCESS_MASK SECTION_MAP_WRITE = 0x0002;
constexpr ACCESS_MASK SECTION_MAP_READ = 0x0004;
constexpr ACCESS_MASK SECTION_MAP_EXECUTE = 0x0008;

GENERIC_MAPPING ToWindows(const GenericMapping& m) { return GENERIC_MAPPING{m.read, m.write, m.execute, m.all}; }
}  // namespace

const GenericMapping& MappingFor(ObjectType type) {
  static const GenericMapping event{STANDARD_RIGHTS_READ | EVENT_QUERY_STATE,
                                    STANDARD_RIGHTS_WRITE | EVENT_MODIFY_STATE,
                                    STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE, EVENT_ALL_ACCESS};
  static const GenericMapping mutex{STANDARD_RIGHTS_READ | MUTANT_QUERY_STATE, STANDARD_RIGHTS_WRITE,
                                    STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE, MUTEX_ALL_ACCESS};
  static const GenericMapping section{STANDARD_RIGHTS_READ | SECTION_QUERY | SECTION_MAP_READ,
                                      STANDARD_RIGHTS_WRITE | SECTION_MAP_WRITE,
                                      STANDARD_RIGHTS_EXECUTE | SECTION_MAP_EXECUTE, FILE_MAP_ALL_ACCESS};
  switch (type) {
    case ObjectType::Mutex: return mutex;
    case ObjectType::FileMapping: return section;
    default: return event;  // semaphores have the event's shape
  }
}

ACCESS_MASK MapGeneric(ACCESS_MASK mask, const GenericMapping& m) {
  GENERIC_MAPPING gm = ToWindows(m);
  MapGenericMask(&mask, gm);
  return mask;
}

bool NewObjectDescriptor(const ObjectSecurity* security, ObjectType type, std::vector<BYTE>& out) {
  std::vector<BYTE> creator;
  if (security && !security->sddl.empty()) {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptor(security->sddl, 1, &creator)) return false;
  } else if (security && !security->securityDescriptor.empty()) {
    if (!IsValidSecurityDescriptor(security->securityDescriptor)) return false;
    creator = security->securityDescriptor;
  }
  // The object manager's rule: the creator's DACL, else the token's default DACL.
  return CreatePrivateObjectSecurity({}, creator, &out, false, nullptr, ToWindows(MappingFor(type)));
}

bool AccessAllowed(std::span<const BYTE> descriptor, ACCESS_MASK desired, const GenericMapping& mapping) {
  return AccessCheckForCurrentThread(descriptor, desired, ToWindows(mapping)) == ERROR_SUCCESS;
}

OthersRights RightsForOthers(std::span<const BYTE> descriptor, std::uint32_t creatorUid, const GenericMapping& mapping) {
  SecurityDescriptor sd;
  if (!MakeAbsoluteSD(descriptor, &sd)) return {};
  bool present = false, defaulted = false;
  const Acl* dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  if (!present || !dacl) return {MapGeneric(GENERIC_ALL, mapping), 0};  // no DACL, or a NULL one: everybody
  const std::string creator = machine::UserSidForUid(creatorUid);
  // Groups every account's token holds: what they are granted, every account is.
  auto everyAccount = [](const std::string& sid) {
    return sid == "S-1-1-0" || sid == "S-1-2-0" || sid == "S-1-5-32-545" || sid == "S-1-5-11" || sid == "S-1-5-4";
  };
  OthersRights rights;
  for (auto const& ace : dacl->Aces) {
    if (ace.AceType != ACCESS_ALLOWED_ACE_TYPE || ace.Mask == 0) continue;
    std::string sid = SidToString(ace.Trustee);
    if (sid == "S-1-5-18" || sid == "S-1-5-32-544" || sid == creator) continue;
    (everyAccount(sid) ? rights.everyAccount : rights.someAccounts) |= MapGeneric(ace.Mask, mapping);
  }
  return rights;
}

}  // namespace win::kernel
