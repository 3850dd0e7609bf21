#pragma once
// The common ground of the library's components: the base component with its target
// machine, domain and credentials, and the free routines for accounts, SIDs, privileges,
// times and string lists.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/WinTypes.h"
#include "Platform/registry/Registry.h"
#include "Platform/security/Sid.h"

namespace winlayer {

// --- The class library's component base, as much as the library needs of it -------------

enum TComponentStateFlag : unsigned { csLoading = 0x1, csDesigning = 0x2, csReading = 0x4 };

class TComponent {
 public:
  explicit TComponent(TComponent* owner = nullptr) : owner_(owner) {}
  virtual ~TComponent() = default;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  std::string Name;
  std::intptr_t Tag = 0;
  TComponent* Owner() const { return owner_; }
  unsigned ComponentState() const { return state_; }

  // Reading from a stored form: properties are set between these two; EndLoading runs Loaded.
  void BeginLoading() { state_ |= csLoading | csReading; }
  void EndLoading() {
    state_ &= ~static_cast<unsigned>(csReading);
    Loaded();
    state_ &= ~static_cast<unsigned>(csLoading);
  }
  void SetDesigning(bool designing) { state_ = designing ? (state_ | csDesigning) : (state_ & ~csDesigning); }

 protected:
  virtual void Loaded() {}

 private:
  TComponent* owner_;
  unsigned state_ = 0;
};

// --- Credentials ----------------------------------------------------------------------------

// Overwrites a secret's characters before the string lets them go.
void WipeText(std::string& text);

// Credentials for a remote machine. The password has no stored form: it is set by the
// program at run time, used for the one connection it is given for, and wiped after.
class TLogonAs {
 public:
  TLogonAs() = default;
  ~TLogonAs() { WipePassword(); }
  TLogonAs(const TLogonAs&) = delete;
  TLogonAs& operator=(const TLogonAs&) = delete;

  std::string UserName;
  const std::string& Password() const { return password_; }
  void SetPassword(std::string_view password);
  // Overwrites the password's characters before letting it go.
  void WipePassword();

 private:
  std::string password_;
};

// --- String list whose edits descendants carry out on the system ---------------------------

class TNTPersistent;

class TApiList {
 public:
  explicit TApiList(TNTPersistent* owner) : owner_(owner) {}
  virtual ~TApiList() = default;
  virtual int Add(const std::string& s) {
    strings_.push_back(s);
    return static_cast<int>(strings_.size()) - 1;
  }
  virtual void Delete(int index) { strings_.erase(strings_.begin() + index); }
  void Clear() { strings_.clear(); }
  int Count() const { return static_cast<int>(strings_.size()); }
  int IndexOf(const std::string& s) const;
  const std::string& operator[](int i) const { return strings_.at(static_cast<std::size_t>(i)); }
  const std::vector<std::string>& Strings() const { return strings_; }
  bool Filling = false;

 protected:
  TNTPersistent* owner_;
  std::vector<std::string> strings_;
};

// NetUserEnum account filter.
enum TFilterAccount {
  FLT_TEMP_DUPLICATE_ACCOUNT,
  FLT_NORMAL_ACCOUNT,
  FLT_INTERDOMAIN_TRUST_ACCOUNT,
  FLT_WORKSTATION_TRUST_ACCOUNT,
  FLT_SERVER_TRUST_ACCOUNT,
};
using TFilterAccountSet = unsigned;  // bit (1 << TFilterAccount)
win::DWORD FilterToDWORD(TFilterAccountSet set);
TFilterAccountSet DWORDToTFilterAccountSet(win::DWORD filter);

// Member kinds of GetLocalGroupMembers: one bit per use Windows reports for a member.
constexpr win::DWORD lgmUser = 0x1;
constexpr win::DWORD lgmGroup = 0x2;
constexpr win::DWORD lgmDomain = 0x4;
constexpr win::DWORD lgmAlias = 0x8;
constexpr win::DWORD lgmWellKnownGroup = 0x10;
constexpr win::DWORD lgmDeletedAccount = 0x20;
constexpr win::DWORD lgmInvalid = 0x40;
constexpr win::DWORD lgmUnknown = 0x80;
constexpr win::DWORD lgmGroupRecursive = 0x80000000u;
constexpr win::DWORD lgmAll = 0x7FFFFFFFu;

// --- The base component ---------------------------------------------------------------------

class TNTPersistent : public TComponent {
 public:
  explicit TNTPersistent(TComponent* owner = nullptr);
  ~TNTPersistent() override;

