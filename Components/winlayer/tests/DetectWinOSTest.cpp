#include <gtest/gtest.h>

#include "Components/winlayer/AdvApi32.h"
#include "Components/winlayer/DetectWinOS.h"
#include "Components/winlayer/ModuleExports.h"
#include "Components/winlayer/NT_vs_95.h"
#include "Components/winlayer/PackageInit.h"
#include "Components/winlayer/Windows2000.h"
#include "Components/winlayer/tests/WinlayerTestSupport.h"
#include "tools/testsupport/TestSupport.h"

using namespace winlayer;
using winlayer::test::Raised;

class DetectWinOSVista : public zelvo::test::MachineTest {};
class DetectWinOSXp : public zelvo::test::MachineTest {
 public:
  DetectWinOSXp() : MachineTest({win::machine::WindowsVersion::XP, false}) {}
};

TEST_F(DetectWinOSVista, VersionTestsFollowTheMachine) {
  OSVERSIONINFO v;
  ASSERT_TRUE(GetVersionEx(&v));
  EXPECT_EQ(v.dwPlatformId, VER_PLATFORM_WIN32_NT);
  EXPECT_EQ(v.dwMajorVersion, 6u);
  EXPECT_EQ(v.dwMinorVersion, 0u);
  EXPECT_TRUE(IsWindowsNt());
  EXPECT_TRUE(IsWindows2000orHigher());
  EXPECT_FALSE(IsWindows2000());
  EXPECT_TRUE(IsWindowsXPOrHigher());
}

TEST_F(DetectWinOSXp, XpIsAWindows2000) {
  EXPECT_TRUE(IsWindows2000());
  EXPECT_TRUE(IsWindowsXPOrHigher());
  EXPECT_EQ(GetWindowsMajorVersion(), 5u);
}

TEST_F(DetectWinOSVista, Nt4BindsTheWindows2000FunctionsFromTheAddOnAndLacksSecondLevelConfig) {
  winlayer::test::SetNtVersion("4.0");
  EXPECT_FALSE(IsWindows2000orHigher());
  EXPECT_FALSE(IsWindowsXPOrHigher());
  PackageScope package;
  EXPECT_EQ(Windows2000Unit().LibraryName(), "radmin32.dll");
  ENTException e = Raised([] { Windows2000Unit().Entry<void (*)()>("ConvertSidToStringSidW"); });
  EXPECT_EQ(e.ErrorCode, 0u);
  EXPECT_STREQ(e.what(), "Cannot load library \"radmin32.dll\" or linked libraries. Not Windows 2000?");
  // NT 4's own advapi32.dll is there, without the second-level service configuration.
  EXPECT_EQ(AdvApi32Unit().LibraryName(), "advapi32.dll");
  EXPECT_TRUE(AdvApi32Unit().Has("RegOpenKeyEx"));
  EXPECT_FALSE(AdvApi32Unit().Has("ChangeServiceConfig2W"));
}

TEST_F(DetectWinOSVista, Windows9xUsesTheAddOnLibraryAndAnsiStrings) {
  winlayer::test::MakeWindows9x();
  OSVERSIONINFO v;
  ASSERT_TRUE(GetVersionEx(&v));
  EXPECT_EQ(v.dwPlatformId, VER_PLATFORM_WIN32_WINDOWS);
  EXPECT_EQ(v.dwMajorVersion, 4u);
  EXPECT_EQ(v.dwMinorVersion, 10u);
  EXPECT_FALSE(IsWindowsNt());
  PackageScope package;
  EXPECT_EQ(AdvApi32Unit().LibraryName(), "radmin32.dll");
  ENTException e = Raised([] { advapi32::RegCloseKey(win::HKEY_LOCAL_MACHINE); });
  EXPECT_STREQ(e.what(), "Cannot load library \"radmin32.dll\" or linked libraries");
  std::vector<win::BYTE> buffer;
  StringToSomeChar("Zelvo", buffer, 10);
  EXPECT_EQ(buffer, (std::vector<win::BYTE>{'Z', 'e', 'l', 'v', 'o', 0}));
  EXPECT_EQ(SomeCharToString(buffer.data()), "Zelvo");
  EXPECT_EQ(SomeCharToString(nullptr), "");
}
