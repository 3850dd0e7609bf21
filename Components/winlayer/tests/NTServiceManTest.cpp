#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "Components/winlayer/NTServiceMan.h"
#include "Components/winlayer/PackageInit.h"
#include "Components/winlayer/ServiceApi.h"
#include "Components/winlayer/tests/WinlayerTestSupport.h"
#include "Platform/core/Paths.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/security/SecurityDescriptor.h"
#include "Platform/security/Token.h"
#include "tools/testsupport/TestSupport.h"

using namespace winlayer;
using winlayer::test::Raised;

namespace {

const std::string kServices = "SYSTEM\\CurrentControlSet\\Services\\";

win::DWORD RegDword(const std::string& service, const char* value) {
  return win::RegGetDword(win::HKEY_LOCAL_MACHINE, kServices + service, value).value_or(0xDEAD);
}

// Counts the calls made to a bound entry point, forwarding them to the machine.
struct CallLog {
  static inline int queryConfig2 = 0, enumStatus = 0;
  static inline std::vector<std::optional<std::string>> passwords;
  static inline std::vector<win::DWORD> openAccess;
  static win::BOOL QueryConfig2(win::SC_HANDLE h, win::DWORD level, void* info) {
    ++queryConfig2;
    return reinterpret_cast<svcapi::PQueryServiceConfig2>(real2)(h, level, info);
  }
  static win::BOOL Enum(win::SC_HANDLE m, win::DWORD t, win::DWORD s, win::DWORD cb,
                        std::vector<win::ENUM_SERVICE_STATUS>* v, win::DWORD* n, win::DWORD* r, win::DWORD* resume) {
    ++enumStatus;
    return win::EnumServicesStatus(m, t, s, cb, v, n, r, resume);
  }
  static win::BOOL Change(win::SC_HANDLE h, win::DWORD a, win::DWORD b, win::DWORD c,
                          const std::optional<std::string>& d, const std::optional<std::string>& e, win::DWORD* f,
                          const std::optional<std::vector<std::string>>& g, const std::optional<std::string>& i,
                          const std::optional<std::string>& password, const std::optional<std::string>& k) {
    passwords.push_back(password);
    return win::ChangeServiceConfig(h, a, b, c, d, e, f, g, i, password, k);
  }
  static win::SC_HANDLE Open(win::SC_HANDLE m, std::string_view name, win::ACCESS_MASK access) {
    openAccess.push_back(access);
    return win::OpenService(m, name, access);
  }
  static inline modules::FARPROC real2 = nullptr;
};

class ServiceManager : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    package_ = std::make_unique<PackageScope>();
  }
  void TearDown() override {
    package_.reset();
    modules::ClearExportOverrides();
    MachineTest::TearDown();
  }
  std::unique_ptr<PackageScope> package_;
};

class ServiceManagerXp : public ServiceManager {
 public:
  ServiceManagerXp() { options_ = {win::machine::WindowsVersion::XP, false}; }
  void SetUp() override {
    machine_ = std::make_unique<zelvo::test::FreshMachine>(options_);
    package_ = std::make_unique<PackageScope>();
  }
  void TearDown() override {
    package_.reset();
    modules::ClearExportOverrides();
    machine_.reset();
  }
  zelvo::test::MachineOptions options_;
  std::unique_ptr<zelvo::test::FreshMachine> machine_;
};

}  // namespace

TEST(ServiceConversions, Table) {
  EXPECT_EQ(DWORDToControlCode(3), CONTROL_CONTINUE);
  EXPECT_EQ(DWORDToControlCode(9), CONTROL_STOP);
  EXPECT_EQ(DWORDToControlCode(0), CONTROL_STOP);
  EXPECT_EQ(ControlCodeToDWORD(CONTROL_SHUTDOWN), 5u);
  EXPECT_EQ(DWORDToStartType(7), DISABLED);
  EXPECT_EQ(DWORDToErrorType(9), ERROR_NORMAL);
  EXPECT_EQ(DWORDToCurrentState(4), RUNNING);
  EXPECT_EQ(DWORDToCurrentState(0), STOPPED);
  EXPECT_EQ(ServiceTypeToDWORD(Bit(WIN32_OWN_PROCESS) | Bit(INTERACTIVE_PROCESS)), 0x110u);
  EXPECT_EQ(DWORDToServiceType(0x120), Bit(WIN32_SHARE_PROCESS) | Bit(INTERACTIVE_PROCESS));
  EXPECT_EQ(DWORDToEnumServices(0x3B), Bit(DRIVER) | Bit(PROCESS));
  EXPECT_EQ(DWORDToEnumServices(0x10), 0u);
  EXPECT_EQ(ServiceAccessToString(0x20), "SERVICE_STOP");
  EXPECT_EQ(ServiceAccessToString(0x3), "");
  EXPECT_EQ(ManagerAccessToString(0x20), "SC_MANAGER_MODIFY_BOOT_CONFIG");
  EXPECT_EQ(StringToFailureActionType("sc_action_reboot"), 2u);
  EXPECT_EQ(StringToFailureActionType("7"), 7u);
  EXPECT_THROW(StringToFailureActionType("seven"), EConvertError);
  EXPECT_EQ(FailureActionTypeToString(3), "SC_ACTION_RUN_COMMAND");
  std::vector<std::pair<std::string, win::DWORD>> types;
  GetFailureActionTypes(types);
  EXPECT_EQ(types.size(), 4u);
}

