#pragma once
// The accounts a computer keeps itself, beside Administrator, Guest and the host users: the
// account records of machine-only users and groups, extra members of the built-in groups, the
// account policy, and the password verifiers. For the LAN Manager calls and the verifiers' API;
// not for callers above the machine.
//
// Two files in the machine's `security/` folder, both its owner's: `SamAccounts` (0644: every
// account may read names, comments and logon hours, as levels 10 and 11 give them to anybody)
// and `SamVerifiers` (0600: salted, iterated verifiers only, never a password or anything a
// password can be read back from). Each is replaced whole (ReplaceFileAtomically) under a lock
// only the owner can open, so a change is either all there or not at all.
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/WinTypes.h"

namespace win::sam {

// One account the computer keeps: a machine-only user, or the changes made to a built-in one
// (Administrator, Guest). Times are seconds since 1970 (UTC).
struct UserRecord {
  DWORD rid = 0;
  std::string name;
  std::string fullName, comment, usrComment, homeDir, homeDirDrive, scriptPath, profile, workstations, parms;
  DWORD flags = 0;  // UF_ bits as stored; UF_LOCKOUT is worked out from the lockout time
  DWORD acctExpires = 0xFFFFFFFFu;
  DWORD maxStorage = 0xFFFFFFFFu;
  DWORD countryCode = 0, codePage = 0, primaryGroupId = 513;
  std::optional<std::array<BYTE, 21>> logonHours;  // none: every hour of the week
  DWORD passwordLastSet = 0;
  bool passwordExpired = false;
  DWORD lastLogon = 0, lastLogoff = 0, numLogons = 0;
  DWORD badPwCount = 0, lastBadPw = 0, lockoutTime = 0;  // lockoutTime 0: not locked
  std::map<DWORD, std::string> terminal;  // terminal-server settings by WTS_CONFIG_CLASS, as text
};

// A group the computer made: a local group (alias) or a global group; members by SID text.
struct GroupRecord {
  DWORD rid = 0;
  bool global = false;
  std::string name, comment;
  std::vector<std::string> members;
};

// The account policy (NetUserModals levels 0 and 3); durations in seconds.
struct Modals {
  DWORD minPasswdLen = 0;
  DWORD maxPasswdAge = 42 * 86400;
  DWORD minPasswdAge = 0;
  DWORD forceLogoff = 0xFFFFFFFFu;
  DWORD passwordHistLen = 0;
  DWORD lockoutDuration = 30 * 60;
  DWORD lockoutObservationWindow = 30 * 60;
  DWORD lockoutThreshold = 0;  // 0: no lockout
};

struct Database {
  std::vector<UserRecord> users;  // machine-only users and changed built-ins
  std::vector<GroupRecord> groups;
  std::map<std::string, std::vector<std::string>> aliasMembers;  // built-in alias SID -> added members
  Modals modals;
};

// A verifier as SCRAM-SHA-256 keeps one (RFC 5802, 7677): PBKDF2-HMAC-SHA-256 of the password
// with the salt and iteration count, and the two keys derived from it.
struct Verifier {
  std::vector<BYTE> salt;
  DWORD iterations = 0;
  std::array<BYTE, 32> storedKey{};
  std::array<BYTE, 32> serverKey{};
};
using VerifierTable = std::map<DWORD, Verifier>;  // by RID

// Text forms. A parse refuses anything malformed as a whole (false) and reads no byte outside
// the text; lines and values have bounds.
bool ParseDatabase(std::string_view text, Database* out);
std::string FormatDatabase(const Database& db);
bool ParseVerifiers(std::string_view text, VerifierTable* out);
std::string FormatVerifiers(const VerifierTable& table);

// The machine in `machineFolder`: its database (empty when it never changed), or the error
// (ERROR_FILE_CORRUPT for a damaged file).
DWORD LoadDatabase(const std::string& machineFolder, Database* out);
// Verifiers: only the owner can read them (ERROR_ACCESS_DENIED for anybody else).
DWORD LoadVerifiers(const std::string& machineFolder, VerifierTable* out);
// Loads both, lets `change` change them and, when it answers ERROR_SUCCESS, writes what
// changed, all under the owner's lock. Another account gets ERROR_ACCESS_DENIED.
DWORD Update(const std::string& machineFolder, const std::function<DWORD(Database&, VerifierTable&)>& change);

// A new verifier for `password` with a fresh random salt.
Verifier MakeVerifier(std::string_view password);
// The verifier `password` gives with this salt and count (a logon check, tests).
Verifier DeriveVerifier(std::string_view password, const std::vector<BYTE>& salt, DWORD iterations);

// UF_ flags the store's own rules read.
constexpr DWORD kUfScript = 0x0001;
constexpr DWORD kUfAccountDisable = 0x0002;
constexpr DWORD kUfLockout = 0x0010;
constexpr DWORD kUfPasswdCantChange = 0x0040;
constexpr DWORD kUfNormalAccount = 0x0200;
constexpr DWORD kUfDontExpirePasswd = 0x10000;

// Every user record the computer keeps: Administrator and Guest (Windows' defaults, or as the
// computer changed them; Vista keeps its Administrator disabled) and the machine-only users.
std::vector<UserRecord> KeptUsers(const Database& db, bool vista);
// The stored record of `rid` for a change, made from the built-in defaults when the computer
// never changed that account (callers make sure `rid` is one of KeptUsers).
UserRecord& StoredUser(Database& db, DWORD rid, bool vista);

// Seconds since 1970, the clock lockout and logon times use; tests may move it.
DWORD Now();

// Whether the account is locked out at `now`: the policy's duration since its lockout has not
// passed (0xFFFFFFFF: until an administrator unlocks it).
bool LockedOut(const UserRecord& u, const Modals& m, DWORD now);
void SetClockForTest(std::optional<DWORD> seconds);

}  // namespace win::sam
