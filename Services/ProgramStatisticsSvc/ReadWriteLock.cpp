#include "Services/ProgramStatisticsSvc/ReadWriteLock.h"

namespace zvprogst {

void CReadWriteLock::LockRead() {
  std::unique_lock guard(mutex_);
  Depths& d = depths_[std::this_thread::get_id()];
  if (++d.read > 1 || d.write > 0) return;  // nested, or under its own write lock
  changed_.wait(guard, [this] { return writerCount_ == 0; });
  ++readerCount_;
}

void CReadWriteLock::UnlockRead() {
  std::lock_guard guard(mutex_);
  auto it = depths_.find(std::this_thread::get_id());
  if (it == depths_.end() || it->second.read == 0) return;
  if (--it->second.read > 0 || it->second.write > 0) return;
  depths_.erase(it);
  if (--readerCount_ == 0) changed_.notify_all();
}

void CReadWriteLock::LockWrite() {
  std::unique_lock guard(mutex_);
  Depths& d = depths_[std::this_thread::get_id()];
  if (++d.write > 1) return;
  if (d.read > 0) --readerCount_;  // upgrade: this thread stops counting as a reader
  ++writerCount_;
  changed_.wait(guard, [this] { return !writerActive_ && readerCount_ == 0; });
  writerActive_ = true;
}

void CReadWriteLock::UnlockWrite() {
  std::lock_guard guard(mutex_);
  auto it = depths_.find(std::this_thread::get_id());
  if (it == depths_.end() || it->second.write == 0) return;
  if (--it->second.write > 0) return;
  writerActive_ = false;
  --writerCount_;
  if (it->second.read > 0)
    ++readerCount_;  // downgrade: the kept read depth holds the lock as a reader
  else
    depths_.erase(it);
  changed_.notify_all();
}

}  // namespace zvprogst
