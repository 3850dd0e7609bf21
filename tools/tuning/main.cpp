// zelvo-tuning: the optimizer's tuning engine without its window. It stores the questionnaire's
// answers, runs the scan areas as the optimizer registers them, shows a possibility's page, sends
// it page messages, accepts recommendations in one backup session and reverses a session, all
// through the headless host on the machine, as the account that runs it.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Outside/Corekit/UndoCenter.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/WinError.h"
#include "Platform/kernel/Handles.h"
#include "Platform/kernel/Synch.h"
#include "Platform/process/Process.h"
#include "Platform/registry/MachineInfo.h"
#include "Velocor/engine/ZVTuningPossibilityRegister.h"
#include "Velocor/engine/host/HeadlessHost.h"
#include "Velocor/ui/ZVOverviewPages.h"
#include "Velocor/ui/ZVPageProvider.h"
#include "Velocor/ui/ZVXslTransform.h"
#include "tools/tuning/Answers.h"

namespace zelvo::tuningtool {

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

constexpr const char* kUsageText =
    "usage: zelvo-tuning <command> ...\n"
    "  answers                         the questionnaire's stored answers\n"
    "  answers typical|Name=value...   store the typical answers (tools/tuning/typical-answers.reg)\n"
    "                                  or the given ones; names: CorporateUse PenInput Printers\n"
    "                                  MultipleUsers LimitedAccount Internet_Profile VisualEffects\n"
    "                                  UnusedProgramsDayLimit (1 yes, 2 perhaps, 3 no)\n"
    "  scan                            run every area; per possibility its area, store name, kind,\n"
    "                                  state and title\n"
    "  show <store name>               the possibility's details page\n"
    "  send <store name> <message>... [--apply]\n"
    "                                  hand page messages (\"#onChange:Name:Value\") to it and show its\n"
    "                                  settings; --apply confirms the selection in a backup session\n"
    "  accept <store name>...|all      accept the recommendations (all: of every quick optimization\n"
    "                                  that needs attention, as \"Optimize all\" does) in one backup\n"
    "                                  session; prints its number\n"
    "  reverse <number>                undo a backup session through the undo centre\n"
    "  page <zelvo URL> [quick|advisor]\n"
    "                                  what the optimizer's browsers get for a zelvo:// URL (the\n"
    "                                  info box filled from this scan's counts of that list), on\n"
    "                                  standard output; zelvo://res/<name> (a page resource, the\n"
    "                                  overview's resource strings) needs no scan\n"
    "  overview [progress]             the Overview tab's page built from this scan's counts, or its\n"
    "                                  progress page, as HTML on standard output\n"
    "The machine folder is $ZELVO_MACHINE, else the system machine, else the account's own.\n";

using Args = std::vector<std::string>;

int UsageError(const std::string& what) {
  std::fprintf(stderr, "zelvo-tuning: %s (zelvo-tuning --help lists the commands)\n", what.c_str());
  return kUsage;
}

int Failed(const std::string& what) {
  std::fprintf(stderr, "zelvo-tuning: %s\n", what.c_str());
  return kFailed;
}

const char* KindWord(IZVTuningPossibility& p) {
  return p.GetKind() == kKindQuickOptimization ? "quick" : "advisor";
}

const char* StateWord(IZVTuningPossibility& p) {
  switch (THeadlessHost::GetPossibilityState(p)) {
    case 0: return "hidden";
    case 1: return "ignored";
    case 2: return "optimal";
    case 3: return "optimal,ignored";
    default: return "open";
  }
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string OneLine(std::string text) {
  for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 2, " / ");
  return text;
}

// Registers the areas and scans; false (with a message) when the scan did not finish.
bool Scan(THeadlessHost& host) {
  ZVTuningPossibilityRegister::RegisterAreas(host.Scanner());
  if (!host.ScanAndWait() || host.LastAborted) {
    std::fputs("zelvo-tuning: the scan did not finish\n", stderr);
    return false;
  }
  return true;
}

int AnswersCommand(const Args& args) {
  if (args.empty()) {
    for (const auto& [name, value] : StoredAnswers()) std::printf("%-24s %s\n", name.c_str(), value.c_str());
    return 0;
  }
  std::vector<Answer> answers;
  if (args.size() == 1 && args[0] == "typical") {
    if (std::string e = ReadAnswersFile(ZELVO_TUNING_TYPICAL_ANSWERS, answers); !e.empty()) return Failed(e);
  } else {
    for (const auto& a : args) {
      Answer answer;
      if (std::string e = ParseAnswer(a, answer); !e.empty()) return UsageError(e);
      answers.push_back(answer);
    }
    if (std::string e = CheckAnswers(answers); !e.empty()) return UsageError(e);
  }
  if (std::string e = StoreAnswers(answers); !e.empty()) return Failed(e);
  for (const auto& a : answers)
    std::printf("%-24s %d\n", a.name.c_str(), static_cast<int>(static_cast<std::int32_t>(a.value)));
  return 0;
}

int ScanCommand(const Args& args) {
  if (!args.empty()) return UsageError("scan takes no arguments");
  THeadlessHost host;
  if (!Scan(host)) return kFailed;
  struct Row {
    std::string area, store, kind, state, title;
  };
  std::vector<Row> rows;
  std::size_t areaWidth = 4, storeWidth = 10;
  for (auto& p : host.All()) {
    Row r{"", THeadlessHost::StoreName(*p), KindWord(*p), StateWord(*p), OneLine(THeadlessHost::ListText(*p))};
    r.area = r.store.substr(0, r.store.find(':'));
    areaWidth = std::max(areaWidth, r.area.size());
    storeWidth = std::max(storeWidth, r.store.size());
    rows.push_back(std::move(r));
  }
  const int aw = static_cast<int>(areaWidth), sw = static_cast<int>(storeWidth);
  std::printf("%-*s  %-*s  %-7s  %-15s  %s\n", aw, "area", sw, "store name", "kind", "state", "title");
  for (const auto& r : rows)
    std::printf("%-*s  %-*s  %-7s  %-15s  %s\n", aw, r.area.c_str(), sw, r.store.c_str(), r.kind.c_str(),
                r.state.c_str(), r.title.c_str());
  std::printf("%zu possibilities in %d areas\n", rows.size(), host.Scanner().AreaCount());
  return 0;
}

PossibilityPtr FindOrComplain(THeadlessHost& host, const std::string& storeName) {
  PossibilityPtr p = host.Find(storeName);
  if (!p) std::fprintf(stderr, "zelvo-tuning: no possibility is named '%s' (zelvo-tuning scan lists them)\n",
                       storeName.c_str());
  return p;
}

int ShowCommand(const Args& args) {
  if (args.size() != 1) return UsageError("show takes one store name");
  THeadlessHost host;
  if (!Scan(host)) return kFailed;
  PossibilityPtr p = FindOrComplain(host, args[0]);
  if (!p) return kFailed;
  std::printf("%s\n", p->GetHTML().c_str());
  return 0;
}

// The sessions this account started since `before` was listed.
std::vector<int> SessionsMadeHere(const std::vector<int>& before) {
  std::vector<int> made;
  const std::string me = win::machine::CurrentUserSid();
  for (int id : UndoCenter::SessionIds()) {
    UndoCenter::Session s;
    if (std::find(before.begin(), before.end(), id) == before.end() && UndoCenter::ReadSession(id, s) == 0 &&
        s.user == me)
      made.push_back(id);
  }
  return made;
}

// Whether a change this account's rights refused is one an administrator could make: a
// standard account may not change the machine's settings, services or shared start-up entries.
bool NeedsAdministrator(win::DWORD error) { return error == win::ERROR_ACCESS_DENIED && !Zvregistry::IsAdmin(); }

// Prints the session's number and a line per possibility; false when one failed for a reason
// other than the rights of the account, or one the user named failed at all.
bool PrintSessionResults(int session, const std::vector<PossibilityPtr>& list, const std::vector<bool>& applied,
                         const std::vector<win::DWORD>& errors, bool named) {
  std::printf("backup session %d\n", session);
  std::size_t refused = 0;
  bool ok = true;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const bool admin = !applied[i] && NeedsAdministrator(errors[i]);
    refused += admin ? 1 : 0;
    ok = ok && (applied[i] || (admin && !named));
    std::printf("%-8s %s%s\n", applied[i] ? "applied" : admin ? "left" : "failed",
                THeadlessHost::StoreName(*list[i]).c_str(), admin ? "  (needs an administrator)" : "");
  }
  if (refused)
    std::printf("%zu %s an administrator (%s what every account of the machine shares); an administrator can "
                "accept %s with the same command.\n",
                refused, refused == 1 ? "recommendation needs" : "recommendations need",
                refused == 1 ? "it changes" : "they change", refused == 1 ? "it" : "them");
  return ok;
}

