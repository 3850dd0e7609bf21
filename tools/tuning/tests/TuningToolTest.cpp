// zelvo-tuning as a newcomer runs it on a fresh default machine: answers, scan, show, send,
// accept and reverse, each in a process of its own.
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "Outside/Corekit/UndoCenter.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/RegFile.h"
#include "Velocor/engine/ZVInternetOptimization.h"
#include "tools/testsupport/TestSupport.h"

namespace {

class TuningToolTest : public zelvo::test::MachineTest {
 protected:
  std::string Env() const { return "ZELVO_MACHINE='" + MachinePath().string() + "' "; }
  // The tool's output (stdout and stderr); `rc` gets its exit code.
  std::string Run(const std::string& args, int& rc, bool standardUser = false) {
    const std::string user = standardUser ? "/usr/bin/setpriv --reuid 65534 --regid 65534 --clear-groups " : "";
    return zelvo::test::HostCommandOutput(Env() + user + ZELVO_TUNING_TOOL + " " + args + " 2>&1", &rc);
  }
  // What `zelvo-machine export` writes of the keys the system settings and services areas change.
  static std::string ExportTouchedKeys() {
    std::string control, desktop, services;
    EXPECT_EQ(win::ExportRegText(win::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control", &control), 0);
    EXPECT_EQ(win::ExportRegText(win::HKEY_CURRENT_USER, "Control Panel\\Desktop", &desktop), 0);
    EXPECT_EQ(win::ExportRegText(win::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services", &services), 0);
    return control + desktop + services;
  }
};

bool Has(const std::string& out, const std::string& part) { return out.find(part) != std::string::npos; }

TEST_F(TuningToolTest, AnswersAreStoredThroughTheProductSettings) {
  int rc = -1;
  std::string out = Run("answers typical", rc);
  ASSERT_EQ(rc, 0) << out;
  Zvregistry::DWORD printers = 0, corporate = 0;
  ASSERT_TRUE(Zvregistry::GetProductRegDWORDValue("Pacemoor\\Questionnaire", "Printers", printers));
  ASSERT_TRUE(Zvregistry::GetProductRegDWORDValue("Pacemoor\\Questionnaire", "CorporateUse", corporate));
  EXPECT_EQ(printers, 1u);
  EXPECT_EQ(corporate, 3u);
  // The typical connection is a DSL line of the shipped profiles.
  Zvregistry::DWORD profile = 0;
  ASSERT_TRUE(Zvregistry::GetProductRegDWORDValue("Pacemoor\\Questionnaire", "Internet_Profile", profile));
  TZVInternetOptimization profiles(1500);
  ASSERT_LT(static_cast<int>(profile), profiles.GetProfileCount());
  EXPECT_EQ(profiles.GetProfile(static_cast<int>(profile)).Id.rfind("csDSL", 0), 0u)
      << profiles.GetProfile(static_cast<int>(profile)).Id;
  // A wrong answer among right ones stores none of them.
  for (const char* bad : {"Printers=1 VisualEffects=7", "PenInput=1 Nope=1", "Printers=x", "Printers"}) {
    out = Run(std::string("answers ") + bad, rc);
    EXPECT_EQ(rc, 2) << bad << "\n" << out;
  }
  out = Run("answers UnusedProgramsDayLimit=-1 PenInput=1", rc);
  ASSERT_EQ(rc, 0) << out;
  out = Run("answers", rc);
  EXPECT_TRUE(std::regex_search(out, std::regex("UnusedProgramsDayLimit +-1\n"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("PenInput +1\n"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("VisualEffects +3\n"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("MultipleUsers +\\(not answered\\)\n"))) << out;
}

TEST_F(TuningToolTest, ScanAcceptAllAndReverse) {
  int rc = -1;
  std::string out = Run("scan", rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("\nsystemsettings +systemsettings:menuresponsiveness:1 +quick +open "))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("\nsystemsettings +systemsettings:clearpagefile:1 +advisor +optimal "))) << out;

  const std::string before = ExportTouchedKeys();
  out = Run("accept all", rc);
  ASSERT_EQ(rc, 0) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("backup session (\\d+)\n"))) << out;
  const std::string session = m[1];
  EXPECT_TRUE(Has(out, "applied  systemsettings:menuresponsiveness:1")) << out;
  EXPECT_TRUE(Has(out, "applied  systemsettings:killservicetimeout:1")) << out;
  // Web folders are always answered "No", so their service is disabled.
  EXPECT_TRUE(Has(out, "applied  services:unneededservices_WebClient:WebClient")) << out;
  EXPECT_FALSE(Has(out, "clearpagefile")) << out;  // already optimal
  ASSERT_NE(ExportTouchedKeys(), before);
  out = Run("accept all", rc);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(Has(out, "nothing needs attention")) << out;

  // A standard account may not undo root's session.
  out = Run("reverse " + session, rc, /*standardUser=*/true);
  EXPECT_EQ(rc, 1) << out;
  out = Run("reverse " + session, rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(ExportTouchedKeys(), before);
}

// A fresh shared machine as its owner sets it up (create --system, install): no backup session yet.
// A standard user accepts everything; what it may not change (the machine's keys, services) is
// refused and left out of its session, so the user reverses the session whole.
TEST_F(TuningToolTest, StandardUserAcceptsAndReversesOnAFreshSharedMachine) {
  ASSERT_EQ(UndoCenter::EnsureStoreFolders(), 0u);
  ASSERT_TRUE(UndoCenter::SessionIds().empty());
  const std::string sid = win::machine::UserSidForUid(65534);
  auto userSettings = [&] {
    std::string text;
    EXPECT_EQ(win::ExportRegText(win::HKEY_USERS, sid + "\\Control Panel", &text), 0);
    return text;
  };
  int rc = -1;
  std::string out = Run("answers typical", rc, /*standardUser=*/true);
  ASSERT_EQ(rc, 0) << out;
  const std::string before = userSettings(), machineBefore = ExportTouchedKeys();
  out = Run("accept all", rc, /*standardUser=*/true);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("backup session (\\d+)\n"))) << out;
  const std::string session = m[1];
  EXPECT_TRUE(Has(out, "applied  systemsettings:menuresponsiveness:1")) << out;
  ASSERT_NE(userSettings(), before);

  UndoCenter::Session read;
  ASSERT_EQ(UndoCenter::ReadSession(std::stoi(session), read), 0u);
  EXPECT_EQ(read.user, sid);
  for (const auto& r : read.records) {
    EXPECT_NE(r.kind, "service") << "a service change the user may not make is recorded";
    if (r.kind == "reg") {
      EXPECT_TRUE(r.fields.at(0) == "HKCU" || r.fields.at(0) == "HKCR") << r.fields.at(2);
    }
  }

  out = Run("reverse " + session, rc, /*standardUser=*/true);
  ASSERT_EQ(rc, 0) << out << zelvo::test::HostCommandOutput("cat " + (UndoCenter::SessionsFolder() / "*").string());
  EXPECT_EQ(userSettings(), before);
  EXPECT_EQ(ExportTouchedKeys(), machineBefore);  // the user's refused writes changed nothing of root's
  ASSERT_EQ(UndoCenter::ReadSession(std::stoi(session), read), 0u);
  EXPECT_TRUE(read.reversed);
}

TEST_F(TuningToolTest, ShowAndSendGoThroughThePage) {
  int rc = -1;
  std::string out = Run("show systemsettings:menuresponsiveness:1", rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_TRUE(Has(out, "name=\"MenuResponsiveness\"")) << out;
  out = Run("send systemsettings:menuresponsiveness:1 '#onChange:MenuResponsiveness_:150' '#onChange:nosuch:1' --apply",
            rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_TRUE(Has(out, "taken     #onChange:MenuResponsiveness_:150")) << out;
  EXPECT_TRUE(Has(out, "not taken #onChange:nosuch:1")) << out;
  EXPECT_TRUE(Has(out, "value=\"150\"")) << out;
  EXPECT_TRUE(Has(out, "applied  systemsettings:menuresponsiveness:1")) << out;
  EXPECT_EQ(Zvregistry::GetRegStringValueDef(win::HKEY_CURRENT_USER, "Control Panel\\Desktop", "MenuShowDelay", ""),
            "150");
}

TEST_F(TuningToolTest, BadCommandsAreRefusedAndChangeNothing) {
  struct Case {
    const char* args;
    int rc;
    const char* says;
  };
  const std::string before = ExportTouchedKeys();
  for (const Case& c : {Case{"show systemsettings:nosuch:1", 1, "no possibility is named"},
                        Case{"accept systemsettings:menuresponsiveness:1 nosuch", 1, "no possibility is named"},
                        Case{"send systemsettings:menuresponsiveness:1", 2, "at least one message"},
                        Case{"reverse 12x", 2, "number of a backup session"},
                        Case{"reverse 999", 1, "was not reversed"}}) {
    int rc = -1;
    const std::string out = Run(c.args, rc);
    EXPECT_EQ(rc, c.rc) << c.args << "\n" << out;
    EXPECT_TRUE(Has(out, c.says)) << c.args << "\n" << out;
  }
  EXPECT_EQ(ExportTouchedKeys(), before);
}

}  // namespace
