// Emulated store: the per-account URL cache in <machine>/wininet/<uid>/ (index and files).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>

#include "Platform/core/AtomicFile.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/core/OwnedFiles.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/wininet/WinInet.h"

namespace fs = std::filesystem;

namespace win {
namespace {

constexpr const char* kIndexFile = "index.tsv";
constexpr const char* kLockFile = "index.lock";
constexpr DWORD kEntryRecordSize = 80;
constexpr std::size_t kMaxPath = 260;

struct Entry {
  std::string url;
  std::string file;  // the file's name inside the account's folder
  DWORD type = 0;
  FILETIME expire{}, modified{}, access{};
  std::vector<BYTE> header;
  std::string extension;
};

// This process's locks on entries, by URL.
std::mutex g_lockMutex;
std::map<std::string, int>& ProcessLocks() {
  static std::map<std::string, int> locks;
  return locks;
}

int LockCount(const std::string& url) {
  std::lock_guard lock(g_lockMutex);
  auto it = ProcessLocks().find(url);
  return it == ProcessLocks().end() ? 0 : it->second;
}

// The account's own folder, made when missing. Another account's folder, a link or a folder of
// the wrong owner in its place is refused.
std::optional<fs::path> AccountFolder() {
  unsigned const me = CurrentAccount();
  fs::path const machine = machine::Folder();
  fs::path const shared = machine / "wininet";
  struct stat mst {};
  if (::stat(machine.c_str(), &mst) != 0) {
    SetLastErrorFromErrno(errno);
    return std::nullopt;
  }
  unsigned const owner = static_cast<unsigned>(mst.st_uid);
  // Every account adds its own folder here; sticky, so no one removes or renames another's.
  if (owner == me) {
    if (DWORD e = EnsureOwnedFolder(shared, 01777, me)) {
      SetLastError(e);
      return std::nullopt;
    }
  } else {
    struct stat sst {};
    if (::lstat(shared.c_str(), &sst) != 0 || !S_ISDIR(sst.st_mode) || sst.st_uid != owner ||
        (sst.st_mode & S_ISVTX) == 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return std::nullopt;
    }
  }
  // The name is this account's; what another account put there first is set aside where this
  // account may move it (root may, in the sticky folder).
  fs::path const mine = shared / std::to_string(me);
  if (DWORD e = EnsureOwnFolderTakingName(mine, 0700)) {
    SetLastError(e);
    return std::nullopt;
  }
  return mine;
}

std::string FileTimeField(const FILETIME& ft) { return std::to_string(FileTimeToUInt64(ft)); }

std::optional<FILETIME> ParseFileTime(const std::string& text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Twenty digits can pass 64 bits: a damaged line, not a time that wraps round.
    if (v > (UINT64_MAX - std::uint64_t(c - '0')) / 10) return std::nullopt;
    v = v * 10 + std::uint64_t(c - '0');
  }
  return UInt64ToFileTime(v);
}

std::string HexOf(const std::vector<BYTE>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (BYTE b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::optional<std::vector<BYTE>> BytesOf(const std::string& hex) {
  if (hex.size() % 2) return std::nullopt;
  std::vector<BYTE> out;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<BYTE>(hi * 16 + lo));
  }
  return out;
}

// A file name the cache made itself: "c" and 16 hex digits, an optional ".<extension>".
bool IsCacheFileName(const std::string& name) {
  if (name.size() < 17 || name[0] != 'c') return false;
  for (std::size_t i = 1; i < 17; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  return name.size() == 17 || name[17] == '.';
}

// The account's index. Lines that do not parse are dropped (they can only be damage). A read error
// fails the call (last error set): part of the index taken for all of it would be written back
// without the rest.
bool ReadIndex(const fs::path& folder, std::vector<Entry>& entries) {
  entries.clear();
  int fd = OpenOwnedFile(folder / kIndexFile, O_RDONLY, 0600, CurrentAccount());
  if (fd < 0) return true;
  std::optional<std::string> const text = ReadAllFromFd(fd);
  int const err = errno;
  ::close(fd);
  if (!text) {
    SetLastErrorFromErrno(err);
    return false;
  }
  for (const std::string& line : SplitString(*text, '\n')) {
    auto fields = SplitString(line, '\t');
    if (fields.size() != 8) continue;
    std::vector<std::string> f;
    bool ok = true;
    for (auto& field : fields) {
      auto u = UnescapeTsvField(field);
      if (!u) ok = false;
      else f.push_back(*u);
    }
    if (!ok || !IsCacheFileName(f[1])) continue;
    auto expire = ParseFileTime(f[3]), modified = ParseFileTime(f[4]), access = ParseFileTime(f[5]);
    auto header = BytesOf(f[6]);
    if (!expire || !modified || !access || !header || f[2].empty() || f[2].size() > 10) continue;
    Entry e;
    e.url = f[0];
    e.file = f[1];
    e.type = static_cast<DWORD>(std::strtoul(f[2].c_str(), nullptr, 10));
    e.expire = *expire;
    e.modified = *modified;
    e.access = *access;
    e.header = std::move(*header);
    e.extension = f[7];
    entries.push_back(std::move(e));
  }
  return true;
}

DWORD WriteIndex(const fs::path& folder, const std::vector<Entry>& entries) {
  std::string text;
  for (const Entry& e : entries) {
    text += EscapeTsvField(e.url) + '\t' + e.file + '\t' + std::to_string(e.type) + '\t' +
            FileTimeField(e.expire) + '\t' + FileTimeField(e.modified) + '\t' + FileTimeField(e.access) + '\t' +
            HexOf(e.header) + '\t' + EscapeTsvField(e.extension) + '\n';
  }
  return ReplaceFileAtomically(folder / kIndexFile, text, 0600);
}

// The account's folder, locked against the account's other processes while it lives.
struct Store {
  fs::path folder;
  std::optional<PrivateFileLock> lock;
  bool Open() {
    auto f = AccountFolder();
    if (!f) return false;
    folder = *f;
    lock.emplace(folder / kLockFile);
    if (!lock->Held()) {
      SetLastError(lock->Error());
      return false;
    }
    return true;
  }
};

std::string SafeExtension(std::string_view extension) {
  if (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  if (extension.empty() || extension.size() > 8) return {};
  for (char c : extension)
    if (!std::isalnum(static_cast<unsigned char>(c))) return {};
  return std::string(extension);
}

void RemoveCacheFile(const fs::path& folder, const std::string& name) {
  if (IsCacheFileName(name)) ::unlink((folder / name).c_str());
}

DWORD EntrySize(const Entry& e, const std::string& winPath) {
  return static_cast<DWORD>(kEntryRecordSize + e.url.size() + 1 + winPath.size() + 1 + e.header.size() +
                            e.extension.size() + 1);
}

}  // namespace

bool CreateUrlCacheEntryA(std::string_view url, DWORD, std::string_view extension, std::string& fileName, DWORD) {
  if (url.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  Store store;
  if (!store.Open()) return false;
  std::string const ext = SafeExtension(extension);
  for (int attempt = 0; attempt < 16; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "c%016llx", static_cast<unsigned long long>(RandomBits()));
    std::string file = name;
    if (!ext.empty()) file += "." + ext;
    fs::path host = store.folder / file;
    int fd = OpenOwnedFile(host, O_WRONLY | O_CREAT, 0600, CurrentAccount());
    if (fd < 0) {
      if (errno == EEXIST) continue;
      SetLastErrorFromErrno(errno);
      return false;
    }
    ::close(fd);
    std::string winPath = WinPathFromHostPath(host);
    if (winPath.size() >= kMaxPath) {
      ::unlink(host.c_str());
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return false;
    }
    fileName = std::move(winPath);
    return true;
  }
  SetLastError(ERROR_FILE_EXISTS);
  return false;
}

bool CommitUrlCacheEntryA(std::string_view url, std::string_view localFileName, FILETIME expireTime,
                          FILETIME lastModifiedTime, DWORD cacheEntryType, const BYTE* headerInfo, DWORD headerSize,
                          std::string_view fileExtension, const char*) {
  if (url.empty() || (headerInfo == nullptr && headerSize != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  Store store;
  if (!store.Open()) return false;
  auto host = HostPathFromWinPath(localFileName);
  std::string const name = host ? host->filename().string() : std::string();
  struct stat st {};
  if (!host || host->parent_path() != store.folder || !IsCacheFileName(name) ||
      ::lstat(host->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != CurrentAccount()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  std::vector<Entry> entries;
  if (!ReadIndex(store.folder, entries)) return false;
  std::string const key(url);
  for (auto it = entries.begin(); it != entries.end();) {
    if (it->url == key) {
      if (it->file != name) RemoveCacheFile(store.folder, it->file);
      it = entries.erase(it);
    } else {
      ++it;
    }
  }
  Entry e;
  e.url = key;
  e.file = name;
  e.type = cacheEntryType;
  e.expire = expireTime;
  e.modified = lastModifiedTime;
  e.access = GetSystemTimeAsFileTime();
  if (headerInfo) e.header.assign(headerInfo, headerInfo + headerSize);
  e.extension = std::string(fileExtension);
  entries.push_back(std::move(e));
  if (DWORD err = WriteIndex(store.folder, entries)) {
    SetLastError(err);
    return false;
  }
  return true;
}

bool RetrieveUrlCacheEntryFileA(std::string_view url, INTERNET_CACHE_ENTRY_INFOA& info, DWORD* entrySize, DWORD) {
  if (entrySize == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  Store store;
  if (!store.Open()) return false;
  std::vector<Entry> entries;
  if (!ReadIndex(store.folder, entries)) return false;
  for (const Entry& e : entries) {
    if (e.url != url) continue;
    struct stat st {};
    fs::path host = store.folder / e.file;
    if (::lstat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) break;  // its file is gone
    std::string const winPath = WinPathFromHostPath(host);
    DWORD need = EntrySize(e, winPath);
    if (need > *entrySize) {
      *entrySize = need;
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return false;
    }
    *entrySize = need;
    info = {};
    info.SourceUrlName = e.url;
    info.LocalFileName = winPath;
    info.CacheEntryType = e.type;
    info.UseCount = static_cast<DWORD>(LockCount(e.url) + 1);
    info.SizeLow = static_cast<DWORD>(st.st_size & 0xFFFFFFFF);
    info.SizeHigh = static_cast<DWORD>(static_cast<std::uint64_t>(st.st_size) >> 32);
    info.LastModifiedTime = e.modified;
    info.ExpireTime = e.expire;
    info.LastAccessTime = e.access;
    info.HeaderInfo = e.header;
    info.FileExtension = e.extension;
    std::lock_guard lock(g_lockMutex);
    ++ProcessLocks()[e.url];
    return true;
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return false;
}

bool UnlockUrlCacheEntryFile(std::string_view url, DWORD) {
  std::lock_guard lock(g_lockMutex);
  auto it = ProcessLocks().find(std::string(url));
  if (it == ProcessLocks().end()) {
    SetLastError(ERROR_NOT_LOCKED);
    return false;
  }
  if (--it->second == 0) ProcessLocks().erase(it);
  return true;
}

bool DeleteUrlCacheEntry(std::string_view url) {
  Store store;
  if (!store.Open()) return false;
  std::string const key(url);
  if (LockCount(key) > 0) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return false;
  }
  std::vector<Entry> entries;
  if (!ReadIndex(store.folder, entries)) return false;
  bool found = false;
  for (auto it = entries.begin(); it != entries.end();) {
    if (it->url == key) {
      RemoveCacheFile(store.folder, it->file);
      it = entries.erase(it);
      found = true;
    } else {
      ++it;
    }
  }
  if (!found) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  if (DWORD err = WriteIndex(store.folder, entries)) {
    SetLastError(err);
    return false;
  }
  return true;
}

}  // namespace win