// The programs this process started (an uninstaller a "remove" link started, say), by their
// host process ids.
std::vector<win::DWORD> StartedPrograms() {
  std::vector<win::DWORD> ids;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (win::DWORD id = 0; children >> id;) ids.push_back(id);
  }
  return ids;
}

// A program a link started runs on its own in the window; the tool waits for it, so that what
// it did is done (and its call recorded) when the tool ends and the next command runs. False when
// one of them failed (an uninstaller that could not run, say): the link's work was not done.
bool WaitForStartedPrograms() {
  bool allDone = true;
  for (win::DWORD id : StartedPrograms()) {
    win::HANDLE process = win::OpenProcess(win::SYNCHRONIZE | win::PROCESS_QUERY_LIMITED_INFORMATION, false, id);
    if (!process) continue;
    win::WaitForSingleObject(process, win::INFINITE);
    win::DWORD code = 0;
    std::string program;
    if (win::GetExitCodeProcess(process, &code) && code != 0) {
      win::QueryFullProcessImageName(process, 0, program);
      std::printf("the program it started (%s) ended with exit code %u\n",
                  program.empty() ? ("process " + std::to_string(id)).c_str() : program.c_str(), code);
      allDone = false;
    }
    win::CloseHandle(process);
  }
  return allDone;
}

