#pragma once
// The collector's recursive reader/writer lock.
//
// Fair to writers: once a writer holds or waits, new first-level readers wait until no writer
// is left. Nesting is per thread and unlimited for both kinds; a writer may read without
// waiting; a reader may upgrade (it waits until the other readers leave), and the read depth it
// keeps makes it a reader again when it stops writing.
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace zvprogst {

class CReadWriteLock {
 public:
  CReadWriteLock() = default;
  CReadWriteLock(const CReadWriteLock&) = delete;
  CReadWriteLock& operator=(const CReadWriteLock&) = delete;

  void LockRead();
  void UnlockRead();
  void LockWrite();
  void UnlockWrite();

 private:
  struct Depths {
    unsigned read = 0;
    unsigned write = 0;
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  unsigned writerCount_ = 0;  // threads holding the write lock or waiting for it
  unsigned readerCount_ = 0;  // threads holding the read lock, once per thread
  bool writerActive_ = false;
  std::map<std::thread::id, Depths> depths_;
};

// Scoped holders.
class ReadLocked {
 public:
  explicit ReadLocked(CReadWriteLock& lock) : lock_(lock) { lock_.LockRead(); }
  ~ReadLocked() { lock_.UnlockRead(); }
  ReadLocked(const ReadLocked&) = delete;
  ReadLocked& operator=(const ReadLocked&) = delete;

 private:
  CReadWriteLock& lock_;
};

class WriteLocked {
 public:
  explicit WriteLocked(CReadWriteLock& lock) : lock_(lock) { lock_.LockWrite(); }
  ~WriteLocked() { lock_.UnlockWrite(); }
  WriteLocked(const WriteLocked&) = delete;
  WriteLocked& operator=(const WriteLocked&) = delete;

 private:
  CReadWriteLock& lock_;
};

}  // namespace zvprogst