TEST_F(ServiceManager, StartTypeAndDelayedStartAsVelocorDoes) {
  std::string path = win::RegGetString(win::HKEY_LOCAL_MACHINE, kServices + "BITS", "ImagePath").value_or("");
  auto svc = std::make_unique<TNTServiceManager>();
  svc->SetManagerAccess(0x21);
  svc->SetServiceAccess(0xF01FF);
  svc->SetServiceName("BITS");
  // Before the service is open nothing is read from the system.
  EXPECT_EQ(svc->StartType(), BOOT_START);
  EXPECT_EQ(svc->DisplayName(), "");
  svc->SetActiveService(true);
  EXPECT_TRUE(svc->ActiveManager());
  EXPECT_EQ(svc->StartType(), AUTO_START);
  EXPECT_TRUE(svc->StartDelayed());
  EXPECT_FALSE(svc->DisplayName().empty());

  svc->SetStartType(DISABLED);
  EXPECT_EQ(RegDword("BITS", "Start"), 4u);
  EXPECT_EQ(win::RegGetString(win::HKEY_LOCAL_MACHINE, kServices + "BITS", "ImagePath").value_or(""), path);
  EXPECT_EQ(RegDword("BITS", "ErrorControl"), 1u);
  svc->SetStartDelayed(false);
  EXPECT_EQ(RegDword("BITS", "DelayedAutostart"), 0u);
  svc->SetActiveService(false);
  svc->SetActiveManager(false);

  // A second component with access 3 sees what the first wrote.
  TNTServiceManager again;
  again.SetManagerAccess(5);
  again.SetServiceAccess(3);
  again.SetServiceName("bits");
  again.SetActiveService(true);
  EXPECT_EQ(again.StartType(), DISABLED);
  win::SERVICE_DELAYED_AUTO_START_INFO direct;
  win::SC_HANDLE m = win::OpenSCManager("", "", 1), h = win::OpenService(m, "BITS", 1);
  ASSERT_TRUE(win::QueryServiceConfig2(h, &direct));
  win::CloseServiceHandle(h);
  win::CloseServiceHandle(m);
  EXPECT_EQ(again.StartDelayed(), direct.fDelayedAutostart == 1);
  EXPECT_EQ(again.Description(), win::RegGetString(win::HKEY_LOCAL_MACHINE, kServices + "BITS", "Description").value_or(""));
  again.SetDescription("Moves files in the background.");
  EXPECT_EQ(win::RegGetString(win::HKEY_LOCAL_MACHINE, kServices + "BITS", "Description").value_or(""), "Moves files in the background.");
}

