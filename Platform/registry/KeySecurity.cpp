// Security descriptors of registry keys: byte layouts of self-relative descriptors, SIDs and ACLs.
#include "Platform/registry/KeySecurity.h"

#include <charconv>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/Strings.h"

namespace win::reg {

namespace {

constexpr WORD SE_DACL_PRESENT = 0x0004;
constexpr WORD SE_SACL_PRESENT = 0x0010;
constexpr WORD SE_SELF_RELATIVE = 0x8000;
constexpr DWORD OWNER_INFO = 0x1, GROUP_INFO = 0x2, DACL_INFO = 0x4, SACL_INFO = 0x8;
constexpr std::size_t kHeader = 20;

void Put16(std::vector<BYTE>& b, std::size_t at, WORD v) {
  b[at] = static_cast<BYTE>(v);
  b[at + 1] = static_cast<BYTE>(v >> 8);
}

// Length of the SID at `at`, or 0 when it does not fit.
std::size_t SidLength(const std::vector<BYTE>& b, std::size_t at) {
  if (at + 8 > b.size() || b[at] != 1 || b[at + 1] > 15) return 0;
  std::size_t len = 8 + 4 * std::size_t(b[at + 1]);
  return at + len <= b.size() ? len : 0;
}

// Length of the ACL at `at` (its own AclSize), or 0 when it or one of its ACEs does not fit.
std::size_t AclLength(const std::vector<BYTE>& b, std::size_t at) {
  if (at + 8 > b.size()) return 0;
  BYTE rev = b[at];
  std::size_t size = ReadLe16(b.data() + at + 2);
  std::size_t count = ReadLe16(b.data() + at + 4);
  if ((rev != 2 && rev != 4) || size < 8 || at + size > b.size()) return 0;
  std::size_t pos = at + 8;
  for (std::size_t i = 0; i < count; ++i) {
    if (pos + 4 > at + size) return 0;
    std::size_t aceSize = ReadLe16(b.data() + pos + 2);
    if (aceSize < 4 || pos + aceSize > at + size) return 0;
    pos += aceSize;
  }
  return size;
}

struct Parts {
  std::vector<BYTE> owner, group, dacl, sacl;
  bool daclPresent = false, saclPresent = false;
  WORD control = 0;
};

Parts Split(const std::vector<BYTE>& sd) {
  Parts p;
  p.control = ReadLe16(sd.data() + 2);
  auto slice = [&](DWORD off, std::size_t len) {
    return std::vector<BYTE>(sd.begin() + off, sd.begin() + off + static_cast<std::ptrdiff_t>(len));
  };
  if (DWORD o = ReadLe32(sd.data() + 4)) p.owner = slice(o, SidLength(sd, o));
  if (DWORD o = ReadLe32(sd.data() + 8)) p.group = slice(o, SidLength(sd, o));
  p.saclPresent = p.control & SE_SACL_PRESENT;
  p.daclPresent = p.control & SE_DACL_PRESENT;
  if (DWORD o = ReadLe32(sd.data() + 12); o && p.saclPresent) p.sacl = slice(o, AclLength(sd, o));
  if (DWORD o = ReadLe32(sd.data() + 16); o && p.daclPresent) p.dacl = slice(o, AclLength(sd, o));
  return p;
}

std::vector<BYTE> Join(const Parts& p) {
  std::vector<BYTE> sd(kHeader, 0);
  sd[0] = 1;
  WORD control = static_cast<WORD>((p.control & ~(SE_DACL_PRESENT | SE_SACL_PRESENT)) | SE_SELF_RELATIVE);
  auto append = [&](const std::vector<BYTE>& part, std::size_t field) {
    if (part.empty()) return;
    WriteLe32(sd, field, static_cast<DWORD>(sd.size()));
    sd.insert(sd.end(), part.begin(), part.end());
  };
  if (p.saclPresent) control |= SE_SACL_PRESENT;
  if (p.daclPresent) control |= SE_DACL_PRESENT;
  append(p.owner, 4);
  append(p.group, 8);
  append(p.sacl, 12);
  append(p.dacl, 16);
  Put16(sd, 2, control);
  return sd;
}

std::vector<BYTE> Ace(DWORD mask, const std::vector<BYTE>& sid) {
  std::vector<BYTE> ace(8 + sid.size(), 0);
  ace[0] = 0;     // ACCESS_ALLOWED_ACE_TYPE
  ace[1] = 0x02;  // CONTAINER_INHERIT_ACE
  Put16(ace, 2, static_cast<WORD>(ace.size()));
  WriteLe32(ace, 4, mask);
  std::copy(sid.begin(), sid.end(), ace.begin() + 8);
  return ace;
}

}  // namespace

std::optional<std::vector<BYTE>> SidFromString(std::string_view sid) {
  auto parts = SplitString(sid, '-');
  if (parts.size() < 3 || parts.size() > 18 || (parts[0] != "S" && parts[0] != "s") || parts[1] != "1")
    return std::nullopt;
  auto number = [](const std::string& s, std::uint64_t max) -> std::optional<std::uint64_t> {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty() || v > max) return std::nullopt;
    return v;
  };
  auto authority = number(parts[2], 0xFFFFFFFFFFFFull);
  if (!authority) return std::nullopt;
  std::vector<BYTE> b(8 + 4 * (parts.size() - 3), 0);
  b[0] = 1;
  b[1] = static_cast<BYTE>(parts.size() - 3);
  for (int i = 0; i < 6; ++i) b[2 + i] = static_cast<BYTE>(*authority >> (8 * (5 - i)));
  for (std::size_t i = 3; i < parts.size(); ++i) {
    auto v = number(parts[i], 0xFFFFFFFFu);
    if (!v) return std::nullopt;
    WriteLe32(b, 8 + 4 * (i - 3), static_cast<DWORD>(*v));
  }
  return b;
}

