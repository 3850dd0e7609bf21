// Emulated store: each hive is one SQLite database file (linked from SQLCipher, used without a key).
#include "Platform/registry/Hive.h"

#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <unordered_map>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/core/AtomicFile.h"
#include "Platform/core/HostCalls.h"
#include "Platform/core/OwnedFiles.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"

namespace fs = std::filesystem;

namespace win::reg {

namespace {

// ---- what SQLite may open for a hive ---------------------------------------------------------
//
// SQLite opens a hive's journal (and, for a hive someone switched to WAL, its -wal and -shm) by
// name, with O_CREAT and without O_NOFOLLOW, and when running as root gives a journal it opens
// to the owner of the database. In a folder another account writes, that account could make
// those names links to any file. So SQLite's "open" goes through GuardedOpen: for the files of a
// hive it is OpenOwnedFile (never a link, a new file is new and private, an existing one must be
// a regular file with one link of the hive's owner), and "fchown" after such an open hands the
// file to the hive's owner, never to whoever a link pointed at.
//
// Hives never use WAL. In a folder another account writes, the -wal and -shm of a hive are not
// opened at all: the -shm is memory SQLite maps and trusts, and the account that owns it could
// rewrite it under a reader. A planted -wal (which makes SQLite switch to WAL by itself) thus
// makes the hive unusable to others, never a way into their process.
//
// A name is known to the guard only while a connection may open it: each registration is
// counted and dropped when its hive (or copy) is closed, so names of files that are gone do not
// pile up in a long-running process.

using OpenCall = int (*)(const char*, int, int);
using FchownCall = int (*)(int, uid_t, gid_t);

struct GuardedFile {
  unsigned owner = 0;  // the account the file belongs to
  // In a folder other accounts write: also one link only, since a hard link planted there would
  // carry the owner of its target. (In a folder only the owner writes, nobody else can plant
  // one, and a link made to the file from elsewhere must not lock the owner out of it.)
  bool othersWrite = false;
  bool refuse = false;  // never opened (a -wal or -shm where others write)
};

struct GuardEntry {
  GuardedFile file;
  unsigned uses = 0;  // registrations not yet released
};

OpenCall g_hostOpen = nullptr;
FchownCall g_hostFchown = nullptr;

// Never destroyed: hives held by other static objects are closed (and release their names) when
// the process ends, in no order relative to this file's statics.
std::mutex& GuardMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::unordered_map<std::string, GuardEntry>& Guarded() {  // by file name
  static auto* m = new std::unordered_map<std::string, GuardEntry>;
  return *m;
}

thread_local int t_lastGuardedFd = -1;
thread_local unsigned t_lastGuardedOwner = 0;
thread_local bool t_refused = false;  // the guard refused a file since the call began
// The last hive file the guard let this thread open: SQLite's descriptor of a hive it connects to.
thread_local int t_lastOpenedFd = -1;

int Refused(int fd) {
  if (fd >= 0) ::close(fd);
  t_refused = true;
  errno = EACCES;
  return -1;
}

int GuardedOpen(const char* path, int flags, int mode) {
  std::optional<GuardedFile> guarded;
  {
    std::lock_guard lock(GuardMutex());
    if (auto it = Guarded().find(path); it != Guarded().end()) guarded = it->second.file;
  }
  t_lastGuardedFd = -1;
  if (!guarded) return g_hostOpen(path, flags, mode);
  if (guarded->refuse) return Refused(-1);
  // Non-blocking until it is known to be a regular file: a FIFO put in its place would
  // otherwise keep the open waiting for a writer.
  int fd = -1;
  if (guarded->othersWrite) {
    fd = OpenOwnedFile(path, flags | O_NONBLOCK, 0600, guarded->owner);
    if (fd < 0) return errno == EACCES ? Refused(-1) : -1;
  } else {
    fd = ::open(path, flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno == ELOOP ? Refused(-1) : -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_uid != guarded->owner && st.st_uid != CurrentAccount()))
      return Refused(fd);
  }
  if (!(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  t_lastGuardedFd = fd;
  t_lastGuardedOwner = guarded->owner;
  t_lastOpenedFd = fd;
  return fd;
}

int GuardedFchown(int fd, uid_t uid, gid_t gid) {
  // SQLite asks right after its open; the file it asks about was checked (or made) just now.
  if (fd >= 0 && fd == t_lastGuardedFd) {
    t_lastGuardedFd = -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    if (st.st_uid == t_lastGuardedOwner) return 0;
    return g_hostFchown(fd, t_lastGuardedOwner, static_cast<gid_t>(-1));
  }
  return g_hostFchown(fd, uid, gid);
}

// SQLite's system-call table is the process's, shared by every copy of this code: a module that
// links its own copy (and is unloaded with FreeLibrary) puts back the calls it replaced when it
// goes, so SQLite never calls into code that is no longer there. Modules load and unload one
// after the other, so the calls it replaced are the ones in place before it.
struct GuardRemoval {
  ~GuardRemoval() {
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (!vfs || !vfs->xGetSystemCall || !vfs->xSetSystemCall) return;
    if (vfs->xGetSystemCall(vfs, "open") == reinterpret_cast<sqlite3_syscall_ptr>(&GuardedOpen))
      vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(g_hostOpen));
    if (vfs->xGetSystemCall(vfs, "fchown") == reinterpret_cast<sqlite3_syscall_ptr>(&GuardedFchown))
      vfs->xSetSystemCall(vfs, "fchown", reinterpret_cast<sqlite3_syscall_ptr>(g_hostFchown));
  }
};

void InstallGuard() {
  static std::once_flag once;
  std::call_once(once, [] {
    // No bulk page-cache allocation per connection: SQLite would take some 430 KiB for each one
    // and write into every page of it at the first read, while a hive read touches a few pages.
    // Fresh pages cost a fault each, and a program's first registry use opens several
    // connections, so that was most of what the registry added to a program's start. Pages are
    // then allocated as they are read. Only possible before SQLite is initialised (the first
    // sqlite3_vfs_find below does it); where another part of the process used SQLite first,
    // nothing changes.
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (!vfs || !vfs->xGetSystemCall || !vfs->xSetSystemCall) return;
    g_hostOpen = reinterpret_cast<OpenCall>(vfs->xGetSystemCall(vfs, "open"));
    g_hostFchown = reinterpret_cast<FchownCall>(vfs->xGetSystemCall(vfs, "fchown"));
    if (!g_hostOpen || !g_hostFchown) return;
    vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&GuardedOpen));
    vfs->xSetSystemCall(vfs, "fchown", reinterpret_cast<sqlite3_syscall_ptr>(&GuardedFchown));
    static GuardRemoval removal;
  });
}

// Whether accounts besides the folder's owner may make or replace entries in `folder`.
bool OthersWrite(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return true;
  return (st.st_mode & 0022) != 0;
}

// Makes the guard know `file` (and, with `withJournal`, the files SQLite keeps beside it) until
// Unguard is given the names added to `names`.
GuardedFile Guard(const fs::path& file, unsigned owner, bool withJournal, std::vector<std::string>& names) {
  GuardedFile g{owner, OthersWrite(file.parent_path())};
  std::lock_guard lock(GuardMutex());
  auto add = [&](std::string name, const GuardedFile& how) {
    GuardEntry& e = Guarded()[name];
    e.file = how;
    ++e.uses;
    names.push_back(std::move(name));
  };
  add(file.string(), g);
  if (withJournal) {
    add(file.string() + "-journal", g);
    GuardedFile wal = g;
    wal.refuse = g.othersWrite;
    for (const char* suffix : {"-wal", "-shm"}) add(file.string() + suffix, wal);
  }
  return g;
}

void Unguard(std::vector<std::string>& names) {
  std::lock_guard lock(GuardMutex());
  for (const auto& name : names) {
    auto it = Guarded().find(name);
    if (it != Guarded().end() && --it->second.uses == 0) Guarded().erase(it);
  }
  names.clear();
}

// Whether the database behind `db` may be read by this process: a hive where others write must
// be in rollback-journal mode (file format bytes 18 and 19 both 1), as the hives this registry
// makes always are. Read on SQLite's own descriptor, the file the connection will use. An empty
// file (a hive being made) and one that is no database at all are left to SQLite.
bool RollbackJournalHive(sqlite3* db) {
  sqlite3_file* f = nullptr;
  sqlite3_int64 size = 0;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK || !f || !f->pMethods ||
      f->pMethods->xFileSize(f, &size) != SQLITE_OK)
    return false;
  if (size == 0) return true;
  unsigned char header[20] = {};
  if (size < static_cast<sqlite3_int64>(sizeof header) || f->pMethods->xRead(f, header, sizeof header, 0) != SQLITE_OK ||
      std::memcmp(header, "SQLite format 3", 16) != 0)
    return true;
  return header[18] == 1 && header[19] == 1;
}

// ---- what a commit wrote -----------------------------------------------------------------------
//
// A hive's own connection opens its files through a thin layer over the host's VFS that notes
// where each write to the hive file lands. A commit's writes are exactly what it changed, so the
// published copy is brought up to date by writing those bytes into a copy of an earlier commit,
// whatever the size of the hive.

