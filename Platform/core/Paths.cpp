// Windows path rules (shared logic) and the drive table (machine folder files).
#include "Platform/core/Paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <memory>
#include <optional>
#include <sstream>

#include "Platform/core/KeptFile.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/core/OwnedFiles.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"

namespace fs = std::filesystem;

namespace win {

namespace {
bool IsSep(char c) { return c == '\\' || c == '/'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
}  // namespace

PathKind GetPathKind(std::string_view p) {
  if (p.size() >= 4 && IsSep(p[0]) && IsSep(p[1]) && (p[2] == '?' || p[2] == '.') && IsSep(p[3]))
    return p[2] == '?' ? PathKind::RootLocalDevice : PathKind::LocalDevice;
  if (p.size() >= 2 && IsSep(p[0]) && IsSep(p[1])) return PathKind::Unc;
  if (p.size() >= 2 && IsLetter(p[0]) && p[1] == ':')
    return (p.size() >= 3 && IsSep(p[2])) ? PathKind::DriveAbsolute : PathKind::DriveRelative;
  if (!p.empty() && IsSep(p[0])) return PathKind::Rooted;
  return PathKind::Relative;
}

char PathDriveLetter(std::string_view p) {
  std::string s = StripLongPathPrefix(p);
  if (s.size() >= 2 && IsLetter(s[0]) && s[1] == ':') return Upper(s[0]);
  return 0;
}

std::string StripLongPathPrefix(std::string_view p) {
  if (GetPathKind(p) != PathKind::RootLocalDevice) return std::string(p);
  std::string_view rest = p.substr(4);
  if (rest.size() >= 4 && NamesEqual(rest.substr(0, 3), "UNC") && IsSep(rest[3]))
    return "\\\\" + std::string(rest.substr(4));
  return std::string(rest);
}

namespace {
// Whether a drive path is in the form NormalizeWinPath gives already: an upper-case letter, and
// components that are neither empty (a doubled or trailing separator), "." nor "..", each after
// one backslash. Every file call normalizes its path, most often one normalized before.
bool IsNormalDrivePath(std::string_view p) {
  if (p.size() < 3 || p[0] < 'A' || p[0] > 'Z' || p[1] != ':' || p[2] != '\\') return false;
  for (std::size_t start = 3; start < p.size();) {
    std::size_t const end = p.find_first_of("\\/", start);
    std::string_view const comp = p.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (comp.empty() || comp == "." || comp == "..") return false;
    if (end == std::string_view::npos) return true;
    if (p[end] == '/' || end + 1 == p.size()) return false;
    start = end + 1;
  }
  return true;
}
}  // namespace

std::string NormalizeWinPath(std::string_view path) {
  PathKind kind = GetPathKind(path);
  if (kind == PathKind::RootLocalDevice) return std::string(path);  // taken literally
  if (kind == PathKind::DriveAbsolute && IsNormalDrivePath(path)) return std::string(path);
  std::string root;
  std::string_view rest;
  switch (kind) {
    case PathKind::LocalDevice:
      root = "\\\\.\\";
      rest = path.substr(4);
      break;
    case PathKind::Unc: {
      // \\server\share is the root.
      std::string_view r = path.substr(2);
      std::vector<std::string> parts;
      for (auto& s : SplitString(std::string(r), '\\'))
        for (auto& t : SplitString(s, '/'))
          if (!t.empty()) parts.push_back(t);
      root = "\\\\";
      std::string out = root;
      std::vector<std::string> stack;
      std::size_t i = 0;
      for (; i < parts.size() && i < 2; ++i) out += (i ? "\\" : "") + parts[i];
      for (; i < parts.size(); ++i) {
        if (parts[i] == ".") continue;
        if (parts[i] == "..") {
          if (!stack.empty()) stack.pop_back();
          continue;
        }
        stack.push_back(parts[i]);
      }
      for (auto& s : stack) out += "\\" + s;
      return out;
    }
    case PathKind::DriveAbsolute:
      root = std::string(1, Upper(path[0])) + ":\\";
      rest = path.substr(3);
      break;
    case PathKind::DriveRelative:
      root = std::string(1, Upper(path[0])) + ":";
      rest = path.substr(2);
      break;
    case PathKind::Rooted:
      root = "\\";
      rest = path.substr(1);
      break;
    case PathKind::Relative:
    case PathKind::RootLocalDevice:
      rest = path;
      break;
  }
  std::vector<std::string> stack;
  std::string cur;
  auto flush = [&] {
    if (cur.empty() || cur == ".") {
    } else if (cur == "..") {
      if (!stack.empty() && stack.back() != "..") {
        stack.pop_back();
      } else if (kind == PathKind::Relative || kind == PathKind::DriveRelative) {
        stack.push_back("..");  // a relative path may climb; a rooted one stops at its root
      }
    } else {
      stack.push_back(cur);
    }
    cur.clear();
  };
  for (char c : rest) {
    if (IsSep(c)) flush();
    else cur += c;
  }
  flush();
  std::string out = root;
  for (std::size_t i = 0; i < stack.size(); ++i) out += (i ? "\\" : "") + stack[i];
  if (out.empty()) out = ".";
  return out;
}

namespace {

std::vector<DriveMapping> ParseDriveTable(const fs::path& machine, const std::string& text) {
  std::vector<DriveMapping> table;
  table.push_back({'C', machine / "drive_c", 3});
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto cols = SplitString(line, '\t');
    if (cols.size() < 3 || cols[0].size() != 1 || !IsLetter(cols[0][0])) continue;
    char letter = Upper(cols[0][0]);
    if (letter == 'C' || letter == 'Z') continue;
    DWORD type = 3;
    try {
      type = static_cast<DWORD>(std::stoul(cols[1]));
    } catch (...) {
      continue;
    }
    table.push_back({letter, fs::path(cols[2]), type});
  }
  table.push_back({'Z', fs::path("/"), 3});
  return table;
}

// drives.tsv as read; `missing` when there is none (no further drives), nullopt when it cannot
// be read.
std::optional<StampedText> ReadDriveFile(const std::string& file, bool& missing) {
  missing = false;
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    missing = errno == ENOENT || errno == ENOTDIR;
    return missing ? std::optional<StampedText>(StampedText{}) : std::nullopt;
  }
  return ReadStampedFd(fd.get());
}

// A drive root made normal, without the trailing slashes a comparison of prefixes must not see.
std::string NormalRoot(const fs::path& root) {
  std::string text = root.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

struct DriveTable {
  std::vector<DriveMapping> drives;
  // Each drive's root made absolute and normal, for the drives whose root is absolute already
  // (the others depend on the working folder at the call); empty where not.
  std::vector<std::string> absoluteRoots;
};

DriveTable MakeDriveTable(std::vector<DriveMapping> drives) {
  DriveTable t;
  t.drives = std::move(drives);
  for (const auto& d : t.drives)
    t.absoluteRoots.push_back(d.hostRoot.is_absolute() ? NormalRoot(d.hostRoot) : std::string());
  return t;
}

// Every path conversion asks for the table (an image name, a file call, a profile read), so
// the parsed table is kept and checked with one stat of its file per call, made outside the
// lock so that threads converting paths at once never wait on each other's system calls.
std::shared_ptr<const DriveTable> ReadCurrentDriveTable() {
  static std::mutex mutex;
  static fs::path cachedMachine;
  static std::shared_ptr<const DriveTable> cached;
  static std::optional<FileStamp> cachedStamp;  // none: no file
  static bool settled = false;

  const fs::path machine = machine::Folder();
  const std::string file = (machine / "drives.tsv").string();
  const std::optional<FileStamp> now = StampOfPath(file);
  const bool known = now || errno == ENOENT || errno == ENOTDIR;
  {
    std::lock_guard lock(mutex);
    if (known && cached && settled && machine == cachedMachine && now == cachedStamp) return cached;
  }
  const std::int64_t readAt = FileClockNowNs();
  bool missing = false;
  const std::optional<StampedText> read = ReadDriveFile(file, missing);
  // Unreadable: as before the table was kept, C: and Z: only, and no trust in the stamp.
  auto table = std::make_shared<const DriveTable>(MakeDriveTable(ParseDriveTable(machine, read ? read->text : std::string())));
  std::lock_guard lock(mutex);
  cached = table;
  cachedMachine = machine;
  cachedStamp = read ? read->stamp : std::nullopt;
  settled = missing || (read && read->stamp && IsSettled(*read->stamp, readAt));
  return table;
}

// The open scope of this thread, and the table it read at its first use (a scope begins, for its
// conversion, at that use): a call that never needs the drive table (a path on an image volume)
// never checks its file.
thread_local bool t_inScope = false;
thread_local std::shared_ptr<const DriveTable> t_scopeTable;

std::shared_ptr<const DriveTable> CurrentDriveTable() {
  if (!t_inScope) return ReadCurrentDriveTable();
  if (!t_scopeTable) t_scopeTable = ReadCurrentDriveTable();
  return t_scopeTable;
}

}  // namespace

DriveTableScope::DriveTableScope() : outermost_(!t_inScope) { t_inScope = true; }

DriveTableScope::~DriveTableScope() {
  if (!outermost_) return;
  t_inScope = false;
  t_scopeTable.reset();
}

std::vector<DriveMapping> GetDriveTableOf(const fs::path& machineFolder) {
  bool missing = false;
  const auto read = ReadDriveFile((machineFolder / "drives.tsv").string(), missing);
  return ParseDriveTable(machineFolder, read ? read->text : std::string());
}

std::vector<DriveMapping> GetDriveTable() { return CurrentDriveTable()->drives; }

namespace {

constexpr std::string_view kNotInShortNames = "+,;=[]\\\"/:*?<>|";

struct ShortParts {
  std::string stem, ext;
  bool fits = false;  // the long name is a valid 8.3 name already
};

// The upper-cased parts a short name is made of: leading periods, blanks and every period but the
// last dropped, each character a short name cannot hold ("+,;=[]" and anything beyond ASCII) as
// one "_".
ShortParts ShortPartsOf(std::string_view longName) {
  ShortParts parts;
  const std::size_t first = longName.find_first_not_of('.');
  const std::string_view name = first == std::string_view::npos ? std::string_view() : longName.substr(first);
  const std::size_t dot = name.rfind('.');
  bool lossy = first != 0;
  auto clean = [&lossy](std::string_view text, std::string& out) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c >= 0x80) {
        if ((c & 0xC0) != 0x80) out += '_';  // one mark per character, not per byte
        lossy = true;
      } else if (c == ' ' || c == '.') {
        lossy = true;
      } else if (c < 0x20 || kNotInShortNames.find(static_cast<char>(c)) != std::string_view::npos) {
        out += '_';
        lossy = true;
      } else {
        out += Upper(static_cast<char>(c));
      }
    }
  };
  clean(name.substr(0, dot), parts.stem);
  if (dot != std::string_view::npos) clean(name.substr(dot + 1), parts.ext);
  parts.fits = !lossy && !parts.stem.empty() && parts.stem.size() <= 8 && parts.ext.size() <= 3 &&
               (dot == std::string_view::npos || !parts.ext.empty());
  return parts;
}

