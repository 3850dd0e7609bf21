// Faults in the write path's host calls, for tests.
#include "tools/testsupport/HostCallFaults.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "Platform/core/HostCalls.h"

namespace zelvo::test {

struct HostCallFaults::State {
  struct Failure {
    HostCall kind;
    std::size_t n;
    int err;
  };
  // What a file holds for sure: its size at its last fsync, and whether it was written since.
  struct File {
    std::int64_t synced = 0;
    bool dirty = false;
    // What each write since the last fsync replaced inside the file (offset, old bytes), so a
    // crash can put back what an overwrite in place had not yet brought to the disk.
    std::vector<std::pair<std::int64_t, std::string>> undo;
  };

  mutable std::mutex m;
  std::condition_variable resumed;
  std::optional<std::pair<HostCall, std::size_t>> pause;
  bool pauseOver = false, pauseTimedOut = false;
  std::size_t calls = 0;
  std::array<std::size_t, 11> perKind{};
  std::size_t writes = 0;  // write, pwrite, pwritev and kernel copies together, for TearWrite
  std::vector<Failure> failures;
  std::size_t crashAfter = 0;
  bool crashDrops = true;
  std::size_t tearWrite = 0;
  bool crashed = false;
  std::map<int, std::string> open;  // descriptor -> path it was opened by
  std::map<std::string, File> files;
  std::vector<std::filesystem::path> created;
};

namespace {

using State = HostCallFaults::State;
State* g_state = nullptr;

std::int64_t SizeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

void Crash(State& s, bool dropUnsynced) {
  s.crashed = true;
  if (!dropUnsynced) return;
  for (auto const& [path, file] : s.files) {
    if (!file.dirty) continue;
    int const fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      for (auto it = file.undo.rbegin(); it != file.undo.rend(); ++it)
        (void)!::pwrite(fd, it->second.data(), it->second.size(), static_cast<off_t>(it->first));
      ::close(fd);
    }
    (void)!::truncate(path.c_str(), static_cast<off_t>(file.synced));
  }
}

// Keeps the bytes a write at `offset` is about to replace, for a crash to put back.
void Remember(State& s, int fd, std::int64_t offset, std::size_t size) {
  auto it = s.open.find(fd);
  if (it == s.open.end() || offset < 0) return;
  std::int64_t const end = std::min<std::int64_t>(SizeOf(fd), offset + static_cast<std::int64_t>(size));
  if (end <= offset) return;
  std::string old(static_cast<std::size_t>(end - offset), '\0');
  if (::pread(fd, old.data(), old.size(), static_cast<off_t>(offset)) == static_cast<ssize_t>(old.size()))
    s.files[it->second].undo.emplace_back(offset, std::move(old));
}

// What becomes of one call: it runs, it fails (errno set) without reaching the host, or (a
// write) it is torn.
enum class Verdict { Run, Fail, Tear };

Verdict Enter(State& s, HostCall kind) {
  ++s.calls;
  std::size_t const nth = ++s.perKind[static_cast<std::size_t>(kind)];
  bool const isWrite = kind == HostCall::Write || kind == HostCall::Pwrite || kind == HostCall::CopyRange;
  if (isWrite) ++s.writes;
  if (s.crashed) {
    errno = EIO;
    return Verdict::Fail;
  }
  for (auto const& f : s.failures)
    if (f.kind == kind && f.n == nth) {
      errno = f.err;
      return Verdict::Fail;
    }
  if (isWrite && s.tearWrite == s.writes) return Verdict::Tear;
  return Verdict::Run;
}

// After the call: the power goes when this was the k-th.
void Leave(State& s) {
  if (!s.crashed && s.crashAfter != 0 && s.calls >= s.crashAfter) Crash(s, s.crashDrops);
}

template <class Body>
auto Through(HostCall kind, Body body) {
  State& s = *g_state;
  std::unique_lock lock(s.m);
  Verdict const v = Enter(s, kind);
  int const err = errno;
  if (s.pause && s.pause->first == kind && s.pause->second == s.perKind[static_cast<std::size_t>(kind)] &&
      !s.resumed.wait_for(lock, std::chrono::minutes(1), [&] { return s.pauseOver; }))
    s.pauseTimedOut = true;
  auto result = body(s, v);
  int const after = v == Verdict::Fail ? err : errno;
  Leave(s);
  errno = after;
  return result;
}

void MarkWritten(State& s, int fd) {
  auto it = s.open.find(fd);
  if (it != s.open.end()) s.files[it->second].dirty = true;
}

int Open(const char* path, int flags, unsigned mode) {
  return Through(HostCall::Open, [&](State& s, Verdict v) {
    if (v == Verdict::Fail) return -1;
    int const fd = win::host::HostCalls().open(path, flags, mode);
    if (fd < 0) return fd;
    if (flags & O_CREAT) s.created.emplace_back(path);
    s.open[fd] = path;
    if (!s.files.count(path)) s.files[path].synced = SizeOf(fd);
    return fd;
  });
}

long Torn(State& s, int fd, const void* data, std::size_t size, bool positioned, std::int64_t offset) {
  auto const& host = win::host::HostCalls();
  if (size / 2 > 0) (void)(positioned ? host.pwrite(fd, data, size / 2, offset) : host.write(fd, data, size / 2));
  Crash(s, false);
  errno = EIO;
  return -1;
}

long Write(int fd, const void* data, std::size_t size) {
  return Through(HostCall::Write, [&](State& s, Verdict v) -> long {
    if (v == Verdict::Fail) return -1;
    if (v == Verdict::Tear) return Torn(s, fd, data, size, false, 0);
    Remember(s, fd, static_cast<std::int64_t>(::lseek(fd, 0, SEEK_CUR)), size);
    long const n = win::host::HostCalls().write(fd, data, size);
    if (n > 0) MarkWritten(s, fd);
    return n;
  });
}

long Pwrite(int fd, const void* data, std::size_t size, std::int64_t offset) {
  return Through(HostCall::Pwrite, [&](State& s, Verdict v) -> long {
    if (v == Verdict::Fail) return -1;
    if (v == Verdict::Tear) return Torn(s, fd, data, size, true, offset);
    Remember(s, fd, offset, size);
    long const n = win::host::HostCalls().pwrite(fd, data, size, offset);
    if (n > 0) MarkWritten(s, fd);
    return n;
  });
}

// A positioned write of several buffers is a Pwrite: cut off, failed and torn as one write of
// their bytes, one after another.
long Pwritev(int fd, const ::iovec* pieces, int count, std::int64_t offset) {
  return Through(HostCall::Pwrite, [&](State& s, Verdict v) -> long {
    if (v == Verdict::Fail) return -1;
    std::size_t size = 0;
    for (int i = 0; i < count; ++i) size += pieces[i].iov_len;
    if (v == Verdict::Tear) {
      std::string whole;
      whole.reserve(size);
      for (int i = 0; i < count; ++i) whole.append(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);
      return Torn(s, fd, whole.data(), size, true, offset);
    }
    Remember(s, fd, offset, size);
    long const n = win::host::HostCalls().pwritev(fd, pieces, count, offset);
    if (n > 0) MarkWritten(s, fd);
    return n;
  });
}

int Fsync(int fd) {
  return Through(HostCall::Fsync, [&](State& s, Verdict v) {
    if (v == Verdict::Fail) return -1;
    int const rc = win::host::HostCalls().fsync(fd);
    auto it = s.open.find(fd);
    if (rc == 0 && it != s.open.end()) s.files[it->second] = {SizeOf(fd), false, {}};
    return rc;
  });
}

int Close(int fd) {
  return Through(HostCall::Close, [&](State& s, Verdict v) {
    // close(2) frees the descriptor even when it fails.
    s.open.erase(fd);
    int const rc = win::host::HostCalls().close(fd);
    return v == Verdict::Fail ? -1 : rc;
  });
}

// A rename through `rename`, the host's plain one or the one that refuses to replace.
int RenameBy(int (*rename)(const char*, const char*), const char* from, const char* to) {
  return Through(HostCall::Rename, [&](State& s, Verdict v) {
    if (v == Verdict::Fail) return -1;
    int const rc = rename(from, to);
    if (rc != 0) return rc;
    auto it = s.files.find(from);
    if (it != s.files.end()) {
      State::File const moved = it->second;
      s.files.erase(it);
      s.files[to] = moved;
    } else {
      s.files.erase(to);
    }
    for (auto& [fd, path] : s.open)
      if (path == from) path = to;
    return rc;
  });
}

// A swap of two names counts as a rename; each name then stands for what the other held.
int Exchange(const char* a, const char* b) {
  return Through(HostCall::Rename, [&](State& s, Verdict v) {
    if (v == Verdict::Fail) return -1;
    int const rc = win::host::HostCalls().exchange(a, b);
    if (rc != 0) return rc;
    auto ia = s.files.find(a), ib = s.files.find(b);
    std::optional<State::File> fa, fb;
    if (ia != s.files.end()) fa = ia->second;
    if (ib != s.files.end()) fb = ib->second;
    s.files.erase(a);
    s.files.erase(b);
    if (fa) s.files[b] = *fa;
    if (fb) s.files[a] = *fb;
    for (auto& [fd, path] : s.open) {
      if (path == a)
        path = b;
      else if (path == b)
        path = a;
    }
    return rc;
  });
}

int Rename(const char* from, const char* to) { return RenameBy(win::host::HostCalls().rename, from, to); }
int RenameNoReplace(const char* from, const char* to) {
  return RenameBy(win::host::HostCalls().renameNoReplace, from, to);
}

int Unlink(const char* path) {
  return Through(HostCall::Unlink, [&](State& s, Verdict v) {
    if (v == Verdict::Fail) return -1;
    int const rc = win::host::HostCalls().unlink(path);
    if (rc == 0) s.files.erase(path);
    return rc;
  });
}

int Rmdir(const char* path) {
  return Through(HostCall::Rmdir, [&](State&, Verdict v) {
    return v == Verdict::Fail ? -1 : win::host::HostCalls().rmdir(path);
  });
}

int Ftruncate(int fd, std::int64_t size) {
  return Through(HostCall::Ftruncate, [&](State& s, Verdict v) {
    if (v == Verdict::Fail) return -1;
    int const rc = win::host::HostCalls().ftruncate(fd, size);
    if (rc == 0) MarkWritten(s, fd);
    return rc;
  });
}

int FsyncFolder(const char* folder) {
  return Through(HostCall::FsyncFolder, [&](State&, Verdict v) {
    return v == Verdict::Fail ? -1 : win::host::HostCalls().fsyncFolder(folder);
  });
}

long CopyRange(int in, int out, std::size_t size) {
  return Through(HostCall::CopyRange, [&](State& s, Verdict v) -> long {
    auto const& host = win::host::HostCalls();
    if (v == Verdict::Fail) return -1;
    if (v == Verdict::Tear) {
      if (size / 2 > 0) (void)host.copyRange(in, out, size / 2);
      Crash(s, false);
      errno = EIO;
      return -1;
    }
    long const n = host.copyRange(in, out, size);
    if (n > 0) MarkWritten(s, out);
    return n;
  });
}

}  // namespace

