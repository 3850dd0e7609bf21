#pragma once
// Corekit's user list: the local accounts of the computer with their registry hives.
#include <string>
#include <vector>

namespace Unetapi {

// One account's registry hive: the account's SID (the key name under HKEY_USERS while the hive is
// loaded), the hive file of its profile, and whether the hive is loaded now.
struct TZVHive {
  std::string SID;
  std::string HiveName;  // the file name of the hive ("NTUSER.DAT")
  std::string FileName;  // full Windows path of the hive file
  bool Loaded = false;
};

struct TZVUser {
  std::string Name;
  TZVHive Hive;
};

class TZVUsers {
 public:
  // Reads the local accounts again (NetUserEnum), each with its SID and profile hive; False
  // when the list cannot be read (the list is then empty).
  bool Refresh();
  std::size_t Count() const { return items_.size(); }
  const TZVUser& Item(std::size_t index) const { return items_.at(index); }

 private:
  std::vector<TZVUser> items_;
};

// The calling account's name and its domain (the computer's name for a local account, "NT
// AUTHORITY" for LocalSystem); false, with both empty, when either cannot be found.
bool GetCurrentUserAndDomain(std::string& user, std::string& domain);

}  // namespace Unetapi