int SendCommand(Args args) {
  const auto flag = std::find(args.begin(), args.end(), "--apply");
  const bool apply = flag != args.end();
  if (apply) args.erase(flag);
  if (args.size() < 2) return UsageError("send takes a store name and at least one message");
  THeadlessHost host;
  if (!Scan(host)) return kFailed;
  PossibilityPtr p = FindOrComplain(host, args[0]);
  if (!p) return kFailed;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // A link may act at once in a backup session of its own (the power plan's does).
    const std::vector<int> before = UndoCenter::SessionIds();
    std::printf("%-9s %s\n", host.PageMessage(*p, args[i]) ? "taken" : "not taken", args[i].c_str());
    for (int id : SessionsMadeHere(before)) std::printf("backup session %d\n", id);
  }
  const bool startedProgramsDone = WaitForStartedPrograms();
  std::printf("recommended selected: %s, modified: %s\n", p->IsRecommendedSelected() ? "yes" : "no",
              p->IsModified() ? "yes" : "no");
  if (auto* base = dynamic_cast<TZVTuningPossibilityBase*>(p.get()))
    std::printf("%s\n", base->GetSettingsHTML().c_str());
  if (!apply) return startedProgramsDone ? 0 : kFailed;
  std::vector<bool> applied;
  std::vector<win::DWORD> errors;
  const int session = host.CommitAll({p}, /*quickTab=*/false, applied, &errors);
  if (!session) return Failed("no backup session could be opened; nothing was changed");
  return PrintSessionResults(session, {p}, applied, errors, /*named=*/true) && startedProgramsDone ? 0 : kFailed;
}

