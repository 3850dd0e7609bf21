// Power schemes on the default machines: what Vista keeps and answers, and what XP lacks; the power supply.
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/power/Power.h"
#include "Platform/registry/RegistryHelpers.h"
#include "tools/testsupport/TestSupport.h"

using namespace win;

namespace {

constexpr unsigned kStandardUid = 65534;  // nobody

using GetActive = DWORD (*)(HKEY, GUID**);
using ReadName = DWORD (*)(HKEY, const GUID*, const GUID*, const GUID*, BYTE*, DWORD*);
using SetActive = DWORD (*)(HKEY, const GUID*);

GUID Active() {
  GUID* guid = nullptr;
  EXPECT_EQ(PowerGetActiveScheme(nullptr, &guid), ERROR_SUCCESS);
  GUID out = guid ? *guid : GUID{};
  LocalFree(guid);
  return out;
}

std::string Name(const GUID& scheme) {
  BYTE buffer[520];
  DWORD size = sizeof buffer;
  if (PowerReadFriendlyName(nullptr, &scheme, nullptr, nullptr, buffer, &size) != ERROR_SUCCESS) return "?";
  return RegDataToString(std::vector<BYTE>(buffer, buffer + size)).value_or("?");
}

class PowerTest : public zelvo::test::MachineTest {};
class PowerXpTest : public zelvo::test::MachineTest {
 public:
  PowerXpTest() : MachineTest({machine::WindowsVersion::XP}) {}
};

TEST_F(PowerTest, VistaKeepsThreeSchemesWithBalancedActive) {
  if (zelvo::test::ChildRole() == "standard-user") {
    ASSERT_EQ(setresgid(kStandardUid, kStandardUid, kStandardUid), 0);
    ASSERT_EQ(setresuid(kStandardUid, kStandardUid, kStandardUid), 0);
    // Everyone reads the schemes; only an administrator chooses one.
    EXPECT_EQ(Active(), kSchemeBalanced);
    EXPECT_EQ(PowerSetActiveScheme(nullptr, &kSchemeHighPerformance), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Active(), kSchemeBalanced);
    return;
  }
  EXPECT_EQ(Active(), kSchemeBalanced);
  EXPECT_EQ(Name(kSchemeBalanced), "Balanced");
  EXPECT_EQ(Name(kSchemeHighPerformance), "High performance");
  EXPECT_EQ(Name(kSchemePowerSaver), "Power saver");

  // The size asked for, then a buffer one byte short.
  DWORD size = 0;
  EXPECT_EQ(PowerReadFriendlyName(nullptr, &kSchemeBalanced, nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 18u);  // "Balanced" and its zero, in UTF-16
  BYTE small[17];
  DWORD smallSize = sizeof small;
  EXPECT_EQ(PowerReadFriendlyName(nullptr, &kSchemeBalanced, nullptr, nullptr, small, &smallSize), ERROR_MORE_DATA);
  EXPECT_EQ(smallSize, 18u);
  const GUID unknown{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(PowerReadFriendlyName(nullptr, &unknown, nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(PowerSetActiveScheme(nullptr, &unknown), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(PowerSetActiveScheme(HKEY_LOCAL_MACHINE, &kSchemePowerSaver), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Active(), kSchemeBalanced);

  if (getuid() == 0) {
    EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "standard-user"), 0);
  }

  ASSERT_EQ(PowerSetActiveScheme(nullptr, &kSchemeHighPerformance), ERROR_SUCCESS);
  EXPECT_EQ(Active(), kSchemeHighPerformance);
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, kPowerSchemesKey, "ActivePowerScheme"),
            "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c");
}

TEST_F(PowerTest, AMissingOrDanglingActiveSchemeIsNotFound) {
  for (const char* value : {"not a guid", "01234567-0123-0123-0123-0123456789ab"}) {
    ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, kPowerSchemesKey, "ActivePowerScheme", value), 0);
    GUID* guid = reinterpret_cast<GUID*>(1);
    EXPECT_EQ(PowerGetActiveScheme(nullptr, &guid), ERROR_FILE_NOT_FOUND) << value;
    EXPECT_EQ(guid, nullptr);
  }
}

