// Corekit's file backups in the undo centre: a copy of each file a program deletes in a session,
// and each folder it removes, so reversing the session puts them back as they were.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Outside/Corekit/BackupInternal.h"
#include "Outside/Corekit/UndoCenter.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/HostCalls.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/core/OwnedFiles.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"

namespace fs = std::filesystem;

namespace Corekit::detail {

namespace {

constexpr std::size_t kPiece = 1 << 16;

// One account's copies: a folder of its own (0700) in the store every account adds to. What
// another account put under the name first is set aside, where this account may move it.
win::DWORD CopiesFolder(unsigned account, fs::path& folder) {
  const fs::path store = win::machine::Folder() / "UndoCenter" / "Files";
  if (win::DWORD rc = UndoCenter::detail::EnsureSharedFolder(store)) return rc;
  folder = store / std::to_string(account);
  return account == win::CurrentAccount() ? win::EnsureOwnFolderTakingName(folder, 0700)
                                          : win::EnsureOwnedFolder(folder, 0700, account);
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Add(const char* data, std::size_t size) { EVP_DigestUpdate(ctx_, data, size); }
  std::string Hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_, digest, &size);
    std::string out;
    char two[3];
    for (unsigned i = 0; i < size; ++i) {
      std::snprintf(two, sizeof two, "%02x", digest[i]);
      out += two;
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Copies what `in` holds to `out` through the machine's write path, hashing it; the copy is
// flushed before it counts.
win::DWORD CopyAndHash(int in, int out, std::string& hash) {
  Sha256 sha;
  std::string piece(kPiece, '\0');
  for (;;) {
    const ssize_t n = ::read(in, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return win::WinErrorFromErrno(errno);
    if (n == 0) break;
    sha.Add(piece.data(), static_cast<std::size_t>(n));
    if (!win::host::WriteAll(out, piece.data(), static_cast<std::size_t>(n))) return win::WinErrorFromErrno(errno);
  }
  if (win::host::Calls().fsync(out) != 0) return win::WinErrorFromErrno(errno);
  hash = sha.Hex();
  return win::ERROR_SUCCESS;
}

std::string Nanoseconds(const timespec& t) {
  return std::to_string(static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec);
}

// A decimal number that fits; anything else (a sign, other characters, too large) is refused.
bool ParseNumber(const std::string& text, long long& value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

timespec TimeOf(long long ns) { return {static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)}; }

bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos;
}

}  // namespace

bool BackupRecordValid(const UndoCenter::Record& r) {
  const auto& f = r.fields;
  long long n = 0;
  if (r.kind == "folder") return f.size() == 2 && win::GetPathKind(f[0]) == win::PathKind::DriveAbsolute && ParseNumber(f[1], n);
  // backup <path> <copy> <sha256> <attributes> <atime ns> <mtime ns> <mode> [replace]
  if (r.kind != "backup" || (f.size() != 7 && !(f.size() == 8 && f[7] == "replace")) || win::GetPathKind(f[0]) != win::PathKind::DriveAbsolute ||
      !IsPlainName(f[1]) || f[2].size() != 64)
    return false;
  for (std::size_t i = 3; i < 7; ++i)
    if (!ParseNumber(f[i], n)) return false;
  return true;
}

win::DWORD RestoreFolder(const std::vector<std::string>& f) {
  long long attributes = 0;
  ParseNumber(f[1], attributes);
  if (win::GetFileAttributes(f[0]) == win::INVALID_FILE_ATTRIBUTES && !win::CreateDirectory(f[0]))
    return win::GetLastError();
  return win::SetFileAttributes(f[0], static_cast<win::DWORD>(attributes)) ? win::ERROR_SUCCESS : win::GetLastError();
}

namespace {

// The copy a backup record names, from the copies of `account`.
win::DWORD OpenCopy(const std::vector<std::string>& f, unsigned account, win::UniqueFd& copy) {
  fs::path folder;
  if (win::DWORD rc = CopiesFolder(account, folder)) return rc;
  copy = win::UniqueFd(win::OpenOwnedFile(folder / f[1], O_RDONLY, 0, account));
  return copy.get() < 0 ? win::WinErrorFromErrno(errno) : win::ERROR_SUCCESS;
}

}  // namespace

win::DWORD CheckRestoreFile(const std::vector<std::string>& f, unsigned account) {
  win::UniqueFd copy;
  if (win::DWORD rc = OpenCopy(f, account, copy)) return rc;
  auto host = win::HostPathFromWinPath(win::NormalizeWinPath(f[0]));
  if (!host) return win::ERROR_PATH_NOT_FOUND;
  // A folder that is missing is one a folder record of the session makes again first.
  if (::faccessat(AT_FDCWD, host->parent_path().c_str(), W_OK | X_OK, AT_EACCESS) != 0 && errno != ENOENT)
    return win::WinErrorFromErrno(errno);
  return win::ERROR_SUCCESS;
}

win::DWORD RestoreFile(const std::vector<std::string>& f, unsigned account) {
  const std::string& path = f[0];
  // A file that was replaced, not deleted, is put back over what replaced it, atomically.
  const bool replace = f.size() == 8;
  if (!replace && win::GetFileAttributes(path) != win::INVALID_FILE_ATTRIBUTES) return win::ERROR_FILE_EXISTS;
  win::UniqueFd copy;
  if (win::DWORD rc = OpenCopy(f, account, copy)) return rc;
  const std::string norm = win::NormalizeWinPath(path);
  auto host = win::HostPathFromWinPath(norm);
  if (!host) return win::ERROR_PATH_NOT_FOUND;
  long long attributes = 0, atime = 0, mtime = 0, mode = 0;
  ParseNumber(f[3], attributes);
  ParseNumber(f[4], atime);
  ParseNumber(f[5], mtime);
  ParseNumber(f[6], mode);
  // Made new, never through a link; the bytes count only when they hash as they did.
  const fs::path made =
      replace ? host->parent_path() / ("." + host->filename().string() + ".restore-" + win::UniqueFileSuffix()) : *host;
  win::UniqueFd out(win::host::Calls().open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return win::WinErrorFromErrno(errno);
  std::string hash;
  win::DWORD rc = CopyAndHash(copy.get(), out.get(), hash);
  if (!rc && hash != f[2]) rc = win::ERROR_CRC;
  if (!rc && ::fchmod(out.get(), static_cast<mode_t>(mode & 07777)) != 0) rc = win::WinErrorFromErrno(errno);
  const timespec times[2] = {TimeOf(atime), TimeOf(mtime)};
  out = win::UniqueFd();
  if (!rc && replace && ::rename(made.c_str(), host->c_str()) != 0) rc = win::WinErrorFromErrno(errno);
  if (rc) {
    ::unlink(made.c_str());
    return rc;
  }
  if (!win::SetFileAttributes(norm, static_cast<win::DWORD>(attributes))) return win::GetLastError();
  // The times last: setting the attributes is a change of the file.
  if (::utimensat(AT_FDCWD, host->c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return win::WinErrorFromErrno(errno);
  return win::ERROR_SUCCESS;
}

}  // namespace Corekit::detail

namespace Zvregistry {

namespace {

bool KeepCopy(const std::string& path, bool replace) {
  const int session = CurrentBackupSessionId();
  if (session == 0 || !Backup_Running()) return win::FailWith(win::ERROR_INVALID_FUNCTION);
  const std::string norm = win::NormalizeWinPath(path);
  if (win::GetPathKind(norm) != win::PathKind::DriveAbsolute) return win::FailWith(win::ERROR_INVALID_NAME);
  const std::string key = (replace ? "replace:" : "backup:") + win::UpcaseName(norm);
  if (Corekit::detail::Recorded(key)) return true;  // the first copy holds the file as it was
  auto host = win::HostPathFromWinPath(norm);
  if (!host) return win::FailWith(win::ERROR_PATH_NOT_FOUND);
  const win::DWORD attributes = win::GetFileAttributes(norm);
  if (attributes == win::INVALID_FILE_ATTRIBUTES) return win::FailWith(win::GetLastError());
  win::UniqueFd in(::open(host->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (in.get() < 0) return win::FailWith(errno == ELOOP ? win::ERROR_ACCESS_DENIED : win::WinErrorFromErrno(errno));
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return win::FailWith(win::ERROR_ACCESS_DENIED);

  const unsigned account = win::CurrentAccount();
  fs::path folder;
  if (win::DWORD rc = Corekit::detail::CopiesFolder(account, folder)) return win::FailWith(rc);
  const std::string name = std::to_string(session) + "-" + win::UniqueFileSuffix();
  const fs::path copy = folder / name;
  int fd = win::OpenOwnedFile(copy, O_WRONLY | O_CREAT | O_EXCL, 0600, account);
  if (fd < 0) return win::FailWith(win::WinErrorFromErrno(errno));
  std::string hash;
  win::DWORD rc = Corekit::detail::CopyAndHash(in.get(), fd, hash);
  if (win::host::Calls().close(fd) != 0 && !rc) rc = win::WinErrorFromErrno(errno);
  if (!rc && win::host::Calls().fsyncFolder(folder.c_str()) != 0) rc = win::WinErrorFromErrno(errno);
  std::vector<std::string> fields = {norm, name, hash, std::to_string(attributes),
                                     Corekit::detail::Nanoseconds(st.st_atim), Corekit::detail::Nanoseconds(st.st_mtim),
                                     std::to_string(st.st_mode & 07777)};
  if (replace) fields.push_back("replace");
  if (!rc) rc = Corekit::detail::RecordOnce(key, UndoCenter::Record{"backup", std::move(fields)});
  if (rc) {
    ::unlink(copy.c_str());
    return win::FailWith(rc);
  }
  return true;
}

}  // namespace

bool BackupFile(const std::string& path) { return KeepCopy(path, false); }

bool BackupFileBeforeReplace(const std::string& path) { return KeepCopy(path, true); }

bool BackupFolderRemoval(const std::string& folder) {
  if (CurrentBackupSessionId() == 0 || !Backup_Running()) return win::FailWith(win::ERROR_INVALID_FUNCTION);
  const std::string norm = win::NormalizeWinPath(folder);
  const win::DWORD attributes = win::GetFileAttributes(norm);
  if (attributes == win::INVALID_FILE_ATTRIBUTES || !(attributes & win::FILE_ATTRIBUTE_DIRECTORY))
    return win::FailWith(win::ERROR_PATH_NOT_FOUND);
  const win::DWORD rc = Corekit::detail::RecordOnce(
      "folder:" + win::UpcaseName(norm), UndoCenter::Record{"folder", {norm, std::to_string(attributes)}});
  return rc ? win::FailWith(rc) : true;
}

bool WithdrawBackupFile(const std::string& path) {
  const std::string norm = win::NormalizeWinPath(path);
  UndoCenter::Record removed;
  const win::DWORD rc = Corekit::detail::Withdraw(
      "backup:" + win::UpcaseName(norm),
      [&norm](const UndoCenter::Record& r) {
        return r.kind == "backup" && r.fields.size() == 7 && win::NamesEqual(r.fields[0], norm);
      },
      removed);
  if (rc) return win::FailWith(rc);
  // Its copy goes with it; one left behind would only take room.
  fs::path folder;
  if (Corekit::detail::CopiesFolder(win::CurrentAccount(), folder) == win::ERROR_SUCCESS &&
      Corekit::detail::IsPlainName(removed.fields[1]))
    ::unlink((folder / removed.fields[1]).c_str());
  return true;
}

bool WithdrawFolderRemoval(const std::string& folder) {
  const std::string norm = win::NormalizeWinPath(folder);
  UndoCenter::Record removed;
  const win::DWORD rc = Corekit::detail::Withdraw(
      "folder:" + win::UpcaseName(norm),
      [&norm](const UndoCenter::Record& r) { return r.kind == "folder" && !r.fields.empty() && win::NamesEqual(r.fields[0], norm); },
      removed);
  return rc ? win::FailWith(rc) : true;
}

}  // namespace Zvregistry
