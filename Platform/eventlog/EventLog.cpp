// Emulated store and host files: the event log's calls over log files in the machine folder.
// The owner's processes write the files under private locks; everybody else reports through
// the writer (EventLogWriter.h).
#include "Platform/eventlog/EventLog.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/core/AtomicFile.h"
#include "Platform/core/HostCalls.h"
#include "Platform/core/LittleEndian.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/core/OwnedFiles.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/eventlog/EventLogFile.h"
#include "Platform/eventlog/EventLogStore.h"
#include "Platform/eventlog/EventLogWire.h"
#include "Platform/eventlog/EventLogWriter.h"
#include "Platform/kernel/Handles.h"
#include "Platform/kernel/Synch.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/security/Sid.h"
#include "Platform/security/Token.h"

namespace win::evlog {

namespace {
std::atomic<bool> g_throughWriter{false};
}

void SeedNewLogs();

unsigned LogOwner() {
  struct stat st {};
  if (::stat(machine::Folder().c_str(), &st) != 0) return CurrentAccount();
  return unsigned(st.st_uid);
}

bool IsLogOwner() { return CurrentAccount() == LogOwner(); }

std::filesystem::path LogFolder() { return machine::Folder() / "eventlog"; }

DWORD EnsureLogFolder() {
  unsigned const owner = LogOwner();
  if (CurrentAccount() != owner) return ERROR_ACCESS_DENIED;
  struct stat st {};
  bool const isNew = ::lstat(LogFolder().c_str(), &st) != 0;
  DWORD const e = EnsureOwnedFolder(LogFolder(), 0755, owner);
  if (e == ERROR_SUCCESS && isNew) SeedNewLogs();
  return e;
}

void SetReportThroughWriter(bool on) { g_throughWriter = on; }
bool ReportThroughWriter() { return g_throughWriter; }

}  // namespace win::evlog

namespace win {

namespace {

using evlog::Index;

constexpr const char* kEventLogKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog";
constexpr DWORD kDefaultMaxSize = 512 * 1024;
constexpr DWORD kNeverOverwrite = 0xFFFFFFFFu;
// Log files are read by every account and written only by the owner.
constexpr unsigned kLogMode = 0644;

BOOL Fail(DWORD error) {
  SetLastError(error);
  return 0;
}

HANDLE FailNull(DWORD error) {
  SetLastError(error);
  return nullptr;
}

bool IsLocal(std::string_view server) {
  while (!server.empty() && server.front() == '\\') server.remove_prefix(1);
  return server.empty() || server == "." || NamesEqual(server, "localhost") ||
         NamesEqual(server, machine::ComputerName());
}

struct LogInfo {
  std::string name;
  std::filesystem::path file;
  std::filesystem::path lock;
  DWORD maxSize = kDefaultMaxSize;
  DWORD retention = 0;
};

std::string FileStem(const std::string& log) {
  std::string out;
  for (unsigned char c : log) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == ' ') out += char(c);
    else out += '%' + std::to_string(int(c));
  }
  return out;
}

std::vector<std::string> LogNames(HKEY hklm = HKEY_LOCAL_MACHINE) {
  std::vector<std::string> names;
  RegKey key;
  if (RegOpenKeyEx(hklm, kEventLogKey, 0, KEY_READ, key.put()) != ERROR_SUCCESS) return names;
  std::string n;
  for (DWORD i = 0; RegEnumKeyEx(key.get(), i, &n) == ERROR_SUCCESS; ++i) names.push_back(n);
  return names;
}

// `hklm` and `dir`: another computer's registry and log folder.
LogInfo InfoFor(const std::string& log, HKEY hklm = HKEY_LOCAL_MACHINE, const std::filesystem::path& dir = evlog::LogFolder()) {
  LogInfo info;
  info.name = log;
  info.file = dir / (FileStem(log) + ".evt");
  // Not the "<log>.lock" of old: another account may still hold a descriptor of that one.
  info.lock = dir / (FileStem(log) + ".writelock");
  std::string key = std::string(kEventLogKey) + "\\" + log;
  info.maxSize = RegGetDword(hklm, key, "MaxSize").value_or(kDefaultMaxSize);
  info.retention = RegGetDword(hklm, key, "Retention").value_or(0);
  return info;
}

