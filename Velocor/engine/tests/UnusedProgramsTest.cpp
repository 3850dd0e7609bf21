// The unused-programs area: why a program counts as unused, the elapsed-time texts, and the area
// on the default machine with a year of statistics written by the statistics service's own code
// and read through the installed statistics client: which programs it lists, what their pages
// say and do, what "remove" starts and leaves behind, an error of the statistics, and the line
// between one account's uninstall entries and another's.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Components/ZVApps/ZVPSAPI.h"
#include "Outside/Corekit/Zvhelper.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Outside/Corekit/tests/CorekitTestSupport.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/core/Paths.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/OutsideCalls.h"
#include "Platform/registry/Registry.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Services/ProgramStatisticsSvc/StatisticsDatabase.h"
#include "Services/ProgramStatisticsSvc/DatabaseSettings.h"
#include "Services/ProgramStatisticsSvc/TimeTexts.h"
#include "Services/ProgramStatisticsSvc/UsageHistory.h"
#include "Velocor/engine/ZVTuningPossibilitySystemSettings.h"
#include "Velocor/engine/ZVTuningPossibilityUnusedPrograms.h"
#include "Velocor/engine/host/HeadlessHost.h"

using namespace zelvo::test;
namespace fs = std::filesystem;

namespace {

constexpr const char* kQuillpad = "unusedprograms:UnusedProgram:M32:{6F1C2A40-3B7E-4C55-9A1E-2D4B8C7E9F01}";
constexpr const char* kLumen = "unusedprograms:UnusedProgram:M32:Lumen Paint";
constexpr const char* kPhotoViewer = "unusedprograms:UnusedProgram:M32:写真ビューア";
constexpr const char* kKiwi = "unusedprograms:UnusedProgram:U32:Kiwi Sketch";
constexpr const char* kMessenger = "unusedprograms:WindowsMessenger:windowsmessenger";
constexpr const char* kLiveCode = "{3F7A2C91-6B4E-4D2A-9E15-7C0B8A4D2E63}";
constexpr const char* kUninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr const char* kProgramFolder = "C:\\Program Files\\Zelvo Software\\Zelvo Utilities";

// ---- the reasons, on a computer used every other day -------------------------------------------

// Usage days from one day to another, both included, when the computer runs every second day:
// a reason taken from the calendar instead of the counted days comes out wrong here.
std::int32_t EveryOtherDay(TDateTime from, TDateTime to) {
  const long long days = static_cast<long long>(std::floor(to)) - static_cast<long long>(std::floor(from)) + 1;
  return days <= 0 ? 0 : static_cast<std::int32_t>((days + 1) / 2);
}

TEST(UnusedProgramReasonTest, ReasonsFollowTheCountedDays) {
  const TDateTime first = 46000;  // the statistics begin
  const TDateTime now = 46200;    // 201 calendar days later, 101 usage days
  const std::int32_t total = EveryOtherDay(first, now);
  ASSERT_EQ(total, 101);
  struct Row {
    const char* name;
    TZVUnusedProgramFacts facts;
    int dayLimit;
    int reason;
  };
  const Row rows[] = {
      {"never started, installed before the statistics", {0, 0, 45000}, 40, 1},
      {"never started, install date unknown", {0, 0, 0}, 40, 1},
      {"never started, the statistics cover no more days than the limit", {0, 0, 45000}, 101, 0},
      {"never started, the statistics cover one day more", {0, 0, 45000}, 100, 1},
      // 60 calendar days since installation are 30 usage days.
      {"never started since a later installation, within the limit", {0, 0, 46141}, 40, 0},
      {"never started since a later installation, beyond the limit", {0, 0, 46101}, 40, 2},
      {"installed in the future", {0, 0, 46300}, 40, 0},
      {"started, last start within the limit", {3, 46190, 45000}, 40, 0},
      {"started long ago after a long use", {3, 46100, 46080}, 40, 3},
      {"started long ago after only six usage days", {3, 46100, 46090}, 40, 4},
      {"seven usage days of use count as long", {3, 46100, 46088}, 40, 3},
      {"last start before the installation", {3, 46000, 46050}, 40, 0},
      {"started, no last start known", {3, 0, 45000}, 40, 0},
      {"started, no install date known", {3, 46000, 0}, 40, 0},
      {"last start in the future", {3, 46300, 45000}, 40, 0},
  };
  for (const Row& row : rows)
    EXPECT_EQ(UnusedProgramReason(row.facts, first, now, row.dayLimit, total, EveryOtherDay), row.reason) << row.name;
}

TEST(UnusedProgramReasonTest, ElapsedTimeTexts) {
  const struct {
    double days;
    const char* text;
  } rows[] = {{400, "1 year"}, {730, "2 years"}, {59, "1 month"}, {45, "1 month"}, {61, "2 months"},
              {1, "1 day"},    {2, "2 days"},    {0.5, "0 days"}, {29.9, "29 days"}};
  for (const auto& row : rows) EXPECT_EQ(ElapsedTimeText(1000, 1000 + row.days), row.text) << row.days;
}

// ---- the area on the default machine -----------------------------------------------------------

class UnusedProgramsTest : public TuningMachineTest {
 public:
  explicit UnusedProgramsTest(MachineOptions options = {}) : TuningMachineTest(options) {}
  void SetUp() override {
    TuningMachineTest::SetUp();
    win::machine::SetProgramIs32Bit(true);  // the optimizer is a 32-bit program
    if (!ChildRole().empty()) return;
    // The statistics client installed as setup puts it, and a year of statistics.
    const fs::path folder = *win::HostPathFromWinPath(kProgramFolder);
    fs::create_directories(folder);
    fs::copy_file(ZVPSAPI_PATH, folder / zvapps::kZVPSAPIFileName, fs::copy_options::overwrite_existing);
    ASSERT_EQ(zvprogst::WriteUsageHistory(zvprogst::DefaultHistoryPrograms(), zvprogst::kDefaultHistoryDays,
                                          zvprogst::Now()),
              0u);
  }
  void TearDown() override {
    // The statistics client stays loaded for the binary's life, as in the optimizer: it follows
    // the machine in force (each test's), and unloading it would drop what its globals hold.
    host.reset();
    win::machine::SetProgramIs32Bit(false);
    TuningMachineTest::TearDown();
  }

