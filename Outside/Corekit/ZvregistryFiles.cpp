// Corekit's folder, file and command-line routines.
#include <filesystem>
#include <fstream>

#include "Outside/Corekit/BackupInternal.h"
#include "Platform/core/AtomicFile.h"

#include "Outside/Corekit/Zvhelper.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/registry/MachineInfo.h"

namespace fs = std::filesystem;

namespace Zvregistry {

namespace {

constexpr const char* kShellFolders = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

std::string WithBackslash(std::string p) {
  if (!p.empty() && p.back() != '\\') p += '\\';
  return p;
}

bool Fail(win::DWORD code) {
  win::SetLastError(code);
  return false;
}

// A drive path that is not a drive's root, normalised; empty for anything else.
std::string FolderPath(const std::string& winPath) {
  const std::string norm = win::NormalizeWinPath(winPath);
  if (win::GetPathKind(norm) != win::PathKind::DriveAbsolute || norm.size() <= 3) return {};
  return norm;
}

bool IsFolder(win::DWORD attributes) {
  return attributes != win::INVALID_FILE_ATTRIBUTES && (attributes & win::FILE_ATTRIBUTE_DIRECTORY) &&
         !(attributes & win::FILE_ATTRIBUTE_REPARSE_POINT);
}

bool WinFileExists(const std::string& path) {
  const win::DWORD attributes = win::GetFileAttributes(path);
  return attributes != win::INVALID_FILE_ATTRIBUTES && !(attributes & win::FILE_ATTRIBUTE_DIRECTORY);
}

// Removes one listed entry: a link is removed as a link (a link to a folder is a folder reparse
// point, which RemoveDirectory removes), never followed.
bool RemoveEntry(const std::string& path, win::DWORD attributes) {
  if (attributes & win::FILE_ATTRIBUTE_REPARSE_POINT)
    return (attributes & win::FILE_ATTRIBUTE_DIRECTORY) ? win::RemoveDirectory(path) : win::DeleteFile(path);
  return win::DeleteFile(path);
}

// Removes the entries of a folder matching `pattern`; subfolders (with what they hold) only
// when `recursive`.
bool RemoveContents(const std::string& folder, const std::string& pattern, bool recursive) {
  win::WIN32_FIND_DATA found;
  win::HANDLE find = win::FindFirstFile(folder + "\\" + pattern, &found);
  if (find == win::INVALID_HANDLE_VALUE) return win::GetLastError() == win::ERROR_FILE_NOT_FOUND;
  bool ok = true;
  do {
    if (found.cFileName == "." || found.cFileName == "..") continue;
    const std::string path = folder + "\\" + found.cFileName;
    if (IsFolder(found.dwFileAttributes)) {
      if (recursive) ok = RemoveContents(path, "*", true) && win::RemoveDirectory(path) && ok;
      continue;
    }
    ok = RemoveEntry(path, found.dwFileAttributes) && ok;
  } while (win::FindNextFile(find, &found));
  win::FindClose(find);
  return ok;
}

}  // namespace

std::string GetLocalAppDataDir() {
  const bool xp = win::machine::GetWindowsVersion() == win::machine::WindowsVersion::XP;
  const std::string fallback = xp ? "C:\\Documents and Settings\\Default\\Local Settings\\Application Data"
                                  : "C:\\Users\\Default\\AppData\\Local";
  return WithBackslash(GetRegStringValueDef(win::HKEY_CURRENT_USER, kShellFolders, "Local AppData", fallback));
}

std::string GetFolderLocStr(int csidl) {
  struct Folder {
    int csidl;
    bool common;
    const char* name;
  };
  static const Folder kFolders[] = {
      {0x02, false, "Programs"},       {0x05, false, "Personal"},          {0x07, false, "Startup"},
      {0x0b, false, "Start Menu"},     {0x10, false, "Desktop"},           {0x1a, false, "AppData"},
      {0x1c, false, "Local AppData"},  {0x16, true, "Common Start Menu"},  {0x17, true, "Common Programs"},
      {0x18, true, "Common Startup"},  {0x19, true, "Common Desktop"},     {0x23, true, "Common AppData"},
  };
  for (const auto& f : kFolders)
    if (f.csidl == csidl)
      return GetRegStringValueDef(f.common ? win::HKEY_LOCAL_MACHINE : win::HKEY_CURRENT_USER, kShellFolders, f.name,
                                  "");
  switch (csidl) {
    case 0x24: return ZVExpandEnvStrings("%SystemRoot%");
    case 0x25: return ZVExpandEnvStrings("%SystemRoot%\\System32");
    case 0x26: return ZVExpandEnvStrings("%ProgramFiles%");
    default: return {};
  }
}

bool DeleteFiles(const std::string& mask) {
  const std::string norm = win::NormalizeWinPath(mask);
  const auto slash = norm.rfind('\\');
  if (slash == std::string::npos) return Fail(win::ERROR_INVALID_PARAMETER);
  const std::string pattern = norm.substr(slash + 1);
  const std::string folder = FolderPath(norm.substr(0, slash));
  if (folder.empty() || pattern.empty() || !IsFolder(win::GetFileAttributes(folder)))
    return Fail(win::ERROR_PATH_NOT_FOUND);
  // Windows' wildcards: "*.*" matches names without a dot too.
  return RemoveContents(folder, pattern, false) ? true : Fail(win::ERROR_ACCESS_DENIED);
}

bool EmptyDirectory(const std::string& folder, bool recursive) {
  const std::string path = FolderPath(folder);
  if (path.empty() || !IsFolder(win::GetFileAttributes(path))) return Fail(win::ERROR_PATH_NOT_FOUND);
  return RemoveContents(path, "*", recursive) ? true : Fail(win::ERROR_ACCESS_DENIED);
}

bool DeleteDirectory(const std::string& folder) {
  const std::string path = FolderPath(folder);
  if (path.empty() || !IsFolder(win::GetFileAttributes(path))) return Fail(win::ERROR_PATH_NOT_FOUND);
  if (!RemoveContents(path, "*", true)) return Fail(win::ERROR_ACCESS_DENIED);
  return win::RemoveDirectory(path);
}

bool FindFileAndVerifyArguments(const std::string& commandLine, std::string& programFile, std::string& arguments) {
  programFile.clear();
  arguments.clear();
  const std::string line(win::Trim(ZVExpandEnvStrings(commandLine), " "));
  if (line.empty()) return false;
  if (line[0] == '"') {
    const auto close = line.find('"', 1);
    if (close == std::string::npos || !WinFileExists(line.substr(1, close - 1))) return false;
    programFile = line.substr(1, close - 1);
    arguments = win::Trim(std::string_view(line).substr(close + 1), " ");
    return true;
  }
  for (std::size_t pos = 0; pos != std::string::npos;) {
    pos = line.find(' ', pos + 1);
    const std::string file = line.substr(0, pos);
    if (WinFileExists(file)) {
      programFile = file;
      arguments = pos == std::string::npos ? std::string() : std::string(win::Trim(std::string_view(line).substr(pos), " "));
      return true;
    }
  }
  return false;
}

void ShowRebootPrompt() { Zvhelper::RecordRequest("reboot", AppNameLong()); }

}  // namespace Zvregistry

