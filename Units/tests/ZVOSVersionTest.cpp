// The OS version read both ways, and the program's own compatibility layers.
#include <gtest/gtest.h>

#include <map>

#include "Platform/core/WinError.h"
#include "Platform/modules/MachineModules.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/system/System.h"
#include "Platform/wmi/Wmi.h"
#include "Units/ZVAppCompat.h"
#include "Units/ZVOSVersion.h"
#include "tools/testsupport/TestSupport.h"

using namespace Units;
using win::wmi::VARIANT;

namespace {

constexpr DWORD kSentinel = 0xDEADBEEF;

// A Win32_OperatingSystem object with the properties a row gives.
class FakeOs : public win::wmi::IWbemClassObject {
 public:
  std::map<std::string, VARIANT> props;
  win::wmi::HRESULT Get(std::string_view name, VARIANT* value) override {
    auto it = props.find(std::string(name));
    if (it == props.end()) return win::wmi::WBEM_E_NOT_FOUND;
    *value = it->second;
    return win::wmi::S_OK;
  }
};

VARIANT Text(const char* s) { return {win::wmi::VT_BSTR, 0, s}; }
VARIANT Int(std::int32_t n) { return {win::wmi::VT_I4, n, ""}; }

}  // namespace

// Each test reads its own machine: the readings the process keeps are forgotten around it.
class ZVOSVersionTest : public zelvo::test::MachineTest {
 protected:
  using MachineTest::MachineTest;
  void SetUp() override {
    MachineTest::SetUp();
    ForgetOSVersionReadings();
  }
  void TearDown() override {
    ForgetOSVersionReadings();
    MachineTest::TearDown();
  }
};
class ZVOSVersionXpTest : public ZVOSVersionTest {
 public:
  ZVOSVersionXpTest() : ZVOSVersionTest({win::machine::WindowsVersion::XP, false}) {}
};

TEST_F(ZVOSVersionXpTest, XpHasNoProductInfoButAReading) {
  TZVOSVersionInfo info;
  win::SetLastError(kSentinel);
  ASSERT_TRUE(ZVGetOSVersionInfo(info));
  EXPECT_EQ(win::GetLastError(), win::ERROR_CALL_NOT_IMPLEMENTED);
  EXPECT_EQ(info.dwSKU, 0u);
  EXPECT_EQ(info.dwMajorVersion, 5u);
  EXPECT_EQ(info.dwMinorVersion, 1u);
  EXPECT_EQ(info.dwBuildNumber, 2600u);
  EXPECT_EQ(info.szCSDVersion, "Service Pack 3");
  EXPECT_EQ(info.wServicePackMajor, 3);
  TZVOSVersionInfo wmi;
  ASSERT_TRUE(ZVGetOSVersionInfoWMI(wmi));
  EXPECT_EQ(wmi.dwSKU, 0u);  // XP's WMI has no OperatingSystemSKU
  EXPECT_FALSE(IsOSVersionShimmed());
}