// The log a source writes to (or a log named so), else Application.
LogInfo LogForSource(std::string_view source, HKEY hklm = HKEY_LOCAL_MACHINE,
                     const std::filesystem::path& dir = evlog::LogFolder()) {
  std::vector<std::string> logs = LogNames(hklm);
  for (const std::string& l : logs)
    if (NamesEqual(l, source)) return InfoFor(l, hklm, dir);
  for (const std::string& l : logs)
    if (RegKeyExists(hklm, std::string(kEventLogKey) + "\\" + l + "\\" + std::string(source)))
      return InfoFor(l, hklm, dir);
  return InfoFor("Application", hklm, dir);
}

std::optional<std::vector<BYTE>> ReadAll(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return std::nullopt;
  std::vector<BYTE> image(std::size_t(st.st_size));
  std::size_t got = 0;
  while (got < image.size()) {
    ssize_t n = pread(fd, image.data() + got, image.size() - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += std::size_t(n);
  }
  image.resize(got);
  return image;
}

DWORD HostError(int err) { return err == EACCES ? ERROR_ACCESS_DENIED : WinErrorFromErrno(err); }

// Holds a log's lock for a change. Only the owner's processes can open the lock file, so no
// other account can keep a writer waiting.
class LogLock {
 public:
  explicit LogLock(const LogInfo& info) : error_(evlog::EnsureLogFolder()) {
    if (error_ != ERROR_SUCCESS) return;
    lock_.emplace(info.lock);
    error_ = lock_->Error();
  }
  DWORD error() const { return error_; }

 private:
  DWORD error_;
  std::optional<PrivateFileLock> lock_;
};

// --- Handles ----------------------------------------------------------------------------------

struct LogObject : kernel::KernelObject {
  enum class Kind { Source, Live, Backup } kind = Kind::Live;
  LogInfo log;
  std::string source;
  std::filesystem::path backupFile;
  bool remote = false;                // another computer's log: read only
  unsigned owner = evlog::LogOwner();  // whose files the log's are (another computer's owner)
  std::mutex mutex;
  // Reading.
  int fd = -1;
  ino_t inode = 0;
  std::vector<BYTE> image;
  std::size_t fileSize = 0;  // of the file as read (a classic backup's image is its conversion)
  std::optional<Index> index;
  std::optional<DWORD> generation;
  std::optional<DWORD> next;  // the record a sequential read continues at
  std::vector<HANDLE> notify;
  // Another account's way to the log.
  std::unique_ptr<evlog::WriterConnection> writer;
  ~LogObject() override;
  kernel::ObjectType Type() const override { return kernel::ObjectType::Other; }
  std::filesystem::path Path() const { return kind == Kind::Backup ? backupFile : log.file; }
};

std::shared_ptr<LogObject> Lookup(HANDLE h, LogObject::Kind kind, bool anyReader = false) {
  auto obj = std::dynamic_pointer_cast<LogObject>(kernel::ReferenceHandle(h, 0));
  if (!obj || (anyReader ? obj->kind == LogObject::Kind::Source : obj->kind != kind)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return obj;
}

// Brings a reader's view of the file up to date. Returns a Windows error.
DWORD Refresh(LogObject& o) {
  std::filesystem::path path = o.Path();
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (o.kind == LogObject::Kind::Backup) return ERROR_FILE_NOT_FOUND;
    o.image.clear();
    o.fileSize = 0;
    o.index = Index{};
    o.index->validEnd = evlog::kHeaderSize;
    if (o.fd >= 0) close(o.fd);
    o.fd = -1;
    return ERROR_SUCCESS;
  }
  if (o.fd < 0 || st.st_ino != o.inode) {
    if (o.fd >= 0) close(o.fd);
    // A live log is only ever the owner's file; a backup is wherever its reader put it, so it
    // may be in a folder others write. Following a link there is what Windows would do for a
    // folder only the caller writes, but this cannot tell the two apart: a link as the last
    // part of a backup's name is refused, and so is anything but a regular file. The open
    // itself never waits, or a FIFO put under the name would hold the reader for ever.
    o.fd = o.kind == LogObject::Kind::Backup ? open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)
                                             : OpenOwnedFile(path, O_RDONLY, 0, o.owner);
    if (o.fd < 0) return errno == ELOOP ? ERROR_ACCESS_DENIED : HostError(errno);
    struct stat opened {};
    if (fstat(o.fd, &opened) != 0) return WinErrorFromErrno(errno);
    if (!S_ISREG(opened.st_mode)) {
      close(o.fd);
      o.fd = -1;
      return ERROR_ACCESS_DENIED;
    }
    fcntl(o.fd, F_SETFL, fcntl(o.fd, F_GETFL) & ~O_NONBLOCK);
    o.inode = opened.st_ino;
    o.image.clear();
    o.fileSize = 0;
    o.index.reset();
  }
  if (o.index && std::size_t(st.st_size) == o.fileSize) return ERROR_SUCCESS;
  auto image = ReadAll(o.fd);
  if (!image) return ERROR_READ_FAULT;
  o.fileSize = image->size();
  if (o.kind == LogObject::Kind::Backup && evlog::IsClassicFile(image->data(), image->size())) {
    image = evlog::ClassicToImage(*image);
    if (!image) return ERROR_EVENTLOG_FILE_CORRUPT;
    o.index.reset();
  }
  // Appends keep what was indexed; anything else is indexed afresh.
  bool appended = o.index && image->size() > o.image.size() &&
                  std::equal(o.image.begin(), o.image.begin() + long(evlog::kHeaderSize), image->begin());
  std::optional<Index> index = appended ? evlog::IndexFile(*image, o.index->validEnd, &*o.index) : evlog::IndexFile(*image);
  if (!index) return ERROR_EVENTLOG_FILE_CORRUPT;
  // Reads find a record by its distance from the oldest: a backup from elsewhere whose numbers
  // do not run on without a gap is read up to the gap.
  for (std::size_t i = 1; i < index->records.size(); ++i) {
    if (index->records[i].number != index->records[i - 1].number + 1) {
      index->validEnd = index->records[i].offset;
      index->records.resize(i);
      break;
    }
  }
  o.image = std::move(*image);
  o.index = std::move(index);
  return ERROR_SUCCESS;
}