HostCallFaults::HostCallFaults() : state_(std::make_unique<State>()) {
  if (g_state) std::abort();  // one at a time: a second would count the first one's calls
  g_state = state_.get();
  win::host::Calls() = {Open,   Write, Pwrite, Fsync, Close, Rename, RenameNoReplace, Unlink, Rmdir, Ftruncate,
                        FsyncFolder, CopyRange, Exchange, Pwritev};
}

HostCallFaults::~HostCallFaults() {
  win::host::RestoreCalls();
  g_state = nullptr;
}

void HostCallFaults::FailNth(HostCall kind, std::size_t n, int err) {
  std::lock_guard lock(state_->m);
  state_->failures.push_back({kind, n, err});
}

void HostCallFaults::CrashAfter(std::size_t k, bool dropUnsynced) {
  std::lock_guard lock(state_->m);
  state_->crashAfter = k;
  state_->crashDrops = dropUnsynced;
}

void HostCallFaults::TearWrite(std::size_t n) {
  std::lock_guard lock(state_->m);
  state_->tearWrite = n;
}

void HostCallFaults::PauseNth(HostCall kind, std::size_t n) {
  std::lock_guard lock(state_->m);
  state_->pause.emplace(kind, n);
  state_->pauseOver = false;
}

void HostCallFaults::Resume() {
  {
    std::lock_guard lock(state_->m);
    state_->pauseOver = true;
  }
  state_->resumed.notify_all();
}

bool HostCallFaults::PauseTimedOut() const {
  std::lock_guard lock(state_->m);
  return state_->pauseTimedOut;
}

std::size_t HostCallFaults::Calls() const {
  std::lock_guard lock(state_->m);
  return state_->calls;
}

std::size_t HostCallFaults::Calls(HostCall kind) const {
  std::lock_guard lock(state_->m);
  return state_->perKind[static_cast<std::size_t>(kind)];
}

bool HostCallFaults::Crashed() const {
  std::lock_guard lock(state_->m);
  return state_->crashed;
}

std::vector<std::filesystem::path> HostCallFaults::Created() const {
  std::lock_guard lock(state_->m);
  return state_->created;
}

}  // namespace zelvo::test
