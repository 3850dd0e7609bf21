// SDDL: security descriptors as text, both ways. Shared logic, no host state.
#include <charconv>
#include <cstdio>

#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/security/SecurityDescriptor.h"
#include "Platform/security/SecurityInternal.h"

namespace win {

using security_detail::Fail;

namespace {

struct Named {
  const char* text;
  DWORD value;
};

constexpr Named kAceTypes[] = {
    {"A", ACCESS_ALLOWED_ACE_TYPE},        {"D", ACCESS_DENIED_ACE_TYPE},
    {"OA", ACCESS_ALLOWED_OBJECT_ACE_TYPE}, {"OD", ACCESS_DENIED_OBJECT_ACE_TYPE},
    {"AU", SYSTEM_AUDIT_ACE_TYPE},          {"AL", SYSTEM_ALARM_ACE_TYPE},
    {"OU", SYSTEM_AUDIT_OBJECT_ACE_TYPE},   {"OL", SYSTEM_ALARM_OBJECT_ACE_TYPE},
    {"ML", SYSTEM_MANDATORY_LABEL_ACE_TYPE},
};

// In the order Windows writes them.
constexpr Named kAceFlags[] = {
    {"OI", OBJECT_INHERIT_ACE}, {"CI", CONTAINER_INHERIT_ACE}, {"NP", NO_PROPAGATE_INHERIT_ACE},
    {"IO", INHERIT_ONLY_ACE},   {"ID", INHERITED_ACE},         {"SA", SUCCESSFUL_ACCESS_ACE_FLAG},
    {"FA", FAILED_ACCESS_ACE_FLAG},
};

// Whole-mask names first, in the order a mask is matched against them when written.
constexpr Named kRights[] = {
    {"GA", GENERIC_ALL}, {"GR", GENERIC_READ}, {"GW", GENERIC_WRITE}, {"GX", GENERIC_EXECUTE},
    {"RC", READ_CONTROL}, {"SD", DELETE}, {"WD", WRITE_DAC}, {"WO", WRITE_OWNER},
    {"RP", 0x10}, {"WP", 0x20}, {"CC", 0x1}, {"DC", 0x2}, {"LC", 0x4}, {"SW", 0x8},
    {"LO", 0x80}, {"DT", 0x40}, {"CR", 0x100},
    {"FA", 0x1F01FF}, {"FR", 0x120089}, {"FW", 0x120116}, {"FX", 0x1200A0},
    {"KA", 0xF003F}, {"KR", 0x20019}, {"KW", 0x20006}, {"KX", 0x20019},
    {"NR", SYSTEM_MANDATORY_LABEL_NO_READ_UP}, {"NW", SYSTEM_MANDATORY_LABEL_NO_WRITE_UP},
    {"NX", SYSTEM_MANDATORY_LABEL_NO_EXECUTE_UP},
};

// Single-bit names, by bit number, used when a mask matches no whole name.
const char* RightBitName(int bit) {
  static const char* const names[32] = {
      "CC", "DC", "LC", "SW", "RP", "WP", "DT", "LO", "CR", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
      nullptr, "SD", "RC", "WD", "WO", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
      "GA", "GX", "GW", "GR"};
  return names[bit];
}

// Reads a run of two-letter names from `table`, OR-ing their values.
bool ParseNames(std::string_view text, const Named* table, std::size_t count, DWORD* value) {
  DWORD v = 0;
  while (!text.empty()) {
    bool found = false;
    for (std::size_t i = 0; i < count && !found; ++i) {
      std::string_view name = table[i].text;
      if (text.substr(0, name.size()) == name) {
        v |= table[i].value;
        text.remove_prefix(name.size());
        found = true;
      }
    }
    if (!found) return false;
  }
  *value = v;
  return true;
}

bool ParseRights(std::string_view text, ACCESS_MASK* mask) {
  text = Trim(text);
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(text.data() + 2, text.data() + text.size(), v, 16);
    if (ec != std::errc() || p != text.data() + text.size() || v > 0xFFFFFFFFull) return false;
    *mask = static_cast<ACCESS_MASK>(v);
    return true;
  }
  if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
    if (ec != std::errc() || p != text.data() + text.size() || v > 0xFFFFFFFFull) return false;
    *mask = static_cast<ACCESS_MASK>(v);
    return true;
  }
  return ParseNames(text, kRights, std::size(kRights), mask);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" to the stored bytes.
bool ParseGuid(std::string_view text, GuidBytes* guid) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
  BYTE raw[16];
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    raw[n++] = static_cast<BYTE>(hi * 16 + lo);
    ++i;
  }
  // Data1, Data2 and Data3 are stored little-endian.
  BYTE const order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) (*guid)[i] = raw[order[i]];
  return true;
}

