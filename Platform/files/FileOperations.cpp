// Host code: folders, deletes, copies and moves of host files; links are removed, never followed.
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/core/HostCalls.h"
#include "Platform/core/OwnedFiles.h"
#include "Platform/core/Paths.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/files/FilesInternal.h"

namespace fs = std::filesystem;

namespace win {
namespace {

using files::ResolvedPath;

// A name of a folder drive for a call that changes it: image volumes are read-only.
bool ResolveWritable(std::string_view name, fs::path& host) {
  ResolvedPath where;
  if (!files::ResolveFilePath(name, where)) return false;
  if (where.kind == ResolvedPath::Kind::ImageVolume) return FailWith(ERROR_WRITE_PROTECT);
  host = std::move(where.host);
  return true;
}

// The same for a name that must exist; `st` describes it without following a link.
bool ResolveExisting(std::string_view name, fs::path& host, struct stat& st, bool folder) {
  if (!ResolveWritable(name, host)) return false;
  return ::lstat(host.c_str(), &st) == 0 || FailWith(files::FileError(errno, host, folder, true));
}

bool IsReadOnly(const fs::path& path, const struct stat& st) {
  return S_ISREG(st.st_mode) && (files::StoredAttributes(-1, path.c_str(), st.st_mode) & FILE_ATTRIBUTE_READONLY);
}

// ---------------------------------------------------------------- copies

struct CopyProgress {
  LPPROGRESS_ROUTINE routine = nullptr;
  void* data = nullptr;
  bool* cancel = nullptr;
};

constexpr std::size_t kCopyChunk = 16u << 20;

// What a copy reads: a host file's descriptor, or a handle of a file on an image volume.
struct CopySource {
  int fd = -1;
  HANDLE handle = nullptr;
  std::uint64_t size = 0;
  struct timespec times[2]{};  // last access, last write
  DWORD attributes = 0;
};

// Copies the data of `in` to `out` (both at offset 0), in the kernel where it can, else through
// a buffer; reports after each chunk. Returns a Windows error.
DWORD CopyData(const CopySource& in, int out, std::uint64_t total, CopyProgress& progress) {
  auto& calls = host::Calls();
  std::uint64_t done = 0;
  bool inKernel = in.fd >= 0;
  std::vector<char> buffer;
  for (;;) {
    if (progress.cancel && *progress.cancel) return ERROR_REQUEST_ABORTED;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunk, total > done ? total - done : kCopyChunk));
    long n = -1;
    if (inKernel) {
      n = calls.copyRange(in.fd, out, want);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) && done == 0) {
        inKernel = false;
        continue;
      }
    } else {
      if (buffer.empty()) buffer.resize(1u << 20);
      if (in.fd >= 0) {
        n = ::read(in.fd, buffer.data(), buffer.size());
      } else {
        DWORD got = 0;
        if (!ReadFile(in.handle, buffer.data(), static_cast<DWORD>(buffer.size()), &got)) return GetLastError();
        n = got;
      }
      if (n > 0 && !host::WriteAll(out, buffer.data(), static_cast<std::size_t>(n))) return WinErrorFromErrno(errno);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return WinErrorFromErrno(errno);
    done += static_cast<std::uint64_t>(n);
    if (progress.routine && (n > 0 || done == 0)) {
      DWORD answer = progress.routine(static_cast<LONGLONG>(std::max(total, done)), static_cast<LONGLONG>(done), progress.data);
      if (answer == PROGRESS_CANCEL || answer == PROGRESS_STOP) return ERROR_REQUEST_ABORTED;
      if (answer == PROGRESS_QUIET) progress.routine = nullptr;
    }
    if (n == 0) return ERROR_SUCCESS;
  }
}