// --- Change notices ---------------------------------------------------------------------------

class Watcher {
 public:
  static Watcher& Get() {
    static Watcher* w = new Watcher;  // lives as long as the process
    return *w;
  }
  DWORD Add(const std::filesystem::path& file, HANDLE event) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) {
      fd_ = inotify_init1(IN_CLOEXEC);
      if (fd_ < 0) return WinErrorFromErrno(errno);
      std::thread([this] { Run(); }).detach();
    }
    if (evlog::IsLogOwner()) evlog::EnsureLogFolder();
    int wd = inotify_add_watch(fd_, file.parent_path().c_str(), IN_MODIFY | IN_MOVED_TO | IN_CREATE | IN_CLOSE_WRITE);
    if (wd < 0) return WinErrorFromErrno(errno);
    entries_.push_back(Entry{wd, file.filename().string(), event});
    return ERROR_SUCCESS;
  }
  void Remove(HANDLE event) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return e.event == event; });
  }

 private:
  struct Entry {
    int wd;
    std::string file;
    HANDLE event;
  };
  void Run() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        std::string name = ev->len ? std::string(ev->name) : std::string();
        {
          std::lock_guard lock(mutex_);
          for (const Entry& e : entries_)
            if (e.wd == ev->wd && e.file == name) SetEvent(e.event);
        }
        p += sizeof(inotify_event) + ev->len;
      }
    }
  }
  std::mutex mutex_;
  int fd_ = -1;
  std::vector<Entry> entries_;
};

LogObject::~LogObject() {
  for (HANDLE h : notify) {
    Watcher::Get().Remove(h);
    CloseHandle(h);
  }
  if (fd >= 0) close(fd);
}

HANDLE NewHandle(std::shared_ptr<LogObject> obj) { return kernel::InsertHandle(std::move(obj), 0); }

// A whole binary SID and nothing after it.
bool ValidSid(const std::vector<BYTE>& sid) {
  std::size_t used = 0;
  return Sid::FromBytes(sid, &used) && used == sid.size();
}

// Rewrites a log keeping only `keep` of its records.
DWORD ReplaceLog(const LogInfo& info, const std::vector<BYTE>& bytes) {
  return ReplaceFileAtomically(info.file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                               kLogMode);
}

DWORD Rewrite(const LogInfo& info, const std::vector<BYTE>& image, const Index& index, std::size_t firstKept,
              const evlog::Header& header) {
  std::vector<BYTE> out = evlog::EncodeHeader(header);
  for (std::size_t i = firstKept; i < index.records.size(); ++i) {
    const auto& r = index.records[i];
    out.insert(out.end(), image.begin() + long(r.offset), image.begin() + long(r.offset + r.length));
  }
  return ReplaceLog(info, out);
}

