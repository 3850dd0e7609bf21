// Host code: folder listings (FindFirstFile) from the folder's descriptor, links never followed.
#include <cerrno>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <thread>
#include <utility>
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
// elsewhere through the folder's host path (`pathBuffer` holds it).
#ifndef SYS_getxattrat
#define SYS_getxattrat 464
#endif
struct XattrArgs {
  std::uint64_t value;
  std::uint32_t size;
  std::uint32_t flags;
};
std::atomic<bool> g_noGetxattrat{false};

long ReadDosAttrib(int dirFd, const std::string& folderPath, const char* name, char* value, std::size_t size,
                   std::string& pathBuffer) {
  if (!g_noGetxattrat.load(std::memory_order_relaxed)) {
    XattrArgs args{reinterpret_cast<std::uintptr_t>(value), static_cast<std::uint32_t>(size), 0};
    long n = ::syscall(SYS_getxattrat, dirFd, name, AT_SYMLINK_NOFOLLOW, "user.DOSATTRIB", &args, sizeof args);
    // A container's system-call filter may refuse a call it does not know with EPERM.
    if (n >= 0 || (errno != ENOSYS && errno != EPERM)) return n;
    g_noGetxattrat = true;
  }
  pathBuffer.assign(folderPath).append(name);
  return ::lgetxattr(pathBuffer.c_str(), "user.DOSATTRIB", value, size);
}

// What a listing reports of one name, apart from the name itself.
struct Found {
  DWORD attributes = 0;
  DWORD reserved0 = 0;
  FILETIME creation{}, access{}, write{};
  std::uint64_t size = 0;

  void CopyTo(const char* name, WIN32_FIND_DATA& out) const {
    out = WIN32_FIND_DATA{};
    out.dwFileAttributes = attributes;
    out.dwReserved0 = reserved0;
    out.ftCreationTime = creation;
    out.ftLastAccessTime = access;
    out.ftLastWriteTime = write;
    out.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    out.nFileSizeLow = static_cast<DWORD>(size);
    out.cFileName = name;
  }
};

// The DOS attributes listings have read, by inode: any change of an inode's user.DOSATTRIB (or
// mode) moves its change time, so while the change time is what it was, the stored attributes are
// too, and a listing needs one host call per name instead of two. Only attributes read well after
// their inode's last change are kept: a change made within the file system's timestamp
// granularity of the one before could leave the change time as it was. A shard is taken with a
// try-lock and never waited for: a busy one (or one a fork left taken) means a plain read.
class AttributeMemo {
 public:
  bool Find(const struct statx& sx, DWORD& attributes) {
    Shard& shard = ShardOf(sx);
    if (shard.busy.test_and_set(std::memory_order_acquire)) return false;
    auto it = shard.entries.find(KeyOf(sx));
    bool const found = it != shard.entries.end() && it->second.Matches(sx);
    if (found) attributes = it->second.attributes;
    shard.busy.clear(std::memory_order_release);
    return found;
  }

  void Keep(const struct statx& sx, DWORD attributes) {
    struct timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec - sx.stx_ctime.tv_sec < kSettledSeconds) return;
    Shard& shard = ShardOf(sx);
    if (shard.busy.test_and_set(std::memory_order_acquire)) return;
    if (shard.entries.size() >= kPerShard) shard.entries.clear();  // a bound, not a policy: listings refill it
    shard.entries.insert_or_assign(KeyOf(sx), Entry{sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec, sx.stx_mode, attributes});
    shard.busy.clear(std::memory_order_release);
  }

 private:
  static constexpr long kSettledSeconds = 2;
  static constexpr std::size_t kShards = 64;
  static constexpr std::size_t kPerShard = 1 << 14;  // about a million names in all

  struct Key {
    std::uint64_t device, inode;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const { return std::hash<std::uint64_t>()(k.inode * 0x9E3779B97F4A7C15ull ^ k.device); }
  };
  struct Entry {
    std::int64_t ctimeSeconds;
    std::uint32_t ctimeNanoseconds;
    std::uint32_t mode;
    DWORD attributes;
    bool Matches(const struct statx& sx) const {
      return ctimeSeconds == sx.stx_ctime.tv_sec && ctimeNanoseconds == sx.stx_ctime.tv_nsec && mode == sx.stx_mode;
    }
  };
  struct Shard {
    std::atomic_flag busy;
    std::unordered_map<Key, Entry, KeyHash> entries;
  };

  static Key KeyOf(const struct statx& sx) {
    return {(std::uint64_t{sx.stx_dev_major} << 32) | sx.stx_dev_minor, sx.stx_ino};
  }
  Shard& ShardOf(const struct statx& sx) { return shards_[KeyHash()(KeyOf(sx)) % kShards]; }

  Shard shards_[kShards];
};