// An existing file that a copy may replace: a plain file, neither read-only nor hidden, that no
// handle of the machine denies writing to. A link is replaced as itself, never followed.
DWORD CheckReplaceable(const fs::path& to) {
  int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno == ELOOP || errno == ENOENT ? ERROR_SUCCESS : WinErrorFromErrno(errno);
  struct stat st{};
  DWORD rc = ::fstat(fd, &st) == 0 ? ERROR_SUCCESS : WinErrorFromErrno(errno);
  if (rc == ERROR_SUCCESS &&
      (!S_ISREG(st.st_mode) ||
       (files::StoredAttributes(fd, nullptr, st.st_mode) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN))))
    rc = ERROR_ACCESS_DENIED;
  if (rc == ERROR_SUCCESS) rc = files::TakeShareLocks(fd, FILE_WRITE_DATA, 0);
  ::close(fd);
  return rc;
}

// The whole copy of one file: data, times and attributes (the copy is marked for backup).
//
// The copy is written under a new name of its own beside `to` and renamed onto `to` only when
// whole, so `to` never holds a part of it: a failure or a cancel leaves `to` as it was, and so
// does a crash (which may leave the stray temporary file). With `flush`, and always when a file
// is replaced, the copy reaches the disk before the rename and the folder is synced after it,
// so after a crash `to` reads its old content or the whole copy. A move passes `flush`, since
// its source goes next.
DWORD CopyInto(const CopySource& source, const fs::path& to, bool failIfExists, bool flush, CopyProgress progress) {
  struct stat existing{};
  bool const replacing = ::lstat(to.c_str(), &existing) == 0;
  if (replacing) {
    DWORD rc = failIfExists ? ERROR_FILE_EXISTS : S_ISDIR(existing.st_mode) ? ERROR_ACCESS_DENIED : CheckReplaceable(to);
    if (rc != ERROR_SUCCESS) return rc;
  }
  flush = flush || replacing;

  auto& calls = host::Calls();
  std::string tmp;
  int out = CreateFileBeside(to, 0666, false, tmp);
  if (out < 0) return errno == EISDIR ? ERROR_ACCESS_DENIED : files::FileError(errno, to, false, true);
  DWORD rc = CopyData(source, out, source.size, progress);
  if (rc == ERROR_SUCCESS && ::futimens(out, source.times) != 0) rc = WinErrorFromErrno(errno);
  if (rc == ERROR_SUCCESS) {
    struct stat dst{};
    ::fstat(out, &dst);
    DWORD arc = files::StoreAttributes(out, nullptr, dst.st_mode, source.attributes | FILE_ATTRIBUTE_ARCHIVE);
    if (arc != ERROR_NOT_SUPPORTED) rc = arc;  // without user attributes only read-only travels
  }
  if (rc == ERROR_SUCCESS && flush && calls.fsync(out) != 0) rc = WinErrorFromErrno(errno);
  if (calls.close(out) != 0 && rc == ERROR_SUCCESS) rc = WinErrorFromErrno(errno);
  if (rc == ERROR_SUCCESS) {
    // Without replace, a file that appeared meanwhile is kept, as an exclusive create keeps it.
    int const renamed =
        failIfExists ? calls.renameNoReplace(tmp.c_str(), to.c_str()) : calls.rename(tmp.c_str(), to.c_str());
    if (renamed != 0) rc = errno == EEXIST ? ERROR_FILE_EXISTS : files::FileError(errno, to, false, true);
  }
  if (rc != ERROR_SUCCESS) {
    calls.unlink(tmp.c_str());
    return rc;
  }
  // Should the folder's sync fail, the copy is there all the same; only its durability is in doubt.
  if (flush && calls.fsyncFolder(to.parent_path().c_str()) != 0) return WinErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

// A host file, under a read lock that lets nobody write it meanwhile.
DWORD CopyHostFile(const fs::path& from, const fs::path& to, bool failIfExists, bool flush, CopyProgress progress) {
  bool const noFollowFrom = files::OthersWriteFolderOf(from);
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (noFollowFrom ? O_NOFOLLOW : 0));
  if (in < 0) return files::FileError(errno, from, false, noFollowFrom);
  struct stat st{};
  DWORD rc = ::fstat(in, &st) == 0 ? ERROR_SUCCESS : WinErrorFromErrno(errno);
  if (rc == ERROR_SUCCESS && !S_ISREG(st.st_mode)) rc = ERROR_ACCESS_DENIED;
  if (rc == ERROR_SUCCESS) rc = files::TakeShareLocks(in, FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE);
  if (rc == ERROR_SUCCESS) {
    ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) & ~O_NONBLOCK);
    CopySource source{in, nullptr, static_cast<std::uint64_t>(st.st_size), {st.st_atim, st.st_mtim},
                      files::StoredAttributes(in, nullptr, st.st_mode)};
    rc = CopyInto(source, to, failIfExists, flush, progress);
  }
  ::close(in);
  return rc;
}

