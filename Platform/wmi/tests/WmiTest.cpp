// WMI's Win32_OperatingSystem: the machine's true Windows, the COM steps' errors, and a service
// that answers late.
#include <gtest/gtest.h>

#include "Platform/process/Process.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/system/System.h"
#include "Platform/wmi/Wmi.h"
#include "tools/testsupport/TestSupport.h"

using namespace win;
using namespace win::wmi;

namespace {

struct Com {
  Com() { CoInitialize(); }
  ~Com() { wmi::CoUninitialize(); }
};

std::shared_ptr<IEnumWbemClassObject> Query() {
  std::shared_ptr<IWbemLocator> locator;
  EXPECT_EQ(CreateWbemLocator(&locator), S_OK);
  std::shared_ptr<IWbemServices> services;
  EXPECT_EQ(locator->ConnectServer("root\\cimv2", &services), S_OK);
  EXPECT_EQ(CoSetProxyBlanket(services.get()), S_OK);
  std::shared_ptr<IEnumWbemClassObject> e;
  EXPECT_EQ(services->ExecQuery("WQL", "SELECT * FROM Win32_OperatingSystem",
                                WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY, &e),
            S_OK);
  return e;
}

}  // namespace

class WmiTest : public zelvo::test::MachineTest {};

TEST_F(WmiTest, OperatingSystemIsTheMachinesOwnWhateverTheLayers) {
  Com com;
  struct Row {
    const char* name;
    machine::WindowsVersion version;
    const char* text;
    const char* build;
    const char* csd;
    std::int32_t sp;
    bool vistaOnly;  // SuiteMask and OperatingSystemSKU
  } const rows[] = {
      {"vista", machine::WindowsVersion::Vista, "6.0.6002", "6002", "Service Pack 2", 2, true},
      {"xp", machine::WindowsVersion::XP, "5.1.2600", "2600", "Service Pack 3", 3, false},
  };
  std::string env = "WINXPSP2";
  ASSERT_TRUE(SetEnvironmentVariable("__COMPAT_LAYER", &env));
  for (auto const& r : rows) {
    bool xp = r.version == machine::WindowsVersion::XP;
    ASSERT_EQ(machine::SetWindowsVersion(r.version, xp ? 3 : 2, !xp), 0u) << r.name;
    auto e = Query();
    ASSERT_TRUE(e) << r.name;
    std::shared_ptr<IWbemClassObject> os;
    ASSERT_EQ(e->Next(WBEM_INFINITE, &os), S_OK) << r.name;
    wmi::VARIANT v;
    ASSERT_EQ(os->Get("Version", &v), S_OK) << r.name;
    EXPECT_EQ(v.vt, VT_BSTR) << r.name;
    EXPECT_EQ(v.bstrVal, r.text) << r.name;
    ASSERT_EQ(os->Get("BUILDNUMBER", &v), S_OK) << r.name;
    EXPECT_EQ(v.bstrVal, r.build) << r.name;
    ASSERT_EQ(os->Get("CSDVersion", &v), S_OK) << r.name;
    EXPECT_EQ(v.bstrVal, r.csd) << r.name;
    ASSERT_EQ(os->Get("OSType", &v), S_OK) << r.name;
    EXPECT_EQ(v.vt, VT_I4) << r.name;
    EXPECT_EQ(v.lVal, 18) << r.name;
    ASSERT_EQ(os->Get("ServicePackMajorVersion", &v), S_OK) << r.name;
    EXPECT_EQ(v.lVal, r.sp) << r.name;
    ASSERT_EQ(os->Get("ProductType", &v), S_OK) << r.name;
    EXPECT_EQ(v.lVal, 1) << r.name;
    ASSERT_EQ(os->Get("OSProductSuite", &v), S_OK) << r.name;
    EXPECT_EQ(v.lVal, VER_SUITE_SINGLEUSERTS) << r.name;
    EXPECT_EQ(os->Get("OperatingSystemSKU", &v), r.vistaOnly ? S_OK : WBEM_E_NOT_FOUND) << r.name;
    if (r.vistaOnly) {
      EXPECT_EQ(v.lVal, static_cast<std::int32_t>(PRODUCT_ULTIMATE)) << r.name;
    }
    EXPECT_EQ(os->Get("SuiteMask", &v), r.vistaOnly ? S_OK : WBEM_E_NOT_FOUND) << r.name;
    EXPECT_EQ(e->Next(WBEM_INFINITE, &os), WBEM_S_FALSE) << r.name;
  }
  ASSERT_TRUE(SetEnvironmentVariable("__COMPAT_LAYER", nullptr));
}

TEST_F(WmiTest, EachStepRefusesWhatItDoesNotServe) {
  std::shared_ptr<IWbemLocator> locator;
  EXPECT_EQ(CreateWbemLocator(&locator), CO_E_NOTINITIALIZED);
  Com com;
  ASSERT_EQ(CreateWbemLocator(&locator), S_OK);
  std::shared_ptr<IWbemServices> services;
  EXPECT_EQ(locator->ConnectServer("ROOT\\DEFAULT", &services), WBEM_E_INVALID_NAMESPACE);
  ASSERT_EQ(locator->ConnectServer("ROOT\\CIMV2", &services), S_OK);
  std::shared_ptr<IEnumWbemClassObject> e;
  EXPECT_EQ(services->ExecQuery("SQL", "SELECT * FROM Win32_OperatingSystem", 0x30, &e), WBEM_E_INVALID_QUERY_TYPE);
  EXPECT_EQ(services->ExecQuery("WQL", "SELECT * FROM Win32_Process", 0x30, &e), WBEM_E_INVALID_CLASS);
  EXPECT_EQ(services->ExecQuery("WQL", "SELECT * Win32_OperatingSystem", 0x30, &e), WBEM_E_INVALID_QUERY);
}

