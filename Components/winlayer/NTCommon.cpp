#include "Components/winlayer/NTCommon.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Components/winlayer/BrowsReg.h"
#include "Components/winlayer/DetectWinOS.h"
#include "Components/winlayer/NTException.h"
#include "Components/winlayer/NetAdapter.h"
#include "Components/winlayer/LanManApi.h"
#include "Components/winlayer/LsaApi.h"
#include "Components/winlayer/SecurityApi.h"
#include "Components/winlayer/SidStore.h"
#include "Platform/core/Strings.h"
#include "Platform/core/Time.h"
#include "Platform/core/WinError.h"
#include "Platform/security/Accounts.h"
#include "Platform/security/Token.h"

namespace winlayer {

namespace {

win::Sid NtSid(std::vector<win::DWORD> subs) { return win::Sid(win::SECURITY_NT_AUTHORITY, std::move(subs)); }

// The current process's pseudo handle, as GetCurrentProcess gives it.
win::HANDLE CurrentProcess() { return win::INVALID_HANDLE_VALUE; }

struct TokenHolder {
  win::HANDLE h = nullptr;
  ~TokenHolder() {
    if (h) win::CloseTokenHandle(h);
  }
};

}  // namespace

// --- TLogonAs ---------------------------------------------------------------------------------

void TLogonAs::SetPassword(std::string_view password) {
  WipePassword();
  password_.assign(password);
}

void TLogonAs::WipePassword() { WipeText(password_); }

void WipeText(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
  text.shrink_to_fit();
}

int TApiList::IndexOf(const std::string& s) const {
  for (std::size_t i = 0; i < strings_.size(); ++i)
    if (win::NamesEqual(strings_[i], s)) return static_cast<int>(i);
  return -1;
}

// --- TNTPersistent ----------------------------------------------------------------------------

TNTPersistent::TNTPersistent(TComponent* owner) : TComponent(owner), logonAs_(std::make_unique<TLogonAs>()) {}

TNTPersistent::~TNTPersistent() {
  for (auto& close : editors_) close();
  try {
    for (const std::string& remote : std::set<std::string>(ownConnections_))
      net::WNetCancelConnection2(remote, 0, false);
  } catch (...) {
  }
}

void TNTPersistent::SetMachineName(const std::string& value) {
  if (value == machineName_) return;
  DisconnectIPC(machineName_);
  machineName_ = value;
  ConnectIPC(machineName_);
}

void TNTPersistent::SetDomainName(const std::string& value) {
  if (value == domainName_) return;
  domainName_ = value;
  serversStale_ = true;
}

bool TNTPersistent::IsRunTime() const { return (ComponentState() & (csDesigning | csLoading)) == 0; }

void TNTPersistent::Loaded() {
  TComponent::Loaded();
  ConnectIPC();
}

bool TNTPersistent::IsConnectIPC(const std::string& machine) const {
  if (ComponentState() & csReading) return false;
  std::string m(win::Trim(machine));
  if (m.empty() || m == win::Trim(GetLocalComputer())) return false;
  return !win::Trim(logonAs_->UserName).empty() || !win::Trim(logonAs_->Password()).empty();
}

long TNTPersistent::ConnectIPC() { return ConnectIPC(machineName_); }

long TNTPersistent::ConnectIPC(const std::string& machine) {
  if (!IsConnectIPC(machine)) return -1;
  net::NETRESOURCE resource;
  resource.dwType = net::RESOURCETYPE_ANY;
  resource.lpRemoteName = machine + "\\IPC$";
  win::DWORD result = net::WNetAddConnection2(resource, logonAs_->Password(), logonAs_->UserName, 0);
  // A conflicting connection is cancelled only when this component made it; one the user
  // made stays, and the conflict is reported.
  if (result == win::ERROR_SESSION_CREDENTIAL_CONFLICT && ownConnections_.count(resource.lpRemoteName)) {
    net::WNetCancelConnection2(resource.lpRemoteName, 0, false);
    ownConnections_.erase(resource.lpRemoteName);
    result = net::WNetAddConnection2(resource, logonAs_->Password(), logonAs_->UserName, 0);
  }
  if (result == 0) ownConnections_.insert(resource.lpRemoteName);
  // The password has served its connection.
  logonAs_->WipePassword();
  return static_cast<long>(result);
}

void TNTPersistent::DisconnectIPC() { DisconnectIPC(machineName_); }

void TNTPersistent::DisconnectIPC(const std::string& machine) {
  std::string remote = machine + "\\IPC$";
  if (!ownConnections_.count(remote)) return;
  net::WNetCancelConnection2(remote, 0, false);
  ownConnections_.erase(remote);
}

std::string TNTPersistent::GetLocalComputer() {
  std::string name;
  Check(win::GetComputerName(&name));
  if (name.size() > 256) name.resize(256);
  return name;
}

void TNTPersistent::NetApiFailure(win::DWORD status) const {
  if (IsRunTime()) CreateNetApiException(status);
}

namespace {

using lmapi::Call;
using lmapi::TNetBuffer;

// Walks an enumeration page by page until the records read reach the first call's total.
// ERROR_HANDLE_EOF ends the walk; another failure goes to `fail`. A call that says it gave
// the last page also ends it, so a list that shrinks between calls cannot keep the walk going.
template <typename T, typename CallPage, typename Take, typename Fail>
void Walk(CallPage callPage, Take take, Fail fail) {
  win::DWORD resume = 0, firstTotal = 0, seen = 0;
  for (bool first = true;; first = false) {
    TNetBuffer buffer;
    win::DWORD read = 0, total = 0;
    win::NET_API_STATUS status = callPage(buffer.Out(), &read, &total, &resume);
    if (status == win::ERROR_HANDLE_EOF) return;
    if (status != win::NERR_Success && status != win::ERROR_MORE_DATA) return fail(status);
    if (first) firstTotal = total;
    const T* records = buffer.As<T>();
    for (win::DWORD i = 0; i < read; ++i) take(records[i]);
    seen += read;
    if (seen >= firstTotal || status == win::NERR_Success || read == 0) return;
  }
}

// The member-kind bit of a SID use.
win::DWORD KindOfUse(win::SID_NAME_USE use) {
  switch (use) {
    case win::SidTypeUser: return lgmUser;
    case win::SidTypeGroup: return lgmGroup;
    case win::SidTypeDomain: return lgmDomain;
    case win::SidTypeAlias: return lgmAlias;
    case win::SidTypeWellKnownGroup: return lgmWellKnownGroup;
    case win::SidTypeDeletedAccount: return lgmDeletedAccount;
    case win::SidTypeInvalid: return lgmInvalid;
    default: return lgmUnknown;
  }
}

bool ListHolds(const std::vector<std::string>& list, const std::string& s) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& x) { return win::NamesEqual(x, s); });
}