// The "~n" number of a name of a short name's shape, 0 for any other.
int ShortNameIndex(std::string_view component) {
  const std::size_t dot = component.rfind('.');
  const std::string_view stem = component.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : component.substr(dot + 1);
  const std::size_t tilde = stem.rfind('~');
  if (stem.size() > 8 || ext.size() > 3 || (dot != std::string_view::npos && ext.empty()) ||
      tilde == std::string_view::npos || tilde == 0 || tilde + 1 == stem.size() || tilde + 7 < stem.size())
    return 0;
  int index = 0;
  for (char c : stem.substr(tilde + 1)) {
    if (c < '0' || c > '9') return 0;
    index = index * 10 + (c - '0');
  }
  return index;
}

// The name among `names` (one folder's) whose short name `shortName` is, as ShortNameOf numbers
// them: the names sharing its stem and extension, in name order.
std::optional<std::string> LongNameOfShort(const std::vector<std::string>& names, std::string_view shortName) {
  const int index = ShortNameIndex(shortName);
  if (index <= 0) return std::nullopt;
  std::string key;
  for (const auto& name : names)
    if (!ShortPartsOf(name).fits && NamesEqual(ShortNameOf(name, index), shortName)) {
      key = ShortNameOf(name, 1);
      break;
    }
  if (key.empty()) return std::nullopt;
  std::vector<std::string> group;
  for (const auto& name : names)
    if (!ShortPartsOf(name).fits && ShortNameOf(name, 1) == key) group.push_back(name);
  std::sort(group.begin(), group.end(), [](const std::string& a, const std::string& b) { return CompareNames(a, b) < 0; });
  const auto at = static_cast<std::size_t>(index - 1);
  if (at >= group.size() || !NamesEqual(ShortNameOf(group[at], index), shortName)) return std::nullopt;
  return group[at];
}

