// The recommended services list: the archive the build makes, the list it holds against the
// default machines' services, and the reader's handling of bad documents.
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/MachineFolder.h"
#include "Outside/Corekit/tests/CorekitTestSupport.h"
#include "Platform/core/Strings.h"
#include "Platform/registry/RegFile.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Velocor/engine/ZVWizardServices.h"

using namespace zelvo::test;
namespace fs = std::filesystem;

int FuzzWizardServicesList(const std::uint8_t* data, std::size_t size);

namespace {

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One service of a default machine's service set, as its .reg file creates it.
struct Service {
  win::DWORD start = 0;
  win::DWORD type = 0;
  std::vector<std::string> dependOn;  // lower case
};

std::map<std::string, Service> ServiceSet(bool xp) {
  const fs::path file = win::machine::DataFolder() / "machine" / "registry" / (xp ? "xp/40-services.reg" : "40-services.reg");
  std::vector<win::RegFileOp> ops;
  EXPECT_TRUE(win::ParseRegFile(ReadFile(file), &ops)) << file;
  std::map<std::string, Service> set;
  const std::string prefix = "system\\controlset001\\services\\";
  for (const auto& op : ops) {
    const std::string path = Lower(op.path);
    if (path.rfind(prefix, 0) != 0 || path.find('\\', prefix.size()) != std::string::npos) continue;
    Service& s = set[path.substr(prefix.size())];
    if (op.kind != win::RegFileOp::Kind::SetValue) continue;
    auto dword = [&] {
      return op.data.size() == 4 ? win::DWORD(op.data[0] | op.data[1] << 8 | op.data[2] << 16 | op.data[3] << 24) : 0u;
    };
    if (op.valueName == "Start") s.start = dword();
    if (op.valueName == "Type") s.type = dword();
    if (op.valueName == "DependOnService") {
      for (const auto& name : win::RegDataToMultiString(op.data).value_or(std::vector<std::string>{}))
        s.dependOn.push_back(Lower(name));
    }
  }
  return set;
}

int XPathCount(const std::string& expression) {
  int rc = -1;
  const std::string out =
      HostCommandOutput("xmllint --xpath '" + expression + "' '" ZELVO_WIZARD_SERVICES_XML "' 2>/dev/null", &rc);
  EXPECT_EQ(rc, 0) << expression;
  return std::atoi(out.c_str());
}

TEST(WizardServicesArchive, TheBuiltArchiveIsAes256) {
  int rc = -1;
  const std::string out = HostCommandOutput("7z l -slt '" ZELVO_WIZARD_SERVICES_DAT "' </dev/null 2>&1", &rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("Path = ZVWizardServices.xml"), std::string::npos) << out;
  EXPECT_NE(out.find("Encrypted = +"), std::string::npos) << out;
  EXPECT_NE(out.find("Method = AES-256"), std::string::npos) << out;
}

class WizardServicesMachineTest : public TuningMachineTest {
 public:
  explicit WizardServicesMachineTest(MachineOptions options = {}) : TuningMachineTest(options) {}
};
class WizardServicesXpTest : public WizardServicesMachineTest {
 public:
  WizardServicesXpTest() : WizardServicesMachineTest({win::machine::WindowsVersion::XP}) {}
};

// Each version's list loads from the archive with the machine's password, whole, and names only
// services of that version's default machine: none a driver, none of what Windows needs to run.
void ExpectListMatchesMachine(bool xp) {
  TZVWizardServices list;
  list.Load();
  const std::string os = xp ? "WinXP" : "WinVista";
  ASSERT_EQ(static_cast<int>(list.Entries().size()), XPathCount("count(//operation_system[@name=\"" + os + "\"]/item)"));
  ASSERT_FALSE(list.Entries().empty());
  const auto services = ServiceSet(xp);
  static const std::set<std::string> kNeeded = {"rpcss", "dcomlaunch", "eventlog", "samss", "lanmanworkstation",
                                                "dhcp", "dnscache", "nsi", "wuauserv", "bits", "cryptsvc",
                                                "mpssvc", "bfe", "wscsvc", "windefend", "sharedaccess", "plugplay",
                                                "winmgmt", "trustedinstaller", "policyagent", "ikeext", "profsvc"};
  for (const auto& e : list.Entries()) {
    SCOPED_TRACE(os + " " + e.ServiceName);
    auto it = services.find(e.ServiceName);
    ASSERT_NE(it, services.end());
    // ... and the machine's service manager knows it.
    EXPECT_NE(Zvregistry::GetServiceState(e.ServiceName), 0u);
    EXPECT_GE(it->second.type, 0x10u);  // a service process, never a driver
    EXPECT_EQ(kNeeded.count(e.ServiceName), 0u);
    EXPECT_NE(e.Condition, 0);
    EXPECT_NE(e.OptimizedStartType, 0);
    EXPECT_FALSE(e.DisplayName.empty());
    EXPECT_FALSE(e.Description.empty());
    // Disabled only when the answer is No: the service is then needless.
    if (e.OptimizedStartType == 4) {
      EXPECT_FALSE(e.ConditionValue);
    }
  }
}

TEST_F(WizardServicesMachineTest, VistaListLoadsAndNamesVistaServices) {
  ExpectListMatchesMachine(false);
  EXPECT_FALSE(LogMentions("ZVWizardServices"));
}

TEST_F(WizardServicesXpTest, XpListLoadsAndNamesXpServices) { ExpectListMatchesMachine(true); }

// Under every combination of the six answers, applying every recommendation that holds to the
// default machine's start types leaves no automatic service needing a disabled one, directly or
// through the services it needs.
TEST(WizardServicesData, NoAnswersLeaveAnAutomaticServiceWithoutWhatItNeeds) {
  const std::string xml = ReadFile(ZELVO_WIZARD_SERVICES_XML);
  for (bool xp : {true, false}) {
    TZVWizardServices list;
    std::string reason;
    ASSERT_TRUE(list.LoadFromText(xml, xp ? 6 : 7, reason)) << reason;
    const auto base = ServiceSet(xp);
    for (unsigned answers = 0; answers < 64; ++answers) {
      auto services = base;
      for (const auto& e : list.Entries()) {
        if (e.Condition == 0) continue;
        const bool yes = (answers >> (e.Condition - 1)) & 1;
        if (yes != e.ConditionValue) continue;
        static const win::DWORD kStart[] = {0, 2, 2, 3, 4};
        services[e.ServiceName].start = kStart[e.OptimizedStartType];
      }
      for (const auto& [name, s] : services) {
        if (s.start != 2) continue;
        std::vector<std::string> todo = s.dependOn;
        std::set<std::string> seen;
        while (!todo.empty()) {
          const std::string dep = todo.back();
          todo.pop_back();
          if (!seen.insert(dep).second) continue;
          auto it = services.find(dep);
          if (it == services.end()) continue;
          EXPECT_NE(it->second.start, 4u) << (xp ? "XP" : "Vista") << " answers " << answers << ": " << name
                                          << " needs disabled " << dep;
          todo.insert(todo.end(), it->second.dependOn.begin(), it->second.dependOn.end());
        }
      }
    }
  }
}

TEST(WizardServicesReader, TextsAreReadAsTheListWritesThem) {
  const std::string xml = R"(<?xml version="1.0"?>
<zelvo_tuningwizard_service><version>1</version><services>
  <!-- blanks and comments between elements are no items -->
  <operation_system id="1" name="WinVista">
    <item id="1" name="Spooler"><default_starttype>Automatic</default_starttype>
      <optimized_starttype>  Disabled  </optimized_starttype><condition_type> PRINTERS </condition_type>
      <condition_value> True </condition_value><DisplayName>A &amp; &lt;b&gt;</DisplayName>
      <Description>line one
line two</Description></item>
    <item id="2" name="spooler"><optimized_starttype>manual</optimized_starttype></item>
    <item id="3" name="X"><optimized_starttype>sometimes</optimized_starttype><condition_type>never</condition_type>
      <condition_value>yes</condition_value></item>
    <item id="4" name="D"><optimized_starttype>automaticdelayed</optimized_starttype><condition_type>limitedaccounts</condition_type></item>
  </operation_system>
  <operation_system id="2" name="WinXP"><item name="OnlyXp"/></operation_system>
</services></zelvo_tuningwizard_service>)";
  TZVWizardServices list;
  std::string reason;
  ASSERT_TRUE(list.LoadFromText(xml, 7, reason)) << reason;
  ASSERT_EQ(list.Entries().size(), 4u);
  const TWhiteListEntry* spooler = list.Find("spooler");
  ASSERT_TRUE(spooler);
  EXPECT_EQ(spooler, &list.Entries()[0]);  // the first of two wins
  EXPECT_EQ(spooler->DefaultStartType, 1);
  EXPECT_EQ(spooler->OptimizedStartType, 4);
  EXPECT_EQ(spooler->Condition, 2);
  EXPECT_TRUE(spooler->ConditionValue);
  EXPECT_EQ(spooler->DisplayName, "A & <b>");
  EXPECT_EQ(spooler->Description, "line one\nline two");
  const TWhiteListEntry* x = list.Find("x");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->OptimizedStartType, 0);
  EXPECT_EQ(x->Condition, 0);
  EXPECT_FALSE(x->ConditionValue);  // only "true" means Yes
  EXPECT_EQ(list.Find("d")->OptimizedStartType, 2);
  EXPECT_EQ(list.Find("d")->Condition, 6);
  EXPECT_EQ(list.Find("Spooler"), nullptr);  // callers pass lower case
  EXPECT_EQ(list.Find("onlyxp"), nullptr);

  ASSERT_TRUE(list.LoadFromText(xml, 6, reason));
  ASSERT_EQ(list.Entries().size(), 1u);
  EXPECT_TRUE(list.Find("onlyxp"));
  // Later Windows versions have no list.
  ASSERT_TRUE(list.LoadFromText(xml, 8, reason));
  EXPECT_TRUE(list.Entries().empty());
}

