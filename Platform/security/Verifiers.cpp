// Password verifiers and the logon rules of the accounts a computer keeps: shared logic over
// the account store (SamStore.cpp).
#include "Platform/security/Verifiers.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <optional>

#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/security/SamStore.h"
#include "Platform/security/SecurityInternal.h"

namespace win {

using namespace security_detail;

namespace {

// The kept account `name` (bare or "computer\name") of computer `c`.
std::optional<sam::UserRecord> FindKept(const sam::Database& db, const Computer& c, std::string_view name) {
  auto slash = name.find('\\');
  if (slash != std::string_view::npos) {
    if (!NamesEqual(name.substr(0, slash), c.name)) return std::nullopt;
    name = name.substr(slash + 1);
  }
  for (auto& u : sam::KeptUsers(db, !MachineIsXp()))
    if (NamesEqual(u.name, name)) return u;
  return std::nullopt;
}

bool IsHostUserName(const Computer& c, std::string_view name) {
  if (!c.local) return false;
  auto slash = name.find('\\');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  return HostUidByName(name).has_value();
}

// Logon hours count from Sunday 00:00 UTC, one bit per hour.
bool HourAllowed(const sam::UserRecord& u, DWORD now) {
  if (!u.logonHours) return true;
  // 1 January 1970 was a Thursday: day 4 of a week that starts on Sunday.
  DWORD const hour = static_cast<DWORD>(((now / 3600) + 4 * 24) % 168);
  return ((*u.logonHours)[hour / 8] >> (hour % 8)) & 1;
}

}  // namespace

bool DerivePasswordKeys(std::string_view password, std::span<const BYTE> salt, DWORD iterations, PasswordKeys* out) {
  *out = {};
  if (iterations == 0 || iterations > 0x7FFFFFFF) return false;
  std::array<BYTE, 32> salted{};
  unsigned length = 0;
  bool const ok =
      PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), EVP_sha256(), static_cast<int>(salted.size()), salted.data()) == 1 &&
      HMAC(EVP_sha256(), salted.data(), static_cast<int>(salted.size()), reinterpret_cast<const BYTE*>("Client Key"), 10,
           out->clientKey.data(), &length) != nullptr &&
      SHA256(out->clientKey.data(), out->clientKey.size(), out->storedKey.data()) != nullptr &&
      HMAC(EVP_sha256(), salted.data(), static_cast<int>(salted.size()), reinterpret_cast<const BYTE*>("Server Key"), 10,
           out->serverKey.data(), &length) != nullptr;
  OPENSSL_cleanse(salted.data(), salted.size());
  if (!ok) OPENSSL_cleanse(out, sizeof *out);
  return ok;
}

DWORD SetAccountPassword(std::string_view systemName, std::string_view userName, std::string_view password) {
  auto c = ComputerForSystemName(systemName);
  if (!c) return ERROR_BAD_NETPATH;
  if (!IsUserAnAdmin()) return ERROR_ACCESS_DENIED;
  return sam::Update(c->folder, [&](sam::Database& db, sam::VerifierTable& verifiers) -> DWORD {
    auto u = FindKept(db, *c, userName);
    if (!u) return IsHostUserName(*c, userName) ? ERROR_NOT_SUPPORTED : NERR_UserNotFound;
    verifiers[u->rid] = sam::MakeVerifier(password);
    sam::UserRecord& stored = sam::StoredUser(db, u->rid, !MachineIsXp());
    stored.passwordLastSet = sam::Now();
    stored.passwordExpired = false;
    return ERROR_SUCCESS;
  });
}

DWORD GetAccountVerifier(std::string_view systemName, std::string_view userName, ACCOUNT_VERIFIER* out) {
  if (!out) return ERROR_INVALID_PARAMETER;
  auto c = ComputerForSystemName(systemName);
  if (!c) return ERROR_BAD_NETPATH;
  sam::Database db;
  if (DWORD e = sam::LoadDatabase(c->folder, &db)) return e;
  // The verifiers first: a process that may not read them answers for no account, known or not,
  // so it learns nothing of an account's state from the answer.
  sam::VerifierTable verifiers;
  if (DWORD e = sam::LoadVerifiers(c->folder, &verifiers)) return e;
  auto u = FindKept(db, *c, userName);
  if (!u) return IsHostUserName(*c, userName) ? ERROR_NOT_SUPPORTED : ERROR_NO_SUCH_USER;
  DWORD const now = sam::Now();
  if (u->flags & sam::kUfAccountDisable) return ERROR_ACCOUNT_DISABLED;
  if (sam::LockedOut(*u, db.modals, now)) return ERROR_ACCOUNT_LOCKED_OUT;
  if (u->acctExpires != 0xFFFFFFFFu && now >= u->acctExpires) return ERROR_ACCOUNT_EXPIRED;
  if (!HourAllowed(*u, now)) return ERROR_INVALID_LOGON_HOURS;
  auto it = verifiers.find(u->rid);
  if (it == verifiers.end()) return ERROR_LOGON_FAILURE;
  out->name = u->name;
  out->domain = c->name;
  out->sid = c->machineSid;
  out->sid.SubAuthority.push_back(u->rid);
  out->salt = it->second.salt;
  out->iterations = it->second.iterations;
  out->storedKey = it->second.storedKey;
  out->serverKey = it->second.serverKey;
  return ERROR_SUCCESS;
}

DWORD RecordLogonAttempt(std::string_view systemName, std::string_view userName, bool succeeded) {
  auto c = ComputerForSystemName(systemName);
  if (!c) return ERROR_BAD_NETPATH;
  return sam::Update(c->folder, [&](sam::Database& db, sam::VerifierTable&) -> DWORD {
    auto u = FindKept(db, *c, userName);
    if (!u) return IsHostUserName(*c, userName) ? ERROR_NOT_SUPPORTED : ERROR_NO_SUCH_USER;
    sam::UserRecord& stored = sam::StoredUser(db, u->rid, !MachineIsXp());
    DWORD const now = sam::Now();
    sam::Modals const& m = db.modals;
    // A lockout whose duration has passed ends by itself, with its count.
    if (stored.lockoutTime && !sam::LockedOut(stored, m, now)) {
      stored.lockoutTime = 0;
      stored.badPwCount = 0;
    }
    if (succeeded) {
      stored.badPwCount = 0;
      stored.lastLogon = now;
      ++stored.numLogons;
      return ERROR_SUCCESS;
    }
    // Failures older than the observation window no longer count.
    if (stored.lastBadPw && static_cast<std::uint64_t>(now) >=
                                static_cast<std::uint64_t>(stored.lastBadPw) + m.lockoutObservationWindow)
      stored.badPwCount = 0;
    ++stored.badPwCount;
    stored.lastBadPw = now;
    if (m.lockoutThreshold && stored.badPwCount >= m.lockoutThreshold && !stored.lockoutTime) stored.lockoutTime = now;
    return ERROR_SUCCESS;
  });
}

}  // namespace win