// A name that a NetAPI call handed back in a buffer of its own.
std::string NameFromBuffer(const TNetBuffer& buffer) {
  const std::string* name = buffer.As<std::string>();
  return name ? *name : std::string();
}

}  // namespace

std::vector<std::string> TNTPersistent::GetServersEx(const std::string& domain, win::DWORD types) {
  std::vector<std::string> list;
  win::DWORD resume = 0;
  do {
    TNetBuffer buffer;
    win::DWORD read = 0, total = 0;
    win::NET_API_STATUS status = Call<lmapi::PNetServerEnum>("NetServerEnum", "", 100, buffer.Out(),
                                                             win::MAX_PREFERRED_LENGTH, &read, &total, types,
                                                             domain, &resume);
    if (status != win::NERR_Success && status != win::ERROR_MORE_DATA) {
      NetApiFailure(status);
      break;
    }
    const auto* servers = buffer.As<win::SERVER_INFO_100>();
    for (win::DWORD i = 0; i < read; ++i) list.push_back(servers[i].sv100_name);
  } while (resume != 0);
  return list;
}

std::vector<std::string> TNTPersistent::GetServers(const std::string& domain) {
  std::vector<std::string> list = GetServersEx(domain, win::SV_TYPE_ALL);
  for (auto& s : list) s = "\\\\" + s;
  return list;
}

std::vector<std::string> TNTPersistent::GetDomains(const std::string& domain) {
  return GetServersEx(domain, win::SV_TYPE_DOMAIN_ENUM);
}

const std::vector<std::string>& TNTPersistent::_GetServers() {
  if (!serversStale_) return servers_;
  servers_.clear();
  serversStale_ = false;
  try {
    GetPDCForDomain(domainName_);
    for (const std::string& s : GetServersEx(domainName_, win::SV_TYPE_ALL)) servers_.push_back("\\\\" + s);
  } catch (...) {
  }
  return servers_;
}