// A file of an image volume, read through its handle.
DWORD CopyImageFile(std::string_view from, const fs::path& to, bool failIfExists, CopyProgress progress) {
  HANDLE in = CreateFile(from, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  if (in == INVALID_HANDLE_VALUE) return GetLastError();
  BY_HANDLE_FILE_INFORMATION info;
  GetFileInformationByHandle(in, &info);
  CopySource source{-1, in, (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
                    {files::TimespecOf(&info.ftLastAccessTime), files::TimespecOf(&info.ftLastWriteTime)},
                    info.dwFileAttributes & ~DWORD(FILE_ATTRIBUTE_NORMAL)};
  DWORD rc = CopyInto(source, to, failIfExists, false, progress);
  CloseHandle(in);
  return rc;
}

}  // namespace

// ---------------------------------------------------------------- folders and deletes

bool CreateDirectory(std::string_view pathName) {
  fs::path host;
  if (!ResolveWritable(pathName, host)) return false;
  if (::mkdir(host.c_str(), 0777) != 0) {
    int err = errno;
    return FailWith(err == ENOENT ? ERROR_PATH_NOT_FOUND : files::FileError(err, host, true, true));
  }
  return true;
}

bool RemoveDirectory(std::string_view pathName) {
  fs::path host;
  struct stat st{};
  if (!ResolveExisting(pathName, host, st, true)) return false;
  auto& calls = host::Calls();
  if (S_ISLNK(st.st_mode)) {
    // A link to a folder is a folder reparse point to Windows: removed as the link, its target untouched.
    struct stat target{};
    if (::stat(host.c_str(), &target) == 0 && !S_ISDIR(target.st_mode)) return FailWith(ERROR_DIRECTORY);
    return calls.unlink(host.c_str()) == 0 || FailWith(files::FileError(errno, host, true, true));
  }
  if (!S_ISDIR(st.st_mode)) return FailWith(ERROR_DIRECTORY);
  if (calls.rmdir(host.c_str()) != 0) {
    int err = errno;
    return FailWith(err == EEXIST ? ERROR_DIR_NOT_EMPTY : files::FileError(err, host, true, true));
  }
  return true;
}

bool DeleteFile(std::string_view fileName) {
  fs::path host;
  struct stat st{};
  if (!ResolveExisting(fileName, host, st, false)) return false;
  if (S_ISDIR(st.st_mode) || IsReadOnly(host, st)) return FailWith(ERROR_ACCESS_DENIED);
  if (S_ISREG(st.st_mode)) {
    if (DWORD rc = files::CheckDeleteAllowed(host)) return FailWith(rc);
  }
  // unlink never follows a link: a link is removed as itself.
  if (host::Calls().unlink(host.c_str()) != 0) return FailWith(files::FileError(errno, host, false, true));
  return true;
}

// ---------------------------------------------------------------- copies and moves

bool CopyFile(std::string_view existingFileName, std::string_view newFileName, bool failIfExists) {
  return CopyFileEx(existingFileName, newFileName, nullptr, nullptr, nullptr, failIfExists ? COPY_FILE_FAIL_IF_EXISTS : 0);
}

bool CopyFileEx(std::string_view existingFileName, std::string_view newFileName, LPPROGRESS_ROUTINE progressRoutine,
                void* data, bool* cancel, DWORD copyFlags) {
  ResolvedPath from;
  if (!files::ResolveFilePath(existingFileName, from)) return false;
  fs::path to;
  if (!ResolveWritable(newFileName, to)) return false;
  bool const failIfExists = (copyFlags & COPY_FILE_FAIL_IF_EXISTS) != 0;
  CopyProgress const progress{progressRoutine, data, cancel};
  DWORD rc = from.kind == ResolvedPath::Kind::ImageVolume ? CopyImageFile(existingFileName, to, failIfExists, progress)
                                                          : CopyHostFile(from.host, to, failIfExists, false, progress);
  return rc == ERROR_SUCCESS || FailWith(rc);
}

bool MoveFileEx(std::string_view existingFileName, std::string_view newFileName, DWORD flags) {
  if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) return MoveFileOnRestart(existingFileName, newFileName, (flags & MOVEFILE_REPLACE_EXISTING) != 0);
  if (newFileName.empty()) return FailWith(ERROR_INVALID_PARAMETER);
  fs::path from, to;
  struct stat st{};
  if (!ResolveExisting(existingFileName, from, st, false) || !ResolveWritable(newFileName, to)) return false;
  bool const folder = S_ISDIR(st.st_mode);
  if (S_ISREG(st.st_mode)) {
    if (DWORD rc = files::CheckDeleteAllowed(from)) return FailWith(rc);
  }
  struct stat existing{};
  if (::lstat(to.c_str(), &existing) == 0 && !(st.st_dev == existing.st_dev && st.st_ino == existing.st_ino)) {
    if (!(flags & MOVEFILE_REPLACE_EXISTING)) return FailWith(ERROR_ALREADY_EXISTS);
    if (S_ISDIR(existing.st_mode) || IsReadOnly(to, existing)) return FailWith(ERROR_ACCESS_DENIED);
    if (S_ISREG(existing.st_mode)) {
      if (DWORD rc = files::CheckDeleteAllowed(to)) return FailWith(rc);
    }
  }
  std::string const fromName = NormalizeWinPath(StripLongPathPrefix(existingFileName));
  std::string const toName = NormalizeWinPath(StripLongPathPrefix(newFileName));
  bool const otherDrive = PathDriveLetter(fromName) != PathDriveLetter(toName);
  if (otherDrive && (!(flags & MOVEFILE_COPY_ALLOWED) || folder)) return FailWith(ERROR_NOT_SAME_DEVICE);

  auto& calls = host::Calls();
  bool const writeThrough = (flags & MOVEFILE_WRITE_THROUGH) != 0;
  if (calls.rename(from.c_str(), to.c_str()) == 0) {
    if (writeThrough) {
      if (calls.fsyncFolder(to.parent_path().c_str()) != 0) return FailWith(WinErrorFromErrno(errno));
      if (from.parent_path() != to.parent_path() && calls.fsyncFolder(from.parent_path().c_str()) != 0)
        return FailWith(WinErrorFromErrno(errno));
    }
    return true;
  }
  int err = errno;
  if (err != EXDEV) return FailWith(err == ENOENT ? files::MissingError(to) : files::FileError(err, to, folder, true));
  if (!(flags & MOVEFILE_COPY_ALLOWED) || folder || !S_ISREG(st.st_mode)) return FailWith(ERROR_NOT_SAME_DEVICE);
  // Another host file system: a copy, then the delete, as Windows moves across volumes. The
  // copy is on the disk under its new name before the source goes, write-through or not, so a
  // crash between the two leaves the file in both places rather than in neither.
  if (DWORD rc = CopyHostFile(from, to, !(flags & MOVEFILE_REPLACE_EXISTING), true, CopyProgress{})) return FailWith(rc);
  if (calls.unlink(from.c_str()) != 0) return FailWith(files::FileError(errno, from, false, true));
  if (writeThrough && calls.fsyncFolder(from.parent_path().c_str()) != 0) return FailWith(WinErrorFromErrno(errno));
  return true;
}

}  // namespace win