struct NotingFile {
  sqlite3_file base;  // its methods are kNotingMethods once the file under it is open
  std::vector<WrittenRange>* written;  // the hive file's; null for its journal
  sqlite3_file* Real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

sqlite3_vfs* g_hostVfs = nullptr;

NotingFile* Noting(sqlite3_file* f) { return reinterpret_cast<NotingFile*>(f); }
sqlite3_file* RealFile(sqlite3_file* f) { return Noting(f)->Real(); }

int NotingClose(sqlite3_file* f) {
  delete Noting(f)->written;
  Noting(f)->written = nullptr;
  return RealFile(f)->pMethods->xClose(RealFile(f));
}
int NotingRead(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
  return RealFile(f)->pMethods->xRead(RealFile(f), buf, amount, offset);
}
int NotingWrite(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
  if (auto* w = Noting(f)->written) w->push_back({offset, amount});
  return RealFile(f)->pMethods->xWrite(RealFile(f), buf, amount, offset);
}
int NotingTruncate(sqlite3_file* f, sqlite3_int64 size) {
  return RealFile(f)->pMethods->xTruncate(RealFile(f), size);
}
int NotingSync(sqlite3_file* f, int flags) { return RealFile(f)->pMethods->xSync(RealFile(f), flags); }
int NotingFileSize(sqlite3_file* f, sqlite3_int64* size) {
  return RealFile(f)->pMethods->xFileSize(RealFile(f), size);
}
int NotingLock(sqlite3_file* f, int level) { return RealFile(f)->pMethods->xLock(RealFile(f), level); }
int NotingUnlock(sqlite3_file* f, int level) { return RealFile(f)->pMethods->xUnlock(RealFile(f), level); }
int NotingCheckReserved(sqlite3_file* f, int* out) {
  return RealFile(f)->pMethods->xCheckReservedLock(RealFile(f), out);
}
int NotingFileControl(sqlite3_file* f, int op, void* arg) {
  return RealFile(f)->pMethods->xFileControl(RealFile(f), op, arg);
}
int NotingSectorSize(sqlite3_file* f) { return RealFile(f)->pMethods->xSectorSize(RealFile(f)); }
int NotingCharacteristics(sqlite3_file* f) { return RealFile(f)->pMethods->xDeviceCharacteristics(RealFile(f)); }
int NotingShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return RealFile(f)->pMethods->xShmMap(RealFile(f), region, size, extend, out);
}
int NotingShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return RealFile(f)->pMethods->xShmLock(RealFile(f), offset, n, flags);
}
void NotingShmBarrier(sqlite3_file* f) { RealFile(f)->pMethods->xShmBarrier(RealFile(f)); }
int NotingShmUnmap(sqlite3_file* f, int deleteFlag) {
  return RealFile(f)->pMethods->xShmUnmap(RealFile(f), deleteFlag);
}
int NotingFetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  return RealFile(f)->pMethods->xFetch(RealFile(f), offset, amount, out);
}
int NotingUnfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
  return RealFile(f)->pMethods->xUnfetch(RealFile(f), offset, p);
}

const sqlite3_io_methods kNotingMethods = {
    3,           NotingClose,     NotingRead,        NotingWrite,        NotingTruncate,
    NotingSync,  NotingFileSize,  NotingLock,        NotingUnlock,       NotingCheckReserved,
    NotingFileControl, NotingSectorSize, NotingCharacteristics, NotingShmMap, NotingShmLock,
    NotingShmBarrier,  NotingShmUnmap,   NotingFetch,  NotingUnfetch};

int NotingOpen(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
  NotingFile* nf = Noting(f);
  nf->base.pMethods = nullptr;
  nf->written = nullptr;
  int rc = g_hostVfs->xOpen(g_hostVfs, name, nf->Real(), flags, outFlags);
  if (nf->Real()->pMethods) {
    nf->base.pMethods = &kNotingMethods;
    if (flags & SQLITE_OPEN_MAIN_DB) nf->written = new std::vector<WrittenRange>;
  }
  return rc;
}

// The name of the layer, for sqlite3_open_v2; null when the host's VFS cannot carry it (then a
// hive is opened straight on the host's, and every copy is made whole).
const char* NotingVfs() {
  static const char* name = [] () -> const char* {
    sqlite3_vfs* host = sqlite3_vfs_find(nullptr);
    if (!host || host->iVersion < 3) return nullptr;
    g_hostVfs = host;
    static sqlite3_vfs vfs;
    vfs.iVersion = 3;
    vfs.szOsFile = static_cast<int>(sizeof(NotingFile)) + host->szOsFile;
    vfs.mxPathname = host->mxPathname;
    vfs.zName = "zelvo-hive";
    vfs.xOpen = NotingOpen;
    vfs.xDelete = [](sqlite3_vfs*, const char* n, int sync) { return g_hostVfs->xDelete(g_hostVfs, n, sync); };
    vfs.xAccess = [](sqlite3_vfs*, const char* n, int flags, int* out) {
      return g_hostVfs->xAccess(g_hostVfs, n, flags, out);
    };
    vfs.xFullPathname = [](sqlite3_vfs*, const char* n, int size, char* out) {
      return g_hostVfs->xFullPathname(g_hostVfs, n, size, out);
    };
    vfs.xDlOpen = [](sqlite3_vfs*, const char* n) { return g_hostVfs->xDlOpen(g_hostVfs, n); };
    vfs.xDlError = [](sqlite3_vfs*, int size, char* out) { g_hostVfs->xDlError(g_hostVfs, size, out); };
    vfs.xDlSym = [](sqlite3_vfs*, void* h, const char* sym) { return g_hostVfs->xDlSym(g_hostVfs, h, sym); };
    vfs.xDlClose = [](sqlite3_vfs*, void* h) { g_hostVfs->xDlClose(g_hostVfs, h); };
    vfs.xRandomness = [](sqlite3_vfs*, int size, char* out) { return g_hostVfs->xRandomness(g_hostVfs, size, out); };
    vfs.xSleep = [](sqlite3_vfs*, int us) { return g_hostVfs->xSleep(g_hostVfs, us); };
    vfs.xCurrentTime = [](sqlite3_vfs*, double* out) { return g_hostVfs->xCurrentTime(g_hostVfs, out); };
    vfs.xGetLastError = [](sqlite3_vfs*, int size, char* out) { return g_hostVfs->xGetLastError(g_hostVfs, size, out); };
    vfs.xCurrentTimeInt64 = [](sqlite3_vfs*, sqlite3_int64* out) {
      return g_hostVfs->xCurrentTimeInt64(g_hostVfs, out);
    };
    vfs.xSetSystemCall = [](sqlite3_vfs*, const char* n, sqlite3_syscall_ptr p) {
      return g_hostVfs->xSetSystemCall(g_hostVfs, n, p);
    };
    vfs.xGetSystemCall = [](sqlite3_vfs*, const char* n) { return g_hostVfs->xGetSystemCall(g_hostVfs, n); };
    vfs.xNextSystemCall = [](sqlite3_vfs*, const char* n) { return g_hostVfs->xNextSystemCall(g_hostVfs, n); };
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? vfs.zName : nullptr;
  }();
  return name;
}

// Where the hive behind `db` was written since the list was last emptied; null when the
// connection does not note it.
std::vector<WrittenRange>* WrittenRanges(sqlite3* db) {
  sqlite3_file* f = nullptr;
  if (!db || sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK || !f ||
      f->pMethods != &kNotingMethods)
    return nullptr;
  return Noting(f)->written;
}

// ---- the hive's header, mapped ----------------------------------------------------------------
//
// Every registry call looks at the change counter of the hive it reads, and a read call for four
// bytes was the largest fixed cost of a call. The owner's connection maps the first page of the
// hive file shared, from SQLite's own descriptor (closing another descriptor would drop this
// process's locks on the hive): a commit by any process shows there as soon as it is written, as
// it does to a read call, and the mapping stays with the file SQLite has open, as its reads do.
//
// A hive file cut shorter than a page would fault the reader. The bus-fault handler knows the
// mapped pages: it puts a page of zeros in place of the faulting one, which fails the header
// check, so the counter is read through SQLite again and its failure reported as before. Any
// other fault goes to the handler that was there before.

constexpr std::size_t kMappedHeaderSlots = 64;
std::atomic<std::uintptr_t> g_mappedHeaders[kMappedHeaderSlots];
std::size_t g_pageSize = 4096;
std::mutex& BusHandlerMutex() {
  static auto* m = new std::mutex;
  return *m;
}
struct sigaction g_priorBusAction {};

void OnBusFault(int sig, siginfo_t* info, void* context) {
  auto at = reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr);
  for (auto& slot : g_mappedHeaders) {
    std::uintptr_t page = slot.load(std::memory_order_acquire);
    if (page && at >= page && at < page + g_pageSize) {
      int saved = errno;
      void* zeros = ::mmap(reinterpret_cast<void*>(page), g_pageSize, PROT_READ,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      errno = saved;
      if (zeros != MAP_FAILED) return;  // the faulting read is made again, and reads zeros
    }
  }
  const struct sigaction& prior = g_priorBusAction;
  if ((prior.sa_flags & SA_SIGINFO) && prior.sa_sigaction) {
    prior.sa_sigaction(sig, info, context);
    return;
  }
  if (prior.sa_handler != SIG_DFL && prior.sa_handler != SIG_IGN && prior.sa_handler) {
    prior.sa_handler(sig);
    return;
  }
  // No handler before: the process ends by the signal, as it would have.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Puts OnBusFault in front of whatever handles SIGBUS now (a crash-dump writer or a sanitizer's
// handler installed since is kept behind it). False when it cannot be.
bool HandleBusFaults() {
  std::lock_guard lock(BusHandlerMutex());
  struct sigaction current {};
  if (::sigaction(SIGBUS, nullptr, &current) != 0) return false;
  if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == &OnBusFault) return true;
  struct sigaction mine {};
  mine.sa_sigaction = &OnBusFault;
  mine.sa_flags = SA_SIGINFO | SA_RESTART | (current.sa_flags & SA_ONSTACK);
  sigemptyset(&mine.sa_mask);
  g_priorBusAction = current;
  return ::sigaction(SIGBUS, &mine, nullptr) == 0;
}

