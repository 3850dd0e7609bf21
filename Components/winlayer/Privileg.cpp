#include "Components/winlayer/Privileg.h"

#include "Components/winlayer/DetectWinOS.h"
#include "Components/winlayer/LsaApi.h"
#include "Components/winlayer/NTException.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"

namespace winlayer {

const char* const cnstPrivileges[26] = {
    "SeCreateTokenPrivilege",      "SeAssignPrimaryTokenPrivilege", "SeLockMemoryPrivilege",
    "SeIncreaseQuotaPrivilege",    "SeMachineAccountPrivilege",     "SeTcbPrivilege",
    "SeSecurityPrivilege",         "SeTakeOwnershipPrivilege",      "SeLoadDriverPrivilege",
    "SeSystemProfilePrivilege",    "SeSystemtimePrivilege",         "SeProfileSingleProcessPrivilege",
    "SeIncreaseBasePriorityPrivilege", "SeCreatePagefilePrivilege", "SeCreatePermanentPrivilege",
    "SeBackupPrivilege",           "SeRestorePrivilege",            "SeShutdownPrivilege",
    "SeDebugPrivilege",            "SeAuditPrivilege",              "SeSystemEnvironmentPrivilege",
    "SeChangeNotifyPrivilege",     "SeRemoteShutdownPrivilege",     "SePrivilegeSyncAgent",
    "SePrivilegeUndock",           "SePrivilegeEnableDelegation",
};

const TRightName cnstRights[5] = {
    {"SeInteractiveLogonRight", "Log on locally"},
    {"SeNetworkLogonRight", "Access this computer from network"},
    {"SeBatchLogonRight", "Log on as batch job"},
    {"SeServiceLogonRight", "Log on as a service"},
    {"SeImpersonatePrivilege", "Impersonate a client after authentication"},
};

namespace {

// cnstPrivileges up to here are names the system knows.
constexpr int kKnownPrivileges = 23;

constexpr win::ACCESS_MASK kReadAccounts = win::POLICY_LOOKUP_NAMES | win::POLICY_VIEW_LOCAL_INFORMATION;
constexpr win::ACCESS_MASK kChangeRights = win::POLICY_CREATE_ACCOUNT | win::POLICY_LOOKUP_NAMES;

[[noreturn]] void RaiseOutOfBounds(int index) {
  RaiseException("List index out of bounds (" + std::to_string(index) + ")", kRefusalCode);
}

// Holds a list's filling flag for the life of the object, so a refill writes nothing back.
class TFilling {
 public:
  explicit TFilling(TApiList& list) : list_(list) {
    list_.Filling = true;
    list_.Clear();
  }
  ~TFilling() { list_.Filling = false; }
  TFilling(const TFilling&) = delete;
  TFilling& operator=(const TFilling&) = delete;

