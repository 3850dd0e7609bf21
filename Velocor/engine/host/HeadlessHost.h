#pragma once
// A headless stand-in for the optimizer shell's main window, doing with the engine what the shell
// does: scan on a background thread with start and finish handed to the main thread, lists split
// by kind, details pages on the base page, page-message routing, and apply in a backup session.
// The engine's tests and the zelvo-tuning driver both use it.
#include <memory>
#include <string>
#include <vector>

#include "Platform/core/WinTypes.h"
#include "Velocor/engine/ZVTuningPossibilityScanner.h"

using PossibilityPtr = std::shared_ptr<IZVTuningPossibility>;

class THeadlessHost {
 public:
  THeadlessHost();
  ~THeadlessHost();

  TZVTuningPossibilityScanner& Scanner() { return *scanner_; }
  // Starts a scan and pumps the main thread until its finish has been handled; false when it has
  // not finished within `timeoutMs` (every area on a loaded machine can take tens of seconds).
  bool ScanAndWait(int timeoutMs = 60000);

  static bool NeedsAttention(IZVTuningPossibility& p);
  static std::uint8_t GetPossibilityState(IZVTuningPossibility& p);
  static std::string ListText(IZVTuningPossibility& p);

  // The details page: the base page with its body replaced by the possibility's page.
  std::string ShowPossibility(IZVTuningPossibility& p, bool quickTab);
  // The browser's alert handler; True when the text reached the possibility.
  bool PageMessage(IZVTuningPossibility& p, const std::string& text);
  // "Accept recommendation" (quick tab) or "Confirm selection" (advisor tab); the Apply result.
  bool Commit(IZVTuningPossibility& p, bool quickTab);
  // Accepts several in one backup session: each result in `applied`, in order; the session's
  // number, or 0 when no session could be opened (nothing is then applied). With `errors`, the
  // last error each failed Apply left (0 for those applied).
  int CommitAll(const std::vector<PossibilityPtr>& list, bool quickTab, std::vector<bool>& applied,
                std::vector<win::DWORD>* errors = nullptr);

  // The name the Hidden and Ignore stores know a possibility by ("area:id:subid").
  static std::string StoreName(IZVTuningPossibility& p);
  // Every possibility of the last scan, in area order; the one with a store name, or null.
  std::vector<PossibilityPtr> All() const;
  PossibilityPtr Find(const std::string& storeName) const;

  std::vector<PossibilityPtr> QuickList;
  std::vector<PossibilityPtr> AdvisorList;
  int StartsSeen = 0;
  int FinishesSeen = 0;
  bool LastAborted = false;
  bool PageLoaded = false;
  int ProfileRequests = 0;

 private:
  void ScanFinished(bool aborted);
  std::unique_ptr<TZVTuningPossibilityScanner> scanner_;
};