std::atomic<unsigned> g_call{1};
std::atomic<std::uint64_t> g_changes{0};
std::atomic<std::uint32_t> g_opens{0};

// A file name as a URI path: only what URI parsing would take for something else is escaped.
std::string UriPath(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    if (c == '%' || c == '?' || c == '#' || c < 0x20 || c == 0x7F) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool SyncOff() {
  const char* s = std::getenv("ZELVO_REGISTRY_SYNC");
  return s && std::string_view(s) == "off";
}

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER,"
    " name TEXT NOT NULL,"
    " uname TEXT NOT NULL,"
    " written INTEGER NOT NULL,"
    " flags INTEGER NOT NULL DEFAULT 0,"
    " sd BLOB);"
    "CREATE UNIQUE INDEX IF NOT EXISTS keys_child ON keys(parent, uname);"
    "CREATE TABLE IF NOT EXISTS vals("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " key INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " uname TEXT NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS vals_name ON vals(key, uname);";

// How hard a commit pushes to the disk: $ZELVO_REGISTRY_SYNC = full, normal (the default) or
// off. Off still keeps every commit whole when a process dies; only a host crash may cost it.
// Throwaway test machines use it.
const char* SyncPragma() {
  const char* s = std::getenv("ZELVO_REGISTRY_SYNC");
  std::string v = s ? s : "";
  if (v == "off") return "PRAGMA synchronous=OFF;";
  if (v == "full") return "PRAGMA synchronous=FULL;";
  return "PRAGMA synchronous=NORMAL;";
}

std::uint64_t Now() { return FileTimeToUInt64(GetSystemTimeAsFileTime()); }

DWORD Utf16Length(std::string_view s) { return static_cast<DWORD>(Utf8ToUtf16(s).size()); }

std::string Text(sqlite3_stmt* st, int col) {
  const unsigned char* p = sqlite3_column_text(st, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st, col)))
           : std::string();
}

std::vector<BYTE> Blob(sqlite3_stmt* st, int col) {
  const BYTE* p = static_cast<const BYTE*>(sqlite3_column_blob(st, col));
  int n = sqlite3_column_bytes(st, col);
  return p && n > 0 ? std::vector<BYTE>(p, p + n) : std::vector<BYTE>();
}

}  // namespace

