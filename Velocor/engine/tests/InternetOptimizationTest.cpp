// Connection profiles file, internet settings groups and profile detection.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "Components/ZVOpera/ZVOpera.h"
#include "Components/ZVOpera/ZVOpera_Helper.h"
#include "Outside/Corekit/PrefsJSEditor.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Outside/Minikit/Smallmozillastuff.h"
#include "Outside/Corekit/tests/CorekitTestSupport.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/files/Files.h"
#include "Velocor/engine/ZVConnectionProfilesDataBinding.h"
#include "Velocor/engine/ZVInternetOptimization.h"

using namespace zelvo::test;
using Corekit::TPrefsJSEditor;
using win::HKEY_CURRENT_USER;
using win::HKEY_LOCAL_MACHINE;

namespace {

constexpr const char* kParameters = "System\\CurrentControlSet\\Services\\Tcpip\\Parameters";
constexpr const char* kInterfaces = "System\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";
constexpr const char* kInternetSettings = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

std::string Doc(const std::string& types, const std::string& strings = "") {
  return "<connectionProfiles><resourceStrings>" + strings + "</resourceStrings><connectionTypes>" + types +
         "</connectionTypes></connectionProfiles>";
}
std::string Type(const std::string& id, const std::string& attrs, const std::string& speeds = "") {
  return "<connectionType id=\"" + id + "\" smallIconId=\"7\" rsCaption=\"rs" + id + "\" MTU=\"1500\" TTL=\"64\" " +
         attrs + "><connectionSpeeds rsCueBanner=\"cue\">" + speeds + "</connectionSpeeds></connectionType>";
}
std::string Speed(const std::string& id, const std::string& cls, const std::string& factor,
                  const std::string& extra = "") {
  return "<connectionSpeed id=\"" + id + "\" bandwidthClass=\"" + cls + "\" RWinFactor=\"" + factor +
         "\" rsCaption=\"rs" + id + "\" " + extra + "/>";
}

std::vector<TZVConnectionProfileEntry> Entries(const std::string& xml, bool withTcpIp, std::string* error = nullptr) {
  TXMLConnectionProfiles doc;
  std::string err;
  EXPECT_TRUE(GetConnectionProfiles(xml, doc, err)) << err;
  std::vector<TZVConnectionProfileEntry> entries;
  const bool ok = ReadConnectionProfileEntries(doc, withTcpIp, entries, err);
  if (error) *error = ok ? "" : err;
  return entries;
}

// The data folder the tests run with is the shipped one.
std::filesystem::path ShippedFile() { return win::machine::DataFolder() / "Pacemoor" / "connectionProfiles.xml"; }

}  // namespace

// ---- The file and its binding -------------------------------------------------------------

