// Emulated store: the accounts a computer keeps itself and their verifiers, two text files in
// the machine's security/ folder, replaced atomically under a lock only their owner can open.
#include "Platform/security/SamStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>

#include "Platform/core/AtomicFile.h"
#include "Platform/core/OwnedFiles.h"
#include "Platform/core/WinError.h"
#include "Platform/security/Verifiers.h"

namespace win::sam {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDatabaseHeader = "ZelvoSam 1";
constexpr std::string_view kVerifiersHeader = "ZelvoSamVerifiers 1";
constexpr std::size_t kMaxFileSize = 16u << 20;
constexpr std::size_t kMaxLine = 64u << 10;
constexpr std::size_t kMaxRecords = 100000;
constexpr std::size_t kMaxMembers = 100000;
constexpr DWORD kIterations = 10000;
// A stored count above this would make every logon check slow enough to deny service.
constexpr DWORD kMaxIterations = 1000000;
constexpr std::size_t kSaltBytes = 16;
constexpr DWORD kTerminalClasses = 18;  // WTS_CONFIG_CLASS 0 to 17

fs::path Folder(const std::string& machineFolder) { return fs::path(machineFolder) / "security"; }

// --- Text helpers -------------------------------------------------------------------------------

std::string Escape(std::string_view value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7F || c == '%') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool Unescape(std::string_view text, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out->push_back(text[i]);
      continue;
    }
    if (text.size() - i < 3) return false;
    int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool ParseDword(std::string_view text, DWORD* out) {
  if (text.empty() || text.size() > 10) return false;
  unsigned long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > 0xFFFFFFFFull) return false;
  *out = static_cast<DWORD>(v);
  return true;
}

std::string HexOf(const BYTE* data, std::size_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

bool BytesOf(std::string_view hex, std::vector<BYTE>* out) {
  if (hex.size() % 2) return false;
  out->clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<BYTE>(hi * 16 + lo));
  }
  return true;
}

template <std::size_t N>
bool FixedBytesOf(std::string_view hex, std::array<BYTE, N>* out) {
  std::vector<BYTE> bytes;
  if (!BytesOf(hex, &bytes) || bytes.size() != N) return false;
  std::copy(bytes.begin(), bytes.end(), out->begin());
  return true;
}

bool IsSidText(std::string_view text) {
  if (text.size() < 5 || text.size() > 200 || text.substr(0, 2) != "S-") return false;
  for (char c : text.substr(2))
    if (!(c == '-' || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Splits `text` into lines (without their ends); false when one is too long.
bool Lines(std::string_view text, std::vector<std::string_view>* out) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.size() > kMaxLine) return false;
    out->push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return true;
}

// --- The database --------------------------------------------------------------------------------

struct UserField {
  const char* key;
  std::string UserRecord::*text;
  DWORD UserRecord::*number;
};
const UserField kUserFields[] = {
    {"full_name", &UserRecord::fullName, nullptr},
    {"comment", &UserRecord::comment, nullptr},
    {"usr_comment", &UserRecord::usrComment, nullptr},
    {"home_dir", &UserRecord::homeDir, nullptr},
    {"home_dir_drive", &UserRecord::homeDirDrive, nullptr},
    {"script_path", &UserRecord::scriptPath, nullptr},
    {"profile", &UserRecord::profile, nullptr},
    {"workstations", &UserRecord::workstations, nullptr},
    {"parms", &UserRecord::parms, nullptr},
    {"flags", nullptr, &UserRecord::flags},
    {"acct_expires", nullptr, &UserRecord::acctExpires},
    {"max_storage", nullptr, &UserRecord::maxStorage},
    {"country_code", nullptr, &UserRecord::countryCode},
    {"code_page", nullptr, &UserRecord::codePage},
    {"primary_group_id", nullptr, &UserRecord::primaryGroupId},
    {"password_last_set", nullptr, &UserRecord::passwordLastSet},
    {"last_logon", nullptr, &UserRecord::lastLogon},
    {"last_logoff", nullptr, &UserRecord::lastLogoff},
    {"num_logons", nullptr, &UserRecord::numLogons},
    {"bad_pw_count", nullptr, &UserRecord::badPwCount},
    {"last_bad_pw", nullptr, &UserRecord::lastBadPw},
    {"lockout_time", nullptr, &UserRecord::lockoutTime},
};

struct ModalsField {
  const char* key;
  DWORD Modals::*number;
};
const ModalsField kModalsFields[] = {
    {"min_passwd_len", &Modals::minPasswdLen},
    {"max_passwd_age", &Modals::maxPasswdAge},
    {"min_passwd_age", &Modals::minPasswdAge},
    {"force_logoff", &Modals::forceLogoff},
    {"password_hist_len", &Modals::passwordHistLen},
    {"lockout_duration", &Modals::lockoutDuration},
    {"lockout_observation_window", &Modals::lockoutObservationWindow},
    {"lockout_threshold", &Modals::lockoutThreshold},
};

bool SetUserField(UserRecord& u, std::string_view key, const std::string& value) {
  for (auto const& f : kUserFields) {
    if (key != f.key) continue;
    if (f.text) {
      u.*(f.text) = value;
      return true;
    }
    return ParseDword(value, &(u.*(f.number)));
  }
  if (key == "name") {
    u.name = value;
    return !value.empty();
  }
  if (key == "password_expired") {
    if (value != "0" && value != "1") return false;
    u.passwordExpired = value == "1";
    return true;
  }
  if (key == "logon_hours") {
    std::array<BYTE, 21> hours{};
    if (!FixedBytesOf(value, &hours)) return false;
    u.logonHours = hours;
    return true;
  }
  if (key.substr(0, 3) == "ts.") {
    DWORD cls = 0;
    if (!ParseDword(key.substr(3), &cls) || cls >= kTerminalClasses || u.terminal.count(cls)) return false;
    u.terminal[cls] = value;
    return true;
  }
  return false;
}

}  // namespace

