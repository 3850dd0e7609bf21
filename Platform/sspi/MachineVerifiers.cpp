// Shared logic: the packages' view of the machine's own account verifiers (the security area's
// store), the store the packages ask when no other is set.
#include "Platform/core/WinError.h"
#include "Platform/security/Verifiers.h"
#include "Platform/sspi/Verifiers.h"

namespace win::sspi {

namespace {

class MachineVerifierStore : public VerifierStore {
 public:
  VerifierLookup Lookup(std::string_view domain, std::string_view user, AccountVerifier* verifier) override {
    ACCOUNT_VERIFIER v;
    switch (GetAccountVerifier(domain, user, &v)) {
      case ERROR_SUCCESS:
        verifier->accountName = v.domain.empty() ? v.name : v.domain + "\\" + v.name;
        verifier->salt = std::move(v.salt);
        verifier->iterations = v.iterations;
        verifier->storedKey = v.storedKey;
        verifier->serverKey = v.serverKey;
        verifier->keptAccount = v.sid;
        return VerifierLookup::Found;
      // Only the verifiers' owner reads them: this process cannot answer for anyone.
      case ERROR_ACCESS_DENIED: return VerifierLookup::Unavailable;
      // No such account here, another computer's, or a host user, whose password is the host's.
      case ERROR_NO_SUCH_USER:
      case NERR_UserNotFound:
      case ERROR_BAD_NETPATH:
      case ERROR_NOT_SUPPORTED: return VerifierLookup::NoSuchUser;
      // Disabled, locked out, expired, outside its hours or without a password.
      default: return VerifierLookup::LockedOut;
    }
  }
  void RecordLogon(std::string_view domain, std::string_view user, bool good) override {
    RecordLogonAttempt(domain, user, good);
  }
};

}  // namespace

std::shared_ptr<VerifierStore> MachineVerifiers() {
  static auto store = std::make_shared<MachineVerifierStore>();
  return store;
}

}  // namespace win::sspi