DWORD ReplaceWithHeader(const LogInfo& info, const evlog::Header& header) {
  return ReplaceLog(info, evlog::EncodeHeader(header));
}

// Opens a log for a change, under its lock: the owner's regular file, made whole (with its
// header) when missing, so no reader ever sees a log without one.
int OpenLogForChange(const LogInfo& info, DWORD* error) {
  unsigned const owner = evlog::LogOwner();
  int fd = OpenOwnedFile(info.file, O_RDWR, 0, owner);
  if (fd < 0 && errno == ENOENT) {
    if (DWORD rc = ReplaceWithHeader(info, {}); rc != ERROR_SUCCESS) {
      *error = rc;
      return -1;
    }
    fd = OpenOwnedFile(info.file, O_RDWR, 0, owner);
  }
  if (fd < 0) *error = HostError(errno);
  return fd;
}

// The index of each log this process last appended to, while the file is as it left it: a
// process that reports often (the writer above all) then does not read the whole log again for
// every record. Every change to a log either grows it (appends, under the lock) or replaces it
// (a new file), so a file of the same identity and size is the one indexed.
class IndexCache {
 public:
  std::optional<Index> Find(const std::filesystem::path& file, const struct stat& st) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(file.string());
    if (it == entries_.end() || !Same(it->second.st, st)) return std::nullopt;
    return it->second.index;
  }
  void Keep(const std::filesystem::path& file, int fd, Index index) {
    struct stat st {};
    std::lock_guard lock(mutex_);
    if (fstat(fd, &st) != 0) {
      entries_.erase(file.string());
      return;
    }
    entries_[file.string()] = Entry{st, std::move(index)};
  }
  void Forget(const std::filesystem::path& file) {
    std::lock_guard lock(mutex_);
    entries_.erase(file.string());
  }

 private:
  struct Entry {
    struct stat st;
    Index index;
  };
  static bool Same(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
  }
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

IndexCache& Indexes() {
  static IndexCache* cache = new IndexCache;  // lives as long as the process
  return *cache;
}

// A second look, should a replaced file have come back under the old one's identity: its header
// and last record are still where the index has them.
bool StillIndexed(int fd, const Index& index) {
  BYTE head[evlog::kHeaderSize];
  if (pread(fd, head, sizeof(head), 0) != ssize_t(sizeof(head))) return false;
  auto h = evlog::DecodeHeader(head, sizeof(head));
  if (!h || h->generation != index.header.generation || h->nextWhenEmpty != index.header.nextWhenEmpty) return false;
  if (index.records.empty()) return true;
  const evlog::RecordRef& last = index.records.back();
  BYTE tail[12];
  return pread(fd, tail, sizeof(tail), off_t(last.offset)) == ssize_t(sizeof(tail)) && ReadLe32(tail) == last.length &&
         ReadLe32(tail + 4) == evlog::kRecordMagic && ReadLe32(tail + 8) == last.number;
}

