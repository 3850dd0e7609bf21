#pragma once
// TNTPrivilege: the user rights of a machine's local security authority. `Accounts` and
// `Privileges` mirror the system: reading refills them, and each Add or Delete on them grants
// or revokes at once. `Enabled` is the state of `Privilege` in the calling process's token.
#include <string>
#include <vector>

#include "Components/winlayer/NTCommon.h"

namespace winlayer {

// The privilege names of the unit. The last three are not the names the system knows those
// privileges by, so GetPrivileges leaves them out.
extern const char* const cnstPrivileges[26];

struct TRightName {
  const char* Name;
  const char* DisplayName;
};
// The logon rights (and the impersonation privilege, shown among them with its display name).
extern const TRightName cnstRights[5];

// Whether Name is one of cnstRights, without regard to case.
bool IsNameOfRight(const std::string& name);
// Its display name from cnstRights, empty when Name is not a right.
std::string GetRightDisplayName(const std::string& name);

class TNTPrivilege;

class TLSAList : public TApiList {
 public:
  explicit TLSAList(TNTPrivilege* owner);
  // Grants or revokes Right for AccountName. An account the target machine cannot resolve is
  // looked for on the primary domain's server, then on the controller of its own domain.
  void AddOrRemoveAccountRight(const std::string& accountName, const std::string& right, bool add);

 protected:
  TNTPrivilege* privilege_;
};

// The accounts holding the component's Privilege.
class TLSAAccountList : public TLSAList {
 public:
  using TLSAList::TLSAList;
  int Add(const std::string& s) override;
  void Delete(int index) override;
  void Assign(const std::vector<std::string>& source);
};

// The rights the component's Account holds.
class TLSAPrivilegeList : public TLSAList {
 public:
  using TLSAList::TLSAList;
  int Add(const std::string& s) override;
  void Delete(int index) override;
  void Assign(const std::vector<std::string>& source);
};

class TNTPrivilege : public TNTPersistent {
 public:
  explicit TNTPrivilege(TComponent* owner = nullptr);

  const std::string& Privilege() const { return privilege_; }
  void SetPrivilege(const std::string& value);
  const std::string& Account() const { return account_; }
  void SetAccount(const std::string& value);
  void SetMachineName(const std::string& value) override;

  // Live lists: each read asks the system again.
  TLSAAccountList& Accounts();
  void SetAccounts(const std::vector<std::string>& value);
  TLSAPrivilegeList& Privileges();
  void SetPrivileges(const std::vector<std::string>& value);

  std::string DisplayName() const;
  void SetDisplayName(const std::string&) {}
  // The display name of a right from the table, of a privilege from the target machine;
  // raises when the machine does not know the privilege.
  std::string GetPrivilegeDisplayName(const std::string& name) const;

  // The 23 privileges the system knows and the five rights, in the table's order.
  static std::vector<std::string> GetPrivileges();

  bool Enabled() const;
  // Raises "Cannot change privilege state" when the token did not take the change.
  void SetEnabled(bool value);

 private:
  friend class TLSAAccountList;
  friend class TLSAPrivilegeList;
  friend class TLSAList;
  // A failed LSA status of a list reader: raises at run time, ignored at design time.
  void ReadFailure(win::DWORD status) const;

  std::string privilege_;
  std::string account_;
  TLSAAccountList accounts_{this};
  TLSAPrivilegeList privileges_{this};
};

}  // namespace winlayer
