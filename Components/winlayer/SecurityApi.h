#pragma once
// The late-bound security entry points in the machine's shapes (units NTSecurity and
// Windows2000). Each raises ENTException (code 0) when its entry point was not found.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Components/winlayer/NTSecurity.h"
#include "Components/winlayer/Windows2000.h"
#include "Platform/registry/Registry.h"
#include "Platform/security/ObjectSecurity.h"
#include "Platform/security/SecurityDescriptor.h"
#include "Platform/security/Sid.h"
#include "Platform/security/Token.h"

namespace winlayer {
namespace secapi {

using PAllocateAndInitializeSid = bool (*)(const win::SID_IDENTIFIER_AUTHORITY&, win::BYTE, win::DWORD, win::DWORD,
                                           win::DWORD, win::DWORD, win::DWORD, win::DWORD, win::DWORD, win::DWORD,
                                           win::Sid*);
using PIsValidSid = bool (*)(const win::Sid&);
using PGetLengthSid = win::DWORD (*)(const win::Sid&);
using PConvertStringSidToSid = bool (*)(std::string_view, win::Sid*);
using PConvertSidToStringSid = bool (*)(const win::Sid&, std::string*);
using PAdjustTokenPrivileges = bool (*)(win::HANDLE, bool, const win::TOKEN_PRIVILEGES*, win::TOKEN_PRIVILEGES*);
using PMakeAbsoluteSD = bool (*)(std::span<const win::BYTE>, win::SecurityDescriptor*);
using PMakeSelfRelativeSD = bool (*)(const win::SecurityDescriptor&, std::vector<win::BYTE>*);
using PInitializeSecurityDescriptor = bool (*)(win::SecurityDescriptor*, win::DWORD);
using PGetSecurityDescriptorControl = bool (*)(const win::SecurityDescriptor&, win::SECURITY_DESCRIPTOR_CONTROL*,
                                               win::DWORD*);
using PSetSecurityDescriptorControl = bool (*)(win::SecurityDescriptor*, win::SECURITY_DESCRIPTOR_CONTROL,
                                               win::SECURITY_DESCRIPTOR_CONTROL);
using PGetSecurityDescriptorOwner = bool (*)(const win::SecurityDescriptor&, const win::Sid**, bool*);
using PSetSecurityDescriptorOwner = bool (*)(win::SecurityDescriptor*, const win::Sid*, bool);
using PGetSecurityDescriptorAcl = bool (*)(const win::SecurityDescriptor&, bool*, const win::Acl**, bool*);
using PSetSecurityDescriptorAcl = bool (*)(win::SecurityDescriptor*, bool, const win::Acl*, bool);
using PInitializeAcl = bool (*)(win::Acl*, win::DWORD, win::DWORD);
using PGetAclSizeInformation = bool (*)(const win::Acl&, win::ACL_SIZE_INFORMATION*);
using PAddAccessAce = bool (*)(win::Acl*, win::DWORD, win::ACCESS_MASK, const win::Sid&);
using PAddAuditAccessAce = bool (*)(win::Acl*, win::DWORD, win::ACCESS_MASK, const win::Sid&, bool, bool);
using PGetAce = bool (*)(const win::Acl&, win::DWORD, const win::Ace**);
using PGetNamedSecurityInfo = win::DWORD (*)(std::string_view, win::SE_OBJECT_TYPE, win::SECURITY_INFORMATION,
                                             std::vector<win::BYTE>*);
using PSetNamedSecurityInfo = win::DWORD (*)(std::string_view, win::SE_OBJECT_TYPE, win::SECURITY_INFORMATION,
                                             const win::Sid*, const win::Sid*, const win::Acl*, const win::Acl*);
using PGetFileSecurity = bool (*)(std::string_view, win::SECURITY_INFORMATION, std::vector<win::BYTE>*);
using PSetFileSecurity = bool (*)(std::string_view, win::SECURITY_INFORMATION, std::span<const win::BYTE>);
using PFileEncryptionStatus = bool (*)(std::string_view, win::DWORD*);
using PEncryptFile = bool (*)(std::string_view);
using PDecryptFile = bool (*)(std::string_view, win::DWORD);
using PRegGetKeySecurity = win::LONG (*)(win::HKEY, win::SECURITY_INFORMATION, std::vector<win::BYTE>*);
using PRegSetKeySecurity = win::LONG (*)(win::HKEY, win::SECURITY_INFORMATION, const std::vector<win::BYTE>&);

#define WINLAYER_SEC(unit, Type, name) (unit).Entry<Type>(name)

inline bool AllocateAndInitializeSid(const win::SID_IDENTIFIER_AUTHORITY& a, win::BYTE n, win::DWORD s0,
                                     win::DWORD s1, win::DWORD s2, win::DWORD s3, win::DWORD s4, win::DWORD s5,
                                     win::DWORD s6, win::DWORD s7, win::Sid* sid) {
  return WINLAYER_SEC(NTSecurityUnit(), PAllocateAndInitializeSid, "AllocateAndInitializeSid")(a, n, s0, s1, s2, s3,
                                                                                              s4, s5, s6, s7, sid);
}
inline bool IsValidSid(const win::Sid& sid) { return WINLAYER_SEC(NTSecurityUnit(), PIsValidSid, "IsValidSid")(sid); }
inline win::DWORD GetLengthSid(const win::Sid& sid) {
  return WINLAYER_SEC(NTSecurityUnit(), PGetLengthSid, "GetLengthSid")(sid);
}
inline bool ConvertStringSidToSidW(std::string_view text, win::Sid* sid) {
  return WINLAYER_SEC(Windows2000Unit(), PConvertStringSidToSid, "ConvertStringSidToSidW")(text, sid);
}
inline bool ConvertSidToStringSidW(const win::Sid& sid, std::string* text) {
  return WINLAYER_SEC(Windows2000Unit(), PConvertSidToStringSid, "ConvertSidToStringSidW")(sid, text);
}
inline bool AdjustTokenPrivileges(win::HANDLE token, bool disableAll, const win::TOKEN_PRIVILEGES* state,
                                  win::TOKEN_PRIVILEGES* previous) {
  return WINLAYER_SEC(NTSecurityUnit(), PAdjustTokenPrivileges, "AdjustTokenPrivileges")(token, disableAll, state,
                                                                                        previous);
}
inline bool MakeAbsoluteSD(std::span<const win::BYTE> selfRelative, win::SecurityDescriptor* absolute) {
  return WINLAYER_SEC(NTSecurityUnit(), PMakeAbsoluteSD, "MakeAbsoluteSD")(selfRelative, absolute);
}
inline bool MakeSelfRelativeSD(const win::SecurityDescriptor& absolute, std::vector<win::BYTE>* selfRelative) {
  return WINLAYER_SEC(NTSecurityUnit(), PMakeSelfRelativeSD, "MakeSelfRelativeSD")(absolute, selfRelative);
}
inline bool InitializeSecurityDescriptor(win::SecurityDescriptor* sd, win::DWORD revision) {
  return WINLAYER_SEC(NTSecurityUnit(), PInitializeSecurityDescriptor, "InitializeSecurityDescriptor")(sd, revision);
}
inline bool GetSecurityDescriptorControl(const win::SecurityDescriptor& sd, win::SECURITY_DESCRIPTOR_CONTROL* c,
                                         win::DWORD* revision) {
  return WINLAYER_SEC(NTSecurityUnit(), PGetSecurityDescriptorControl, "GetSecurityDescriptorControl")(sd, c,
                                                                                                      revision);
}
inline bool SetSecurityDescriptorControl(win::SecurityDescriptor* sd, win::SECURITY_DESCRIPTOR_CONTROL interest,
                                         win::SECURITY_DESCRIPTOR_CONTROL set) {
  return WINLAYER_SEC(NTSecurityUnit(), PSetSecurityDescriptorControl, "SetSecurityDescriptorControl")(sd, interest,
                                                                                                      set);
}
inline bool GetSecurityDescriptorOwner(const win::SecurityDescriptor& sd, const win::Sid** owner, bool* defaulted) {
  return WINLAYER_SEC(NTSecurityUnit(), PGetSecurityDescriptorOwner, "GetSecurityDescriptorOwner")(sd, owner,
                                                                                                  defaulted);
}
inline bool SetSecurityDescriptorOwner(win::SecurityDescriptor* sd, const win::Sid* owner, bool defaulted) {
  return WINLAYER_SEC(NTSecurityUnit(), PSetSecurityDescriptorOwner, "SetSecurityDescriptorOwner")(sd, owner,
                                                                                                  defaulted);
}
inline bool GetSecurityDescriptorDacl(const win::SecurityDescriptor& sd, bool* present, const win::Acl** acl,
                                      bool* defaulted) {
  return WINLAYER_SEC(NTSecurityUnit(), PGetSecurityDescriptorAcl, "GetSecurityDescriptorDacl")(sd, present, acl,
                                                                                               defaulted);
}
inline bool SetSecurityDescriptorDacl(win::SecurityDescriptor* sd, bool present, const win::Acl* acl,
                                      bool defaulted) {
  return WINLAYER_SEC(NTSecurityUnit(), PSetSecurityDescriptorAcl, "SetSecurityDescriptorDacl")(sd, present, acl,
                                                                                               defaulted);
}
inline bool GetSecurityDescriptorSacl(const win::SecurityDescriptor& sd, bool* present, const win::Acl** acl,
                                      bool* defaulted) {
  return WINLAYER_SEC(NTSecurityUnit(), PGetSecurityDescriptorAcl, "GetSecurityDescriptorSacl")(sd, present, acl,
                                                                                               defaulted);
}
inline bool SetSecurityDescriptorSacl(win::SecurityDescriptor* sd, bool present, const win::Acl* acl,
                                      bool defaulted) {
  return WINLAYER_SEC(NTSecurityUnit(), PSetSecurityDescriptorAcl, "SetSecurityDescriptorSacl")(sd, present, acl,
                                                                                               defaulted);
}
inline bool InitializeAcl(win::Acl* acl, win::DWORD length, win::DWORD revision) {
  return WINLAYER_SEC(NTSecurityUnit(), PInitializeAcl, "InitializeAcl")(acl, length, revision);
}
inline bool GetAclInformation(const win::Acl& acl, win::ACL_SIZE_INFORMATION* info) {
  return WINLAYER_SEC(NTSecurityUnit(), PGetAclSizeInformation, "GetAclInformation")(acl, info);
}
inline bool AddAccessAllowedAce(win::Acl* acl, win::DWORD revision, win::ACCESS_MASK mask, const win::Sid& sid) {
  return WINLAYER_SEC(NTSecurityUnit(), PAddAccessAce, "AddAccessAllowedAce")(acl, revision, mask, sid);
}
inline bool AddAccessDeniedAce(win::Acl* acl, win::DWORD revision, win::ACCESS_MASK mask, const win::Sid& sid) {
  return WINLAYER_SEC(NTSecurityUnit(), PAddAccessAce, "AddAccessDeniedAce")(acl, revision, mask, sid);
}
inline bool AddAuditAccessAce(win::Acl* acl, win::DWORD revision, win::ACCESS_MASK mask, const win::Sid& sid,
                              bool success, bool failure) {
  return WINLAYER_SEC(NTSecurityUnit(), PAddAuditAccessAce, "AddAuditAccessAce")(acl, revision, mask, sid, success,
                                                                                failure);
}
inline bool GetAce(const win::Acl& acl, win::DWORD index, const win::Ace** ace) {
  return WINLAYER_SEC(NTSecurityUnit(), PGetAce, "GetAce")(acl, index, ace);
}

inline win::DWORD GetNamedSecurityInfo(std::string_view name, win::SE_OBJECT_TYPE type, win::SECURITY_INFORMATION si,
                                       std::vector<win::BYTE>* descriptor) {
  return WINLAYER_SEC(NTSecurityUnit(), PGetNamedSecurityInfo, "GetNamedSecurityInfo")(name, type, si, descriptor);
}
inline win::DWORD SetNamedSecurityInfo(std::string_view name, win::SE_OBJECT_TYPE type, win::SECURITY_INFORMATION si,
                                       const win::Sid* owner, const win::Sid* group, const win::Acl* dacl,
                                       const win::Acl* sacl) {
  return WINLAYER_SEC(NTSecurityUnit(), PSetNamedSecurityInfo, "SetNamedSecurityInfo")(name, type, si, owner, group,
                                                                                      dacl, sacl);
}
inline bool GetFileSecurity(std::string_view name, win::SECURITY_INFORMATION si, std::vector<win::BYTE>* descriptor) {
  return WINLAYER_SEC(NTSecurityUnit(), PGetFileSecurity, "GetFileSecurity")(name, si, descriptor);
}
inline bool SetFileSecurity(std::string_view name, win::SECURITY_INFORMATION si, std::span<const win::BYTE> descriptor) {
  return WINLAYER_SEC(NTSecurityUnit(), PSetFileSecurity, "SetFileSecurity")(name, si, descriptor);
}
inline bool FileEncryptionStatusW(std::string_view name, win::DWORD* status) {
  return WINLAYER_SEC(Windows2000Unit(), PFileEncryptionStatus, "FileEncryptionStatusW")(name, status);
}
inline bool EncryptFileW(std::string_view name) {
  return WINLAYER_SEC(Windows2000Unit(), PEncryptFile, "EncryptFileW")(name);
}
inline bool DecryptFileW(std::string_view name, win::DWORD reserved) {
  return WINLAYER_SEC(Windows2000Unit(), PDecryptFile, "DecryptFileW")(name, reserved);
}

inline win::LONG RegGetKeySecurity(win::HKEY key, win::SECURITY_INFORMATION si, std::vector<win::BYTE>* descriptor) {
  return WINLAYER_SEC(NTSecurityUnit(), PRegGetKeySecurity, "RegGetKeySecurity")(key, si, descriptor);
}
inline win::LONG RegSetKeySecurity(win::HKEY key, win::SECURITY_INFORMATION si, const std::vector<win::BYTE>& descriptor) {
  return WINLAYER_SEC(NTSecurityUnit(), PRegSetKeySecurity, "RegSetKeySecurity")(key, si, descriptor);
}

#undef WINLAYER_SEC

}  // namespace secapi
}  // namespace winlayer
