// Corekit's folder, file and command-line routines.
#include <filesystem>

#include "Outside/Corekit/BackupInternal.h"

#include "Outside/Corekit/Zvhelper.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/files/ProfileText.h"
#include "Platform/kernel/Handles.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/storage/Storage.h"

namespace fs = std::filesystem;

namespace Zvregistry {

namespace {

constexpr const char* kShellFolders = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

std::string WithBackslashUnlessEmpty(std::string p) {
  if (!p.empty() && p.back() != '\\') p += '\\';
  return p;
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
  return WithBackslashUnlessEmpty(GetRegStringValueDef(win::HKEY_CURRENT_USER, kShellFolders, "Local AppData", fallback));
}

std::string GetFolderLocStr(int csidl) {
  struct Folder {
    int csidl;
    bool common;
    const char* name;
  };
  static const Folder kFolders[] = {
      {0x00, false, "Desktop"},        {0x08, false, "Recent"},
      {0x02, false, "Programs"},       {0x05, false, "Personal"},          {0x07, false, "Startup"},
      {0x0b, false, "Start Menu"},     {0x10, false, "Desktop"},           {0x1a, false, "AppData"},
      {0x1c, false, "Local AppData"},  {0x16, true, "Common Start Menu"},  {0x17, true, "Common Programs"},
      {0x18, true, "Common Startup"},  {0x19, true, "Common Desktop"},     {0x23, true, "Common AppData"},
  };
  for (const auto& f : kFolders)
    if (f.csidl == csidl)
      // Windows shares the machine's shell folders between the registry views, so a 32-bit
      // program finds them in the native view when its own has none.
      return GetRegStringValueDef(f.common ? win::HKEY_LOCAL_MACHINE : win::HKEY_CURRENT_USER, kShellFolders, f.name,
                                  "", Views({rvDefault, rvNative}));
  switch (csidl) {
    case 0x24: return ZVExpandEnvStrings("%SystemRoot%");
    case 0x25: return ZVExpandEnvStrings("%SystemRoot%\\System32");
    case 0x26: return ZVExpandEnvStrings("%ProgramFiles%");
    case 0x2a: {
      // 32-bit Windows has one program files folder, which is then also the 32-bit one.
      std::string x86 = ZVExpandEnvStrings("%ProgramFiles(x86)%");
      return x86.find('%') == std::string::npos ? x86 : ZVExpandEnvStrings("%ProgramFiles%");
    }
    default: return {};
  }
}

bool DeleteFiles(const std::string& mask) {
  const std::string norm = win::NormalizeWinPath(mask);
  const auto slash = norm.rfind('\\');
  if (slash == std::string::npos) return win::FailWith(win::ERROR_INVALID_PARAMETER);
  const std::string pattern = norm.substr(slash + 1);
  const std::string folder = FolderPath(norm.substr(0, slash));
  if (folder.empty() || pattern.empty() || !IsFolder(win::GetFileAttributes(folder)))
    return win::FailWith(win::ERROR_PATH_NOT_FOUND);
  // Windows' wildcards: "*.*" matches names without a dot too.
  return RemoveContents(folder, pattern, false) ? true : win::FailWith(win::ERROR_ACCESS_DENIED);
}

bool EmptyDirectory(const std::string& folder, bool recursive) {
  const std::string path = FolderPath(folder);
  if (path.empty() || !IsFolder(win::GetFileAttributes(path))) return win::FailWith(win::ERROR_PATH_NOT_FOUND);
  return RemoveContents(path, "*", recursive) ? true : win::FailWith(win::ERROR_ACCESS_DENIED);
}

bool DeleteDirectory(const std::string& folder) {
  const std::string path = FolderPath(folder);
  if (path.empty() || !IsFolder(win::GetFileAttributes(path))) return win::FailWith(win::ERROR_PATH_NOT_FOUND);
  if (!RemoveContents(path, "*", true)) return win::FailWith(win::ERROR_ACCESS_DENIED);
  return win::RemoveDirectory(path);
}

namespace {
// A program named without a folder is found where Windows looks for one: the system folder,
// then the Windows folder. The program's own folder and the current folder are not looked in.
std::optional<std::string> ProgramOnSearchPath(const std::string& file) {
  if (file.find_first_of("\\/:") != std::string::npos) {
    if (WinFileExists(file)) return file;
    return std::nullopt;
  }
  for (const char* folder : {"%SystemRoot%\\System32\\", "%SystemRoot%\\"}) {
    std::string candidate = ZVExpandEnvStrings(folder) + file;
    if (WinFileExists(candidate)) return candidate;
  }
  return std::nullopt;
}
}  // namespace

bool FindFileAndVerifyArguments(const std::string& commandLine, std::string& programFile, std::string& arguments) {
  programFile.clear();
  arguments.clear();
  const std::string line(win::Trim(ZVExpandEnvStrings(commandLine), " "));
  if (line.empty()) return false;
  if (line[0] == '"') {
    const auto close = line.find('"', 1);
    if (close == std::string::npos) return false;
    auto found = ProgramOnSearchPath(line.substr(1, close - 1));
    if (!found) return false;
    programFile = *found;
    arguments = win::Trim(std::string_view(line).substr(close + 1), " ");
    return true;
  }
  for (std::size_t pos = 0; pos != std::string::npos;) {
    pos = line.find(' ', pos + 1);
    if (auto found = ProgramOnSearchPath(line.substr(0, pos))) {
      programFile = *found;
      arguments = pos == std::string::npos ? std::string() : std::string(win::Trim(std::string_view(line).substr(pos), " "));
      return true;
    }
  }
  return false;
}

namespace {

// The argument text as one absolute local file path, when it is plainly one: a drive path,
// either the whole text in quotation marks or a text without blanks and quotation marks.
std::optional<std::string> PlainFileArgument(std::string_view arguments) {
  std::string_view text = win::Trim(arguments, " ");
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    text = text.substr(1, text.size() - 2);
    if (text.find('"') != std::string_view::npos) return std::nullopt;
  } else if (text.find_first_of(" \t\"") != std::string_view::npos) {
    return std::nullopt;
  }
  if (win::GetPathKind(text) != win::PathKind::DriveAbsolute || text.size() <= 3) return std::nullopt;
  return std::string(text);
}

}  // namespace

FileVerifyResult FindFileAndVerifyArguments(const std::string& commandLine, std::string& programFile,
                                            std::string& arguments, bool checkArguments) {
  if (!FindFileAndVerifyArguments(commandLine, programFile, arguments)) return fvNoProgram;
  if (!checkArguments) return fvOk;
  const auto file = PlainFileArgument(arguments);
  if (!file || !FileIsOnFixedDrive(*file, false) || FileOrDirExists(*file, false) != 1) return fvOk;
  arguments = *file;
  return fvMissingArgument;
}

bool ZVFileExists(const std::string& path) { return WinFileExists(path); }

unsigned char FileOrDirExists(const std::string& path, bool expandEnvironment) {
  const std::string text = expandEnvironment ? ZVExpandEnvStrings(path) : path;
  const std::string norm = win::NormalizeWinPath(win::Trim(text, " "));
  if (norm.empty() || win::GetPathKind(norm) != win::PathKind::DriveAbsolute) return 2;
  if (win::GetFileAttributes(norm) != win::INVALID_FILE_ATTRIBUTES) return 0;
  const win::DWORD error = win::GetLastError();
  return error == win::ERROR_FILE_NOT_FOUND || error == win::ERROR_PATH_NOT_FOUND ? 1 : 2;
}

bool FileIsOnFixedDrive(const std::string& path, bool networkIsFixed) {
  const std::string norm = win::NormalizeWinPath(win::StripLongPathPrefix(win::Trim(path, " \"")));
  if (norm.rfind("\\\\", 0) == 0) return networkIsFixed;  // a UNC path is a network one
  const char letter = win::PathDriveLetter(norm);
  if (!letter) return false;
  // The machine's one answer to what a drive is, its image volumes included.
  const win::DWORD type = win::GetDriveType(std::string(1, letter) + ":\\");
  return type == win::DRIVE_FIXED || (networkIsFixed && type == win::DRIVE_REMOTE);
}

bool IsDirectoryEmpty(const std::string& folder) {
  const std::string path = win::NormalizeWinPath(folder);
  if (!IsFolder(win::GetFileAttributes(path))) return false;
  win::WIN32_FIND_DATA found;
  win::HANDLE find = win::FindFirstFile(path + (path.back() == '\\' ? "*" : "\\*"), &found);
  if (find == win::INVALID_HANDLE_VALUE) return win::GetLastError() == win::ERROR_FILE_NOT_FOUND;
  bool empty = true;
  do {
    if (found.cFileName != "." && found.cFileName != "..") empty = false;
  } while (empty && win::FindNextFile(find, &found));
  win::FindClose(find);
  return empty;
}

void ShowRebootPrompt() { Zvhelper::RecordRequest("reboot", AppNameLong()); }

}  // namespace Zvregistry

