// Emulated store: the per-user live settings of the running system (see LiveSettings.h).
#include "Outside/Corekit/LiveSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <charconv>
#include <filesystem>
#include <map>
#include <sstream>

#include "Outside/Corekit/UndoCenter.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/AtomicFile.h"
#include "Platform/core/HostCalls.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/core/OwnedFiles.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/registry/MachineInfo.h"

namespace fs = std::filesystem;

namespace LiveSettings {

namespace {

struct Known_ {
  unsigned action;
  const char* key;
  const char* value;
  int defaultValue;
};
// The registry value behind each setting, as Windows reads it at logon.
constexpr Known_ kKnown[] = {
    {SPI_SETMENUSHOWDELAY, "Control Panel\\Desktop", "MenuShowDelay", 400},
};

const Known_* Find(unsigned action) {
  for (const auto& k : kKnown)
    if (k.action == action) return &k;
  return nullptr;
}

fs::path Folder() { return win::machine::Folder() / "LiveSettings"; }
fs::path UserFile(const std::string& sid) { return Folder() / (sid + ".tsv"); }

// Serialises this account's read-modify-write between its processes, on a lock no other account
// can ever hold: OpenPrivateLockFile makes it a file only this account can open. The machine's
// owner (LocalSystem on the machine every account shares) keeps it in run/, where only the owner
// writes; in the shared folder another account could take the name first and keep it. Any other
// account locks <its SID>.lock in the shared folder. LocalSystem does not take a user's lock when
// it puts a user's setting back: it would then wait on a lock the user holds as long as it likes;
// each rewrite is whole either way. Host code: a lock only one account can open is a file mode
// Windows would give through a security descriptor, which the machine's files do not keep.
class AccountLock {
 public:
  AccountLock() {
    if (UndoCenter::detail::EnsureSharedFolder(Folder()) != win::ERROR_SUCCESS) return;
    const unsigned me = win::CurrentAccount();
    fs::path file = Folder() / (win::machine::CurrentUserSid() + ".lock");
    struct stat st {};
    if (::stat(win::machine::Folder().c_str(), &st) == 0 && st.st_uid == me) {
      if (win::EnsureOwnedFolder(win::machine::RunFolder(), 0755, me) != win::ERROR_SUCCESS) return;
      file = win::machine::RunFolder() / "LiveSettings.lock";
    }
    fd_ = win::OpenPrivateLockFile(file);
    if (fd_ >= 0 && win::LockFileExclusive(fd_) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~AccountLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  AccountLock(const AccountLock&) = delete;
  AccountLock& operator=(const AccountLock&) = delete;
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Only the file the SID's own account owns counts: a link or a file another account put under
// that name is not read. Malformed lines are skipped: a damaged store loses only those settings.
// The owner is what Windows would read from the file's security descriptor, which the machine's
// files do not keep, so the open is the machine's owner-checked one rather than CreateFile.
std::map<unsigned, int> Load(const std::string& sid) {
  std::map<unsigned, int> values;
  auto owner = UndoCenter::detail::AccountOfSid(sid);
  if (!owner) return values;
  int fd = win::OpenOwnedFile(UserFile(sid), O_RDONLY | O_NONBLOCK, 0, *owner);
  if (fd < 0) return values;
  std::string text;
  // A file too large for a few settings is no store of ours: none of it counts.
  const bool read = UndoCenter::detail::ReadBoundedFile(fd, text) == win::ERROR_SUCCESS;
  win::host::Calls().close(fd);
  if (!read) return values;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto parts = win::SplitString(line, '\t');
    if (parts.size() != 2) continue;
    unsigned a = 0;
    int v = 0;
    auto r1 = std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), a);
    auto r2 = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), v);
    if (r1.ec != std::errc() || r2.ec != std::errc() || r1.ptr != parts[0].data() + parts[0].size() ||
        r2.ptr != parts[1].data() + parts[1].size())
      continue;
    values[a] = v;
  }
  return values;
}

// The new file is made by this process under a name of its own and renamed into place; when
// LocalSystem writes a user's settings it gives the file to that user, who can then go on
// changing them. Nobody else can swap the name in between: the folder is sticky and the file
// is this process's until then. Giving the file to its account is host code: Windows would set
// that owner through a security descriptor the machine's files do not keep.
win::DWORD Save(const std::string& sid, unsigned owner, const std::map<unsigned, int>& values) {
  std::ostringstream out;
  for (auto [a, v] : values) out << a << '\t' << v << '\n';
  if (win::DWORD rc = win::ReplaceFileAtomically(UserFile(sid), out.str())) return rc;
  if (owner != win::CurrentAccount() &&
      ::fchownat(AT_FDCWD, UserFile(sid).c_str(), owner, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) != 0)
    return win::WinErrorFromErrno(errno);
  return win::ERROR_SUCCESS;
}

}  // namespace

bool Known(unsigned setAction) { return Find(setAction) != nullptr; }

std::optional<int> Stored(const std::string& userSid, unsigned setAction) {
  // No lock: every change replaces the file whole, so a reader sees one whole version or the
  // other, and no account can keep a reader waiting.
  auto values = Load(userSid);
  auto it = values.find(setAction);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::optional<int> Get(unsigned setAction) {
  const Known_* k = Find(setAction);
  if (!k) return std::nullopt;
  if (auto v = Stored(win::machine::CurrentUserSid(), setAction)) return v;
  return Zvregistry::GetRegIntValue(win::HKEY_CURRENT_USER, k->key, k->value, k->defaultValue);
}

win::DWORD Set(unsigned setAction, int value) {
  return Restore(win::machine::CurrentUserSid(), setAction, value);
}

win::DWORD Restore(const std::string& userSid, unsigned setAction, std::optional<int> value) {
  if (userSid.empty() || userSid.find_first_of("/\\.") != std::string::npos) return win::ERROR_INVALID_PARAMETER;
  // An account changes its own settings; only LocalSystem changes another account's.
  auto owner = UndoCenter::detail::AccountOfSid(userSid);
  if (!owner || (*owner != win::CurrentAccount() && win::CurrentAccount() != 0)) return win::ERROR_ACCESS_DENIED;
  AccountLock lock;
  if (!lock.Held()) return win::ERROR_ACCESS_DENIED;
  auto values = Load(userSid);
  if (value)
    values[setAction] = *value;
  else
    values.erase(setAction);
  return Save(userSid, *owner, values);
}

}  // namespace LiveSettings