// Bound by name as programs bind them: present from Vista on, absent on XP.
void ExpectExports(bool present) {
  modules::AddExportSource(&power::AddPowerExports);
  modules::HMODULE lib = modules::LoadLibrary("PowrProf.dll");
  ASSERT_NE(lib, nullptr);
  for (const char* name : {"PowerGetActiveScheme", "PowerReadFriendlyName", "PowerSetActiveScheme"}) {
    SetLastError(0);
    const modules::FARPROC proc = modules::GetProcAddress(lib, name);
    EXPECT_EQ(proc != nullptr, present) << name;
    if (!present) {
      EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    }
  }
  if (present) {
    GUID* guid = nullptr;
    auto get = reinterpret_cast<GetActive>(modules::GetProcAddress(lib, "PowerGetActiveScheme"));
    EXPECT_EQ(get(nullptr, &guid), ERROR_SUCCESS);
    EXPECT_EQ(*guid, kSchemeBalanced);
    LocalFree(guid);
  }
  modules::FreeLibrary(lib);
}

TEST_F(PowerTest, VistaExportsTheThreeCalls) { ExpectExports(true); }
TEST_F(PowerXpTest, XpLacksTheThreeCalls) { ExpectExports(false); }

}  // namespace

namespace {

// A power-supply folder as the kernel lays it out: one folder per supply with attribute files.
class PowerSupplyTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    folder_ = std::filesystem::path(::testing::TempDir()) / ("power_supply_" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    SetPowerSupplyFolderForTest(folder_);
  }
  void TearDown() override {
    SetPowerSupplyFolderForTest(std::nullopt);
    std::filesystem::remove_all(folder_);
    MachineTest::TearDown();
  }
  void Supply(const std::string& name, std::vector<std::pair<std::string, std::string>> attributes) {
    std::filesystem::create_directories(folder_ / name);
    for (auto& [file, text] : attributes) std::ofstream(folder_ / name / file) << text << "\n";
  }
  std::filesystem::path folder_;
};

SYSTEM_POWER_STATUS Status() {
  SYSTEM_POWER_STATUS s;
  EXPECT_TRUE(GetSystemPowerStatus(&s));
  return s;
}

}  // namespace

TEST_F(PowerSupplyTest, BatteryFromTheSettingElseFromTheHost) {
  // The default machine is a desktop: no battery, whatever the host has.
  Supply("BAT0", {{"type", "Battery"}, {"present", "1"}, {"capacity", "20"}, {"status", "Charging"}});
  EXPECT_EQ(Status().BatteryFlag, BATTERY_FLAG_NO_BATTERY);
  EXPECT_EQ(Status().ACLineStatus, AC_LINE_ONLINE);

  ASSERT_EQ(SetBatteryPresentSetting(std::nullopt), ERROR_SUCCESS);
  SYSTEM_POWER_STATUS s = Status();
  EXPECT_EQ(s.BatteryFlag, BATTERY_FLAG_LOW | BATTERY_FLAG_CHARGING);
  EXPECT_EQ(s.BatteryLifePercent, 20);

  // A mouse's battery and an absent one are no system battery.
  std::filesystem::remove_all(folder_ / "BAT0");
  Supply("hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "90"}});
  Supply("BAT1", {{"type", "Battery"}, {"present", "0"}});
  Supply("AC", {{"type", "Mains"}, {"online", "0"}});
  EXPECT_EQ(Status().BatteryFlag, BATTERY_FLAG_NO_BATTERY);

  // The setting claims one for a host without: full, and off mains as the host says.
  ASSERT_EQ(SetBatteryPresentSetting(true), ERROR_SUCCESS);
  s = Status();
  EXPECT_EQ(s.BatteryFlag, BATTERY_FLAG_HIGH);
  EXPECT_EQ(s.BatteryLifePercent, 100);
  EXPECT_EQ(s.ACLineStatus, AC_LINE_OFFLINE);

  SetLastError(0xDEADBEEF);
  EXPECT_FALSE(GetSystemPowerStatus(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}
