#pragma once
// SeBackupPrivilege for the time that any scan of the process runs: switched on by the first
// scan and back to its former state by the last, so one scan ending never takes it from another.
// Where the account does not hold it, nothing changes and the scans read what they may.
#include <memory>
#include <mutex>

#include "Components/winlayer/NTCommon.h"
#include "Platform/security/Token.h"

namespace ZVVolScan {

class BackupPrivilegeForScans {
 public:
  BackupPrivilegeForScans() {
    std::lock_guard guard(mutex_);
    if (users_++ == 0) scope_ = std::make_unique<winlayer::TPrivilegeScope>(win::SE_BACKUP_NAME);
  }
  ~BackupPrivilegeForScans() {
    std::lock_guard guard(mutex_);
    if (--users_ == 0) scope_.reset();
  }
  BackupPrivilegeForScans(const BackupPrivilegeForScans&) = delete;
  BackupPrivilegeForScans& operator=(const BackupPrivilegeForScans&) = delete;

 private:
  static inline std::mutex mutex_;
  static inline int users_ = 0;
  static inline std::unique_ptr<winlayer::TPrivilegeScope> scope_;
};

}  // namespace ZVVolScan