TEST_F(ZVOSVersionTest, AnXpLayerOnVistaIsSeenAsShimmedAndReadingsAreKept) {
  std::string self;
  ASSERT_TRUE(GetOwnExePath(self));
  ASSERT_TRUE(ZVSetPermLayers(self, "WINXPSP2", false));
  TZVOSVersionInfo api, wmi;
  ASSERT_TRUE(ZVGetOSVersionInfoFrom(api, 0));
  ASSERT_TRUE(ZVGetOSVersionInfoFrom(wmi, 1));
  EXPECT_EQ(api.dwMajorVersion, 5u);
  EXPECT_EQ(api.dwMinorVersion, 1u);
  EXPECT_EQ(api.dwBuildNumber, 2600u);
  EXPECT_EQ(api.szCSDVersion, "Service Pack 2");
  EXPECT_EQ(wmi.dwMajorVersion, 6u);
  EXPECT_EQ(wmi.dwMinorVersion, 0u);
  EXPECT_EQ(wmi.dwBuildNumber, 6002u);
  EXPECT_EQ(wmi.dwPlatformId, 2u);
  EXPECT_EQ(wmi.szCSDVersion, "Service Pack 2");
  for (const TZVOSVersionInfo* r : {&api, &wmi}) {
    EXPECT_EQ(r->dwSKU, win::PRODUCT_ULTIMATE);
    EXPECT_EQ(r->wProductType, 1u);
    EXPECT_EQ(r->wSuiteMask, win::VER_SUITE_SINGLEUSERTS);
  }
  EXPECT_TRUE(IsOSVersionShimmed());
  // A second reading asks the machine nothing: a changed machine is not seen.
  ASSERT_TRUE(ZVSetPermLayers(self, "", false));
  ASSERT_EQ(win::machine::SetWindowsVersion(win::machine::WindowsVersion::XP, 3, false), 0u);
  TZVOSVersionInfo again;
  ASSERT_TRUE(ZVGetOSVersionInfo(again));
  EXPECT_EQ(again.dwMajorVersion, 5u);
  EXPECT_EQ(again.szCSDVersion, "Service Pack 2");
  ASSERT_TRUE(ZVGetOSVersionInfoWMI(again));
  EXPECT_EQ(again.dwMajorVersion, 6u);
  EXPECT_EQ(again.dwSKU, win::PRODUCT_ULTIMATE);
}

TEST_F(ZVOSVersionTest, AnotherSourceIsRefused) {
  TZVOSVersionInfo info;
  info.dwMajorVersion = 9;
  win::SetLastError(kSentinel);
  EXPECT_FALSE(ZVGetOSVersionInfoFrom(info, 2));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(info.dwMajorVersion, 0u);
}

TEST_F(ZVOSVersionTest, AWmiServiceThatDoesNotAnswerMeansNotShimmed) {
  std::string env = "WINXPSP2";
  ASSERT_TRUE(win::SetEnvironmentVariable("__COMPAT_LAYER", &env));
  win::wmi::SetAnswerDelayForTest(std::chrono::seconds(30));
  SetWmiTimeout(std::chrono::milliseconds(20));
  TZVOSVersionInfo wmi;
  EXPECT_FALSE(ZVGetOSVersionInfoWMI(wmi));
  EXPECT_FALSE(IsOSVersionShimmed());
  win::wmi::SetAnswerDelayForTest(std::chrono::milliseconds(0));
  SetWmiTimeout(std::chrono::milliseconds(5000));
  ASSERT_TRUE(win::SetEnvironmentVariable("__COMPAT_LAYER", nullptr));
}