TEST_F(ServiceManager, RefusalsAndOrderOfUse) {
  TNTServiceManager svc;
  svc.SetServiceName("");
  ENTException e = Raised([&] { svc.SetActiveService(true); });
  EXPECT_EQ(e.ErrorCode, 0u);
  EXPECT_STREQ(e.what(), "Service name is empty.");
  EXPECT_FALSE(svc.ActiveService());

  svc.SetServiceName("BITS");
  svc.SetServiceAccess(5);
  svc.SetActiveService(true);
  struct Row { const char* what; std::function<void()> change; const char* text; };
  for (const Row& r : {Row{"ServiceAccess", [&] { svc.SetServiceAccess(0xF01FF); },
                           "Can not change parameter when SERVICE is active"},
                       Row{"ManagerAccess", [&] { svc.SetManagerAccess(5); },
                           "Can not change parameter when CONTROL SERVICE MANAGER is active"},
                       Row{"DatabaseName", [&] { svc.SetDatabaseName("ServicesActive"); },
                           "Can not change parameter when CONTROL SERVICE MANAGER is active"},
                       Row{"MachineName", [&] { svc.SetMachineName("\\\\FAR"); },
                           "Can not change parameter when CONTROL SERVICE MANAGER is active"}}) {
    e = Raised(r.change);
    EXPECT_EQ(e.ErrorCode, kRefusalCode) << r.what;
    EXPECT_STREQ(e.what(), r.text) << r.what;
  }
  EXPECT_EQ(svc.ServiceAccess(), 5u);
  // While the component is being loaded the same assignment is taken.
  svc.BeginLoading();
  svc.SetServiceAccess(0xF01FF);
  svc.EndLoading();
  EXPECT_EQ(svc.ServiceAccess(), 0xF01FFu);
  svc.SetActiveService(false);

  // Stored as active, opened when loading ends.
  TNTServiceManager loaded;
  loaded.BeginLoading();
  loaded.SetServiceName("BITS");
  loaded.SetActiveService(true);
  EXPECT_EQ(loaded.StartType(), BOOT_START);  // nothing opened yet
  loaded.EndLoading();
  EXPECT_TRUE(loaded.ActiveManager());
  EXPECT_TRUE(loaded.ActiveService());
  EXPECT_EQ(loaded.StartType(), AUTO_START);
  // A closed service is not opened by ControlService: the call fails with the handle.
  e = Raised([&] { svc.ControlService(CONTROL_INTERROGATE); });
  EXPECT_EQ(e.ErrorCode, win::ERROR_INVALID_HANDLE);
}

TEST_F(ServiceManager, ASetterComparesWithThisServicesOwnValue) {
  TNTServiceManager svc;
  svc.SetServiceName("BITS");
  svc.SetActiveService(true);
  ASSERT_EQ(svc.StartType(), AUTO_START);
  svc.SetActiveService(false);
  svc.SetServiceName("Spooler");
  win::RegSetDword(win::HKEY_LOCAL_MACHINE, kServices + "Spooler", "Start", 3);
  svc.SetActiveService(true);
  svc.SetStartType(AUTO_START);  // same as the value held from the other service
  EXPECT_EQ(RegDword("Spooler", "Start"), 2u);
}

TEST_F(ServiceManager, ChangingTheAccountSendsNoPasswordUnlessOneWasSet) {
  modules::SetExportOverride("advapi32.dll", "ChangeServiceConfigA",
                             modules::ToProc(static_cast<svcapi::PChangeServiceConfig>(&CallLog::Change)));
  package_.reset();
  package_ = std::make_unique<PackageScope>();  // rebind with the override
  TNTServiceManager svc;
  svc.SetServiceName("Spooler");
  svc.SetActiveService(true);
  svc.SetServiceStartName("NT AUTHORITY\\LocalService");
  svc.SetPassword("pw");
  ASSERT_EQ(CallLog::passwords.size(), 2u);
  EXPECT_FALSE(CallLog::passwords[0].has_value());
  EXPECT_EQ(CallLog::passwords[1], std::optional<std::string>("pw"));
  EXPECT_EQ(svc.Password(), "");
}

TEST_F(ServiceManagerXp, DelayedStartIsFalseWithoutASecondLevelCall) {
  CallLog::real2 = modules::GetProcAddress(modules::LoadLibrary("advapi32.dll"), "QueryServiceConfig2W");
  modules::SetExportOverride("advapi32.dll", "QueryServiceConfig2W",
                             modules::ToProc(static_cast<svcapi::PQueryServiceConfig2>(&CallLog::QueryConfig2)));
  package_.reset();
  package_ = std::make_unique<PackageScope>();
  TNTServiceManager svc;
  svc.SetServiceName("BITS");
  svc.SetActiveService(true);
  EXPECT_FALSE(svc.StartDelayed());
  EXPECT_EQ(CallLog::queryConfig2, 0);
}