bool ParseDatabase(std::string_view text, Database* out) {
  if (text.size() > kMaxFileSize) return false;
  std::vector<std::string_view> lines;
  if (!Lines(text, &lines) || lines.empty() || lines[0] != kDatabaseHeader) return false;
  Database db;
  enum class Section { None, User, Group, Alias, Modals } section = Section::None;
  std::vector<std::string>* members = nullptr;
  std::string value;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.empty()) continue;
    if (line.front() == '[') {
      if (line.back() != ']' || db.users.size() + db.groups.size() + db.aliasMembers.size() >= kMaxRecords)
        return false;
      std::string_view head = line.substr(1, line.size() - 2);
      auto space = head.find(' ');
      std::string_view kind = head.substr(0, space);
      std::string_view rest = space == std::string_view::npos ? std::string_view() : head.substr(space + 1);
      if (kind == "user") {
        UserRecord u;
        if (!ParseDword(rest, &u.rid)) return false;
        db.users.push_back(std::move(u));
        section = Section::User;
      } else if (kind == "group") {
        GroupRecord g;
        auto sp = rest.find(' ');
        if (sp == std::string_view::npos || !ParseDword(rest.substr(0, sp), &g.rid)) return false;
        std::string_view scope = rest.substr(sp + 1);
        if (scope != "local" && scope != "global") return false;
        g.global = scope == "global";
        db.groups.push_back(std::move(g));
        members = &db.groups.back().members;
        section = Section::Group;
      } else if (kind == "alias") {
        if (!IsSidText(rest) || db.aliasMembers.count(std::string(rest))) return false;
        members = &db.aliasMembers[std::string(rest)];
        section = Section::Alias;
      } else if (kind == "modals" && rest.empty()) {
        section = Section::Modals;
      } else {
        return false;
      }
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string_view::npos || section == Section::None) return false;
    std::string_view key = line.substr(0, eq);
    if (!Unescape(line.substr(eq + 1), &value)) return false;
    switch (section) {
      case Section::User:
        if (!SetUserField(db.users.back(), key, value)) return false;
        break;
      case Section::Group:
        if (key == "name" && !value.empty()) {
          db.groups.back().name = value;
          break;
        }
        if (key == "comment") {
          db.groups.back().comment = value;
          break;
        }
        [[fallthrough]];
      case Section::Alias:
        if (key != "member" || !IsSidText(value) || members->size() >= kMaxMembers) return false;
        members->push_back(value);
        break;
      case Section::Modals: {
        bool known = false;
        for (auto const& f : kModalsFields) {
          if (key != f.key) continue;
          if (!ParseDword(value, &(db.modals.*(f.number)))) return false;
          known = true;
        }
        if (!known) return false;
        break;
      }
      case Section::None: return false;
    }
  }
  for (auto const& u : db.users)
    if (u.name.empty()) return false;
  for (auto const& g : db.groups)
    if (g.name.empty()) return false;
  *out = std::move(db);
  return true;
}

