// Host: named kernel objects as header files in run/kernel/<namespace>/ and System V shared
// memory, held with flock so that the name goes with its last holder, however that holder ends.
//
// Namespaces. `Global\` is run/kernel/Global, written by LocalSystem alone. `Local\` is per
// account, as a logon session's namespace is on Windows: run/kernel/Local/<uid>, made and written
// by that account alone (mode 0700) inside the sticky run/kernel/Local. Nobody reaches another
// account's Local\ names.
//
// Objects. A header file `<namespace>/<leaf>` (type, name, creator, descriptor, limits, and the
// id of the object's shared memory) is written once, under a temporary name, by the creator's
// account and renamed into place whole; it is 0644 when the descriptor admits others and 0600
// otherwise. The live state (and a mapping's memory) is a System V segment of the creator's,
// removed at once so that it goes with its last attacher, writable by others only where the
// descriptor lets every account change the state, and of a size nobody can change. A segment
// has one owner and one mode, so it opens to no account unless it opens to all: rights the
// descriptor gives some accounts only cannot be had, and those accounts are refused (5).
//
// Holding. Every holder keeps a shared flock on the header. A header on which an exclusive
// flock succeeds is held by nobody: the object is gone. Only the namespace's own account takes
// that namespace's lock (`.namespace.lock`, openable by that account alone), for its creates,
// opens and last closes, and removes a gone header; another account opening a Global\ object
// takes no lock of LocalSystem's: it opens the header, takes its shared flock without waiting,
// and checks that the header is still the one linked under the name. Its last close leaves the
// header behind, and LocalSystem finds it free and reuses the name later.
#include "Platform/kernel/NamedObjects.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "Platform/core/HostCalls.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/core/OwnedFiles.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"

namespace fs = std::filesystem;

namespace win::kernel {

namespace {

constexpr char kMagic[8] = {'Z', 'V', 'K', 'O', 'B', 'J', '3', 0};
constexpr std::size_t kNameMax = 1024;
constexpr std::size_t kDescriptorMax = 2048;
constexpr char kLockName[] = ".namespace.lock";

struct ObjectFileHeader {
  char magic[8];
  std::uint32_t type;
  std::uint32_t creatorUid;
  std::uint64_t mappingSize;
  std::uint64_t cookie;  // also in the segment: tells a reused segment id from the object's own
  std::int32_t segmentId;
  std::uint32_t kind;
  std::int32_t maximum;
  std::uint32_t nameLength;
  std::uint32_t descriptorLength;
  std::uint32_t reserved;
  char name[kNameMax];
  BYTE descriptor[kDescriptorMax];  // self-relative
};

// The first page of an object's segment.
struct SegmentPage {
  LiveState live;
  std::uint64_t cookie;
};
static_assert(sizeof(SegmentPage) <= NamedObject::kDataOffset);

std::recursive_mutex& ProcessMutex() {
  static auto* m = new std::recursive_mutex();
  return *m;
}
std::map<std::string, std::weak_ptr<NamedObject>>& Cache() {
  static auto* c = new std::map<std::string, std::weak_ptr<NamedObject>>();
  return *c;
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The namespace lock: an exclusive flock on the namespace's private lock file, held for one
// operation by the account that owns the namespace. No other account can open the file.
class NamespaceLock {
 public:
  explicit NamespaceLock(const std::string& lockPath) {
    if (!lockPath.empty()) lock_.emplace(lockPath);
  }
  bool Held() const { return lock_ && lock_->Held(); }

 private:
  std::optional<PrivateFileLock> lock_;
};

struct ParsedName {
  bool global = false;
  std::string leaf;     // the name inside its namespace
  std::string encoded;  // its file name
};

bool StartsWithNoCase(const std::string& s, std::string_view prefix) {
  return s.size() >= prefix.size() && NamesEqual(std::string_view(s).substr(0, prefix.size()), prefix);
}

std::string EncodeLeaf(const std::string& leaf) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : leaf) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
        c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  if (out.size() > 180) {  // keep file names short; the header holds the full name
    std::uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : leaf) h = (h ^ c) * 1099511628211ULL;
    char tail[20];
    std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(h));
    out = out.substr(0, 100) + tail;
  }
  // Never a hidden name, "." or "..": those are the namespace's own (its lock, new headers).
  if (out[0] == '.') out[0] = '%', out.insert(1, "2E");
  return out;
}