TEST_F(ServiceManager, ListsServicesInSeveralCalls) {
  modules::SetExportOverride("advapi32.dll", "EnumServicesStatusA",
                             modules::ToProc(static_cast<svcapi::PEnumServicesStatus>(&CallLog::Enum)));
  package_.reset();
  package_ = std::make_unique<PackageScope>();
  TNTServiceManager svc;
  svc.SetManagerAccess(5);
  auto list = svc.GetServiceList(Bit(STATE_ACTIVE) | Bit(STATE_INACTIVE), Bit(DRIVER) | Bit(PROCESS));
  EXPECT_GT(CallLog::enumStatus, 1);
  ASSERT_GT(list->Count(), 50);
  int bits = list->IndexOf("bits");
  ASSERT_GE(bits, 0);
  EXPECT_EQ(list->Items(bits)->ServiceName, "BITS");
  EXPECT_EQ(list->GetLines().size(), static_cast<std::size_t>(list->Count()));
  EXPECT_EQ(list->GetLines()[bits], list->Items(bits)->DisplayName);
  EXPECT_THROW(list->Items(list->Count()), std::out_of_range);

  std::vector<std::string> names = svc.GetServices("");
  ASSERT_EQ(names.size(), static_cast<std::size_t>(list->Count()));
  EXPECT_EQ(names[bits], "BITS");
  auto drivers = svc.GetServiceList(Bit(STATE_ACTIVE) | Bit(STATE_INACTIVE), Bit(DRIVER));
  EXPECT_LT(drivers->Count(), list->Count());
  EXPECT_THROW(svc.GetServiceList(0, Bit(PROCESS)), ENTException);
  auto groups = svc.GetOrderGroupList();
  EXPECT_FALSE(groups.empty());
}