DWORD Append(const LogInfo& info, EventLogRecord record) {
  LogLock lock(info);
  if (lock.error()) return lock.error();
  DWORD error = ERROR_SUCCESS;
  int fd = OpenLogForChange(info, &error);
  if (fd < 0) return error;
  struct stat st {};
  fstat(fd, &st);
  std::optional<std::vector<BYTE>> image;
  std::optional<Index> index = Indexes().Find(info.file, st);
  if (index && !StillIndexed(fd, *index)) index.reset();
  if (!index) {
    image = ReadAll(fd);
    index = image ? evlog::IndexFile(*image) : std::nullopt;
  }
  if (!index) {
    close(fd);
    return ERROR_EVENTLOG_FILE_CORRUPT;
  }
  // The bytes themselves are needed only when the file is written anew.
  auto readImage = [&] {
    if (!image) image = ReadAll(fd);
    return image && image->size() >= index->validEnd;
  };
  if ((st.st_mode & 07777) != kLogMode) {
    // A log from when others could write it: a descriptor they kept must not reach the log any
    // more, so it becomes a new file rather than only changing its mode.
    if (!readImage()) {
      close(fd);
      return ERROR_READ_FAULT;
    }
    close(fd);
    Indexes().Forget(info.file);
    if (DWORD rc = Rewrite(info, *image, *index, 0, index->header); rc != ERROR_SUCCESS) return rc;
    fd = OpenLogForChange(info, &error);
    if (fd < 0) return error;
    image->resize(index->validEnd);
  }
  record.recordNumber = index->NextNumber();
  auto bytes = evlog::EncodeRecord(record);
  if (!bytes) {
    close(fd);
    return ERROR_INVALID_PARAMETER;
  }
  std::size_t size = index->validEnd;
  if (size + bytes->size() > info.maxSize) {
    bool const haveImage = info.retention == kNeverOverwrite || readImage();
    close(fd);
    if (info.retention == kNeverOverwrite) return ERROR_LOG_FILE_FULL;
    if (!haveImage) return ERROR_READ_FAULT;
    Indexes().Forget(info.file);
    // Overwrite: the oldest records go, as far as the retention allows, with room to spare so
    // that not every later event rewrites the file.
    std::size_t want = bytes->size() + info.maxSize / 8;
    std::size_t freed = 0, first = 0;
    DWORD oldestAllowed = record.timeWritten - std::min(record.timeWritten, info.retention);
    while (first < index->records.size() && size - freed + want > info.maxSize) {
      if (info.retention != 0 && index->records[first].timeWritten > oldestAllowed) break;
      freed += index->records[first].length;
      ++first;
    }
    if (size - freed + bytes->size() > info.maxSize) return ERROR_LOG_FILE_FULL;
    evlog::Header header = index->header;
    header.nextWhenEmpty = record.recordNumber + 1;
    image->resize(index->validEnd);
    Index kept = *index;
    kept.records.push_back(evlog::RecordRef{record.recordNumber, record.timeWritten, image->size(), bytes->size()});
    image->insert(image->end(), bytes->begin(), bytes->end());
    return Rewrite(info, *image, kept, first, header);
  }
  // A record cut short by a crash is cut off before the new one goes in.
  auto& calls = host::Calls();
  if (calls.ftruncate(fd, std::int64_t(size)) != 0 || !host::PwriteAll(fd, bytes->data(), bytes->size(), std::int64_t(size))) {
    DWORD rc = WinErrorFromErrno(errno);
    if (calls.ftruncate(fd, std::int64_t(size)) != 0) rc = ERROR_WRITE_FAULT;
    Indexes().Forget(info.file);
    close(fd);
    return rc ? rc : ERROR_WRITE_FAULT;
  }
  index->records.push_back(evlog::RecordRef{record.recordNumber, record.timeWritten, size, bytes->size()});
  index->validEnd = size + bytes->size();
  Indexes().Keep(info.file, fd, std::move(*index));
  close(fd);
  return ERROR_SUCCESS;
}

DWORD NowSeconds() {
  return DWORD(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count());
}

// Another computer of the network: its registry names the log, its machine folder holds it.
// Such a log is read only here; a computer the network does not have is unreachable.
HANDLE OpenRemoteLog(std::string_view server, std::string_view sourceName) {
  machine::NetworkComputer computer;
  if (machine::ComputerForServer(server, &computer) != ERROR_SUCCESS) return FailNull(RPC_S_SERVER_UNAVAILABLE);
  if (sourceName.empty()) return FailNull(ERROR_INVALID_PARAMETER);
  struct stat st {};
  if (::stat(computer.folder.c_str(), &st) != 0) return FailNull(RPC_S_SERVER_UNAVAILABLE);
  HKEY hklm = nullptr;
  if (LONG e = RegConnectRegistry(server, HKEY_LOCAL_MACHINE, &hklm); e != ERROR_SUCCESS) return FailNull(DWORD(e));
  auto obj = std::make_shared<LogObject>();
  obj->kind = LogObject::Kind::Live;
  obj->remote = true;
  obj->owner = st.st_uid;
  obj->log = LogForSource(sourceName, hklm, computer.folder / "eventlog");
  RegCloseKey(hklm);
  if (DWORD rc = Refresh(*obj); rc != ERROR_SUCCESS) return FailNull(rc);
  obj->generation = obj->index->header.generation;
  return NewHandle(std::move(obj));
}

}  // namespace

// --- Writing ------------------------------------------------------------------------------------

