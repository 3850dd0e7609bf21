#include "Velocor/engine/host/HeadlessHost.h"

#include <chrono>

#include "Outside/Corekit/Zvhelper.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/Dispatcher.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/core/Paths.h"
#include "Platform/core/WinError.h"

THeadlessHost::THeadlessHost() : scanner_(std::make_unique<TZVTuningPossibilityScanner>()) {
  win::MainThreadDispatcher::SetMainThread();
  scanner_->OnStart = [this](TZVTuningPossibilityScanner*) {
    win::MainThreadDispatcher::Synchronize([this] { ++StartsSeen; });
  };
  scanner_->OnFinish = [this](TZVTuningPossibilityScanner*, bool aborted) {
    win::MainThreadDispatcher::Synchronize([this, aborted] { ScanFinished(aborted); });
  };
}

THeadlessHost::~THeadlessHost() { scanner_.reset(); }

bool THeadlessHost::ScanAndWait(int timeoutMs) {
  const int before = FinishesSeen;
  if (!scanner_->Start()) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (FinishesSeen == before && std::chrono::steady_clock::now() < deadline)
    win::MainThreadDispatcher::WaitAndPump(std::chrono::milliseconds(10));
  return FinishesSeen != before;
}

void THeadlessHost::ScanFinished(bool aborted) {
  ++FinishesSeen;
  LastAborted = aborted;
  if (aborted) return;
  std::vector<PossibilityPtr> all;
  scanner_->EnumPossibilities(all);
  QuickList.clear();
  AdvisorList.clear();
  for (auto& p : all) {
    if (p->GetKind() == kKindQuickOptimization) QuickList.push_back(p);
    if (p->GetKind() == kKindPerformanceAdvisor) AdvisorList.push_back(p);
  }
}

bool THeadlessHost::NeedsAttention(IZVTuningPossibility& p) {
  return !(p.IsOptimal() && !p.IsModified()) && !p.IsHidden() && !p.IsIgnored();
}

std::uint8_t THeadlessHost::GetPossibilityState(IZVTuningPossibility& p) {
  if (p.IsHidden()) return 0;
  const bool optimal = p.IsOptimal();
  const bool ignored = p.IsIgnored();
  if (optimal && ignored) return 3;
  if (optimal) return 2;
  if (ignored) return 1;
  return 4;
}

std::string THeadlessHost::ListText(IZVTuningPossibility& p) {
  std::string text = p.GetTitle();
  if (auto* sub = dynamic_cast<IZVTuningPossibilitySubTitle*>(&p)) text += "\r\n" + sub->GetSubTitle();
  return text;
}

namespace {
// Removes the element that starts at `open` (a "<div ..." tag) with everything up to its close.
void RemoveDiv(std::string& html, std::size_t open) {
  std::size_t pos = open + 4;
  int depth = 1;
  while (depth > 0) {
    const std::size_t nextOpen = html.find("<div", pos);
    const std::size_t nextClose = html.find("</div>", pos);
    if (nextClose == std::string::npos) return;
    if (nextOpen != std::string::npos && nextOpen < nextClose) {
      ++depth;
      pos = nextOpen + 4;
    } else {
      --depth;
      pos = nextClose + 6;
    }
  }
  html.erase(open, pos - open);
}
}  // namespace

std::string THeadlessHost::ShowPossibility(IZVTuningPossibility& p, bool quickTab) {
  // Through the machine's file calls (a data folder outside the machine's drives is on Z:).
  std::string page;
  Zvhelper::ReadWholeFile(win::WinPathFromHostPath(win::machine::DataFolder() / "Pacemoor" / "tw_tuning_possibility_base.htm"),
                          16u << 20, page);
  std::string body = p.GetHTML();
  for (char& c : body)
    if (c == '\r' || c == '\n') c = ' ';
  if (quickTab) {
    const std::size_t at = body.find("<div id=\"settings\"");
    if (at != std::string::npos) RemoveDiv(body, at);
  }
  const std::size_t bodyAt = page.find("<body></body>");
  if (bodyAt == std::string::npos) return {};
  page.replace(bodyAt, 13, "<body>" + body + "</body>");
  PageLoaded = false;
  return page;
}

bool THeadlessHost::PageMessage(IZVTuningPossibility& p, const std::string& text) {
  if (text == "#onChangeProfile") {
    ++ProfileRequests;
    return false;
  }
  if (text == "#onLoad") {
    PageLoaded = true;
    return false;
  }
  return p.HandleMessage(text);
}

bool THeadlessHost::Commit(IZVTuningPossibility& p, bool quickTab) {
  std::vector<bool> applied;
  CommitAll({PossibilityPtr(&p, [](IZVTuningPossibility*) {})}, quickTab, applied);
  return !applied.empty() && applied[0];
}

int THeadlessHost::CommitAll(const std::vector<PossibilityPtr>& list, bool quickTab, std::vector<bool>& applied,
                             std::vector<win::DWORD>* errors) {
  applied.assign(list.size(), false);
  if (errors) errors->assign(list.size(), 0);
  if (!Zvregistry::BackupStart(0, "")) return 0;
  const int session = Zvregistry::CurrentBackupSessionId();
  try {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (quickTab) list[i]->SelectRecommended();
      win::SetLastError(0);
      applied[i] = list[i]->Apply();
      if (errors && !applied[i]) (*errors)[i] = win::GetLastError();
    }
  } catch (...) {
    Zvregistry::BackupEnd();
    throw;
  }
  Zvregistry::BackupEnd();
  return session;
}

std::string THeadlessHost::StoreName(IZVTuningPossibility& p) {
  if (auto* base = dynamic_cast<TZVTuningPossibilityBase*>(&p)) return base->GetRegistryValueName();
  return {};
}

std::vector<PossibilityPtr> THeadlessHost::All() const {
  std::vector<PossibilityPtr> all;
  const_cast<TZVTuningPossibilityScanner&>(*scanner_).EnumPossibilities(all);
  return all;
}

PossibilityPtr THeadlessHost::Find(const std::string& storeName) const {
  for (auto& p : All())
    if (StoreName(*p) == storeName) return p;
  return nullptr;
}
