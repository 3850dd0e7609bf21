// Host code: file handles over host files, with share modes held by locks on the files themselves.
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/core/HostCalls.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/files/FilesInternal.h"
#include "Platform/kernel/Handles.h"
#include "Platform/pipes/Pipes.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/security/AccessCheck.h"
#include "Platform/security/Token.h"
#include "Platform/storage/Storage.h"
#include "Platform/storage/VolumeTableScope.h"

namespace fs = std::filesystem;

namespace win {
namespace files {

// ---------------------------------------------------------------- names and errors

// "\\?\Volume{...}\rest" names a file by its volume rather than by a letter: it is reached
// through the first place that volume is mounted. Any other path comes back as it was.
bool ThroughMountPoint(std::string_view winPath, std::string& out) {
  constexpr std::string_view kPrefix = "\\\\?\\Volume{";
  if (winPath.size() < kPrefix.size() || !NamesEqual(winPath.substr(0, kPrefix.size()), kPrefix)) {
    out.assign(winPath);
    return true;
  }
  std::size_t const close = winPath.find('}', kPrefix.size());
  if (close == std::string_view::npos) {
    out.assign(winPath);
    return FailWith(ERROR_PATH_NOT_FOUND);
  }
  std::string_view rest = winPath.substr(close + 1);
  bool const slash = !rest.empty() && rest.front() == '\\';
  if (slash) rest.remove_prefix(1);
  // Every open by volume name comes here (the defragmentation engine's, once a file): only the
  // first name is wanted, not the list of them in UTF-16 lengths.
  std::string first;
  bool const named = slash ? storage::FirstVolumePathName(winPath.substr(0, close + 2), first)
                           : storage::FirstVolumePathName(std::string(winPath.substr(0, close + 1)) + "\\", first);
  if (!named || first.empty()) {
    out.assign(winPath);
    // A volume mounted nowhere has no path this machine can follow.
    return named ? FailWith(ERROR_PATH_NOT_FOUND) : false;
  }
  out = std::move(first);
  out.append(rest);
  return true;
}

bool ResolveFilePath(std::string_view winPath, ResolvedPath& out) {
  // The image volumes' mount points and the host mapping below both ask for the drive table, an
  // open by volume name and the image volume under the path for the volume table.
  DriveTableScope oneTable;
  storage::VolumeTableScope oneVolumeTable;
  std::string byMount;
  if (!ThroughMountPoint(winPath, byMount)) return false;
  std::string p = NormalizeWinPath(StripLongPathPrefix(byMount));
  // An image volume (a letter or a folder it is mounted in) before the drive table: a mount
  // folder on C: hides what the host has there, as on Windows.
  if (GetPathKind(p) == PathKind::DriveAbsolute) {
    std::shared_ptr<const storage::VolumeFiles> volume;
    std::string inside;
    if (storage::ImageVolumeForPath(p, volume, inside)) {
      if (!volume) return false;
      out.kind = ResolvedPath::Kind::ImageVolume;
      out.volume = std::move(volume);
      out.inner = std::move(inside);
      return true;
    }
  }
  if (GetPathKind(p) == PathKind::Unc) {
    // A computer's administrative share: its drive C, for administrators only.
    std::filesystem::path onShare;
    DWORD const e = machine::HostPathFromAdminShare(p, &onShare);
    if (e == ERROR_SUCCESS && !IsUserAnAdmin()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    if (e != ERROR_SUCCESS) {
      SetLastError(e);
      return false;
    }
    out.kind = ResolvedPath::Kind::Host;
    out.host = std::move(onShare);
    return true;
  }
  auto host = HostPathFromWinPath(p);
  if (!host) return false;
  out.kind = ResolvedPath::Kind::Host;
  out.host = std::move(*host);
  return true;
}

DWORD MissingError(const fs::path& path) {
  // The nearest folder on the way that is there says which: the name itself missing, or a folder
  // before it. A name is matched without regard to case by listing its folder; in a folder this
  // account may pass through but not list, a name written in another case than on disk is not
  // seen, so what looks missing there may well be there: that cannot be told, and is refused.
  struct stat st{};
  fs::path folder = path.parent_path();
  bool direct = true;
  for (int depth = 0; !folder.empty() && depth < 4096; ++depth) {
    if (::stat(folder.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
      if (::faccessat(AT_FDCWD, folder.c_str(), R_OK, AT_EACCESS) != 0 && errno == EACCES) return ERROR_ACCESS_DENIED;
      return direct ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    }
    if (errno != ENOENT || folder == folder.parent_path()) break;
    folder = folder.parent_path();
    direct = false;
  }
  return direct && folder.empty() ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

DWORD FileError(int err, const fs::path& path, bool folder, bool noFollow) {
  switch (err) {
    case ENOENT: return MissingError(path);
    case EEXIST: return folder ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
    case ELOOP: return noFollow ? ERROR_ACCESS_DENIED : ERROR_CANT_RESOLVE_FILENAME;
    default: return WinErrorFromErrno(err);
  }
}

bool OthersWriteFolderOf(const fs::path& path) {
  struct stat st{};
  if (::stat(path.parent_path().c_str(), &st) != 0) return false;
  // A sticky folder counts too: another account may have planted the name before we came.
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_uid != ::geteuid();
}

FILETIME FileTimeOf(const struct timespec& ts) {
  return FileTimeFromUnixSeconds(ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec));
}

struct timespec TimespecOf(const FILETIME* ft) {
  struct timespec ts{0, UTIME_OMIT};
  if (!ft || FileTimeToUInt64(*ft) == 0) return ts;
  std::uint64_t v = FileTimeToUInt64(*ft);
  std::int64_t ticks = static_cast<std::int64_t>(v) - static_cast<std::int64_t>(kFileTimeUnixEpoch);
  std::int64_t sec = ticks / 10000000;
  std::int64_t rest = ticks % 10000000;
  if (rest < 0) {
    rest += 10000000;
    --sec;
  }
  ts.tv_sec = sec;
  ts.tv_nsec = rest * 100;
  return ts;
}

FILETIME CreationTimeOf(int fd, const char* path, const struct stat& st) {
  struct statx sx{};
  int rc = fd >= 0 ? ::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx)
                   : ::statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx);
  if (rc == 0 && (sx.stx_mask & STATX_BTIME))
    return FileTimeFromUnixSeconds(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  return FileTimeOf(st.st_ctim);  // the host keeps no birth time here
}

// ---------------------------------------------------------------- share modes

namespace {

// Share modes are byte locks (open-file-description locks, so per handle and across processes)
// far beyond any data of the file: for each access kind one byte that a handle with that access
// holds and one that a handle denying it holds. A new handle takes its bytes first and then
// looks for a conflicting holder; two racing opens may then both fail, but never both succeed.
// The locks are advisory, touch no data, and go with the descriptor, so a process that dies
// leaves nothing behind.
constexpr off_t kShareBase = off_t(1) << 62;
constexpr int kKinds = 3;  // read, write, delete

unsigned AccessKinds(ACCESS_MASK access) {
  unsigned kinds = 0;
  if (access & (FILE_READ_DATA | FILE_EXECUTE)) kinds |= 1u;
  if (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) kinds |= 2u;
  if (access & DELETE) kinds |= 4u;
  return kinds;
}

bool LockByte(int fd, short type, off_t at, int cmd, struct flock* out = nullptr) {
  struct flock l{};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = at;
  l.l_len = 1;
  int rc;
  do rc = ::fcntl(fd, cmd, &l);
  while (rc != 0 && errno == EINTR);
  if (out) *out = l;
  return rc == 0;
}

bool HeldByAnother(int fd, off_t at) {
  struct flock l{};
  if (!LockByte(fd, F_WRLCK, at, F_OFD_GETLK, &l)) return false;
  return l.l_type != F_UNLCK;
}

void DropShareLocks(int fd) {
  struct flock l{};
  l.l_type = F_UNLCK;
  l.l_whence = SEEK_SET;
  l.l_start = kShareBase;
  l.l_len = 2 * kKinds;
  ::fcntl(fd, F_OFD_SETLK, &l);
}

}  // namespace

DWORD TakeShareLocks(int lockFd, ACCESS_MASK access, DWORD shareMode) {
  unsigned kinds = AccessKinds(access);
  if (kinds == 0 || lockFd < 0) return ERROR_SUCCESS;  // opens without data access take no part, as on Windows
  unsigned denied = ~shareMode & 7u;
  for (int k = 0; k < kKinds; ++k) {
    if ((kinds >> k) & 1u) LockByte(lockFd, F_RDLCK, kShareBase + k, F_OFD_SETLK);
    if ((denied >> k) & 1u) LockByte(lockFd, F_RDLCK, kShareBase + kKinds + k, F_OFD_SETLK);
  }
  for (int k = 0; k < kKinds; ++k) {
    bool conflict = (((kinds >> k) & 1u) && HeldByAnother(lockFd, kShareBase + kKinds + k)) ||
                    (((denied >> k) & 1u) && HeldByAnother(lockFd, kShareBase + k));
    if (conflict) {
      DropShareLocks(lockFd);
      return ERROR_SHARING_VIOLATION;
    }
  }
  return ERROR_SUCCESS;
}

DWORD CheckDeleteAllowed(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ERROR_SUCCESS;  // a link or an unreadable file: nothing of ours holds it
  DWORD rc = TakeShareLocks(fd, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ::close(fd);
  return rc;
}

// ---------------------------------------------------------------- file objects

FileObject::~FileObject() {
  auto& calls = host::Calls();
  if (deleteOnClose) {
    if (isFolder) calls.rmdir(hostPath.c_str());
    else calls.unlink(hostPath.c_str());
  }
  if (lockFd >= 0 && lockFd != fd) ::close(lockFd);
  if (fd >= 0) calls.close(fd);
}

bool FileObject::ImageVolumeFile(std::shared_ptr<const storage::VolumeFiles>& volume, storage::VolumeFileEntry& entry,
                                 std::string& stream) const {
  if (!image) return false;
  volume = image->volume;
  entry = image->entry;
  stream = image->stream;
  return true;
}

std::shared_ptr<FileObject> FileOf(HANDLE h) {
  return std::static_pointer_cast<FileObject>(kernel::ReferenceHandle(h, 0, kernel::ObjectType::File));
}

}  // namespace files

// ---------------------------------------------------------------- CreateFile

namespace {

using files::FileObject;

bool IsDevicePath(std::string_view name) {
  PathKind kind = GetPathKind(name);
  if (kind == PathKind::LocalDevice) return true;
  if (kind != PathKind::RootLocalDevice) return false;
  // \\?\C:\x and \\?\Volume{...}\x are file names; \\?\C: and \\?\Volume{...} name volumes.
  if (name.size() > 6 && name[5] == ':') return false;
  std::size_t const close = name.find('}');
  return close == std::string_view::npos || close + 1 == name.size();
}

ACCESS_MASK MapFileGeneric(ACCESS_MASK access) {
  MapGenericMask(&access, GENERIC_MAPPING{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS});
  return access;
}


HANDLE OpenHostFile(const fs::path& path, ACCESS_MASK access, DWORD share, DWORD disposition, DWORD flags) {
  bool const noFollow = files::OthersWriteFolderOf(path) || (flags & FILE_FLAG_OPEN_REPARSE_POINT);
  bool const wantsWrite = (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
  bool const wantsRead = (access & (FILE_READ_DATA | FILE_EXECUTE)) != 0;
  if (disposition == TRUNCATE_EXISTING && !(access & FILE_WRITE_DATA)) return FailHandleWith(ERROR_INVALID_PARAMETER);

  int const common = O_CLOEXEC | O_NONBLOCK | (noFollow ? O_NOFOLLOW : 0);
  auto& calls = host::Calls();
  bool created = false;
  int fd = -1;
  if (disposition == CREATE_NEW || disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) {
    // O_EXCL first: a name that exists is then opened without O_CREAT, so nothing planted is
    // followed into being created.
    fd = calls.open(path.c_str(), common | O_CREAT | O_EXCL | O_RDWR, 0666);
    created = fd >= 0;
    if (fd < 0 && (errno != EEXIST || disposition == CREATE_NEW)) {
      struct stat st{};
      bool folder = errno == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      return FailHandleWith(folder && disposition == CREATE_NEW ? ERROR_FILE_EXISTS
                                                      : files::FileError(errno, path, false, noFollow));
    }
  }
  bool folder = false;
  if (fd < 0) {
    int mode = wantsWrite || disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING ? O_RDWR : O_RDONLY;
    fd = calls.open(path.c_str(), common | mode, 0);
    if (fd < 0 && errno == EACCES && mode == O_RDWR && !wantsRead) fd = calls.open(path.c_str(), common | O_WRONLY, 0);
    if (fd < 0 && errno == EISDIR) fd = calls.open(path.c_str(), common | O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0 && errno == EACCES && !wantsRead && !wantsWrite) fd = calls.open(path.c_str(), common | O_PATH, 0);
    if (fd < 0) return FailHandleWith(files::FileError(errno, path, false, noFollow));
  }
  auto object = std::make_shared<FileObject>();
  object->fd = fd;
  object->hostPath = path.string();
  object->access = access;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return FailHandleWith(WinErrorFromErrno(errno));
  folder = S_ISDIR(st.st_mode);
  object->isFolder = folder;
  if (!folder && !S_ISREG(st.st_mode)) return FailHandleWith(ERROR_ACCESS_DENIED);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (folder) {
    if (!(flags & FILE_FLAG_BACKUP_SEMANTICS) || disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING)
      return FailHandleWith(ERROR_ACCESS_DENIED);
  } else {
    DWORD attributes = files::StoredAttributes(fd, nullptr, st.st_mode);
    if (!created && (attributes & FILE_ATTRIBUTE_READONLY) &&
        (wantsWrite || (access & DELETE) || (flags & FILE_FLAG_DELETE_ON_CLOSE) || disposition == CREATE_ALWAYS ||
         disposition == TRUNCATE_EXISTING))
      return FailHandleWith(ERROR_ACCESS_DENIED);
    if (!created && disposition == CREATE_ALWAYS &&
        (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) & ~flags)
      return FailHandleWith(ERROR_ACCESS_DENIED);  // Windows will not drop hidden or system by overwriting
    int flagsNow = ::fcntl(fd, F_GETFL);
    object->lockFd = (flagsNow & O_ACCMODE) == O_WRONLY ? ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)
                                                        : fd;
    if (DWORD rc = files::TakeShareLocks(object->lockFd, access | ((flags & FILE_FLAG_DELETE_ON_CLOSE) ? DELETE : 0),
                                         share)) {
      object->deleteOnClose = false;
      if (created) calls.unlink(path.c_str());
      return FailHandleWith(rc);
    }
    if (!created && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) && calls.ftruncate(fd, 0) != 0)
      return FailHandleWith(WinErrorFromErrno(errno));
    if (created || disposition == CREATE_ALWAYS) {
      DWORD keep = flags & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                            FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
      files::StoreAttributes(fd, nullptr, st.st_mode, keep | FILE_ATTRIBUTE_ARCHIVE);  // best effort where no xattrs
    }
    if ((access & FILE_APPEND_DATA) && !(access & FILE_WRITE_DATA)) ::fcntl(fd, F_SETFL, flagsNow | O_APPEND);
  }
  object->deleteOnClose = (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0;
  HANDLE h = kernel::InsertHandle(object, access);
  bool existed = !created && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS);
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

}  // namespace

HANDLE CreateFile(std::string_view fileName, ACCESS_MASK desiredAccess, DWORD shareMode, DWORD creationDisposition,
                  DWORD flagsAndAttributes) {
  ACCESS_MASK access = MapFileGeneric(desiredAccess);
  if (pipes::IsPipePath(fileName)) return pipes::OpenPipeClient(fileName, access);
  if (IsDevicePath(fileName)) return storage::OpenVolumeHandle(fileName, desiredAccess, creationDisposition);
  if (creationDisposition < CREATE_NEW || creationDisposition > TRUNCATE_EXISTING) return FailHandleWith(ERROR_INVALID_PARAMETER);
  files::ResolvedPath where;
  if (!files::ResolveFilePath(fileName, where)) return INVALID_HANDLE_VALUE;
  if (where.kind == files::ResolvedPath::Kind::ImageVolume)
    return files::OpenImageFile(where, access, creationDisposition, flagsAndAttributes);
  return OpenHostFile(where.host, access, shareMode & 7u, creationDisposition, flagsAndAttributes);
}

// ---------------------------------------------------------------- data

namespace {

std::shared_ptr<FileObject> FileFor(HANDLE h, ACCESS_MASK anyOf) {
  auto f = files::FileOf(h);
  if (!f) return nullptr;
  if (anyOf && !(f->access & anyOf)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return f;
}

}  // namespace

bool ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead) {
  if (bytesRead) *bytesRead = 0;
  if (storage::IsVolumeHandle(file)) return storage::ReadVolumeHandle(file, buffer, bytesToRead, bytesRead);
  if (pipes::IsPipeHandle(file)) return pipes::ReadPipe(file, buffer, bytesToRead, bytesRead);
  auto f = FileFor(file, FILE_READ_DATA);
  if (!f) return false;
  if (f->isFolder) return FailWith(ERROR_INVALID_FUNCTION);
  if (f->image) {
    DWORD done = 0;
    DWORD rc = files::ReadImageFile(*f->image, buffer, bytesToRead, done);
    if (bytesRead) *bytesRead = done;
    return rc == ERROR_SUCCESS || FailWith(rc);
  }
  auto* p = static_cast<char*>(buffer);
  DWORD done = 0;
  while (done < bytesToRead) {
    ssize_t n = ::read(f->fd, p + done, bytesToRead - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FailWith(WinErrorFromErrno(errno));
    if (n == 0) break;  // the end: success with what was there, as Windows gives it
    done += static_cast<DWORD>(n);
  }
  if (bytesRead) *bytesRead = done;
  return true;
}

bool WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten) {
  if (bytesWritten) *bytesWritten = 0;
  if (pipes::IsPipeHandle(file)) return pipes::WritePipe(file, buffer, bytesToWrite, bytesWritten);
  if (storage::IsVolumeHandle(file)) return storage::WriteVolumeHandle(file, buffer, bytesToWrite, bytesWritten);
  auto f = FileFor(file, FILE_WRITE_DATA | FILE_APPEND_DATA);
  if (!f) return false;
  if (f->isFolder) return FailWith(ERROR_INVALID_FUNCTION);
  if (!host::WriteAll(f->fd, buffer, bytesToWrite)) return FailWith(WinErrorFromErrno(errno));
  if (bytesWritten) *bytesWritten = bytesToWrite;
  return true;
}

bool SetFilePointerEx(HANDLE file, LONGLONG distanceToMove, LONGLONG* newFilePointer, DWORD moveMethod) {
  if (storage::IsVolumeHandle(file)) return storage::SetVolumeHandlePointer(file, distanceToMove, newFilePointer, moveMethod);
  auto f = FileFor(file, 0);
  if (!f) return false;
  if (f->image) {
    LONGLONG at = 0;
    if (DWORD rc = files::SeekImageFile(*f->image, distanceToMove, moveMethod, at)) return FailWith(rc);
    if (newFilePointer) *newFilePointer = at;
    return true;
  }
  int whence = moveMethod == FILE_BEGIN ? SEEK_SET : moveMethod == FILE_CURRENT ? SEEK_CUR : moveMethod == FILE_END ? SEEK_END : -1;
  if (whence < 0) return FailWith(ERROR_INVALID_PARAMETER);
  off_t base = 0;
  if (whence == SEEK_CUR && (base = ::lseek(f->fd, 0, SEEK_CUR)) < 0) return FailWith(WinErrorFromErrno(errno));
  if (whence == SEEK_END) {
    struct stat st{};
    if (::fstat(f->fd, &st) != 0) return FailWith(WinErrorFromErrno(errno));
    base = st.st_size;
  }
  // Written so that no distance, however large, overflows: base is never negative.
  if (distanceToMove < 0 && distanceToMove < -static_cast<LONGLONG>(base)) return FailWith(ERROR_NEGATIVE_SEEK);
  off_t at = ::lseek(f->fd, distanceToMove, whence);
  if (at < 0) return FailWith(WinErrorFromErrno(errno));
  if (newFilePointer) *newFilePointer = at;
  return true;
}

bool SetEndOfFile(HANDLE file) {
  auto f = FileFor(file, FILE_WRITE_DATA);
  if (!f) return false;
  off_t at = ::lseek(f->fd, 0, SEEK_CUR);
  if (at < 0 || host::Calls().ftruncate(f->fd, at) != 0) return FailWith(WinErrorFromErrno(errno));
  return true;
}

bool FlushFileBuffers(HANDLE file) {
  if (pipes::IsPipeHandle(file)) return pipes::FlushPipe(file);
  if (storage::IsVolumeHandle(file)) return storage::FlushVolumeHandle(file);
  auto f = FileFor(file, FILE_WRITE_DATA | FILE_APPEND_DATA);
  if (!f) return false;
  if (host::Calls().fsync(f->fd) != 0) return FailWith(WinErrorFromErrno(errno));
  return true;
}

bool GetFileSizeEx(HANDLE file, LONGLONG* fileSize) {
  auto f = FileFor(file, 0);
  if (!f) return false;
  if (f->image) {
    if (fileSize) *fileSize = static_cast<LONGLONG>(files::ImageFileSize(*f->image));
    return true;
  }
  struct stat st{};
  if (::fstat(f->fd, &st) != 0) return FailWith(WinErrorFromErrno(errno));
  if (fileSize) *fileSize = f->isFolder ? 0 : st.st_size;
  return true;
}

bool GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
  auto f = FileFor(file, 0);
  if (!f) return false;
  struct stat st{};
  if (!info) return FailWith(ERROR_INVALID_PARAMETER);
  if (f->image) {
    files::ImageFileInformation(*f->image, *info);
    return true;
  }
  if (::fstat(f->fd, &st) != 0) return FailWith(WinErrorFromErrno(errno));
  info->dwFileAttributes = files::AttributesOf(f->fd, nullptr, st);
  info->ftCreationTime = files::CreationTimeOf(f->fd, nullptr, st);
  info->ftLastAccessTime = files::FileTimeOf(st.st_atim);
  info->ftLastWriteTime = files::FileTimeOf(st.st_mtim);
  info->dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
  std::uint64_t size = f->isFolder ? 0 : static_cast<std::uint64_t>(st.st_size);
  info->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  info->nFileSizeLow = static_cast<DWORD>(size);
  info->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
  info->nFileIndexHigh = static_cast<DWORD>(std::uint64_t(st.st_ino) >> 32);
  info->nFileIndexLow = static_cast<DWORD>(st.st_ino);
  return true;
}

bool GetFileTime(HANDLE file, FILETIME* creationTime, FILETIME* lastAccessTime, FILETIME* lastWriteTime) {
  auto f = FileFor(file, 0);
  if (!f) return false;
  if (f->image) {
    BY_HANDLE_FILE_INFORMATION info;
    files::ImageFileInformation(*f->image, info);
    if (creationTime) *creationTime = info.ftCreationTime;
    if (lastAccessTime) *lastAccessTime = info.ftLastAccessTime;
    if (lastWriteTime) *lastWriteTime = info.ftLastWriteTime;
    return true;
  }
  struct stat st{};
  if (::fstat(f->fd, &st) != 0) return FailWith(WinErrorFromErrno(errno));
  if (creationTime) *creationTime = files::CreationTimeOf(f->fd, nullptr, st);
  if (lastAccessTime) *lastAccessTime = files::FileTimeOf(st.st_atim);
  if (lastWriteTime) *lastWriteTime = files::FileTimeOf(st.st_mtim);
  return true;
}

bool SetFileTime(HANDLE file, const FILETIME* /*creationTime*/, const FILETIME* lastAccessTime,
                 const FILETIME* lastWriteTime) {
  auto f = FileFor(file, FILE_WRITE_ATTRIBUTES);
  if (!f) return false;
  // The host keeps no settable creation time; the one it has stays.
  struct timespec times[2] = {files::TimespecOf(lastAccessTime), files::TimespecOf(lastWriteTime)};
  if (::futimens(f->fd, times) != 0) return FailWith(WinErrorFromErrno(errno));
  return true;
}

}  // namespace win