HANDLE RegisterEventSource(std::string_view server, std::string_view sourceName) {
  if (!IsLocal(server)) return FailNull(RPC_S_SERVER_UNAVAILABLE);
  if (sourceName.empty()) return FailNull(ERROR_INVALID_PARAMETER);
  auto obj = std::make_shared<LogObject>();
  obj->kind = LogObject::Kind::Source;
  obj->source = std::string(sourceName);
  obj->log = LogForSource(sourceName);
  // The owner's processes keep the writer running for everybody else; a log still works for
  // the owner without one.
  if (evlog::IsLogOwner()) evlog::EnsureWriter();
  return NewHandle(std::move(obj));
}

BOOL DeregisterEventSource(HANDLE eventLog) {
  if (!Lookup(eventLog, LogObject::Kind::Source)) return 0;
  return CloseHandle(eventLog) ? 1 : 0;
}

BOOL ReportEvent(HANDLE eventLog, WORD type, WORD category, DWORD eventId, const std::vector<BYTE>* userSid,
                 const std::vector<std::string>& strings, const std::vector<BYTE>& data) {
  auto obj = Lookup(eventLog, LogObject::Kind::Source);
  if (!obj) return 0;
  static const WORD types[] = {EVENTLOG_SUCCESS, EVENTLOG_ERROR_TYPE, EVENTLOG_WARNING_TYPE,
                               EVENTLOG_INFORMATION_TYPE, EVENTLOG_AUDIT_SUCCESS, EVENTLOG_AUDIT_FAILURE};
  if (std::find(std::begin(types), std::end(types), type) == std::end(types)) return Fail(ERROR_INVALID_PARAMETER);
  if (userSid && !ValidSid(*userSid)) return Fail(ERROR_INVALID_PARAMETER);
  EventLogRecord r;
  r.timeGenerated = r.timeWritten = NowSeconds();
  r.eventId = eventId;
  r.eventType = type;
  r.eventCategory = category;
  r.sourceName = obj->source;
  if (userSid) r.userSid = *userSid;
  r.strings = strings;
  r.data = data;
  DWORD rc;
  if (evlog::IsLogOwner() && !evlog::ReportThroughWriter()) {
    r.computerName = machine::ComputerName();
    rc = Append(InfoFor(obj->log.name), std::move(r));
  } else {
    // The writer names the computer, the time written and the record's number itself.
    auto request = evlog::EncodeReport(r);
    if (!request) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(obj->mutex);
    if (!obj->writer) obj->writer = std::make_unique<evlog::WriterConnection>();
    rc = obj->writer->Call(*request);
  }
  return rc == ERROR_SUCCESS ? 1 : Fail(rc);
}

// --- Reading ------------------------------------------------------------------------------------

HANDLE OpenEventLog(std::string_view server, std::string_view sourceName) {
  if (!IsLocal(server)) return OpenRemoteLog(server, sourceName);
  if (sourceName.empty()) return FailNull(ERROR_INVALID_PARAMETER);
  auto obj = std::make_shared<LogObject>();
  obj->kind = LogObject::Kind::Live;
  obj->log = LogForSource(sourceName);
  if (evlog::IsLogOwner()) evlog::EnsureWriter();
  if (DWORD rc = Refresh(*obj); rc != ERROR_SUCCESS) return FailNull(rc);
  obj->generation = obj->index->header.generation;
  return NewHandle(std::move(obj));
}

HANDLE OpenBackupEventLog(std::string_view server, std::string_view fileName) {
  if (!IsLocal(server)) return FailNull(RPC_S_SERVER_UNAVAILABLE);
  auto host = HostPathFromWinPath(fileName);
  if (!host) return FailNull(GetLastError() ? GetLastError() : ERROR_FILE_NOT_FOUND);
  auto obj = std::make_shared<LogObject>();
  obj->kind = LogObject::Kind::Backup;
  obj->backupFile = *host;
  obj->log.name = host->stem().string();
  if (DWORD rc = Refresh(*obj); rc != ERROR_SUCCESS) return FailNull(rc);
  obj->generation = obj->index->header.generation;
  return NewHandle(std::move(obj));
}

BOOL CloseEventLog(HANDLE eventLog) {
  if (!Lookup(eventLog, LogObject::Kind::Live, true)) return 0;
  return CloseHandle(eventLog) ? 1 : 0;
}

