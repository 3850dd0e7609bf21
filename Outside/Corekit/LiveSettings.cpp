// Emulated store: the per-user live settings of the running system (see LiveSettings.h).
#include "Outside/Corekit/LiveSettings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "Outside/Corekit/UndoCenter.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/AtomicFile.h"
#include "Platform/core/MachineFolder.h"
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

// Serialises read-modify-write between processes.
class FolderLock {
 public:
  FolderLock() {
    UndoCenter::detail::EnsureSharedFolder(Folder());
    fd_ = ::open((Folder() / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (fd_ < 0) fd_ = ::open((Folder() / ".lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0) {
      ::fchmod(fd_, 0666);  // fails harmlessly for anyone but the file's owner
      ::flock(fd_, LOCK_EX);
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

// Malformed lines are skipped: a damaged store loses only those settings.
std::map<unsigned, int> Load(const std::string& sid) {
  std::map<unsigned, int> values;
  std::ifstream in(UserFile(sid));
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

win::DWORD Save(const std::string& sid, const std::map<unsigned, int>& values) {
  std::ostringstream out;
  for (auto [a, v] : values) out << a << '\t' << v << '\n';
  return win::ReplaceFileAtomically(UserFile(sid), out.str());
}

}  // namespace

bool Known(unsigned setAction) { return Find(setAction) != nullptr; }

std::optional<int> Stored(const std::string& userSid, unsigned setAction) {
  FolderLock lock;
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
  FolderLock lock;
  auto values = Load(userSid);
  if (value)
    values[setAction] = *value;
  else
    values.erase(setAction);
  return Save(userSid, values);
}

}  // namespace LiveSettings