// ---- private-profile files -------------------------------------------------------------------

namespace Zvregistry {

namespace {

// A value never holds a line break, so one as the default tells a missing key from any value.
constexpr const char* kMissing = "\n";
// A buffer no value of a readable file can fill (files are at most 16 MiB), so nothing is cut.
constexpr win::DWORD kWholeValue = 0x7FFFFFFF;

// The key's value, none when the file or the key is missing; false when the file cannot be read.
bool StoredValue(const std::string& iniFile, const std::string& section, const std::string& key,
                 std::optional<std::string>& stored) {
  std::string value;
  win::GetPrivateProfileString(section, key, kMissing, value, kWholeValue, iniFile);
  stored = value == kMissing ? std::nullopt : std::optional<std::string>(value);
  return stored || win::GetLastError() == win::ERROR_FILE_NOT_FOUND;
}

}  // namespace

std::optional<std::string> IniValue(const std::string& text, const std::string& section, const std::string& key) {
  return win::ProfileValue(text, section, key);
}

std::string IniWithValue(const std::string& text, const std::string& section, const std::string& key,
                         const std::optional<std::string>& value) {
  return win::ProfileWithValue(text, section, key, value);
}

std::string GetPPString(const std::string& iniFile, const std::string& section, const std::string& key,
                        const std::string& defaultValue) {
  std::optional<std::string> stored;
  StoredValue(iniFile, section, key, stored);
  return stored.value_or(defaultValue);
}

bool WritePPString(const std::string& iniFile, const std::string& section, const std::string& key,
                   const std::string& value) {
  // The session records a full path, so that its reversal finds the same file.
  const std::string norm = win::NormalizeWinPath(iniFile);
  if (win::GetPathKind(norm) != win::PathKind::DriveAbsolute) return win::FailWith(win::ERROR_PATH_NOT_FOUND);
  auto host = win::HostPathFromWinPath(norm);
  if (!host) return win::FailWith(win::ERROR_PATH_NOT_FOUND);
  // What cannot be read is not recorded as missing: the write is refused before anything is recorded.
  std::optional<std::string> stored;
  if (!StoredValue(norm, section, key, stored)) return false;
  // The file's folders are made as needed; a folder that cannot be made fails the write below.
  for (std::size_t at = norm.find('\\', 3); at != std::string::npos; at = norm.find('\\', at + 1))
    win::CreateDirectory(norm.substr(0, at));
  // A file this account may not write is refused before anything is recorded, so its session
  // never holds a change it cannot put back.
  const bool existed = win::GetFileAttributes(norm) != win::INVALID_FILE_ATTRIBUTES;
  win::HANDLE probe = win::CreateFile(norm, win::GENERIC_WRITE, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
                                      existed ? win::OPEN_EXISTING : win::CREATE_NEW, 0);
  if (probe == win::INVALID_HANDLE_VALUE) return false;
  win::CloseHandle(probe);
  if (!existed) win::DeleteFile(norm);
  if (win::DWORD rc = Corekit::detail::RecordIniValue(norm, section, key, stored)) return win::FailWith(rc);
  return win::WritePrivateProfileString(section, &key, &value, norm);
}

// Used by the undo centre: puts a key back (nullopt removes it).
win::DWORD RestoreIniValue(const std::string& iniFile, const std::string& section, const std::string& key,
                           const std::optional<std::string>& value) {
  return win::WritePrivateProfileString(section, &key, value ? &*value : nullptr, iniFile) ? win::ERROR_SUCCESS
                                                                                           : win::GetLastError();
}

}  // namespace Zvregistry
