// Host code: DOS attributes of host files, kept in user.DOSATTRIB where Linux tools see them.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/files/FilesInternal.h"

namespace fs = std::filesystem;

namespace win {
namespace files {
namespace {

// The value is the attribute word as ASCII hex ("0x21") with its terminating zero, the form
// Samba has always written and still reads; Samba's later binary form begins with the same
// text, so reading only the text serves both.
constexpr const char* kDosAttrib = "user.DOSATTRIB";
constexpr DWORD kKept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                        FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

bool ParseDosAttrib(const char* value, long length, DWORD& out) {
  if (length < 3 || value[0] != '0' || (value[1] != 'x' && value[1] != 'X')) return false;
  DWORD v = 0;
  long i = 2;
  for (; i < length && i < 10; ++i) {
    char c = value[i];
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) break;
    v = (v << 4) | static_cast<DWORD>(digit);
  }
  if (i == 2) return false;
  out = v;
  return true;
}

}  // namespace

DWORD ParseStoredAttributes(const char* value, long length, unsigned mode) {
  DWORD stored = 0;
  if (value && length > 0 && ParseDosAttrib(value, length, stored)) return stored & kKept;
  // Nothing stored (or a value we cannot read, say one too long): the mode bits say read-only.
  return !S_ISDIR(mode) && !(mode & S_IWUSR) ? FILE_ATTRIBUTE_READONLY : 0;
}

DWORD StoredAttributes(int fd, const char* path, unsigned mode) {
  char value[64];
  long n = fd >= 0 ? ::fgetxattr(fd, kDosAttrib, value, sizeof value) : ::lgetxattr(path, kDosAttrib, value, sizeof value);
  return ParseStoredAttributes(value, n, mode);
}

DWORD StoreAttributes(int fd, const char* path, unsigned mode, DWORD attributes) {
  attributes &= kKept;
  char value[16];
  int len = std::snprintf(value, sizeof value, "0x%x", static_cast<unsigned>(attributes)) + 1;
  int rc = fd >= 0 ? ::fsetxattr(fd, kDosAttrib, value, static_cast<size_t>(len), 0)
                   : ::lsetxattr(path, kDosAttrib, value, static_cast<size_t>(len), 0);
  bool const noXattrs = rc != 0 && (errno == ENOTSUP || errno == EOPNOTSUPP);
  if (rc != 0 && !noXattrs) return WinErrorFromErrno(errno);
  if (!S_ISDIR(mode)) {
    // Read-only is also the write bits, so Linux tools and file systems without user
    // attributes see it too.
    mode_t want = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~mode_t(0222)) : (mode | S_IWUSR);
    if ((want & 07777) != (mode & 07777)) {
      int crc = fd >= 0 ? ::fchmod(fd, want & 07777) : ::chmod(path, want & 07777);
      if (crc != 0) return WinErrorFromErrno(errno);
    }
  }
  if (noXattrs && (attributes & ~FILE_ATTRIBUTE_READONLY)) return ERROR_NOT_SUPPORTED;
  return ERROR_SUCCESS;
}

DWORD AttributesOf(int fd, const char* path, const struct stat& st) {
  DWORD a = 0;
  if (S_ISLNK(st.st_mode)) {
    struct stat target{};
    a = FILE_ATTRIBUTE_REPARSE_POINT;
    if (path && ::stat(path, &target) == 0 && S_ISDIR(target.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
    return a;
  }
  a = StoredAttributes(fd, path, st.st_mode);
  if (S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
  return a ? a : FILE_ATTRIBUTE_NORMAL;
}

}  // namespace files

namespace {

// The attributes of a name as Windows reads them: a link's own, not its target's.
bool ReadAttributeData(std::string_view fileName, WIN32_FILE_ATTRIBUTE_DATA& data) {
  files::ResolvedPath where;
  if (!files::ResolveFilePath(fileName, where)) return false;
  if (where.kind == files::ResolvedPath::Kind::ImageVolume) {
    DWORD rc = files::ImageAttributeData(where, data);
    return rc == ERROR_SUCCESS || FailWith(rc);
  }
  struct stat st{};
  const char* path = where.host.c_str();
  if (::lstat(path, &st) != 0) return FailWith(files::FileError(errno, where.host, false, true));
  data.dwFileAttributes = files::AttributesOf(-1, path, st);
  data.ftCreationTime = files::CreationTimeOf(-1, path, st);
  data.ftLastAccessTime = files::FileTimeOf(st.st_atim);
  data.ftLastWriteTime = files::FileTimeOf(st.st_mtim);
  std::uint64_t size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data.nFileSizeLow = static_cast<DWORD>(size);
  return true;
}

}  // namespace

DWORD GetFileAttributes(std::string_view fileName) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  return ReadAttributeData(fileName, data) ? data.dwFileAttributes : INVALID_FILE_ATTRIBUTES;
}

bool GetFileAttributesEx(std::string_view fileName, GET_FILEEX_INFO_LEVELS infoLevel,
                         WIN32_FILE_ATTRIBUTE_DATA* fileInformation) {
  if (infoLevel != GetFileExInfoStandard || !fileInformation) return FailWith(ERROR_INVALID_PARAMETER);
  return ReadAttributeData(fileName, *fileInformation);
}

DWORD GetCompressedFileSize(std::string_view fileName, DWORD* fileSizeHigh) {
  files::ResolvedPath where;
  if (!files::ResolveFilePath(fileName, where)) return INVALID_FILE_SIZE;
  std::uint64_t size = 0;
  DWORD rc = ERROR_SUCCESS;
  if (where.kind == files::ResolvedPath::Kind::ImageVolume) {
    rc = files::ImageCompressedSize(where, size);
  } else if (struct stat st{}; ::stat(where.host.c_str(), &st) != 0) {
    rc = files::FileError(errno, where.host, false, false);
  } else if (S_ISREG(st.st_mode)) {
    // Fewer blocks than the size holds: the file has holes, and only its blocks take room.
    size = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), std::uint64_t(st.st_blocks) * 512);
  }
  if (rc != ERROR_SUCCESS) {
    SetLastError(rc);
    return INVALID_FILE_SIZE;
  }
  if (fileSizeHigh) *fileSizeHigh = static_cast<DWORD>(size >> 32);
  if (static_cast<DWORD>(size) == INVALID_FILE_SIZE) SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size);
}

bool SetFileAttributes(std::string_view fileName, DWORD fileAttributes) {
  files::ResolvedPath where;
  if (!files::ResolveFilePath(fileName, where)) return false;
  if (where.kind == files::ResolvedPath::Kind::ImageVolume) return FailWith(ERROR_WRITE_PROTECT);
  bool const noFollow = files::OthersWriteFolderOf(where.host);
  int fd = ::open(where.host.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
  if (fd < 0) return FailWith(files::FileError(errno, where.host, false, noFollow));
  struct stat st{};
  DWORD rc = ::fstat(fd, &st) == 0 ? ERROR_SUCCESS : WinErrorFromErrno(errno);
  if (rc == ERROR_SUCCESS) rc = files::StoreAttributes(fd, nullptr, st.st_mode, fileAttributes);
  ::close(fd);
  return rc == ERROR_SUCCESS || FailWith(rc);
}

}  // namespace win
