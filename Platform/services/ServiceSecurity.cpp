// Security descriptors, SIDs and the caller's token for the service manager (host accounts).
#include "Platform/services/ServiceSecurity.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "Platform/core/LittleEndian.h"
#include "Platform/registry/MachineInfo.h"

namespace win::svcsec {

namespace {

constexpr const char* kSystem = "S-1-5-18";
constexpr const char* kAdmins = "S-1-5-32-544";

const std::map<std::string, std::string>& Aliases() {
  static const std::map<std::string, std::string> aliases = {
      {"SY", "S-1-5-18"},     {"BA", "S-1-5-32-544"}, {"BU", "S-1-5-32-545"}, {"BG", "S-1-5-32-546"},
      {"PU", "S-1-5-32-547"}, {"IU", "S-1-5-4"},      {"SU", "S-1-5-6"},      {"AU", "S-1-5-11"},
      {"WD", "S-1-1-0"},      {"LS", "S-1-5-19"},     {"NS", "S-1-5-20"},     {"CO", "S-1-3-0"},
      {"NU", "S-1-5-2"},      {"BO", "S-1-5-32-551"}, {"SO", "S-1-5-32-549"}, {"RD", "S-1-5-32-555"},
  };
  return aliases;
}

const std::map<std::string, ACCESS_MASK>& RightLetters() {
  static const std::map<std::string, ACCESS_MASK> rights = {
      {"GA", GENERIC_ALL}, {"GR", GENERIC_READ}, {"GW", GENERIC_WRITE}, {"GX", GENERIC_EXECUTE},
      {"RC", READ_CONTROL}, {"SD", DELETE}, {"WD", WRITE_DAC}, {"WO", WRITE_OWNER},
      {"CC", 0x1}, {"DC", 0x2}, {"LC", 0x4}, {"SW", 0x8}, {"RP", 0x10}, {"WP", 0x20},
      {"DT", 0x40}, {"LO", 0x80}, {"CR", 0x100},
      {"KA", 0xF003F}, {"KR", 0x20019}, {"KW", 0x20006}, {"KX", 0x20019},
      {"FA", 0x1F01FF}, {"FR", 0x120089}, {"FW", 0x120116}, {"FX", 0x1200A0},
  };
  return rights;
}

std::string ResolveSid(std::string_view text) {
  if (text.size() == 2) {
    auto it = Aliases().find(std::string(text));
    return it == Aliases().end() ? std::string() : it->second;
  }
  if (text.rfind("S-1-", 0) == 0 && !SidToBytes(text).empty()) return std::string(text);
  return {};
}

bool InSudoGroup(unsigned uid) {
  passwd* pw = getpwuid(uid);
  group* sudo = getgrnam("sudo");
  if (!pw || !sudo) return false;
  if (pw->pw_gid == sudo->gr_gid) return true;
  int count = 64;
  std::vector<gid_t> groups(count);
  if (getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count) < 0) {
    groups.resize(count);
    if (getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count) < 0) return false;
  }
  groups.resize(count);
  return std::find(groups.begin(), groups.end(), sudo->gr_gid) != groups.end();
}

}  // namespace

Token TokenForUid(unsigned uid) {
  Token t;
  if (uid == 0) {
    t.user = kSystem;
    t.groups = {kAdmins, "S-1-1-0", "S-1-5-11", "S-1-2-0"};
    t.localSystem = true;
    t.elevatedAdmin = true;
    return t;
  }
  t.user = machine::UserSidForUid(uid);
  t.groups = {"S-1-1-0", "S-1-5-11", "S-1-5-4", "S-1-5-32-545", "S-1-2-0"};
  // A sudo member's token holds Administrators for deny only: it grants nothing here.
  (void)InSudoGroup(uid);
  return t;
}

Token CallerToken() { return TokenForUid(static_cast<unsigned>(geteuid())); }

std::vector<BYTE> SidToBytes(std::string_view sid) {
  if (sid.rfind("S-1-", 0) != 0) return {};
  std::vector<std::uint64_t> parts;
  std::size_t pos = 4;
  while (pos <= sid.size()) {
    std::size_t end = sid.find('-', pos);
    if (end == std::string_view::npos) end = sid.size();
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(sid.data() + pos, sid.data() + end, v);
    if (ec != std::errc() || p != sid.data() + end || end == pos) return {};
    parts.push_back(v);
    pos = end + 1;
  }
  if (parts.empty() || parts.size() > 16 || parts[0] > 0xFFFFFFFFFFFFull) return {};
  std::vector<BYTE> out(8 + 4 * (parts.size() - 1));
  out[0] = 1;
  out[1] = BYTE(parts.size() - 1);
  for (int i = 0; i < 6; ++i) out[2 + i] = BYTE(parts[0] >> (8 * (5 - i)));
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (parts[i] > 0xFFFFFFFFu) return {};
    WriteLe32(out, 8 + 4 * (i - 1), DWORD(parts[i]));
  }
  return out;
}