bool ParseName(const std::string& name, ParsedName& out) {
  std::string rest = name;
  if (StartsWithNoCase(rest, "Global\\")) {
    out.global = true;
    rest = rest.substr(7);
  } else if (StartsWithNoCase(rest, "Local\\")) {
    rest = rest.substr(6);
  }
  if (Utf8ToUtf16(name).size() > 260) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  if (rest.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  if (rest.find('\\') != std::string::npos) {  // no such object directory
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  out.leaf = rest;
  out.encoded = EncodeLeaf(rest);
  return true;
}

// --- namespace folders -----------------------------------------------------------------------

struct Namespace {
  Fd dir;
  std::string path;
  unsigned owner = 0;  // the one account that writes the folder
  bool mine = false;   // that account is this process's
};

// Opens the folder `name` under `parent` without following a link, and checks that it is a
// folder of `owner` (or of root, with `rootToo`) that others cannot write unless it is sticky.
// -1 with ENOENT when it is missing, EACCES when it is not what it should be.
int OpenCheckedFolder(int parent, const char* name, unsigned owner, bool rootToo) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) errno = EACCES;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || !(st.st_uid == owner || (rootToo && st.st_uid == 0)) ||
      OthersMayWrite(st.st_mode)) {
    ::close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

// Makes `name` under `parent` with exactly `mode` when it is missing; EEXIST is no error.
void MakeFolderAt(int parent, const char* name, mode_t mode) {
  if (::mkdirat(parent, name, mode) == 0) ::fchmodat(parent, name, mode, 0);
}

// Removes what another account planted, without following a link anywhere in it. Bounded: what
// its owner keeps adding meanwhile stays behind under its hidden name, out of everybody's way.
void RemoveTreeAt(int parent, const char* name, int depth) {
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(parent, name, 0);
    return;
  }
  if (depth < 16) {
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      if (DIR* d = ::fdopendir(fd)) {
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d)) {
          if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
          if (names.size() >= 4096) break;
        }
        for (auto const& n : names) RemoveTreeAt(::dirfd(d), n.c_str(), depth + 1);
        ::closedir(d);
      } else {
        ::close(fd);
      }
    }
  }
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

// LocalSystem takes its own Local\ folder back from whatever another account put under its name
// in the shared parent: a fresh folder of its own is swapped in for it in one step, and the
// planted thing is removed from where it lands.
bool ReclaimFolder(int parent, const std::string& name) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string const freshName = ".reclaim-" + UniqueFileSuffix();
    const char* fresh = freshName.c_str();
    if (::mkdirat(parent, fresh, 0700) != 0) continue;
    ::fchmodat(parent, fresh, 0700, 0);
    if (::renameat2(parent, fresh, parent, name.c_str(), RENAME_EXCHANGE) == 0) {
      RemoveTreeAt(parent, fresh, 0);
      return true;
    }
    if (errno == ENOENT && ::renameat2(parent, fresh, parent, name.c_str(), RENAME_NOREPLACE) == 0) return true;
    int const err = errno;
    ::unlinkat(parent, fresh, AT_REMOVEDIR);
    if (err != EINVAL && err != ENOENT && err != EEXIST) return false;
    if (err == EINVAL) {  // no exchange on this file system: move the planted thing aside first
      std::string aside;
      if (SetAsideAt(parent, name, &aside) == 0) RemoveTreeAt(parent, aside.c_str(), 0);
      if (::mkdirat(parent, name.c_str(), 0700) == 0) {
        ::fchmodat(parent, name.c_str(), 0700, 0);
        return true;
      }
    }
  }
  return false;
}