TEST(ConnectionProfilesFile, BindingReadsElementsByNameAndSkipsWhatIsNoElement) {
  // Whitespace, comments and unknown elements between the elements are no nodes; child order is free.
  const std::string xml = R"(<?xml version="1.0"?>
<connectionProfiles>
  <!-- a comment -->
  <connectionTypes>
    <connectionType id="ctA" smallIconId="3" rsCaption="RSA" MTU="1492" TTL="128" bandwidthClass="medium">
      <connectionSpeeds rsCueBanner="cue">
        <!-- none -->
      </connectionSpeeds>
    </connectionType>
    <unknown/>
    <connectionType id="ctB" smallIconId="4" rsCaption="nowhere" MTU="576" TTL="128">
      <connectionSpeeds rsCueBanner="cue">
        <connectionSpeed id="s1" bandwidthClass="slow" rsCaption="rsS" MTU="9000" RWinFactor="x10"/>
        <connectionSpeed id="s2" bandwidthClass="fast" rsCaption="rss" RWinFactor="20x"/>
        <connectionSpeed id="s3" bandwidthClass="FAST" rsCaption="RSS" RWinFactor="abc"/>
      </connectionSpeeds>
    </connectionType>
    <connectionType id="ctC" smallIconId="5" rsCaption="rsa" MTU="1500" TTL="32" bandwidthClass="Slow" RWinFactor="0"/>
  </connectionTypes>
  <resourceStrings>
    <resourceString id="rsA"><i18n>First A</i18n></resourceString>
    <resourceString id="RSA"><i18n>Second A</i18n></resourceString>
    <resourceString id="rsS">
      <i18n>Speed &amp; more</i18n>
    </resourceString>
  </resourceStrings>
</connectionProfiles>)";
  TXMLConnectionProfiles doc;
  std::string error;
  ASSERT_TRUE(GetConnectionProfiles(xml, doc, error)) << error;
  EXPECT_TRUE(doc.bandwithClasses.empty());  // absent: no effect on the profiles
  ASSERT_EQ(doc.connectionTypes.size(), 3u);
  EXPECT_EQ(doc.connectionTypes[1].connectionSpeeds.Items.size(), 3u);
  EXPECT_EQ(doc.ResolveResourceString("rsa"), "First A");  // ids differing in case: the first wins
  EXPECT_EQ(doc.ResolveResourceString("nowhere"), "could not find resource string with id \"nowhere\"!");

  std::vector<TZVConnectionProfileEntry> entries;
  ASSERT_TRUE(ReadConnectionProfileEntries(doc, true, entries, error)) << error;
  // A type with an empty speed list is one profile; a type with three speeds gives three in its place.
  ASSERT_EQ(entries.size(), 5u);
  const std::vector<std::string> ids = {"ctA", "s1", "s2", "s3", "ctC"};
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(entries[i].Id, ids[i]);
  EXPECT_EQ(entries[0].Caption, "First A");
  EXPECT_EQ(entries[0].TypeCaption, "First A");
  EXPECT_EQ(entries[0].BandwidthClass, kBandwidthMedium);
  EXPECT_EQ(entries[0].RWIN, 1452 * 44);  // no factor: 44
  // Speeds carry their own class and factor but the type's MTU and TTL, never their own MTU.
  EXPECT_EQ(entries[1].Caption, "Speed & more");
  EXPECT_EQ(entries[1].TypeCaption, "could not find resource string with id \"nowhere\"!");
  EXPECT_EQ(entries[1].SmallIconId, 4);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(entries[i].MTU, 576);
    EXPECT_EQ(entries[i].TTL, 128);
  }
  EXPECT_EQ(entries[1].RWIN, 536 * 10);
  EXPECT_EQ(entries[2].RWIN, 536 * 20);
  EXPECT_EQ(entries[3].RWIN, 536 * 44);
  EXPECT_EQ(entries[3].BandwidthClass, kBandwidthFast);
  EXPECT_EQ(entries[4].BandwidthClass, kBandwidthSlow);
  EXPECT_EQ(entries[4].RWIN, 17520);
}

TEST(ConnectionProfilesFile, BadDocumentsAndEntriesAreRefusedWithTheirReason) {
  struct Row {
    const char* name;
    std::string xml;
    bool withTcpIp;
    std::string error;  // a part of the error text
  };
  const std::vector<Row> rows = {
      {"not xml", "<connectionProfiles><connectionTypes>", true, "not well-formed XML"},
      {"empty", "", true, "not well-formed XML"},
      {"other root", "<profiles/>", true, "is not \"connectionProfiles\""},
      {"document type", "<!DOCTYPE connectionProfiles [<!ENTITY a \"aaaa\">]><connectionProfiles/>", true,
       "document type"},
      {"unknown class", Doc(Type("ctA", "bandwidthClass=\"turbo\"")), true, "unknown bandwidth class :turbo"},
      {"unknown speed class", Doc(Type("ctA", "", Speed("s", "", "x1"))), true, "unknown bandwidth class :"},
      {"no small icon", Doc("<connectionType id=\"ctA\" MTU=\"1\" TTL=\"1\" bandwidthClass=\"slow\"/>"), false,
       "attribute smallIconId is missing"},
      {"no MTU", Doc("<connectionType id=\"ctA\" smallIconId=\"1\" TTL=\"1\" bandwidthClass=\"slow\"/>"), true,
       "connection type \"ctA\": attribute MTU is missing"},
      {"MTU no number", Doc(Type("ctA", "bandwidthClass=\"slow\"").replace(Type("ctA", "").find("1500"), 4, "15k0")),
       true, "attribute MTU is not a whole number"},
  };
  for (const auto& row : rows) {
    TXMLConnectionProfiles doc;
    std::vector<TZVConnectionProfileEntry> entries;
    std::string error;
    const bool ok = GetConnectionProfiles(row.xml, doc, error) && ReadConnectionProfileEntries(doc, row.withTcpIp,
                                                                                              entries, error);
    EXPECT_FALSE(ok) << row.name;
    EXPECT_TRUE(entries.empty()) << row.name;
    EXPECT_NE(error.find(row.error), std::string::npos) << row.name << ": " << error;
  }
  // Without TCP/IP values the numbers of the link are never read.
  std::string error;
  EXPECT_EQ(Entries(Doc("<connectionType id=\"ctA\" smallIconId=\"1\" bandwidthClass=\"fast\"/>"), false, &error).size(),
            1u);
  EXPECT_EQ(error, "");
}