std::string FormatDatabase(const Database& db) {
  std::string out = std::string(kDatabaseHeader) + "\n";
  auto line = [&](std::string_view key, std::string_view value) {
    out += key;
    out += '=';
    out += Escape(value);
    out += '\n';
  };
  for (auto const& u : db.users) {
    out += "[user " + std::to_string(u.rid) + "]\n";
    line("name", u.name);
    for (auto const& f : kUserFields) line(f.key, f.text ? u.*(f.text) : std::to_string(u.*(f.number)));
    line("password_expired", u.passwordExpired ? "1" : "0");
    if (u.logonHours) line("logon_hours", HexOf(u.logonHours->data(), u.logonHours->size()));
    for (auto const& [cls, v] : u.terminal) line("ts." + std::to_string(cls), v);
  }
  for (auto const& g : db.groups) {
    out += "[group " + std::to_string(g.rid) + (g.global ? " global]\n" : " local]\n");
    line("name", g.name);
    line("comment", g.comment);
    for (auto const& m : g.members) line("member", m);
  }
  for (auto const& [alias, list] : db.aliasMembers) {
    if (list.empty()) continue;
    out += "[alias " + alias + "]\n";
    for (auto const& m : list) line("member", m);
  }
  out += "[modals]\n";
  for (auto const& f : kModalsFields) line(f.key, std::to_string(db.modals.*(f.number)));
  return out;
}

bool ParseVerifiers(std::string_view text, VerifierTable* out) {
  if (text.size() > kMaxFileSize) return false;
  std::vector<std::string_view> lines;
  if (!Lines(text, &lines) || lines.empty() || lines[0] != kVerifiersHeader) return false;
  VerifierTable table;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    std::vector<std::string_view> parts;
    std::string_view rest = lines[i];
    while (parts.size() < 6) {
      auto sp = rest.find(' ');
      parts.push_back(rest.substr(0, sp));
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
    if (parts.size() != 5 || table.size() >= kMaxRecords) return false;
    DWORD rid = 0;
    Verifier v;
    if (!ParseDword(parts[0], &rid) || table.count(rid) || !ParseDword(parts[1], &v.iterations) ||
        v.iterations == 0 || v.iterations > kMaxIterations || !BytesOf(parts[2], &v.salt) || v.salt.empty() ||
        v.salt.size() > 64 || !FixedBytesOf(parts[3], &v.storedKey) || !FixedBytesOf(parts[4], &v.serverKey))
      return false;
    table[rid] = std::move(v);
  }
  *out = std::move(table);
  return true;
}

std::string FormatVerifiers(const VerifierTable& table) {
  std::string out = std::string(kVerifiersHeader) + "\n";
  for (auto const& [rid, v] : table) {
    out += std::to_string(rid) + " " + std::to_string(v.iterations) + " " + HexOf(v.salt.data(), v.salt.size()) +
           " " + HexOf(v.storedKey.data(), v.storedKey.size()) + " " +
           HexOf(v.serverKey.data(), v.serverKey.size()) + "\n";
  }
  return out;
}

namespace {

// The file's text, or the error; a missing file is empty text.
DWORD ReadStoreFile(const fs::path& file, std::string* text) {
  text->clear();
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? ERROR_SUCCESS : WinErrorFromErrno(errno);
  struct stat st {};
  DWORD result = ERROR_SUCCESS;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    result = ERROR_FILE_CORRUPT;
  } else if (static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) {
    result = ERROR_FILE_CORRUPT;
  } else {
    text->resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < text->size()) {
      ssize_t n = ::read(fd, text->data() + got, text->size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text->resize(got);
  }
  ::close(fd);
  return result;
}

std::atomic<std::int64_t> g_clock{-1};

}  // namespace

DWORD LoadDatabase(const std::string& machineFolder, Database* out) {
  std::string text;
  if (DWORD e = ReadStoreFile(Folder(machineFolder) / "SamAccounts", &text)) return e;
  if (text.empty()) {
    *out = Database{};
    return ERROR_SUCCESS;
  }
  return ParseDatabase(text, out) ? ERROR_SUCCESS : ERROR_FILE_CORRUPT;
}

DWORD LoadVerifiers(const std::string& machineFolder, VerifierTable* out) {
  std::string text;
  if (DWORD e = ReadStoreFile(Folder(machineFolder) / "SamVerifiers", &text)) return e;
  if (text.empty()) {
    out->clear();
    return ERROR_SUCCESS;
  }
  return ParseVerifiers(text, out) ? ERROR_SUCCESS : ERROR_FILE_CORRUPT;
}