TEST(WizardServicesReader, AMalformedDocumentEmptiesTheList) {
  const std::string good = R"(<zelvo_tuningwizard_service><services><operation_system name="WinVista">)"
                           R"(<item name="a"/></operation_system></services></zelvo_tuningwizard_service>)";
  const char* const bad[] = {
      "",
      "not xml",
      "<zelvo_tuningwizard_service><services>",
      "<other><services/></other>",
      "<zelvo_tuningwizard_service/>",
      R"(<zelvo_tuningwizard_service><services><operation_system name="WinVista"><item name="a"/>)"
      R"(<item/></operation_system></services></zelvo_tuningwizard_service>)",
      R"(<zelvo_tuningwizard_service><services><operation_system name="WinVista"><item name="a"/>)"
      R"(stray text</operation_system></services></zelvo_tuningwizard_service>)",
      R"(<zelvo_tuningwizard_service><services><operation_system name="WinVista"><item name="a"/>)"
      R"(<entry name="b"/></operation_system></services></zelvo_tuningwizard_service>)",
      R"(<zelvo_tuningwizard_service><services><system/></services></zelvo_tuningwizard_service>)",
      R"(<!DOCTYPE x [<!ENTITY e SYSTEM "file:///etc/passwd">]><zelvo_tuningwizard_service><services>)"
      R"(<operation_system name="WinVista"><item name="&e;"/></operation_system></services></zelvo_tuningwizard_service>)",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    TZVWizardServices list;
    std::string reason;
    ASSERT_TRUE(list.LoadFromText(good, 7, reason));
    ASSERT_EQ(list.Entries().size(), 1u);
    if (list.LoadFromText(text, 7, reason)) {
      // Only the external entity may parse; it is never read in.
      for (const auto& e : list.Entries()) EXPECT_EQ(e.ServiceName.find("root:"), std::string::npos);
    } else {
      EXPECT_TRUE(list.Entries().empty());
      EXPECT_FALSE(reason.empty());
    }
  }
}

