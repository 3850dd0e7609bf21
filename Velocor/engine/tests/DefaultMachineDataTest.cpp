// What the internet and services areas read on the default machine, as Vista and XP set it up:
// TCP/IP, Internet Explorer, Prefetch and an installed Firefox with a profile.
#include <gtest/gtest.h>

#include "Outside/Corekit/PrefsJSEditor.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Outside/Corekit/tests/CorekitTestSupport.h"
#include "Outside/Minikit/Smallmozillastuff.h"
#include "Platform/files/Files.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/services/ServiceDatabase.h"

namespace {

using zelvo::test::MachineOptions;
using zelvo::test::TuningMachineTest;

constexpr const char* kTcpip = "System\\CurrentControlSet\\Services\\Tcpip\\Parameters";
constexpr const char* kFirefoxExe = "C:\\Program Files (x86)\\Mozilla Firefox\\firefox.exe";

class DefaultMachineDataTest : public TuningMachineTest {
 public:
  explicit DefaultMachineDataTest(MachineOptions options = {}) : TuningMachineTest(options) {}
  void SetUp() override {
    TuningMachineTest::SetUp();
    win::machine::SetProgramIs32Bit(true);  // the optimizer is a 32-bit program
  }
  void TearDown() override {
    win::machine::SetProgramIs32Bit(false);
    TuningMachineTest::TearDown();
  }

  // Each check holds on both Windows versions.
  void ExpectTheAreasData() {
    using namespace Zvregistry;
    // One DHCP adapter and no TCP/IP value of the user's: MTU, RWIN and TTL are the stack's own.
    const auto interfaces = EnumRegKeysEx(win::HKEY_LOCAL_MACHINE, std::string(kTcpip) + "\\Interfaces");
    ASSERT_EQ(interfaces.size(), 1u);
    const std::string adapter = std::string(kTcpip) + "\\Interfaces\\" + interfaces[0];
    EXPECT_EQ(GetRegIntValue(win::HKEY_LOCAL_MACHINE, adapter, "EnableDHCP", 0), 1);
    for (const char* absent : {"MTU", "TcpWindowSize"})
      EXPECT_FALSE(RegValueExists(win::HKEY_LOCAL_MACHINE, adapter, absent)) << absent;
    for (const char* absent : {"DefaultTTL", "GlobalMaxTcpWindowSize", "TcpWindowSize", "EnablePMTUDiscovery", "SackOpts"})
      EXPECT_FALSE(RegValueExists(win::HKEY_LOCAL_MACHINE, kTcpip, absent)) << absent;
    EXPECT_TRUE(KeyExist(win::HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings"));
    EXPECT_FALSE(RegValueExists(win::HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                                "MaxConnectionsPerServer"));
    EXPECT_EQ(GetRegIntValue(win::HKEY_LOCAL_MACHINE,
                             "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management\\PrefetchParameters",
                             "EnablePrefetcher", 0),
              3);
    EXPECT_TRUE(Smallmozillastuff::IsFirefoxInstalled());
    Corekit::TPrefsJSEditor prefs;
    ASSERT_TRUE(prefs.Load(""));
    EXPECT_EQ(prefs.GetUserPrefIntegerValueDef("network.http.max-connections-per-server", 8), 8);
    EXPECT_EQ(prefs.GetUserPrefStringValueDef("browser.startup.homepage", ""), "http://www.example.com/");
    // No questionnaire answers: the first start asks.
    win::DWORD v = 0;
    EXPECT_FALSE(GetProductRegDWORDValue("Pacemoor\\Questionnaire", "Printers", v));
  }
};

class DefaultXpMachineDataTest : public DefaultMachineDataTest {
 public:
  DefaultXpMachineDataTest() : DefaultMachineDataTest({win::machine::WindowsVersion::XP, false}) {}
  void SetUp() override {
    DefaultMachineDataTest::SetUp();
    // XP's service set, TCP/IP's among it, is in place once the service manager has run, as at boot.
    win::svcdb::EnsureServiceSetForVersion();
  }
};

TEST_F(DefaultMachineDataTest, VistaHoldsWhatTheAreasRead) {
  ExpectTheAreasData();
  EXPECT_EQ(Zvregistry::GetRegIntValue(win::HKEY_LOCAL_MACHINE,
                                       "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management\\"
                                       "PrefetchParameters",
                                       "EnableSuperfetch", 0),
            3);
  // Firefox counts as installed only while its program is there.
  ASSERT_TRUE(win::DeleteFile(kFirefoxExe));
  EXPECT_FALSE(Smallmozillastuff::IsFirefoxInstalled());
}

TEST_F(DefaultXpMachineDataTest, XpHoldsWhatTheAreasRead) {
  ExpectTheAreasData();
  // XP keeps the adapter's static address fields beside the lease.
  const auto interfaces = Zvregistry::EnumRegKeysEx(win::HKEY_LOCAL_MACHINE, std::string(kTcpip) + "\\Interfaces");
  ASSERT_FALSE(interfaces.empty());
  EXPECT_TRUE(Zvregistry::RegValueExists(win::HKEY_LOCAL_MACHINE,
                                         std::string(kTcpip) + "\\Interfaces\\" + interfaces[0], "UseZeroBroadcast"));
  EXPECT_TRUE(Zvregistry::RegValueExists(win::HKEY_LOCAL_MACHINE, kTcpip, "EnableSecurityFilters"));
}

}  // namespace