std::vector<std::string> TNTPersistent::GetServerAccounts() {
  std::string pdc = GetPDCForDomain(domainName_);
  std::vector<std::string> list;
  win::DWORD index = 0;
  for (;;) {
    TNetBuffer buffer;
    win::DWORD count = 0;
    win::NET_API_STATUS status = Call<lmapi::PNetQueryDisplayInformation>(
        "NetQueryDisplayInformation", pdc, 2, index, 0xFFFFFFFFu, win::MAX_PREFERRED_LENGTH, &count,
        buffer.OutVoid());
    if (status != win::NERR_Success && status != win::ERROR_MORE_DATA) {
      NetApiFailure(status);
      break;
    }
    if (count == 0) break;
    const auto* machines = buffer.As<win::NET_DISPLAY_MACHINE>();
    for (win::DWORD i = 0; i < count; ++i) list.push_back(ServerNameFromMachineAccount(machines[i].usri2_name));
    index = machines[count - 1].usri2_next_index;
    if (index == 0) break;
  }
  return list;
}

std::vector<std::string> TNTPersistent::GetLocalGroups(const std::string& server) {
  std::vector<std::string> list;
  if (!IsWindowsNt()) return list;
  Walk<win::LOCALGROUP_INFO_0>(
      [&](win::LPBYTE* b, win::DWORD* read, win::DWORD* total, win::DWORD* resume) {
        return Call<lmapi::PNetEnum>("NetLocalGroupEnum", server, 0, b, 0x10000, read, total, resume);
      },
      [&](const win::LOCALGROUP_INFO_0& g) { list.push_back(g.lgrpi0_name); },
      [&](win::DWORD status) { NetApiFailure(status); });
  return list;
}

std::vector<std::string> TNTPersistent::GetGlobalGroups(const std::string& server) {
  std::vector<std::string> list;
  Walk<win::GROUP_INFO_0>(
      [&](win::LPBYTE* b, win::DWORD* read, win::DWORD* total, win::DWORD* resume) {
        return Call<lmapi::PNetEnum>("NetGroupEnum", server, 0, b, 0x10000, read, total, resume);
      },
      [&](const win::GROUP_INFO_0& g) { list.push_back(g.grpi0_name); },
      [&](win::DWORD status) { NetApiFailure(status); });
  return list;
}

std::vector<std::string> TNTPersistent::GetUsers(const std::string& server, TFilterAccountSet filter) {
  std::vector<std::string> list;
  win::DWORD bits = FilterToDWORD(filter);
  Walk<win::USER_INFO_0>(
      [&](win::LPBYTE* b, win::DWORD* read, win::DWORD* total, win::DWORD* resume) {
        return Call<lmapi::PNetUserEnum>("NetUserEnum", server, 0, bits, b, 0x10000, read, total, resume);
      },
      [&](const win::USER_INFO_0& u) { list.push_back(u.usri0_name); },
      [&](win::DWORD status) { NetApiFailure(status); });
  return list;
}

std::vector<std::string> TNTPersistent::GetAccounts(const std::string& server, win::DWORD kinds) {
  std::vector<std::string> list;
  auto append = [&](const std::vector<std::string>& more) { list.insert(list.end(), more.begin(), more.end()); };
  if (kinds & 1) append(GetLocalGroups(server));
  if (kinds & 2) {
    // A workstation's one global group "None" is no account to offer.
    std::vector<std::string> groups = GetGlobalGroups(server);
    if (!(groups.size() == 1 && win::UpcaseName(groups[0]) == "NONE")) append(groups);
  }
  if (kinds & 4) append(GetUsers(server, (1u << FLT_NORMAL_ACCOUNT) | (1u << FLT_INTERDOMAIN_TRUST_ACCOUNT)));
  if (kinds & 8) {
    for (const win::Sid& sid :
         {SECURITY_DIALUP_SID(), SECURITY_NETWORK_SID(), SECURITY_BATCH_SID(), SECURITY_INTERACTIVE_SID(),
          SECURITY_SERVICE_SID(), SECURITY_ANONYMOUS_LOGON_SID(), SECURITY_SERVER_LOGON_SID(),
          SECURITY_LOCAL_SYSTEM_SID(), SECURITY_BUILTIN_DOMAIN_SID(), SECURITY_EVERYONE_SID(),
          SECURITY_CREATOR_OWNER_SID()}) {
      std::string name, domain;
      win::SID_NAME_USE use;
      if (win::LookupAccountSid("", sid, &name, &domain, &use)) list.push_back(name);
    }
  }
  return list;
}