std::optional<std::string> SidFromBytes(const BYTE* data, std::size_t size, std::size_t* used) {
  if (size < 8 || data[0] != 1 || data[1] > 15) return std::nullopt;
  std::size_t need = 8 + 4 * std::size_t(data[1]);
  if (size < need) return std::nullopt;
  std::uint64_t authority = 0;
  for (int i = 0; i < 6; ++i) authority = (authority << 8) | data[2 + i];
  std::string s = "S-1-" + std::to_string(authority);
  for (int i = 0; i < data[1]; ++i) s += "-" + std::to_string(ReadLe32(data + 8 + 4 * i));
  if (used) *used = need;
  return s;
}

std::optional<Descriptor> ParseSddl(std::string_view sddl) {
  Descriptor sd;
  std::size_t i = 0;
  auto readSid = [&](std::string* out) {
    std::size_t end = i;
    while (end < sddl.size() && sddl[end] != ':' && !(end + 1 < sddl.size() && sddl[end + 1] == ':' &&
                                                      (sddl[end] == 'O' || sddl[end] == 'G' || sddl[end] == 'D' ||
                                                       sddl[end] == 'S')))
      ++end;
    *out = ResolveSid(sddl.substr(i, end - i));
    i = end;
    return !out->empty();
  };
  while (i < sddl.size()) {
    if (i + 1 >= sddl.size() || sddl[i + 1] != ':') return std::nullopt;
    char part = sddl[i];
    i += 2;
    if (part == 'O') {
      if (!readSid(&sd.owner)) return std::nullopt;
    } else if (part == 'G') {
      if (!readSid(&sd.group)) return std::nullopt;
    } else if (part == 'D' || part == 'S') {
      std::vector<Ace> aces;
      while (i < sddl.size() && sddl[i] != '(' && sddl[i] != ':') ++i;  // ACL flags (P, AI, ...)
      while (i < sddl.size() && sddl[i] == '(') {
        std::size_t close = sddl.find(')', i);
        if (close == std::string_view::npos) return std::nullopt;
        std::vector<std::string> f = SplitFields(sddl.substr(i + 1, close - i - 1));
        i = close + 1;
        if (f.size() != 6) return std::nullopt;
        Ace ace;
        if (f[0] == "A") ace.allow = true;
        else if (f[0] == "D") ace.allow = false;
        else if (part == 'S' && (f[0] == "AU" || f[0] == "ML")) continue;
        else return std::nullopt;
        std::string_view r = f[2];
        if (r.rfind("0x", 0) == 0 || r.rfind("0X", 0) == 0) {
          auto [p, ec] = std::from_chars(r.data() + 2, r.data() + r.size(), ace.mask, 16);
          if (ec != std::errc() || p != r.data() + r.size()) return std::nullopt;
        } else {
          if (r.size() % 2) return std::nullopt;
          for (std::size_t k = 0; k < r.size(); k += 2) {
            auto it = RightLetters().find(std::string(r.substr(k, 2)));
            if (it == RightLetters().end()) return std::nullopt;
            ace.mask |= it->second;
          }
        }
        ace.sid = ResolveSid(f[5]);
        if (ace.sid.empty()) return std::nullopt;
        aces.push_back(std::move(ace));
      }
      if (part == 'D') {
        sd.hasDacl = true;
        sd.dacl = std::move(aces);
      }
    } else {
      return std::nullopt;
    }
  }
  return sd;
}

std::vector<std::string> SplitFields(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t k = 0; k <= text.size(); ++k) {
    if (k == text.size() || text[k] == ';') {
      out.emplace_back(text.substr(start, k - start));
      start = k + 1;
    }
  }
  return out;
}