  virtual std::string GetMachineName() const { return machineName_; }
  virtual void SetMachineName(const std::string& value);
  virtual std::string GetDomainName() const { return domainName_; }
  virtual void SetDomainName(const std::string& value);
  virtual bool IsRunTime() const;
  TLogonAs& LogonAs() { return *logonAs_; }

  bool IsConnectIPC(const std::string& machine) const;
  // The WNet result, -1 when no connection is wanted; never raises.
  long ConnectIPC();
  long ConnectIPC(const std::string& machine);
  void DisconnectIPC();
  void DisconnectIPC(const std::string& machine);

  static std::string GetLocalComputer();

  // LAN Manager queries. An enumeration that fails raises ENTException (LAN Manager text) at
  // run time and only ends its list at design time.
  std::vector<std::string> GetServersEx(const std::string& domain, win::DWORD types);
  std::vector<std::string> GetServers(const std::string& domain);
  std::vector<std::string> GetDomains(const std::string& domain);
  // The servers of DomainName ("\\name"), cached until DomainName changes; never raises.
  const std::vector<std::string>& _GetServers();
  // The machine accounts of DomainName as server names.
  std::vector<std::string> GetServerAccounts();
  std::vector<std::string> GetLocalGroups(const std::string& server);
  std::vector<std::string> GetGlobalGroups(const std::string& server);
  std::vector<std::string> GetUsers(const std::string& server, TFilterAccountSet filter);
  // Kinds: 1 local groups, 2 global groups, 4 users, 8 well-known accounts.
  std::vector<std::string> GetAccounts(const std::string& server, win::DWORD kinds);
  std::vector<std::string> GetGlobalGroupMembers(const std::string& server, const std::string& group);
  // Sorted, without duplicates; `kinds` is a set of the lgm bits.
  std::vector<std::string> GetLocalGroupMembers(const std::string& server, const std::string& group,
                                                win::DWORD kinds);
  // Domain controllers; each raises when there is none.
  static std::string GetServerNameForDomain(const std::string& domain);
  static std::string GetPDCForDomain(const std::string& domain);
  static std::string GetPrimaryDomainServerName();
  static std::string GetPrimaryDomainName();
  static std::string GetDomainNameForServer(const std::string& server);
  static std::string GetEveryOneName(const std::string& machine);
  // The server that validated the current user's logon; raises on failure.
  static std::string GetValidatingServer();
  std::string GetLogonServer();
  // "\\" + the logon server; empty on failure.
  static std::string GetLogonServerNT();
  // The domain controller holding the latest logon of the user (the 9x platform's way).
  std::string GetLogonServer95();
  // Seconds since 1970 of the user's last logon on Server; 0 on failure.
  static win::DWORD GetLastLogin(const std::string& server, const std::string& user);
  // Makes Target (kept parallel to Current) hold the entries of New: each Delete and Add of a
  // TApiList descendant performs its system call.
  virtual void SetStringsValue(const std::vector<std::string>& current, const std::vector<std::string>& newValues,
                               TApiList& target);
  static std::string GetLogonUserName();

  void SetPropertyEditor(std::function<void()> closeWindow) { editors_.push_back(std::move(closeWindow)); }

 protected:
  void Loaded() override;
  // A LAN Manager status of an enumeration: raises at run time; at design time only ends it.
  void NetApiFailure(win::DWORD status) const;