std::vector<std::string> TNTPersistent::GetGlobalGroupMembers(const std::string& server, const std::string& group) {
  std::vector<std::string> list;
  Walk<win::GROUP_USERS_INFO_0>(
      [&](win::LPBYTE* b, win::DWORD* read, win::DWORD* total, win::DWORD* resume) {
        return Call<lmapi::PNetGroupMembers>("NetGroupGetUsers", server, group, 0, b, 8192, read, total, resume);
      },
      [&](const win::GROUP_USERS_INFO_0& u) { list.push_back(u.grui0_name); },
      [&](win::DWORD status) { NetApiFailure(status); });
  return list;
}

std::vector<std::string> TNTPersistent::GetLocalGroupMembers(const std::string& server, const std::string& group,
                                                             win::DWORD kinds) {
  std::vector<std::string> list;  // sorted, no duplicates
  auto add = [&](const std::string& s) {
    auto at = std::lower_bound(list.begin(), list.end(), s,
                               [](const std::string& a, const std::string& b) { return win::CompareNames(a, b) < 0; });
    if (at == list.end() || win::CompareNames(*at, s) != 0) list.insert(at, s);
  };
  Walk<win::LOCALGROUP_MEMBERS_INFO_2>(
      [&](win::LPBYTE* b, win::DWORD* read, win::DWORD* total, win::DWORD* resume) {
        return Call<lmapi::PNetGroupMembers>("NetLocalGroupGetMembers", server, group, 2, b, 8192, read, total,
                                             resume);
      },
      [&](const win::LOCALGROUP_MEMBERS_INFO_2& m) {
        if (!(kinds & KindOfUse(m.lgrmi2_sidusage))) return;
        if (m.lgrmi2_sidusage != win::SidTypeGroup || !(kinds & lgmGroupRecursive)) return add(m.lgrmi2_domainandname);
        std::string domain, name;
        SplitAccountName(m.lgrmi2_domainandname, domain, name);
        std::string where = domain.empty() ? server : GetServerNameForDomain(domain);
        for (const std::string& u : GetGlobalGroupMembers(where, name))
          add(u.find('\\') != std::string::npos ? u : GetFullName(domain, u));
      },
      [&](win::DWORD status) { NetApiFailure(status); });
  return list;
}

std::string TNTPersistent::GetServerNameForDomain(const std::string& domain) {
  TNetBuffer buffer;
  CreateNetApiException(Call<lmapi::PNetGetDCName>("NetGetAnyDCName", "", domain, buffer.Out()));
  return NameFromBuffer(buffer);
}

std::string TNTPersistent::GetPDCForDomain(const std::string& domain) {
  std::string primary = GetPrimaryDomainServerName();
  TNetBuffer buffer;
  CreateNetApiException(Call<lmapi::PNetGetDCName>("NetGetDCName", primary, domain, buffer.Out()));
  return NameFromBuffer(buffer);
}

std::string TNTPersistent::GetPrimaryDomainServerName() { return winlayer::GetPrimaryDomainServerName(); }
std::string TNTPersistent::GetPrimaryDomainName() { return winlayer::GetPrimaryDomainName(); }
std::string TNTPersistent::GetDomainNameForServer(const std::string& server) {
  return winlayer::GetDomainNameForServer(server);
}

std::string TNTPersistent::GetEveryOneName(const std::string& machine) { return winlayer::GetEveryOneName(machine); }

std::string TNTPersistent::GetValidatingServer() {
  TNetBuffer buffer;
  CreateNetApiException(Call<lmapi::PNetWkstaUserGetInfo>("NetWkstaUserGetInfo", "", 1, buffer.Out()));
  const auto* info = buffer.As<win::WKSTA_USER_INFO_1>();
  return info ? info->wkui1_logon_server : std::string();
}

std::string TNTPersistent::GetLogonServer() { return IsWindowsNt() ? GetLogonServerNT() : GetLogonServer95(); }

std::string TNTPersistent::GetLogonServerNT() {
  try {
    return "\\\\" + GetValidatingServer();
  } catch (const ENTException&) {
    return {};
  }
}

std::string TNTPersistent::GetLogonServer95() {
  std::string user(win::Trim(GetOnlyUserName()));
  if (user.empty()) return {};
  std::string primary = GetPrimaryDomainServerName();
  std::string best = primary;
  win::DWORD bestTime = GetLastLogin(primary, user);
  // No domain named: NetServerEnum asks the primary domain.
  for (const std::string& backup : GetServersEx("", 0x10)) {
    win::DWORD time = GetLastLogin("\\\\" + backup, user);
    if (bestTime == 0 || bestTime < time) {
      best = "\\\\" + backup;
      bestTime = time;
    }
  }
  return best;
}