std::string GuidText(const GuidBytes& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", g[3], g[2],
                g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return buf;
}

bool ParseSidText(std::string_view text, Sid* sid) {
  text = Trim(text);
  DWORD const saved = GetLastError();
  bool ok = ConvertStringSidToSid(text, sid);
  SetLastError(saved);
  return ok;
}

bool ParseAce(std::string_view text, Ace* ace) {
  std::string_view fields[6];
  std::size_t n = 0;
  while (n < 6) {
    std::size_t semi = text.find(';');
    fields[n++] = text.substr(0, semi);
    if (semi == std::string_view::npos) break;
    text.remove_prefix(semi + 1);
  }
  if (n != 6 || fields[5].find(';') != std::string_view::npos) return false;
  DWORD type = 0, flags = 0;
  std::string_view typeText = Trim(fields[0]);
  bool typeFound = false;
  for (auto const& t : kAceTypes) {
    if (typeText == t.text) {
      type = t.value;
      typeFound = true;
    }
  }
  if (!typeFound || !ParseNames(Trim(fields[1]), kAceFlags, std::size(kAceFlags), &flags)) return false;
  ace->AceType = static_cast<BYTE>(type);
  ace->AceFlags = static_cast<BYTE>(flags);
  if (!ParseRights(fields[2], &ace->Mask)) return false;
  std::string_view objectType = Trim(fields[3]), inheritedType = Trim(fields[4]);
  if (ace->IsObjectAce()) {
    if (!objectType.empty()) {
      if (!ParseGuid(objectType, &ace->ObjectType)) return false;
      ace->ObjectFlags |= ACE_OBJECT_TYPE_PRESENT;
    }
    if (!inheritedType.empty()) {
      if (!ParseGuid(inheritedType, &ace->InheritedObjectType)) return false;
      ace->ObjectFlags |= ACE_INHERITED_OBJECT_TYPE_PRESENT;
    }
  } else if (!objectType.empty() || !inheritedType.empty()) {
    return false;
  }
  return ParseSidText(fields[5], &ace->Trustee);
}