BOOL ReadEventLog(HANDLE eventLog, DWORD readFlags, DWORD recordOffset, void* buffer, DWORD numberOfBytesToRead,
                  DWORD* bytesRead, DWORD* minNumberOfBytesNeeded) {
  auto obj = Lookup(eventLog, LogObject::Kind::Live, true);
  if (!obj) return 0;
  bool sequential = readFlags & EVENTLOG_SEQUENTIAL_READ, seek = readFlags & EVENTLOG_SEEK_READ;
  bool forwards = readFlags & EVENTLOG_FORWARDS_READ, backwards = readFlags & EVENTLOG_BACKWARDS_READ;
  if (sequential == seek || forwards == backwards || (readFlags & ~DWORD(0xF)) || !bytesRead || !minNumberOfBytesNeeded ||
      (!buffer && numberOfBytesToRead))
    return Fail(ERROR_INVALID_PARAMETER);
  *bytesRead = 0;
  *minNumberOfBytesNeeded = 0;
  std::lock_guard lock(obj->mutex);
  if (DWORD rc = Refresh(*obj); rc != ERROR_SUCCESS) return Fail(rc);
  const Index& index = *obj->index;
  if (obj->generation && *obj->generation != index.header.generation) {
    obj->generation = index.header.generation;
    obj->next.reset();
    return Fail(ERROR_EVENTLOG_FILE_CHANGED);
  }
  if (index.records.empty()) return Fail(ERROR_HANDLE_EOF);
  DWORD oldest = index.records.front().number, newest = index.records.back().number;
  DWORD start;
  if (seek) {
    if (recordOffset < oldest || recordOffset > newest) return Fail(ERROR_INVALID_PARAMETER);
    start = recordOffset;
  } else if (obj->next) {
    start = *obj->next;
    if (forwards && start < oldest) start = oldest;  // overwritten meanwhile
    if (backwards && start > newest) start = newest;
    if (start < oldest || start > newest) return Fail(ERROR_HANDLE_EOF);
  } else {
    start = forwards ? oldest : newest;
  }
  auto* out = static_cast<BYTE*>(buffer);
  std::size_t i = start - oldest;  // records are numbered without gaps
  DWORD used = 0;
  DWORD last = start;
  bool any = false;
  for (;;) {
    const auto& ref = index.records[i];
    if (used + ref.length > numberOfBytesToRead) break;
    std::memcpy(out + used, obj->image.data() + ref.offset, ref.length);
    used += DWORD(ref.length);
    last = ref.number;
    any = true;
    if (forwards ? i + 1 >= index.records.size() : i == 0) break;
    i = forwards ? i + 1 : i - 1;
  }
  if (!any) {
    *minNumberOfBytesNeeded = DWORD(index.records[start - oldest].length);
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  *bytesRead = used;
  obj->next = forwards ? last + 1 : last - 1;
  return 1;
}

BOOL GetNumberOfEventLogRecords(HANDLE eventLog, DWORD* numberOfRecords) {
  auto obj = Lookup(eventLog, LogObject::Kind::Live, true);
  if (!obj) return 0;
  if (!numberOfRecords) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard lock(obj->mutex);
  if (DWORD rc = Refresh(*obj); rc != ERROR_SUCCESS) return Fail(rc);
  *numberOfRecords = DWORD(obj->index->records.size());
  return 1;
}

BOOL GetOldestEventLogRecord(HANDLE eventLog, DWORD* oldestRecord) {
  auto obj = Lookup(eventLog, LogObject::Kind::Live, true);
  if (!obj) return 0;
  if (!oldestRecord) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard lock(obj->mutex);
  if (DWORD rc = Refresh(*obj); rc != ERROR_SUCCESS) return Fail(rc);
  *oldestRecord = obj->index->records.empty() ? 0 : obj->index->records.front().number;
  return 1;
}

BOOL BackupEventLog(HANDLE eventLog, std::string_view backupFileName) {
  auto obj = Lookup(eventLog, LogObject::Kind::Live, true);
  if (!obj) return 0;
  auto file = HostPathFromWinPath(backupFileName);
  if (!file) return Fail(ERROR_PATH_NOT_FOUND);
  std::lock_guard lock(obj->mutex);
  if (DWORD rc = Refresh(*obj); rc != ERROR_SUCCESS) return Fail(rc);
  std::vector<BYTE> const bytes = evlog::EncodeClassicBackup(obj->image, *obj->index, obj->log.retention);
  auto& calls = host::Calls();
  int fd = calls.open(file->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(errno == EEXIST ? ERROR_ALREADY_EXISTS : WinErrorFromErrno(errno));
  bool ok = host::WriteAll(fd, bytes.data(), bytes.size()) && calls.fsync(fd) == 0;
  ok = calls.close(fd) == 0 && ok;
  if (!ok) {
    calls.unlink(file->c_str());
    return Fail(ERROR_WRITE_FAULT);
  }
  return 1;
}

BOOL ClearEventLog(HANDLE eventLog, std::string_view backupFileName) {
  auto obj = Lookup(eventLog, LogObject::Kind::Live);
  if (!obj) return 0;
  if (obj->remote) return Fail(ERROR_NOT_SUPPORTED);
  if (!IsUserAnAdmin()) return Fail(ERROR_ACCESS_DENIED);
  if (!backupFileName.empty() && !BackupEventLog(eventLog, backupFileName)) return 0;
  DWORD rc;
  if (evlog::IsLogOwner()) {
    rc = evlog::ClearLog(obj->log.name);
  } else {
    evlog::WriterConnection writer;
    rc = writer.Call(evlog::EncodeClear(obj->log.name));
  }
  return rc == ERROR_SUCCESS ? 1 : Fail(rc);
}

BOOL NotifyChangeEventLog(HANDLE eventLog, HANDLE event) {
  auto obj = Lookup(eventLog, LogObject::Kind::Live);
  if (!obj) return 0;
  if (obj->remote) return Fail(ERROR_INVALID_HANDLE);  // notices are for this computer's logs
  HANDLE own = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &own, 0, false, DUPLICATE_SAME_ACCESS))
    return 0;
  if (DWORD rc = Watcher::Get().Add(obj->log.file, own); rc != ERROR_SUCCESS) {
    CloseHandle(own);
    return Fail(rc);
  }
  std::lock_guard lock(obj->mutex);
  obj->notify.push_back(own);
  return 1;
}

}  // namespace win