// Never destroyed: helper threads may still describe names while the process exits.
AttributeMemo& Memo() {
  static auto* memo = new AttributeMemo;
  return *memo;
}

// False when the name is gone. One or two calls per entry, relative to the folder: statx (which
// gives the birth time with the rest) and, unless the memo has them, the read of user.DOSATTRIB;
// a link is never followed.
bool Describe(int dirFd, const std::string& folderPath, const char* name, std::string& pathBuffer, Found& out) {
  struct statx sx{};
  if (::statx(dirFd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
  unsigned const mode = sx.stx_mode;
  out = Found{};
  if (S_ISLNK(mode)) {
    struct stat target{};
    out.attributes = FILE_ATTRIBUTE_REPARSE_POINT;
    if (::fstatat(dirFd, name, &target, 0) == 0 && S_ISDIR(target.st_mode)) out.attributes |= FILE_ATTRIBUTE_DIRECTORY;
    out.reserved0 = IO_REPARSE_TAG_SYMLINK;
  } else {
    DWORD a = 0;
    if (!Memo().Find(sx, a)) {
      char value[64];
      long n = ReadDosAttrib(dirFd, folderPath, name, value, sizeof value, pathBuffer);
      a = files::ParseStoredAttributes(n > 0 ? value : nullptr, n, mode);
      // A read that failed for another reason than a missing value says nothing to keep.
      if (n > 0 || (n < 0 && errno == ENODATA)) Memo().Keep(sx, a);
    }
    if (S_ISDIR(mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
    out.attributes = a ? a : FILE_ATTRIBUTE_NORMAL;
  }
  auto time = [](const struct statx_timestamp& t) { return FileTimeFromUnixSeconds(t.tv_sec, t.tv_nsec); };
  out.creation = time((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime);
  out.access = time(sx.stx_atime);
  out.write = time(sx.stx_mtime);
  out.size = S_ISREG(mode) ? sx.stx_size : 0;
  return true;
}

// A folder's names, read whole when the listing starts (Windows' buffered listing is a snapshot
// too). For a large folder the helper threads describe names from the last one back, each taking
// the next name from a shared countdown, while the caller goes forward; so the host calls of one
// listing run on several cores, and the caller and the helpers meet once. The helpers share the
// snapshot with the handle: the folder's descriptor stays open until all let go, and a closed
// handle's remaining names are dropped.
struct Snapshot {
  ~Snapshot() {
    if (dir) ::closedir(dir);
  }
  const char* NameAt(std::size_t i) const { return names.data() + offsets[i]; }

  DIR* dir = nullptr;
  int dirFd = -1;
  std::string folderPath;
  std::vector<std::size_t> offsets;  // of each name in `names`
  std::string names;                 // each followed by its terminating zero
  int readError = 0;                 // errno of a folder read that stopped early, reported after the names read

  // Per name, whoever moves `state` from Free to Describing (the helper, or the caller when it
  // gets there first) makes the host calls; the helper publishes Described. Null when the caller
  // describes every name itself.
  enum : int { Free, Describing, Described };
  struct Slot {
    std::atomic<int> state{Free};
    bool present = false;  // false: the name was gone
    Found found;
  };
  std::unique_ptr<Slot[]> slots;
  // The names the helpers have not taken yet are those below this; each helper takes the
  // highest, so together they go from the last name back.
  std::atomic<std::ptrdiff_t> helpersBelow{0};
  pid_t helperPid = 0;  // a slot left Describing by the helper of another process (before a fork) is never finished
  std::atomic<bool> closed{false};
};

// Below this many names the hand-over to the helpers costs more than it saves.
constexpr std::size_t kHelpedMinEntries = 32;

// How many helper threads share a listing with its caller: the host calls of a name cost about
// as much as the caller's own work on it, so a few cores pay; more only wait on the folder.
unsigned HelperThreads() {
  unsigned const cores = std::thread::hardware_concurrency();
  return cores <= 2 ? 1 : std::min(cores - 1, 3u);
}

// The process's helper threads for listings ("listing-helper"), started on first use and again
// in the child of a fork (keyed by pid: a fork copies only the forking thread). Helpers left
// behind by a fork stay reachable through `previous_` and are never touched again.
class ListingHelper {
 public:
  ListingHelper(pid_t pid, ListingHelper* previous) : pid_(pid), previous_(previous) {}

  // False when no helper can run; the caller then describes every name itself.
  static bool Queue(const std::shared_ptr<Snapshot>& snapshot) {
    ListingHelper* helper = Current();
    if (!helper) return false;
    {
      std::lock_guard lock(helper->mutex_);
      // Every helper takes the listing; each then claims names from the shared countdown.
      for (unsigned i = 0; i < helper->threads_; ++i) helper->jobs_.push_back(snapshot);
    }
    helper->wake_.notify_all();
    return true;
  }

 private:
  static ListingHelper* Current() {
    static std::atomic<ListingHelper*> current{nullptr};
    pid_t const pid = ::getpid();
    ListingHelper* helper = current.load(std::memory_order_acquire);
    while (!helper || helper->pid_ != pid) {
      auto made = std::make_unique<ListingHelper>(pid, helper);
      if (!current.compare_exchange_strong(helper, made.get(), std::memory_order_acq_rel)) continue;
      helper = made.release();
      // The helper takes no signal: a process-directed one must reach the threads that wait
      // for it (a signalfd reader blocks it and counts on every other thread blocking it too).
      sigset_t all, previous;
      ::sigfillset(&all);
      ::pthread_sigmask(SIG_SETMASK, &all, &previous);
      unsigned const wanted = HelperThreads();
      for (unsigned i = 0; i < wanted; ++i) {
        try {
          std::thread thread([helper] { helper->Run(); });
          ::pthread_setname_np(thread.native_handle(), "listing-helper");
          thread.detach();
          ++helper->threads_;
        } catch (const std::system_error&) {
          break;
        }
      }
      ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    return helper->threads_ == 0 ? nullptr : helper;
  }

  [[noreturn]] void Run() {
    std::string pathBuffer;
    for (;;) {
      std::shared_ptr<Snapshot> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Where the caller has claimed a name it has passed every one before, so the first claim
      // that fails ends the job (for this helper; the others meet the caller as well).
      while (!job->closed.load(std::memory_order_relaxed)) {
        std::ptrdiff_t const i = job->helpersBelow.fetch_sub(1, std::memory_order_relaxed) - 1;
        if (i < 0) break;
        Snapshot::Slot& slot = job->slots[i];
        int expected = Snapshot::Free;
        if (!slot.state.compare_exchange_strong(expected, Snapshot::Describing, std::memory_order_acquire)) break;
        slot.present = Describe(job->dirFd, job->folderPath, job->NameAt(i), pathBuffer, slot.found);
        slot.state.store(Snapshot::Described, std::memory_order_release);
        slot.state.notify_all();
      }
    }
  }

  pid_t const pid_;
  [[maybe_unused]] ListingHelper* const previous_;
  std::atomic<unsigned> threads_{0};  // grows as they start; a listing queued meanwhile gets those running
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Snapshot>> jobs_;
};

// A search of a host folder reads it whole at its start; an image volume's folder comes listed whole
// from the storage area's readers, whose view stays as it was when the search began.
class FindObject final : public kernel::KernelObject {
 public:
  ~FindObject() override {
    if (dir) ::closedir(dir);
    if (snapshot_) snapshot_->closed = true;
  }
  kernel::ObjectType Type() const override { return kernel::ObjectType::Other; }

  std::mutex mutex;
  DIR* dir = nullptr;  // handed to the snapshot by the first Next
  std::vector<WIN32_FIND_DATA> listed;  // a folder of an image volume (dirFd is -1), listed whole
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
  void TakeSnapshot();
  bool Fill(std::size_t index, WIN32_FIND_DATA& out);
  bool Fill(const char* name, WIN32_FIND_DATA& out);
  std::shared_ptr<Snapshot> snapshot_;
  std::size_t next_ = 0;
  std::string pathBuffer_;
};

void FindObject::TakeSnapshot() {
  snapshot_ = std::make_shared<Snapshot>();
  Snapshot& s = *snapshot_;
  s.dir = std::exchange(dir, nullptr);
  s.dirFd = dirFd;
  s.folderPath = folderPath;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(s.dir);
    if (!e) {
      s.readError = errno;
      break;
    }
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    if (!Matches(name)) continue;
    s.offsets.push_back(s.names.size());
    s.names.append(name).push_back('\0');
  }
  if (s.offsets.size() < kHelpedMinEntries) return;
  s.slots = std::make_unique<Snapshot::Slot[]>(s.offsets.size());
  s.helpersBelow = static_cast<std::ptrdiff_t>(s.offsets.size());
  s.helperPid = ::getpid();
  if (!ListingHelper::Queue(snapshot_)) s.slots.reset();
}

bool FindObject::Fill(const char* name, WIN32_FIND_DATA& out) {
  Found found;
  if (!Describe(dirFd, folderPath, name, pathBuffer_, found)) return false;
  found.CopyTo(name, out);
  return true;
}

bool FindObject::Fill(std::size_t index, WIN32_FIND_DATA& out) {
  const char* name = snapshot_->NameAt(index);
  if (!snapshot_->slots) return Fill(name, out);
  Snapshot::Slot& slot = snapshot_->slots[index];
  int state = Snapshot::Free;
  if (slot.state.compare_exchange_strong(state, Snapshot::Describing, std::memory_order_acquire)) return Fill(name, out);
  while (state == Snapshot::Describing) {
    if (snapshot_->helperPid != ::getpid()) return Fill(name, out);
    slot.state.wait(Snapshot::Describing, std::memory_order_acquire);
    state = slot.state.load(std::memory_order_acquire);
  }
  if (!slot.present) return false;
  slot.found.CopyTo(name, out);
  return true;
}

bool FindObject::Next(WIN32_FIND_DATA& out) {
  errno = 0;
  if (dirFd < 0) {
    while (nextListed < listed.size()) {
      WIN32_FIND_DATA& entry = listed[nextListed++];
      if (Matches(entry.cFileName)) {
        out = std::move(entry);
        return true;
      }
    }
    return false;
  }
  if (!snapshot_) TakeSnapshot();
  while (dotsLeft > 0) {
    const char* dot = dotsLeft == 2 ? "." : "..";
    --dotsLeft;
    if ((matchAll || files::WildcardMatch(pattern, dot)) && Fill(dot, out)) return true;
  }
  while (next_ < snapshot_->offsets.size()) {
    if (Fill(next_++, out)) return true;
  }
  errno = snapshot_->readError;
  return false;
}

bool OpenHostFolder(const std::filesystem::path& host, FindObject& find) {
  int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return FailWith(err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND : files::FileError(err, host, true, true));
  }
  find.dir = ::fdopendir(fd);
  if (!find.dir) {
    ::close(fd);
    return FailWith(WinErrorFromErrno(errno));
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
  std::string byMount;
  if (!files::ThroughMountPoint(fileName, byMount)) return INVALID_HANDLE_VALUE;
  std::string path = NormalizeWinPath(StripLongPathPrefix(byMount));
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
  if (!findFileData) return FailWith(ERROR_INVALID_PARAMETER);
  std::lock_guard lock(find->mutex);
  if (find->Next(*findFileData)) return true;
  return FailWith(errno ? WinErrorFromErrno(errno) : ERROR_NO_MORE_FILES);
}

bool FindClose(HANDLE findFile) {
  if (!FindOf(findFile)) return false;
  return CloseHandle(findFile);
}

}  // namespace win