TEST(ZVOSVersionWmiObjectTest, WhatTheObjectSays) {
  struct Row {
    const char* name;
    std::map<std::string, VARIANT> props;
    bool ok;
    DWORD major, minor, build, platform;
    WORD suite;
  } const rows[] = {
      {"vista sp1", {{"Version", Text("6.0.6001")}, {"OSType", Int(18)}}, true, 6, 0, 6001, 2, 0},
      {"build number wins", {{"Version", Text("6.0.6001")}, {"OSType", Int(18)}, {"BuildNumber", Text("6002")}},
       true, 6, 0, 6002, 2, 0},
      {"no dot", {{"Version", Text("6")}, {"OSType", Int(18)}}, false, 0, 0, 0, 0, 0},
      {"major and minor 0", {{"Version", Text("0.0.1")}, {"OSType", Int(18)}}, false, 0, 0, 0, 0, 0},
      {"empty version", {{"Version", Text("")}, {"OSType", Int(18)}}, false, 0, 0, 0, 0, 0},
      {"no version", {{"OSType", Int(18)}}, false, 0, 0, 0, 0, 0},
      {"a fourth part is not read", {{"Version", Text("5.1.2600.5512")}, {"OSType", Int(18)}}, true, 5, 1, 2600, 2, 0},
      {"ends at a letter", {{"Version", Text("6.1b.7")}, {"OSType", Int(18)}}, true, 6, 1, 0, 2, 0},
      {"os type out of range", {{"Version", Text("6.0.6001")}, {"OSType", Int(20)}}, false, 0, 0, 0, 0, 0},
      {"os type as text", {{"Version", Text("6.0.6001")}, {"OSType", Text("18")}}, true, 6, 0, 6001, 2, 0},
      {"windows 98", {{"Version", Text("4.10.2222")}, {"OSType", Int(17)}}, true, 4, 10, 2222, 1, 0},
      {"os type 14", {{"Version", Text("4.10.2222")}, {"OSType", Int(14)}}, true, 4, 10, 2222, 0, 0},
      {"suite from SuiteMask", {{"Version", Text("6.0.6001")}, {"OSType", Int(18)}, {"SuiteMask", Int(0x200)}},
       true, 6, 0, 6001, 2, 0x200},
      {"single-user terminal services", {{"Version", Text("6.0.6001")}, {"OSType", Int(18)},
       {"OSProductSuite", Int(0x110)}, {"SuiteMask", Int(0x200)}}, true, 6, 0, 6001, 2, 0x100},
  };
  for (auto const& r : rows) {
    FakeOs os;
    os.props = r.props;
    TZVOSVersionInfo info;
    EXPECT_EQ(ZVOSVersionInfoFromWmiObject(os, info), r.ok) << r.name;
    if (!r.ok) continue;
    EXPECT_EQ(info.dwMajorVersion, r.major) << r.name;
    EXPECT_EQ(info.dwMinorVersion, r.minor) << r.name;
    EXPECT_EQ(info.dwBuildNumber, r.build) << r.name;
    EXPECT_EQ(info.dwPlatformId, r.platform) << r.name;
    EXPECT_EQ(info.wSuiteMask, r.suite) << r.name;
  }
  // A NULL property converts only when asked to.
  FakeOs os;
  os.props["CSDVersion"] = VARIANT{win::wmi::VT_NULL, 0, ""};
  VARIANT v;
  EXPECT_FALSE(GetWmiProperty(os, "CSDVersion", win::wmi::VT_BSTR, false, v));
  EXPECT_FALSE(GetWmiProperty(os, "CSDVersion", win::wmi::VT_BSTR, true, v));  // nothing converts NULL
  EXPECT_FALSE(GetWmiProperty(os, "Missing", win::wmi::VT_BSTR, true, v));
}

class ZVAppCompatTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ForgetAppHelp();
  }
  void TearDown() override {
    win::modules::ClearExportOverrides();
    ForgetAppHelp();
    MachineTest::TearDown();
  }
};

TEST_F(ZVAppCompatTest, OwnLayersPerScope) {
  EXPECT_FALSE(HasOwnPermLayers(GPLK_USER));
  SetOwnPermLayers("WINXPSP3", true);
  EXPECT_FALSE(HasOwnPermLayers(GPLK_USER));
  EXPECT_TRUE(HasOwnPermLayers(GPLK_MACHINE));
  std::string layers;
  DWORD bytes = 100;
  ASSERT_TRUE(GetOwnPermLayers(&layers, bytes, GPLK_MACHINE));
  EXPECT_EQ(layers, "WINXPSP3");
  SetOwnPermLayers("", true);
  EXPECT_FALSE(HasOwnPermLayers(GPLK_MACHINE));
  EXPECT_NE(LoadAppHelp(), nullptr);
}

TEST_F(ZVAppCompatTest, WithoutTheFunctionsEveryCallFailsWith120) {
  win::modules::SetExportOverride("apphelp.dll", "GetPermLayers", nullptr);
  win::modules::SetExportOverride("apphelp.dll", "SetPermLayers", nullptr);
  DWORD bytes = 0;
  win::SetLastError(kSentinel);
  EXPECT_FALSE(ZVGetPermLayers("C:\\x.exe", nullptr, bytes, GPLK_USER));
  EXPECT_EQ(win::GetLastError(), win::ERROR_CALL_NOT_IMPLEMENTED);
  win::SetLastError(kSentinel);
  EXPECT_FALSE(ZVSetPermLayers("C:\\x.exe", "WIN2000", false));
  EXPECT_EQ(win::GetLastError(), win::ERROR_CALL_NOT_IMPLEMENTED);
  EXPECT_FALSE(HasOwnPermLayers(GPLK_USER));
  win::modules::ClearExportOverrides();
}