TEST(ConnectionProfiles, ReceiveWindowTable) {
  struct Row {
    std::int32_t mtu;
    const char* factor;
    std::int32_t rwin;
  };
  const Row rows[] = {
      {1500, "x44", 64240}, {1500, "44", 64240},  {1500, "44x", 64240}, {1500, "X44", 64240},
      {1500, "abc", 64240}, {1500, "", 64240},    {1500, "x4x", 64240}, {1500, "xx4", 64240},
      {1500, "0", 17520},   {1500, "x0", 17520},  {40, "x44", 17520},    {40, "abc", 17520},
      {1492, "45", 65340},  {576, "x16", 8576},   {1500, "-1", -1460},
  };
  for (const auto& r : rows) EXPECT_EQ(ConnectionRWin(r.mtu, r.factor), r.rwin) << r.mtu << " " << r.factor;
}

TEST(ConnectionProfiles, BandwidthClassTable) {
  const std::vector<std::pair<std::string, int>> rows = {{"slow", 0}, {"MEDIUM", 1}, {"Fast", 2}, {"FAST", 2},
                                                         {"fast ", -1}, {"", -1}, {"2", -1}, {"quick", -1}};
  for (const auto& [text, cls] : rows) EXPECT_EQ(BandwidthClassOf(text), cls) << text;
}

// ---- On machines -----------------------------------------------------------------------------

class InternetOptimizationTest : public TuningMachineTest {
 public:
  explicit InternetOptimizationTest(MachineOptions o = {}) : TuningMachineTest(o) {}
  // A data folder of our own holding `xml` (no file when empty).
  void UseProfilesFile(const std::string& xml) {
    std::filesystem::create_directories(data_.path() / "Pacemoor");
    if (!xml.empty()) std::ofstream(data_.path() / "Pacemoor" / "connectionProfiles.xml") << xml;
    ::setenv("ZELVO_DATA", data_.path().c_str(), 1);
    win::machine::ResetFolderCache();
  }
  static void SetInterface(const std::string& name, const char* value, win::DWORD v) {
    ASSERT_TRUE(Zvregistry::SetRegDWORDValue(HKEY_LOCAL_MACHINE, std::string(kInterfaces) + "\\" + name, value, v));
  }
  static std::int32_t Value(TZVInternetOptimizationSettings& s, const std::string& name) {
    for (auto& g : s.Groups) {
      TZVInternetOption* o = nullptr;
      if (g->FindOption(name, o)) return o->Value;
    }
    ADD_FAILURE() << "no option " << name;
    return -1;
  }
  TempDir data_;
};

class InternetOptimizationXPTest : public InternetOptimizationTest {
 public:
  InternetOptimizationXPTest() : InternetOptimizationTest({win::machine::WindowsVersion::XP, false}) {}
};