// The ACL flags and entries of a D: or S: part. `flagsOut` gets the control bits.
bool ParseAclPart(std::string_view text, bool sacl, SecurityDescriptor* sd) {
  text = Trim(text);
  std::size_t paren = text.find('(');
  std::string_view flagText = Trim(text.substr(0, paren));
  WORD control = sacl ? SE_SACL_PRESENT : SE_DACL_PRESENT;
  bool nullAcl = false;
  while (!flagText.empty()) {
    if (flagText.substr(0, 17) == "NO_ACCESS_CONTROL") {
      nullAcl = true;
      flagText.remove_prefix(17);
    } else if (flagText[0] == 'P') {
      control |= sacl ? SE_SACL_PROTECTED : SE_DACL_PROTECTED;
      flagText.remove_prefix(1);
    } else if (flagText.substr(0, 2) == "AI") {
      control |= sacl ? SE_SACL_AUTO_INHERITED : SE_DACL_AUTO_INHERITED;
      flagText.remove_prefix(2);
    } else if (flagText.substr(0, 2) == "AR") {
      control |= sacl ? SE_SACL_AUTO_INHERIT_REQ : SE_DACL_AUTO_INHERIT_REQ;
      flagText.remove_prefix(2);
    } else {
      return false;
    }
  }
  Acl acl;
  std::string_view rest = paren == std::string_view::npos ? std::string_view() : text.substr(paren);
  while (!rest.empty()) {
    if (rest[0] != '(') return false;
    std::size_t close = rest.find(')');
    if (close == std::string_view::npos) return false;
    Ace ace;
    if (!ParseAce(rest.substr(1, close - 1), &ace)) return false;
    if (ace.IsObjectAce()) acl.AclRevision = ACL_REVISION_DS;
    acl.Aces.push_back(std::move(ace));
    rest = Trim(rest.substr(close + 1));
  }
  if (nullAcl && !acl.Aces.empty()) return false;
  DWORD const used = acl.BytesInUse();
  if (used > MAX_ACL_SIZE) return false;
  acl.AclSize = static_cast<WORD>(used);
  sd->Control |= control;
  if (nullAcl) {
    (sacl ? sd->Sacl : sd->Dacl).reset();
  } else {
    (sacl ? sd->Sacl : sd->Dacl) = std::move(acl);
  }
  return true;
}

// True at a component start: one of O, G, D, S followed by a colon.
bool IsPartStart(std::string_view text, std::size_t at) {
  return at + 1 < text.size() && text[at + 1] == ':' &&
         (text[at] == 'O' || text[at] == 'G' || text[at] == 'D' || text[at] == 'S');
}

void AppendRights(ACCESS_MASK mask, bool label, std::string& out) {
  if (mask == 0) return;
  // A label's mask holds its policy bits, which have names of their own.
  if (label && (mask & ~7u) == 0) {
    if (mask & SYSTEM_MANDATORY_LABEL_NO_WRITE_UP) out += "NW";
    if (mask & SYSTEM_MANDATORY_LABEL_NO_READ_UP) out += "NR";
    if (mask & SYSTEM_MANDATORY_LABEL_NO_EXECUTE_UP) out += "NX";
    return;
  }
  for (auto const& r : kRights) {
    if (mask == r.value) {
      out += r.text;
      return;
    }
  }
  for (int bit = 0; bit < 32; ++bit) {
    if ((mask & (1u << bit)) && !RightBitName(bit)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "0x%x", mask);
      out += buf;
      return;
    }
  }
  for (int bit = 0; bit < 32; ++bit) {
    if (mask & (1u << bit)) out += RightBitName(bit);
  }
}

std::string SidText(const Sid& sid) {
  std::string alias = SddlAliasForSid(sid);
  return alias.empty() ? SidToString(sid) : alias;
}

bool AppendAcl(const std::optional<Acl>& acl, WORD control, bool sacl, std::string& out) {
  if (control & (sacl ? SE_SACL_PROTECTED : SE_DACL_PROTECTED)) out += "P";
  if (control & (sacl ? SE_SACL_AUTO_INHERIT_REQ : SE_DACL_AUTO_INHERIT_REQ)) out += "AR";
  if (control & (sacl ? SE_SACL_AUTO_INHERITED : SE_DACL_AUTO_INHERITED)) out += "AI";
  if (!acl) {
    out += "NO_ACCESS_CONTROL";
    return true;
  }
  for (auto const& ace : acl->Aces) {
    const char* type = nullptr;
    for (auto const& t : kAceTypes) {
      if (t.value == ace.AceType) type = t.text;
    }
    if (!type || !ace.ApplicationData.empty() || !IsValidSid(ace.Trustee)) return false;
    out += "(";
    out += type;
    out += ";";
    for (auto const& f : kAceFlags) {
      if (ace.AceFlags & f.value) out += f.text;
    }
    out += ";";
    AppendRights(ace.Mask, ace.AceType == SYSTEM_MANDATORY_LABEL_ACE_TYPE, out);
    out += ";";
    if (ace.ObjectFlags & ACE_OBJECT_TYPE_PRESENT) out += GuidText(ace.ObjectType);
    out += ";";
    if (ace.ObjectFlags & ACE_INHERITED_OBJECT_TYPE_PRESENT) out += GuidText(ace.InheritedObjectType);
    out += ";";
    out += SidText(ace.Trustee);
    out += ")";
  }
  return true;
}

}  // namespace