  // A fresh host and area, as each start of the shell makes them.
  void Scan() {
    host = std::make_unique<THeadlessHost>();
    EXPECT_TRUE(host->Scanner().AddArea(std::make_shared<TZVTuningPossibilityUnusedProgramsArea>()));
    EXPECT_TRUE(host->ScanAndWait());
  }
  std::shared_ptr<TZVTuningPossibilityUnusedProgram> Find(const std::string& storeName) {
    return std::dynamic_pointer_cast<TZVTuningPossibilityUnusedProgram>(host->Find(storeName));
  }
  std::shared_ptr<TZVTuningPossobilityUnusedWindowsMessenger> FindMessenger() {
    return std::dynamic_pointer_cast<TZVTuningPossobilityUnusedWindowsMessenger>(host->Find(kMessenger));
  }
  static std::vector<std::string> Calls(const std::string& holding) {
    std::vector<std::string> found;
    for (const auto& call : win::machine::ReadOutsideCalls())
      if (call.commandLine.find(holding) != std::string::npos) found.push_back(call.commandLine);
    return found;
  }
  // Waits for a condition a program started elsewhere brings about (bounded, for a broken one).
  static bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 1200; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  }

  std::unique_ptr<THeadlessHost> host;
};

// The history's programs: the one used lately and the security product are not listed; the others
// each with the reason their use gives, and what the page says of them.
TEST_F(UnusedProgramsTest, TheDefaultHistoryListsTheProgramsNotUsedLately) {
  Scan();
  std::vector<std::string> names;
  for (const auto& p : host->All()) names.push_back(THeadlessHost::StoreName(*p));
  EXPECT_EQ(names, (std::vector<std::string>{kLumen, kQuillpad, kPhotoViewer, kKiwi, kMessenger}));
  EXPECT_TRUE(host->QuickList.empty());

  const struct {
    const char* store;
    int reason;
    const char* text;
  } rows[] = {
      {kQuillpad, 1, "You have not used Quillpad Notes 3 for at least 12 months."},
      {kKiwi, 1, "You have not used Kiwi Sketch for at least 12 months."},
      {kLumen, 3, "The last time you used Lumen Paint 2 was more than 4 months ago."},
      {kPhotoViewer, 4, "You have only used 写真ビューア 2 for a short time since installing it. The last time you "
                        "used this program was 12 months ago."},
  };
  for (const auto& row : rows) {
    auto p = Find(row.store);
    ASSERT_TRUE(p) << row.store;
    EXPECT_EQ(p->Reason, row.reason) << row.store;
    EXPECT_EQ(p->GetKind(), kKindPerformanceAdvisor);
    EXPECT_EQ(p->GetCategory(), "Performance\\Programs");
    EXPECT_FALSE(p->IsRecommendedSelected());
    EXPECT_NE(p->GetHTML().find(row.text), std::string::npos) << row.store << "\n" << p->GetDescriptionHTML();
  }
  auto quillpad = Find(kQuillpad);
  EXPECT_EQ(quillpad->GetSubTitle(), "Quillpad Software");
  const std::string page = quillpad->GetHTML();
  EXPECT_NE(page.find("Manufacturer"), std::string::npos);
  EXPECT_NE(page.find("<div id=\"recommendation\" style=\"display:none\">"), std::string::npos);
  EXPECT_NE(page.find("Do you recognize this program?"), std::string::npos);
  // Without a HelpLink there is nothing to load; Lumen Paint has its address.
  EXPECT_EQ(page.find("name=\"website\""), std::string::npos);
  EXPECT_NE(Find(kLumen)->GetSettingsHTML().find("name=\"website\""), std::string::npos);

  // A shorter day limit than the last use lists the program used lately too; "Not at all" lists none.
  ASSERT_TRUE(Zvregistry::SetProductRegDWORDValue("Pacemoor\\Questionnaire", "UnusedProgramsDayLimit", 0, true,
                                                  false, false));
  Scan();
  ASSERT_EQ(host->All().size(), 1u);
  EXPECT_EQ(THeadlessHost::StoreName(*host->All().front()), kMessenger) << "the messenger needs no statistics";
}

