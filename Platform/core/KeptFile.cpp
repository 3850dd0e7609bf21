// Files kept while unchanged: their stamps, whole reads and the settled rule (host file system calls).
#include "Platform/core/KeptFile.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string_view>

namespace win {

namespace {
std::int64_t Ns(const timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }
}  // namespace

FileStamp StampOfStat(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, Ns(st.st_mtim), Ns(st.st_ctim)};
}

std::optional<FileStamp> StampOfFd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return StampOfStat(st);
}

std::optional<FileStamp> StampOfPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return StampOfStat(st);
}

std::optional<std::string> ReadWholeFd(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t const n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<StampedText> ReadStampedFd(int fd) {
  std::optional<FileStamp> const before = StampOfFd(fd);
  std::optional<std::string> text = ReadWholeFd(fd);
  if (!text) return std::nullopt;
  StampedText read{std::move(*text), std::nullopt};
  if (before && StampOfFd(fd) == before) read.stamp = before;
  return read;
}

std::int64_t FileClockNowNs() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return Ns(now);
}

bool IsSettled(const FileStamp& stamp, std::int64_t readAtNs, std::int64_t stepNs) {
  return stamp.modifiedNs + stepNs < readAtNs && stamp.changedNs + stepNs < readAtNs;
}

namespace {
std::atomic<std::uint64_t> g_forks{0};
void CountFork() { g_forks.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

std::uint64_t ForkGeneration() {
  // Registered before the first caller keeps anything by the count.
  static const int registered = ::pthread_atfork(nullptr, nullptr, CountFork);
  (void)registered;
  return g_forks.load(std::memory_order_relaxed);
}

// One event queue for the process (the kernel allows a user few of them) and the mount table's
// change flag; every PathStamp's state is guarded by its lock.
struct WatchQueue {
  std::mutex mutex;
  int queue = -1, mounts = -1;
  std::uint64_t generation = 0;
  // Each watched folder's users: the stamp and the name in that folder its path goes on through.
  std::multimap<int, std::pair<PathStamp*, std::string>> users;

  static WatchQueue& Instance() {
    static WatchQueue* const q = new WatchQueue;  // never destroyed: stamps may outlive statics
    return *q;
  }

  // Descriptors inherited over fork() are the parent's queue: reading them would take its events.
  void Adopt() {
    if (generation == ForkGeneration()) return;
    generation = ForkGeneration();
    queue = mounts = -1;
    users.clear();
  }

  bool Open() {
    if (queue < 0) queue = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (mounts < 0) mounts = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    return queue >= 0 && mounts >= 0;
  }

  void ChangedAll() {
    for (auto& [watch, user] : users) user.first->changed_ = true;
  }

  // Takes every queued event, marking the stamps whose way it crosses.
  void Drain() {
    pollfd fds[2] = {{queue, POLLIN, 0}, {mounts, POLLPRI, 0}};
    int n;
    do n = ::poll(fds, 2, 0);
    while (n < 0 && errno == EINTR);
    if (n == 0) return;
    if (n < 0 || fds[1].revents || (fds[0].revents & ~POLLIN)) return ChangedAll();
    alignas(inotify_event) char buffer[8192];
    // Bounded: another account making names in a watched folder without pause must not hold a
    // call here. What is left queued is read by the next call; meanwhile every stamp is changed.
    for (int reads = 0;; ++reads) {
      if (reads == 16) return ChangedAll();
      ssize_t const got = ::read(queue, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) return;
      if (got <= 0) return ChangedAll();
      for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        at += ssize_t(sizeof(inotify_event)) + e->len;
        if (e->wd < 0 || (e->mask & IN_Q_OVERFLOW)) {
          ChangedAll();
          continue;
        }
        std::string_view const name = e->len ? std::string_view(e->name, ::strnlen(e->name, e->len)) : std::string_view();
        auto [from, to] = users.equal_range(e->wd);
        for (auto it = from; it != to; ++it)
          if (name.empty() || name == it->second.second) it->second.first->changed_ = true;
      }
    }
  }
};

namespace {
thread_local int t_stampScopes = 0;
thread_local bool t_drained = false;  // the outermost scope looked at the queue
}  // namespace

PathStampScope::PathStampScope() {
  if (t_stampScopes++ == 0) t_drained = false;
}

PathStampScope::~PathStampScope() { --t_stampScopes; }

void PathStampScope::LookAgain() { t_drained = false; }

PathStamp::~PathStamp() {
  WatchQueue& q = WatchQueue::Instance();
  std::lock_guard lock(q.mutex);
  Adopt();
  Drop();
}

void PathStamp::Adopt() {
  WatchQueue::Instance().Adopt();
  if (generation_ != ForkGeneration()) {  // inherited: the numbers are not this process's
    file_ = -1;
    watches_.clear();
    changed_ = true;
    generation_ = ForkGeneration();
  }
}

void PathStamp::Drop() {
  WatchQueue& q = WatchQueue::Instance();
  if (file_ >= 0) ::close(file_);
  file_ = -1;
  changed_ = true;
  for (int watch : watches_) {
    auto [from, to] = q.users.equal_range(watch);
    for (auto it = from; it != to;) it = it->second.first == this ? q.users.erase(it) : std::next(it);
    if (q.queue >= 0 && q.users.count(watch) == 0) ::inotify_rm_watch(q.queue, watch);
  }
  watches_.clear();
}

void PathStamp::Arm(const std::string& path, bool contents) {
  WatchQueue& q = WatchQueue::Instance();
  Drop();
  path_ = path;
  changed_ = false;
  unwatchable_ = true;  // until the watch is set, unless the path merely lacks a name yet
  ++armed_;
  std::vector<std::string_view> parts;
  for (std::size_t at = 1; path.size() > 1 && path[0] == '/' && at <= path.size();) {
    std::size_t const end = std::min(path.find('/', at), path.size());
    std::string_view const part(path.data() + at, end - at);
    if (part.empty() || part == "." || part == "..") return Drop();
    parts.push_back(part);
    at = end + 1;
  }
  if (parts.empty() || !q.Open()) return Drop();
  auto watch = [&](const std::string& where, std::uint32_t mask, std::string next) {
    int const w = ::inotify_add_watch(q.queue, where.c_str(), mask | IN_DONT_FOLLOW);
    if (w < 0) return false;
    watches_.push_back(w);
    q.users.emplace(w, std::make_pair(this, std::move(next)));
    return true;
  };
  // Each folder from the root down, each watched before the name in it is followed: a change
  // made after a folder's watch is set is queued, whatever the path led to before.
  std::string folder = "/";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!watch(folder,
               IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR,
               std::string(parts[i]))) {
      unwatchable_ = errno != ENOENT;  // a link where a folder should be, no right to watch, no watches left
      return Drop();
    }
    if (i) folder += '/';
    folder.append(parts[i]);
  }
  // The file's own events have no name: any of them is a change.
  unwatchable_ = false;
  if (contents && !watch(path, IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF, std::string())) return Drop();
  file_ = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (file_ < 0 || ::fstat(file_, &st) != 0) return Drop();
  if (S_ISLNK(st.st_mode)) {
    unwatchable_ = true;
    return Drop();
  }
  device_ = st.st_dev;
  inode_ = st.st_ino;
}

