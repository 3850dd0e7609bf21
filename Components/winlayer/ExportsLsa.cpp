// LSA exports of the machine's advapi32.dll (account rights, the audit policy) and its
// shutdown requests.
#include "Components/winlayer/LsaApi.h"
#include "Components/winlayer/ModuleExports.h"
#include "Platform/netapi/NetApi.h"
#include "Platform/security/Token.h"

namespace winlayer::modules {

void AddLsaExports(std::vector<ExportEntry>& out) {
  using namespace lsaapi;
  auto add = [&](const char* name, FARPROC proc) { out.push_back({"advapi32.dll", name, proc, 0, true}); };
  add("LsaOpenPolicy", ToProc(static_cast<PLsaOpenPolicy>(&win::LsaOpenPolicy)));
  add("LsaClose", ToProc(static_cast<PLsaClose>(&win::LsaClose)));
  add("LsaEnumerateAccountRights", ToProc(static_cast<PLsaEnumerateAccountRights>(&win::LsaEnumerateAccountRights)));
  add("LsaEnumerateAccountsWithUserRight",
      ToProc(static_cast<PLsaEnumerateAccountsWithUserRight>(&win::LsaEnumerateAccountsWithUserRight)));
  add("LsaAddAccountRights", ToProc(static_cast<PLsaAddAccountRights>(&win::LsaAddAccountRights)));
  add("LsaRemoveAccountRights", ToProc(static_cast<PLsaRemoveAccountRights>(&win::LsaRemoveAccountRights)));
  add("LsaQueryInformationPolicy",
      ToProc(static_cast<PLsaQueryInformationPolicy>(&win::LsaQueryInformationPolicy)));
  add("LsaSetInformationPolicy", ToProc(&win::LsaSetInformationPolicy));
  // Shutdown requests, which the machine records and never carries out.
  add("InitiateSystemShutdownExA", ToProc(&win::InitiateSystemShutdownEx));
  add("InitiateSystemShutdownA", ToProc(&win::InitiateSystemShutdown));
  add("AbortSystemShutdownA", ToProc(&win::AbortSystemShutdown));
  add("LsaFreeMemory", ToProc(static_cast<PLsaFreeMemory>(&win::LsaFreeMemory)));
  add("LookupPrivilegeDisplayNameW",
      ToProc(static_cast<PLookupPrivilegeDisplayName>(&win::LookupPrivilegeDisplayName)));
}

}  // namespace winlayer::modules