// What the page's messages do: a radio answer nothing, "website" opens only a web address, "search"
// searches for the quoted name, "keep" hides the tip; names with markup stay text.
TEST_F(UnusedProgramsTest, PageMessagesOpenOnlyWebAddressesAndNamesStayText) {
  const std::string lumen = std::string(kUninstall) + "\\Lumen Paint";
  const auto wow = Zvregistry::Views({Zvregistry::rvDefault});
  ASSERT_TRUE(Zvregistry::SetRegStringValue(win::HKEY_LOCAL_MACHINE, lumen, "DisplayName", "<b>Lumen</b> & \"Paint\"", wow));
  ASSERT_TRUE(Zvregistry::SetRegStringValue(win::HKEY_LOCAL_MACHINE, lumen, "Publisher", "<i>Lumen</i>", wow));
  Scan();
  auto p = Find(kLumen);
  ASSERT_TRUE(p);
  const std::string page = p->GetHTML();
  EXPECT_EQ(page.find("<b>Lumen</b>"), std::string::npos) << page;
  EXPECT_EQ(page.find("<i>Lumen</i>"), std::string::npos) << page;
  EXPECT_NE(page.find("&lt;b&gt;Lumen&lt;/b&gt; &amp; &quot;Paint&quot;"), std::string::npos) << page;
  EXPECT_NE(page.find("&lt;i&gt;Lumen&lt;/i&gt;"), std::string::npos) << page;

  EXPECT_FALSE(host->PageMessage(*p, "#onChange:remove"));
  EXPECT_FALSE(host->PageMessage(*p, "#onChange:KnowProgram:1"));
  EXPECT_FALSE(p->IsRecommendedSelected());
  EXPECT_TRUE(host->PageMessage(*p, "#onClick:website"));
  EXPECT_TRUE(host->PageMessage(*p, "#onClick:search"));
  using Requests = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(Zvhelper::RecordedRequests(),
            (Requests{{"website", "http://lumen.example/"}, {"search", "\"<b>Lumen</b> & \"Paint\"\""}}));
  EXPECT_EQ(Zvhelper::SearchAddress("\"Lumen Paint 2\" & <co>"),
            "https://www.google.com/search?q=%22Lumen%20Paint%202%22%20%26%20%3Cco%3E");

  for (const char* link : {"file:///C:/Windows/System32/calc.exe", "javascript:alert(1)", "C:\\Lumen\\readme.htm",
                           "http:", "ftp://lumen.example/"}) {
    p->App->HelpLink = link;
    EXPECT_TRUE(host->PageMessage(*p, "#onClick:website")) << link;
  }
  EXPECT_EQ(Zvhelper::RecordedRequests().size(), 2u) << "only a web address is opened";
  EXPECT_TRUE(Calls("").empty()) << "no message started a program";

  EXPECT_FALSE(p->IsHidden());
  EXPECT_TRUE(host->PageMessage(*p, "#onClick:keep"));
  EXPECT_TRUE(p->IsHidden());
}