TEST_F(InternetOptimizationXPTest, ShippedFileLoadsAsXmllintCountsItAndEveryWindowFitsTheLink) {
  int rc = -1;
  const std::string count = HostCommandOutput(
      "xmllint --xpath 'count(//connectionType/connectionSpeeds/connectionSpeed) + "
      "count(//connectionType[not(connectionSpeeds/connectionSpeed)])' '" + ShippedFile().string() + "'", &rc);
  ASSERT_EQ(rc, 0) << count;
  TZVInternetOptimization opt(1500);
  ASSERT_EQ(opt.LoadError(), "");
  EXPECT_EQ(std::to_string(opt.GetProfileCount()) + "\n", count);
  ASSERT_GT(opt.GetProfileCount(), 10);
  EXPECT_EQ(opt.GetProfile(0).Id, "ctNoInternet");
  std::set<std::string> ids, mtus;
  for (int i = 0; i < opt.GetProfileCount(); ++i) {
    auto& p = opt.GetProfile(i);
    EXPECT_TRUE(ids.insert(p.Id).second) << "repeated id " << p.Id;
    EXPECT_EQ(p.Caption.find("could not find"), std::string::npos) << p.Id;
    EXPECT_EQ(p.TypeCaption.find("could not find"), std::string::npos) << p.Id;
    const std::int32_t mtu = Value(*p.Settings, "mtu"), rwin = Value(*p.Settings, "rwin");
    mtus.insert(std::to_string(mtu));
    EXPECT_GT(rwin, 0) << p.Id;
    EXPECT_LE(rwin, 65535) << p.Id;
    EXPECT_EQ(rwin % (mtu - 40), 0) << p.Id << ": RWIN " << rwin << " is no multiple of the MSS";
    EXPECT_EQ(Value(*p.Settings, "ttl"), 128) << p.Id;
  }
  // Ethernet, PPPoE and dial-up links are all there.
  EXPECT_EQ(mtus, (std::set<std::string>{"1500", "1492", "576"}));
}

TEST_F(InternetOptimizationTest, ShippedFileOnVistaCarriesNoTcpIpValues) {
  TZVInternetOptimization opt(1000);
  ASSERT_GT(opt.GetProfileCount(), 0);
  EXPECT_EQ(opt.GetProfile(0).Settings->GetGroup(0).GetOptionCount(), 0);
  EXPECT_EQ(opt.GetCurrentSettings().GetGroup(0).GetOptionCount(), 0);
  EXPECT_EQ(opt.GetCurrentSettings().GetGroupCount(),
            2 + (Smallmozillastuff::IsFirefoxInstalled() ? 1 : 0) + (ZVOpera_Helper::IsOperaInstalled() ? 1 : 0));
}

TEST_F(InternetOptimizationTest, MissingMalformedOrUnknownClassEmptiesTheProfilesAndLogsWhy) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", "is missing"},
      {"<connectionProfiles>", "not well-formed XML"},
      {Doc(Type("ctA", "bandwidthClass=\"warp\"")), "unknown bandwidth class :warp"},
  };
  for (const auto& [xml, why] : rows) {
    UseProfilesFile(xml);
    TZVInternetOptimization opt(1500);
    EXPECT_EQ(opt.GetProfileCount(), 0) << why;
    EXPECT_NE(opt.LoadError().find(why), std::string::npos) << opt.LoadError();
    EXPECT_TRUE(LogMentions("connection profiles: none offered")) << why;
    EXPECT_EQ(opt.DetectCurrentProfile(), -1);
    EXPECT_THROW(opt.GetProfile(0), std::out_of_range);
  }
}