int AcceptCommand(const Args& args) {
  if (args.empty()) return UsageError("accept takes store names or 'all'");
  THeadlessHost host;
  if (!Scan(host)) return kFailed;
  std::vector<PossibilityPtr> list;
  if (args.size() == 1 && args[0] == "all") {
    // As the window's "Optimize all": the advisor's tips (a power plan, say) act through their own
    // links and are never applied in bulk.
    for (auto& p : host.QuickList)
      if (THeadlessHost::NeedsAttention(*p)) list.push_back(p);
    if (list.empty()) {
      std::puts("nothing needs attention");
      return 0;
    }
  } else {
    for (const auto& name : args) {
      PossibilityPtr p = FindOrComplain(host, name);
      if (!p) return kFailed;  // nothing is applied when one name is wrong
      list.push_back(p);
    }
  }
  std::vector<bool> applied;
  std::vector<win::DWORD> errors;
  const int session = host.CommitAll(list, /*quickTab=*/true, applied, &errors);
  if (!session) return Failed("no backup session could be opened; nothing was changed");
  // "all" takes what the account may change; a recommendation the user named must be applied.
  const bool all = args.size() == 1 && args[0] == "all";
  return PrintSessionResults(session, list, applied, errors, /*named=*/!all) ? 0 : kFailed;
}

int ReverseCommand(const Args& args) {
  int id = 0;
  if (args.size() != 1 || args[0].empty() || args[0].find_first_not_of("0123456789") != std::string::npos ||
      args[0].size() > 9 || (id = std::stoi(args[0])) <= 0)
    return UsageError("reverse takes the number of a backup session");
  std::string record;
  const win::DWORD e = UndoCenter::ReverseSession(id, record);
  if (e) return Failed(UndoCenter::ReversalText(id, e, record));
  std::printf("%s\n", UndoCenter::ReversalText(id, e, record).c_str());
  return 0;
}

// The categories the optimizer counts, by their paths: the five quick and three advisor ones.
constexpr const char* kQuickCategories[kQuickCategoryCount] = {
    "Performance\\Startup", "Performance\\Services", "Performance\\Internet", "Performance\\System settings",
    "Performance\\Visual effects"};
constexpr const char* kAdvisorCategories[kAdvisorCategoryCount] = {
    "Performance\\Programs", "Performance\\Performance-reducing functionality", "Performance\\Hardware"};

// The page provider's host over a finished scan: what needs attention, by category.
class TScanCounts : public IPageProviderHost {
 public:
  TScanCounts(THeadlessHost& host, std::uint8_t mode) : mode_(mode) {
    for (auto& p : host.QuickList)
      for (int c = 0; c < kQuickCategoryCount; ++c)
        if (p->GetCategory() == kQuickCategories[c] && THeadlessHost::NeedsAttention(*p)) ++quick_[c];
    for (auto& p : host.AdvisorList)
      for (int c = 0; c < kAdvisorCategoryCount; ++c)
        if (p->GetCategory() == kAdvisorCategories[c] && THeadlessHost::NeedsAttention(*p)) ++advisor_[c];
  }
  TScanCounts() : mode_(0) {}
  std::uint8_t ListMode() const override { return mode_; }
  int OpenCount(std::uint8_t list, int category) const override {
    return list == 1 ? quick_[category] : list == 2 ? advisor_[category] : 0;
  }
  bool GetResource(const std::string& name, Units::TMemoryStream& stream) override {
    std::string content;
    if (!pages.GetResource(name, content)) return false;
    stream.Write(content.data(), content.size());
    return true;
  }
  bool AnyQuickOpen() const {
    return std::any_of(std::begin(quick_), std::end(quick_), [](int n) { return n > 0; });
  }

  TZVOverviewPages pages;