fs::path MatchBelow(const fs::path& root, std::string_view relative) {
  // Most names come spelled as on disk: when the whole path is there as given, every component
  // is, and one look settles what the walk below would find with one look per component.
  fs::path host = root;
  for (auto const& comp : SplitString(relative, '\\'))
    if (!comp.empty()) host /= comp;
  struct stat st {};
  if (::lstat(host.c_str(), &st) == 0) return host;
  host = root;
  std::error_code ec;
  for (auto const& comp : SplitString(relative, '\\')) {
    if (comp.empty()) continue;
    fs::path exact = host / comp;
    if (!fs::exists(fs::symlink_status(exact, ec)) && fs::is_directory(host, ec)) {
      const bool mayBeShort = ShortNameIndex(comp) > 0;
      std::vector<std::string> names;
      bool found = false;
      for (auto const& entry : fs::directory_iterator(host, ec)) {
        std::string name = entry.path().filename().string();
        if (NamesEqual(name, comp)) {
          exact = entry.path();
          found = true;
          break;
        }
        if (mayBeShort) names.push_back(std::move(name));
      }
      if (!found && mayBeShort)
        if (auto longName = LongNameOfShort(names, comp)) exact = host / *longName;
    }
    host = exact;
  }
  return host;
}

}  // namespace

