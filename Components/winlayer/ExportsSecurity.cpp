// Security exports of the machine's advapi32.dll.
#include "Components/winlayer/ModuleExports.h"
#include "Components/winlayer/NTSecurity.h"
#include "Components/winlayer/SecurityApi.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/security/Accounts.h"
#include "Platform/security/ObjectSecurity.h"

namespace winlayer::modules {

namespace {

// The machine keeps no LSA of its own; the conversion of LSA statuses is the fixed table
// Windows applies (RtlNtStatusToDosError), kept here for the statuses the library meets.
win::ULONG NtStatusToWinError(NTSTATUS status) {
  switch (status) {
    case 0x00000000: return win::ERROR_SUCCESS;
    case 0x80000005: return win::ERROR_MORE_DATA;
    case 0x8000001A: return win::ERROR_NO_MORE_ITEMS;
    case 0xC0000001: return win::ERROR_GEN_FAILURE;
    case 0xC0000002: return win::ERROR_INVALID_FUNCTION;
    case 0xC0000008: return win::ERROR_INVALID_HANDLE;
    case 0xC000000D: return win::ERROR_INVALID_PARAMETER;
    case 0xC0000017: return win::ERROR_NOT_ENOUGH_MEMORY;
    case 0xC0000022: return win::ERROR_ACCESS_DENIED;
    case 0xC0000023: return win::ERROR_INSUFFICIENT_BUFFER;
    case 0xC0000034: return win::ERROR_FILE_NOT_FOUND;
    case 0xC0000060: return win::ERROR_NO_SUCH_PRIVILEGE;
    case 0xC0000061: return win::ERROR_PRIVILEGE_NOT_HELD;
    case 0xC0000064: return win::ERROR_NO_SUCH_USER;
    case 0xC0000073: return win::ERROR_NONE_MAPPED;
    case 0xC00000BB: return win::ERROR_NOT_SUPPORTED;
    case 0xC00000DF: return win::ERROR_NO_SUCH_DOMAIN;
    case 0xC0020017: return win::RPC_S_SERVER_UNAVAILABLE;  // a computer nobody answers for
    default: return 317;  // ERROR_MR_MID_NOT_FOUND, as Windows answers an unknown status
  }
}

}  // namespace

void AddSecurityExports(std::vector<ExportEntry>& out) {
  auto add = [&](const char* name, FARPROC proc) { out.push_back({"advapi32.dll", name, proc, 0, true}); };
  add("LsaNtStatusToWinError", ToProc(static_cast<PLsaNtStatusToWinError>(&NtStatusToWinError)));
  AddSecurityAreaExports(out);
  AddLsaExports(out);
}

}  // namespace winlayer::modules

namespace winlayer::modules {

void AddSecurityAreaExports(std::vector<ExportEntry>& out) {
  using namespace secapi;
  auto add = [&](const char* name, FARPROC proc, win::DWORD minMajor = 0) {
    out.push_back({"advapi32.dll", name, proc, minMajor, true});
  };
  add("AllocateAndInitializeSid", ToProc(static_cast<PAllocateAndInitializeSid>(&win::AllocateAndInitializeSid)));
  add("IsValidSid", ToProc(static_cast<PIsValidSid>(&win::IsValidSid)));
  add("GetLengthSid", ToProc(static_cast<PGetLengthSid>(&win::GetLengthSid)));
  add("ConvertStringSidToSidW", ToProc(static_cast<PConvertStringSidToSid>(&win::ConvertStringSidToSid)), 5);
  add("ConvertSidToStringSidW", ToProc(static_cast<PConvertSidToStringSid>(&win::ConvertSidToStringSid)), 5);
  add("AdjustTokenPrivileges", ToProc(static_cast<PAdjustTokenPrivileges>(&win::AdjustTokenPrivileges)));
  add("MakeAbsoluteSD", ToProc(static_cast<PMakeAbsoluteSD>(&win::MakeAbsoluteSD)));
  add("MakeSelfRelativeSD", ToProc(static_cast<PMakeSelfRelativeSD>(&win::MakeSelfRelativeSD)));
  add("InitializeSecurityDescriptor",
      ToProc(static_cast<PInitializeSecurityDescriptor>(&win::InitializeSecurityDescriptor)));
  add("GetSecurityDescriptorControl",
      ToProc(static_cast<PGetSecurityDescriptorControl>(&win::GetSecurityDescriptorControl)));
  add("SetSecurityDescriptorControl",
      ToProc(static_cast<PSetSecurityDescriptorControl>(&win::SetSecurityDescriptorControl)), 5);
  add("GetSecurityDescriptorOwner", ToProc(static_cast<PGetSecurityDescriptorOwner>(&win::GetSecurityDescriptorOwner)));
  add("SetSecurityDescriptorOwner", ToProc(static_cast<PSetSecurityDescriptorOwner>(&win::SetSecurityDescriptorOwner)));
  add("GetSecurityDescriptorDacl", ToProc(static_cast<PGetSecurityDescriptorAcl>(&win::GetSecurityDescriptorDacl)));
  add("SetSecurityDescriptorDacl", ToProc(static_cast<PSetSecurityDescriptorAcl>(&win::SetSecurityDescriptorDacl)));
  add("GetSecurityDescriptorSacl", ToProc(static_cast<PGetSecurityDescriptorAcl>(&win::GetSecurityDescriptorSacl)));
  add("SetSecurityDescriptorSacl", ToProc(static_cast<PSetSecurityDescriptorAcl>(&win::SetSecurityDescriptorSacl)));
  add("InitializeAcl", ToProc(static_cast<PInitializeAcl>(&win::InitializeAcl)));
  add("GetAclInformation", ToProc(static_cast<PGetAclSizeInformation>(&win::GetAclInformation)));
  add("AddAccessAllowedAce", ToProc(static_cast<PAddAccessAce>(&win::AddAccessAllowedAce)));
  add("AddAccessDeniedAce", ToProc(static_cast<PAddAccessAce>(&win::AddAccessDeniedAce)));
  add("AddAuditAccessAce", ToProc(static_cast<PAddAuditAccessAce>(&win::AddAuditAccessAce)));
  add("GetAce", ToProc(static_cast<PGetAce>(&win::GetAce)));
  add("GetUserNameA", ToProc(static_cast<bool (*)(std::string*)>(&win::GetUserName)));
  add("GetNamedSecurityInfoA", ToProc(static_cast<PGetNamedSecurityInfo>(&win::GetNamedSecurityInfo)));
  add("SetNamedSecurityInfoA", ToProc(static_cast<PSetNamedSecurityInfo>(&win::SetNamedSecurityInfo)));
  add("GetFileSecurityA", ToProc(static_cast<PGetFileSecurity>(&win::GetFileSecurity)));
  add("SetFileSecurityA", ToProc(static_cast<PSetFileSecurity>(&win::SetFileSecurity)));
  add("FileEncryptionStatusW", ToProc(static_cast<PFileEncryptionStatus>(&win::FileEncryptionStatus)), 5);
  add("EncryptFileW", ToProc(static_cast<PEncryptFile>(&win::EncryptFile)), 5);
  add("DecryptFileW", ToProc(static_cast<PDecryptFile>(&win::DecryptFile)), 5);
  add("RegGetKeySecurity", ToProc(static_cast<PRegGetKeySecurity>(&win::RegGetKeySecurity)));
  add("RegSetKeySecurity", ToProc(static_cast<PRegSetKeySecurity>(&win::RegSetKeySecurity)));
}

}  // namespace winlayer::modules