TEST_F(WizardServicesMachineTest, AnArchiveThatDoesNotOpenEmptiesTheListAndIsLogged) {
  const std::string key = "SOFTWARE\\Zelvo\\Utilities\\Pacemoor";
  ASSERT_EQ(win::RegSetString(win::HKEY_LOCAL_MACHINE, key, "DataArchivePassword", "not the password"), 0);
  TZVWizardServices list;
  list.Load();
  EXPECT_TRUE(list.Entries().empty());
  EXPECT_TRUE(LogMentions("ZVWizardServices.dat does not open with the archive password"));
  ASSERT_TRUE(Zvregistry::DeleteRegValue(win::HKEY_LOCAL_MACHINE, key, "DataArchivePassword"));
  list.Load();
  EXPECT_TRUE(list.Entries().empty());
  EXPECT_TRUE(LogMentions("archive password setting is missing"));
}

// The kept corpus, each seed whole, cut and mutated: no crash, no read out of bounds, no hang.
TEST(WizardServicesReader, CorpusReplays) {
  std::vector<std::string> seeds;
  for (const auto& entry : fs::directory_iterator(ZELVO_WIZARD_SERVICES_CORPUS)) seeds.push_back(ReadFile(entry.path()));
  ASSERT_GE(seeds.size(), 3u);
  std::mt19937 rng(1907);
  for (const auto& seed : seeds) {
    FuzzWizardServicesList(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
    for (int i = 0; i < 300; ++i) {
      std::string bytes = seed.substr(0, rng() % (seed.size() + 1));
      for (int e = static_cast<int>(rng() % 4); e > 0 && !bytes.empty(); --e) bytes[rng() % bytes.size()] = static_cast<char>(rng());
      FuzzWizardServicesList(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
  }
}

}  // namespace
