// Corekit's folder, file and command-line routines.
#include <filesystem>
#include <fnmatch.h>

#include "Outside/Corekit/Zvhelper.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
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

// A drive path that is not a drive's root, mapped to the host.
std::optional<fs::path> HostFolder(const std::string& winPath) {
  const std::string norm = win::NormalizeWinPath(winPath);
  if (win::GetPathKind(norm) != win::PathKind::DriveAbsolute || norm.size() <= 3) return std::nullopt;
  return win::HostPathFromWinPath(norm);
}

bool WinFileExists(const std::string& path) {
  auto host = win::HostPathFromWinPath(path);
  std::error_code ec;
  return host && fs::is_regular_file(*host, ec);
}

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(' ');
  const auto e = s.find_last_not_of(' ');
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Removes the entries of a folder; symbolic links are removed as links, never followed.
bool RemoveContents(const fs::path& folder, bool recursive) {
  std::error_code ec;
  bool ok = true;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const bool isDir = e.is_directory(ec) && !e.is_symlink(ec);
    if (isDir && !recursive) continue;
    if (isDir)
      fs::remove_all(e.path(), ec);
    else
      fs::remove(e.path(), ec);
    ok = ok && !ec;
  }
  return ok && !ec;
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
  const std::string pattern = win::UpcaseName(norm.substr(slash + 1));
  auto folder = HostFolder(norm.substr(0, slash));
  if (!folder || pattern.empty()) return Fail(win::ERROR_PATH_NOT_FOUND);
  std::error_code ec;
  bool ok = true;
  for (const auto& e : fs::directory_iterator(*folder, ec)) {
    if (e.is_directory(ec) && !e.is_symlink(ec)) continue;
    const std::string name = win::UpcaseName(e.path().filename().string());
    // "*.*" matches names without a dot too, as on Windows.
    if (pattern != "*.*" && fnmatch(pattern.c_str(), name.c_str(), FNM_NOESCAPE) != 0) continue;
    fs::remove(e.path(), ec);
    ok = ok && !ec;
  }
  return ok ? true : Fail(win::ERROR_ACCESS_DENIED);
}

bool EmptyDirectory(const std::string& folder, bool recursive) {
  auto host = HostFolder(folder);
  std::error_code ec;
  if (!host || !fs::is_directory(fs::symlink_status(*host, ec))) return Fail(win::ERROR_PATH_NOT_FOUND);
  return RemoveContents(*host, recursive) ? true : Fail(win::ERROR_ACCESS_DENIED);
}

bool DeleteDirectory(const std::string& folder) {
  auto host = HostFolder(folder);
  std::error_code ec;
  if (!host || !fs::is_directory(fs::symlink_status(*host, ec))) return Fail(win::ERROR_PATH_NOT_FOUND);
  fs::remove_all(*host, ec);
  return ec ? Fail(win::WinErrorFromErrno(ec.value())) : true;
}

bool FindFileAndVerifyArguments(const std::string& commandLine, std::string& programFile, std::string& arguments) {
  programFile.clear();
  arguments.clear();
  const std::string line = Trim(ZVExpandEnvStrings(commandLine));
  if (line.empty()) return false;
  if (line[0] == '"') {
    const auto close = line.find('"', 1);
    if (close == std::string::npos || !WinFileExists(line.substr(1, close - 1))) return false;
    programFile = line.substr(1, close - 1);
    arguments = Trim(line.substr(close + 1));
    return true;
  }
  for (std::size_t pos = 0; pos != std::string::npos;) {
    pos = line.find(' ', pos + 1);
    const std::string file = line.substr(0, pos);
    if (WinFileExists(file)) {
      programFile = file;
      arguments = pos == std::string::npos ? std::string() : Trim(line.substr(pos));
      return true;
    }
  }
  return false;
}

void ShowRebootPrompt() { Zvhelper::RecordRequest("reboot", AppNameLong()); }

}  // namespace Zvregistry