// "remove" on a program never used starts its uninstall command at once; the uninstaller takes
// its entry and folder away, so the next scan no longer lists it. "#onChange" with the same action
// does nothing, and an uninstaller that cannot start leaves the tip as it was.
TEST_F(UnusedProgramsTest, RemoveStartsTheUninstallerAndTheNextScanNoLongerListsTheProgram) {
  Scan();
  auto p = Find(kQuillpad);
  ASSERT_TRUE(p);
  EXPECT_FALSE(host->PageMessage(*p, "#onChange:remove"));
  EXPECT_FALSE(p->Removed);
  EXPECT_TRUE(host->PageMessage(*p, "#onClick:remove"));
  EXPECT_TRUE(p->Removed);
  EXPECT_TRUE(p->IsRecommendedSelected());
  EXPECT_TRUE(p->IsOptimal());
  const std::string key = std::string(kUninstall) + "\\{6F1C2A40-3B7E-4C55-9A1E-2D4B8C7E9F01}";
  const auto view = Zvregistry::Views({Zvregistry::rvDefault});
  const fs::path folder = *win::HostPathFromWinPath("C:\\Program Files (x86)\\Quillpad Notes");
  ASSERT_TRUE(WaitFor([&] { return !Zvregistry::KeyExist(win::HKEY_LOCAL_MACHINE, key, view) && !fs::exists(folder); }));
  EXPECT_EQ(Calls("/X{6F1C2A40"), (std::vector<std::string>{"MsiExec.exe /X{6F1C2A40-3B7E-4C55-9A1E-2D4B8C7E9F01}"}));
  Scan();
  EXPECT_FALSE(host->Find(kQuillpad));
  ASSERT_TRUE(Find(kLumen));

  // An uninstall command whose program is missing starts nothing: the tip stays open.
  auto lumen = Find(kLumen);
  lumen->App->UninstallString = "\"C:\\Program Files (x86)\\Lumen Paint\\gone.exe\"";
  EXPECT_TRUE(host->PageMessage(*lumen, "#onClick:remove"));
  EXPECT_FALSE(lumen->Removed);
  EXPECT_TRUE(LogMentions("the uninstaller of \"Lumen Paint 2\" could not be started"));
}

// A statistics file the client cannot answer from ends this area alone: the area after it still
// scans, and the log says why.
TEST_F(UnusedProgramsTest, AStatisticsErrorEndsOnlyItsArea) {
  {
    zvprogst::CStatisticsDatabase db(zvprogst::MachineDatabaseLocation());
    ASSERT_EQ(db.Open(), 0u) << db.LastError();
    ASSERT_TRUE(db.Execute("DELETE FROM Config WHERE Name='FirstRun';")) << db.LastError();
  }
  host = std::make_unique<THeadlessHost>();
  ASSERT_TRUE(host->Scanner().AddArea(std::make_shared<TZVTuningPossibilityUnusedProgramsArea>()));
  ASSERT_TRUE(host->Scanner().AddArea(std::make_shared<TZVTuningPossibilitySystemSettingsArea>("systemsettings")));
  ASSERT_TRUE(host->ScanAndWait());
  bool systemSettings = false;
  for (const auto& p : host->All()) {
    EXPECT_NE(THeadlessHost::StoreName(*p).rfind("unusedprograms:", 0), 0u);
    systemSettings = systemSettings || THeadlessHost::StoreName(*p).rfind("systemsettings:", 0) == 0;
  }
  EXPECT_TRUE(systemSettings);
  EXPECT_TRUE(LogMentions("unusedprograms: scan ended")) << ::testing::PrintToString(Log());
}

