// The default security descriptor of registry keys. Shared logic, no host state.
#include "Platform/registry/KeySecurity.h"

namespace win::reg {

SecurityDescriptor DefaultKeySecurity(std::string_view ownerSid, std::string_view fullControlSid, bool usersRead) {
  constexpr ACCESS_MASK KEY_ALL = 0xF003F, KEY_READ = 0x20019;
  Sid const system = *SidFromString("S-1-5-18");
  Sid const admins = *SidFromString("S-1-5-32-544");
  Acl dacl;
  auto allow = [&](ACCESS_MASK mask, const Sid& sid) {
    Ace ace;
    ace.AceType = ACCESS_ALLOWED_ACE_TYPE;
    ace.AceFlags = CONTAINER_INHERIT_ACE;
    ace.Mask = mask;
    ace.Trustee = sid;
    dacl.Aces.push_back(std::move(ace));
  };
  allow(KEY_ALL, system);
  allow(KEY_ALL, admins);
  if (auto user = SidFromString(fullControlSid)) allow(KEY_ALL, *user);
  if (usersRead) allow(KEY_READ, *SidFromString("S-1-5-32-545"));
  dacl.AclSize = static_cast<WORD>(dacl.BytesInUse());

  SecurityDescriptor sd;
  sd.Control = SE_DACL_PRESENT;
  sd.Dacl = std::move(dacl);
  sd.Owner = SidFromString(ownerSid).value_or(admins);
  sd.Group = system;
  return sd;
}

}  // namespace win::reg