DWORD WinErrorFromSqlite(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return ERROR_SUCCESS;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
      return ERROR_REGISTRY_CORRUPT;
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_CANTOPEN:
      return ERROR_CANTOPEN;
    case SQLITE_TOOBIG:
      return ERROR_INVALID_PARAMETER;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

// A prepared statement from the hive's cache, reset and cleared when the scope ends.
class Hive::Stmt {
 public:
  Stmt(Hive& h, const char* sql) : h_(h), st_(h.Prepare(sql)) { ++h_.live_; }
  ~Stmt() {
    --h_.live_;
    if (st_) {
      sqlite3_reset(st_);
      sqlite3_clear_bindings(st_);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  explicit operator bool() const { return st_ != nullptr; }
  sqlite3_stmt* get() const { return st_; }
  Stmt& Bind(int i, std::int64_t v) {
    if (st_) sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  Stmt& Bind(int i, std::string_view s) {
    if (st_) sqlite3_bind_text(st_, i, s.data() ? s.data() : "", static_cast<int>(s.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& BindBlob(int i, const BYTE* p, std::size_t n) {
    // A zero-length blob must not bind as NULL.
    static const BYTE kEmpty = 0;
    if (st_) sqlite3_bind_blob(st_, i, p && n ? p : &kEmpty, static_cast<int>(n), SQLITE_TRANSIENT);
    return *this;
  }
  int Step() { return st_ ? sqlite3_step(st_) : SQLITE_ERROR; }

 private:
  Hive& h_;
  sqlite3_stmt* st_;
};

DWORD Hive::Open(const HiveLocation& where, bool create, std::unique_ptr<Hive>* out) {
  InstallGuard();
  std::unique_ptr<Hive> h(new Hive());
  h->where_ = where;
  h->serial_ = g_opens.fetch_add(1) + 1;
  // Absolute names: they are what SQLite opens, so they are what the guard knows.
  std::error_code ec;
  h->where_.file = fs::absolute(where.file, ec);
  if (!where.published.empty()) h->where_.published = fs::absolute(where.published, ec);
  const fs::path& file = h->where_.file;
  GuardedFile guarded = Guard(file, where.owner, true, h->guarded_);
  h->othersWrite_ = guarded.othersWrite;
  if (!h->where_.published.empty()) Guard(h->where_.published, where.owner, false, h->guarded_);

  struct stat st {};
  bool exists = ::lstat(file.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return WinErrorFromErrno(errno);
  if (exists && (!S_ISREG(st.st_mode) || st.st_uid != where.owner || (guarded.othersWrite && st.st_nlink != 1)))
    return ERROR_ACCESS_DENIED;
  unsigned me = CurrentAccount();
  // Who may write a hive is decided by its file's owner and mode, as Windows decides it by the
  // hive's security. The owner and root work on the hive itself; everyone else reads the copy
  // its owner publishes, and so can never hold a lock the owner waits on.
  bool works = (me == where.owner || me == 0) &&
               (!exists || ::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) == 0);
  if (exists && me == 0 && where.owner != 0) {
    // Another account's hive is that account's input to root: SQLite never opens it, nor a
    // journal beside it, in root's process.
    if (DWORD e = h->ConnectPrivate()) return e;
  } else if (works) {
    if (!exists && !create) return ERROR_FILE_NOT_FOUND;
    h->writable_ = true;
    if (DWORD e = h->Connect(file, !exists)) return e;
  } else {
    struct stat pst {};
    if (!h->where_.published.empty() && ::lstat(h->where_.published.c_str(), &pst) == 0) {
      if (DWORD e = h->ConnectCopy()) return e;
    } else if (!exists) {
      return ERROR_FILE_NOT_FOUND;
    } else if (::faccessat(AT_FDCWD, file.c_str(), R_OK, AT_EACCESS) != 0) {
      return ERROR_ACCESS_DENIED;
    } else if (DWORD e = h->Connect(file, false)) {  // a machine made before copies were published
      return e;
    }
  }
  if (!exists) {
    if (DWORD e = h->Begin()) return e;
    DWORD e = h->Exec(kSchema);
    if (!e) {
      Stmt st(*h, "INSERT OR IGNORE INTO keys(id, parent, name, uname, written) VALUES(1, NULL, '', '', ?)");
      st.Bind(1, static_cast<std::int64_t>(Now()));
      if (st.Step() != SQLITE_DONE) e = h->Error(SQLITE_ERROR);
    }
    if (e) {
      h->Rollback();
      return e;
    }
    if (DWORD c = h->Commit()) return c;
  } else if (!h->copy_) {
    // An existing file must be a hive.
    Stmt st(*h, "SELECT 1 FROM keys WHERE id=1");
    if (!st || st.Step() != SQLITE_ROW) return h->Error(SQLITE_ERROR) == ERROR_ACCESS_DENIED ? ERROR_ACCESS_DENIED : ERROR_BADDB;
  }
  if (me == where.owner) h->PublishIfStale();
  // Only a hive file of the caller's own account: another account could cut the file short
  // under a mapping of it.
  if (h->writable_) h->MapHeader();
  *out = std::move(h);
  return ERROR_SUCCESS;
}

DWORD Hive::Connect(const fs::path& file, bool create) {
  int flags = (writable_ ? SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) : SQLITE_OPEN_READONLY) |
              SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE;
  t_refused = false;
  // The owner's connection to a published hive notes what each commit writes.
  ownerConnected_ = CurrentAccount() == where_.owner;
  const char* vfs = writable_ && !where_.published.empty() && ownerConnected_ ? NotingVfs() : nullptr;
  t_lastOpenedFd = -1;
  int rc = sqlite3_open_v2(file.c_str(), &db_, flags, vfs);
  // SQLite opens the database itself at once (its journal only when it writes).
  sqliteFd_ = rc == SQLITE_OK ? t_lastOpenedFd : -1;
  t_lastOpenedFd = -1;
  if (rc != SQLITE_OK) {
    DWORD err = Error(rc);
    return err == ERROR_CANTOPEN ? ERROR_ACCESS_DENIED : err;
  }
  // SQLite follows a link in the last part of the name by itself: what it opened must be the
  // file named, or a link swapped in after the check above would be written through.
  const char* opened = sqlite3_db_filename(db_, "main");
  if (!opened || file.string() != opened) return ERROR_ACCESS_DENIED;
  if (othersWrite_ && !RollbackJournalHive(db_)) return ERROR_ACCESS_DENIED;
  file_ = file;
  // Another account's hive (a user's, which that user may hold) is waited on only briefly.
  sqlite3_busy_timeout(db_, ownerConnected_ ? 20000 : 1000);
  sqlite3_extended_result_codes(db_, 0);
  // The journal and sync modes are set before the connection's first statement, not here:
  // each pragma reads the hive's schema under its lock, and an owner whose reads all go to its
  // own published copy never needs that.
  modesPending_ = writable_;
  return ERROR_SUCCESS;
}

DWORD Hive::ApplyModes() {
  if (!modesPending_ || !db_) return ERROR_SUCCESS;
  // A rollback journal rather than WAL: readers of a machine made before copies were
  // published open the hive file read-only, which this SQLite cannot do with WAL.
  // A refused file stays noted (t_refused), so a statement that fails here is reported as
  // Error() reports its own failures.
  for (const char* sql : {"PRAGMA journal_mode=TRUNCATE;", SyncPragma()}) {
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return t_refused ? ERROR_ACCESS_DENIED : WinErrorFromSqlite(rc);
  }
  modesPending_ = false;
  return ERROR_SUCCESS;
}

namespace {

// ---- root's private copy of another account's hive -------------------------------------------

// How long one statement on a private copy may run: the hive's own queries take milliseconds.
constexpr std::chrono::seconds kPrivateStatementLimit{5};
// The longest hive of another account's that root takes a private copy of.
constexpr off_t kMaxPrivateHiveBytes = off_t{64} << 20;

int PastDeadline(void* deadline) {
  return std::chrono::steady_clock::now() > *static_cast<std::chrono::steady_clock::time_point*>(deadline) ? 1 : 0;
}

// One row of sqlite_master: type, name, tbl_name, sql.
using SchemaRow = std::vector<std::string>;

std::vector<SchemaRow> SchemaOf(sqlite3* db) {
  std::vector<SchemaRow> rows;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name", -1, &st,
                         nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return {{"unreadable"}};
  }
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    SchemaRow row;
    for (int col = 0; col < 4; ++col) {
      const unsigned char* text = sqlite3_column_text(st, col);
      row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) rows.push_back({"unreadable"});
  return rows;
}

// What sqlite_master of a hive this registry made holds, as this SQLite writes it.
const std::vector<SchemaRow>& HiveSchema() {
  static const std::vector<SchemaRow> rows = [] {
    sqlite3* db = nullptr;
    std::vector<SchemaRow> out;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK &&
        sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) == SQLITE_OK)
      out = SchemaOf(db);
    sqlite3_close(db);
    return out;
  }();
  return rows;
}

// Copies the first `size` bytes of `from` into `to` (both open descriptors, `to` new and empty):
// only the stretches that hold data, so a file with holes costs its real size and not its
// length, and nothing it grows by meanwhile is taken.
bool CopyBytes(int from, int to, off_t size) {
  auto copy = [&](off_t begin, off_t end) {
    off_t in = begin, out = begin;
    while (in < end) {
      ssize_t n = ::copy_file_range(from, &in, to, &out, static_cast<std::size_t>(end - in), 0);
      if (n > 0) continue;
      if (n == 0) return false;  // shorter than it said it was
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return false;
      break;
    }
    char buf[1 << 16];
    while (in < end) {
      ssize_t n = ::pread(from, buf, static_cast<std::size_t>(std::min<off_t>(end - in, sizeof buf)), in);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::pwrite(to, buf + done, static_cast<std::size_t>(n - done), in + done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += w;
      }
      in += n;
    }
    return true;
  };
  for (off_t at = 0; at < size;) {
    off_t data = ::lseek(from, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // only a hole is left
    if (data < 0) data = at;                // a file system that cannot tell: all of it is data
    if (data >= size) break;
    off_t hole = ::lseek(from, data, SEEK_HOLE);
    if (hole < 0 || hole > size) hole = size;
    if (!copy(data, hole)) return false;
    at = hole;
  }
  return ::ftruncate(to, size) == 0;
}

// Opens a published copy, which is never changed in place, only replaced: read as immutable, it
// takes no lock and needs no journal, so no reader can hold up the owner and a dead writer
// cannot hold it up.
DWORD OpenCopy(const fs::path& copy, sqlite3** out, struct stat* st) {
  if (::stat(copy.c_str(), st) != 0) return WinErrorFromErrno(errno);
  std::string uri = "file:" + UriPath(copy.string()) + "?immutable=1";
  sqlite3* db = nullptr;
  t_refused = false;
  int rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                                                  SQLITE_OPEN_PRIVATECACHE, nullptr);
  const char* opened = rc == SQLITE_OK ? sqlite3_db_filename(db, "main") : nullptr;
  DWORD err = ERROR_SUCCESS;
  if (rc != SQLITE_OK) {
    err = t_refused || (rc & 0xFF) == SQLITE_CANTOPEN ? ERROR_ACCESS_DENIED : WinErrorFromSqlite(rc);
  } else if (!opened || copy.string() != opened) {
    err = ERROR_ACCESS_DENIED;
  } else {
    sqlite3_stmt* check = nullptr;
    bool hive = sqlite3_prepare_v2(db, "SELECT 1 FROM keys WHERE id=1", -1, &check, nullptr) == SQLITE_OK &&
                sqlite3_step(check) == SQLITE_ROW;
    sqlite3_finalize(check);
    if (!hive) err = t_refused ? ERROR_ACCESS_DENIED : ERROR_BADDB;
  }
  t_refused = false;
  if (err) {
    sqlite3_close(db);
    return err;
  }
  sqlite3_extended_result_codes(db, 0);
  *out = db;
  return ERROR_SUCCESS;
}

// The file change counter (bytes 24-27 of the header), which moves with every commit, read
// through SQLite's own handle: another descriptor on the hive, once closed, would drop this
// process's locks on it.
bool ChangeCounter(sqlite3* db, unsigned char out[4]) {
  sqlite3_file* f = nullptr;
  return db && sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &f) == SQLITE_OK && f && f->pMethods &&
         f->pMethods->xRead(f, out, 4, 24) == SQLITE_OK;
}

std::uint32_t CounterValue(const unsigned char c[4]) {
  return static_cast<std::uint32_t>(c[0]) << 24 | static_cast<std::uint32_t>(c[1]) << 16 |
         static_cast<std::uint32_t>(c[2]) << 8 | c[3];
}

void FinalizeAll(std::map<const char*, sqlite3_stmt*>& stmts) {
  for (auto& [sql, st] : stmts) sqlite3_finalize(st);
  stmts.clear();
}

}  // namespace

DWORD Hive::ConnectPrivate() {
  const fs::path& file = where_.file;
  // A hive in WAL mode keeps commits beside the file, where root does not look: refused, as a
  // -wal the owner put there is.
  struct stat wal {};
  if (::lstat((file.string() + "-wal").c_str(), &wal) == 0) return ERROR_ACCESS_DENIED;
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != where_.owner || st.st_nlink != 1) {
    ::close(fd);
    return ERROR_ACCESS_DENIED;
  }
  // What root copies for another account is bounded: no hive this registry makes comes near the
  // limit, and a longer file (however little of it holds data) is refused before a byte is copied.
  if (st.st_size > kMaxPrivateHiveBytes) {
    ::close(fd);
    return ERROR_FILE_TOO_LARGE;
  }
  // The copy is root's alone (a new name, 0600), and its name is gone once SQLite holds it.
  std::error_code ec;
  std::string name = (fs::temp_directory_path(ec) / "zelvo-hive-XXXXXX").string();
  int out = ::mkostemp(name.data(), O_CLOEXEC);
  if (out < 0) {
    ::close(fd);
    return ERROR_REGISTRY_IO_FAILED;
  }
  bool copied = CopyBytes(fd, out, st.st_size);
  ::close(fd);
  unsigned char header[20] = {};
  struct stat cst {};
  DWORD err = ERROR_SUCCESS;
  if (!copied || ::fstat(out, &cst) != 0) {
    err = ERROR_REGISTRY_IO_FAILED;
  } else if (cst.st_size < static_cast<off_t>(sizeof header) ||
             ::pread(out, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
             std::memcmp(header, "SQLite format 3", 16) != 0) {
    err = ERROR_BADDB;
  } else if (header[18] != 1 || header[19] != 1) {
    err = ERROR_ACCESS_DENIED;  // WAL mode, as the hives this registry makes never are
  }
  sqlite3* db = nullptr;
  if (!err) {
    std::string uri = "file:" + UriPath(name) + "?immutable=1";
    int rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                                                     SQLITE_OPEN_PRIVATECACHE, nullptr);
    if (rc != SQLITE_OK) err = ERROR_BADDB;
  }
  ::unlink(name.c_str());
  ::close(out);
  if (!err) {
    sqlite3_extended_result_codes(db, 0);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    deadline_ = std::chrono::steady_clock::now() + kPrivateStatementLimit;
    sqlite3_progress_handler(db, 1000, &PastDeadline, &deadline_);
    // Nothing of the owner's making runs in root's process: no view, trigger, virtual table or
    // changed definition, only the tables and indexes this registry makes.
    if (SchemaOf(db) != HiveSchema()) err = ERROR_BADDB;
  }
  if (err) {
    if (db) sqlite3_close(db);
    return err;
  }
  Disconnect();
  db_ = db;
  file_ = file;
  private_ = true;
  privateDev_ = static_cast<std::uint64_t>(st.st_dev);
  privateIno_ = static_cast<std::uint64_t>(st.st_ino);
  privateSize_ = static_cast<std::uint64_t>(st.st_size);
  privateMtime_ = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  seenCall_ = g_call.load();
  return ERROR_SUCCESS;
}

void Hive::FollowPrivate() {
  unsigned call = g_call.load();
  if (seenCall_ == call || live_ > 0) return;
  seenCall_ = call;
  struct stat st {};
  if (::lstat(where_.file.c_str(), &st) != 0) return;
  std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (static_cast<std::uint64_t>(st.st_dev) == privateDev_ && static_cast<std::uint64_t>(st.st_ino) == privateIno_ &&
      static_cast<std::uint64_t>(st.st_size) == privateSize_ && mtime == privateMtime_)
    return;
  // When the hive as it is now cannot be copied or fails a check, the copy in hand still holds
  // a whole commit.
  ConnectPrivate();
}

DWORD Hive::Reload() {
  if (!private_) return ERROR_SUCCESS;
  if (live_ > 0) return ERROR_BUSY;
  return ConnectPrivate();
}

DWORD Hive::ConnectCopy() {
  const fs::path& copy = where_.published;
  struct stat st {};
  sqlite3* db = nullptr;
  if (DWORD e = OpenCopy(copy, &db, &st)) return e;
  Disconnect();
  db_ = db;
  file_ = copy;
  copy_ = true;
  copyDev_ = st.st_dev;
  copyIno_ = st.st_ino;
  seenCall_ = g_call.load();
  return ERROR_SUCCESS;
}

void Hive::CloseOwnCopy() {
  ForgetLookups();
  FinalizeAll(ownCopyStmts_);
  if (ownCopy_) sqlite3_close(ownCopy_);
  ownCopy_ = nullptr;
  ownCopyCurrent_ = false;
}

void Hive::FollowOwnCopy() {
  unsigned call = g_call.load();
  if (!writable_ || copy_ || where_.published.empty() || ownCopySeenCall_ == call || live_ > 0) return;
  ownCopySeenCall_ = call;
  ownCopyCurrent_ = false;
  // Only the owner: root working on another account's machine must not hand SQLite a file that
  // account can write more often than it must.
  if (depth_ > 0 || !ownerConnected_) return;
  // The hive's change counter is the signal: while the copy in hand names the hive's last
  // commit, it is read as it stands and its name is not looked up. A copy this process holds
  // open never changes under it (the spare is rewritten in place only while no descriptor
  // anywhere has it open), so a matching counter is proof enough.
  unsigned char mine[4] = {};
  if (!Counter(mine)) return;
  if (ownCopy_ && std::memcmp(mine, ownCopyCounter_, 4) == 0) {
    ownCopyCurrent_ = true;
    return;
  }
  struct stat st {};
  if (::stat(where_.published.c_str(), &st) != 0) {
    CloseOwnCopy();
    return;
  }
  if (!ownCopy_ || static_cast<std::uint64_t>(st.st_dev) != ownCopyDev_ ||
      static_cast<std::uint64_t>(st.st_ino) != ownCopyIno_) {
    CloseOwnCopy();
    sqlite3* db = nullptr;
    struct stat opened {};
    if (OpenCopy(where_.published, &db, &opened)) return;
    if (!ChangeCounter(db, ownCopyCounter_)) {
      sqlite3_close(db);
      return;
    }
    ownCopy_ = db;
    ownCopyDev_ = opened.st_dev;
    ownCopyIno_ = opened.st_ino;
  }
  // A commit not yet published (its writer is publishing now, or died before it could) shows as
  // a different counter: then this call reads the hive itself, under its lock.
  ownCopyCurrent_ = std::memcmp(mine, ownCopyCounter_, 4) == 0;
}

void Hive::Disconnect() {
  ForgetLookups();
  UnmapHeader();
  sqliteFd_ = -1;
  CloseOwnCopy();
  FinalizeAll(stmts_);
  if (db_) sqlite3_close(db_);
  db_ = nullptr;
}

void Hive::Changed() { g_changes.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t Hive::ChangeCount() { return g_changes.load(std::memory_order_relaxed); }

std::optional<std::uint64_t> Hive::CommitStamp() {
  // The connection this call's reads use is settled first, as for a read.
  FollowCopy();
  if (depth_ > 0) return std::nullopt;
  unsigned char counter[4] = {};
  if (!Counter(counter)) return std::nullopt;
  // Another open of a hive (after a switch of machine) counts from its own start.
  return static_cast<std::uint64_t>(serial_) << 32 | CounterValue(counter);
}

void Hive::MapHeader() {
  if (header_ || sqliteFd_ < 0 || !db_) return;
  struct stat st {};
  sqlite3_file* f = nullptr;
  unsigned char seen[100] = {};
  // The descriptor must still be the one SQLite reads (the same bytes), and the file hold a whole
  // header: a page of a file shorter than that would fault at once.
  if (::fstat(sqliteFd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(sizeof seen) ||
      sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK || !f || !f->pMethods ||
      f->pMethods->xRead(f, seen, sizeof seen, 0) != SQLITE_OK)
    return;
  static const bool pageKnown = [] {
    long size = ::sysconf(_SC_PAGESIZE);
    if (size > 0) g_pageSize = static_cast<std::size_t>(size);
    return true;
  }();
  if (!pageKnown || !HandleBusFaults()) return;
  void* page = ::mmap(nullptr, g_pageSize, PROT_READ, MAP_SHARED, sqliteFd_, 0);
  if (page == MAP_FAILED) return;
  int slot = -1;
  for (std::size_t i = 0; i < kMappedHeaderSlots && slot < 0; ++i) {
    std::uintptr_t unused = 0;
    if (g_mappedHeaders[i].compare_exchange_strong(unused, reinterpret_cast<std::uintptr_t>(page)))
      slot = static_cast<int>(i);
  }
  if (slot < 0 || std::memcmp(page, seen, sizeof seen) != 0) {
    if (slot >= 0) g_mappedHeaders[slot].store(0, std::memory_order_release);
    ::munmap(page, g_pageSize);
    return;
  }
  header_ = static_cast<const volatile unsigned char*>(page);
  headerSlot_ = slot;
}

void Hive::UnmapHeader() {
  if (!header_) return;
  g_mappedHeaders[headerSlot_].store(0, std::memory_order_release);
  ::munmap(const_cast<unsigned char*>(header_), g_pageSize);
  header_ = nullptr;
  headerSlot_ = -1;
}

bool Hive::Counter(unsigned char out[4]) {
  if (header_ && db_) {
    // The counter (bytes 24-27) counts only beside the file's magic and the "version valid for"
    // number (bytes 92-95) that every commit sets to the same value; a file cut short reads as
    // zeros there. A page of zeros is the fault handler's: the file is no longer what was mapped.
    static constexpr char kMagic[] = "SQLite format 3";
    unsigned char magic[16], counter[4], validFor[4];
    for (int i = 0; i < 16; ++i) magic[i] = header_[i];
    for (int i = 0; i < 4; ++i) counter[i] = header_[24 + i], validFor[i] = header_[92 + i];
    if (std::memcmp(magic, kMagic, sizeof magic) != 0) {
      UnmapHeader();
    } else if (std::memcmp(counter, validFor, 4) == 0 && CounterValue(counter) != 0) {
      std::memcpy(out, counter, 4);
      return true;
    }
  }
  return ChangeCounter(db_, out);
}

void Hive::NewCall() {
  g_call.fetch_add(1);
  t_refused = false;
}

void Hive::FollowCopy() {
  if (private_) {
    FollowPrivate();
    return;
  }
  unsigned call = g_call.load();
  if (writable_ || where_.published.empty() || seenCall_ == call || live_ > 0) return;
  seenCall_ = call;
  struct stat st {};
  if (::stat(where_.published.c_str(), &st) != 0) return;
  // A reader of a machine made before copies were published leaves the hive file (and its
  // locks) as soon as the owner has published a copy.
  if (!copy_) {
    ConnectCopy();
    return;
  }
  if (static_cast<std::uint64_t>(st.st_dev) == copyDev_ && static_cast<std::uint64_t>(st.st_ino) == copyIno_) return;
  // When the new copy cannot be read, the one in hand still holds a whole commit.
  ConnectCopy();
}

DWORD Hive::PublishIfStale() {
  if (where_.published.empty() || !writable_ || copy_ || CurrentAccount() != where_.owner) return ERROR_SUCCESS;
  // The copy this call reads was found to hold the hive's change counter just now.
  if (ReadsOwnCopy()) return ERROR_SUCCESS;
  // The file change counter (bytes 24-27 of the header) moves with every commit.
  unsigned char mine[4] = {}, theirs[4] = {};
  sqlite3_file* f = nullptr;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK || !f || !f->pMethods ||
      f->pMethods->xRead(f, mine, 4, 24) != SQLITE_OK)
    return Publish();
  int fd = OpenOwnedFile(where_.published, O_RDONLY, 0, where_.owner);
  if (fd < 0) return Publish();
  bool same = ::pread(fd, theirs, 4, 24) == 4 && std::memcmp(mine, theirs, 4) == 0;
  ::close(fd);
  return same ? ERROR_SUCCESS : Publish();
}

DWORD Hive::Publish() {
  if (where_.published.empty() || !writable_ || copy_) return ERROR_SUCCESS;
  // Taken under the write lock, so the copy is one whole commit, and copies replace each other
  // in the order of the commits they hold.
  if (DWORD e = Exec("BEGIN IMMEDIATE")) return e;
  DWORD result = ERROR_REGISTRY_IO_FAILED;
  sqlite3_file* f = nullptr;
  sqlite3_int64 size = 0;
  unsigned char counter[4] = {};
  if (CurrentAccount() != where_.owner) {
    result = PublishWhole();
  } else if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &f) == SQLITE_OK && f && f->pMethods &&
             f->pMethods->xFileSize(f, &size) == SQLITE_OK && size >= 0 && ChangeCounter(db_, counter)) {
    int published = OpenOwnedFile(where_.published, O_RDONLY, 0, where_.owner);
    result = PublishChanges(size, CounterValue(counter), published);
    if (published >= 0) ::close(published);
  }
  Exec("COMMIT");
  return result;
}