// A standard user's own uninstall entry, never used, is that user's tip; root's scan never shows
// it, so no click of root's ever starts a command another account registered.
// A child as the standard user and two scans: about 8 s under the sanitizers.
TEST_F(UnusedProgramsTest, RootsScanNeverOffersAStandardUsersEntry) {
  const std::string entry = std::string(kUninstall) + "\\Only Mine";
  const char* store = "unusedprograms:UnusedProgram:U32:Only Mine";
  if (ChildRole() == "standard-user") {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) std::exit(2);
    bool ok = Zvregistry::SetRegStringValue(win::HKEY_CURRENT_USER, entry, "DisplayName", "Only Mine") &&
              Zvregistry::SetRegStringValue(win::HKEY_CURRENT_USER, entry, "UninstallString",
                                            "C:\\Windows\\System32\\sysocmgr.exe /x onlymine") &&
              // Installed long before the statistics began, never used since.
              Zvregistry::SetRegStringValue(win::HKEY_CURRENT_USER, entry, "InstallDate", "20080101");
    if (!ok) std::fprintf(stderr, "the entry could not be written (error %u)\n", win::GetLastError());
    Scan();
    if (!host->Find(store)) {
      ok = false;
      for (const auto& line : Log()) std::fprintf(stderr, "log: %s\n", line.c_str());

      for (const auto& p : host->All()) std::fprintf(stderr, "found: %s\n", THeadlessHost::StoreName(*p).c_str());
    }
    host.reset();
    std::exit(ok ? 0 : 1);
  }
  {
    zvprogst::CStatisticsDatabase db(zvprogst::MachineDatabaseLocation());
    ASSERT_EQ(db.Open(), 0u) << db.LastError();
    ASSERT_TRUE(db.Execute("INSERT INTO StartMenuEntries (ProductID, NrOfEntries, AnalyzeTime, Outdated)"
                           " VALUES ('U32:Only Mine', 1, '2026-01-01 00:00:00', 0);"))
        << db.LastError();
  }
  EXPECT_EQ(RunSelfAsChild(CurrentTestName(), "standard-user"), 0);
  Scan();
  EXPECT_FALSE(host->Find(store));
  auto kiwi = Find(kKiwi);
  ASSERT_TRUE(kiwi) << "root's own per-user entry is listed";
  EXPECT_TRUE(host->PageMessage(*kiwi, "#onClick:remove"));
  ASSERT_TRUE(WaitFor([] { return !Calls("Kiwi Sketch").empty(); }));
  EXPECT_TRUE(Calls("onlymine").empty());
}

// ---- the messengers ----------------------------------------------------------------------------

class UnusedProgramsXpTest : public UnusedProgramsTest {
 public:
  UnusedProgramsXpTest() : UnusedProgramsTest({win::machine::WindowsVersion::XP, false}) {}
};

// The default machine's Windows Live Messenger, installed and never used, is one tip with its own
// page and pictures. A trace of use in the caller's account, or no messenger at all, and there is
// none.
TEST_F(UnusedProgramsTest, TheMessengerTipAppearsOnlyWhileTheMessengerIsUnused) {
  Scan();
  auto p = FindMessenger();
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->WindowsMessengerUnused);
  EXPECT_TRUE(p->LiveMessengerUnused);
  EXPECT_EQ(p->GetTitle(), "Windows Live Messenger");
  EXPECT_EQ(p->GetKind(), kKindPerformanceAdvisor);
  EXPECT_EQ(p->GetCategory(), "Performance\\Programs");
  EXPECT_FALSE(p->IsRecommendedSelected());
  int image = 0;
  HICON icon = nullptr;
  std::string source;
  EXPECT_EQ(p->GetListIcon(image, icon), 1);
  EXPECT_EQ(image, 2064);
  EXPECT_EQ(p->GetHeaderIcon(source, image), 1);
  EXPECT_EQ(image, 2065);
  const std::string page = p->GetHTML();
  for (const char* text :
       {"You have apparently never used the online communication program Windows Live Messenger.",
        "Please decide whether you will use Windows Live Messenger in the near future.", "Online communication program",
        "name=\"keep\"", "name=\"remove\"", "Uninstalls the program from your computer"})
    EXPECT_NE(page.find(text), std::string::npos) << text << "\n" << page;
  EXPECT_FALSE(host->PageMessage(*p, "#onChange:keep"));
  EXPECT_TRUE(host->PageMessage(*p, "#onClick:keep"));
  EXPECT_TRUE(p->IsHidden());

  const std::string messengerService = "Software\\Microsoft\\MessengerService";
  const std::string liveClients = "Software\\Microsoft\\Windows Live\\Communications Clients";
  const struct {
    const char* name;
    std::function<bool()> change, undo;
  } rows[] = {
      {"the account signed in once", [&] {
         return Zvregistry::SetRegStringValue(win::HKEY_CURRENT_USER, messengerService, "MachineGuid", "{1}");
       },
       [&] { return win::RegDeleteTree(win::HKEY_CURRENT_USER, messengerService) == 0; }},
      {"the account has the clients' settings", [&] {
         return Zvregistry::SetRegStringValue(win::HKEY_CURRENT_USER, liveClients, "Installed", "1");
       },
       [&] { return win::RegDeleteTree(win::HKEY_CURRENT_USER, liveClients) == 0; }},
      {"not installed", [&] {
         return win::RegDeleteTree(win::HKEY_LOCAL_MACHINE, std::string(kUninstall) + "\\" + kLiveCode) == 0 &&
                fs::remove(*win::HostPathFromWinPath(
                    "C:\\Program Files (x86)\\Windows Live\\Messenger\\msnmsgr.exe"));
       },
       [] { return true; }},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(row.change()) << row.name;
    Scan();
    EXPECT_FALSE(host->Find(kMessenger)) << row.name;
    EXPECT_TRUE(Find(kLumen)) << row.name << ": the programs are listed all the same";
    ASSERT_TRUE(row.undo()) << row.name;
  }
}

