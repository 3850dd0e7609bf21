#pragma once
// A stand-in for the machine's account verifiers, for tests of the SSPI packages and the
// components above them: accounts with a password made into a verifier, the failed-logon count
// and a lockout threshold. Installed as the packages' store while the object lives.
#include <map>
#include <memory>
#include <string>

#include "Platform/core/Strings.h"
#include "Platform/security/Verifiers.h"
#include "Platform/sspi/Scram.h"
#include "Platform/sspi/Verifiers.h"

namespace zelvo::test {

class VerifierDouble : public win::sspi::VerifierStore {
 public:
  struct Account {
    win::sspi::AccountVerifier verifier;
    int failed = 0;
    int good = 0;
  };

  static std::shared_ptr<VerifierDouble> Install(int lockoutThreshold = 0) {
    auto store = std::make_shared<VerifierDouble>();
    store->threshold = lockoutThreshold;
    win::sspi::SetVerifierStore(store);
    return store;
  }
  ~VerifierDouble() override = default;

  void AddUser(const std::string& name, const std::string& password, std::optional<unsigned> uid = std::nullopt,
               win::DWORD iterations = win::sspi::kUnknownAccountIterations) {
    Account a;
    a.verifier.accountName = "MACHINE\\" + name;
    a.verifier.salt.assign(16, 0);
    win::sspi::RandomBytes(a.verifier.salt);
    a.verifier.iterations = iterations;
    win::PasswordKeys keys;
    win::DerivePasswordKeys(password, a.verifier.salt, iterations, &keys);
    a.verifier.storedKey = keys.storedKey;
    a.verifier.serverKey = keys.serverKey;
    a.verifier.hostUid = uid;
    accounts[win::UpcaseName(name)] = a;
  }

  win::sspi::VerifierLookup Lookup(std::string_view, std::string_view user,
                                   win::sspi::AccountVerifier* verifier) override {
    ++lookups;
    if (unavailable) return win::sspi::VerifierLookup::Unavailable;
    auto it = accounts.find(win::UpcaseName(user));
    if (it == accounts.end()) return win::sspi::VerifierLookup::NoSuchUser;
    if (threshold > 0 && it->second.failed >= threshold) return win::sspi::VerifierLookup::LockedOut;
    *verifier = it->second.verifier;
    return win::sspi::VerifierLookup::Found;
  }

  void RecordLogon(std::string_view, std::string_view user, bool good) override {
    auto it = accounts.find(win::UpcaseName(user));
    if (it == accounts.end()) return;
    if (good) {
      it->second.failed = 0;
      ++it->second.good;
    } else {
      ++it->second.failed;
    }
  }

  Account& Of(const std::string& name) { return accounts.at(win::UpcaseName(name)); }

  std::map<std::string, Account> accounts;
  int threshold = 0;
  int lookups = 0;
  bool unavailable = false;
};

// Puts the machine's store back when the test ends.
struct VerifierStoreReset {
  ~VerifierStoreReset() { win::sspi::SetVerifierStore(nullptr); }
};

}  // namespace zelvo::test
