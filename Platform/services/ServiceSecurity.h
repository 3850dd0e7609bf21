#pragma once
// Security descriptors and the caller's token as the service manager needs them.
// Private to the service manager and the event log: a small adapter until the machine's
// security area serves the same; see notes on switching.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/WinTypes.h"

namespace win::svcsec {

struct Ace {
  bool allow = true;
  ACCESS_MASK mask = 0;
  std::string sid;  // string form, S-1-...
};

struct Descriptor {
  std::string owner;  // string SIDs, empty when absent
  std::string group;
  bool hasDacl = false;  // no DACL: everyone has every right
  std::vector<Ace> dacl;
};

struct GenericMapping {
  ACCESS_MASK read, write, execute, all;
};

// The token of the calling process: root is LocalSystem (and an elevated administrator);
// members of the sudo group hold Administrators only for deny (a filtered token); others are
// standard users.
struct Token {
  std::string user;
  std::vector<std::string> groups;  // enabled groups
  bool localSystem = false;
  bool elevatedAdmin = false;
};
Token CallerToken();
Token TokenForUid(unsigned uid);

// "O:..G:..D:(A;;rights;;;sid)..." with SDDL's service and standard right letters, hex masks,
// SID aliases (SY, BA, BU, IU, SU, AU, WD, LS, NS, ...) and S-1-... strings. nullopt on bad text.
std::optional<Descriptor> ParseSddl(std::string_view sddl);

// Self-relative binary form (Windows layout). Parse checks every length and offset.
std::vector<BYTE> ToSelfRelative(const Descriptor& sd);
std::optional<Descriptor> FromSelfRelative(const BYTE* data, std::size_t size);

// Binary SID bytes <-> string form.
std::vector<BYTE> SidToBytes(std::string_view sid);  // empty on bad text
std::optional<std::string> SidFromBytes(const BYTE* data, std::size_t size, std::size_t* used = nullptr);

// Splits an ACE text at its semicolons.
std::vector<std::string> SplitFields(std::string_view text);

ACCESS_MASK MapGeneric(ACCESS_MASK mask, const GenericMapping& mapping);

// Returns the granted rights, or nullopt when `desired` (after mapping; MAXIMUM_ALLOWED allowed)
// is not wholly granted.
std::optional<ACCESS_MASK> AccessCheck(const Descriptor& sd, const Token& token, ACCESS_MASK desired,
                                       const GenericMapping& mapping);

// "NT AUTHORITY\SYSTEM" or "<COMPUTER>\<user>" of the token's user, for lock owners.
std::string AccountName(const Token& token);

}  // namespace win::svcsec
