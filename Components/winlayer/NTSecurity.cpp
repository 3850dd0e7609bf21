#include "Components/winlayer/NTSecurity.h"

#include "Components/winlayer/DetectWinOS.h"
#include "Platform/core/LittleEndian.h"
#include "Platform/core/Strings.h"

namespace winlayer {

BindingUnit& NTSecurityUnit() {
  static BindingUnit unit(
      [] { return std::string(IsWindowsNt() ? "advapi32.dll" : "radmin32.dll"); },
      [] {
        std::vector<std::pair<std::string, std::string>> names = {
            {"GetFileSecurity", "GetFileSecurityA"},
            {"SetFileSecurity", "SetFileSecurityA"},
            {"SetNamedSecurityInfo", "SetNamedSecurityInfoA"},
            {"GetNamedSecurityInfo", "GetNamedSecurityInfoA"},
            {"LookupPrivilegeDisplayName", "LookupPrivilegeDisplayNameW"},
        };
        for (const char* n :
             {"MakeAbsoluteSD", "GetSecurityDescriptorOwner", "GetSecurityDescriptorControl",
              "SetSecurityDescriptorControl", "SetSecurityDescriptorOwner", "GetSecurityDescriptorDacl",
              "GetLengthSid", "InitializeAcl", "AddAccessDeniedAce", "AddAccessAllowedAce", "AddAuditAccessAce",
              "GetAce", "SetSecurityDescriptorDacl", "GetAclInformation", "SetSecurityDescriptorSacl",
              "GetSecurityDescriptorSacl", "MakeSelfRelativeSD", "InitializeSecurityDescriptor", "LsaOpenPolicy",
              "LsaEnumerateTrustedDomains", "LsaClose", "LsaFreeMemory", "LsaQueryInformationPolicy",
              "LsaSetInformationPolicy", "LsaNtStatusToWinError", "LsaLookupSids", "LsaLookupNames",
              "LsaEnumerateAccountsWithUserRight", "LsaEnumerateAccountRights", "LsaEnumeratePrivilegesOfAccount",
              "LsaAddAccountRights", "LsaRemoveAccountRights", "RegGetKeySecurity", "RegSetKeySecurity",
              "AllocateAndInitializeSid", "FreeSid", "IsValidSid", "GetSidIdentifierAuthority",
              "GetSidSubAuthorityCount", "GetSidSubAuthority", "AdjustTokenPrivileges"})
          names.emplace_back(n, n);
        return names;
      }(),
      " or linked libraries");
  return unit;
}

win::ULONG LsaNtStatusToWinError(NTSTATUS status) {
  return NTSecurityUnit().Entry<PLsaNtStatusToWinError>("LsaNtStatusToWinError")(status);
}

void InitLsaString(LSA_UNICODE_STRING& lsa, std::string_view text) {
  lsa = LSA_UNICODE_STRING{};
  if (text.empty()) return;
  std::u16string wide = win::Utf8ToUtf16(text);
  lsa.Buffer.assign(wide.size() * 2 + 2, 0);
  for (std::size_t i = 0; i < wide.size(); ++i) {
    lsa.Buffer[2 * i] = static_cast<win::BYTE>(wide[i] & 0xFF);
    lsa.Buffer[2 * i + 1] = static_cast<win::BYTE>(wide[i] >> 8);
  }
  lsa.Length = static_cast<win::WORD>(wide.size() * 2);
  lsa.MaximumLength = static_cast<win::WORD>(lsa.Length + 2);
}

void DestroyLsaString(LSA_UNICODE_STRING& lsa) { lsa = LSA_UNICODE_STRING{}; }

std::string LsaStringToString(const LSA_UNICODE_STRING& lsa) {
  std::size_t n = std::min<std::size_t>(lsa.Length, lsa.Buffer.size()) & ~std::size_t{1};
  std::u16string wide;
  for (std::size_t i = 0; i + 1 < n + 1 && i < n; i += 2)
    wide.push_back(static_cast<char16_t>(win::ReadLe16(&lsa.Buffer[i])));
  return win::Utf16ToUtf8(wide);
}

}  // namespace winlayer
