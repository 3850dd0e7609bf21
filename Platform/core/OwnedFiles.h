#pragma once
// Opens and folders that hold the line between accounts.
//
// A process acting for one account must never be steered by another account into creating,
// truncating, following or writing a file of that account's choosing. Every open the machine
// makes in a folder another account can write goes through OpenOwnedFile: the last component is
// never followed, a created file is always new (O_EXCL), and an existing file is used only if it
// is a regular file with one link, owned by the account that should own it. Everything else is
// refused with EACCES (Windows error 5), before a byte is read or written.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "Platform/core/WinError.h"
#include "Platform/core/WinTypes.h"

namespace win {

// The account (host uid) of this process.
unsigned CurrentAccount();

// Opens `path` with host `flags` (O_RDONLY, O_RDWR, O_CREAT, O_TRUNC, O_APPEND ...). O_NOFOLLOW
// and O_CLOEXEC are always added. With O_CREAT a missing file is made with O_EXCL and given
// `mode` whatever the umask; an existing one must be owned by `owner`. Returns the descriptor,
// or -1 with errno set (EACCES when the file is not what it should be).
int OpenOwnedFile(const std::filesystem::path& path, int flags, unsigned mode, unsigned owner);

// Makes `folder` (one level) with exactly `mode`, whatever the umask, or checks an existing
// one: a real folder (not a link) owned by `owner`. A folder this process owns is given `mode`
// again if it differs. Returns ERROR_SUCCESS, ERROR_ACCESS_DENIED for a folder that is not what
// it should be, or the host error.
DWORD EnsureOwnedFolder(const std::filesystem::path& folder, unsigned mode, unsigned owner);

// Moves whatever is at `name` in the folder open as `parent` out of the way, without following
// a link: renamed, never over anything, to ".<name>.set-aside.<unique suffix>" beside it, where
// its owner finds it again. Only an account that may rename another's names in that folder (root,
// or the owner of a sticky folder) can move one it does not own. Returns 0 and sets `aside`, or
// -1 with errno.
int SetAsideAt(int parent, const std::string& name, std::string* aside = nullptr);

// For a name that is this process's account's own by convention in a folder others write
// (`Desktop/<SID>.tsv`, `UndoCenter/Files/<uid>`): OpenOwnedFile and EnsureOwnedFolder for the
// current account that first set aside (SetAsideAt) anything else found under the name (another
// account's file, a link, a folder where a file belongs or a file where a folder belongs, a
// FIFO), so nothing planted there stops or steers the account's work. An account that may not
// move the planted thing gets the plain call's answer.
int OpenOwnFileTakingName(const std::filesystem::path& path, int flags, unsigned mode);
DWORD EnsureOwnFolderTakingName(const std::filesystem::path& folder, unsigned mode);

// A lock only this process's account can take: `path` is opened (made 0600 when missing) with
// OpenOwnedFile for the current account. Another account cannot even open it, so it can never
// hold the lock. Returns the descriptor or -1 with errno set.
int OpenPrivateLockFile(const std::filesystem::path& path);

// A lock only this process's account can take, held while the object lives: the file is
// opened by OpenPrivateLockFile and locked with a blocking flock (closing drops it). Error() is
// ERROR_SUCCESS when the lock is held, else the Windows error (5 when the file is another
// account's or no plain file of one link).
class PrivateFileLock {
 public:
  enum Kind { Exclusive, Shared };
  explicit PrivateFileLock(const std::filesystem::path& path, Kind kind = Exclusive);
  ~PrivateFileLock();
  PrivateFileLock(PrivateFileLock&& other) noexcept;
  PrivateFileLock& operator=(PrivateFileLock&& other) noexcept;
  PrivateFileLock(const PrivateFileLock&) = delete;
  PrivateFileLock& operator=(const PrivateFileLock&) = delete;

  bool Held() const { return fd_ >= 0; }
  DWORD Error() const { return error_; }

 private:
  int fd_ = -1;
  DWORD error_ = ERROR_SUCCESS;
};

// Everything left to read on `fd` (reads retried on EINTR); nullopt with errno set on a read
// error, never part of the file as if it were all of it.
std::optional<std::string> ReadAllFromFd(int fd);

// True when the open descriptor is a regular file with one link owned by `owner`: the test
// OpenOwnedFile applies, for descriptors opened another way.
bool IsOwnedRegularFile(int fd, unsigned owner);
// An owned file that had its last name removed (replaced or deleted) after it was opened: not a
// planted link but a lost race, which the opener answers by opening the name again.
bool LostItsName(int fd, unsigned owner);

// True when host permission bits `mode` let accounts other than the owner add or remove names
// in a folder: group or world writable and not sticky.
bool OthersMayWrite(unsigned mode);

// Whether only `account` and root can change what `folder` names: every folder from the host's
// root down to it (links resolved once, then each part opened without following one) is a real
// folder of root or `account`, none above it may be written by others unless it is sticky (so
// the part below, which is root's or `account`'s, cannot be moved), and `folder` itself may be
// written by nobody else (with `stickyLast`, only when sticky: a folder to make a name in).
// ERROR_SUCCESS, ERROR_ACCESS_DENIED, or ERROR_PATH_NOT_FOUND when a part is missing.
DWORD CheckFolderHeldBy(const std::filesystem::path& folder, unsigned account, bool stickyLast = false);

// Bits nobody can guess, and from them a suffix for a temporary name of this process alone
// ("<pid>.<counter>.<random>"), so a name another account planted beforehand is never the one used.
std::uint64_t RandomBits();
std::string UniqueFileSuffix();

// Creates a new file "<target>.tmp.<unique suffix>" beside `target` for writing, never opening
// anything already there. With `exactMode` it gets `mode` whatever the umask (OpenOwnedFile);
// otherwise `mode` under the umask, as any new file. Returns the descriptor and sets `name`, or
// -1 with errno set (EEXIST when every name tried was taken).
int CreateFileBeside(const std::filesystem::path& target, unsigned mode, bool exactMode, std::string& name);

// A host descriptor closed with its holder.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();
  int release() {
    int const fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// The path of `name` inside the folder open as `folder` ("/proc/self/fd/<folder>/<name>"): a
// socket bound or reached through it is in the very folder that was checked.
std::string PathInOpenFolder(int folder, const std::string& name);
// The same path as a host socket address: fills `address` (a sockaddr_un of `size` bytes) and
// returns its length, 0 when the path does not fit.
unsigned SocketAddressInFolder(int folder, const std::string& name, void* address, std::size_t size);

// Blocking exclusive or shared flock, retried on EINTR. Returns 0 or -1 with errno.
int LockFileExclusive(int fd);
int LockFileShared(int fd);

}  // namespace win
