// LSA account rights: policy handles, the checks on callers and the rules of each call. Shared
// logic; the rights themselves are kept by LsaStore.cpp.
#include "Platform/security/Lsa.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/registry/Registry.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/security/AccessCheck.h"
#include "Platform/security/SecurityInternal.h"

namespace win {

using namespace security_detail;

namespace {

constexpr const char* kLogonRights[] = {
    "SeInteractiveLogonRight",     "SeNetworkLogonRight",          "SeBatchLogonRight",
    "SeServiceLogonRight",         "SeRemoteInteractiveLogonRight", "SeDenyInteractiveLogonRight",
    "SeDenyNetworkLogonRight",     "SeDenyBatchLogonRight",         "SeDenyServiceLogonRight",
    "SeDenyRemoteInteractiveLogonRight",
};

// Everybody may look names and rights up; administrators and LocalSystem may do everything.
constexpr const char* kPolicySecurity = "O:BAG:SYD:(A;;0x801;;;WD)(A;;GA;;;BA)(A;;GA;;;SY)";
constexpr GENERIC_MAPPING kPolicyMapping = {0x00020006, 0x000207F8, 0x00020801, POLICY_ALL_ACCESS};

// An open policy: the rights it was opened with and the computer it acts on.
struct Policy {
  ACCESS_MASK granted = 0;
  Computer computer;
};
std::mutex g_policyMutex;
std::unordered_map<std::uintptr_t, Policy> g_policies;
std::uintptr_t g_nextPolicy = 0x7D000000;

// The handle's computer (in `*computer`) when it carries all of `needed`.
NTSTATUS CheckPolicy(LSA_HANDLE policy, ACCESS_MASK needed, Computer* computer = nullptr) {
  std::lock_guard lock(g_policyMutex);
  auto it = g_policies.find(reinterpret_cast<std::uintptr_t>(policy));
  if (it == g_policies.end()) return STATUS_INVALID_HANDLE;
  if ((it->second.granted & needed) != needed) return STATUS_ACCESS_DENIED;
  if (computer) *computer = it->second.computer;
  return STATUS_SUCCESS;
}

// Windows errors of the statuses below that the machine's error table does not name.
constexpr ULONG kErrorMrMidNotFound = 317;
constexpr ULONG kErrorInternalDbCorruption = 1358;
constexpr ULONG kErrorInternalError = 1359;

}  // namespace

// The name as the machine spells it, or empty when it names no privilege and no right.
std::string security_detail::CanonicalAccountRightName(std::string_view name) {
  for (const char* right : kLogonRights) {
    if (NamesEqual(right, name)) return right;
  }
  LUID luid;
  std::string canonical;
  DWORD const saved = GetLastError();
  bool const known = LookupPrivilegeValue("", name, &luid) && LookupPrivilegeName("", luid, &canonical);
  SetLastError(saved);
  return known ? canonical : std::string();
}

namespace {

NTSTATUS StoreStatus(StoreResult result) {
  switch (result) {
    case StoreResult::Ok: return STATUS_SUCCESS;
    case StoreResult::Corrupt: return STATUS_INTERNAL_DB_CORRUPTION;
    case StoreResult::Denied: return STATUS_ACCESS_DENIED;
    default: return STATUS_INTERNAL_ERROR;
  }
}

NTSTATUS Change(LSA_HANDLE policy, const Sid& account,
                const std::function<NTSTATUS(std::vector<std::string>& held)>& change) {
  Computer computer;
  NTSTATUS status = CheckPolicy(policy, POLICY_LOOKUP_NAMES | POLICY_CREATE_ACCOUNT, &computer);
  if (status != STATUS_SUCCESS) return status;
  if (!IsValidSid(account)) return STATUS_INVALID_PARAMETER;
  std::string const key = SidToString(account);
  NTSTATUS outcome = STATUS_SUCCESS;
  StoreResult const result = UpdateAccountRights(computer.folder, [&](AccountRightsTable& table) {
    auto& held = table[key];
    outcome = change(held);
    if (held.empty()) table.erase(key);
    return outcome == STATUS_SUCCESS;
  });
  return outcome != STATUS_SUCCESS ? outcome : StoreStatus(result);
}

}  // namespace

NTSTATUS LsaOpenPolicy(std::string_view systemName, ACCESS_MASK desiredAccess, LSA_HANDLE* policy) {
  if (!policy) return STATUS_INVALID_PARAMETER;
  auto computer = ComputerForSystemName(systemName);
  if (!computer) return RPC_NT_SERVER_UNAVAILABLE;
  std::vector<BYTE> sd;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptor(kPolicySecurity, SDDL_REVISION_1, &sd)) {
    return STATUS_INTERNAL_ERROR;
  }
  ACCESS_MASK granted = 0;
  if (AccessCheckForCurrentThread(sd, desiredAccess, kPolicyMapping, &granted) != ERROR_SUCCESS) {
    return STATUS_ACCESS_DENIED;
  }
  std::lock_guard lock(g_policyMutex);
  std::uintptr_t const value = g_nextPolicy;
  g_nextPolicy += 4;
  g_policies[value] = Policy{granted, std::move(*computer)};
  *policy = reinterpret_cast<LSA_HANDLE>(value);
  return STATUS_SUCCESS;
}