DWORD Hive::PublishWhole() {
  sqlite3_file* f = nullptr;
  sqlite3_int64 size = 0;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK || !f || !f->pMethods ||
      f->pMethods->xFileSize(f, &size) != SQLITE_OK || size < 0)
    return ERROR_REGISTRY_IO_FAILED;
  // Read through SQLite's own handle: another descriptor on the hive, once closed, would drop
  // this process's locks on it.
  return ReplaceFileAtomically(
      where_.published,
      [&](const ContentSink& sink) {
        std::vector<char> buf(static_cast<std::size_t>(std::min<sqlite3_int64>(size, 1 << 20)));
        for (sqlite3_int64 off = 0; off < size;) {
          int n = static_cast<int>(std::min<sqlite3_int64>(static_cast<sqlite3_int64>(buf.size()), size - off));
          if (f->pMethods->xRead(f, buf.data(), n, off) != SQLITE_OK) return ERROR_REGISTRY_IO_FAILED;
          if (DWORD e = sink(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return e;
          off += n;
        }
        return ERROR_SUCCESS;
      },
      0644, !SyncOff());
}

bool Hive::ChangedSince(std::uint32_t from, std::uint32_t to, std::vector<WrittenRange>* ranges) const {
  if (from == to) return true;
  auto it = std::find_if(commits_.begin(), commits_.end(), [&](const CommitWrites& c) { return c.from == from; });
  for (std::uint32_t at = from; it != commits_.end() && it->from == at; ++it) {
    ranges->insert(ranges->end(), it->written.begin(), it->written.end());
    at = it->to;
    if (at == to) return true;
  }
  return false;
}

// The owner's publication. Beside the published copy the owner keeps the copy it replaced last
// (".<name>.spare", 0600 while it is not published). When no descriptor anywhere still has the
// spare open (the kernel grants a write lease only then), no reader can see it change, and it is
// brought up to the hive's last commit by writing only what the commits since its own wrote;
// otherwise, or when this process does not know those commits, a new file gets the whole hive.
// Either way the file is flushed and then swapped with the published copy in one rename, so a
// reader opens the old copy or the new one, each a whole commit, and the old one becomes the
// spare. The header (with the change counter) is written last: a spare left half-written by a
// crash still names the commit it held, and a later update from that commit overwrites all of
// what was begun.
DWORD Hive::PublishChanges(std::int64_t size, std::uint32_t counter, int published) {
  const fs::path& target = where_.published;
  if (published >= 0) {
    unsigned char theirs[4] = {};
    struct stat st {};
    if (::pread(published, theirs, 4, 24) == 4 && CounterValue(theirs) == counter && ::fstat(published, &st) == 0 &&
        st.st_size == size)
      return ERROR_SUCCESS;  // another process published this commit already
  }
  sqlite3_file* f = nullptr;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK || !f || !f->pMethods)
    return ERROR_REGISTRY_IO_FAILED;
  auto& calls = host::Calls();
  const std::string spare = (target.parent_path() / ("." + target.filename().string() + ".spare")).string();
  std::vector<WrittenRange> ranges;
  bool whole = true, leased = false;
  std::string name;
  int fd = -1;
  if (published >= 0 && WrittenRanges(db_)) {
    fd = OpenOwnedFile(spare, O_RDWR, 0, where_.owner);
    struct stat st {};
    if (fd >= 0 && ::fchmod(fd, 0600) == 0 && ::fstat(fd, &st) == 0) {
      if (ownCopy_ && ownCopyDev_ == static_cast<std::uint64_t>(st.st_dev) &&
          ownCopyIno_ == static_cast<std::uint64_t>(st.st_ino))
        CloseOwnCopy();
      // A lease break (an open of the spare while it is being written) is told with a signal
      // nothing acts on by default, never SIGIO, which would end the process.
      leased = ::fcntl(fd, F_SETSIG, SIGURG) == 0 && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
    }
    if (leased) {
      name = spare;
      unsigned char held[4] = {};
      whole = !(::pread(fd, held, 4, 24) == 4 && ChangedSince(CounterValue(held), counter, &ranges));
    } else if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    fd = CreateFileBeside(target, 0644, true, name);
    if (fd < 0) return errno == EEXIST ? ERROR_ALREADY_EXISTS : WinErrorFromErrno(errno);
  }
  if (whole) {
    ranges.clear();
    ranges.push_back({0, 0});  // the whole file, below
  }
  const bool flush = !SyncOff();
  DWORD error = ERROR_SUCCESS;
  std::vector<char> buf;
  // Copies [from, to) of the hive, clipped to its size.
  auto copy = [&](std::int64_t from, std::int64_t to) {
    to = std::min<std::int64_t>(to, size);
    for (std::int64_t off = from; off < to && !error;) {
      int n = static_cast<int>(std::min<std::int64_t>(to - off, 1 << 20));
      buf.resize(static_cast<std::size_t>(n));
      if (f->pMethods->xRead(f, buf.data(), n, off) != SQLITE_OK)
        error = ERROR_REGISTRY_IO_FAILED;
      else if (!host::PwriteAll(fd, buf.data(), buf.size(), off))
        error = WinErrorFromErrno(errno);
      off += n;
    }
  };
  constexpr std::int64_t kHeader = 100;
  for (const WrittenRange& r : ranges) copy(std::max(r.offset, kHeader), whole ? size : r.offset + r.size);
  bool headerWritten = whole;
  for (const WrittenRange& r : ranges) headerWritten |= r.offset < kHeader;
  if (headerWritten) copy(0, kHeader);
  if (!error && calls.ftruncate(fd, size) != 0) error = WinErrorFromErrno(errno);
  if (!error && flush && calls.fsync(fd) != 0) error = WinErrorFromErrno(errno);
  if (leased) ::fcntl(fd, F_SETLEASE, F_UNLCK);
  if (!error && ::fchmod(fd, 0644) != 0) error = WinErrorFromErrno(errno);
  if (calls.close(fd) != 0 && !error) error = WinErrorFromErrno(errno);
  if (!error) {
    if (published >= 0 && calls.exchange(name.c_str(), target.c_str()) == 0) {
      // The copy just replaced is the next spare; readers still on it keep reading it whole.
      ::fchmod(published, 0600);
      if (name != spare && calls.rename(name.c_str(), spare.c_str()) != 0) calls.unlink(name.c_str());
      name.clear();
    } else if (name != spare && calls.rename(name.c_str(), target.c_str()) == 0) {
      name.clear();  // no exchange on this file system: the replaced copy is gone
    } else {
      error = WinErrorFromErrno(errno);
    }
  }
  // A file not published is dropped: a spare whose writing failed holds nothing known.
  if (!name.empty()) calls.unlink(name.c_str());
  if (flush && !error) calls.fsyncFolder(target.parent_path().c_str());
  return error;
}

