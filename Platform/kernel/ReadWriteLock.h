#pragma once
// A recursive reader/writer lock with writer precedence: the services' one lock for data that
// many threads read and a few change.
//
// A thread may re-enter in either mode, take the lock exclusive while it holds it shared
// (upgrade) and release the exclusive hold while keeping the shared one (downgrade). Once a
// writer is registered, threads that hold nothing cannot take the lock shared. Releasing a hold
// the thread does not have is ignored.
//
// The critical section is a std::mutex and the two wait events are condition variables with a
// flag each, kept under that mutex: the writer flag behaves as an auto-reset event (one waiting
// writer consumes a set), the reader flag as a manual-reset event (all blocked readers wake and
// re-check). Keeping the "events" under the mutex means a set can never reach a closed handle.
// The lock lives in one process: nothing of it is shared with another account.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace win {

class RecursiveReadWriteLock {
 public:
  RecursiveReadWriteLock() = default;
  RecursiveReadWriteLock(const RecursiveReadWriteLock&) = delete;
  RecursiveReadWriteLock& operator=(const RecursiveReadWriteLock&) = delete;

  void LockShared() {
    std::unique_lock lk(cs_);
    Holds& h = Of(std::this_thread::get_id());
    if (++h.shared > 1 || h.exclusive > 0) return;  // re-entry
    if (writerCount_ == 0) {
      ++readerCount_;
      return;
    }
    ++waitingReaders_;
    if (!readerEvent_) {
      readerEvent_ = true;
      readerSignalled_ = false;
    }
    while (writerCount_ != 0) readerCv_.wait(lk, [this] { return readerSignalled_; });
    ++readerCount_;
    if (--waitingReaders_ == 0) {
      readerEvent_ = false;
      readerSignalled_ = false;
    }
  }

  void UnlockShared() {
    std::lock_guard lk(cs_);
    auto it = Find(std::this_thread::get_id());
    if (it == table_.end() || it->second.shared == 0) return;  // not held: a caller's error, ignored
    if (--it->second.shared == 0 && it->second.exclusive == 0) {
      Erase(it);
      if (--readerCount_ == 0 && writerEvent_) SetWriterEvent();
    }
  }

  void LockExclusive() {
    std::unique_lock lk(cs_);
    Holds& h = Of(std::this_thread::get_id());
    if (++h.exclusive > 1) return;  // re-entry
    if (h.shared > 0) {
      // Upgrade: no longer a reader; wait only for the other readers, not for other writers.
      --readerCount_;
      EnterExclusive(lk, readerCount_ != 0);
    } else {
      EnterExclusive(lk, writerCount_ != 0 || readerCount_ != 0);
    }
  }

  void UnlockExclusive() {
    std::lock_guard lk(cs_);
    auto it = Find(std::this_thread::get_id());
    if (it == table_.end() || it->second.exclusive == 0) return;
    if (--it->second.exclusive != 0) return;
    if (it->second.shared > 0) {
      // Downgrade: a waiting writer is woken by the last reader's release.
      ++readerCount_;
      if (--writerCount_ > 0) return;
    } else {
      Erase(it);
      if (--writerCount_ > 0) {
        SetWriterEvent();  // hand-over to one waiting writer
        return;
      }
    }
    if (readerEvent_) {
      readerSignalled_ = true;
      readerCv_.notify_all();
    }
    writerEvent_ = false;
    writerSignalled_ = false;
  }

  // What tests look at: the counts, and whether the wait "events" exist.
  struct State {
    std::uint64_t writers = 0, readers = 0, waitingReaders = 0;
    bool readerEvent = false, writerEvent = false;
    std::size_t threads = 0;
  };
  State Inspect() const {
    std::lock_guard lk(cs_);
    return State{writerCount_, readerCount_, waitingReaders_, readerEvent_, writerEvent_, table_.size()};
  }

 private:
  struct Holds {
    std::uint64_t shared = 0;
    std::uint64_t exclusive = 0;
  };
  // The holds of the threads that hold the lock: a handful at most, so a flat table searched in
  // order; it keeps its memory when a thread lets go, and taking the lock allocates nothing once
  // it has held as many threads as it will (a lock taken per call would otherwise take and free a
  // node each time).
  using Table = std::vector<std::pair<std::thread::id, Holds>>;

  Table::iterator Find(std::thread::id id) {
    auto it = table_.begin();
    while (it != table_.end() && it->first != id) ++it;
    return it;
  }
  Holds& Of(std::thread::id id) {
    auto it = Find(id);
    return it != table_.end() ? it->second : table_.emplace_back(id, Holds{}).second;
  }
  void Erase(Table::iterator it) {
    *it = table_.back();
    table_.pop_back();
  }

  void EnterExclusive(std::unique_lock<std::mutex>& lk, bool wait) {
    if (writerCount_++ == 0 && readerEvent_) readerSignalled_ = false;  // readers woken earlier block again
    if (!wait) return;
    if (!writerEvent_) {
      writerEvent_ = true;
      writerSignalled_ = false;
    }
    // Being woken is the grant; the counts are not re-checked.
    writerCv_.wait(lk, [this] { return writerSignalled_; });
    writerSignalled_ = false;
  }

  void SetWriterEvent() {
    writerSignalled_ = true;
    writerCv_.notify_one();
  }

  mutable std::mutex cs_;
  std::condition_variable writerCv_;
  std::condition_variable readerCv_;
  bool writerEvent_ = false, writerSignalled_ = false;
  bool readerEvent_ = false, readerSignalled_ = false;
  std::uint64_t writerCount_ = 0;
  std::uint64_t readerCount_ = 0;
  std::uint64_t waitingReaders_ = 0;
  Table table_;
};

}  // namespace win