// Opens the namespace folder, making what is missing when `create`. Returns ERROR_SUCCESS,
// ERROR_FILE_NOT_FOUND when there is no such namespace yet, or ERROR_ACCESS_DENIED.
DWORD OpenNamespace(bool global, bool create, Namespace& ns) {
  unsigned const me = CurrentAccount();
  bool const root = me == 0;
  fs::path const run = machine::RunFolder();
  fs::path const kernelPath = run / "kernel";
  if (create) {
    if (::mkdir(kernelPath.c_str(), 0755) == 0) ::chmod(kernelPath.c_str(), 0755);
  }
  // The kernel folder is LocalSystem's (or, on a machine of one account, that account's).
  Fd kernel(OpenCheckedFolder(AT_FDCWD, kernelPath.c_str(), root ? 0u : me, true));
  if (kernel.Get() < 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
  struct stat kst {};
  ::fstat(kernel.Get(), &kst);
  bool const kernelMine = kst.st_uid == me;
  if (create && kernelMine) {
    // Everybody makes a Local\ folder of their own in here, so it is there whoever comes first.
    MakeFolderAt(kernel.Get(), "Local", 01777);
    if (root) MakeFolderAt(kernel.Get(), "Global", 0755);
  }
  if (kernelMine) {
    struct stat lst {};
    // A Local folder from before it was sticky is made so, while it is this account's to change.
    if (::fstatat(kernel.Get(), "Local", &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(lst.st_mode) &&
        lst.st_uid == me && (lst.st_mode & 07777) != 01777)
      ::fchmodat(kernel.Get(), "Local", 01777, 0);
  }

  if (global) {
    ns.dir = Fd(OpenCheckedFolder(kernel.Get(), "Global", 0, false));
    if (ns.dir.Get() < 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    ns.path = (kernelPath / "Global").string();
    ns.owner = 0;
    ns.mine = root;
    return ERROR_SUCCESS;
  }

  Fd parent(OpenCheckedFolder(kernel.Get(), "Local", static_cast<unsigned>(kst.st_uid), false));
  if (parent.Get() < 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
  std::string const name = std::to_string(me);
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (create) MakeFolderAt(parent.Get(), name.c_str(), 0700);
    struct stat st {};
    if (::fstatat(parent.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    if (!S_ISDIR(st.st_mode) || st.st_uid != me) {
      // Another account took this account's name first. LocalSystem takes it back; any other
      // account is refused its Local\ names rather than ever use a folder that is not its own.
      if (!root) return ERROR_ACCESS_DENIED;
      if (!create) return ERROR_FILE_NOT_FOUND;
      if (!ReclaimFolder(parent.Get(), name)) return ERROR_ACCESS_DENIED;
      continue;
    }
    if ((st.st_mode & 07777) != 0700) ::fchmodat(parent.Get(), name.c_str(), 0700, 0);
    ns.dir = Fd(OpenCheckedFolder(parent.Get(), name.c_str(), me, false));
    if (ns.dir.Get() < 0) {
      if (errno == ENOENT) continue;
      return ERROR_ACCESS_DENIED;
    }
    ns.path = (kernelPath / "Local" / name).string();
    ns.owner = me;
    ns.mine = true;
    return ERROR_SUCCESS;
  }
  return ERROR_ACCESS_DENIED;
}

// --- headers and segments --------------------------------------------------------------------

bool KindFits(ObjectType type, std::uint32_t kind, std::int32_t maximum) {
  switch (type) {
    case ObjectType::Event: return kind == std::uint32_t(SyncKind::Event) && (maximum == 0 || maximum == 1);
    case ObjectType::Semaphore: return kind == std::uint32_t(SyncKind::Semaphore) && maximum > 0;
    case ObjectType::Mutex: return kind == std::uint32_t(SyncKind::Mutex) && maximum == 0;
    case ObjectType::FileMapping: return kind == std::uint32_t(SyncKind::Event) && maximum == 0;
    default: return false;
  }
}

bool ValidHeader(const ObjectFileHeader& h) {
  if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0) return false;
  if (h.nameLength >= kNameMax || h.descriptorLength > kDescriptorMax) return false;
  if (h.type > static_cast<std::uint32_t>(ObjectType::Other)) return false;
  if (!KindFits(static_cast<ObjectType>(h.type), h.kind, h.maximum)) return false;
  if (h.mappingSize > (std::uint64_t(1) << 48) || h.segmentId < 0) return false;
  return true;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `fd` is still the file linked under `leaf`.
bool StillLinked(int dirFd, const std::string& leaf, int fd) {
  struct stat mine {}, named {};
  return ::fstat(fd, &mine) == 0 && ::fstatat(dirFd, leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         SameFile(mine, named);
}

// Attaches the segment a header names: the creator's, the size the header says, the cookie the
// header holds. Writable when this account may write it. Null when it is not (any more) there,
// or, with `denied` set, when its mode does not let this account attach it.
void* AttachSegment(const ObjectFileHeader& h, bool& writable, bool& denied) {
  denied = false;
  struct shmid_ds ds {};
  if (::shmctl(h.segmentId, IPC_STAT, &ds) != 0) {
    denied = errno == EACCES;
    return nullptr;
  }
  if (ds.shm_perm.cuid != h.creatorUid || ds.shm_perm.uid != h.creatorUid ||
      ds.shm_segsz < NamedObject::kDataOffset + h.mappingSize)
    return nullptr;
  writable = true;
  void* p = ::shmat(h.segmentId, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1) && errno == EACCES) {
    writable = false;
    p = ::shmat(h.segmentId, nullptr, SHM_RDONLY);
  }
  if (p == reinterpret_cast<void*>(-1)) {
    denied = errno == EACCES;
    return nullptr;
  }
  // Checked again once attached: the id may have gone to a new segment in between.
  if (::shmctl(h.segmentId, IPC_STAT, &ds) != 0 || ds.shm_perm.cuid != h.creatorUid ||
      ds.shm_segsz < NamedObject::kDataOffset + h.mappingSize ||
      __atomic_load_n(&static_cast<const SegmentPage*>(p)->cookie, __ATOMIC_RELAXED) != h.cookie) {
    ::shmdt(p);
    return nullptr;
  }
  return p;
}

// Whether others may change the live state under these rights: on Windows a wait takes a
// mutex, a semaphore's count and an auto-reset event's signal, so SYNCHRONIZE alone changes them.
bool OthersChangeState(ObjectType type, std::int32_t maximum, ACCESS_MASK rights) {
  switch (type) {
    case ObjectType::Event: return (rights & EVENT_MODIFY_STATE) || (maximum == 0 && (rights & SYNCHRONIZE));
    case ObjectType::Semaphore: return (rights & (SEMAPHORE_MODIFY_STATE | SYNCHRONIZE)) != 0;
    case ObjectType::Mutex: return (rights & SYNCHRONIZE) != 0;
    case ObjectType::FileMapping: return (rights & 0x0002) != 0;  // SECTION_MAP_WRITE
    default: return false;
  }
}

}  // namespace

struct NamedObjectAccess {
  static std::shared_ptr<NamedObject> Make() { return std::shared_ptr<NamedObject>(new NamedObject()); }
  static int HeaderFd(const NamedObject& o) { return o.fd_; }
  static void Set(NamedObject& o, const Namespace& ns, const std::string& leaf, int fd, const ObjectFileHeader& h,
                  void* segment, bool writable) {
    o.path_ = ns.path + "/" + leaf;
    o.lockPath_ = ns.mine ? ns.path + "/" + kLockName : std::string();
    o.leaf_ = leaf;
    o.dirFd_ = ::fcntl(ns.dir.Get(), F_DUPFD_CLOEXEC, 0);
    o.fd_ = fd;
    o.segment_ = segment;
    o.segmentId_ = h.segmentId;
    o.type_ = static_cast<ObjectType>(h.type);
    o.mappingSize_ = h.mappingSize;
    SyncState& s = o.state_;
    s.kind = static_cast<SyncKind>(h.kind);
    s.maximum = h.maximum;
    // The segment id orders this object against others in waits on several objects, the same
    // way in every process: no two live segments share one.
    s.orderKey = static_cast<std::uint32_t>(h.segmentId);
    s.shared = true;
    s.writable = writable;
    s.live = &static_cast<SegmentPage*>(segment)->live;
  }
};

NamedObject::~NamedObject() {
  std::lock_guard plock(ProcessMutex());
  // Detached before the flock goes, so a holder's flock always means a live segment.
  if (segment_) ::shmdt(segment_);
  if (fd_ >= 0) {
    if (!lockPath_.empty() && dirFd_ >= 0) {
      NamespaceLock nlock(lockPath_);
      // The last holder anywhere removes the name, unless a newer object took the name over.
      if (nlock.Held() && ::flock(fd_, LOCK_EX | LOCK_NB) == 0 && StillLinked(dirFd_, leaf_, fd_))
        ::unlinkat(dirFd_, leaf_.c_str(), 0);
    }
    ::close(fd_);
  }
  if (dirFd_ >= 0) ::close(dirFd_);
  auto it = Cache().find(path_);
  if (it != Cache().end() && it->second.expired()) Cache().erase(it);
}

namespace {

enum class Found { Yes, No, Error };

// Looks for a live object under `leaf`. Yes: `fd` holds the shared flock, `h` the header and
// `segment` the attached segment. No: there is none (a header nobody holds is removed when this
// account owns the namespace and holds its lock). Error: the last error is set.
Found FindExisting(const Namespace& ns, const std::string& leaf, Fd& fd, ObjectFileHeader& h, void*& segment,
                   bool& writable) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    fd = Fd(::openat(ns.dir.Get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.Get() < 0) {
      if (errno == ENOENT) return Found::No;
      SetLastError(errno == ELOOP ? ERROR_ACCESS_DENIED : WinErrorFromErrno(errno));
      return Found::Error;
    }
    struct stat st {};
    if (!IsOwnedRegularFile(fd.Get(), ns.owner) || ::fstat(fd.Get(), &st) != 0) {
      if (LostItsName(fd.Get(), ns.owner)) continue;  // removed meanwhile
      SetLastError(ERROR_ACCESS_DENIED);
      return Found::Error;
    }
    // Nobody holds it: the object is gone. An exclusive flock is never waited for, so another
    // account holding one (it can only when nobody else holds the object) delays nothing.
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) == 0) {
      if (ns.mine && StillLinked(ns.dir.Get(), leaf, fd.Get())) ::unlinkat(ns.dir.Get(), leaf.c_str(), 0);
      return Found::No;
    }
    if (::flock(fd.Get(), LOCK_SH | LOCK_NB) != 0) return Found::No;  // held exclusively: going
    if (!StillLinked(ns.dir.Get(), leaf, fd.Get())) continue;        // replaced meanwhile
    if (st.st_size != static_cast<off_t>(sizeof h) ||
        ::pread(fd.Get(), &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h) || !ValidHeader(h) ||
        h.creatorUid != ns.owner) {
      SetLastError(ERROR_INVALID_HANDLE);
      return Found::Error;
    }
    bool denied = false;
    segment = AttachSegment(h, writable, denied);
    // A segment kept from this account while its holders still hold the object: the object is
    // there, and the account may not reach it.
    if (!segment && denied && ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return Found::Error;
    }
    if (!segment) {
      // Its holders were leaving as this process came: the object is gone.
      if (ns.mine && ::flock(fd.Get(), LOCK_EX | LOCK_NB) == 0 && StillLinked(ns.dir.Get(), leaf, fd.Get()))
        ::unlinkat(ns.dir.Get(), leaf.c_str(), 0);
      return Found::No;
    }
    return Found::Yes;
  }
  return Found::No;
}

}  // namespace

std::shared_ptr<NamedObject> CreateOrOpenNamed(const NamedRequest& request, bool& existed,
                                               ACCESS_MASK& granted) {
  existed = false;
  granted = 0;
  ParsedName parsed;
  if (!ParseName(request.name, parsed)) return nullptr;
  std::vector<BYTE> descriptor;
  if (request.create && (!NewObjectDescriptor(request.security, request.type, descriptor) ||
                         descriptor.size() > kDescriptorMax)) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return nullptr;
  }
  const GenericMapping& mapping = MappingFor(request.type);
  const unsigned me = CurrentAccount();
  const bool isRoot = me == 0;

  std::lock_guard plock(ProcessMutex());
  Namespace ns;
  const bool mayCreate = request.create && (!parsed.global || isRoot);
  if (DWORD e = OpenNamespace(parsed.global, mayCreate, ns); e != ERROR_SUCCESS) {
    // No namespace yet: nothing was ever created in it.
    SetLastError(request.create ? ERROR_ACCESS_DENIED : e);
    return nullptr;
  }
  // Declared before the namespace lock, so an object that is refused is let go only after that
  // lock is released (its destructor takes the lock again).
  std::shared_ptr<NamedObject> keep;
  NamespaceLock nlock(ns.mine ? ns.path + "/" + kLockName : std::string());
  if (ns.mine && !nlock.Held()) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }

  auto admit = [&](std::shared_ptr<NamedObject> object) -> std::shared_ptr<NamedObject> {
    if (object->Type() != request.type) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    // A segment has an owner and a mode, no list of accounts: rights the descriptor gives some
    // accounts only are rights the segment cannot give them, so they are refused here.
    ACCESS_MASK const rights = MapGeneric(request.desired, mapping);
    if (!object->Writable() && OthersChangeState(request.type, object->State().maximum, rights)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    existed = true;
    granted = rights;
    return object;
  };
  auto check = [&](const ObjectFileHeader& h) {
    if (static_cast<ObjectType>(h.type) != request.type || std::string(h.name, h.nameLength) != parsed.leaf) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    if (!AccessAllowed(std::span<const BYTE>(h.descriptor, h.descriptorLength), request.desired, mapping)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    return true;
  };

  const std::string path = ns.path + "/" + parsed.encoded;
  if ((keep = Cache()[path].lock())) {
    ObjectFileHeader h;
    if (::pread(NamedObjectAccess::HeaderFd(*keep), &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h) ||
        !ValidHeader(h) || !check(h))
      return nullptr;
    return admit(keep);
  }

  {
    Fd fd;
    ObjectFileHeader h;
    void* segment = nullptr;
    bool writable = false;
    switch (FindExisting(ns, parsed.encoded, fd, h, segment, writable)) {
      case Found::Error: return nullptr;
      case Found::Yes: {
        keep = NamedObjectAccess::Make();
        NamedObjectAccess::Set(*keep, ns, parsed.encoded, fd.Release(), h, segment, writable);
        if (!check(h)) return nullptr;
        auto admitted = admit(keep);
        if (admitted) Cache()[path] = admitted;
        return admitted;
      }
      case Found::No: break;
    }
  }

  if (!request.create) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  if (parsed.global && !isRoot) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }

  // Only a Global\ name can be reached by others; a Local\ object is this account's alone. The
  // segment's mode reaches every account alike, so it opens only to rights every account has;
  // rights for some accounts only leave it private, and their opens are refused.
  OthersRights const others = parsed.global ? RightsForOthers(descriptor, me, mapping) : OthersRights{};
  mode_t const headerMode = others.everyAccount | others.someAccounts ? 0644 : 0600;
  mode_t const segmentMode = OthersChangeState(request.type, request.maximum, others.everyAccount) ? 0666
                             : others.everyAccount                                                 ? 0644
                                                                                                   : 0600;

  ObjectFileHeader h{};
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.type = static_cast<std::uint32_t>(request.type);
  h.creatorUid = me;
  h.mappingSize = request.mappingSize;
  h.cookie = RandomBits();
  h.kind = static_cast<std::uint32_t>(request.type == ObjectType::FileMapping ? SyncKind::Event : request.kind);
  h.maximum = request.type == ObjectType::FileMapping ? 0 : request.maximum;
  h.nameLength = static_cast<std::uint32_t>(parsed.leaf.size());
  std::memcpy(h.name, parsed.leaf.data(), parsed.leaf.size());
  h.descriptorLength = static_cast<std::uint32_t>(descriptor.size());
  std::memcpy(h.descriptor, descriptor.data(), descriptor.size());

  if (request.mappingSize > (std::uint64_t(1) << 48)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // The segment is marked for removal at once: it goes when its last holder detaches, however
  // that holder ends, and no process can remove it from under the others.
  int const id =
      ::shmget(IPC_PRIVATE, NamedObject::kDataOffset + request.mappingSize, IPC_CREAT | IPC_EXCL | segmentMode);
  if (id < 0) {
    SetLastError(errno == EINVAL || errno == ENOMEM || errno == ENOSPC ? ERROR_NOT_ENOUGH_MEMORY
                                                                       : WinErrorFromErrno(errno));
    return nullptr;
  }
  void* segment = ::shmat(id, nullptr, 0);
  ::shmctl(id, IPC_RMID, nullptr);
  if (segment == reinterpret_cast<void*>(-1)) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  h.segmentId = id;
  auto* page = new (segment) SegmentPage();
  page->cookie = h.cookie;
  if (request.initState) request.initState(page->live);

  // Written whole under a name of its own, then renamed over the name (over a header nobody
  // holds, if one is left): an opener sees no header or a whole one that is already held.
  std::string const tempName = ".new-" + UniqueFileSuffix();
  const char* temp = tempName.c_str();
  Fd fd(OpenOwnedFile(fs::path(ns.path) / temp, O_RDWR | O_CREAT | O_EXCL, headerMode, me));
  bool ok = fd.Get() >= 0 && host::PwriteAll(fd.Get(), &h, sizeof h, 0) &&
            LockFileShared(fd.Get()) == 0 && ::renameat(ns.dir.Get(), temp, ns.dir.Get(), parsed.encoded.c_str()) == 0;
  if (!ok) {
    DWORD e = WinErrorFromErrno(errno);
    if (fd.Get() >= 0) ::unlinkat(ns.dir.Get(), temp, 0);
    ::shmdt(segment);
    SetLastError(e);
    return nullptr;
  }

  auto object = NamedObjectAccess::Make();
  NamedObjectAccess::Set(*object, ns, parsed.encoded, fd.Release(), h, segment, true);
  Cache()[path] = object;
  granted = mapping.all;
  SetLastError(ERROR_SUCCESS);
  return object;
}

}  // namespace win::kernel