bool ConvertStringSecurityDescriptorToSecurityDescriptor(std::string_view text, DWORD revision,
                                                         std::vector<BYTE>* selfRelative) {
  if (!selfRelative) return Fail(ERROR_INVALID_PARAMETER);
  if (revision != SDDL_REVISION_1) return Fail(ERROR_UNKNOWN_REVISION);
  SecurityDescriptor sd;
  bool seen[4] = {};
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) ++at;
    if (at == text.size()) break;
    if (!IsPartStart(text, at)) return Fail(ERROR_INVALID_PARAMETER);
    char const part = text[at];
    std::size_t end = at + 2;
    // A part runs to the next part's start; ACE texts are skipped whole, as a trustee SID
    // such as S-1-... may hold what looks like one.
    int depth = 0;
    while (end < text.size() && (depth > 0 || !IsPartStart(text, end))) {
      if (text[end] == '(') ++depth;
      if (text[end] == ')' && depth > 0) --depth;
      ++end;
    }
    std::string_view body = text.substr(at + 2, end - at - 2);
    int const index = part == 'O' ? 0 : part == 'G' ? 1 : part == 'D' ? 2 : 3;
    if (seen[index]) return Fail(ERROR_INVALID_PARAMETER);
    seen[index] = true;
    if (part == 'O' || part == 'G') {
      Sid sid;
      if (!ParseSidText(body, &sid)) return Fail(ERROR_INVALID_SID);
      (part == 'O' ? sd.Owner : sd.Group) = std::move(sid);
    } else if (!ParseAclPart(body, part == 'S', &sd)) {
      return Fail(ERROR_INVALID_ACL);
    }
    at = end;
  }
  return MakeSelfRelativeSD(sd, selfRelative);
}

bool ConvertSecurityDescriptorToStringSecurityDescriptor(const SecurityDescriptor& sd, DWORD revision,
                                                         SECURITY_INFORMATION information, std::string* text) {
  if (!text) return Fail(ERROR_INVALID_PARAMETER);
  if (revision != SDDL_REVISION_1) return Fail(ERROR_UNKNOWN_REVISION);
  std::string out;
  if ((information & 0x1) && sd.Owner) out += "O:" + SidText(*sd.Owner);
  if ((information & 0x2) && sd.Group) out += "G:" + SidText(*sd.Group);
  if ((information & 0x4) && (sd.Control & SE_DACL_PRESENT)) {
    out += "D:";
    if (!AppendAcl(sd.Dacl, sd.Control, false, out)) return Fail(ERROR_INVALID_ACL);
  }
  if ((information & 0x8) && (sd.Control & SE_SACL_PRESENT)) {
    out += "S:";
    if (!AppendAcl(sd.Sacl, sd.Control, true, out)) return Fail(ERROR_INVALID_ACL);
  }
  *text = std::move(out);
  return true;
}

bool ConvertSecurityDescriptorToStringSecurityDescriptor(std::span<const BYTE> selfRelative, DWORD revision,
                                                         SECURITY_INFORMATION information, std::string* text) {
  SecurityDescriptor sd;
  if (!MakeAbsoluteSD(selfRelative, &sd)) return false;
  return ConvertSecurityDescriptorToStringSecurityDescriptor(sd, revision, information, text);
}

}  // namespace win