win::DWORD TNTPersistent::GetLastLogin(const std::string& server, const std::string& user) {
  try {
    TNetBuffer buffer;
    if (Call<lmapi::PNetGetInfo>("NetUserGetInfo", server, user, 2, buffer.Out()) != win::NERR_Success) return 0;
    const auto* info = buffer.As<win::USER_INFO_2>();
    return info ? info->usri2_last_logon : 0;
  } catch (const ENTException&) {
    return 0;
  }
}

void TNTPersistent::SetStringsValue(const std::vector<std::string>& current, const std::vector<std::string>& newValues,
                                    TApiList& target) {
  std::vector<std::string> copy = current;
  for (std::size_t i = 0; i < copy.size();) {
    if (ListHolds(newValues, copy[i])) {
      ++i;
      continue;
    }
    target.Delete(static_cast<int>(i));
    copy.erase(copy.begin() + static_cast<std::ptrdiff_t>(i));
  }
  for (const std::string& value : newValues)
    if (!ListHolds(copy, value)) target.Add(value);
}

std::string TNTPersistent::GetLogonUserName() {
  if (!IsWindowsNt()) return GetOnlyUserName();
  TokenHolder token;
  if (!win::OpenProcessToken(CurrentProcess(), win::TOKEN_QUERY, &token.h)) return {};
  win::TOKEN_USER user;
  if (!win::GetTokenInformation(token.h, win::TokenUser, &user)) return {};
  std::string name, domain;
  if (!GetAccountNameBySid("", user.User.Sid, name, domain)) return {};
  return GetFullName(domain, name);
}

// --- SIDs -------------------------------------------------------------------------------------

win::Sid SECURITY_DIALUP_SID() { return NtSid({1}); }
win::Sid SECURITY_NETWORK_SID() { return NtSid({2}); }
win::Sid SECURITY_BATCH_SID() { return NtSid({3}); }
win::Sid SECURITY_INTERACTIVE_SID() { return NtSid({4}); }
win::Sid SECURITY_SERVICE_SID() { return NtSid({6}); }
win::Sid SECURITY_ANONYMOUS_LOGON_SID() { return NtSid({7}); }
win::Sid SECURITY_SERVER_LOGON_SID() { return NtSid({9}); }
win::Sid SECURITY_LOCAL_SYSTEM_SID() { return NtSid({18}); }
win::Sid SECURITY_BUILTIN_DOMAIN_SID() { return NtSid({32}); }
win::Sid SECURITY_EVERYONE_SID() { return win::Sid(win::SECURITY_WORLD_SID_AUTHORITY, {0}); }
win::Sid SECURITY_CREATOR_OWNER_SID() { return win::Sid(win::SECURITY_CREATOR_SID_AUTHORITY, {0}); }
win::Sid LOCAL_ALIAS_RID_ADMINS() { return NtSid({32, 544}); }

std::optional<win::Sid> AllocSID(const std::string& machine, const std::string& account, std::string& domain) {
  // A SID in text form names itself, whatever account might carry that text as its name.
  if (account.size() > 2 && (account[0] == 'S' || account[0] == 's') && account[1] == '-') {
    win::Sid sid;
    if (ConvertStringSidToSid(account, sid)) return sid;
  }
  std::string accDomain, accName;
  SplitAccountName(account, accDomain, accName);
  if (auto cached = SidStorage().FindSid(machine, accName, accDomain)) return cached;
  win::Sid sid;
  std::string referenced;
  win::SID_NAME_USE use;
  if (!win::LookupAccountName(machine, account, &sid, &referenced, &use)) return std::nullopt;
  domain = referenced;
  SidStorage().Add(machine, sid, accName, domain);
  return sid;
}

bool GetAccountNameBySid(const std::string& machine, const win::Sid& sid, std::string& name, std::string& domain) {
  if (SidStorage().FindAccount(machine, sid, name, domain)) return true;
  std::string n, d;
  win::SID_NAME_USE use;
  if (!win::LookupAccountSid(machine, sid, &n, &d, &use)) {
    win::DWORD error = win::GetLastError();
    if (error == win::ERROR_NONE_MAPPED || error == win::ERROR_TRUSTED_RELATIONSHIP_FAILURE) {
      domain.clear();
      std::string text;
      ConvertSidToStringSid(sid, text);
      name = text;
      win::SetLastError(error);
      return true;
    }
    win::SetLastError(error);
    return false;
  }
  win::SetLastError(0);
  if (sid == SECURITY_LOCAL_SYSTEM_SID()) d.clear();
  name = n;
  domain = d;
  SidStorage().Add(machine, sid, name, domain);
  return true;
}

