#pragma once
// The service's one lock (the machine's recursive reader/writer lock, Platform/kernel/ReadWriteLock.h)
// under the names the engine uses, and the scope guards that release a hold when a scope ends.
#include <mutex>

#include "Platform/kernel/ReadWriteLock.h"

namespace zvdefrag {

struct CDefaultLockTag {};

// One lock type per tag, so a class cannot hand its lock where another's is expected.
template <class Tag = CDefaultLockTag>
class CThreadCriticalClass : public win::RecursiveReadWriteLock {};

using CThreadCritical = CThreadCriticalClass<>;

// The four lock operations, first in every lockable interface.
class ILockable {
 public:
  virtual void LockShared() = 0;
  virtual void UnlockShared() = 0;
  virtual void LockExclusive() = 0;
  virtual void UnlockExclusive() = 0;

 protected:
  ~ILockable() = default;
};

// The same four bodies for every lockable class: they forward to the lock member.
template <class Interface, class Tag = CDefaultLockTag>
class TLockable : public Interface {
 public:
  void LockShared() override { m_Lock.LockShared(); }
  void UnlockShared() override { m_Lock.UnlockShared(); }
  void LockExclusive() override { m_Lock.LockExclusive(); }
  void UnlockExclusive() override { m_Lock.UnlockExclusive(); }

 protected:
  CThreadCriticalClass<Tag> m_Lock;
};

// Scope guards: the code that makes a guard takes the hold just before.
template <class Tag = CDefaultLockTag>
class CSharedLockGuard {
 public:
  explicit CSharedLockGuard(CThreadCriticalClass<Tag>& lock) : lock_(lock) {}
  ~CSharedLockGuard() { lock_.UnlockShared(); }
  CSharedLockGuard(const CSharedLockGuard&) = delete;
  CSharedLockGuard& operator=(const CSharedLockGuard&) = delete;

 private:
  CThreadCriticalClass<Tag>& lock_;
};

template <class Tag = CDefaultLockTag>
class CExclusiveLockGuard {
 public:
  explicit CExclusiveLockGuard(CThreadCriticalClass<Tag>& lock) : lock_(lock) {}
  ~CExclusiveLockGuard() { lock_.UnlockExclusive(); }
  CExclusiveLockGuard(const CExclusiveLockGuard&) = delete;
  CExclusiveLockGuard& operator=(const CExclusiveLockGuard&) = delete;

 private:
  CThreadCriticalClass<Tag>& lock_;
};

template <class T>
class CObjectSharedGuard {
 public:
  explicit CObjectSharedGuard(T& object) : object_(object) {}
  ~CObjectSharedGuard() { object_.UnlockShared(); }
  CObjectSharedGuard(const CObjectSharedGuard&) = delete;
  CObjectSharedGuard& operator=(const CObjectSharedGuard&) = delete;

 private:
  T& object_;
};

template <class T>
class CObjectExclusiveGuard {
 public:
  explicit CObjectExclusiveGuard(T& object) : object_(object) {}
  ~CObjectExclusiveGuard() { object_.UnlockExclusive(); }
  CObjectExclusiveGuard(const CObjectExclusiveGuard&) = delete;
  CObjectExclusiveGuard& operator=(const CObjectExclusiveGuard&) = delete;

 private:
  T& object_;
};

// A plain critical section (recursive, as Windows' is) and its guard.
using CCriticalSection = std::recursive_mutex;

class CCriticalSectionGuard {
 public:
  explicit CCriticalSectionGuard(CCriticalSection& cs) : cs_(cs) {}
  ~CCriticalSectionGuard() { cs_.unlock(); }
  CCriticalSectionGuard(const CCriticalSectionGuard&) = delete;
  CCriticalSectionGuard& operator=(const CCriticalSectionGuard&) = delete;

 private:
  CCriticalSection& cs_;
};

}  // namespace zvdefrag