 private:
  TApiList& list_;
};

}  // namespace

bool IsNameOfRight(const std::string& name) {
  for (const TRightName& r : cnstRights)
    if (win::NamesEqual(r.Name, name)) return true;
  return false;
}

std::string GetRightDisplayName(const std::string& name) {
  for (const TRightName& r : cnstRights)
    if (win::NamesEqual(r.Name, name)) return r.DisplayName;
  return {};
}

// --- Lists ---------------------------------------------------------------------------------

TLSAList::TLSAList(TNTPrivilege* owner) : TApiList(owner), privilege_(owner) {}

void TLSAList::AddOrRemoveAccountRight(const std::string& accountName, const std::string& right, bool add) {
  const std::string machine = privilege_->GetMachineName();
  win::SetLastError(0);
  std::string domain;
  std::optional<win::Sid> sid = AllocSID(machine, accountName, domain);
  if (!sid) {
    win::DWORD const remembered = win::GetLastError();
    try {
      sid = AllocSID(TNTPersistent::GetPrimaryDomainServerName(), accountName, domain);
    } catch (...) {
    }
    if (!sid) {
      try {
        std::string server;
        if (WordCount(accountName, "\\") == 2) server = TNTPersistent::GetPDCForDomain(ExtractWord(1, accountName, "\\"));
        sid = AllocSID(server, accountName, domain);
      } catch (...) {
      }
    }
    if (!sid) win::SetLastError(remembered);
  }
  if (!sid) RaiseLastFailure();

  lsaapi::TLsaPolicy policy;
  CreateLsaApiException(lsaapi::LsaOpenPolicy(machine, kChangeRights, policy.Out()));
  CreateLsaApiException(add ? lsaapi::LsaAddAccountRights(policy.Get(), *sid, {right})
                            : lsaapi::LsaRemoveAccountRights(policy.Get(), *sid, false, {right}));
}

int TLSAAccountList::Add(const std::string& s) {
  if (!Filling) AddOrRemoveAccountRight(s, privilege_->Privilege(), true);
  return TApiList::Add(s);
}

void TLSAAccountList::Delete(int index) {
  if (Filling) return TApiList::Delete(index);
  privilege_->Accounts();
  if (index < 0 || index >= Count()) RaiseOutOfBounds(index);
  AddOrRemoveAccountRight(strings_[static_cast<std::size_t>(index)], privilege_->Privilege(), false);
}

void TLSAAccountList::Assign(const std::vector<std::string>& source) {
  privilege_->SetAccounts(source);
  strings_ = source;
}

int TLSAPrivilegeList::Add(const std::string& s) {
  if (!Filling) AddOrRemoveAccountRight(privilege_->Account(), s, true);
  return TApiList::Add(s);
}

void TLSAPrivilegeList::Delete(int index) {
  if (Filling) return TApiList::Delete(index);
  privilege_->Privileges();
  if (index < 0 || index >= Count()) RaiseOutOfBounds(index);
  AddOrRemoveAccountRight(privilege_->Account(), strings_[static_cast<std::size_t>(index)], false);
}

void TLSAPrivilegeList::Assign(const std::vector<std::string>& source) {
  privilege_->SetPrivileges(source);
  strings_ = source;
}

// --- The component ---------------------------------------------------------------------------

TNTPrivilege::TNTPrivilege(TComponent* owner) : TNTPersistent(owner) {}

void TNTPrivilege::SetPrivilege(const std::string& value) {
  if (value != privilege_) privilege_ = value;
}

void TNTPrivilege::SetAccount(const std::string& value) {
  if (value != account_) account_ = value;
}

void TNTPrivilege::SetMachineName(const std::string& value) {
  if (win::NamesEqual(value, GetMachineName())) return;
  TNTPersistent::SetMachineName(value);
  SetPrivilege(privilege_);
}

void TNTPrivilege::ReadFailure(win::DWORD status) const {
  if (IsRunTime()) CreateLsaApiException(status);
}

TLSAAccountList& TNTPrivilege::Accounts() {
  TFilling filling(accounts_);
  const std::string machine = GetMachineName();
  lsaapi::TLsaPolicy policy;
  NTSTATUS status = lsaapi::LsaOpenPolicy(machine, kReadAccounts, policy.Out());
  if (status != 0) {
    ReadFailure(status);
    return accounts_;
  }
  if (!IsWindowsNt()) return accounts_;
  std::vector<win::Sid> sids;
  status = lsaapi::LsaEnumerateAccountsWithUserRight(policy.Get(), privilege_, &sids);
  if (status != 0) {
    // Nobody holds the right: an empty list, not a failure.
    if (LsaNtStatusToWinError(status) != win::ERROR_NO_MORE_ITEMS) ReadFailure(status);
    return accounts_;
  }
  for (const win::Sid& sid : sids) {
    std::string name, domain;
    if (!GetAccountNameBySid(machine, sid, name, domain)) RaiseLastFailure();
    accounts_.Add(GetFullName(ValidateDomainName(machine, domain), name));
  }
  return accounts_;
}

void TNTPrivilege::SetAccounts(const std::vector<std::string>& value) {
  std::vector<std::string> current = Accounts().Strings();
  SetStringsValue(current, value, accounts_);
}

TLSAPrivilegeList& TNTPrivilege::Privileges() {
  TFilling filling(privileges_);
  const std::string machine = GetMachineName();
  std::string domain;
  std::optional<win::Sid> sid = AllocSID(machine, account_, domain);
  if (!sid) {
    if (IsRunTime()) CreateException();
    return privileges_;
  }
  lsaapi::TLsaPolicy policy;
  NTSTATUS status = lsaapi::LsaOpenPolicy(machine, win::POLICY_LOOKUP_NAMES, policy.Out());
  if (status != 0) {
    ReadFailure(status);
    return privileges_;
  }
  if (!IsWindowsNt()) return privileges_;
  std::vector<std::string> rights;
  status = lsaapi::LsaEnumerateAccountRights(policy.Get(), *sid, &rights);
  if (status != 0) {
    // An account without any right reads as an empty list.
    win::ULONG error = LsaNtStatusToWinError(status);
    if (error != win::ERROR_NO_MORE_ITEMS && error != win::ERROR_FILE_NOT_FOUND) ReadFailure(status);
    return privileges_;
  }
  for (const std::string& r : rights) privileges_.Add(r);
  return privileges_;
}

void TNTPrivilege::SetPrivileges(const std::vector<std::string>& value) {
  std::vector<std::string> current = Privileges().Strings();
  SetStringsValue(current, value, privileges_);
}

std::string TNTPrivilege::DisplayName() const {
  return privilege_.empty() ? std::string() : GetPrivilegeDisplayName(privilege_);
}

std::string TNTPrivilege::GetPrivilegeDisplayName(const std::string& name) const {
  if (IsNameOfRight(name)) return GetRightDisplayName(name);
  std::string display;
  win::DWORD language = 0;
  if (!lsaapi::LookupPrivilegeDisplayName(GetMachineName(), name, &display, &language)) RaiseLastFailure();
  return display;
}

std::vector<std::string> TNTPrivilege::GetPrivileges() {
  std::vector<std::string> names(cnstPrivileges, cnstPrivileges + kKnownPrivileges);
  for (const TRightName& r : cnstRights) names.emplace_back(r.Name);
  return names;
}

bool TNTPrivilege::Enabled() const {
  if (win::Trim(privilege_).empty()) return false;
  if (IsNameOfRight(privilege_)) return true;
  return IsPrivilegeEnabled(privilege_);
}

void TNTPrivilege::SetEnabled(bool value) {
  if (win::Trim(privilege_).empty() || IsNameOfRight(privilege_)) return;
  EnablePrivilege(privilege_, value);
  if (Enabled() != value) RaiseException("Cannot change privilege state", 0);
}

}  // namespace winlayer
