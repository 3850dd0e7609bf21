#pragma once
// Several volume scanners run as one: callbacks registered on the list are registered on every
// scanner in it (and on scanners added later), so each scanner reports its own files, as
// itself, to all of them; ScanVolume and AbortScan start and stop every scan.
//
// The list's own lock (the machine's one reader/writer lock) guards only its two arrays: no
// scanner is called while it is held, so a callback that reads the list (GetItem, GetCount, an
// enumerator) on a scan thread never waits for a caller that waits for that scan. Changes
// (Add, RegisterCallbacks, RevokeCallbacks) are made one at a time; RegisterCallbacks and
// RevokeCallbacks wait, scanner by scanner, for running scans to finish, as a scanner's own
// registration does. A callback must not change the list it is reached through.
#include <memory>

#include "Components/ZVVolumeScanner/ZVVolumeScanner.h"

namespace ZVVolScan {

// The class library's reader/writer interface: the list's own lock, for callers that read or
// change several entries as one. A thread may take it again in either mode, and exclusive while
// it holds it shared; each Begin is paired with its End on the same thread.
class IReadWriteSync {
 public:
  virtual ~IReadWriteSync() = default;
  virtual void BeginRead() = 0;
  virtual void EndRead() = 0;
  virtual bool BeginWrite() = 0;  // always true: the lock cannot tell whether another wrote between
  virtual void EndWrite() = 0;
};

// Holds the list's shared lock from its creation to its destruction (on the same thread), so
// the list does not change under it.
class IZVVolumeScannerListEnumerator {
 public:
  virtual ~IZVVolumeScannerListEnumerator() = default;
  virtual bool MoveNext() = 0;
  // Raises EAssertionFailed unless the last MoveNext returned true.
  virtual IZVVolumeScannerRef GetCurrent() = 0;
};

class IZVVolumeScannerList : public IReadWriteSync {
 public:
  // The scanner's index; -1 for a null or invalid scanner. A scanner added twice keeps its index.
  virtual int Add(const IZVVolumeScannerRef& scanner) = 0;
  virtual std::unique_ptr<IZVVolumeScannerListEnumerator> GetEnumerator() = 0;
  virtual int GetCount() const = 0;
  virtual IZVVolumeScannerRef GetItem(int index) = 0;  // null outside 0..count-1
  virtual void RegisterCallbacks(const IZVVolumeScannerCallbacksRef& callbacks) = 0;
  virtual void RevokeCallbacks(const IZVVolumeScannerCallbacksRef& callbacks) = 0;
  virtual int ScanVolume() = 0;   // how many scans started
  virtual bool AbortScan() = 0;   // every scanner is asked; true when all report their scan ended
};
using IZVVolumeScannerListRef = std::shared_ptr<IZVVolumeScannerList>;

IZVVolumeScannerListRef ZVCreateVolumeScannerList();

}  // namespace ZVVolScan