bool ConvertStringSidToSid(const std::string& text, win::Sid& sid) {
  try {
    if (IsWindows2000orHigher()) {
      win::Sid result;
      std::string limited = text.substr(0, 256);
      if (!secapi::ConvertStringSidToSidW(limited, &result)) return false;
      sid = result;
      return true;
    }
    if (text.find("S-") == std::string::npos && text.find("s-") == std::string::npos) return false;
    int words = WordCount(text, "-");
    if (words < 4) return false;
    win::SID_IDENTIFIER_AUTHORITY authority{};
    authority.Value[5] = static_cast<win::BYTE>(std::stoul(ExtractWord(3, text, "-")) & 0xFF);
    win::DWORD subs[8] = {};
    int count = std::min(words - 3, 8);
    for (int i = 0; i < count; ++i) subs[i] = static_cast<win::DWORD>(std::stoul(ExtractWord(4 + i, text, "-")));
    win::Sid result;
    if (!secapi::AllocateAndInitializeSid(authority, static_cast<win::BYTE>(count), subs[0], subs[1], subs[2],
                                          subs[3], subs[4], subs[5], subs[6], subs[7], &result))
      return false;
    sid = result;
    return true;
  } catch (...) {
    return false;
  }
}

bool ConvertSidToStringSid(const win::Sid& sid, std::string& text) {
  if (IsWindows2000()) return secapi::ConvertSidToStringSidW(sid, &text);
  if (!secapi::IsValidSid(sid)) return false;
  text = "S-" + std::to_string(sid.Revision) + "-" + std::to_string(sid.IdentifierAuthority.Value[5]);
  for (win::DWORD s : sid.SubAuthority) text += "-" + std::to_string(s);
  return true;
}

bool CompareAccountNames(const std::string& a, const std::string& b) {
  std::string da, db;
  auto sa = AllocSID("", a, da);
  auto sb = AllocSID("", b, db);
  return sa && sb && *sa == *sb;
}

void SplitAccountName(const std::string& account, std::string& domain, std::string& name) {
  if (WordCount(account, "\\") < 2) {
    domain.clear();
    name = account;
    return;
  }
  domain = ExtractWord(1, account, "\\");
  name = ExtractWord(2, account, "\\");
}

bool IsDomainInAccountName(const std::string& account) { return WordCount(account, "\\") > 1; }

std::string GetFullName(const std::string& domain, const std::string& name) {
  return domain.empty() ? name : domain + "\\" + name;
}

win::Sid AllocEveryOneSid() {
  win::Sid sid;
  Check(secapi::AllocateAndInitializeSid(win::SECURITY_WORLD_SID_AUTHORITY, 1, 0, 0, 0, 0, 0, 0, 0, 0, &sid));
  return sid;
}

std::string GetEveryOneName(const std::string& machine) {
  std::string name, domain;
  win::SID_NAME_USE use;
  if (win::LookupAccountSid(machine, SECURITY_EVERYONE_SID(), &name, &domain, &use)) return name;
  return "everyone";
}

std::string GetNT_AuthorityName(const std::string& machine) {
  std::string name, domain;
  win::SID_NAME_USE use;
  if (win::LookupAccountSid(machine, SECURITY_NETWORK_SID(), &name, &domain, &use)) return domain;
  return "NT AUTHORITY";
}

std::string ValidateDomainName(const std::string& machine, const std::string& domain) {
  return domain == GetNT_AuthorityName(machine) ? std::string() : domain;
}

std::string GetOnlyUserName() {
  std::string name;
  win::GetUserName(&name);
  if (name.size() > 128) name.resize(128);
  return name;
}

std::string GetPrimaryDomainServerName() {
  lmapi::TNetBuffer buffer;
  CreateNetApiException(lmapi::Call<lmapi::PNetGetDCName>("NetGetDCName", "", "", buffer.Out()));
  return NameFromBuffer(buffer);
}

std::string GetDomainNameForServer(const std::string& server) {
  lsaapi::TLsaPolicy policy;
  CreateLsaApiException(lsaapi::LsaOpenPolicy(server, win::POLICY_VIEW_LOCAL_INFORMATION, policy.Out()));
  lsaapi::TLsaBuffer buffer;
  CreateLsaApiException(
      lsaapi::LsaQueryInformationPolicy(policy.Get(), win::PolicyPrimaryDomainInformation, buffer.Out()));
  const auto* info = buffer.As<win::POLICY_PRIMARY_DOMAIN_INFO>();
  return info ? info->Name : std::string();
}

