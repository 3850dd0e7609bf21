// The TCP/IP, browser connection and browser display areas on whole machines, driven through the
// headless host as the shell drives them, over a table of questionnaire answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "Components/ZVOpera/ZVOpera.h"
#include "Components/ZVOpera/ZVOpera_Helper.h"
#include "Outside/Corekit/PrefsJSEditor.h"
#include "Outside/Corekit/UndoCenter.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Outside/Corekit/tests/CorekitTestSupport.h"
#include "Platform/core/Paths.h"
#include "Platform/registry/RegFile.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Velocor/engine/ZVInternetOptimization.h"
#include "Velocor/engine/ZVTuningPossibilityBrowser.h"
#include "Velocor/engine/ZVTuningPossibilityINetSettings.h"
#include "Platform/files/Files.h"
#include "Velocor/engine/ZVTuningPossibilityTcpSettings.h"
#include "Velocor/engine/host/HeadlessHost.h"

using namespace zelvo::test;
using Corekit::TPrefsJSEditor;

namespace {

constexpr const char* kParameters = "System\\CurrentControlSet\\Services\\Tcpip\\Parameters";
constexpr const char* kInternetSettings = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Shipped profiles the table uses, by id.
int ProfileIndex(const std::string& id) {
  TZVInternetOptimization opt(1500);
  for (int i = 0; i < opt.GetProfileCount(); ++i)
    if (opt.GetProfile(i).Id == id) return i;
  ADD_FAILURE() << "no profile " << id;
  return -1;
}

class InternetAreasTest : public TuningMachineTest {
 public:
  explicit InternetAreasTest(MachineOptions options = {}) : TuningMachineTest(options) {}
  void Answer(int profileIndex) {
    ASSERT_TRUE(Zvregistry::SetProductRegDWORDValue("Pacemoor\\Questionnaire", "Internet_Profile",
                                                    static_cast<win::DWORD>(profileIndex), true, false, false));
  }
  // A fresh host with one area, scanned.
  void Scan(std::shared_ptr<IZVTuningPossibilityAreaScan> area) {
    host = std::make_unique<THeadlessHost>();
    ASSERT_TRUE(host->Scanner().AddArea(std::move(area)));
    ASSERT_TRUE(host->ScanAndWait());
    ASSERT_FALSE(host->LastAborted);
  }
  PossibilityPtr Find(const std::string& id) {
    for (auto& p : host->All())
      if (static_cast<TZVTuningPossibilityBase&>(*p).Id() == id) return p;
    return nullptr;
  }
  std::vector<std::string> Ids() {
    std::vector<std::string> ids;
    for (auto& p : host->All()) ids.push_back(static_cast<TZVTuningPossibilityBase&>(*p).Id());
    return ids;
  }
  // What accepting and reversing may touch: TCP/IP, the browsers' settings files.
  static std::string Snapshot() {
    std::string tcp, ie;
    EXPECT_EQ(win::ExportRegText(win::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Tcpip", &tcp), 0);
    EXPECT_EQ(win::ExportRegText(win::HKEY_CURRENT_USER, kInternetSettings, &ie), 0);
    TPrefsJSEditor prefs;
    const std::string firefox = prefs.Load("") ? prefs.Text() : "(none)";
    std::string opera = "(none)";
    if (ZVOpera_Helper::IsOperaInstalled()) {
      ZVOpera::TZVOpera o;
      o.Init();
      if (auto host = win::HostPathFromWinPath(o.Prefs->GetPreferencesFileName())) {
        std::ifstream in(*host, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        opera = text.str();
      }
    }
    return tcp + ie + firefox + opera;
  }
  // Accepts the possibility in a backup session of its own and reverses that session.
  void AcceptAndReverse(const PossibilityPtr& p, const std::function<void()>& changed) {
    const std::string before = Snapshot();
    std::vector<bool> applied;
    const int session = host->CommitAll({p}, true, applied);
    ASSERT_GT(session, 0);
    ASSERT_EQ(applied, std::vector<bool>{true});
    EXPECT_FALSE(p->IsModified());
    changed();
    EXPECT_NE(Snapshot(), before);
    ASSERT_EQ(UndoCenter::ReverseSession(session), 0u);
    EXPECT_EQ(Snapshot(), before);
  }
  // The session file becomes a folder, so no old value can be recorded and every write is refused.
  static void BreakTheSession() {
    ASSERT_TRUE(Zvregistry::BackupStart(0, ""));
    const auto file = UndoCenter::SessionsFolder() / "000001.session";
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
  }
  void TearDown() override {
    host.reset();
    TuningMachineTest::TearDown();
  }
  std::unique_ptr<THeadlessHost> host;
};

class InternetAreasXPTest : public InternetAreasTest {
 public:
  InternetAreasXPTest() : InternetAreasTest({win::machine::WindowsVersion::XP, false}) {}
};

// ---- TCP/IP ----------------------------------------------------------------------------------

TEST_F(InternetAreasXPTest, TcpAreaOverATableOfProfiles) {
  struct Row {
    const char* profile;
    std::int32_t mtu, rwin;
  };
  // The XP machine sets none of the three: 1500, 17520 and 128 are in force.
  for (const Row r : {Row{"csDSL6000", 1492, 65340}, Row{"ctLAN", 1500, 64240}, Row{"csModem56", 576, 17152}}) {
    SCOPED_TRACE(r.profile);
    Answer(ProfileIndex(r.profile));
    Scan(std::make_shared<TZVTuningPossibilityTcpSettingsArea>());
    ASSERT_EQ(Ids(), (std::vector<std::string>{"tcpmtuconnection", "tcprwinconnection", "tcpttlconnection"}));
    auto& mtu = static_cast<TZVTuningPossibilityCustomTcp&>(*Find("tcpmtuconnection"));
    auto& rwin = static_cast<TZVTuningPossibilityCustomTcp&>(*Find("tcprwinconnection"));
    auto& ttl = static_cast<TZVTuningPossibilityCustomTcp&>(*Find("tcpttlconnection"));
    EXPECT_EQ(mtu.RecommendedValue, r.mtu);
    EXPECT_EQ(rwin.RecommendedValue, r.rwin);
    EXPECT_EQ(ttl.RecommendedValue, 128);
    EXPECT_EQ(mtu.CurrentValue, 1500);
    EXPECT_EQ(rwin.CurrentValue, 17520);
    EXPECT_EQ(mtu.IsOptimal(), r.mtu == 1500);
    EXPECT_TRUE(ttl.IsOptimal());
    EXPECT_TRUE(ttl.IsWindowsDefault());
    EXPECT_EQ(mtu.GetRegistryValueName(), "tcpsetting:tcpmtuconnection:1");
    EXPECT_EQ(mtu.GetCategory(), "Performance\\Internet");
    EXPECT_EQ(ttl.GetTitle(), "TCP/IP: Packet Time to Live (TTL)");
    EXPECT_EQ(rwin.GetRecommendationHTML(),
              "Specify RWIN for your Internet connection to optimize surfing speed. <br><br>We recommend setting RWIN "
              "for your Internet connection to " + std::to_string(r.rwin) + " bytes.");
    // Default and recommendation, both checked when they are one number in force.
    const auto& choices = ttl.Generator->Options();
    ASSERT_EQ(choices.size(), 2u);
    EXPECT_TRUE(choices[0].Checked && choices[0].Default && choices[1].Checked && choices[1].Recommended);
    EXPECT_EQ(choices[0].Caption, "128 intermediate hosts");
  }
}

TEST_F(InternetAreasTest, TcpAreaFindsNothingOnVistaOrWithoutAProfile) {
  Answer(ProfileIndex("csDSL6000"));
  Scan(std::make_shared<TZVTuningPossibilityTcpSettingsArea>());
  EXPECT_TRUE(Ids().empty());
}

TEST_F(InternetAreasXPTest, TcpAreaWithoutAnswerOrDetectedProfileFindsNothing) {
  Scan(std::make_shared<TZVTuningPossibilityTcpSettingsArea>());
  EXPECT_TRUE(Ids().empty());
  // "No Internet connection" leaves the settings alone.
  Answer(ProfileIndex("ctNoInternet"));
  Scan(std::make_shared<TZVTuningPossibilityTcpSettingsArea>());
  EXPECT_TRUE(Ids().empty());
  Answer(999);  // an index the file does not have
  Scan(std::make_shared<TZVTuningPossibilityTcpSettingsArea>());
  EXPECT_TRUE(Ids().empty());
}

TEST_F(InternetAreasXPTest, TcpChoicesAndPageMessages) {
  ASSERT_TRUE(Zvregistry::SetRegDWORDValue(win::HKEY_LOCAL_MACHINE, kParameters, "DefaultTTL", 64));
  Answer(ProfileIndex("csDSL6000"));
  Scan(std::make_shared<TZVTuningPossibilityTcpSettingsArea>());
  auto p = Find("tcpttlconnection");
  ASSERT_TRUE(p);
  auto& ttl = static_cast<TZVTuningPossibilityCustomTcp&>(*p);
  // Neither default nor recommended: three choices, the value in force checked.
  const auto& choices = ttl.Generator->Options();
  ASSERT_EQ(choices.size(), 3u);
  EXPECT_EQ(choices[1].Value, "2");
  EXPECT_EQ(choices[1].Caption, "64 intermediate hosts");
  EXPECT_TRUE(choices[1].Checked && !choices[0].Checked && !choices[2].Checked);
  EXPECT_FALSE(p->IsModified());
  EXPECT_TRUE(host->PageMessage(*p, "#onChange:tcp:3"));
  EXPECT_EQ(ttl.SelectedValue, 128);
  EXPECT_TRUE(p->IsModified());
  EXPECT_TRUE(host->PageMessage(*p, "#onChange:tcp:2"));
  EXPECT_FALSE(p->IsModified());
  EXPECT_TRUE(host->PageMessage(*p, "#onChange:tcp:1"));
  EXPECT_TRUE(p->IsWindowsDefault());
  host->PageMessage(*p, "#onChange:tcp:9");  // a choice the list does not have changes nothing
  EXPECT_EQ(ttl.SelectedValue, 128);
  const std::string page = host->ShowPossibility(*p, false);
  EXPECT_TRUE(Has(page, "64 intermediate hosts")) << page;
}

TEST_F(InternetAreasXPTest, EachTcpValueAppliesOnlyItselfAndIsReversed) {
  ASSERT_TRUE(Zvregistry::SetRegDWORDValue(win::HKEY_LOCAL_MACHINE, kParameters, "DefaultTTL", 64));
  Answer(ProfileIndex("csDSL6000"));
  Scan(std::make_shared<TZVTuningPossibilityTcpSettingsArea>());
  const std::map<std::string, std::pair<const char*, win::DWORD>> written = {
      {"tcpmtuconnection", {"MTU", 1492}}, {"tcprwinconnection", {"TcpWindowSize", 65340}},
      {"tcpttlconnection", {"DefaultTTL", 128}}};
  for (const auto& entry : written) {
    const std::string& id = entry.first;  // a name the lambda below can capture
    SCOPED_TRACE(id);
    auto p = Find(id);
    ASSERT_TRUE(p);
    p->SelectRecommended();
    AcceptAndReverse(p, [&] {
      TZVInternetOptimizationSettingsGroupTcpIp now;
      now.ReadCurrent();
      for (const auto& [otherId, other] : written) {
        TZVInternetOption* o = nullptr;
        ASSERT_TRUE(now.FindOption(otherId == "tcpmtuconnection" ? "mtu" : otherId == "tcprwinconnection" ? "rwin" : "ttl", o));
        const std::int32_t before = otherId == "tcpmtuconnection" ? 1500 : otherId == "tcprwinconnection" ? 17520 : 64;
        // Its own value is the recommendation; the other two stay as they were.
        EXPECT_EQ(o->Value, otherId == id ? static_cast<std::int32_t>(other.second) : before) << otherId;
      }
    });
  }
}

TEST_F(InternetAreasXPTest, TcpApplyWhoseWriteFailsReturnsFalseAndKeepsTheValue) {
  Answer(ProfileIndex("csDSL6000"));
  Scan(std::make_shared<TZVTuningPossibilityTcpSettingsArea>());
  auto p = Find("tcpmtuconnection");
  ASSERT_TRUE(p);
  p->SelectRecommended();
  BreakTheSession();
  EXPECT_FALSE(p->Apply());
  Zvregistry::BackupEnd();
  EXPECT_EQ(static_cast<TZVTuningPossibilityCustomTcp&>(*p).CurrentValue, 1500);
  EXPECT_TRUE(p->IsModified());
}

TEST_F(InternetAreasXPTest, TcpDescriptionEscapesTheProfileCaption) {
  Answer(ProfileIndex("csDSL6000"));
  Scan(std::make_shared<TZVTuningPossibilityTcpSettingsArea>());
  auto& mtu = static_cast<TZVTuningPossibilityCustomTcp&>(*Find("tcpmtuconnection"));
  mtu.Profile->Caption = "DSL <6000>\nfast & cheap";
  EXPECT_TRUE(Has(mtu.GetDescriptionHTML(), "(DSL &lt;6000&gt;<br>fast &amp; cheap) is not optimal. "))
      << mtu.GetDescriptionHTML();
}

// ---- Browser connections ---------------------------------------------------------------------

TEST_F(InternetAreasTest, ConnectionsOfEveryInstalledBrowserInOrder) {
  ASSERT_TRUE(ZVOpera_Helper::IsOperaInstalled());
  Answer(ProfileIndex("csDSL6000"));  // fast
  Scan(std::make_shared<TZVTuningPossibilityINetSettingsArea>());
  ASSERT_EQ(Ids(), (std::vector<std::string>{"inetbrowserconnection", "firefoxbrowserconnection",
                                             "operabrowserconnection"}));
  auto p = Find("inetbrowserconnection");
  auto& ie = static_cast<TZVTuningPossibilityINetBrowserConnection&>(*p);
  EXPECT_EQ(ie.RecommendedPair, (TZVConnectionPair{8, 4}));
  EXPECT_EQ(ie.SelectedPair, (TZVConnectionPair{4, 2}));
  EXPECT_TRUE(ie.IsWindowsDefault());
  // The default is in force: choices "1" (checked) and "3" for each number.
  for (auto* g : {ie.Generator10.get(), ie.Generator11.get()}) {
    ASSERT_EQ(g->Options().size(), 2u);
    EXPECT_TRUE(g->Options()[0].Checked && g->Options()[0].Default && !g->Options()[1].Checked);
    EXPECT_EQ(g->Options()[1].Value, "3");
  }
  EXPECT_EQ(ie.Generator10->Options()[1].Caption, "8 Connections");
  EXPECT_FALSE(p->IsModified());
  EXPECT_TRUE(host->PageMessage(*p, "#onChange:http10:3"));
  EXPECT_TRUE(p->IsModified());
  EXPECT_EQ(ie.SelectedPair, (TZVConnectionPair{8, 2}));
  EXPECT_TRUE(host->PageMessage(*p, "#onChange:http11:3"));
  EXPECT_TRUE(p->IsOptimal());
  std::string a, b;
  ie.Generator10->GetHTML(a);
  ie.Generator11->GetHTML(b);
  EXPECT_EQ(ie.GetSettingsHTML(), a + "<br>" + b);
  EXPECT_TRUE(Has(ie.GetDescriptionHTML(), "The \"Internet Explorer\" web browser")) << ie.GetDescriptionHTML();
  EXPECT_EQ(ie.GetRecommendationHTML(),
            "Specify your Internet connection settings so that you have sufficient speed to surf the Internet. "
            "<br><br>We recommend setting the number of simultaneous HTTP 1.0 connections to 8 and the number of "
            "simultaneous HTTP 1.1 connections to 4.");
}

TEST_F(InternetAreasTest, EachBrowserConnectionAppliesOnlyItsTwoNumbersAndIsReversed) {
  Answer(ProfileIndex("csDSL6000"));
  Scan(std::make_shared<TZVTuningPossibilityINetSettingsArea>());
  ASSERT_EQ(host->All().size(), 3u);
  for (auto& p : host->All()) {
    SCOPED_TRACE(p->GetTitle());
    p->SelectRecommended();
    auto& c = static_cast<TZVTuningPossibilityINetBrowserConnection&>(*p);
    AcceptAndReverse(p, [&] {
      EXPECT_EQ(c.GetCurrentPair(), c.RecommendedPair);
      // Firefox's display options are left as they were.
      TZVInternetOptimizationSettingsGroupFireFox firefox(0, 0);
      firefox.ReadCurrent();
      EXPECT_EQ(firefox.GetOption(2).Value, 250);
      EXPECT_EQ(firefox.GetOption(3).Value, 120000);
    });
  }
}

TEST_F(InternetAreasTest, BrowserConnectionsTableOfProfiles) {
  struct Row {
    const char* profile;
    std::size_t count;
    TZVConnectionPair recommended;
  };
  for (const Row& r : {Row{"ctNoInternet", 0, {}}, Row{"csModem56", 3, {4, 2}}, Row{"csDSL2000", 3, {6, 3}},
                      Row{"ctLAN", 3, {8, 4}}}) {
    SCOPED_TRACE(r.profile);
    Answer(ProfileIndex(r.profile));
    Scan(std::make_shared<TZVTuningPossibilityINetSettingsArea>());
    ASSERT_EQ(host->All().size(), r.count);
    if (r.count == 0) continue;
    auto& ie = static_cast<TZVTuningPossibilityINetBrowserConnection&>(*Find("inetbrowserconnection"));
    EXPECT_EQ(ie.RecommendedPair, r.recommended);
    EXPECT_EQ(ie.IsOptimal(), r.recommended == TZVConnectionPair(4, 2));
  }
  // A type without speeds names its connection once.
  auto& ie = static_cast<TZVTuningPossibilityINetBrowserConnection&>(*Find("inetbrowserconnection"));
  EXPECT_TRUE(Has(ie.GetDescriptionHTML(), "selected in your profile: " + ie.Profile->TypeCaption))
      << ie.GetDescriptionHTML();
  EXPECT_FALSE(Has(ie.GetDescriptionHTML(), " over "));
  ie.Profile->Caption = "<b>";
  EXPECT_TRUE(Has(ie.GetDescriptionHTML(), ": &lt;b&gt; over ")) << ie.GetDescriptionHTML();
}

// The areas are made once and scanned again and again: each scan takes the answer and the values in
// force as they are then, in the registry and in the browsers' files.
TEST_F(InternetAreasTest, ASecondScanSeesTheAnswerAndValuesChangedSinceTheFirst) {
  Answer(ProfileIndex("csDSL6000"));
  host = std::make_unique<THeadlessHost>();
  ASSERT_TRUE(host->Scanner().AddArea(std::make_shared<TZVTuningPossibilityINetSettingsArea>()));
  ASSERT_TRUE(host->ScanAndWait());
  auto pair = [&](const std::string& id) {
    auto p = Find(id);
    EXPECT_NE(p, nullptr) << id;
    if (!p) return std::pair(TZVConnectionPair{}, TZVConnectionPair{});
    EXPECT_FALSE(p->IsModified()) << id;
    auto& c = static_cast<TZVTuningPossibilityINetBrowserConnection&>(*p);
    return std::pair(c.SelectedPair, c.RecommendedPair);
  };
  EXPECT_EQ(pair("inetbrowserconnection"), std::pair(TZVConnectionPair{4, 2}, TZVConnectionPair{8, 4}));
  const TZVConnectionPair firefoxBefore = pair("firefoxbrowserconnection").first;

  Answer(ProfileIndex("csModem56"));
  ASSERT_EQ(win::RegSetDword(win::HKEY_CURRENT_USER, kInternetSettings, "MaxConnectionsPer1_0Server", 6), 0);
  TPrefsJSEditor prefs;
  ASSERT_TRUE(prefs.Load(""));
  ASSERT_TRUE(prefs.SetUserPrefIntegerValue("network.http.max-connections-per-server", 13, true));
  ASSERT_TRUE(prefs.Save());
  ASSERT_TRUE(host->ScanAndWait());
  EXPECT_EQ(pair("inetbrowserconnection"), std::pair(TZVConnectionPair{6, 2}, TZVConnectionPair{4, 2}));
  EXPECT_EQ(pair("firefoxbrowserconnection"), std::pair(TZVConnectionPair{13, firefoxBefore.second}, TZVConnectionPair{4, 2}));
}

// ---- Browser display -------------------------------------------------------------------------

TEST_F(InternetAreasTest, DisplayOfEveryBrowserIsOptimizedAndReversed) {
  Answer(ProfileIndex("csDSL6000"));
  Scan(std::make_shared<TZVTuningPossibilityBrowserArea>());
  ASSERT_EQ(Ids(), (std::vector<std::string>{"browserie", "browserfirefox", "browseropera"}));
  for (auto& p : host->All()) {
    SCOPED_TRACE(p->GetTitle());
    auto& b = static_cast<TZVTuningPossibilityCustomBrowser&>(*p);
    EXPECT_FALSE(b.IsOptimized());
    EXPECT_FALSE(p->IsOptimal());
    EXPECT_TRUE(p->IsWindowsDefault());
    const auto& choices = b.Generator->Options();
    ASSERT_EQ(choices.size(), 2u);
    EXPECT_EQ(choices[0].Caption, "optimize");
    EXPECT_TRUE(!choices[0].Checked && choices[0].Recommended && choices[1].Checked);
    p->SelectRecommended();
    AcceptAndReverse(p, [&] {
      TZVInternetOptimizationSettings now(0, 0);
      now.ReadCurrent();
      for (auto& g : now.Groups) {
        const TZVInternetOptimizationSettingsGroup& a = *g;
        const TZVInternetOptimizationSettingsGroup& t = *b.TargetGroup;
        if (typeid(a) == typeid(t)) {
          EXPECT_TRUE(t.SameValues(a));
        }
      }
    });
  }
  // Slow computer targets for Firefox on a fast line (the area's machine figure is 1000).
  auto& firefox = static_cast<TZVTuningPossibilityCustomBrowser&>(*Find("browserfirefox"));
  EXPECT_EQ(firefox.TargetGroup->GetOption(2).Value, 600);
}

TEST_F(InternetAreasTest, DisplayChoicesOptimalAndNotOptimized) {
  Answer(ProfileIndex("csDSL6000"));
  Scan(std::make_shared<TZVTuningPossibilityBrowserArea>());
  auto p = Find("browserie");
  ASSERT_TRUE(p);
  // "not optimized" changes nothing.
  EXPECT_TRUE(host->PageMessage(*p, "#onChange:browser:2"));
  const std::string before = Snapshot();
  EXPECT_TRUE(host->Commit(*p, /*quickTab=*/false));  // "Confirm selection"
  EXPECT_TRUE(Snapshot() == before);
  EXPECT_TRUE(host->PageMessage(*p, "#onChange:browser:1"));
  EXPECT_TRUE(p->IsModified());
  EXPECT_TRUE(host->Commit(*p, false));
  EXPECT_FALSE(p->IsModified());
  // A new scan finds it optimal: "optimize" checked; "not optimized" is then a change.
  Scan(std::make_shared<TZVTuningPossibilityBrowserArea>());
  p = Find("browserie");
  auto& b = static_cast<TZVTuningPossibilityCustomBrowser&>(*p);
  EXPECT_TRUE(p->IsOptimal());
  EXPECT_TRUE(b.Generator->Options()[0].Checked);
  EXPECT_FALSE(p->IsModified());
  EXPECT_TRUE(host->PageMessage(*p, "#onChange:browser:2"));
  EXPECT_TRUE(p->IsModified());
  EXPECT_EQ(b.GetDescriptionHTML(),
            "The Internet Explorer settings for web site display are not optimized for your computer or for the "
            "Internet connection \"" + HtmlEscapeMultiline(b.Profile->Caption + " over " + b.Profile->TypeCaption) +
                "\" selected in your profile.");
}

TEST_F(InternetAreasTest, DisplayTableOfProfiles) {
  for (const char* profile : {"ctNoInternet", "csModem56", "ctLAN"}) {
    SCOPED_TRACE(profile);
    Answer(ProfileIndex(profile));
    Scan(std::make_shared<TZVTuningPossibilityBrowserArea>());
    EXPECT_EQ(host->All().size(), std::string(profile) == "ctNoInternet" ? 0u : 3u);
  }
}

TEST_F(InternetAreasTest, DisplayPairsGroupsByClassWhenABrowserWentAway) {
  Answer(ProfileIndex("csDSL6000"));
  auto area = std::make_shared<TZVTuningPossibilityBrowserArea>();  // made while Firefox is there
  ASSERT_TRUE(win::DeleteFile("C:\\Program Files (x86)\\Mozilla Firefox\\firefox.exe"));
  Scan(area);
  ASSERT_EQ(Ids(), (std::vector<std::string>{"browserie", "browseropera"}));
  auto& opera = static_cast<TZVTuningPossibilityCustomBrowser&>(*Find("browseropera"));
  EXPECT_NE(dynamic_cast<TZVInternetOptimizationSettingsGroupOpera*>(opera.CurrentGroup), nullptr);
  EXPECT_NE(dynamic_cast<TZVInternetOptimizationSettingsGroupOpera*>(opera.TargetGroup), nullptr);
}

// An account without a Firefox profile has nothing of Firefox's to change: neither area offers it,
// and one whose profile went after the scan fails rather than report a change it did not make.
TEST_F(InternetAreasTest, FirefoxWithoutAProfileIsNotOfferedAndDoesNotApply) {
  Answer(ProfileIndex("csDSL6000"));
  const std::string profiles = Zvregistry::GetFolderLocStr(0x1a /* application data */) + "\\Mozilla\\Firefox\\profiles.ini";
  const std::vector<std::pair<std::function<std::shared_ptr<IZVTuningPossibilityAreaScan>()>, const char*>> rows = {
      {[] { return std::make_shared<TZVTuningPossibilityINetSettingsArea>(); }, "firefoxbrowserconnection"},
      {[] { return std::make_shared<TZVTuningPossibilityBrowserArea>(); }, "browserfirefox"},
  };
  for (const auto& [area, id] : rows) {
    SCOPED_TRACE(id);
    Scan(area());
    auto p = Find(id);
    ASSERT_TRUE(p);
    p->SelectRecommended();
    ASSERT_TRUE(win::MoveFileEx(profiles, profiles + ".kept", 0)) << profiles;
    const std::string before = Snapshot();
    EXPECT_FALSE(p->Apply());
    EXPECT_EQ(Snapshot(), before);
    Scan(area());
    EXPECT_EQ(Find(id), nullptr);
    EXPECT_FALSE(Ids().empty());  // the other browsers are still there
    ASSERT_TRUE(win::MoveFileEx(profiles + ".kept", profiles, 0));
  }
}

TEST_F(InternetAreasTest, BrowserApplyWhoseWriteFailsReturnsFalseAndChangesNothing) {
  Answer(ProfileIndex("csDSL6000"));
  const std::vector<std::pair<std::shared_ptr<IZVTuningPossibilityAreaScan>, const char*>> rows = {
      {std::make_shared<TZVTuningPossibilityINetSettingsArea>(), "inetbrowserconnection"},
      {std::make_shared<TZVTuningPossibilityBrowserArea>(), "browserie"},
  };
  for (const auto& [area, id] : rows) {
    SCOPED_TRACE(id);
    Scan(area);
    auto p = Find(id);
    ASSERT_TRUE(p);
    p->SelectRecommended();
    const std::string before = Snapshot();
    BreakTheSession();
    EXPECT_FALSE(p->Apply());
    Zvregistry::BackupEnd();
    EXPECT_TRUE(p->IsModified());
    EXPECT_TRUE(Snapshot() == before);
    std::filesystem::remove(UndoCenter::SessionsFolder() / "000001.session");
  }
}

}  // namespace