  std::string machineName_;
  std::string domainName_;
  std::unique_ptr<TLogonAs> logonAs_;
  std::vector<std::string> servers_;
  bool serversStale_ = true;
  std::vector<std::function<void()>> editors_;
  // Remote names of the IPC$ connections this component made, the only ones it cancels.
  std::set<std::string> ownConnections_;
};

// --- Accounts and SIDs ----------------------------------------------------------------------

// The well-known SIDs of the library.
win::Sid SECURITY_DIALUP_SID();
win::Sid SECURITY_NETWORK_SID();
win::Sid SECURITY_BATCH_SID();
win::Sid SECURITY_INTERACTIVE_SID();
win::Sid SECURITY_SERVICE_SID();
win::Sid SECURITY_ANONYMOUS_LOGON_SID();
win::Sid SECURITY_SERVER_LOGON_SID();
win::Sid SECURITY_LOCAL_SYSTEM_SID();
win::Sid SECURITY_BUILTIN_DOMAIN_SID();
win::Sid SECURITY_EVERYONE_SID();
win::Sid SECURITY_CREATOR_OWNER_SID();
win::Sid LOCAL_ALIAS_RID_ADMINS();

// The SID of an account name on a machine; a text of the form "S-1-..." is taken as a SID
// first. Nothing when it does not resolve (the lookup's error stays the last error).
std::optional<win::Sid> AllocSID(const std::string& machine, const std::string& account, std::string& domain);
bool GetAccountNameBySid(const std::string& machine, const win::Sid& sid, std::string& name, std::string& domain);
bool ConvertStringSidToSid(const std::string& text, win::Sid& sid);
bool ConvertSidToStringSid(const win::Sid& sid, std::string& text);
bool CompareAccountNames(const std::string& a, const std::string& b);
void SplitAccountName(const std::string& account, std::string& domain, std::string& name);
bool IsDomainInAccountName(const std::string& account);
std::string GetFullName(const std::string& domain, const std::string& name);
win::Sid AllocEveryOneSid();
std::string GetEveryOneName(const std::string& machine);
std::string GetNT_AuthorityName(const std::string& machine);
std::string ValidateDomainName(const std::string& machine, const std::string& domain);
std::string GetOnlyUserName();
// NetGetDCName with no server and no domain; raises (LAN Manager text) when there is none.
std::string GetPrimaryDomainServerName();
// The primary domain of Server as its LSA policy gives it (a workgroup computer's is its
// workgroup); failures raise in the LSA form.
std::string GetDomainNameForServer(const std::string& server);
// GetDomainNameForServer of the primary domain's server.
std::string GetPrimaryDomainName();
// A machine account ("NAME$") as a server name ("\\NAME"); the "$" goes only when it is there.
std::string ServerNameFromMachineAccount(const std::string& account);

// --- Privileges -----------------------------------------------------------------------------

bool IsPrivilegeEnabled(const std::string& name);
// False when the name is unknown or the token does not hold the privilege (1300).
bool EnablePrivilege(const std::string& name, bool enable);
bool EnablePrivilegeSafe(const std::string& name);
std::vector<std::string> GetProcessPrivilegeList(const std::string& machine);

// Switches a privilege on for the life of the object (a write that needs it) and back off
// afterwards when it was off before.
class TPrivilegeScope {
 public:
  explicit TPrivilegeScope(const std::string& name);
  ~TPrivilegeScope();
  TPrivilegeScope(const TPrivilegeScope&) = delete;
  TPrivilegeScope& operator=(const TPrivilegeScope&) = delete;
  bool Enabled() const { return enabled_; }

 private:
  std::string name_;
  bool enabled_ = false;
  bool switchedOn_ = false;
};

// --- Times, words and lists -----------------------------------------------------------------

using TDateTime = double;  // days since 30 December 1899
TDateTime UTCTimeToLocalTime(TDateTime time);
TDateTime GetDateTimeFrom1970(win::DWORD seconds);
win::DWORD GetSecondsFrom1970(TDateTime time);
int WordCount(const std::string& text, const std::string& delimiters);
std::string ExtractWord(int n, const std::string& text, const std::string& delimiters);

void LoadListFromNullSeparatedArray(const win::BYTE* buffer, std::size_t size, std::vector<std::string>* list);
// Raises ENTException (ERROR_INSUFFICIENT_BUFFER) when the strings do not all fit in `size`
// bytes with their zeros and the closing zero, rather than writing the list cut short.
void UnloadListToNullSeparatedArray(win::BYTE* buffer, std::size_t size, const std::vector<std::string>& list);

// The key (below StartPath) that holds a subkey named KeyName, searched depth-first; empty
// when there is none or the start cannot be opened.
std::string FindRegistryLocation(const std::string& machine, win::HKEY rootKey, const std::string& startPath,
                                 const std::string& keyName);

}  // namespace winlayer