 private:
  std::uint8_t mode_;
  int quick_[kQuickCategoryCount] = {};
  int advisor_[kAdvisorCategoryCount] = {};
};

int PageCommand(const Args& args) {
  if (args.empty() || args.size() > 2 || (args.size() == 2 && args[1] != "quick" && args[1] != "advisor"))
    return UsageError("page takes a zelvo:// URL and optionally quick or advisor");
  // The res host's resources are the program's own: they need no scan.
  const bool resource = Lower(args[0]).rfind("zelvo://res/", 0) == 0;
  THeadlessHost host;
  if (!resource && !Scan(host)) return kFailed;
  TScanCounts counts = resource ? TScanCounts() : TScanCounts(host, args.size() == 2 ? (args[1] == "quick" ? 1 : 2) : 0);
  TZVPageProvider provider(counts);
  // A missing file's box is shown (logged, without a window) once the answer is out.
  provider.PostToMainThread = [](std::function<void()> fn) { fn(); };
  Units::TMemoryStream stream;
  bool found = false;
  try {
    provider.ProvideContent(nullptr, args[0], found, stream);
  } catch (const std::exception& e) {
    return Failed(args[0] + ": " + e.what());
  }
  if (!found) return Failed(args[0] + ": not found");
  std::fwrite(stream.Data().data(), 1, stream.Data().size(), stdout);
  return 0;
}

int OverviewCommand(const Args& args) {
  if (args.size() > 1 || (args.size() == 1 && args[0] != "progress"))
    return UsageError("overview takes nothing or 'progress'");
  const bool overview = args.empty();
  THeadlessHost host;
  if (overview && !Scan(host)) return kFailed;
  TScanCounts counts = overview ? TScanCounts(host, 0) : TScanCounts();
  TZVOverviewPages& pages = counts.pages;
  pages.UIScheme = counts.CurrentOS() < 7 ? "ui2000XP" : "uiVista";
  pages.SetShowOverview(overview);
  FillOverviewCategories(pages, [&](int list, int index) { return counts.OpenCount(static_cast<std::uint8_t>(list), index); });
  // The window's actions the page uses, as they stand after this scan.
  pages.Actions = [&] {
    return std::vector<TZVPageAction>{{"actQuickOptOptimizeAll", kOptimizeAllCaption, true, counts.AnyQuickOpen()},
                                      {"actQuickOptShowDetails", kShowDetailsCaption, true, true},
                                      {"actPerfAdviserShowDetails", kShowDetailsCaption, true, true}};
  };
  try {
    const std::string html = pages.GetPageHTML();
    std::fwrite(html.data(), 1, html.size(), stdout);
  } catch (const EXslTransformError& e) {
    return Failed(std::string("the page could not be built: ") + e.what());
  }
  return 0;
}

}  // namespace

}  // namespace zelvo::tuningtool

int main(int argc, char** argv) {
  using namespace zelvo::tuningtool;
  if (argc < 2) {
    std::fputs(kUsageText, stderr);
    return kUsage;
  }
  const std::string cmd = argv[1];
  const Args args(argv + 2, argv + argc);
  if (cmd == "--help" || cmd == "-h" || cmd == "/?" || cmd == "help") {
    std::fputs(kUsageText, stdout);
    return 0;
  }
  // The optimizer is a 32-bit desktop program. The undo centre lists the tool's backup sessions
  // under its own name.
  win::machine::SetProgramIs32Bit(true);
  UndoCenter::SetProgramName("zelvo-tuning");
  if (cmd == "answers") return AnswersCommand(args);
  if (cmd == "scan") return ScanCommand(args);
  if (cmd == "show") return ShowCommand(args);
  if (cmd == "send") return SendCommand(args);
  if (cmd == "accept") return AcceptCommand(args);
  if (cmd == "reverse") return ReverseCommand(args);
  if (cmd == "page") return PageCommand(args);
  if (cmd == "overview") return OverviewCommand(args);
  return UsageError("unknown command '" + cmd + "'");
}
