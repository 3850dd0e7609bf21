#pragma once
// Faults in the write path's host calls (Platform/core/HostCalls.h), for any area's tests.
//
// While a HostCallFaults lives, every entry of win::host::Calls() goes through it: it counts the
// calls, fails the ones it was told to, and can stop the whole sequence as a power loss would.
// Its destruction puts the host's own calls back. One at a time per process.
//
//   std::size_t total;
//   { HostCallFaults count; ReplaceFileAtomically(target, "new"); total = count.Calls(); }
//   for (std::size_t k = 1; k <= total; ++k) {
//     ... put the old content back ...
//     { HostCallFaults crash; crash.CrashAfter(k); ReplaceFileAtomically(target, "new"); }
//     ... the target is old or new ...
//   }
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zelvo::test {

// A rename that refuses to replace, or a swap of two names, counts as a Rename; a kernel copy
// (CopyRange) is a write of its destination, torn and cut back like one; a write of several
// buffers at an offset (pwritev) is a Pwrite of their bytes.
enum class HostCall { Open, Write, Pwrite, Fsync, Close, Rename, Unlink, Rmdir, Ftruncate, FsyncFolder, CopyRange };

class HostCallFaults {
 public:
  HostCallFaults();
  ~HostCallFaults();
  HostCallFaults(const HostCallFaults&) = delete;
  HostCallFaults& operator=(const HostCallFaults&) = delete;

  // The n-th call of `kind` (counted from 1, from this object's start) fails with `err` and
  // changes nothing (but a close frees its descriptor, as close(2) does when it fails); the
  // other calls go through.
  void FailNth(HostCall kind, std::size_t n, int err);

  // Power goes after the k-th host call of any kind: every later call fails with EIO and
  // reaches nothing (a close still frees the descriptor, as close(2) does when it fails). Data
  // written since the file's last fsync is lost: each file written gets back the bytes its
  // writes since then replaced and is cut back to the size it had at its last fsync (or when it
  // was opened), as a disk that never got the pages would. With `dropUnsynced` false the
  // process is killed instead: every later call fails the same way, but what was written stays,
  // as the kernel keeps a killed process's writes.
  void CrashAfter(std::size_t k, bool dropUnsynced = true);

  // The n-th write, pwrite (pwritev) or kernel copy writes only its first half, and the power goes at once. The half
  // that was written stays, as a torn write does; nothing else is lost.
  void TearWrite(std::size_t n);

  // The n-th call of `kind` waits, before it reaches the host, until Resume: what another thread
  // of the code under test has on its way stays on its way while the test goes on. A pause not
  // resumed within a minute goes on by itself, and PauseTimedOut says so.
  void PauseNth(HostCall kind, std::size_t n);
  void Resume();
  bool PauseTimedOut() const;

  // Host calls made so far (those that failed by design too), all or of one kind.
  std::size_t Calls() const;
  std::size_t Calls(HostCall kind) const;
  bool Crashed() const;
  // Every path opened with O_CREAT, in the order of the opens.
  std::vector<std::filesystem::path> Created() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace zelvo::test