TEST_F(InternetOptimizationXPTest, TcpIpValuesInForceTable) {
  // The first readable MTU within 1..65535 gives it; the first readable window ends the search even at 0.
  SetInterface("{A}", "MTU", 70000);
  SetInterface("{A}", "TcpWindowSize", 0);
  SetInterface("{B}", "MTU", 1400);
  SetInterface("{B}", "TcpWindowSize", 32000);
  ASSERT_TRUE(Zvregistry::SetRegDWORDValue(HKEY_LOCAL_MACHINE, kParameters, "DefaultTTL", 300));
  TZVInternetOptimizationSettings s(0, 0);
  s.ReadCurrent();
  EXPECT_EQ(Value(s, "mtu"), 1400);
  EXPECT_EQ(Value(s, "rwin"), 17520);
  EXPECT_EQ(Value(s, "ttl"), 128);

  ASSERT_TRUE(Zvregistry::SetRegDWORDValue(HKEY_LOCAL_MACHINE, kParameters, "GlobalMaxTcpWindowSize", 40000));
  ASSERT_TRUE(Zvregistry::SetRegDWORDValue(HKEY_LOCAL_MACHINE, kParameters, "EnablePMTUDiscovery", 0));
  ASSERT_TRUE(Zvregistry::SetRegDWORDValue(HKEY_LOCAL_MACHINE, kParameters, "DefaultTTL", 64));
  SetInterface("{B}", "MTU", 0);
  s.ReadCurrent();
  EXPECT_EQ(Value(s, "mtu"), 576);  // no interface gives one, and path MTU discovery is off
  EXPECT_EQ(Value(s, "rwin"), 40000);
  EXPECT_EQ(Value(s, "ttl"), 64);
}

TEST_F(InternetOptimizationXPTest, TcpIpApplyWritesOnlyWhatDiffersAndMtuZeroDeletes) {
  SetInterface("{A}", "MTU", 1500);
  SetInterface("{B}", "MTU", 1500);
  TZVInternetOptimizationSettingsGroupTcpIp target, current;
  current.ReadCurrent();
  target.ReadCurrent();
  TZVInternetOption* o = nullptr;
  ASSERT_TRUE(target.FindOption("rwin", o));
  o->SetValue(64240);
  EXPECT_EQ(target.ApplyDifferences(current), kTcpIpValuesWritten);
  win::DWORD v = 0;
  EXPECT_TRUE(Zvregistry::GetRegDWORDValue(HKEY_LOCAL_MACHINE, kParameters, "TcpWindowSize", v) && v == 64240u);
  EXPECT_TRUE(Zvregistry::GetRegDWORDValue(HKEY_LOCAL_MACHINE, std::string(kInterfaces) + "\\{B}", "TcpWindowSize", v) &&
              v == 64240u);
  EXPECT_TRUE(Zvregistry::GetRegDWORDValue(HKEY_LOCAL_MACHINE, kParameters, "SackOpts", v) && v == 1u);
  EXPECT_FALSE(Zvregistry::RegValueExists(HKEY_LOCAL_MACHINE, kParameters, "DefaultTTL"));

  ASSERT_TRUE(target.FindOption("mtu", o));
  o->SetValue(0);
  current.ReadCurrent();
  EXPECT_EQ(target.ApplyDifferences(current), kTcpIpValuesWritten);
  for (const char* i : {"{A}", "{B}"})
    EXPECT_FALSE(Zvregistry::RegValueExists(HKEY_LOCAL_MACHINE, std::string(kInterfaces) + "\\" + i, "MTU")) << i;
}

TEST_F(InternetOptimizationTest, OnVistaTheTcpIpGroupComparesAndWritesNothing) {
  TZVInternetOptimizationSettingsGroupTcpIp a, b;
  a.ReadCurrent();
  EXPECT_EQ(a.GetOptionCount(), 0);
  EXPECT_TRUE(a.SameValues(b));
  EXPECT_EQ(a.ApplyDifferences(b), 0);
  EXPECT_FALSE(Zvregistry::RegValueExists(HKEY_LOCAL_MACHINE, kParameters, "SackOpts"));
}