DWORD Update(const std::string& machineFolder, const std::function<DWORD(Database&, VerifierTable&)>& change) {
  // Both files and their lock are the owner's alone: another account cannot even open the
  // lock, so it never keeps a logon waiting, and its changes are refused here.
  fs::path const folder = Folder(machineFolder);
  if (DWORD e = EnsureOwnedFolder(folder, 0755, CurrentAccount())) return e;
  PrivateFileLock const lock(folder / "Sam.lock");
  if (!lock.Held()) return lock.Error();
  Database db;
  VerifierTable verifiers;
  if (DWORD e = LoadDatabase(machineFolder, &db)) return e;
  if (DWORD e = LoadVerifiers(machineFolder, &verifiers)) return e;
  std::string const beforeDb = FormatDatabase(db), beforeVerifiers = FormatVerifiers(verifiers);
  if (DWORD e = change(db, verifiers)) return e;
  // Verifiers first: an account whose record is written always finds its verifier.
  std::string const afterVerifiers = FormatVerifiers(verifiers);
  if (afterVerifiers != beforeVerifiers)
    if (DWORD e = ReplaceFileAtomically(folder / "SamVerifiers", afterVerifiers, 0600)) return e;
  std::string const afterDb = FormatDatabase(db);
  if (afterDb != beforeDb)
    if (DWORD e = ReplaceFileAtomically(folder / "SamAccounts", afterDb, 0644)) return e;
  return ERROR_SUCCESS;
}

Verifier DeriveVerifier(std::string_view password, const std::vector<BYTE>& salt, DWORD iterations) {
  Verifier v;
  v.salt = salt;
  v.iterations = iterations;
  PasswordKeys keys;
  DerivePasswordKeys(password, salt, iterations, &keys);
  v.storedKey = keys.storedKey;
  v.serverKey = keys.serverKey;
  OPENSSL_cleanse(&keys, sizeof keys);
  return v;
}

Verifier MakeVerifier(std::string_view password) {
  std::vector<BYTE> salt(kSaltBytes);
  RAND_bytes(salt.data(), static_cast<int>(salt.size()));
  return DeriveVerifier(password, salt, kIterations);
}

std::vector<UserRecord> KeptUsers(const Database& db, bool vista) {
  UserRecord admin;
  admin.rid = 500;
  admin.name = "Administrator";
  admin.comment = "Built-in account for administering the computer/domain";
  admin.flags = kUfScript | kUfNormalAccount | kUfDontExpirePasswd | (vista ? kUfAccountDisable : 0);
  UserRecord guest;
  guest.rid = 501;
  guest.name = "Guest";
  guest.comment = "Built-in account for guest access to the computer/domain";
  guest.flags = kUfScript | kUfNormalAccount | kUfDontExpirePasswd | kUfPasswdCantChange | kUfAccountDisable;
  guest.primaryGroupId = 514;
  std::vector<UserRecord> users = {admin, guest};
  for (auto const& u : db.users) {
    auto same = std::find_if(users.begin(), users.end(), [&](const UserRecord& b) { return b.rid == u.rid; });
    if (same != users.end()) *same = u;  // a built-in account the computer changed
    else users.push_back(u);
  }
  return users;
}

UserRecord& StoredUser(Database& db, DWORD rid, bool vista) {
  for (auto& u : db.users)
    if (u.rid == rid) return u;
  for (auto& u : KeptUsers(db, vista)) {
    if (u.rid == rid) {
      db.users.push_back(u);
      return db.users.back();
    }
  }
  db.users.push_back(UserRecord{});
  db.users.back().rid = rid;
  return db.users.back();
}

DWORD Now() {
  std::int64_t fixed = g_clock.load();
  if (fixed >= 0) return static_cast<DWORD>(fixed);
  return static_cast<DWORD>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

bool LockedOut(const UserRecord& u, const Modals& m, DWORD now) {
  if (u.lockoutTime == 0) return false;
  if (m.lockoutDuration == 0xFFFFFFFFu) return true;
  return static_cast<std::uint64_t>(now) < static_cast<std::uint64_t>(u.lockoutTime) + m.lockoutDuration;
}

void SetClockForTest(std::optional<DWORD> seconds) { g_clock = seconds ? static_cast<std::int64_t>(*seconds) : -1; }

}  // namespace win::sam
