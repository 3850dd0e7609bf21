// Host code: folder listings (FindFirstFile) from the folder's descriptor, links never followed.
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/files/FilesInternal.h"

namespace win {
namespace files {

// Windows' wildcards over a name: `*` any run, `?` one character (or none at the end of the
// name), a pattern ending in ".*" also takes names without a dot ("*.*" takes every name), and
// one ending in "." takes only those.
bool WildcardMatch(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && (pattern[p] == '*' || pattern[p] == '?')) ++p;
  if (p + 2 == pattern.size() && pattern[p] == '.' && pattern[p + 1] == '*') return true;  // "name.*" takes "name"
  if (p + 1 == pattern.size() && pattern[p] == '.' && name.find('.') == std::string_view::npos) return true;  // "*." takes names without a dot
  return p == pattern.size();
}

}  // namespace files

namespace {

// Where the kernel offers getxattrat, a name is read relative to the folder's descriptor;
// elsewhere through the folder's host path.
#ifndef SYS_getxattrat
#define SYS_getxattrat 464
#endif
struct XattrArgs {
  std::uint64_t value;
  std::uint32_t size;
  std::uint32_t flags;
};
std::atomic<bool> g_noGetxattrat{false};

// A search of a host folder reads it as it goes; an image volume's folder comes listed whole
// from the storage area's readers, whose view stays as it was when the search began.
class FindObject final : public kernel::KernelObject {
 public:
  ~FindObject() override {
    if (dir) ::closedir(dir);
  }
  kernel::ObjectType Type() const override { return kernel::ObjectType::Other; }

  std::mutex mutex;
  DIR* dir = nullptr;  // null for a folder of an image volume, listed whole into `listed`
  std::vector<WIN32_FIND_DATA> listed;
  std::size_t nextListed = 0;
  int dirFd = -1;
  std::string folderPath;  // host path with a trailing '/', for hosts without getxattrat
  std::string pattern;     // upper-cased unless the search is case-sensitive
  bool matchAll = false;
  bool caseSensitive = false;
  int dotsLeft = 0;  // "." and ".." still to report

  bool Next(WIN32_FIND_DATA& out);