Hive::~Hive() {
  Changed();
  Disconnect();
  Unguard(guarded_);
}

std::vector<std::string> Hive::GuardedFiles() {
  std::lock_guard lock(GuardMutex());
  std::vector<std::string> out;
  for (const auto& [name, entry] : Guarded()) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

sqlite3_stmt* Hive::Prepare(const char* sql) {
  FollowCopy();
  FollowOwnCopy();
  if (private_) deadline_ = std::chrono::steady_clock::now() + kPrivateStatementLimit;
  const bool reads = std::strncmp(sql, "SELECT", 6) == 0;
  if (reads && ReadsOwnCopy()) {
    auto kept = ownCopyStmts_.find(sql);
    if (kept != ownCopyStmts_.end()) return kept->second;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(ownCopy_, sql, -1, &st, nullptr) == SQLITE_OK) return ownCopyStmts_[sql] = st;
    ownCopyCurrent_ = false;  // read the hive itself instead
  }
  if (!reads) {
    // Anything else may change the hive: the copy is looked at again before the next read.
    ownCopyCurrent_ = false;
    ownCopySeenCall_ = 0;
  }
  if (ApplyModes()) return nullptr;
  auto it = stmts_.find(sql);
  if (it != stmts_.end()) return it->second;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) return nullptr;
  stmts_[sql] = st;
  return st;
}

DWORD Hive::Exec(const char* sql) {
  if (DWORD e = ApplyModes()) {
    t_refused = false;
    return e;
  }
  return Error(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr));
}

DWORD Hive::Error(int rc) const {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return ERROR_SUCCESS;
  // A file of the hive that was not what it should be: access denied, whatever SQLite made of it.
  if (t_refused) {
    t_refused = false;
    return ERROR_ACCESS_DENIED;
  }
  return WinErrorFromSqlite(rc);
}

Hive::ReadScope::ReadScope(Hive& hive) : hive_(hive) {
  // The connection this call reads is settled first, and stays while the scope lives.
  hive_.FollowCopy();
  hive_.FollowOwnCopy();
  ++hive_.live_;
  if (hive_.ReadsOwnCopy()) return;  // one whole commit, read without a lock
  if (hive_.db_ && sqlite3_get_autocommit(hive_.db_)) {
    Stmt begin(hive_, "BEGIN");
    began_ = begin.Step() == SQLITE_DONE;
  }
}

Hive::ReadScope::~ReadScope() {
  if (began_) {
    bool committed = false;
    {
      Stmt commit(hive_, "COMMIT");
      committed = commit.Step() == SQLITE_DONE;
    }
    if (!committed) hive_.Exec("ROLLBACK");
  }
  --hive_.live_;
}

