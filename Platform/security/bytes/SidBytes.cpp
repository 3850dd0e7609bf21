// SIDs: the binary and the string form. Shared logic, no host state.
#include "Platform/security/bytes/SidBytes.h"

#include <charconv>
#include <cstdint>
#include <cstdio>

#include "Platform/core/LittleEndian.h"

namespace win {

namespace {

bool ParseUnsigned(std::string_view text, std::uint64_t max, std::uint64_t* value, int base = 10) {
  if (text.empty()) return false;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec != std::errc() || p != text.data() + text.size() || v > max) return false;
  *value = v;
  return true;
}

}  // namespace

std::vector<BYTE> Sid::ToBytes() const {
  std::vector<BYTE> out;
  AppendTo(out);
  return out;
}

void Sid::AppendTo(std::vector<BYTE>& out) const {
  out.push_back(Revision);
  out.push_back(static_cast<BYTE>(SubAuthority.size()));
  out.insert(out.end(), IdentifierAuthority.Value.begin(), IdentifierAuthority.Value.end());
  for (DWORD s : SubAuthority) AppendLe32(out, s);
}

std::optional<Sid> Sid::FromBytes(std::span<const BYTE> data, std::size_t* consumed) {
  if (data.size() < 8) return std::nullopt;
  BYTE count = data[1];
  if (data[0] != SID_REVISION || count > SID_MAX_SUB_AUTHORITIES) return std::nullopt;
  std::size_t length = 8 + 4 * static_cast<std::size_t>(count);
  if (data.size() < length) return std::nullopt;
  Sid sid;
  sid.Revision = data[0];
  for (int i = 0; i < 6; ++i) sid.IdentifierAuthority.Value[i] = data[2 + i];
  for (std::size_t i = 0; i < count; ++i) sid.SubAuthority.push_back(ReadLe32(data.data() + 8 + 4 * i));
  if (consumed) *consumed = length;
  return sid;
}

std::string SidToString(const Sid& sid) {
  auto const& a = sid.IdentifierAuthority.Value;
  std::string text = "S-" + std::to_string(sid.Revision) + "-";
  if (a[0] != 0 || a[1] != 0) {
    char buf[20];
    std::snprintf(buf, sizeof buf, "0x%02X%02X%02X%02X%02X%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
    text += buf;
  } else {
    std::uint32_t v = (static_cast<std::uint32_t>(a[2]) << 24) | (static_cast<std::uint32_t>(a[3]) << 16) |
                      (static_cast<std::uint32_t>(a[4]) << 8) | a[5];
    text += std::to_string(v);
  }
  for (DWORD s : sid.SubAuthority) text += "-" + std::to_string(s);
  return text;
}

std::optional<Sid> SidFromString(std::string_view text) {
  if (text.size() < 2 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 2;
  while (true) {
    std::size_t dash = text.find('-', start);
    parts.push_back(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // Revision, authority, then at most 15 sub-authorities.
  if (parts.size() < 2 || parts.size() > 2 + SID_MAX_SUB_AUTHORITIES) return std::nullopt;
  std::uint64_t value = 0;
  if (!ParseUnsigned(parts[0], 0xFF, &value) || value != SID_REVISION) return std::nullopt;
  Sid sid;
  std::string_view auth = parts[1];
  if (auth.size() > 2 && auth[0] == '0' && (auth[1] == 'x' || auth[1] == 'X')) {
    if (!ParseUnsigned(auth.substr(2), 0xFFFFFFFFFFFFull, &value, 16)) return std::nullopt;
  } else if (!ParseUnsigned(auth, 0xFFFFFFFFull, &value)) {
    return std::nullopt;
  }
  for (int i = 0; i < 6; ++i) sid.IdentifierAuthority.Value[5 - i] = static_cast<BYTE>(value >> (8 * i));
  for (std::size_t i = 2; i < parts.size(); ++i) {
    if (!ParseUnsigned(parts[i], 0xFFFFFFFFull, &value)) return std::nullopt;
    sid.SubAuthority.push_back(static_cast<DWORD>(value));
  }
  return sid;
}

DWORD GetLengthSid(const Sid& sid) { return 8 + 4 * static_cast<DWORD>(sid.SubAuthority.size()); }

}  // namespace win