NTSTATUS LsaClose(LSA_HANDLE policy) {
  std::lock_guard lock(g_policyMutex);
  return g_policies.erase(reinterpret_cast<std::uintptr_t>(policy)) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

NTSTATUS LsaEnumerateAccountRights(LSA_HANDLE policy, const Sid& account, std::vector<std::string>* rights) {
  Computer computer;
  NTSTATUS status = CheckPolicy(policy, POLICY_LOOKUP_NAMES, &computer);
  if (status != STATUS_SUCCESS) return status;
  if (!rights || !IsValidSid(account)) return STATUS_INVALID_PARAMETER;
  AccountRightsTable table;
  status = StoreStatus(LoadAccountRights(computer.folder, &table));
  if (status != STATUS_SUCCESS) return status;
  auto it = table.find(SidToString(account));
  if (it == table.end() || it->second.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
  *rights = it->second;
  return STATUS_SUCCESS;
}

NTSTATUS LsaEnumerateAccountsWithUserRight(LSA_HANDLE policy, std::string_view right, std::vector<Sid>* accounts) {
  Computer computer;
  NTSTATUS status = CheckPolicy(policy, POLICY_LOOKUP_NAMES | POLICY_VIEW_LOCAL_INFORMATION, &computer);
  if (status != STATUS_SUCCESS) return status;
  if (!accounts) return STATUS_INVALID_PARAMETER;
  std::string const name = right.empty() ? std::string() : CanonicalAccountRightName(right);
  if (!right.empty() && name.empty()) return STATUS_NO_SUCH_PRIVILEGE;
  AccountRightsTable table;
  status = StoreStatus(LoadAccountRights(computer.folder, &table));
  if (status != STATUS_SUCCESS) return status;
  accounts->clear();
  for (auto const& [sidText, held] : table) {
    bool const holds = name.empty() ? !held.empty() : std::find(held.begin(), held.end(), name) != held.end();
    if (!holds) continue;
    if (auto sid = SidFromString(sidText)) accounts->push_back(*sid);
  }
  return accounts->empty() ? STATUS_NO_MORE_ENTRIES : STATUS_SUCCESS;
}

NTSTATUS LsaAddAccountRights(LSA_HANDLE policy, const Sid& account, const std::vector<std::string>& rights) {
  if (rights.empty()) return STATUS_INVALID_PARAMETER;
  return Change(policy, account, [&](std::vector<std::string>& held) {
    std::vector<std::string> names;
    for (auto const& r : rights) {
      std::string name = CanonicalAccountRightName(r);
      if (name.empty()) return STATUS_NO_SUCH_PRIVILEGE;
      names.push_back(std::move(name));
    }
    for (auto& name : names) {
      if (std::find(held.begin(), held.end(), name) == held.end()) held.push_back(std::move(name));
    }
    return STATUS_SUCCESS;
  });
}

NTSTATUS LsaRemoveAccountRights(LSA_HANDLE policy, const Sid& account, bool allRights,
                                const std::vector<std::string>& rights) {
  if (allRights != rights.empty()) return STATUS_INVALID_PARAMETER;
  return Change(policy, account, [&](std::vector<std::string>& held) {
    if (held.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (allRights) {
      held.clear();
      return STATUS_SUCCESS;
    }
    std::vector<std::string> names;
    for (auto const& r : rights) {
      std::string name = CanonicalAccountRightName(r);
      if (name.empty()) return STATUS_NO_SUCH_PRIVILEGE;
      names.push_back(std::move(name));
    }
    for (auto const& name : names) held.erase(std::remove(held.begin(), held.end(), name), held.end());
    return STATUS_SUCCESS;
  });
}

namespace {

// Buffers LsaQueryInformationPolicy hands out, until LsaFreeMemory.
struct LsaBlock {
  virtual ~LsaBlock() = default;
};
template <typename T>
struct LsaBlockOf : LsaBlock {
  T value;
};
std::unordered_map<const void*, std::unique_ptr<LsaBlock>> g_lsaBlocks;  // under g_policyMutex

template <typename T>
void* HandOut(T value) {
  auto block = std::make_unique<LsaBlockOf<T>>();
  block->value = std::move(value);
  void* p = &block->value;
  std::lock_guard lock(g_policyMutex);
  g_lsaBlocks[p] = std::move(block);
  return p;
}

}  // namespace

namespace {

constexpr const char* kAuditKey = "SECURITY\\Policy\\PolAdtEv";

// The computer's machine keys: its own registry, for another computer of the network too.
NTSTATUS ConnectMachineKeys(const Computer& computer, RegKey* hklm) {
  LONG const e = RegConnectRegistry(computer.local ? std::string() : computer.name, HKEY_LOCAL_MACHINE, hklm->put());
  return e == 0 ? STATUS_SUCCESS : RPC_NT_SERVER_UNAVAILABLE;
}

// What a fresh installation of the computer's version audits.
POLICY_AUDIT_EVENTS_INFO DefaultAuditPolicy(HKEY hklm) {
  POLICY_AUDIT_EVENTS_INFO info;
  info.MaximumAuditEventCount = kAuditCategoryCount;
  info.EventAuditingOptions.assign(kAuditCategoryCount, 0);
  auto version = RegGetString(hklm, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentVersion");
  if (version && version->rfind("5.", 0) == 0) return info;
  info.AuditingMode = true;
  for (auto category : {AuditCategorySystem, AuditCategoryLogon, AuditCategoryPolicyChange,
                        AuditCategoryAccountManagement, AuditCategoryAccountLogon})
    info.EventAuditingOptions[category] = POLICY_AUDIT_EVENT_SUCCESS;
  return info;
}

// The stored form: the mode and one option per category, little-endian DWORDs. A value of
// another size or with unknown bits reads as the defaults, which the next change replaces.
NTSTATUS LoadAuditPolicy(const Computer& computer, POLICY_AUDIT_EVENTS_INFO* info) {
  RegKey hklm;
  if (NTSTATUS status = ConnectMachineKeys(computer, &hklm)) return status;
  *info = DefaultAuditPolicy(hklm.get());
  auto bytes = RegGetBinary(hklm.get(), kAuditKey, "");
  if (!bytes || bytes->size() != 4 * (1 + kAuditCategoryCount)) return STATUS_SUCCESS;
  auto word = [&](std::size_t i) {
    return static_cast<DWORD>((*bytes)[4 * i]) | static_cast<DWORD>((*bytes)[4 * i + 1]) << 8 |
           static_cast<DWORD>((*bytes)[4 * i + 2]) << 16 | static_cast<DWORD>((*bytes)[4 * i + 3]) << 24;
  };
  std::vector<DWORD> options;
  for (std::size_t i = 0; i < kAuditCategoryCount; ++i) {
    if (word(1 + i) & ~DWORD{3}) return STATUS_SUCCESS;
    options.push_back(word(1 + i));
  }
  info->AuditingMode = word(0) != 0;
  info->EventAuditingOptions = std::move(options);
  return STATUS_SUCCESS;
}

NTSTATUS StoreAuditPolicy(const Computer& computer, const POLICY_AUDIT_EVENTS_INFO& info) {
  RegKey hklm;
  if (NTSTATUS status = ConnectMachineKeys(computer, &hklm)) return status;
  std::vector<BYTE> bytes;
  auto put = [&](DWORD v) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<BYTE>(v >> shift));
  };
  put(info.AuditingMode ? 1 : 0);
  for (DWORD option : info.EventAuditingOptions) put(option);
  LONG const e = RegSetBinary(hklm.get(), kAuditKey, "", bytes);
  if (e == ERROR_ACCESS_DENIED) return STATUS_ACCESS_DENIED;
  return e == 0 ? STATUS_SUCCESS : STATUS_INTERNAL_ERROR;
}

}  // namespace

NTSTATUS LsaQueryInformationPolicy(LSA_HANDLE policy, POLICY_INFORMATION_CLASS informationClass, void** buffer) {
  if (!buffer) return STATUS_INVALID_PARAMETER;
  *buffer = nullptr;
  Computer computer;
  NTSTATUS status = CheckPolicy(policy, 0, &computer);
  if (status != STATUS_SUCCESS) return status;
  if (informationClass != PolicyAuditEventsInformation &&
      (status = CheckPolicy(policy, POLICY_VIEW_LOCAL_INFORMATION)) != STATUS_SUCCESS)
    return status;
  // A workgroup computer belongs to no domain: its primary domain is the workgroup, without a
  // SID. A domain's controller is in its own domain, whose SID is the controller's.
  bool const controller = !computer.domain.empty();
  std::string const primary = controller ? UpcaseName(computer.domain) : std::string(kWorkgroupName);
  switch (informationClass) {
    case PolicyAuditEventsInformation: {
      if ((status = CheckPolicy(policy, POLICY_VIEW_AUDIT_INFORMATION)) != STATUS_SUCCESS) return status;
      POLICY_AUDIT_EVENTS_INFO info;
      if ((status = LoadAuditPolicy(computer, &info)) != STATUS_SUCCESS) return status;
      *buffer = HandOut(std::move(info));
      return STATUS_SUCCESS;
    }
    case PolicyPrimaryDomainInformation: {
      POLICY_PRIMARY_DOMAIN_INFO info;
      info.Name = primary;
      if (controller) info.Sid = computer.machineSid;
      *buffer = HandOut(std::move(info));
      return STATUS_SUCCESS;
    }
    case PolicyAccountDomainInformation: {
      POLICY_ACCOUNT_DOMAIN_INFO info;
      info.DomainName = controller ? primary : computer.name;
      info.DomainSid = computer.machineSid;
      *buffer = HandOut(std::move(info));
      return STATUS_SUCCESS;
    }
    case PolicyDnsDomainInformation: {
      POLICY_DNS_DOMAIN_INFO info;
      info.Name = primary;
      if (controller) {
        std::string dns = computer.domain;
        for (char& ch : dns) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
        info.DnsDomainName = dns;
        info.DnsForestName = dns;
        info.Sid = computer.machineSid;
      }
      *buffer = HandOut(std::move(info));
      return STATUS_SUCCESS;
    }
    default: return STATUS_INVALID_PARAMETER;
  }
}

NTSTATUS LsaSetInformationPolicy(LSA_HANDLE policy, POLICY_INFORMATION_CLASS informationClass, const void* buffer) {
  if (!buffer || informationClass != PolicyAuditEventsInformation) return STATUS_INVALID_PARAMETER;
  Computer computer;
  NTSTATUS status = CheckPolicy(policy, POLICY_SET_AUDIT_REQUIREMENTS, &computer);
  if (status != STATUS_SUCCESS) return status;
  auto const* in = static_cast<const POLICY_AUDIT_EVENTS_INFO*>(buffer);
  if (in->MaximumAuditEventCount > kAuditCategoryCount || in->EventAuditingOptions.size() < in->MaximumAuditEventCount)
    return STATUS_INVALID_PARAMETER;
  constexpr DWORD kKnown = POLICY_AUDIT_EVENT_SUCCESS | POLICY_AUDIT_EVENT_FAILURE | POLICY_AUDIT_EVENT_NONE;
  for (ULONG i = 0; i < in->MaximumAuditEventCount; ++i)
    if (in->EventAuditingOptions[i] & ~kKnown) return STATUS_INVALID_PARAMETER;
  POLICY_AUDIT_EVENTS_INFO held;
  if ((status = LoadAuditPolicy(computer, &held)) != STATUS_SUCCESS) return status;
  held.AuditingMode = in->AuditingMode;
  for (ULONG i = 0; i < in->MaximumAuditEventCount; ++i) {
    DWORD const option = in->EventAuditingOptions[i];
    DWORD& stored = held.EventAuditingOptions[i];
    if (option & POLICY_AUDIT_EVENT_NONE) stored = 0;
    stored |= option & (POLICY_AUDIT_EVENT_SUCCESS | POLICY_AUDIT_EVENT_FAILURE);
  }
  return StoreAuditPolicy(computer, held);
}

NTSTATUS LsaFreeMemory(void* buffer) {
  if (!buffer) return STATUS_SUCCESS;
  std::lock_guard lock(g_policyMutex);
  return g_lsaBlocks.erase(buffer) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

ULONG LsaNtStatusToWinError(NTSTATUS status) {
  switch (status) {
    case STATUS_SUCCESS: return ERROR_SUCCESS;
    case STATUS_NO_MORE_ENTRIES: return ERROR_NO_MORE_ITEMS;
    case STATUS_INVALID_HANDLE: return ERROR_INVALID_HANDLE;
    case STATUS_INVALID_PARAMETER: return ERROR_INVALID_PARAMETER;
    case STATUS_ACCESS_DENIED: return ERROR_ACCESS_DENIED;
    case STATUS_OBJECT_NAME_NOT_FOUND: return ERROR_FILE_NOT_FOUND;
    case STATUS_NO_SUCH_PRIVILEGE: return ERROR_NO_SUCH_PRIVILEGE;
    case STATUS_INTERNAL_DB_CORRUPTION: return kErrorInternalDbCorruption;
    case STATUS_INTERNAL_ERROR: return kErrorInternalError;
    case RPC_NT_SERVER_UNAVAILABLE: return RPC_S_SERVER_UNAVAILABLE;
    default: return kErrorMrMidNotFound;
  }
}

}  // namespace win
