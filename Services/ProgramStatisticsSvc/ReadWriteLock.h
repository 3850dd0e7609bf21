#pragma once
// The collector's lock: the machine's recursive reader/writer lock (Platform/kernel/ReadWriteLock.h)
// under the names the collector uses.
//
// Fair to writers: once a writer holds or waits, new first-level readers wait until no writer
// is left. Nesting is per thread and unlimited for both kinds; a writer may read without
// waiting; a reader may upgrade (it waits until the other readers leave), and the read depth it
// keeps makes it a reader again when it stops writing.
#include "Platform/kernel/ReadWriteLock.h"

namespace zvprogst {

class CReadWriteLock {
 public:
  void LockRead() { lock_.LockShared(); }
  void UnlockRead() { lock_.UnlockShared(); }
  void LockWrite() { lock_.LockExclusive(); }
  void UnlockWrite() { lock_.UnlockExclusive(); }

 private:
  win::RecursiveReadWriteLock lock_;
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