// "remove" runs the Installer's removal of Live Messenger and waits for it: the tip counts as done
// only when the Installer reported success, and the next scan no longer lists the messenger.
TEST_F(UnusedProgramsTest, RemovingTheMessengerCountsOnlyWhenTheRemovalSucceeded) {
  Scan();
  auto p = FindMessenger();
  ASSERT_TRUE(p);
  EXPECT_FALSE(host->PageMessage(*p, "#onChange:remove"));
  EXPECT_TRUE(Calls("").empty());

  const std::string command = std::string("C:\\Windows\\System32\\MsiExec.exe /X") + kLiveCode + " /quiet";
  ASSERT_EQ(win::machine::SetOutsideExitCode("MsiExec.exe", 1603), 0u);
  EXPECT_TRUE(host->PageMessage(*p, "#onClick:remove"));
  EXPECT_FALSE(p->Removed);
  EXPECT_FALSE(p->IsOptimal());
  EXPECT_TRUE(LogMentions("Windows Live Messenger was not removed"));
  EXPECT_EQ(Calls("MsiExec"), (std::vector<std::string>{command}));

  ASSERT_EQ(win::machine::SetOutsideExitCode("MsiExec.exe", 0), 0u);
  EXPECT_TRUE(host->PageMessage(*p, "#onClick:remove"));
  EXPECT_TRUE(p->Removed);
  EXPECT_TRUE(p->IsOptimal());
  EXPECT_EQ(Calls("MsiExec"), (std::vector<std::string>{command, command}));
  Scan();
  EXPECT_FALSE(host->Find(kMessenger));

  // A product code that could carry switches starts nothing and leaves the tip open.
  p->LiveMessenger->App = std::make_unique<zvapps::TInstalledApp>();
  p->LiveMessenger->App->ProductCode = std::string(kLiveCode) + " /qn REBOOT=Force";
  p->Removed = false;
  EXPECT_TRUE(host->PageMessage(*p, "#onClick:remove"));
  EXPECT_FALSE(p->Removed);
  EXPECT_EQ(Calls("MsiExec").size(), 2u);
}

// On XP with both messengers unused, the tip names Windows Messenger and "remove" removes it alone.
TEST_F(UnusedProgramsXpTest, WithBothMessengersUnusedWindowsMessengerGoesAlone) {
  const std::string live = std::string(kUninstall) + "\\" + kLiveCode;
  ASSERT_TRUE(Zvregistry::SetRegStringValue(win::HKEY_LOCAL_MACHINE, live, "DisplayName", "Windows Live Messenger"));
  ASSERT_TRUE(Zvregistry::SetRegStringValue(win::HKEY_LOCAL_MACHINE, live, "UninstallString",
                                            std::string("MsiExec.exe /X") + kLiveCode));
  Scan();
  auto p = FindMessenger();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WindowsMessengerUnused);
  ASSERT_TRUE(p->LiveMessengerUnused);
  EXPECT_EQ(p->GetTitle(), "Windows Messenger");
  EXPECT_TRUE(host->PageMessage(*p, "#onClick:remove"));
  EXPECT_TRUE(p->Removed);
  EXPECT_EQ(Calls(""), (std::vector<std::string>{"C:\\Windows\\System32\\sysocmgr.exe /i:C:\\Windows\\inf\\sysoc.inf "
                                                "/u:\"" + Zvregistry::CurAppDir() + "uninstmsmsg.ini\""}));
  EXPECT_FALSE(fs::exists(*win::HostPathFromWinPath("C:\\Program Files\\Messenger\\msmsgs.exe")));
}

}  // namespace