std::vector<BYTE> ToSelfRelative(const Descriptor& sd) {
  std::vector<BYTE> out(20, 0);
  out[0] = 1;
  WORD control = 0x8000;  // SE_SELF_RELATIVE
  auto appendSid = [&](const std::string& sid) -> DWORD {
    std::vector<BYTE> b = SidToBytes(sid);
    if (b.empty()) return 0;
    DWORD at = DWORD(out.size());
    out.insert(out.end(), b.begin(), b.end());
    return at;
  };
  WriteLe32(out, 4, sd.owner.empty() ? 0 : appendSid(sd.owner));
  WriteLe32(out, 8, sd.group.empty() ? 0 : appendSid(sd.group));
  if (sd.hasDacl) {
    control |= 0x4;  // SE_DACL_PRESENT
    DWORD at = DWORD(out.size());
    WriteLe32(out, 16, at);
    out.resize(out.size() + 8, 0);
    WORD count = 0;
    for (const Ace& ace : sd.dacl) {
      std::vector<BYTE> sid = SidToBytes(ace.sid);
      if (sid.empty()) continue;
      std::size_t a = out.size();
      out.resize(a + 8, 0);
      out[a] = ace.allow ? 0 : 1;
      WriteLe16(out, a + 2, WORD(8 + sid.size()));
      WriteLe32(out, a + 4, ace.mask);
      out.insert(out.end(), sid.begin(), sid.end());
      ++count;
    }
    out[at] = 2;
    WriteLe16(out, at + 2, WORD(out.size() - at));
    WriteLe16(out, at + 4, count);
  }
  WriteLe16(out, 2, control);
  return out;
}

std::optional<Descriptor> FromSelfRelative(const BYTE* data, std::size_t size) {
  if (!data || size < 20 || data[0] != 1) return std::nullopt;
  WORD control = ReadLe16(data + 2);
  if (!(control & 0x8000)) return std::nullopt;
  Descriptor sd;
  auto sidAt = [&](DWORD off, std::string* out) {
    if (off == 0) return true;
    if (off >= size) return false;
    auto s = SidFromBytes(data + off, size - off);
    if (!s) return false;
    *out = *s;
    return true;
  };
  if (!sidAt(ReadLe32(data + 4), &sd.owner) || !sidAt(ReadLe32(data + 8), &sd.group)) return std::nullopt;
  DWORD daclOff = ReadLe32(data + 16);
  if ((control & 0x4) && daclOff != 0) {
    if (daclOff > size || size - daclOff < 8) return std::nullopt;
    const BYTE* acl = data + daclOff;
    WORD aclSize = ReadLe16(acl + 2);
    WORD count = ReadLe16(acl + 4);
    if (aclSize < 8 || aclSize > size - daclOff) return std::nullopt;
    std::size_t pos = 8;
    sd.hasDacl = true;
    for (WORD n = 0; n < count; ++n) {
      if (aclSize - pos < 8) return std::nullopt;
      const BYTE* ace = acl + pos;
      WORD aceSize = ReadLe16(ace + 2);
      if (aceSize < 16 || aceSize > aclSize - pos) return std::nullopt;
      auto sid = SidFromBytes(ace + 8, aceSize - 8);
      if (!sid) return std::nullopt;
      if (ace[0] == 0 || ace[0] == 1) sd.dacl.push_back(Ace{ace[0] == 0, ReadLe32(ace + 4), *sid});
      pos += aceSize;
    }
  }
  return sd;
}

ACCESS_MASK MapGeneric(ACCESS_MASK mask, const GenericMapping& m) {
  ACCESS_MASK out = mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (mask & GENERIC_READ) out |= m.read;
  if (mask & GENERIC_WRITE) out |= m.write;
  if (mask & GENERIC_EXECUTE) out |= m.execute;
  if (mask & GENERIC_ALL) out |= m.all;
  return out;
}

std::optional<ACCESS_MASK> AccessCheck(const Descriptor& sd, const Token& token, ACCESS_MASK desired,
                                       const GenericMapping& mapping) {
  bool maximum = (desired & MAXIMUM_ALLOWED) != 0;
  ACCESS_MASK wanted = MapGeneric(desired & ~MAXIMUM_ALLOWED, mapping);
  auto holds = [&](const std::string& sid) {
    return sid == token.user || std::find(token.groups.begin(), token.groups.end(), sid) != token.groups.end();
  };
  if (!sd.hasDacl) return maximum ? (mapping.all | wanted) : wanted;
  ACCESS_MASK granted = 0, denied = 0;
  if (!sd.owner.empty() && holds(sd.owner)) granted |= READ_CONTROL | WRITE_DAC;
  for (const Ace& ace : sd.dacl) {
    if (!holds(ace.sid)) continue;
    ACCESS_MASK m = MapGeneric(ace.mask, mapping);
    if (ace.allow) granted |= m & ~denied;
    else denied |= m & ~granted;
  }
  if ((wanted & granted) != wanted) return std::nullopt;
  if (maximum) {
    if (granted == 0 && wanted == 0) return std::nullopt;
    return granted;
  }
  return wanted;
}

std::string AccountName(const Token& token) {
  if (token.localSystem) return "NT AUTHORITY\\SYSTEM";
  passwd* pw = getpwuid(geteuid());
  return machine::ComputerName() + "\\" + (pw ? pw->pw_name : token.user);
}

}  // namespace win::svcsec