std::string GetPrimaryDomainName() { return GetDomainNameForServer(GetPrimaryDomainServerName()); }

std::string ServerNameFromMachineAccount(const std::string& account) {
  std::string name = account;
  if (!name.empty() && name.back() == '$') name.pop_back();
  return "\\\\" + name;
}

// --- Privileges -------------------------------------------------------------------------------

bool IsPrivilegeEnabled(const std::string& name) {
  win::LUID luid;
  if (!win::LookupPrivilegeValue("", name, &luid)) return false;
  TokenHolder token;
  Check(win::OpenProcessToken(CurrentProcess(), win::TOKEN_QUERY, &token.h));
  win::TOKEN_PRIVILEGES privileges;
  Check(win::GetTokenInformation(token.h, win::TokenPrivileges, &privileges));
  for (const auto& p : privileges.Privileges)
    if (p.Luid == luid) return (p.Attributes & win::SE_PRIVILEGE_ENABLED) != 0;
  return false;
}

namespace {

// Switches one privilege of the process token; `previous` (when given) receives it as it was
// when the switch changed it, and stays empty when it was already so.
bool AdjustPrivilege(const std::string& name, bool enable, win::TOKEN_PRIVILEGES* previous) {
  win::LUID luid;
  if (!win::LookupPrivilegeValue("", name, &luid)) return false;
  TokenHolder token;
  Check(win::OpenProcessToken(CurrentProcess(),
                              win::TOKEN_ADJUST_PRIVILEGES | win::TOKEN_QUERY | win::TOKEN_ADJUST_GROUPS |
                                  win::TOKEN_ADJUST_DEFAULT | win::WRITE_DAC,
                              &token.h));
  win::TOKEN_PRIVILEGES state;
  state.Privileges.push_back({luid, enable ? win::SE_PRIVILEGE_ENABLED : 0u});
  win::SetLastError(0);
  if (!secapi::AdjustTokenPrivileges(token.h, false, &state, previous)) return false;
  // The call succeeds also when the token does not hold the privilege; that is no success.
  return win::GetLastError() != win::ERROR_NOT_ALL_ASSIGNED;
}

}  // namespace

bool EnablePrivilege(const std::string& name, bool enable) { return AdjustPrivilege(name, enable, nullptr); }

bool EnablePrivilegeSafe(const std::string& name) {
  try {
    return IsPrivilegeEnabled(name) || EnablePrivilege(name, true);
  } catch (const ENTException& e) {
    if (e.ErrorCode == win::ERROR_ACCESS_DENIED) return false;
    throw;
  }
}

std::vector<std::string> GetProcessPrivilegeList(const std::string& machine) {
  TokenHolder token;
  Check(win::OpenProcessToken(CurrentProcess(), win::TOKEN_QUERY, &token.h));
  win::TOKEN_PRIVILEGES privileges;
  Check(win::GetTokenInformation(token.h, win::TokenPrivileges, &privileges));
  std::vector<std::string> list;
  for (const auto& p : privileges.Privileges) {
    std::string name;
    Check(win::LookupPrivilegeName(machine, p.Luid, &name));
    list.push_back(name + "|" + std::to_string(p.Attributes));
  }
  return list;
}

TPrivilegeScope::TPrivilegeScope(const std::string& name) : name_(name) {
  // One switch that tells what it changed: reading the token's whole list first would settle
  // every privilege it holds, and with them the machine's version, for the sake of one.
  try {
    win::TOKEN_PRIVILEGES previous;
    enabled_ = AdjustPrivilege(name, true, &previous);
    switchedOn_ = enabled_ && !previous.Privileges.empty();
  } catch (const ENTException&) {
    enabled_ = false;
  }
}

TPrivilegeScope::~TPrivilegeScope() {
  if (!switchedOn_) return;
  try {
    EnablePrivilege(name_, false);
  } catch (...) {
  }
}

// --- Times, words, lists ----------------------------------------------------------------------

TDateTime UTCTimeToLocalTime(TDateTime time) {
  // TDateTime day 25569 is 1 January 1970.
  double seconds = (time - 25569.0) * 86400.0;
  win::FILETIME utc = win::UInt64ToFileTime(static_cast<std::uint64_t>(
      static_cast<std::int64_t>(std::llround(seconds * 1e7)) + static_cast<std::int64_t>(win::kFileTimeUnixEpoch)));
  win::FILETIME local;
  Check(win::FileTimeToLocalFileTime(utc, local));
  double localSeconds =
      static_cast<double>(static_cast<std::int64_t>(win::FileTimeToUInt64(local) - win::kFileTimeUnixEpoch)) / 1e7;
  return localSeconds / 86400.0 + 25569.0;
}