TEST_F(InternetOptimizationTest, InternetExplorerTargetsByClassKeepAssignedValues) {
  struct Row {
    std::uint8_t cls;
    std::int32_t http10, http11;
  };
  for (const Row r : {Row{0, 4, 2}, Row{1, 6, 3}, Row{2, 8, 4}, Row{9, 4, 2}}) {
    TZVInternetOptimizationSettingsGroupInternetExplorer g(r.cls);
    g.FillTargets();
    EXPECT_EQ(g.GetOption(0).Value, r.http10) << int(r.cls);
    EXPECT_EQ(g.GetOption(1).Value, r.http11) << int(r.cls);
  }
  TZVInternetOptimizationSettingsGroupInternetExplorer target(2), current(0);
  target.GetOption(0).SetValue(5);
  target.FillTargets();
  EXPECT_EQ(target.GetOption(0).Value, 5);  // a value already assigned survives
  current.ReadCurrent();
  EXPECT_EQ(current.GetOption(0).Value, 4);  // defaults when nothing is set
  EXPECT_EQ(current.GetOption(1).Value, 2);
  EXPECT_FALSE(target.SameValues(current));
  EXPECT_EQ(target.ApplyDifferences(current), 0);
  current.ReadCurrent();
  EXPECT_TRUE(target.SameValues(current));
  win::DWORD v = 0;
  EXPECT_TRUE(Zvregistry::GetRegDWORDValue(HKEY_CURRENT_USER, kInternetSettings, "MaxConnectionsPerServer", v));
  EXPECT_EQ(v, 4u);
}

// ---- Firefox ---------------------------------------------------------------------------------

namespace {
std::vector<std::int32_t> Values(TZVInternetOptimizationSettingsGroup& g) {
  std::vector<std::int32_t> v;
  for (int i = 0; i < g.GetOptionCount(); ++i) v.push_back(g.GetOption(i).Value);
  return v;
}
}  // namespace

TEST_F(InternetOptimizationTest, FireFoxGroupSitsBetweenInternetExplorerAndOpera) {
  ASSERT_TRUE(Smallmozillastuff::IsFirefoxInstalled());
  TZVInternetOptimizationSettings s(1000, 1);
  ASSERT_GE(s.GetGroupCount(), 3);
  EXPECT_NE(dynamic_cast<TZVInternetOptimizationSettingsGroupInternetExplorer*>(&s.GetGroup(1)), nullptr);
  auto* fx = dynamic_cast<TZVInternetOptimizationSettingsGroupFireFox*>(&s.GetGroup(2));
  ASSERT_NE(fx, nullptr);
  std::string caption;
  fx->GetCaption(caption);
  EXPECT_EQ(caption, "Mozilla Firefox");
  if (s.GetGroupCount() > 3) {
    EXPECT_NE(dynamic_cast<TZVInternetOptimizationSettingsGroupOpera*>(&s.GetGroup(3)), nullptr);
  }
}

TEST_F(InternetOptimizationTest, FireFoxTargetsByClassAndMachineSpeed) {
  struct Row {
    std::uint32_t speed;
    std::uint8_t cls;
    std::vector<std::int32_t> values;  // http10, http11, paint, notify, interrupt, tokenizing, switch
  };
  const Row rows[] = {
      {1000, 0, {4, 2, 750, 750000, 1, 2250000, 750000}},   {1500, 0, {4, 2, 100, 750000, 1, 1500000, 750000}},
      {1000, 1, {6, 3, 750, 750000, 1, 2250000, 750000}},   {1500, 1, {6, 3, 100, 750000, 1, 1500000, 750000}},
      {1000, 2, {8, 4, 600, 600000, 1, 1800000, 600000}},   {1500, 2, {8, 4, 300, 100000, 1, 1200000, 650000}},
      {1500, 7, {0, 0, 0, 0, 1, 0, 0}},
  };
  for (const auto& r : rows) {
    TZVInternetOptimizationSettingsGroupFireFox g(r.speed, r.cls);
    g.FillTargets();
    EXPECT_EQ(Values(g), r.values) << r.speed << " class " << int(r.cls);
  }
}

