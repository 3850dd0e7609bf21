#include "Components/winlayer/NTCommon.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Components/winlayer/BrowsReg.h"
#include "Components/winlayer/DetectWinOS.h"
#include "Components/winlayer/NTException.h"
#include "Components/winlayer/NetAdapter.h"
#include "Components/winlayer/NetApi32.h"
#include "Components/winlayer/SecurityApi.h"
#include "Components/winlayer/SidStore.h"
#include "Platform/core/Strings.h"
#include "Platform/core/Time.h"
#include "Platform/core/WinError.h"
#include "Platform/security/Accounts.h"
#include "Platform/security/Token.h"

namespace winlayer {

namespace {

std::string Trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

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

void TLogonAs::WipePassword() {
  volatile char* p = password_.data();
  for (std::size_t i = 0; i < password_.size(); ++i) p[i] = 0;
  password_.clear();
  password_.shrink_to_fit();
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
  std::string m = Trim(machine);
  if (m.empty() || m == Trim(GetLocalComputer())) return false;
  return !Trim(logonAs_->UserName).empty() || !Trim(logonAs_->Password()).empty();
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

void TNTPersistent::NetApiQuery(const char* function, std::vector<std::string>& list) {
  try {
    // The machine keeps no LAN Manager server: the entry point is missing and raises.
    NetApi32Unit().Entry<void (*)()>(function);
    RaiseException("Cannot load library \"" + NetApi32Unit().LibraryName() + "\" or linked libraries", 0);
  } catch (const ENTException&) {
    if (IsRunTime()) throw;
    list.clear();
  }
}

std::vector<std::string> TNTPersistent::GetServersEx(const std::string&, win::DWORD) {
  std::vector<std::string> list;
  NetApiQuery("NetServerEnum", list);
  return list;
}

std::vector<std::string> TNTPersistent::GetServers(const std::string& domain) {
  std::vector<std::string> list = GetServersEx(domain, 0xFFFFFFFFu);
  for (auto& s : list) s = "\\\\" + s;
  return list;
}

std::vector<std::string> TNTPersistent::GetDomains(const std::string& domain) {
  return GetServersEx(domain, 0x80000000u);
}

std::vector<std::string> TNTPersistent::GetAccounts(const std::string& server, win::DWORD kinds) {
  std::vector<std::string> list;
  if (kinds & 1) NetApiQuery("NetLocalGroupEnum", list);
  if (kinds & 2) NetApiQuery("NetGroupEnum", list);
  if (kinds & 4) NetApiQuery("NetUserEnum", list);
  if (kinds & 8) {
    (void)server;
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

bool EnablePrivilege(const std::string& name, bool enable) {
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
  if (!secapi::AdjustTokenPrivileges(token.h, false, &state, nullptr)) return false;
  // The call succeeds also when the token does not hold the privilege; that is no success.
  return win::GetLastError() != win::ERROR_NOT_ALL_ASSIGNED;
}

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
  try {
    bool wasOn = IsPrivilegeEnabled(name);
    enabled_ = wasOn || EnablePrivilege(name, true);
    switchedOn_ = enabled_ && !wasOn;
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
