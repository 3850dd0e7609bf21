#pragma once
// Security identifiers as values and as bytes: the binary form (revision, sub-authority count,
// six big-endian authority bytes, little-endian sub-authorities) and the "S-1-..." string form.
// Everything here depends only on the standard library and the machine's basic types, so the
// registry and the security area read and write SIDs the same way.
#include <array>
#include <compare>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/WinTypes.h"

namespace win {

constexpr BYTE SID_REVISION = 1;
constexpr BYTE SID_MAX_SUB_AUTHORITIES = 15;
constexpr DWORD SECURITY_MAX_SID_SIZE = 68;

// The six big-endian bytes of a SID's identifier authority.
struct SID_IDENTIFIER_AUTHORITY {
  std::array<BYTE, 6> Value{};
  auto operator<=>(const SID_IDENTIFIER_AUTHORITY&) const = default;
};

// A SID as a value.
struct Sid {
  BYTE Revision = SID_REVISION;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority{};
  std::vector<DWORD> SubAuthority;

  Sid() = default;
  Sid(SID_IDENTIFIER_AUTHORITY authority, std::vector<DWORD> subAuthorities)
      : IdentifierAuthority(authority), SubAuthority(std::move(subAuthorities)) {}

  auto operator<=>(const Sid&) const = default;

  // Binary form (GetLengthSid bytes). Only meaningful for a valid SID.
  std::vector<BYTE> ToBytes() const;
  void AppendTo(std::vector<BYTE>& out) const;
  // Reads a SID from the front of `data`; nullopt when the bytes are short or not a valid SID
  // (revision 1, at most 15 sub-authorities). `*consumed` gets the SID's length.
  static std::optional<Sid> FromBytes(std::span<const BYTE> data, std::size_t* consumed = nullptr);
};

// "S-1-5-32-544"; an authority above 32 bits is written in hex ("S-1-0x123456789ABC-7").
std::string SidToString(const Sid& sid);
// The "S-..." form only (either case, decimal or 0x authority, at most 15 sub-authorities);
// nullopt for anything else. Never touches the last error.
std::optional<Sid> SidFromString(std::string_view text);

// Bytes of the binary form: 8 plus 4 per sub-authority.
DWORD GetLengthSid(const Sid& sid);

}  // namespace win