DWORD Hive::Begin() {
  Changed();
  ownCopyCurrent_ = false;
  ownCopySeenCall_ = 0;
  if (!writable_) return ERROR_ACCESS_DENIED;
  // The outermost level holds the write lock; inner levels are savepoints, so a step that
  // fails inside a larger transaction undoes only itself.
  std::string sql = depth_ == 0 ? "BEGIN IMMEDIATE" : "SAVEPOINT s" + std::to_string(depth_);
  if (DWORD e = Exec(sql.c_str())) return e;
  if (depth_ == 0) {
    // Under the write lock, after any rollback of a dead writer's commit: what this transaction
    // writes is all that tells the hive at its commit from the hive now.
    if (auto* written = WrittenRanges(db_)) written->clear();
    unsigned char counter[4] = {};
    beganAtKnown_ = ChangeCounter(db_, counter);
    beganAt_ = CounterValue(counter);
  }
  ++depth_;
  return ERROR_SUCCESS;
}

DWORD Hive::Commit() {
  Changed();
  ownCopyCurrent_ = false;
  ownCopySeenCall_ = 0;
  if (depth_ == 0) return ERROR_SUCCESS;
  if (--depth_ > 0) return Exec(("RELEASE s" + std::to_string(depth_)).c_str());
  DWORD e = Exec("COMMIT");
  if (e) {
    Exec("ROLLBACK");
    return e;
  }
  // A commit that wrote anything moved the change counter on by one.
  if (auto* written = WrittenRanges(db_); written && beganAtKnown_ && !written->empty()) {
    if (!commits_.empty() && commits_.back().to != beganAt_) commits_.clear();  // another writer came between
    commits_.push_back({beganAt_, beganAt_ + 1, std::move(*written)});
    written->clear();
    constexpr std::size_t kCommitsKept = 8;
    if (commits_.size() > kCommitsKept) commits_.erase(commits_.begin());
  }
  // The commit stands whether or not the copy is made; a copy that fell behind is made again
  // by the next commit or the next time the owner opens the hive.
  Publish();
  return ERROR_SUCCESS;
}

void Hive::Rollback() {
  Changed();
  ownCopyCurrent_ = false;
  ownCopySeenCall_ = 0;
  if (depth_ == 0) return;
  if (--depth_ > 0) {
    std::string n = "s" + std::to_string(depth_);
    Exec(("ROLLBACK TO " + n + "; RELEASE " + n).c_str());
    return;
  }
  Exec("ROLLBACK");
}

struct Hive::Lookups {
  sqlite3* connection = nullptr;
  struct ChildHash {
    std::size_t operator()(const std::pair<KeyId, std::string>& k) const {
      return std::hash<std::string>()(k.second) ^ (std::hash<KeyId>()(k.first) * 0x9E3779B97F4A7C15ull);
    }
  };
  // By parent id and upper-cased name; nullopt: no such child.
  std::unordered_map<std::pair<KeyId, std::string>, std::optional<std::pair<KeyId, int>>, ChildHash> children;
  std::unordered_map<KeyId, bool> exists;
  std::unordered_map<KeyId, std::optional<std::vector<BYTE>>> security;
  // A key's values in enumeration order, once enumerated: an enumeration by index reads them once.
  std::unordered_map<KeyId, std::vector<ValueRecord>> values;
  // Values read by name; nullopt: no such value.
  std::unordered_map<std::pair<KeyId, std::string>, std::optional<ValueRecord>, ChildHash> named;
  std::size_t valueBytes = 0;
  // A bound on what one snapshot holds of values.
  static constexpr std::size_t kMostValueBytes = 4 << 20;
  std::size_t Size() const {
    return children.size() + exists.size() + security.size() + values.size() + named.size();
  }
};

sqlite3* Hive::SnapshotConnection() {
  FollowCopy();
  FollowOwnCopy();
  if (depth_ > 0) return nullptr;
  if (ReadsOwnCopy()) return ownCopy_;
  // Another account's published copy and root's private copy are never written while open;
  // a newer commit comes as a new connection.
  if ((copy_ || private_) && !writable_ && db_) return db_;
  return nullptr;
}

Hive::Lookups* Hive::SnapshotLookups() {
  sqlite3* connection = SnapshotConnection();
  if (!connection) return nullptr;
  // A bound on what one snapshot keeps: a walk of a large hive starts over rather than grow.
  constexpr std::size_t kMostKept = 8192;
  if (!lookups_ || lookups_->connection != connection || lookups_->Size() > kMostKept) {
    lookups_ = std::make_unique<Lookups>();
    lookups_->connection = connection;
  }
  return lookups_.get();
}

void Hive::ForgetLookups() { lookups_.reset(); }

bool Hive::MayKeep(const Lookups* memo, int rc) {
  return memo && (rc == SQLITE_ROW || rc == SQLITE_DONE) && SnapshotConnection() == memo->connection;
}

bool Hive::KeyExists(KeyId id) {
  Lookups* memo = SnapshotLookups();
  if (memo) {
    if (auto it = memo->exists.find(id); it != memo->exists.end()) return it->second;
  }
  Stmt st(*this, "SELECT 1 FROM keys WHERE id=?");
  st.Bind(1, id);
  const int rc = st.Step();
  if (MayKeep(memo, rc)) memo->exists[id] = rc == SQLITE_ROW;
  return rc == SQLITE_ROW;
}

std::optional<KeyId> Hive::Child(KeyId parent, std::string_view name, int* flags) {
  std::pair<KeyId, std::string> key(parent, UpcaseName(name));
  Lookups* memo = SnapshotLookups();
  if (memo) {
    if (auto it = memo->children.find(key); it != memo->children.end()) {
      if (!it->second) return std::nullopt;
      if (flags) *flags = it->second->second;
      return it->second->first;
    }
  }
  Stmt st(*this, "SELECT id, flags FROM keys WHERE parent=? AND uname=?");
  st.Bind(1, parent).Bind(2, key.second);
  const int rc = st.Step();
  std::optional<std::pair<KeyId, int>> found;
  if (rc == SQLITE_ROW) found.emplace(sqlite3_column_int64(st.get(), 0), sqlite3_column_int(st.get(), 1));
  if (MayKeep(memo, rc)) memo->children.emplace(std::move(key), found);
  if (!found) return std::nullopt;
  if (flags) *flags = found->second;
  return found->first;
}

DWORD Hive::CreateChild(KeyId parent, std::string_view name, int flags, KeyId* out) {
  Changed();
  std::uint64_t now = Now();
  {
    Stmt st(*this, "INSERT INTO keys(parent, name, uname, written, flags, sd) "
                   "VALUES(?1, ?2, ?3, ?4, ?5, (SELECT sd FROM keys WHERE id=?1))");
    st.Bind(1, parent).Bind(2, name).Bind(3, UpcaseName(name)).Bind(4, static_cast<std::int64_t>(now)).Bind(5, flags);
    if (int rc = st.Step(); rc != SQLITE_DONE) return Error(rc);
  }
  *out = sqlite3_last_insert_rowid(db_);
  return Touch(parent);
}

bool Hive::HasChildren(KeyId id) {
  Stmt st(*this, "SELECT 1 FROM keys WHERE parent=? LIMIT 1");
  st.Bind(1, id);
  return st.Step() == SQLITE_ROW;
}

DWORD Hive::DeleteKey(KeyId id) {
  Changed();
  std::optional<KeyId> parent = Parent(id);
  {
    Stmt st(*this, "DELETE FROM vals WHERE key=?");
    st.Bind(1, id);
    if (int rc = st.Step(); rc != SQLITE_DONE) return Error(rc);
  }
  {
    Stmt st(*this, "DELETE FROM keys WHERE id=?");
    st.Bind(1, id);
    if (int rc = st.Step(); rc != SQLITE_DONE) return Error(rc);
  }
  return parent ? Touch(*parent) : ERROR_SUCCESS;
}

DWORD Hive::DeleteContents(KeyId id) {
  Changed();
  static const char* kVals =
      "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN t ON k.parent=t.id) "
      "DELETE FROM vals WHERE key IN t";
  static const char* kKeys =
      "WITH RECURSIVE t(id) AS (SELECT id FROM keys WHERE parent=?1 UNION ALL "
      "SELECT k.id FROM keys k JOIN t ON k.parent=t.id) DELETE FROM keys WHERE id IN t";
  for (const char* sql : {kVals, kKeys}) {
    Stmt st(*this, sql);
    st.Bind(1, id);
    if (int rc = st.Step(); rc != SQLITE_DONE) return Error(rc);
  }
  return Touch(id);
}

