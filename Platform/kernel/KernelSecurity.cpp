// Shared logic: access checks on named objects. The descriptor is kept in its string form and
// checked against the calling process's token: root is LocalSystem and an Administrator; any
// other user (also a member of `sudo` not running as root, whose token is filtered) is a standard
// user. All access decisions of the kernel go through AccessAllowed.
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "Platform/core/Strings.h"
#include "Platform/kernel/FileMapping.h"
#include "Platform/kernel/NamedObjects.h"

namespace win::kernel {

namespace {

constexpr ACCESS_MASK SECTION_QUERY = 0x0001;
constexpr ACCESS_MASK SECTION_MAP_WRITE = 0x0002;
constexpr ACCESS_MASK SECTION_MAP_READ = 0x0004;
constexpr ACCESS_MASK SECTION_MAP_EXECUTE = 0x0008;

struct Ace {
  bool allow = true;
  bool inheritOnly = false;
  ACCESS_MASK mask = 0;
  std::string sid;  // "S-..." form
};

struct Dacl {
  bool present = false;  // false: a NULL DACL, which admits everybody
  std::vector<Ace> aces;
};

std::optional<std::string> SidFromSddl(std::string_view s) {
  static const struct {
    const char* alias;
    const char* sid;
  } aliases[] = {
      {"SY", "S-1-5-18"},     {"BA", "S-1-5-32-544"}, {"BU", "S-1-5-32-545"}, {"BG", "S-1-5-32-546"},
      {"PU", "S-1-5-32-547"}, {"WD", "S-1-1-0"},      {"AU", "S-1-5-11"},     {"IU", "S-1-5-4"},
      {"LS", "S-1-5-19"},     {"NS", "S-1-5-20"},     {"AN", "S-1-5-7"},      {"CO", "S-1-3-0"},
      {"OW", "S-1-3-4"},      {"SU", "S-1-5-6"},      {"NU", "S-1-5-2"},
  };
  for (auto const& a : aliases)
    if (s == a.alias) return std::string(a.sid);
  if (s.size() > 4 && (s.substr(0, 4) == "S-1-" || s.substr(0, 4) == "s-1-")) {
    for (char c : s.substr(4))
      if (!((c >= '0' && c <= '9') || c == '-')) return std::nullopt;
    std::string out(s);
    out[0] = 'S';
    return out;
  }
  return std::nullopt;
}

std::optional<ACCESS_MASK> RightsFromSddl(std::string_view s) {
  if (s.empty()) return ACCESS_MASK(0);
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    std::string hex(s.substr(2));
    char* end = nullptr;
    unsigned long v = std::strtoul(hex.c_str(), &end, 16);
    if (*end || v > 0xFFFFFFFFul) return std::nullopt;
    return static_cast<ACCESS_MASK>(v);
  }
  static const struct {
    const char* code;
    ACCESS_MASK mask;
  } codes[] = {
      {"GA", GENERIC_ALL},   {"GR", GENERIC_READ}, {"GW", GENERIC_WRITE},   {"GX", GENERIC_EXECUTE},
      {"RC", READ_CONTROL},  {"SD", DELETE},       {"WD", WRITE_DAC},       {"WO", WRITE_OWNER},
      {"FA", 0x001F01FF},    {"FR", 0x00120089},   {"FW", 0x00120116},      {"FX", 0x001200A0},
      {"KA", 0x000F003F},    {"KR", 0x00020019},   {"KW", 0x00020006},      {"KX", 0x00020019},
  };
  if (s.size() % 2) return std::nullopt;
  ACCESS_MASK mask = 0;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    bool found = false;
    for (auto const& c : codes)
      if (s.substr(i, 2) == c.code) {
        mask |= c.mask;
        found = true;
      }
    if (!found) return std::nullopt;
  }
  return mask;
}

