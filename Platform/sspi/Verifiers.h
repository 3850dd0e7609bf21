#pragma once
// What the machine's packages need from an account store: an account's verifier (never its
// password) and the lockout bookkeeping. The store is the machine's; tests may put a double in.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/WinTypes.h"
#include "Platform/security/Sid.h"

namespace win::sspi {

// The salted, iterated verifier of one account: PBKDF2-HMAC-SHA-256 over the password gives
// the salted password, from which StoredKey = SHA-256(HMAC(salted, "Client Key")) and
// ServerKey = HMAC(salted, "Server Key").
struct AccountVerifier {
  std::string accountName;     // as the account is called, "DOMAIN\user" when it has a domain
  std::vector<BYTE> salt;
  DWORD iterations = 0;
  std::array<BYTE, 32> storedKey{};
  std::array<BYTE, 32> serverKey{};
  // Whom a context of the account impersonates: the host user behind it, else the account the
  // computer keeps itself (by SID). A context with neither cannot be impersonated
  // (SEC_E_NO_IMPERSONATION).
  std::optional<unsigned> hostUid;
  std::optional<Sid> keptAccount;
};

enum class VerifierLookup {
  Found,
  NoSuchUser,
  LockedOut,    // the account may not log on now (locked out or disabled)
  Unavailable,  // the store cannot be read by this process
};

class VerifierStore {
 public:
  virtual ~VerifierStore() = default;
  virtual VerifierLookup Lookup(std::string_view domain, std::string_view user, AccountVerifier* verifier) = 0;
  // Counts a failed logon toward lockout, or clears the count after a good one.
  virtual void RecordLogon(std::string_view domain, std::string_view user, bool good) = 0;
};

// The verifiers of the accounts the machine keeps (the security area's store).
std::shared_ptr<VerifierStore> MachineVerifiers();

// The store the packages ask: the machine's, unless another is set (null sets the machine's back).
void SetVerifierStore(std::shared_ptr<VerifierStore> store);
std::shared_ptr<VerifierStore> CurrentVerifierStore();

}  // namespace win::sspi