std::optional<KeyId> Hive::Parent(KeyId id) {
  Stmt st(*this, "SELECT parent FROM keys WHERE id=?");
  st.Bind(1, id);
  if (st.Step() != SQLITE_ROW || sqlite3_column_type(st.get(), 0) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(st.get(), 0);
}

DWORD Hive::Touch(KeyId id) {
  Changed();
  Stmt st(*this, "UPDATE keys SET written=? WHERE id=?");
  st.Bind(1, static_cast<std::int64_t>(Now())).Bind(2, id);
  return Error(st.Step());
}

std::optional<ValueRecord> Hive::GetValue(KeyId key, std::string_view name) {
  std::pair<KeyId, std::string> wanted(key, UpcaseName(name));
  Lookups* memo = SnapshotLookups();
  if (memo) {
    if (auto it = memo->named.find(wanted); it != memo->named.end()) return it->second;
  }
  Stmt st(*this, "SELECT name, type, data FROM vals WHERE key=? AND uname=?");
  st.Bind(1, key).Bind(2, wanted.second);
  const int rc = st.Step();
  std::optional<ValueRecord> found;
  if (rc == SQLITE_ROW)
    found = ValueRecord{Text(st.get(), 0), static_cast<DWORD>(sqlite3_column_int64(st.get(), 1)), Blob(st.get(), 2)};
  const std::size_t bytes = wanted.second.size() + (found ? found->name.size() + found->data.size() : 0);
  if (MayKeep(memo, rc) && memo->valueBytes + bytes <= Lookups::kMostValueBytes) {
    memo->valueBytes += bytes;
    memo->named.emplace(std::move(wanted), found);
  }
  return found;
}

DWORD Hive::SetValue(KeyId key, std::string_view name, DWORD type, const BYTE* data, std::size_t size) {
  Changed();
  // An existing value keeps its name and its place in the enumeration order.
  std::string uname = UpcaseName(name);
  int changed = 0;
  {
    Stmt st(*this, "UPDATE vals SET type=?, data=? WHERE key=? AND uname=?");
    st.Bind(1, static_cast<std::int64_t>(type)).BindBlob(2, data, size).Bind(3, key).Bind(4, uname);
    if (int rc = st.Step(); rc != SQLITE_DONE) return Error(rc);
    changed = sqlite3_changes(db_);
  }
  if (changed == 0) {
    Stmt st(*this, "INSERT INTO vals(key, name, uname, type, data) VALUES(?, ?, ?, ?, ?)");
    st.Bind(1, key).Bind(2, name).Bind(3, uname).Bind(4, static_cast<std::int64_t>(type)).BindBlob(5, data, size);
    if (int rc = st.Step(); rc != SQLITE_DONE) return Error(rc);
  }
  return Touch(key);
}

DWORD Hive::DeleteValue(KeyId key, std::string_view name) {
  Changed();
  {
    Stmt st(*this, "DELETE FROM vals WHERE key=? AND uname=?");
    st.Bind(1, key).Bind(2, UpcaseName(name));
    if (int rc = st.Step(); rc != SQLITE_DONE) return Error(rc);
  }
  if (sqlite3_changes(db_) == 0) return ERROR_FILE_NOT_FOUND;
  return Touch(key);
}

std::optional<SubKeyRecord> Hive::SubKeyAt(KeyId key, DWORD index) {
  Stmt st(*this, "SELECT name, written FROM keys WHERE parent=? ORDER BY uname LIMIT 1 OFFSET ?");
  st.Bind(1, key).Bind(2, static_cast<std::int64_t>(index));
  if (st.Step() != SQLITE_ROW) return std::nullopt;
  return SubKeyRecord{Text(st.get(), 0), static_cast<std::uint64_t>(sqlite3_column_int64(st.get(), 1))};
}

std::vector<SubKeyRecord> Hive::SubKeys(KeyId key) {
  std::vector<SubKeyRecord> out;
  Stmt st(*this, "SELECT name, written FROM keys WHERE parent=? ORDER BY uname");
  st.Bind(1, key);
  while (st.Step() == SQLITE_ROW)
    out.push_back({Text(st.get(), 0), static_cast<std::uint64_t>(sqlite3_column_int64(st.get(), 1))});
  return out;
}

std::optional<ValueRecord> Hive::ValueAt(KeyId key, DWORD index) {
  if (Lookups* memo = SnapshotLookups()) {
    auto it = memo->values.find(key);
    if (it == memo->values.end()) {
      bool whole = false;
      std::vector<ValueRecord> all = ReadValues(key, &whole);
      std::size_t bytes = 0;
      for (const auto& v : all) bytes += v.name.size() + v.data.size();
      // Kept only when read whole from the snapshot it is kept for, and within the bound.
      if (!whole || SnapshotConnection() != memo->connection || memo->valueBytes + bytes > Lookups::kMostValueBytes) {
        if (index >= all.size()) return std::nullopt;
        return std::move(all[index]);
      }
      memo->valueBytes += bytes;
      it = memo->values.emplace(key, std::move(all)).first;
    }
    if (index >= it->second.size()) return std::nullopt;
    return it->second[index];
  }
  // Values enumerate in the order they were first set, as a hive's value list keeps them.
  Stmt st(*this, "SELECT name, type, data FROM vals WHERE key=? ORDER BY id LIMIT 1 OFFSET ?");
  st.Bind(1, key).Bind(2, static_cast<std::int64_t>(index));
  if (st.Step() != SQLITE_ROW) return std::nullopt;
  return ValueRecord{Text(st.get(), 0), static_cast<DWORD>(sqlite3_column_int64(st.get(), 1)), Blob(st.get(), 2)};
}

std::vector<ValueRecord> Hive::Values(KeyId key) { return ReadValues(key, nullptr); }

std::vector<ValueRecord> Hive::ReadValues(KeyId key, bool* whole) {
  std::vector<ValueRecord> out;
  Stmt st(*this, "SELECT name, type, data FROM vals WHERE key=? ORDER BY id");
  st.Bind(1, key);
  int rc = 0;
  while ((rc = st.Step()) == SQLITE_ROW)
    out.push_back({Text(st.get(), 0), static_cast<DWORD>(sqlite3_column_int64(st.get(), 1)), Blob(st.get(), 2)});
  if (whole) *whole = rc == SQLITE_DONE;
  return out;
}

KeyStats Hive::Stats(KeyId key) {
  KeyStats s;
  {
    Stmt st(*this, "SELECT name FROM keys WHERE parent=?");
    st.Bind(1, key);
    while (st.Step() == SQLITE_ROW) {
      ++s.subKeys;
      s.maxSubKeyLen = std::max(s.maxSubKeyLen, Utf16Length(Text(st.get(), 0)));
    }
  }
  {
    Stmt st(*this, "SELECT name, length(data) FROM vals WHERE key=?");
    st.Bind(1, key);
    while (st.Step() == SQLITE_ROW) {
      ++s.values;
      s.maxValueNameLen = std::max(s.maxValueNameLen, Utf16Length(Text(st.get(), 0)));
      s.maxValueLen = std::max(s.maxValueLen, static_cast<DWORD>(sqlite3_column_int64(st.get(), 1)));
    }
  }
  s.written = Written(key);
  return s;
}

std::uint64_t Hive::Written(KeyId key) {
  Stmt st(*this, "SELECT written FROM keys WHERE id=?");
  st.Bind(1, key);
  return st.Step() == SQLITE_ROW ? static_cast<std::uint64_t>(sqlite3_column_int64(st.get(), 0)) : 0;
}

std::optional<std::vector<BYTE>> Hive::Security(KeyId key) {
  Lookups* memo = SnapshotLookups();
  if (memo) {
    if (auto it = memo->security.find(key); it != memo->security.end()) return it->second;
  }
  Stmt st(*this, "SELECT sd FROM keys WHERE id=?");
  st.Bind(1, key);
  const int rc = st.Step();
  std::optional<std::vector<BYTE>> sd;
  if (rc == SQLITE_ROW && sqlite3_column_type(st.get(), 0) != SQLITE_NULL) sd = Blob(st.get(), 0);
  if (MayKeep(memo, rc)) memo->security[key] = sd;
  return sd;
}

DWORD Hive::SetSecurity(KeyId key, const std::vector<BYTE>& sd) {
  Changed();
  Stmt st(*this, "UPDATE keys SET sd=? WHERE id=?");
  st.BindBlob(1, sd.data(), sd.size()).Bind(2, key);
  return Error(st.Step());
}

std::int64_t Hive::CountKeys() {
  Stmt st(*this, "SELECT count(*) FROM keys");
  return st.Step() == SQLITE_ROW ? sqlite3_column_int64(st.get(), 0) : 0;
}

std::int64_t Hive::CountValues() {
  Stmt st(*this, "SELECT count(*) FROM vals");
  return st.Step() == SQLITE_ROW ? sqlite3_column_int64(st.get(), 0) : 0;
}

DWORD Hive::CopyTo(const std::filesystem::path& file) {
  std::error_code ec;
  fs::path target = fs::absolute(file, ec);
  std::vector<std::string> guarded;
  Guard(target, CurrentAccount(), true, guarded);
  sqlite3* dst = nullptr;
  t_refused = false;
  int rc = sqlite3_open_v2(target.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc == SQLITE_OK) {
    const char* opened = sqlite3_db_filename(dst, "main");
    if (!opened || target.string() != opened) rc = SQLITE_PERM;
  }
  DWORD modes = rc == SQLITE_OK ? ApplyModes() : ERROR_SUCCESS;
  if (modes) t_refused = false;
  if (rc == SQLITE_OK && !modes) {
    sqlite3_backup* b = sqlite3_backup_init(dst, "main", db_, "main");
    if (b) {
      rc = sqlite3_backup_step(b, -1);
      sqlite3_backup_finish(b);
      rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
    } else {
      rc = sqlite3_errcode(dst);
    }
  }
  if (dst) sqlite3_close(dst);
  Unguard(guarded);
  return modes ? modes : Error(rc);
}

void Hive::Abandon() {
  // The connection belongs to the parent process: it is dropped without closing, as SQLite
  // asks of a child after fork().
  db_ = nullptr;
  sqliteFd_ = -1;
  ForgetLookups();
  UnmapHeader();
  stmts_.clear();
  ownCopy_ = nullptr;
  ownCopyStmts_.clear();
  ownCopyCurrent_ = false;
}

}  // namespace win::reg