// Parses "O:..G:..D:(ace)(ace)S:..". Only the DACL matters here; the rest is skipped.
std::optional<Dacl> ParseDacl(const std::string& sddl) {
  Dacl dacl;
  std::size_t i = 0;
  while (i < sddl.size()) {
    if (i + 1 >= sddl.size() || sddl[i + 1] != ':') return std::nullopt;
    char part = sddl[i];
    i += 2;
    if (part == 'O' || part == 'G') {
      std::size_t end = i;
      while (end < sddl.size() && !(end + 1 < sddl.size() && sddl[end + 1] == ':' &&
                                    (sddl[end] == 'G' || sddl[end] == 'D' || sddl[end] == 'S')))
        ++end;
      if (!SidFromSddl(std::string_view(sddl).substr(i, end - i))) return std::nullopt;
      i = end;
      continue;
    }
    if (part != 'D' && part != 'S') return std::nullopt;
    std::size_t flagsEnd = sddl.find('(', i);
    std::string flags = sddl.substr(i, flagsEnd == std::string::npos ? std::string::npos : flagsEnd - i);
    // Flags run up to the first ACE or the next part.
    std::size_t nextPart = flags.find(':');
    if (nextPart != std::string::npos) {
      flags = flags.substr(0, nextPart - 1);
      flagsEnd = i + nextPart - 1;
    }
    if (part == 'D') dacl.present = flags.find("NO_ACCESS_CONTROL") == std::string::npos;
    i = flagsEnd == std::string::npos ? sddl.size() : flagsEnd;
    while (i < sddl.size() && sddl[i] == '(') {
      std::size_t close = sddl.find(')', i);
      if (close == std::string::npos) return std::nullopt;
      auto fields = SplitString(sddl.substr(i + 1, close - i - 1), ';');
      if (fields.size() < 6) return std::nullopt;
      if (part == 'D') {
        Ace ace;
        if (fields[0] == "A") ace.allow = true;
        else if (fields[0] == "D") ace.allow = false;
        else return std::nullopt;
        ace.inheritOnly = fields[1].find("IO") != std::string::npos;
        auto mask = RightsFromSddl(fields[2]);
        auto sid = SidFromSddl(fields[5]);
        if (!mask || !sid) return std::nullopt;
        ace.mask = *mask;
        ace.sid = *sid;
        dacl.aces.push_back(ace);
      }
      i = close + 1;
    }
  }
  return dacl;
}

// The SIDs of the calling process's token that can grant or deny.
bool TokenHas(const std::string& sid) {
  const uid_t uid = geteuid();
  if (sid == "S-1-1-0" || sid == "S-1-5-11" || sid == "S-1-5-4" || sid == "S-1-5-32-545") return true;
  if (uid == 0) return sid == "S-1-5-18" || sid == "S-1-5-32-544";
  // A local account: S-1-5-21-<machine>-<1000 + uid>.
  if (sid.rfind("S-1-5-21-", 0) == 0) {
    std::size_t dash = sid.rfind('-');
    return sid.substr(dash + 1) == std::to_string(1000u + uid);
  }
  return false;
}

}  // namespace

const GenericMapping& MappingFor(ObjectType type) {
  static const GenericMapping event{STANDARD_RIGHTS_READ | EVENT_QUERY_STATE,
                                    STANDARD_RIGHTS_WRITE | EVENT_MODIFY_STATE,
                                    STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE, EVENT_ALL_ACCESS};
  static const GenericMapping mutex{STANDARD_RIGHTS_READ | MUTANT_QUERY_STATE, STANDARD_RIGHTS_WRITE,
                                    STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE, MUTEX_ALL_ACCESS};
  static const GenericMapping section{STANDARD_RIGHTS_READ | SECTION_QUERY | SECTION_MAP_READ,
                                      STANDARD_RIGHTS_WRITE | SECTION_MAP_WRITE,
                                      STANDARD_RIGHTS_EXECUTE | SECTION_MAP_EXECUTE, FILE_MAP_ALL_ACCESS};
  switch (type) {
    case ObjectType::Mutex: return mutex;
    case ObjectType::FileMapping: return section;
    default: return event;  // semaphores have the event's shape
  }
}

ACCESS_MASK MapGeneric(ACCESS_MASK mask, const GenericMapping& m) {
  ACCESS_MASK out = mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (mask & GENERIC_READ) out |= m.read;
  if (mask & GENERIC_WRITE) out |= m.write;
  if (mask & GENERIC_EXECUTE) out |= m.execute;
  if (mask & GENERIC_ALL) out |= m.all;
  return out;
}

bool DescriptorValid(const std::string& sddl) { return sddl.empty() || ParseDacl(sddl).has_value(); }

bool DescriptorAdmitsOthers(const std::string& sddl) {
  if (sddl.empty()) return false;
  auto dacl = ParseDacl(sddl);
  if (!dacl || !dacl->present) return true;
  for (auto const& ace : dacl->aces)
    if (ace.allow && ace.mask != 0 && ace.sid != "S-1-5-18" && ace.sid != "S-1-5-32-544") return true;
  return false;
}

bool AccessAllowed(const std::string& sddl, std::uint32_t creatorUid, ACCESS_MASK desired,
                   const GenericMapping& mapping) {
  if (sddl.empty()) return geteuid() == 0 || geteuid() == creatorUid;  // the default DACL
  auto dacl = ParseDacl(sddl);
  if (!dacl) return false;
  if (!dacl->present) return true;
  ACCESS_MASK remaining = MapGeneric(desired, mapping) & ~MAXIMUM_ALLOWED;
  ACCESS_MASK grantedAny = 0;
  for (auto const& ace : dacl->aces) {
    if (ace.inheritOnly || !TokenHas(ace.sid)) continue;
    ACCESS_MASK mask = MapGeneric(ace.mask, mapping);
    if (!ace.allow) {
      if (mask & remaining) return false;
      continue;
    }
    grantedAny |= mask;
    remaining &= ~mask;
  }
  if (desired & MAXIMUM_ALLOWED) return grantedAny != 0 && remaining == 0;
  return remaining == 0;
}

}  // namespace win::kernel