// ---- private-profile files -------------------------------------------------------------------

namespace Zvregistry {

namespace {

constexpr std::uintmax_t kMaxIniSize = 16u << 20;

struct IniLine {
  std::size_t begin, end;  // the line without its line break
};

std::vector<IniLine> SplitLines(const std::string& text) {
  std::vector<IniLine> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string::npos ? text.size() : nl;
    std::size_t trimmedEnd = end > pos && text[end - 1] == '\r' ? end - 1 : end;
    lines.push_back({pos, trimmedEnd});
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  return lines;
}

// Section name of a header line, or nullopt.
std::optional<std::string> SectionOf(const std::string& line) {
  const std::string t(win::Trim(line, win::kBlanks));
  if (t.empty() || t[0] != '[') return std::nullopt;
  const auto close = t.find(']');
  if (close == std::string::npos) return std::nullopt;
  return std::string(win::Trim(std::string_view(t).substr(1, close - 1), win::kBlanks));
}

// Key and raw value of a "key=value" line (not a comment), or nullopt.
std::optional<std::pair<std::string, std::string>> KeyOf(const std::string& line) {
  const std::string t(win::Trim(line, win::kBlanks));
  if (t.empty() || t[0] == ';' || t[0] == '[') return std::nullopt;
  const auto eq = t.find('=');
  if (eq == std::string::npos) return std::nullopt;
  const std::string_view view(t);
  return std::make_pair(std::string(win::Trim(view.substr(0, eq), win::kBlanks)),
                        std::string(win::Trim(view.substr(eq + 1), win::kBlanks)));
}

struct IniSpot {
  std::optional<std::size_t> sectionLine;  // header of the section
  std::optional<std::size_t> keyLine;      // the key's line inside it
  std::size_t lastLineOfSection = 0;       // last non-empty line of the section
};

IniSpot Find(const std::string& text, const std::vector<IniLine>& lines, const std::string& section,
             const std::string& key) {
  IniSpot spot;
  bool inSection = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string line = text.substr(lines[i].begin, lines[i].end - lines[i].begin);
    if (auto name = SectionOf(line)) {
      inSection = !spot.sectionLine && win::NamesEqual(*name, section);
      if (inSection) spot.sectionLine = spot.lastLineOfSection = i;
      continue;
    }
    if (!inSection) continue;
    if (!win::Trim(line, win::kBlanks).empty()) spot.lastLineOfSection = i;
    if (auto kv = KeyOf(line); kv && !spot.keyLine && win::NamesEqual(kv->first, key)) spot.keyLine = i;
  }
  return spot;
}

std::optional<fs::path> IniHostPath(const std::string& iniFile) {
  const std::string norm = win::NormalizeWinPath(iniFile);
  if (win::GetPathKind(norm) != win::PathKind::DriveAbsolute) return std::nullopt;
  return win::HostPathFromWinPath(norm);
}

std::optional<std::string> ReadIni(const fs::path& file, bool& missing) {
  std::error_code ec;
  missing = !fs::exists(file, ec);
  if (missing) return std::string();
  const auto size = fs::file_size(file, ec);
  if (ec || size > kMaxIniSize) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::optional<std::string> IniValue(const std::string& text, const std::string& section, const std::string& key) {
  const auto lines = SplitLines(text);
  const IniSpot spot = Find(text, lines, section, key);
  if (!spot.keyLine) return std::nullopt;
  const auto& l = lines[*spot.keyLine];
  std::string value = KeyOf(text.substr(l.begin, l.end - l.begin))->second;
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return value;
}

std::string IniWithValue(const std::string& text, const std::string& section, const std::string& key,
                         const std::optional<std::string>& value) {
  const auto lines = SplitLines(text);
  const IniSpot spot = Find(text, lines, section, key);
  const std::string eol = text.find("\r\n") != std::string::npos || text.empty() ? "\r\n" : "\n";
  const std::string newLine = value ? key + "=" + *value : std::string();
  if (spot.keyLine) {
    const auto& l = lines[*spot.keyLine];
    if (value) return text.substr(0, l.begin) + newLine + text.substr(l.end);
    const std::size_t next = l.end < text.size() ? text.find('\n', l.end) : std::string::npos;
    return text.substr(0, l.begin) + (next == std::string::npos ? std::string() : text.substr(next + 1));
  }
  if (!value) return text;
  if (spot.sectionLine) {
    const auto& l = lines[spot.lastLineOfSection];
    return text.substr(0, l.end) + eol + newLine + text.substr(l.end);
  }
  std::string out = text;
  if (!out.empty() && out.back() != '\n') out += eol;
  return out + "[" + section + "]" + eol + newLine + eol;
}

std::string GetPPString(const std::string& iniFile, const std::string& section, const std::string& key,
                        const std::string& defaultValue) {
  auto host = IniHostPath(iniFile);
  bool missing = false;
  auto text = host ? ReadIni(*host, missing) : std::nullopt;
  if (!text || missing) return defaultValue;
  auto value = IniValue(*text, section, key);
  return value ? *value : defaultValue;
}

bool WritePPString(const std::string& iniFile, const std::string& section, const std::string& key,
                   const std::string& value) {
  // A name that would break the file's structure is refused, not written.
  const auto bad = [](const std::string& s, const char* extra) {
    return s.find_first_of(std::string("\r\n") + extra) != std::string::npos;
  };
  if (section.empty() || key.empty() || bad(section, "]") || bad(key, "=[") || bad(value, "") ||
      win::Trim(key, win::kBlanks) != key)
    return Fail(win::ERROR_INVALID_PARAMETER);
  auto host = IniHostPath(iniFile);
  if (!host) return Fail(win::ERROR_PATH_NOT_FOUND);
  bool missing = false;
  auto text = ReadIni(*host, missing);
  if (!text) return Fail(win::ERROR_INVALID_DATA);
  if (win::DWORD rc = Corekit::detail::RecordIniValue(win::NormalizeWinPath(iniFile), section, key,
                                                        missing ? std::nullopt : IniValue(*text, section, key)))
    return Fail(rc);
  std::error_code ec;
  fs::create_directories(host->parent_path(), ec);
  if (win::DWORD rc = win::ReplaceFileAtomically(*host, IniWithValue(*text, section, key, value))) return Fail(rc);
  return true;
}

// Used by the undo centre: puts a key back (nullopt removes it).
win::DWORD RestoreIniValue(const std::string& iniFile, const std::string& section, const std::string& key,
                           const std::optional<std::string>& value) {
  auto host = IniHostPath(iniFile);
  if (!host) return win::ERROR_PATH_NOT_FOUND;
  bool missing = false;
  auto text = ReadIni(*host, missing);
  if (!text) return win::ERROR_INVALID_DATA;
  if (missing && !value) return win::ERROR_SUCCESS;
  return win::ReplaceFileAtomically(*host, IniWithValue(*text, section, key, value));
}

}  // namespace Zvregistry