 private:
  bool Matches(std::string_view name) const {
    return matchAll || files::WildcardMatch(pattern, caseSensitive ? name : UpcaseName(name));
  }
  bool Fill(const char* name, WIN32_FIND_DATA& out);
  long ReadDosAttrib(const char* name, char* value, std::size_t size);
  std::string pathBuffer_;
};

long FindObject::ReadDosAttrib(const char* name, char* value, std::size_t size) {
  if (!g_noGetxattrat.load(std::memory_order_relaxed)) {
    XattrArgs args{reinterpret_cast<std::uintptr_t>(value), static_cast<std::uint32_t>(size), 0};
    long n = ::syscall(SYS_getxattrat, dirFd, name, AT_SYMLINK_NOFOLLOW, "user.DOSATTRIB", &args, sizeof args);
    // A container's system-call filter may refuse a call it does not know with EPERM.
    if (n >= 0 || (errno != ENOSYS && errno != EPERM)) return n;
    g_noGetxattrat = true;
  }
  pathBuffer_.assign(folderPath).append(name);
  return ::lgetxattr(pathBuffer_.c_str(), "user.DOSATTRIB", value, size);
}

bool FindObject::Fill(const char* name, WIN32_FIND_DATA& out) {
  // One call per entry, relative to the folder: statx gives the birth time with the rest.
  struct statx sx{};
  if (::statx(dirFd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;  // gone
  unsigned const mode = sx.stx_mode;
  out = WIN32_FIND_DATA{};
  if (S_ISLNK(mode)) {
    struct stat target{};
    out.dwFileAttributes = FILE_ATTRIBUTE_REPARSE_POINT;
    if (::fstatat(dirFd, name, &target, 0) == 0 && S_ISDIR(target.st_mode))
      out.dwFileAttributes |= FILE_ATTRIBUTE_DIRECTORY;
    out.dwReserved0 = IO_REPARSE_TAG_SYMLINK;
  } else {
    char value[64];
    long n = ReadDosAttrib(name, value, sizeof value);
    DWORD a = files::ParseStoredAttributes(n > 0 ? value : nullptr, n, mode);
    if (S_ISDIR(mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
    out.dwFileAttributes = a ? a : FILE_ATTRIBUTE_NORMAL;
  }
  auto time = [](const struct statx_timestamp& t) { return FileTimeFromUnixSeconds(t.tv_sec, t.tv_nsec); };
  out.ftCreationTime = time((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime);
  out.ftLastAccessTime = time(sx.stx_atime);
  out.ftLastWriteTime = time(sx.stx_mtime);
  std::uint64_t size = S_ISREG(mode) ? sx.stx_size : 0;
  out.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  out.nFileSizeLow = static_cast<DWORD>(size);
  out.cFileName = name;
  return true;
}

bool FindObject::Next(WIN32_FIND_DATA& out) {
  errno = 0;
  while (!dir && nextListed < listed.size()) {
    WIN32_FIND_DATA& entry = listed[nextListed++];
    if (Matches(entry.cFileName)) {
      out = std::move(entry);
      return true;
    }
  }
  if (!dir) return false;
  while (dotsLeft > 0) {
    const char* dot = dotsLeft == 2 ? "." : "..";
    --dotsLeft;
    if ((matchAll || files::WildcardMatch(pattern, dot)) && Fill(dot, out)) return true;
  }
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) return false;
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    if (Matches(name) && Fill(name, out)) return true;
  }
}

bool OpenHostFolder(const std::filesystem::path& host, FindObject& find) {
  int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return files::FailWith(err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND : files::FileError(err, host, true, true));
  }
  find.dir = ::fdopendir(fd);
  if (!find.dir) {
    ::close(fd);
    return files::FailWith(WinErrorFromErrno(errno));
  }
  find.dirFd = fd;
  find.folderPath = host.string();
  if (find.folderPath.empty() || find.folderPath.back() != '/') find.folderPath += '/';
  return true;
}

std::shared_ptr<FindObject> FindOf(HANDLE h) {
  auto f = std::dynamic_pointer_cast<FindObject>(kernel::ReferenceHandle(h, 0));
  if (!f) SetLastError(ERROR_INVALID_HANDLE);
  return f;
}

}  // namespace

HANDLE FindFirstFileEx(std::string_view fileName, FINDEX_INFO_LEVELS infoLevel, WIN32_FIND_DATA* findFileData,
                       FINDEX_SEARCH_OPS searchOp, DWORD additionalFlags) {
  // FindExSearchLimitToDirectories is a hint Windows' own file systems ignore: callers check
  // FILE_ATTRIBUTE_DIRECTORY themselves, so files are listed too.
  if (!findFileData || (infoLevel != FindExInfoStandard && infoLevel != FindExInfoBasic) ||
      (searchOp != FindExSearchNameMatch && searchOp != FindExSearchLimitToDirectories)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string path = NormalizeWinPath(StripLongPathPrefix(fileName));
  std::size_t slash = path.rfind('\\');
  std::string pattern = slash == std::string::npos ? std::string() : path.substr(slash + 1);
  std::string folder = slash == std::string::npos ? path : path.substr(0, slash + 1);
  if (pattern.empty() || std::string_view(fileName).ends_with('\\') || std::string_view(fileName).ends_with('/')) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  files::ResolvedPath where;
  if (!files::ResolveFilePath(folder, where)) return INVALID_HANDLE_VALUE;
  auto find = std::make_shared<FindObject>();
  if (where.kind == files::ResolvedPath::Kind::ImageVolume) {
    if (DWORD rc = files::ListImageFolder(where, find->listed)) {
      SetLastError(rc);
      return INVALID_HANDLE_VALUE;
    }
  } else if (!OpenHostFolder(where.host, *find)) {
    return INVALID_HANDLE_VALUE;
  }
  find->caseSensitive = (additionalFlags & FIND_FIRST_EX_CASE_SENSITIVE) != 0;
  find->matchAll = pattern == "*" || pattern == "*.*";
  find->pattern = find->caseSensitive ? pattern : UpcaseName(pattern);
  find->dotsLeft = find->dir && folder.size() > 3 ? 2 : 0;  // a drive's root has no "." or ".."
  if (!find->Next(*findFileData)) {
    SetLastError(errno ? WinErrorFromErrno(errno) : ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  return kernel::InsertHandle(std::move(find), 0);
}

HANDLE FindFirstFile(std::string_view fileName, WIN32_FIND_DATA* findFileData) {
  return FindFirstFileEx(fileName, FindExInfoStandard, findFileData, FindExSearchNameMatch, 0);
}

bool FindNextFile(HANDLE findFile, WIN32_FIND_DATA* findFileData) {
  auto find = FindOf(findFile);
  if (!find) return false;
  if (!findFileData) return files::FailWith(ERROR_INVALID_PARAMETER);
  std::lock_guard lock(find->mutex);
  if (find->Next(*findFileData)) return true;
  return files::FailWith(errno ? WinErrorFromErrno(errno) : ERROR_NO_MORE_FILES);
}

bool FindClose(HANDLE findFile) {
  if (!FindOf(findFile)) return false;
  return CloseHandle(findFile);
}

}  // namespace win