TEST_F(ServiceManager, StartsAndStopsTheTestServiceAndEditsItsFailureActions) {
  TNTServiceManager svc;
  svc.SetManagerAccess(win::SC_MANAGER_ALL_ACCESS);
  svc.SetActiveManager(true);
  svc.SetServiceName("ZelvoTestService");
  svc.SetDisplayName("Zelvo Test Service");
  svc.SetBinaryPathName("\"" + win::WinPathFromHostPath(ZELVO_TEST_SERVICE_PATH) + "\"");
  svc.SetServiceType(Bit(WIN32_OWN_PROCESS));
  svc.SetStartType(DEMAND_START);
  svc.SetErrorControl(ERROR_NORMAL);
  svc.Createservice();
  EXPECT_FALSE(svc.ActiveService());

  svc.Startservice();
  EXPECT_FALSE(svc.ActiveService());
  EXPECT_TRUE(svc.ActiveManager());
  svc.SetServiceAccess(0xF01FF);
  svc.SetActiveService(true);
  auto waitFor = [&](TCurrentState state) {
    for (int i = 0; i < 6000; ++i) {
      if (svc.QueryServiceStatus()->CurrentState == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  ASSERT_TRUE(waitFor(RUNNING));
  auto status = svc.QueryServiceStatus();
  EXPECT_EQ(status->DisplayName, "Zelvo Test Service");
  EXPECT_TRUE(status->ControlsAccepted & Bit(ACCEPT_STOP));

  // Failure actions round-trip through the manager.
  TFailureOptions& fo = svc.FailureOptions();
  EXPECT_EQ(fo.Actions().Count(), 0);
  fo.SetResetPeriod(3600);
  fo.Actions().Add(win::SC_ACTION_RESTART, 60000);
  fo.SetCommandLine("C:\\notify.exe");
  fo.SetRebootMessage({"Rebooting"});
  fo.Actions().Add(win::SC_ACTION_REBOOT, 1000);
  EXPECT_FALSE(IsPrivilegeEnabled(win::SE_SHUTDOWN_NAME));  // switched back after the write
  {
    TNTServiceManager reader;
    reader.SetServiceName("ZelvoTestService");
    reader.SetActiveService(true);
    TFailureOptions& got = reader.FailureOptions();
    EXPECT_EQ(got.ResetPeriod(), 3600u);
    EXPECT_EQ(got.CommandLine(), "C:\\notify.exe");
    EXPECT_EQ(got.RebootMessage(), std::vector<std::string>{"Rebooting"});
    ASSERT_EQ(got.Actions().Count(), 2);
    EXPECT_EQ(got.Actions().Items(0)->ActionType(), win::SC_ACTION_RESTART);
    EXPECT_EQ(got.Actions().Items(0)->Delay(), 60000u);
    got.Actions().Clear();
  }
  svc.SetActiveService(false);
  svc.SetActiveService(true);
  EXPECT_EQ(svc.FailureOptions().Actions().Count(), 0);

  svc.ControlService(CONTROL_STOP);
  EXPECT_TRUE(waitFor(STOPPED));
  svc.DeleteService();
  EXPECT_FALSE(svc.ActiveService());
}

namespace {
class TOpenServiceManager : public TNTServiceManager {
 public:
  using TNTServiceManager::SetObjectSecurityDescriptor95;
};
}  // namespace

TEST_F(ServiceManager, ReadsAndWritesTheServicesDescriptor) {
  modules::SetExportOverride("advapi32.dll", "OpenServiceA",
                             modules::ToProc(static_cast<svcapi::POpenService>(&CallLog::Open)));
  package_.reset();
  package_ = std::make_unique<PackageScope>();
  TOpenServiceManager svc;
  svc.SetServiceName("Spooler");
  TAccessControlList* list = svc.GetAccessList();
  int before = list->Count();
  ASSERT_GT(before, 0);
  EXPECT_NE(svc.GetObjectOwner(), "");
  list->Add("S-1-5-32-546", win::SERVICE_START, actAccessDenied, 0);

  TNTServiceManager reader;
  reader.SetServiceName("Spooler");
  TAccessControlList* again = reader.GetAccessList();
  ASSERT_EQ(again->Count(), before + 1);
  EXPECT_EQ(again->Items(0)->AceType(), actAccessDenied);
  EXPECT_EQ(again->Items(0)->Mask(), win::SERVICE_START);

  // Owner and access list written together ask for both rights.
  CallLog::openAccess.clear();
  svc.GetObjectSecurityDescriptor(5);
  svc.SetObjectSecurityDescriptor95(5);
  ASSERT_FALSE(CallLog::openAccess.empty());
  EXPECT_EQ(CallLog::openAccess.back() & (win::WRITE_OWNER | win::WRITE_DAC), win::WRITE_OWNER | win::WRITE_DAC);
}

// Changing only the access list's control bits reads and writes only the access list, so a
// caller without SeSecurityPrivilege enabled succeeds; the audit list stays as it was.
TEST_F(ServiceManager, ControlWordOfARealServiceWithoutTheSecurityPrivilege) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  win::HANDLE token = nullptr;
  ASSERT_TRUE(win::OpenProcessToken(reinterpret_cast<win::HANDLE>(-1), win::TOKEN_ADJUST_PRIVILEGES | win::TOKEN_QUERY,
                                    &token));
  win::LUID security;
  ASSERT_TRUE(win::LookupPrivilegeValue("", win::SE_SECURITY_NAME, &security));
  win::TOKEN_PRIVILEGES off;
  off.Privileges.push_back({security, 0});
  ASSERT_TRUE(win::AdjustTokenPrivileges(token, false, &off, nullptr));
  win::CloseTokenHandle(token);

  auto descriptor = [] {
    win::SC_HANDLE scm = win::OpenSCManager("", "", win::SC_MANAGER_CONNECT);
    win::SC_HANDLE service = win::OpenService(scm, "Spooler", win::READ_CONTROL);
    std::vector<win::BYTE> bytes;
    EXPECT_TRUE(win::QueryServiceObjectSecurity(service, win::DACL_SECURITY_INFORMATION, &bytes));
    win::CloseServiceHandle(service);
    win::CloseServiceHandle(scm);
    win::SecurityDescriptor sd;
    EXPECT_TRUE(win::MakeAbsoluteSD(bytes, &sd));
    return sd;
  };
  TNTServiceManager svc;
  svc.SetServiceName("Spooler");
  win::WORD word = svc.GetControlWord();
  ASSERT_EQ(word & win::SE_DACL_PROTECTED, 0);
  svc.SetControlWord(static_cast<win::WORD>(word | win::SE_DACL_PROTECTED));
  EXPECT_NE(descriptor().Control & win::SE_DACL_PROTECTED, 0);
  EXPECT_NE(svc.GetControlWord() & win::SE_DACL_PROTECTED, 0);
  svc.SetControlWord(word);
  EXPECT_EQ(descriptor().Control & win::SE_DACL_PROTECTED, 0);
}

// The NT access mode reads and writes through the security functions by object name.
TEST_F(ServiceManager, TheNtAccessModeGoesByObjectName) {
  TNTServiceManager svc;
  svc.SetAccessMode(amWinNT);
  svc.SetServiceName("Spooler");
  EXPECT_EQ(svc.ObjectName(), "Spooler");
  TAccessControlList* list = svc.GetAccessList();
  int before = list->Count();
  ASSERT_GT(before, 0);
  list->Add("S-1-5-32-546", win::SERVICE_START, actAccessDenied, 0);
  TNTServiceManager reader;
  reader.SetServiceName("Spooler");
  EXPECT_EQ(reader.GetAccessList()->Count(), before + 1);
  EXPECT_EQ(svc.GetAvailableInfo() & 7u, 7u);
}
