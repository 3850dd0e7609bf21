// Windows path rules (shared logic) and the drive table (machine folder files).
#include "Platform/core/Paths.h"

#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "Platform/core/MachineFolder.h"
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

std::string NormalizeWinPath(std::string_view path) {
  PathKind kind = GetPathKind(path);
  if (kind == PathKind::RootLocalDevice) return std::string(path);  // taken literally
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

std::vector<DriveMapping> ReadDriveTable(const fs::path& machine) {
  std::vector<DriveMapping> table;
  table.push_back({'C', machine / "drive_c", 3});
  std::ifstream in(machine / "drives.tsv");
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

// What the table was read from: any change of drives.tsv (its inode, size or modification
// time) or another machine folder makes the cached table stale.
struct DriveTableSource {
  fs::path machine;
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  bool operator==(const DriveTableSource& o) const {
    return machine == o.machine && exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
  }
};

DriveTableSource CurrentDriveTableSource() {
  DriveTableSource source;
  source.machine = machine::Folder();
  struct stat st {};
  if (::stat((source.machine / "drives.tsv").c_str(), &st) == 0) {
    source.exists = true;
    source.device = st.st_dev;
    source.inode = st.st_ino;
    source.size = st.st_size;
    source.modified = st.st_mtim;
  }
  return source;
}

}  // namespace

std::vector<DriveMapping> GetDriveTableOf(const fs::path& machineFolder) { return ReadDriveTable(machineFolder); }

// Image names of every process go through here, so the table is read again only when its file
// changed; one stat per call instead of a read and a parse.
std::vector<DriveMapping> GetDriveTable() {
  static std::mutex mutex;
  static std::optional<DriveTableSource> cachedSource;
  static std::vector<DriveMapping> cached;
  DriveTableSource source = CurrentDriveTableSource();
  std::lock_guard lock(mutex);
  if (!cachedSource || !(*cachedSource == source)) {
    cached = ReadDriveTable(source.machine);
    cachedSource = source;
  }
  return cached;
}

namespace {

fs::path MatchBelow(const fs::path& root, std::string_view relative) {
  fs::path host = root;
  std::error_code ec;
  for (auto const& comp : SplitString(relative, '\\')) {
    if (comp.empty()) continue;
    fs::path exact = host / comp;
    if (!fs::exists(fs::symlink_status(exact, ec)) && fs::is_directory(host, ec)) {
      for (auto const& entry : fs::directory_iterator(host, ec)) {
        if (NamesEqual(entry.path().filename().string(), comp)) {
          exact = entry.path();
          break;
        }
      }
    }
    host = exact;
  }
  return host;
}

}  // namespace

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
  for (auto const& d : GetDriveTable()) {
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
  auto table = GetDriveTable();
  for (auto const& d : table) {
    std::string root = fs::absolute(d.hostRoot).lexically_normal().string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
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