TDateTime GetDateTimeFrom1970(win::DWORD seconds) { return seconds / 86400.0 + 25569.0; }

win::DWORD GetSecondsFrom1970(TDateTime time) {
  double days = std::floor(time) - 25569.0;
  double fraction = time - std::floor(time);
  auto secondsOfDay = static_cast<win::DWORD>(std::floor(fraction * 86400.0 + 1e-6));
  return static_cast<win::DWORD>(days) * 86400u + secondsOfDay;
}

int WordCount(const std::string& text, const std::string& delimiters) {
  int count = 0;
  bool inWord = false;
  for (char c : text) {
    bool delim = delimiters.find(c) != std::string::npos;
    if (!delim && !inWord) ++count;
    inWord = !delim;
  }
  return count;
}

std::string ExtractWord(int n, const std::string& text, const std::string& delimiters) {
  int count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && delimiters.find(text[i]) != std::string::npos) ++i;
    std::size_t start = i;
    while (i < text.size() && delimiters.find(text[i]) == std::string::npos) ++i;
    if (i > start && ++count == n) return text.substr(start, i - start);
  }
  return {};
}

void LoadListFromNullSeparatedArray(const win::BYTE* buffer, std::size_t size, std::vector<std::string>* list) {
  if (!list || size == 0) return;
  list->clear();
  auto stringAt = [&](std::size_t pos) {
    std::size_t end = pos;
    while (end < size && buffer[end] != 0) ++end;
    return std::string(reinterpret_cast<const char*>(buffer + pos), end - pos);
  };
  list->push_back(stringAt(0));
  for (std::size_t i = 1; i < size; ++i) {
    if (buffer[i - 1] == 0 && buffer[i] == 0) break;
    if (buffer[i - 1] == 0 && buffer[i] != 0) list->push_back(stringAt(i));
  }
}

void UnloadListToNullSeparatedArray(win::BYTE* buffer, std::size_t size, const std::vector<std::string>& list) {
  std::size_t needed = 1;
  for (const std::string& s : list) needed += s.size() + 1;
  if (needed > size) RaiseException(GetLastErrorString(win::ERROR_INSUFFICIENT_BUFFER), win::ERROR_INSUFFICIENT_BUFFER);
  std::memset(buffer, 0, size);
  std::size_t used = 0;
  for (const std::string& s : list) {
    std::memcpy(buffer + used, s.data(), s.size());
    used += s.size() + 1;
  }
}

win::DWORD FilterToDWORD(TFilterAccountSet set) {
  static const win::DWORD bits[] = {0x1, 0x2, 0x8, 0x10, 0x20};
  win::DWORD out = 0;
  for (int i = 0; i < 5; ++i)
    if (set & (1u << i)) out |= bits[i];
  return out;
}

TFilterAccountSet DWORDToTFilterAccountSet(win::DWORD filter) {
  static const win::DWORD bits[] = {0x1, 0x2, 0x8, 0x10, 0x20};
  TFilterAccountSet out = 0;
  for (int i = 0; i < 5; ++i)
    if (filter & bits[i]) out |= 1u << i;
  return out;
}

std::string FindRegistryLocation(const std::string& machine, win::HKEY rootKey, const std::string& startPath,
                                 const std::string& keyName) {
  TBrowseRegistry browser;
  browser.SetRootKey(rootKey);
  if (!machine.empty()) browser.RegistryConnect(machine);
  browser.SetAccessMask(win::KEY_ENUMERATE_SUB_KEYS);
  std::string start = startPath;
  if (!start.empty() && start.back() == '\\') start.pop_back();
  std::string wanted = win::UpcaseName(keyName);
  std::function<std::string(const std::string&, int)> search = [&](const std::string& path, int depth) {
    if (depth > 512 || browser.OpenKey("\\" + path) != 0) return std::string();
    std::vector<std::string> names;
    browser.GetKeyNames(names);
    browser.CloseKey();
    for (const std::string& n : names) {
      if (win::UpcaseName(n) == wanted) return path;
      std::string found = search(path.empty() ? n : path + "\\" + n, depth + 1);
      if (!found.empty()) return found;
    }
    return std::string();
  };
  return search(start, 0);
}

}  // namespace winlayer