std::vector<BYTE> DefaultKeySecurity(std::string_view ownerSid, std::string_view fullControlSid, bool usersRead) {
  constexpr DWORD KEY_ALL = 0xF003F, KEY_READ = 0x20019;
  std::vector<std::vector<BYTE>> aces;
  aces.push_back(Ace(KEY_ALL, *SidFromString("S-1-5-18")));
  aces.push_back(Ace(KEY_ALL, *SidFromString("S-1-5-32-544")));
  if (auto user = SidFromString(fullControlSid)) aces.push_back(Ace(KEY_ALL, *user));
  if (usersRead) aces.push_back(Ace(KEY_READ, *SidFromString("S-1-5-32-545")));
  Parts p;
  p.daclPresent = true;
  p.dacl.assign(8, 0);
  p.dacl[0] = 2;
  for (auto& a : aces) p.dacl.insert(p.dacl.end(), a.begin(), a.end());
  Put16(p.dacl, 2, static_cast<WORD>(p.dacl.size()));
  Put16(p.dacl, 4, static_cast<WORD>(aces.size()));
  auto owner = SidFromString(ownerSid);
  p.owner = owner ? *owner : *SidFromString("S-1-5-32-544");
  p.group = *SidFromString("S-1-5-18");
  return Join(p);
}

bool IsValidSelfRelative(const std::vector<BYTE>& sd) {
  if (sd.size() < kHeader || sd[0] != 1) return false;
  WORD control = ReadLe16(sd.data() + 2);
  if (!(control & SE_SELF_RELATIVE)) return false;
  for (std::size_t field : {4, 8}) {
    DWORD off = ReadLe32(sd.data() + field);
    if (off && (off < kHeader || SidLength(sd, off) == 0)) return false;
  }
  for (auto [field, flag] : {std::pair{12, SE_SACL_PRESENT}, std::pair{16, SE_DACL_PRESENT}}) {
    DWORD off = ReadLe32(sd.data() + field);
    if (off && (control & flag) && (off < kHeader || AclLength(sd, off) == 0)) return false;
  }
  return true;
}

std::vector<BYTE> SelectSecurity(const std::vector<BYTE>& sd, DWORD info) {
  Parts p = Split(sd);
  if (!(info & OWNER_INFO)) p.owner.clear();
  if (!(info & GROUP_INFO)) p.group.clear();
  if (!(info & DACL_INFO)) p.dacl.clear(), p.daclPresent = false;
  if (!(info & SACL_INFO)) p.sacl.clear(), p.saclPresent = false;
  return Join(p);
}

std::vector<BYTE> MergeSecurity(const std::vector<BYTE>& current, const std::vector<BYTE>& update, DWORD info) {
  Parts cur = Split(current);
  Parts up = Split(update);
  // Each part takes its own control bits with it (defaulted, and for the lists protected and
  // auto-inherited), so a protected list set on a key reads back protected.
  auto take = [&](WORD bits) { cur.control = static_cast<WORD>((cur.control & ~bits) | (up.control & bits)); };
  if (info & OWNER_INFO) cur.owner = up.owner, take(0x0001);
  if (info & GROUP_INFO) cur.group = up.group, take(0x0002);
  if (info & DACL_INFO) cur.dacl = up.dacl, cur.daclPresent = up.daclPresent, take(0x0008 | 0x0400 | 0x1000);
  if (info & SACL_INFO) cur.sacl = up.sacl, cur.saclPresent = up.saclPresent, take(0x0020 | 0x0800 | 0x2000);
  return Join(cur);
}

}  // namespace win::reg
