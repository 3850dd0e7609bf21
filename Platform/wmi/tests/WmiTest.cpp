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
  ~Com() { CoUninitialize(); }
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
    VARIANT v;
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
    VARIANT from;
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
    VARIANT out;
    EXPECT_EQ(VariantChangeType(&out, r.from, r.to), r.hr) << r.name;
    if (r.hr != S_OK) continue;
    EXPECT_EQ(out.vt, r.to) << r.name;
    EXPECT_EQ(out.lVal, r.number) << r.name;
    EXPECT_EQ(out.bstrVal, r.text) << r.name;
  }
}