TEST_F(InternetOptimizationTest, FireFoxReadsPrefsWithDefaultsAndWritesOnlyWhatDiffers) {
  TPrefsJSEditor before;
  ASSERT_TRUE(before.Load(""));
  const std::string original = before.Text();
  TZVInternetOptimizationSettingsGroupFireFox current(0, 0), target(1500, 2);
  current.ReadCurrent();
  EXPECT_EQ(Values(current), (std::vector<std::int32_t>{8, 2, 250, 120000, 1, 360000, 750000}));

  target.ReadCurrent();
  target.GetOption(0).SetValue(6);  // http10
  target.GetOption(4).SetValue(0);  // content.interrupt.parsing
  EXPECT_EQ(target.ApplyDifferences(current), 0);
  TPrefsJSEditor after;
  ASSERT_TRUE(after.Load(""));
  EXPECT_EQ(after.GetUserPrefRaw("network.http.max-connections-per-server"), "6");
  EXPECT_EQ(after.GetUserPrefRaw("content.interrupt.parsing"), "false");
  EXPECT_FALSE(after.HasUserPref("nglayout.initialpaint.delay"));  // equal values are not written
  // Every line that was there stays as it was.
  const std::string text = after.Text();
  std::size_t pos = 0;
  for (std::size_t nl; (nl = original.find('\n', pos)) != std::string::npos; pos = nl + 1)
    EXPECT_NE(text.find(original.substr(pos, nl - pos + 1)), std::string::npos) << original.substr(pos, nl - pos);
  current.ReadCurrent();
  EXPECT_TRUE(target.SameValues(current));

  // Against a group that lacks the display options, they are written as well.
  TZVInternetOptimizationSettingsGroupInternetExplorer ie(0);
  ie.ReadCurrent();
  EXPECT_EQ(target.ApplyDifferences(ie), 0);
  ASSERT_TRUE(after.Load(""));
  EXPECT_EQ(after.GetUserPrefRaw("nglayout.initialpaint.delay"), "250");
}

TEST_F(InternetOptimizationTest, FireFoxWithoutAProfileReadsDefaultsAndRefusesToWrite) {
  TPrefsJSEditor prefs;
  ASSERT_TRUE(prefs.Load(""));
  ASSERT_TRUE(prefs.SetUserPrefIntegerValue("nglayout.initialpaint.delay", 42, true));
  ASSERT_TRUE(prefs.Save());
  TZVInternetOptimizationSettingsGroupFireFox g(0, 0);
  g.ReadCurrent();
  EXPECT_EQ(g.GetOption(2).Value, 42);
  const std::string appData = Zvregistry::GetFolderLocStr(0x1a /* application data */) + "\\Mozilla\\Firefox\\profiles.ini";
  ASSERT_TRUE(win::DeleteFile(appData)) << appData;
  g.ReadCurrent();
  EXPECT_EQ(g.GetOption(2).Value, 250);
  EXPECT_FALSE(TZVInternetOptimizationSettingsGroupFireFox::HasProfile());
  TZVInternetOptimizationSettingsGroupFireFox target(1500, 2);
  target.FillTargets();
  // Something differs and nothing can be written: a failure, not a success.
  EXPECT_EQ(target.ApplyDifferences(g), kApplyWriteFailed);
  EXPECT_TRUE(LogMentions("Firefox: no profile's preferences could be loaded"));
  EXPECT_FALSE(prefs.Load(""));
  // Nothing that differs needs no profile.
  EXPECT_EQ(g.ApplyDifferences(g), 0);
}