namespace win::evlog {

std::string LogNameForSource(std::string_view source) { return LogForSource(source).name; }

bool IsOpenToEveryone(const std::string& log) { return NamesEqual(log, "Application"); }

DWORD AppendRecord(const std::string& log, EventLogRecord record) { return Append(InfoFor(log), std::move(record)); }

// A new machine's logs hold what its start-up wrote: the default machine's eventlog/<log>.tsv
// (source, type, category, hex event identifier, insertion strings; tab-separated), written
// with the time the logs are made. Lines of another shape are skipped.
void SeedNewLogs() {
  std::error_code ec;
  std::filesystem::path const seeds = machine::DataFolder() / "machine" / "eventlog";
  for (const auto& entry : std::filesystem::directory_iterator(seeds, ec)) {
    if (entry.path().extension() != ".tsv") continue;
    std::ifstream in(entry.path());
    std::string line;
    for (int lines = 0; lines < 10000 && std::getline(in, line); ++lines) {
      if (line.empty() || line.front() == '#') continue;
      std::vector<std::string> f = SplitString(line, '\t');
      if (f.size() < 4 || f[0].empty()) continue;
      EventLogRecord r;
      r.sourceName = f[0];
      r.eventType = WORD(std::strtoul(f[1].c_str(), nullptr, 10));
      r.eventCategory = WORD(std::strtoul(f[2].c_str(), nullptr, 10));
      r.eventId = DWORD(std::strtoul(f[3].c_str(), nullptr, 16));
      r.strings.assign(f.begin() + 4, f.end());
      r.timeGenerated = r.timeWritten = NowSeconds();
      r.computerName = machine::ComputerName();
      (void)Append(InfoFor(entry.path().stem().string()), std::move(r));
    }
  }
}

DWORD ClearLog(const std::string& log) {
  LogInfo info = InfoFor(log);
  LogLock lock(info);
  if (lock.error()) return lock.error();
  Header header;
  int fd = OpenOwnedFile(info.file, O_RDONLY, 0, LogOwner());
  if (fd >= 0) {
    auto image = ReadAll(fd);
    close(fd);
    if (image)
      if (auto h = DecodeHeader(image->data(), image->size())) header.generation = h->generation + 1;
  }
  header.nextWhenEmpty = 1;
  return ReplaceWithHeader(info, header);
}

}  // namespace win::evlog
