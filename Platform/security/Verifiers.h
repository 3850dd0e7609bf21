#pragma once
// Password verifiers of the accounts a computer keeps itself (Administrator, Guest and the
// machine-only users), for the machine's authentication packages and the account calls.
//
// A verifier is what SCRAM-SHA-256 keeps (RFC 5802, 7677): a per-account random salt, an
// iteration count, and StoredKey and ServerKey derived from PBKDF2-HMAC-SHA-256 of the password.
// No password, nor anything a password can be read back from, is ever stored. The verifiers are
// in a file only the machine's owner (root on a shared machine) can read; every call here that
// reads or changes them needs that account, else ERROR_ACCESS_DENIED.
//
// Host users are not among them: their passwords are the host's, which the machine never reads
// or writes (ERROR_NOT_SUPPORTED).
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/WinTypes.h"
#include "Platform/security/Sid.h"

namespace win {

struct ACCOUNT_VERIFIER {
  std::string name;    // the account's name as the computer spells it
  std::string domain;  // the computer's name
  Sid sid;
  std::vector<BYTE> salt;
  DWORD iterations = 0;
  std::array<BYTE, 32> storedKey{};
  std::array<BYTE, 32> serverKey{};
};

// The keys a password gives with a salt and an iteration count: the salted password is
// PBKDF2-HMAC-SHA-256, ClientKey = HMAC(salted, "Client Key"), StoredKey = SHA-256(ClientKey)
// and ServerKey = HMAC(salted, "Server Key"). A verifier keeps the last two; only the holder of
// the password can make the first. The one derivation for the store and the packages alike.
// False for an iteration count of 0 or above 0x7FFFFFFF, or when libcrypto fails (the keys are
// then all zero).
struct PasswordKeys {
  std::array<BYTE, 32> clientKey{};
  std::array<BYTE, 32> storedKey{};
  std::array<BYTE, 32> serverKey{};
};
bool DerivePasswordKeys(std::string_view password, std::span<const BYTE> salt, DWORD iterations, PasswordKeys* out);

// Makes or replaces the verifier of `userName` on the computer `systemName` (as the account
// lookups take it; ERROR_BAD_NETPATH for any other) from `password`, and records the change's
// time. Needs an elevated administrator. NERR_UserNotFound for no such account.
DWORD SetAccountPassword(std::string_view systemName, std::string_view userName, std::string_view password);

// The verifier of an account that may log on now. Refusals: ERROR_NO_SUCH_USER (no such
// account), ERROR_ACCOUNT_DISABLED, ERROR_ACCOUNT_LOCKED_OUT, ERROR_ACCOUNT_EXPIRED,
// ERROR_INVALID_LOGON_HOURS (this hour of the week is not allowed), ERROR_LOGON_FAILURE (no
// verifier was ever made), ERROR_ACCESS_DENIED (the caller is not the verifiers' owner: for any
// name, before the account is looked at).
DWORD GetAccountVerifier(std::string_view systemName, std::string_view userName, ACCOUNT_VERIFIER* out);

// Lockout bookkeeping after a logon check: a failed one counts towards the policy's threshold
// (NetUserModalsSet level 3) within its observation window and locks the account when reached;
// a good one clears the count and records the logon.
DWORD RecordLogonAttempt(std::string_view systemName, std::string_view userName, bool succeeded);

}  // namespace win
