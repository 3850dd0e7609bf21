// Names of files: shared logic over the drive table, with host calls for the temporary files.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "Platform/core/HostCalls.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/files/FilesInternal.h"

namespace fs = std::filesystem;

namespace win {

namespace {

// Lengths as Windows counts them: characters of UTF-16.
DWORD WinLength(std::string_view text) { return static_cast<DWORD>(Utf8ToUtf16(text).size()); }

bool EndsWithSeparator(std::string_view path) { return !path.empty() && (path.back() == '\\' || path.back() == '/'); }

// The process's current folder as a Windows path: the host's, through the drive table.
std::string CurrentDirectory() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  return WinPathFromHostPath(ec ? fs::path("/") : cwd);
}


}  // namespace

DWORD GetTempPath(std::string& buffer) {
  const auto block = files::MachineEnvironment();
  std::string path;
  for (const char* name : {"TMP", "TEMP", "USERPROFILE"})
    if (auto v = files::EnvironmentValue(block, name); v && !v->empty()) {
      path = *v;
      break;
    }
  if (path.empty()) path = files::WindowsDirectory();
  std::string full;
  if (!GetFullPathName(path, full)) return 0;
  if (!EndsWithSeparator(full)) full += '\\';
  // Programs write there at once, so the folder is made when it is missing.
  if (auto host = HostPathFromWinPath(full)) {
    std::error_code ec;
    fs::create_directories(*host, ec);
  }
  buffer = full;
  return WinLength(buffer);
}

UINT GetTempFileName(std::string_view pathName, std::string_view prefixString, UINT unique,
                     std::string& tempFileName) {
  if (pathName.empty()) return static_cast<UINT>(FailWith(ERROR_INVALID_PARAMETER));
  std::string folder;
  if (!GetFullPathName(pathName, folder)) return 0;
  if (!EndsWithSeparator(folder)) folder += '\\';
  // Windows takes at most three characters of the prefix.
  std::string prefix;
  const std::u16string wide = Utf8ToUtf16(prefixString);
  prefix = Utf16ToUtf8(std::u16string_view(wide).substr(0, 3));
  auto nameFor = [&](UINT n) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", n);
    return folder + prefix + hex + ".tmp";
  };
  unique &= 0xffff;
  if (unique != 0) {
    tempFileName = nameFor(unique);
    return unique;
  }
  auto hostFolder = HostPathFromWinPath(folder);
  std::error_code ec;
  if (!hostFolder) return 0;
  if (!fs::is_directory(*hostFolder, ec)) return static_cast<UINT>(FailWith(ERROR_DIRECTORY));
  timeval now{};
  ::gettimeofday(&now, nullptr);
  UINT number = static_cast<UINT>((now.tv_sec * 1000 + now.tv_usec / 1000) & 0xffff);
  // Every number is tried once at most; a collision moves on to the next one.
  for (UINT tries = 0; tries < 0xffff; ++tries, number = (number + 1) & 0xffff) {
    if (number == 0) number = 1;
    const std::string name = nameFor(number);
    const fs::path host = *hostFolder / fs::path(name.substr(folder.size()));
    const int fd = host::Calls().open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return static_cast<UINT>(FailWith(WinErrorFromErrno(errno)));
    }
    if (host::Calls().close(fd) != 0) return static_cast<UINT>(FailWith(WinErrorFromErrno(errno)));
    tempFileName = name;
    return number;
  }
  return static_cast<UINT>(FailWith(ERROR_FILE_EXISTS));
}

DWORD GetLongPathName(std::string_view shortPath, std::string& longPath) {
  if (shortPath.empty()) return FailWith(ERROR_INVALID_PARAMETER);
  const std::string norm = NormalizeWinPath(StripLongPathPrefix(shortPath));
  if (GetPathKind(norm) != PathKind::DriveAbsolute) return FailWith(ERROR_INVALID_NAME);
  auto host = HostPathFromWinPath(norm);
  if (!host) return 0;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(*host, ec))) {
    // A missing folder on the way is another error than a missing last name.
    const bool parentThere = fs::is_directory(host->parent_path(), ec);
    return FailWith(parentThere ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
  }
  // The drive table matched every name case-insensitively, so the host path spells each one
  // as it is on disk; the drive letter stays as the caller wrote it.
  std::string spelled = WinPathFromHostPath(*host);
  const std::string given = StripLongPathPrefix(shortPath);
  if (spelled.size() >= 2 && spelled[1] == ':' && !given.empty()) spelled[0] = given[0];
  if (EndsWithSeparator(shortPath) && !EndsWithSeparator(spelled)) spelled += '\\';
  longPath = spelled;
  return WinLength(longPath);
}

DWORD GetFullPathName(std::string_view fileName, std::string& fullPath, std::string* filePart) {
  if (fileName.empty()) return FailWith(ERROR_INVALID_NAME);
  std::string joined;
  const std::string cwd = CurrentDirectory();
  switch (GetPathKind(fileName)) {
    case PathKind::Relative:
      joined = cwd + "\\" + std::string(fileName);
      break;
    case PathKind::DriveRelative:
      // Another drive's current folder is its root, as a process that never went there has it.
      joined = UpcaseName(fileName.substr(0, 1)) == UpcaseName(cwd.substr(0, 1))
                   ? cwd + "\\" + std::string(fileName.substr(2))
                   : std::string(fileName.substr(0, 2)) + "\\" + std::string(fileName.substr(2));
      break;
    case PathKind::Rooted:
      joined = cwd.substr(0, 2) + std::string(fileName);
      break;
    default:
      joined = std::string(fileName);
  }
  std::string full = NormalizeWinPath(joined);
  if (EndsWithSeparator(fileName) && !EndsWithSeparator(full)) full += '\\';
  if (filePart) {
    const auto slash = full.find_last_of('\\');
    *filePart = slash == std::string::npos ? full : full.substr(slash + 1);
  }
  fullPath = full;
  return WinLength(fullPath);
}

}  // namespace win