// Detection: the values in force against every profile; profiles hold 0 in their browser options,
// so the browser values in force are 0 here too.
TEST_F(InternetOptimizationXPTest, DetectionTable) {
  UseProfilesFile(Doc(Type("ctNoInternet", "bandwidthClass=\"slow\" RWinFactor=\"12\"") +
                      Type("ctDSL", "", Speed("d1", "medium", "x44") + Speed("d2", "fast", "x44")) +
                      Type("ctDup", "bandwidthClass=\"fast\" RWinFactor=\"44\"")));
  ASSERT_TRUE(Zvregistry::SetRegDWORDValue(HKEY_CURRENT_USER, kInternetSettings, "MaxConnectionsPer1_0Server", 0));
  ASSERT_TRUE(Zvregistry::SetRegDWORDValue(HKEY_CURRENT_USER, kInternetSettings, "MaxConnectionsPerServer", 0));
  ASSERT_TRUE(Zvregistry::SetRegDWORDValue(HKEY_LOCAL_MACHINE, kParameters, "DefaultTTL", 64));
  SetInterface("{A}", "MTU", 1500);
  if (ZVOpera_Helper::IsOperaInstalled()) {
    ZVOpera::TZVOpera opera;
    opera.Init();
    ASSERT_TRUE(opera.Prefs->Performance->SetMaxConnectionsTotal(0));
    ASSERT_TRUE(opera.Prefs->Performance->SetMaxConnectionsServer(0));
    ASSERT_TRUE(opera.Prefs->UserPrefs->SetFirstUpdateDelay(0));
  }
  if (Smallmozillastuff::IsFirefoxInstalled()) {
    TPrefsJSEditor prefs;
    ASSERT_TRUE(prefs.Load(""));
    for (const char* name : {"network.http.max-connections-per-server", "network.http.max-persistent-connections-per-server",
                             "nglayout.initialpaint.delay", "content.notify.interval", "content.max.tokenizing.time",
                             "content.switch.threshold"})
      ASSERT_TRUE(prefs.SetUserPrefIntegerValue(name, 0, true));
    ASSERT_TRUE(prefs.SetUserPrefBooleanValue("content.interrupt.parsing", false, true));
    ASSERT_TRUE(prefs.Save());
  }
  struct Row {
    const char* name;
    win::DWORD rwin;
    std::optional<win::DWORD> tieBreak;
    int expected;
  };
  const Row rows[] = {
      {"one match", 17520, std::nullopt, 0},
      {"none", 12345, std::nullopt, -1},
      {"three match, no tie-break", 64240, std::nullopt, -1},
      {"three match, tie-break among them", 64240, 3, 3},
      {"three match, tie-break elsewhere", 64240, 0, -1},
      {"three match, tie-break out of range", 64240, 99, -1},
  };
  for (const auto& r : rows) {
    SetInterface("{A}", "TcpWindowSize", r.rwin);
    if (r.tieBreak) {
      ASSERT_TRUE(Zvregistry::SetProductRegDWORDValue("Pacemoor\\Questionnaire", "InternetProfile", *r.tieBreak, true,
                                                      false, false));
    }
    TZVInternetOptimization opt(1500);
    ASSERT_EQ(opt.GetProfileCount(), 4) << opt.LoadError();
    EXPECT_EQ(opt.DetectCurrentProfile(), r.expected) << r.name;
  }
  // Browser values in force other than 0 match no profile.
  ASSERT_TRUE(Zvregistry::SetRegDWORDValue(HKEY_CURRENT_USER, kInternetSettings, "MaxConnectionsPerServer", 2));
  SetInterface("{A}", "TcpWindowSize", 17520);
  EXPECT_EQ(TZVInternetOptimization(1500).DetectCurrentProfile(), -1);
}

// ---- Fuzz corpus -----------------------------------------------------------------------------

int FuzzConnectionProfiles(const std::uint8_t* data, std::size_t size);

// The kept seeds and the shipped file, each whole, cut every few bytes and mutated: no crash, no
// read out of bounds, no hang, and every refusal says why.
TEST(ConnectionProfilesFile, FuzzCorpusReplays) {
  std::vector<std::string> seeds;
  auto add = [&](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  for (const auto& entry : std::filesystem::directory_iterator(ZELVO_CONNECTION_PROFILES_CORPUS)) add(entry.path());
  add(ShippedFile());
  ASSERT_GE(seeds.size(), 5u);
  auto run = [](const std::string& s) {
    FuzzConnectionProfiles(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  std::mt19937 rng(1919);
  for (const auto& seed : seeds) {
    run(seed);
    for (std::size_t cut = 0; cut < seed.size(); cut += 13) run(seed.substr(0, cut));
    for (int i = 0; i < 300; ++i) {
      std::string m = seed;
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits && !m.empty(); ++e) {
        const std::size_t at = rng() % m.size();
        switch (rng() % 3) {
          case 0: m[at] = static_cast<char>(rng()); break;
          case 1: m.erase(at, 1 + rng() % 8); break;
          default: m.insert(at, m.substr(rng() % m.size(), 1 + rng() % 16)); break;
        }
      }
      run(m);
    }
  }
}
