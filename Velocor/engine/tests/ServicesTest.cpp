// The services area on whole Vista and XP machines, driven through the headless host as the shell
// drives it: what each set of answers offers, what accepting does to the services, and the undo
// centre taking it back.
#include <filesystem>
#include <map>
#include <unistd.h>
#include <set>

#include <gtest/gtest.h>

#include "Outside/Corekit/UndoCenter.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Outside/Corekit/tests/CorekitTestSupport.h"
#include "Platform/registry/RegFile.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Velocor/engine/ZVTuningPossibilityPerformance.h"
#include "Velocor/engine/ZVTuningPossibilityServices.h"
#include "Velocor/engine/host/HeadlessHost.h"

using namespace zelvo::test;

namespace {

constexpr const char* kServices = "SYSTEM\\CurrentControlSet\\Services";
constexpr const char* kPrefetch =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management\\PrefetchParameters";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

win::DWORD Start(const std::string& service) {
  return win::RegGetDword(win::HKEY_LOCAL_MACHINE, std::string(kServices) + "\\" + service, "Start").value_or(99);
}
bool Delayed(const std::string& service) {
  return win::RegGetDword(win::HKEY_LOCAL_MACHINE, std::string(kServices) + "\\" + service, "DelayedAutostart")
             .value_or(0) == 1;
}

// What `zelvo-machine export` writes of the keys the area changes.
std::string ExportTouchedKeys() {
  std::string services, prefetch;
  EXPECT_EQ(win::ExportRegText(win::HKEY_LOCAL_MACHINE, kServices, &services), 0);
  EXPECT_EQ(win::ExportRegText(win::HKEY_LOCAL_MACHINE, kPrefetch, &prefetch), 0);
  return services + prefetch;
}

// Questionnaire answers: 0 unanswered, 1 Yes, 2 Soon, perhaps, 3 No.
struct Answers {
  int corporate, printers, multiple, pen;
};

void StoreAnswers(const Answers& a) {
  const std::map<std::string, int> values = {
      {"CorporateUse", a.corporate}, {"Printers", a.printers}, {"MultipleUsers", a.multiple}, {"PenInput", a.pen}};
  for (const auto& [name, value] : values)
    ASSERT_TRUE(Zvregistry::SetProductRegDWORDValue(kQuestionnaireStore, name, static_cast<win::DWORD>(value), true, false, false));
}

class ServicesTest : public TuningMachineTest {
 public:
  explicit ServicesTest(MachineOptions options = {}) : TuningMachineTest(options) {}
  // A fresh host and area, as each start of the shell makes them; `list` replaces the shipped
  // recommendations when given.
  void Scan(const std::string& list = "") {
    host = std::make_unique<THeadlessHost>();
    area = std::make_shared<TZVTuningPossibilityServicesArea>();
    if (!list.empty()) {
      std::string reason;
      ASSERT_TRUE(area->WizardServices.LoadFromText(list, Zvregistry::CurrentOS(), reason)) << reason;
    }
    ASSERT_TRUE(host->Scanner().AddArea(area));
    ASSERT_TRUE(host->ScanAndWait());
    EXPECT_TRUE(host->AdvisorList.empty());
  }
  std::set<std::string> Found() {
    std::set<std::string> names;
    for (const auto& p : host->QuickList) names.insert(THeadlessHost::StoreName(*p));
    return names;
  }
  PossibilityPtr Find(const std::string& id, const std::string& service) {
    return host->Find("services:" + id + "_" + service + ":" + service);
  }
  TZVTuningPossibilityCustomServices& Service(const PossibilityPtr& p) {
    return static_cast<TZVTuningPossibilityCustomServices&>(*p);
  }
  // Accepts every possibility that needs attention in one session; its number.
  int AcceptAll() {
    std::vector<PossibilityPtr> open;
    for (const auto& p : host->QuickList)
      if (THeadlessHost::NeedsAttention(*p)) open.push_back(p);
    std::vector<bool> applied;
    const int session = host->CommitAll(open, true, applied);
    for (std::size_t i = 0; i < applied.size(); ++i) EXPECT_TRUE(applied[i]) << THeadlessHost::StoreName(*open[i]);
    return session;
  }
  void TearDown() override {
    area.reset();
    host.reset();
    TuningMachineTest::TearDown();
  }
  std::unique_ptr<THeadlessHost> host;
  std::shared_ptr<TZVTuningPossibilityServicesArea> area;
};

class ServicesXpTest : public ServicesTest {
 public:
  ServicesXpTest() : ServicesTest({win::machine::WindowsVersion::XP}) {}
};

std::string Item(const std::string& name, const std::string& optimized, const std::string& condition,
                 const std::string& value, const std::string& description = "Text") {
  return "<item name=\"" + name + "\"><default_starttype>automatic</default_starttype><optimized_starttype>" +
         optimized + "</optimized_starttype><condition_type>" + condition + "</condition_type><condition_value>" +
         value + "</condition_value><DisplayName>" + name + " shown</DisplayName><Description>" + description +
         "</Description></item>";
}
std::string List(const std::string& os, const std::string& items) {
  return "<zelvo_tuningwizard_service><services><operation_system name=\"" + os + "\">" + items +
         "</operation_system></services></zelvo_tuningwizard_service>";
}

struct Row {
  Answers answers;
  std::set<std::string> expected;
};

// One set of answers offers its possibilities; accepting them all sets each service to the
// recommended kind, and reversing the session leaves the services' keys byte for byte as before.
void ExpectRow(ServicesTest& t, const Row& row) {
  StoreAnswers(row.answers);
  t.Scan();
  EXPECT_EQ(t.Found(), row.expected);
  const std::string before = ExportTouchedKeys();
  const int session = t.AcceptAll();
  ASSERT_NE(session, 0);
  for (const auto& p : t.host->QuickList) {
    SCOPED_TRACE(THeadlessHost::StoreName(*p));
    EXPECT_FALSE(p->IsModified());
    EXPECT_TRUE(p->IsOptimal());
    if (auto* s = dynamic_cast<TZVTuningPossibilityCustomServices*>(p.get())) {
      const win::DWORD expected[] = {0, 2, 2, 3, 4};
      EXPECT_EQ(Start(s->ServiceName), expected[s->RecommendedKind]);
    }
  }
  ASSERT_EQ(UndoCenter::ReverseSession(session), 0u);
  EXPECT_EQ(ExportTouchedKeys(), before);
}

const std::string kSuperFetch = "services:superfetch_SysMain:SysMain";
const std::string kPrefetchXp = "services:prefetch:prefetchxp";
const std::string kWebClient = "services:unneededservices_WebClient:WebClient";

class ServicesVistaAnswersTest : public ServicesTest, public ::testing::WithParamInterface<Row> {};
class ServicesXpAnswersTest : public ServicesXpTest, public ::testing::WithParamInterface<Row> {};

TEST_P(ServicesVistaAnswersTest, OfferAcceptAndReverse) { ExpectRow(*this, GetParam()); }
TEST_P(ServicesXpAnswersTest, OfferAcceptAndReverse) { ExpectRow(*this, GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Rows, ServicesVistaAnswersTest,
    ::testing::Values(
        Row{{3, 3, 3, 3},
            {"services:unneededservices_Spooler:Spooler", "services:unneededservices_Fax:Fax",
             "services:unneededservices_TabletInputService:TabletInputService", kWebClient,
             "services:unneededservices_CscService:CscService",
             "services:unneededservices_RemoteRegistry:RemoteRegistry", "services:manualservices_seclogon:seclogon",
             kSuperFetch}},
        // Web folders are always answered "No".
        Row{{1, 1, 1, 1}, {kWebClient, kSuperFetch}},
        // Unanswered and "Soon, perhaps" never match.
        Row{{2, 0, 2, 2}, {kWebClient, kSuperFetch}},
        Row{{3, 1, 2, 3},
            {"services:unneededservices_CscService:CscService",
             "services:unneededservices_RemoteRegistry:RemoteRegistry",
             "services:unneededservices_TabletInputService:TabletInputService", kWebClient, kSuperFetch}}));

// Prefetch is already 3 on the default machine: offered, and optimal.
INSTANTIATE_TEST_SUITE_P(
    Rows, ServicesXpAnswersTest,
    ::testing::Values(Row{{3, 3, 3, 3},
                          {"services:unneededservices_Spooler:Spooler", kWebClient,
                           "services:unneededservices_RemoteRegistry:RemoteRegistry",
                           "services:manualservices_seclogon:seclogon", kPrefetchXp}},
                      Row{{1, 1, 1, 1}, {kWebClient, kPrefetchXp}}));

TEST_F(ServicesTest, ThePageShowsTheServiceAndItsKinds) {
  StoreAnswers({3, 3, 3, 3});
  Scan(List("WinVista", Item("spooler", "disabled", "printers", "false",
                             "Keeps &lt;b&gt;jobs&lt;/b&gt; &amp; waits.\r\nSecond line\nThird")));
  auto p = Find("unneededservices", "Spooler");
  ASSERT_TRUE(p) << ::testing::PrintToString(Found());  // the list's lower-case name still matches
  EXPECT_EQ(p->GetTitle(), "spooler shown");
  EXPECT_EQ(p->GetCategory(), "Performance\\Services");
  EXPECT_EQ(Service(p).GetDescriptionHTML(), "Keeps &lt;b&gt;jobs&lt;/b&gt; &amp; waits.<br>Second line<br>Third");
  const std::string page = host->ShowPossibility(*p, false);
  for (const char* part : {"Automatic (delayed startup)", "Windows service", "Startup type", "name=\"services\"",
                           "We recommend that this service be disabled"})
    EXPECT_TRUE(Has(page, part)) << part;
  const auto& options = Service(p).Generator().Options();
  ASSERT_EQ(options.size(), 4u);
  EXPECT_TRUE(options[0].Checked);
  EXPECT_TRUE(options[3].Recommended);
  EXPECT_EQ(options[3].Caption, "Disabled ");

  // A value the list does not hold changes nothing.
  host->PageMessage(*p, "#onClick:services:7");
  EXPECT_FALSE(p->IsModified());
  EXPECT_TRUE(host->PageMessage(*p, "#onClick:services:3"));
  EXPECT_TRUE(p->IsModified());
  EXPECT_TRUE(host->Commit(*p, false));  // as chosen, not the recommendation
  EXPECT_EQ(Start("Spooler"), 3u);
  EXPECT_FALSE(p->IsModified());
}

TEST_F(ServicesXpTest, XpOffersThreeKindsAndPrefetchTakesItsCheckBoxes) {
  StoreAnswers({3, 3, 3, 3});
  Scan();
  auto p = Find("unneededservices", "Spooler");
  ASSERT_TRUE(p);
  ASSERT_EQ(Service(p).Generator().Options().size(), 3u);
  EXPECT_FALSE(Has(host->ShowPossibility(*p, false), "delayed startup"));

  auto prefetch = host->Find("services:prefetch:prefetchxp");
  ASSERT_TRUE(prefetch);
  EXPECT_EQ(prefetch->GetTitle(), "Windows Prefetch ");
  EXPECT_TRUE(prefetch->IsOptimal());
  EXPECT_TRUE(host->PageMessage(*prefetch, "#onClick:prefetchsetting_1:0"));
  EXPECT_TRUE(prefetch->IsModified());
  EXPECT_FALSE(prefetch->IsOptimal());
  const int before = UndoCenter::SessionIds().empty() ? 0 : UndoCenter::SessionIds().back();
  EXPECT_TRUE(host->Commit(*prefetch, false));
  EXPECT_EQ(win::RegGetDword(win::HKEY_LOCAL_MACHINE, kPrefetch, "EnablePrefetcher"), 2u);
  ASSERT_FALSE(UndoCenter::SessionIds().empty());
  const int session = UndoCenter::SessionIds().back();
  ASSERT_NE(session, before);
  ASSERT_EQ(UndoCenter::ReverseSession(session), 0u);
  EXPECT_EQ(win::RegGetDword(win::HKEY_LOCAL_MACHINE, kPrefetch, "EnablePrefetcher"), 3u);
}

// The start-type code the backup record of a session holds for a service, or "" without one.
std::string RecordedStartCode(int session, const std::string& service) {
  UndoCenter::Session s;
  if (UndoCenter::ReadSession(session, s) != 0) return "";
  for (const auto& r : s.records)
    if (r.kind == "service" && r.fields[0] == service) return r.fields[1];
  return "";
}

// What the list recommends and the service already has produces nothing; a boot or system-start
// driver is never offered, whatever the list says.
TEST_F(ServicesTest, OnlyServicesThatWouldChangeAreOffered) {
  StoreAnswers({3, 3, 3, 3});
  Scan(List("WinVista", Item("Mcx2Svc", "disabled", "printers", "false") +     // already disabled
                            Item("Fax", "manual", "printers", "false") +       // already on demand
                            Item("BITS", "automaticdelayed", "printers", "false") +     // already delayed
                            Item("Disk", "disabled", "printers", "false") +    // boot driver
                            Item("Afd", "manual", "printers", "false") +       // system-start driver
                            Item("Spooler", "automaticdelayed", "printers", "false") +  // offered
                            Item("NoSuchService", "disabled", "printers", "false") +
                            Item("WebClient", "disabled", "nonsense", "false")));  // never holds
  EXPECT_EQ(Found(), (std::set<std::string>{"services:delayedservices_Spooler:Spooler",
                                            "services:superfetch_SysMain:SysMain"}));
  auto p = Find("delayedservices", "Spooler");
  ASSERT_TRUE(p);
  EXPECT_EQ(Service(p).GetCurrentStartKind(), kStartKindAutomatic);
  EXPECT_TRUE(host->Commit(*p, true));
  ASSERT_FALSE(UndoCenter::SessionIds().empty());
  EXPECT_EQ(RecordedStartCode(UndoCenter::SessionIds().back(), "Spooler"), "3");  // automatic
  EXPECT_EQ(Start("Spooler"), 2u);
  EXPECT_TRUE(Delayed("Spooler"));
  EXPECT_EQ(Service(p).GetCurrentStartKind(), kStartKindDelayed);
}

// "Automatic" for a service that starts delayed clears the flag, so it reads back as automatic.
TEST_F(ServicesTest, AutomaticClearsTheDelayedFlagAndReversalSetsItAgain) {
  StoreAnswers({3, 3, 3, 3});
  Scan(List("WinVista", Item("BITS", "disabled", "printers", "false")));
  auto p = Find("unneededservices", "BITS");
  ASSERT_TRUE(p);
  EXPECT_EQ(Service(p).PendingKind, kStartKindDelayed);
  const std::string before = ExportTouchedKeys();
  EXPECT_TRUE(host->PageMessage(*p, "#onClick:services:1"));
  std::vector<bool> applied;
  const int session = host->CommitAll({p}, false, applied);
  ASSERT_NE(session, 0);
  EXPECT_EQ(RecordedStartCode(session, "BITS"), "4");  // automatic delayed
  EXPECT_EQ(Start("BITS"), 2u);
  EXPECT_FALSE(Delayed("BITS"));
  EXPECT_EQ(Service(p).GetCurrentStartKind(), kStartKindAutomatic);
  EXPECT_FALSE(p->IsModified());
  ASSERT_EQ(UndoCenter::ReverseSession(session), 0u);
  EXPECT_EQ(ExportTouchedKeys(), before);
  EXPECT_TRUE(Delayed("BITS"));
}

TEST_F(ServicesTest, SuperFetchIsOptimalOnlyAutomaticWithBothCategories) {
  ASSERT_TRUE(Zvregistry::SetRegDWORDValue(win::HKEY_LOCAL_MACHINE, kPrefetch, "EnableSuperFetch", 1));
  Scan();
  auto p = Find("superfetch", "SysMain");
  ASSERT_TRUE(p);
  auto& sf = static_cast<TZVTuningPossibilityServicesSuperFetch&>(*p);
  EXPECT_EQ(p->GetTitle(), "Superfetch");
  EXPECT_EQ(sf.CurrentSuperFetch, 1u);  // system start only
  EXPECT_FALSE(p->IsOptimal());
  p->SelectRecommended();
  EXPECT_TRUE(p->IsOptimal());
  EXPECT_TRUE(host->Commit(*p, true));
  EXPECT_EQ(win::RegGetDword(win::HKEY_LOCAL_MACHINE, kPrefetch, "EnableSuperFetch"), 3u);
  EXPECT_FALSE(p->IsModified());
  // Manual start is not optimal even with the value 3.
  EXPECT_TRUE(host->PageMessage(*p, "#onClick:services:3"));
  EXPECT_FALSE(p->IsOptimal());
}

// When the value cannot be written (its old value cannot be recorded), Apply says so and keeps the
// value in force, for SuperFetch and Prefetch alike.
TEST_F(ServicesTest, AFailedWriteKeepsTheCurrentValue) {
  ASSERT_TRUE(Zvregistry::SetRegDWORDValue(win::HKEY_LOCAL_MACHINE, kPrefetch, "EnableSuperFetch", 1));
  auto superFetch = std::make_shared<TZVTuningPossibilityServicesSuperFetch>(nullptr, "SysMain");
  superFetch->Init();  // without a manager the service is not touched
  superFetch->PendingSuperFetch = 3;
  auto prefetch = std::make_shared<TZVTuningPossibilityServicesPrefetchXP>(nullptr);
  prefetch->Pending = 1;

  ASSERT_TRUE(Zvregistry::BackupStart(0, ""));
  const auto file = UndoCenter::SessionsFolder() / "000001.session";
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  EXPECT_FALSE(superFetch->Apply());
  EXPECT_FALSE(prefetch->Apply());
  Zvregistry::BackupEnd();
  std::filesystem::remove(file);

  EXPECT_EQ(superFetch->CurrentSuperFetch, 1u);
  EXPECT_TRUE(superFetch->IsModified());
  EXPECT_EQ(prefetch->Current, 3u);
  EXPECT_TRUE(prefetch->IsModified());
  EXPECT_EQ(win::RegGetDword(win::HKEY_LOCAL_MACHINE, kPrefetch, "EnableSuperFetch"), 1u);
  EXPECT_EQ(win::RegGetDword(win::HKEY_LOCAL_MACHINE, kPrefetch, "EnablePrefetcher"), 3u);
  EXPECT_EQ(Zvregistry::UsageDataCount(), 0u);
}

// A standard account may not change services: the area offers none of them, says why in the log
// once (not a refusal per service), and the areas after it still scan.
TEST_F(ServicesTest, AStandardAccountGetsNoServicesAndTheScanGoesOn) {
  if (ChildRole() == "standard-user") {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) std::exit(2);
    StoreAnswers({3, 3, 3, 3});
    host = std::make_unique<THeadlessHost>();
    area = std::make_shared<TZVTuningPossibilityServicesArea>();
    host->Scanner().AddArea(area);
    host->Scanner().AddArea(std::make_shared<TZVTuningPossibilityPerformanceArea>());
    const bool scanned = host->ScanAndWait();
    const bool ok = scanned && host->QuickList.empty() && host->AdvisorList.size() == 1 &&
                    LogMentions("services: none is offered to this account: changing a service needs an administrator") &&
                    !LogMentions("skipped");
    area.reset();
    host.reset();
    std::exit(ok ? 0 : 1);
  }
  EXPECT_EQ(RunSelfAsChild(CurrentTestName(), "standard-user"), 0);
  EXPECT_EQ(Start("Spooler"), 2u);
}

}  // namespace