TEST_F(WmiTest, ALateAnswerTimesOutAndComesLater) {
  Com com;
  SetAnswerDelayForTest(std::chrono::milliseconds(300));
  auto e = Query();
  std::shared_ptr<IWbemClassObject> os;
  EXPECT_EQ(e->Next(10, &os), WBEM_S_TIMEDOUT);
  EXPECT_FALSE(os);
  EXPECT_EQ(e->Next(WBEM_INFINITE, &os), S_OK);
  EXPECT_TRUE(os);
  SetAnswerDelayForTest(std::chrono::milliseconds(0));
}

TEST(WmiVariantTest, ChangeType) {
  struct Row {
    const char* name;
    wmi::VARIANT from;
    VARTYPE to;
    HRESULT hr;
    std::int32_t number;
    const char* text;
  } const rows[] = {
      {"text to number", {VT_BSTR, 0, "6002"}, VT_I4, S_OK, 6002, ""},
      {"number to text", {VT_I4, 18, ""}, VT_BSTR, S_OK, 0, "18"},
      {"not a number", {VT_BSTR, 0, "60x"}, VT_I4, DISP_E_TYPEMISMATCH, 0, ""},
      {"too big", {VT_BSTR, 0, "99999999999"}, VT_I4, DISP_E_TYPEMISMATCH, 0, ""},
      {"empty text", {VT_BSTR, 0, ""}, VT_I4, DISP_E_TYPEMISMATCH, 0, ""},
      {"null", {VT_NULL, 0, ""}, VT_BSTR, DISP_E_TYPEMISMATCH, 0, ""},
  };
  for (auto const& r : rows) {
    wmi::VARIANT out;
    EXPECT_EQ(VariantChangeType(&out, r.from, r.to), r.hr) << r.name;
    if (r.hr != S_OK) continue;
    EXPECT_EQ(out.vt, r.to) << r.name;
    EXPECT_EQ(out.lVal, r.number) << r.name;
    EXPECT_EQ(out.bstrVal, r.text) << r.name;
  }
}

TEST_F(WmiTest, WinSATGivesTheMachinesGraphicsScore) {
  Com com;
  auto score = [](machine::WindowsVersion version, const std::optional<std::string>& setting, HRESULT& hr) {
    EXPECT_EQ(machine::SetWindowsVersion(version, version == machine::WindowsVersion::XP ? 3 : 2, true), 0u);
    EXPECT_EQ(SetWinSATGraphicsScoreSetting(setting), 0u);
    std::shared_ptr<IWbemLocator> locator;
    std::shared_ptr<IWbemServices> services;
    EXPECT_EQ(CreateWbemLocator(&locator), S_OK);
    EXPECT_EQ(locator->ConnectServer("ROOT\\CIMV2", &services), S_OK);
    std::shared_ptr<IEnumWbemClassObject> e;
    hr = services->ExecQuery("WQL", "SELECT * FROM Win32_WinSAT", 0, &e);
    std::optional<float> out;
    if (hr != S_OK) return out;
    std::shared_ptr<IWbemClassObject> o;
    while (e->Next(WBEM_INFINITE, &o) == S_OK) {
      wmi::VARIANT v;
      EXPECT_EQ(o->Get("GraphicsScore", &v), S_OK);
      EXPECT_EQ(v.vt, VT_R4);
      out = v.fltVal;
      EXPECT_EQ(o->Get("WinSATAssessmentState", &v), S_OK);
      EXPECT_EQ(v.lVal, 1);
      EXPECT_EQ(o->Get("NoSuchProperty", &v), WBEM_E_NOT_FOUND);
    }
    return out;
  };
  struct Row {
    const char* name;
    machine::WindowsVersion version;
    std::optional<std::string> setting;
    HRESULT hr;
    std::optional<float> score;
  } const rows[] = {
      {"default", machine::WindowsVersion::Vista, "1.0", S_OK, 1.0f},
      {"tenths", machine::WindowsVersion::Vista, " 1.9 ", S_OK, 1.9f},
      {"whole", machine::WindowsVersion::Vista, "5", S_OK, 5.0f},
      {"not assessed", machine::WindowsVersion::Vista, std::nullopt, S_OK, std::nullopt},
      {"no number", machine::WindowsVersion::Vista, "fast", S_OK, std::nullopt},
      {"out of range", machine::WindowsVersion::Vista, "0.5", S_OK, std::nullopt},
      {"two decimals", machine::WindowsVersion::Vista, "1.25", S_OK, std::nullopt},
      {"xp has no assessment", machine::WindowsVersion::XP, "1.0", WBEM_E_INVALID_CLASS, std::nullopt},
  };
  for (const auto& r : rows) {
    HRESULT hr = 0;
    EXPECT_EQ(score(r.version, r.setting, hr), r.score) << r.name;
    EXPECT_EQ(hr, r.hr) << r.name;
  }
}