std::string ShortNameOf(std::string_view longName, int index) {
  const ShortParts parts = ShortPartsOf(longName);
  if (parts.fits) return parts.ext.empty() ? parts.stem : parts.stem + "." + parts.ext;
  const std::string tail = "~" + std::to_string(index);
  std::string stem = parts.stem.substr(0, tail.size() < 8 ? std::min<std::size_t>(6, 8 - tail.size()) : 1);
  if (stem.empty()) stem = "_";
  return stem + tail + (parts.ext.empty() ? std::string() : "." + parts.ext.substr(0, 3));
}

bool LooksLikeShortName(std::string_view component) { return ShortNameIndex(component) > 0; }

std::optional<fs::path> HostPathBelow(const fs::path& root, std::string_view relative) {
  for (auto const& comp : SplitString(relative, '\\'))
    if (comp == "." || comp == ".." || comp.find('/') != std::string::npos) return std::nullopt;
  return MatchBelow(root, relative);
}

std::optional<fs::path> HostPathFromWinPath(std::string_view winPath) {
  std::string p = NormalizeWinPath(StripLongPathPrefix(winPath));
  if (GetPathKind(p) != PathKind::DriveAbsolute) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return std::nullopt;
  }
  char letter = Upper(p[0]);
  auto table = CurrentDriveTable();
  for (auto const& d : table->drives) {
    if (d.letter != letter) continue;
    return MatchBelow(d.hostRoot, p.substr(3));
  }
  SetLastError(ERROR_INVALID_DRIVE);
  return std::nullopt;
}

std::string WinPathFromHostPath(const fs::path& hostPath) {
  fs::path abs = fs::absolute(hostPath).lexically_normal();
  std::string absStr = abs.string();
  const DriveMapping* best = nullptr;
  std::size_t bestLen = 0;
  auto table = CurrentDriveTable();
  for (std::size_t i = 0; i < table->drives.size(); ++i) {
    const DriveMapping& d = table->drives[i];
    std::string root = table->absoluteRoots[i];
    if (root.empty()) root = NormalRoot(fs::absolute(d.hostRoot));
    bool inside = absStr == root || root == "/" ||
                  (absStr.size() > root.size() && absStr.compare(0, root.size(), root) == 0 && absStr[root.size()] == '/');
    if (inside && (best == nullptr || root.size() > bestLen)) {
      best = &d;
      bestLen = root == "/" ? 0 : root.size();
    }
  }
  std::string rest = best ? absStr.substr(bestLen) : absStr;
  std::string out(1, best ? best->letter : 'Z');
  out += ":\\";
  std::size_t start = 0;
  while (start < rest.size() && rest[start] == '/') ++start;
  for (std::size_t i = start; i < rest.size(); ++i) out += rest[i] == '/' ? '\\' : rest[i];
  while (out.size() > 3 && out.back() == '\\') out.pop_back();
  return out;
}

}  // namespace win