namespace {
// The queue looked at once a scope (or at every call outside one).
void DrainOnce(WatchQueue& q) {
  if (t_stampScopes && t_drained) return;
  q.Drain();
  t_drained = t_stampScopes > 0;
}
}  // namespace

std::uint64_t PathStamp::Watch(const std::string& path, bool contents) {
  WatchQueue& q = WatchQueue::Instance();
  std::lock_guard lock(q.mutex);
  Adopt();
  if (path == path_ && unwatchable_) return 0;
  Arm(path, contents);
  return file_ >= 0 ? armed_ : 0;
}

bool PathStamp::Unchanged(const std::string& path, std::uint64_t watch) {
  WatchQueue& q = WatchQueue::Instance();
  std::lock_guard lock(q.mutex);
  Adopt();
  if (file_ < 0 || watch == 0 || watch != armed_ || path != path_ || changed_) return false;
  DrainOnce(q);
  return !changed_;
}

std::optional<std::pair<dev_t, ino_t>> PathStamp::Leads(const std::string& path) {
  WatchQueue& q = WatchQueue::Instance();
  std::lock_guard lock(q.mutex);
  Adopt();
  if (file_ < 0 || path != path_ || changed_) return std::nullopt;
  DrainOnce(q);
  if (changed_) return std::nullopt;
  return std::make_pair(device_, inode_);
}

std::optional<FileStamp> PathStamp::Of(const std::string& path) {
  WatchQueue& q = WatchQueue::Instance();
  std::lock_guard lock(q.mutex);
  Adopt();
  if (path == path_ && unwatchable_) return StampOfPath(path);
  if (file_ >= 0 && path == path_ && !changed_) {
    DrainOnce(q);
    if (!changed_)
      if (std::optional<FileStamp> stamp = StampOfFd(file_)) return stamp;
  }
  Arm(path, false);
  if (file_ >= 0)
    if (std::optional<FileStamp> stamp = StampOfFd(file_)) return stamp;
  return StampOfPath(path);
}

}  // namespace win
