// The service control manager as Windows behaves: configuration, access, emulated start and
// stop, enumeration and paging, the database lock.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "Platform/registry/RegistryHelpers.h"
#include "Platform/registry/RegistryInternal.h"
#include "Platform/security/SecurityDescriptor.h"
#include "Platform/security/SecurityInternal.h"
#include "Platform/services/ServiceSecurity.h"
#include "Platform/services/ServiceRuntime.h"
#include "Platform/services/Services.h"
#include "tools/testsupport/LockHolder.h"
#include "tools/testsupport/TestSupport.h"

using namespace win;

namespace {

constexpr DWORD kSentinel = 0xDEADBEEF;

class ServiceManagerTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    scm_ = OpenSCManager("", "", SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm_, nullptr) << GetLastError();
  }
  void TearDown() override {
    if (scm_) CloseServiceHandle(scm_);
    MachineTest::TearDown();
  }

  SC_HANDLE Create(const std::string& name, DWORD start = SERVICE_DEMAND_START,
                   const std::vector<std::string>& deps = {}) {
    SC_HANDLE h = CreateService(scm_, name, name + " Display", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start,
                                SERVICE_ERROR_NORMAL, "C:\\Windows\\System32\\" + name + ".exe", "", nullptr, deps);
    EXPECT_NE(h, nullptr) << name << ": " << GetLastError();
    return h;
  }

  DWORD State(SC_HANDLE h) {
    SERVICE_STATUS st;
    EXPECT_TRUE(QueryServiceStatus(h, &st)) << GetLastError();
    return st.dwCurrentState;
  }

  // The emulated pending states run out by the clock, so this looks again until they have.
  DWORD WaitFor(SC_HANDLE h, DWORD state) {
    for (int i = 0; i < 6000 && State(h) != state; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return State(h);
  }

  static std::map<std::string, std::vector<BYTE>> Values(const std::string& service) {
    std::map<std::string, std::vector<BYTE>> out;
    RegKey key;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\" + service, 0, KEY_READ,
                           key.put()),
              ERROR_SUCCESS);
    std::string name;
    std::vector<BYTE> data;
    for (DWORD i = 0; RegEnumValue(key.get(), i, &name, nullptr, &data) == ERROR_SUCCESS; ++i) out[name] = data;
    return out;
  }

  SC_HANDLE scm_ = nullptr;
};

TEST_F(ServiceManagerTest, StandardUserQueriesButCannotChange) {
  if (zelvo::test::ChildRole() != "user") {
    ASSERT_EQ(geteuid(), 0u) << "the test drops root in a child";
    CloseServiceHandle(Create("ZTestQuery"));
    EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "user"), 0);
    return;
  }
  ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
  SC_HANDLE scm = OpenSCManager("", "", SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
  ASSERT_NE(scm, nullptr) << GetLastError();
  SetLastError(kSentinel);
  EXPECT_EQ(OpenSCManager("", "", SC_MANAGER_CREATE_SERVICE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  SC_HANDLE q = OpenService(scm, "ztestquery", SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
  ASSERT_NE(q, nullptr) << GetLastError();
  QUERY_SERVICE_CONFIG cfg;
  DWORD need = 0;
  EXPECT_TRUE(QueryServiceConfig(q, &cfg, 8192, &need)) << GetLastError();
  EXPECT_EQ(cfg.dwStartType, SERVICE_DEMAND_START);
  EXPECT_EQ(cfg.lpDisplayName, "ZTestQuery Display");
  SetLastError(kSentinel);
  EXPECT_FALSE(ChangeServiceConfig(q, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, std::nullopt, std::nullopt,
                                   nullptr, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  for (ACCESS_MASK right : {SERVICE_CHANGE_CONFIG, SERVICE_START, SERVICE_STOP, DELETE, WRITE_DAC}) {
    SetLastError(kSentinel);
    EXPECT_EQ(OpenService(scm, "ZTestQuery", right), nullptr) << std::hex << right;
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  CloseServiceHandle(q);
  CloseServiceHandle(scm);
}

// The state's lock is the manager's own: another account cannot even open it, so root's start
// of a service is never kept waiting by whatever that account holds.
TEST_F(ServiceManagerTest, AnotherAccountHoldingEveryLockItCanOpenDoesNotHoldUpStartService) {
  if (zelvo::test::ChildRole() == zelvo::test::kLockHolderRole) zelvo::test::HoldEveryLockItCanOpen(MachinePath());
  SC_HANDLE svc = Create("ZTestHeld");  // writes the state, so its lock exists from here on
  SC_HANDLE other = Create("ZTestHeldToo");
  ASSERT_TRUE(StartService(other)) << GetLastError();
  zelvo::test::LockHolder holder;
  ASSERT_GE(holder.held(), 0) << "the standard user's child did not report";
  auto started = std::async(std::launch::async, [&] { return StartService(svc) ? DWORD(ERROR_SUCCESS) : GetLastError(); });
  bool const finished = zelvo::test::FinishesWhileHeld(started);
  EXPECT_EQ(holder.Release(), 0);
  EXPECT_TRUE(finished) << "StartService waited on a lock another account holds";
  EXPECT_EQ(started.get(), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(WaitFor(svc, SERVICE_RUNNING), SERVICE_RUNNING);
  CloseServiceHandle(other);
  CloseServiceHandle(svc);
}

// A standard user reads the state as every process sees it (the machine's start, pending states
// run out) without writing it, and a change it asks for never reaches root's store: the user
// cannot take the store's lock, and gets 5 at once.
TEST_F(ServiceManagerTest, StandardUserNeitherWritesTheStateNorTakesItsLock) {
  namespace fs = std::filesystem;
  fs::path const state = MachinePath() / "run" / "services.state";
  fs::path const lock = MachinePath() / "run" / "services.lock";
  if (zelvo::test::ChildRole() != "user") {
    // Interactive users may start and stop this one by its descriptor.
    SC_HANDLE alg = OpenService(scm_, "ALG", SERVICE_ALL_ACCESS);
    ASSERT_NE(alg, nullptr) << GetLastError();
    std::vector<BYTE> sd;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptor(
        "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWRPWPLOCRRC;;;IU)", SDDL_REVISION_1,
        &sd));
    ASSERT_TRUE(SetServiceObjectSecurity(alg, DACL_SECURITY_INFORMATION, sd)) << GetLastError();
    ASSERT_FALSE(fs::exists(state)) << "the machine has just started";
    EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "user"), 0);
    EXPECT_FALSE(fs::exists(state));
    EXPECT_EQ(State(alg), SERVICE_STOPPED);
    // Root's own writes make a lock only root can open.
    ASSERT_TRUE(StartService(alg)) << GetLastError();
    EXPECT_EQ(fs::status(lock).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // Until its start has run out the service takes no stop from anyone (1061), so the user's
    // stop would be turned away for that, not for the store it cannot write.
    ASSERT_EQ(WaitFor(alg, SERVICE_RUNNING), SERVICE_RUNNING);
    EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "user"), 0);
    EXPECT_EQ(WaitFor(alg, SERVICE_RUNNING), SERVICE_RUNNING);
    CloseServiceHandle(alg);
    return;
  }
  ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
  SC_HANDLE scm = OpenSCManager("", "", SC_MANAGER_CONNECT);
  ASSERT_NE(scm, nullptr) << GetLastError();
  SC_HANDLE rpc = OpenService(scm, "RpcSs", SERVICE_QUERY_STATUS);
  SC_HANDLE alg = OpenService(scm, "ALG", SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP);
  ASSERT_NE(rpc, nullptr) << GetLastError();
  ASSERT_NE(alg, nullptr) << GetLastError();
  SERVICE_STATUS st;
  ASSERT_TRUE(QueryServiceStatus(rpc, &st)) << GetLastError();
  EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
  SetLastError(kSentinel);
  if (fs::exists(state)) {
    EXPECT_FALSE(ControlService(alg, SERVICE_CONTROL_STOP, &st));
  } else {
    EXPECT_FALSE(StartService(alg));
  }
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_LT(::open(lock.c_str(), O_RDONLY | O_CLOEXEC), 0);
  CloseServiceHandle(alg);
  CloseServiceHandle(rpc);
  CloseServiceHandle(scm);
}

TEST_F(ServiceManagerTest, ChangeServiceConfigWithOnlyAStartTypeChangesOnlyThat) {
  SC_HANDLE svc = Create("ZTestChange", SERVICE_AUTO_START, {"RpcSs"});
  ASSERT_TRUE(ChangeServiceConfig2(svc, SERVICE_DESCRIPTION{"Something to keep"}));
  auto before = Values("ZTestChange");
  ASSERT_TRUE(ChangeServiceConfig(svc, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, std::nullopt,
                                  std::nullopt, nullptr, std::nullopt, std::nullopt, std::nullopt, std::string()))
      << GetLastError();
  auto after = Values("ZTestChange");
  ASSERT_EQ(after.size(), before.size());
  for (auto& [name, data] : before) {
    if (name == "Start") EXPECT_EQ(after[name], (std::vector<BYTE>{4, 0, 0, 0}));
    else EXPECT_EQ(after[name], data) << name;
  }
  QUERY_SERVICE_CONFIG cfg;
  DWORD need = 0;
  ASSERT_TRUE(QueryServiceConfig(svc, &cfg, 8192, &need));
  EXPECT_EQ(cfg.dwStartType, SERVICE_DISABLED);
  EXPECT_EQ(cfg.lpDependencies, std::vector<std::string>{"RpcSs"});
  EXPECT_EQ(cfg.lpServiceStartName, "LocalSystem");
  // A buffer one byte short is refused with the size it needs.
  SetLastError(kSentinel);
  EXPECT_FALSE(QueryServiceConfig(svc, &cfg, need - 1, &need));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  CloseServiceHandle(svc);
}

TEST_F(ServiceManagerTest, DelayedStartRoundTripsAndFailureCommandNeedsAnAdministrator) {
  if (zelvo::test::ChildRole() != "user") {
    SC_HANDLE svc = Create("ZTestDelayed", SERVICE_AUTO_START);
    SERVICE_DELAYED_AUTO_START_INFO info;
    ASSERT_TRUE(QueryServiceConfig2(svc, &info));
    EXPECT_FALSE(info.fDelayedAutostart);
    ASSERT_TRUE(ChangeServiceConfig2(svc, SERVICE_DELAYED_AUTO_START_INFO{TRUE}));
    ASSERT_TRUE(QueryServiceConfig2(svc, &info));
    EXPECT_TRUE(info.fDelayedAutostart);
    EXPECT_EQ(RegGetDword(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\ZTestDelayed", "DelayedAutostart"), 1u);

    SERVICE_FAILURE_ACTIONS fa;
    fa.dwResetPeriod = 86400;
    fa.lpCommand = "C:\\Windows\\notepad.exe";
    fa.lpsaActions = std::vector<SC_ACTION>{{SC_ACTION_RESTART, 60000}, {SC_ACTION_RUN_COMMAND, 1000}};
    ASSERT_TRUE(ChangeServiceConfig2(svc, fa)) << GetLastError();
    SERVICE_FAILURE_ACTIONS read;
    ASSERT_TRUE(QueryServiceConfig2(svc, &read));
    EXPECT_EQ(read.dwResetPeriod, 86400u);
    EXPECT_EQ(read.lpCommand, "C:\\Windows\\notepad.exe");
    ASSERT_EQ(read.lpsaActions->size(), 2u);
    EXPECT_EQ((*read.lpsaActions)[1].Type, SC_ACTION_RUN_COMMAND);
    // An empty action list removes them all.
    ASSERT_TRUE(ChangeServiceConfig2(svc, SERVICE_FAILURE_ACTIONS{0, std::nullopt, std::nullopt, std::vector<SC_ACTION>{}}));
    ASSERT_TRUE(QueryServiceConfig2(svc, &read));
    EXPECT_TRUE(read.lpsaActions->empty());

    // Interactive users may change this service's configuration, but not name a failure command.
    std::vector<BYTE> sd;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptor(
        "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCDCLCRC;;;IU)", SDDL_REVISION_1, &sd));
    ASSERT_TRUE(SetServiceObjectSecurity(svc, 0x4, sd));
    CloseServiceHandle(svc);
    EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "user"), 0);
    return;
  }
  ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
  SC_HANDLE scm = OpenSCManager("", "", SC_MANAGER_CONNECT);
  SC_HANDLE h = OpenService(scm, "ZTestDelayed", SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG);
  ASSERT_NE(h, nullptr) << GetLastError();
  SERVICE_FAILURE_ACTIONS evil;
  evil.lpCommand = "C:\\Users\\Public\\evil.exe";
  SetLastError(kSentinel);
  EXPECT_FALSE(ChangeServiceConfig2(h, evil));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseServiceHandle(h);
  CloseServiceHandle(scm);
}

TEST_F(ServiceManagerTest, EmulatedServicesPassThroughPendingStatesHonouringDependencies) {
  SC_HANDLE base = Create("ZTestBase");
  SC_HANDLE top = Create("ZTestTop", SERVICE_DEMAND_START, {"ZTestBase"});
  SERVICE_STATUS st;
  ASSERT_TRUE(QueryServiceStatus(top, &st));
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(st.dwWin32ExitCode, ERROR_SERVICE_NEVER_STARTED);
  SetLastError(kSentinel);
  EXPECT_FALSE(ControlService(top, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);

  auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(StartService(top)) << GetLastError();
  DWORD first = State(top);
  // The dependency and then the service each stay pending for a while; only a machine too busy
  // to ask within that time may find the service running already.
  if (std::chrono::steady_clock::now() - asked < std::chrono::milliseconds(svcrt::kEmulatedPendingMs))
    EXPECT_EQ(first, SERVICE_START_PENDING);
  else
    EXPECT_TRUE(first == SERVICE_START_PENDING || first == SERVICE_RUNNING) << first;
  EXPECT_EQ(WaitFor(top, SERVICE_RUNNING), SERVICE_RUNNING);
  EXPECT_EQ(State(base), SERVICE_RUNNING);  // started as a dependency
  SetLastError(kSentinel);
  EXPECT_FALSE(StartService(top));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

  std::vector<ENUM_SERVICE_STATUS> deps;
  DWORD need = 0, count = 0;
  ASSERT_TRUE(EnumDependentServices(base, SERVICE_ACTIVE, 4096, &deps, &need, &count));
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(deps[0].lpServiceName, "ZTestTop");

  SetLastError(kSentinel);
  EXPECT_FALSE(ControlService(base, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(GetLastError(), ERROR_DEPENDENT_SERVICES_RUNNING);
  ASSERT_TRUE(ControlService(top, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOP_PENDING);
  EXPECT_EQ(WaitFor(top, SERVICE_STOPPED), SERVICE_STOPPED);
  ASSERT_TRUE(ControlService(base, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  EXPECT_EQ(WaitFor(base, SERVICE_STOPPED), SERVICE_STOPPED);
  ASSERT_TRUE(QueryServiceStatus(base, &st));
  EXPECT_EQ(st.dwWin32ExitCode, 0u);
  CloseServiceHandle(top);
  CloseServiceHandle(base);
}

// The machine's settings say how long an emulated service takes to stop: at once, or never (it
// stays stop-pending and refuses further controls).
TEST_F(ServiceManagerTest, AnEmulatedServicesStopTimeIsAMachineSetting) {
  const std::string key = "SOFTWARE\\Zelvo\\Machine\\Services\\ZTestStop";
  SC_HANDLE h = Create("ZTestStop");
  SERVICE_STATUS st;
  ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, key, "StopTimeMs", 0, KEY_WOW64_64KEY), 0);
  ASSERT_TRUE(StartService(h)) << GetLastError();
  ASSERT_EQ(WaitFor(h, SERVICE_RUNNING), SERVICE_RUNNING);
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  EXPECT_EQ(State(h), SERVICE_STOPPED);  // no waiting at all

  ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, key, "StopTimeMs", 0xFFFFFFFFu, KEY_WOW64_64KEY), 0);
  ASSERT_TRUE(StartService(h)) << GetLastError();
  ASSERT_EQ(WaitFor(h, SERVICE_RUNNING), SERVICE_RUNNING);
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  // Longer than any stop the machine would otherwise take.
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * svcrt::kEmulatedPendingMs));
  EXPECT_EQ(State(h), SERVICE_STOP_PENDING);
  SetLastError(kSentinel);
  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  CloseServiceHandle(h);
}

TEST_F(ServiceManagerTest, StartingAServiceWhoseDependencyIsDisabledFails1068) {
  SC_HANDLE dep = Create("ZTestOff", SERVICE_DISABLED);
  SC_HANDLE svc = Create("ZTestNeedsOff", SERVICE_DEMAND_START, {"ZTestOff"});
  SetLastError(kSentinel);
  EXPECT_FALSE(StartService(svc));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DEPENDENCY_FAIL);
  EXPECT_EQ(State(svc), SERVICE_STOPPED);
  SetLastError(kSentinel);
  EXPECT_FALSE(StartService(dep));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DISABLED);
  CloseServiceHandle(svc);
  CloseServiceHandle(dep);
}

TEST_F(ServiceManagerTest, EnumServicesStatusExWithASmallBufferResumesToTheFullList) {
  std::vector<ENUM_SERVICE_STATUS_PROCESS> all;
  DWORD need = 0, count = 0, resume = 0;
  ASSERT_TRUE(EnumServicesStatusEx(scm_, SC_ENUM_PROCESS_INFO, SERVICE_TYPE_ALL, SERVICE_STATE_ALL, 1u << 20, &all,
                                   &need, &count, &resume))
      << GetLastError();
  ASSERT_GE(all.size(), 100u);  // the default machine's services

  std::vector<std::string> paged;
  resume = 0;
  int calls = 0;
  for (;;) {
    std::vector<ENUM_SERVICE_STATUS_PROCESS> part;
    SetLastError(kSentinel);
    BOOL ok = EnumServicesStatusEx(scm_, SC_ENUM_PROCESS_INFO, SERVICE_TYPE_ALL, SERVICE_STATE_ALL, 2048, &part, &need,
                                   &count, &resume);
    ++calls;
    ASSERT_EQ(count, part.size());
    for (auto& e : part) paged.push_back(e.lpServiceName);
    if (ok) break;
    ASSERT_EQ(GetLastError(), ERROR_MORE_DATA);
    ASSERT_NE(resume, 0u);
    ASSERT_GT(need, 0u);
  }
  EXPECT_GT(calls, 2);
  ASSERT_EQ(paged.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(paged[i], all[i].lpServiceName);

  // Nothing fits: the size of everything, nothing returned.
  resume = 0;
  SetLastError(kSentinel);
  EXPECT_FALSE(EnumServicesStatusEx(scm_, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, 0, nullptr, &need,
                                    &count, &resume));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(count, 0u);
  SetLastError(kSentinel);
  EXPECT_FALSE(EnumServicesStatusEx(scm_, SC_ENUM_PROCESS_INFO, 0x40, SERVICE_STATE_ALL, 0, nullptr, &need, &count,
                                    &resume));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// A walk's later pages come from the list its first page saw; the next walk, and every open, see
// a service that came or went meanwhile, whether through the manager or by its key alone (as
// another process's registry write would), under the key's own spelling.
TEST_F(ServiceManagerTest, AWalkKeepsItsFirstPagesListWhileTheNextSeesServicesComeAndGo) {
  auto walk = [&](DWORD buffer, const std::function<void()>& afterFirstPage) {
    std::vector<std::string> names;
    DWORD need = 0, count = 0, resume = 0;
    for (bool first = true;; first = false) {
      std::vector<ENUM_SERVICE_STATUS> part;
      const BOOL ok = EnumServicesStatus(scm_, SERVICE_WIN32, SERVICE_STATE_ALL, buffer, &part, &need, &count, &resume);
      for (const auto& e : part) names.push_back(e.lpServiceName);
      if (ok) break;
      EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
      if (first && afterFirstPage) afterFirstPage();
    }
    return names;
  };
  auto has = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  const std::vector<std::string> before = walk(1u << 20, nullptr);
  ASSERT_GE(before.size(), 50u);

  SC_HANDLE added = nullptr;
  EXPECT_EQ(walk(2048, [&] { added = Create("ZTestAdded"); }), before) << "a service added between pages";
  ASSERT_NE(added, nullptr);
  EXPECT_TRUE(has(walk(2048, nullptr), "ZTestAdded"));

  const std::string raw = "SYSTEM\\CurrentControlSet\\Services\\zTestByKey";
  ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, raw, "Type", SERVICE_WIN32_OWN_PROCESS), ERROR_SUCCESS);
  ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, raw, "Start", SERVICE_DEMAND_START), ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, raw, "ImagePath", "C:\\Windows\\System32\\bykey.exe"), ERROR_SUCCESS);
  EXPECT_TRUE(has(walk(1u << 20, nullptr), "zTestByKey"));
  SC_HANDLE byKey = OpenService(scm_, "ZTESTBYKEY", SERVICE_QUERY_CONFIG);
  ASSERT_NE(byKey, nullptr) << GetLastError();
  std::string name;
  DWORD cch = 256;
  ASSERT_TRUE(GetServiceKeyName(scm_, "ZTESTBYKEY", &name, &cch)) << GetLastError();
  EXPECT_EQ(name, "zTestByKey");
  CloseServiceHandle(byKey);

  ASSERT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, raw), ERROR_SUCCESS);
  SetLastError(kSentinel);
  EXPECT_EQ(OpenService(scm_, "zTestByKey", SERVICE_QUERY_CONFIG), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_FALSE(has(walk(2048, nullptr), "zTestByKey"));
  ASSERT_TRUE(DeleteService(added)) << GetLastError();
  CloseServiceHandle(added);
}

TEST_F(ServiceManagerTest, CreateDeleteAndNames) {
  SC_HANDLE svc = Create("ZTestLife");
  SetLastError(kSentinel);
  EXPECT_EQ(CreateService(scm_, "ztestlife", "Other", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                          SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "C:\\x.exe"),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
  SetLastError(kSentinel);
  EXPECT_EQ(CreateService(scm_, "ZTestOther", "ZTestLife Display", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                          SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "C:\\x.exe"),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_DUPLICATE_SERVICE_NAME);
  SetLastError(kSentinel);
  EXPECT_EQ(CreateService(scm_, "ZTest\\Bad", "", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                          SERVICE_ERROR_NORMAL, "C:\\x.exe"),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);

  std::string text;
  DWORD cch = 5;
  SetLastError(kSentinel);
  EXPECT_FALSE(GetServiceDisplayName(scm_, "ZTESTLIFE", &text, &cch));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(cch, 17u);  // characters, without the terminator
  cch = 17;
  SetLastError(kSentinel);
  EXPECT_FALSE(GetServiceDisplayName(scm_, "ZTESTLIFE", &text, &cch));  // no room for the terminator
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  cch = 18;
  ASSERT_TRUE(GetServiceDisplayName(scm_, "ZTESTLIFE", &text, &cch));
  EXPECT_EQ(text, "ZTestLife Display");
  cch = 256;
  ASSERT_TRUE(GetServiceKeyName(scm_, "ztestlife display", &text, &cch));
  EXPECT_EQ(text, "ZTestLife");

  ASSERT_TRUE(StartService(svc));
  ASSERT_TRUE(DeleteService(svc));
  SetLastError(kSentinel);
  EXPECT_FALSE(DeleteService(svc));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  SetLastError(kSentinel);
  EXPECT_FALSE(ChangeServiceConfig(svc, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, std::nullopt,
                                   std::nullopt, nullptr, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  // Still there while it runs and while a handle is open.
  SC_HANDLE again = OpenService(scm_, "ZTestLife", SERVICE_QUERY_STATUS | SERVICE_STOP);
  ASSERT_NE(again, nullptr);
  CloseServiceHandle(svc);
  WaitFor(again, SERVICE_RUNNING);
  SERVICE_STATUS st;
  ASSERT_TRUE(ControlService(again, SERVICE_CONTROL_STOP, &st));
  WaitFor(again, SERVICE_STOPPED);
  CloseServiceHandle(again);
  SetLastError(kSentinel);
  EXPECT_EQ(OpenService(scm_, "ZTestLife", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

// What the manager read of the services is kept only while the registry holds the same: a
// display name another process wrote, one this process wrote, and one written inside a
// transaction not yet committed are each found from the next call on.
TEST_F(ServiceManagerTest, NamesFollowEveryChangeToTheServicesKeys) {
  const std::string key = "SYSTEM\\CurrentControlSet\\Services\\ZTestRenamed";
  if (zelvo::test::ChildRole() == "rename") {
    std::exit(RegSetString(HKEY_LOCAL_MACHINE, key, "DisplayName", "Renamed Elsewhere") == ERROR_SUCCESS ? 0 : 1);
  }
  CloseServiceHandle(Create("ZTestRenamed"));
  auto keyName = [&](const std::string& display) {
    std::string name;
    DWORD cch = 256;
    return GetServiceKeyName(scm_, display, &name, &cch) ? name : "";
  };
  auto displayName = [&] {
    std::string text;
    DWORD cch = 256;
    return GetServiceDisplayName(scm_, "ztestrenamed", &text, &cch) ? text : "";
  };
  ASSERT_EQ(keyName("ZTestRenamed Display"), "ZTestRenamed");
  ASSERT_EQ(displayName(), "ZTestRenamed Display");
  ASSERT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "rename"), 0);
  EXPECT_EQ(displayName(), "Renamed Elsewhere");
  EXPECT_EQ(keyName("Renamed Elsewhere"), "ZTestRenamed");
  EXPECT_EQ(keyName("ZTestRenamed Display"), "");
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, key, "DisplayName", "Renamed Here"), ERROR_SUCCESS);
  EXPECT_EQ(displayName(), "Renamed Here");
  EXPECT_EQ(keyName("Renamed Here"), "ZTestRenamed");
  // The registry's own transaction, rolled back: its write is seen inside it and gone after.
  EXPECT_NE(reg::RunInTransaction([&]() -> LONG {
              if (LONG rc = RegSetString(HKEY_LOCAL_MACHINE, key, "DisplayName", "Renamed Inside")) return rc;
              EXPECT_EQ(keyName("Renamed Inside"), "ZTestRenamed");
              EXPECT_EQ(displayName(), "Renamed Inside");
              return ERROR_CANCELLED;
            }),
            ERROR_SUCCESS);
  EXPECT_EQ(keyName("Renamed Inside"), "");
  EXPECT_EQ(keyName("Renamed Here"), "ZTestRenamed");
  EXPECT_EQ(displayName(), "Renamed Here");
}

TEST_F(ServiceManagerTest, DatabaseLockAndBootStatus) {
  SC_LOCK lock = LockServiceDatabase(scm_);
  ASSERT_NE(lock, nullptr) << GetLastError();
  SetLastError(kSentinel);
  EXPECT_EQ(LockServiceDatabase(scm_), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DATABASE_LOCKED);
  QUERY_SERVICE_LOCK_STATUS status;
  DWORD need = 0;
  SetLastError(kSentinel);
  EXPECT_FALSE(QueryServiceLockStatus(scm_, &status, 8, &need));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_TRUE(QueryServiceLockStatus(scm_, &status, need, &need));
  EXPECT_EQ(status.fIsLocked, 1u);
  EXPECT_EQ(status.lpLockOwner, "NT AUTHORITY\\SYSTEM");
  ASSERT_TRUE(UnlockServiceDatabase(lock));
  ASSERT_TRUE(QueryServiceLockStatus(scm_, &status, 1024, &need));
  EXPECT_EQ(status.fIsLocked, 0u);
  SetLastError(kSentinel);
  EXPECT_FALSE(UnlockServiceDatabase(lock));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_LOCK);

  EXPECT_TRUE(NotifyBootConfigStatus(TRUE));
  SetLastError(kSentinel);
  EXPECT_FALSE(NotifyBootConfigStatus(TRUE));
  EXPECT_EQ(GetLastError(), ERROR_BOOT_ALREADY_ACCEPTED);
}

// A descriptor as the manager has always stored it (Windows' self-relative layout: header, owner,
// group, then the DACL): O:SYG:SYD:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(D;;WP;;;IU)(A;;0x1ff;;;S-1-5-21-1-2-3-1001).
const std::vector<BYTE> kStoredDescriptor = {
    0x01, 0x00, 0x04, 0x80, 0x14, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00,
    0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x12, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x05, 0x12, 0x00, 0x00, 0x00, 0x02, 0x00, 0x54, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x14, 0x00, 0xFD, 0x01, 0x02, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x12, 0x00, 0x00, 0x00,
    0x01, 0x00, 0x14, 0x00, 0x20, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x04, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x24, 0x00, 0xFF, 0x01, 0x00, 0x00, 0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05,
    0x15, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0xE9, 0x03,
    0x00, 0x00};

TEST_F(ServiceManagerTest, AStoredDescriptorReadsAndRulesTheService) {
  constexpr const char* kStoredKey = "SYSTEM\\CurrentControlSet\\Services\\ZTestStored\\Security";
  CloseServiceHandle(Create("ZTestStored"));
  RegKey sec;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, kStoredKey, 0, KEY_ALL_ACCESS, sec.put()), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueEx(sec.get(), "Security", REG_BINARY, kStoredDescriptor.data(), DWORD(kStoredDescriptor.size())),
            ERROR_SUCCESS);
  // LocalSystem is granted what its entry and ownership give, and no more.
  SetLastError(kSentinel);
  EXPECT_EQ(OpenService(scm_, "ZTestStored", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  SC_HANDLE svc = OpenService(scm_, "ZTestStored", READ_CONTROL | WRITE_DAC | SERVICE_START);
  ASSERT_NE(svc, nullptr) << GetLastError();
  std::vector<BYTE> read;
  ASSERT_TRUE(QueryServiceObjectSecurity(svc, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &read));
  std::string text;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptor(read, SDDL_REVISION_1, 0xF, &text));
  EXPECT_EQ(text, "O:SYD:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(D;;WP;;;IU)(A;;CCDCLCSWRPWPDTLOCR;;;S-1-5-21-1-2-3-1001)");

  // Writing the DACL back leaves a value the same rules read, and the owner and group stay.
  ASSERT_TRUE(SetServiceObjectSecurity(svc, DACL_SECURITY_INFORMATION, read));
  CloseServiceHandle(svc);
  auto stored = RegGetBinary(HKEY_LOCAL_MACHINE, kStoredKey, "Security");
  ASSERT_TRUE(stored);
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptor(*stored, SDDL_REVISION_1, 0xF, &text));
  EXPECT_EQ(text, "O:SYG:SYD:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(D;;WP;;;IU)(A;;CCDCLCSWRPWPDTLOCR;;;S-1-5-21-1-2-3-1001)");
}

TEST_F(ServiceManagerTest, RightsOfSystemAnAdministratorAndAStandardUser) {
  constexpr unsigned kSudoMember = 1, kStandard = 65534;
  security_detail::SetSudoMembersForTest(std::vector<unsigned>{kSudoMember});
  svcdb::ServiceConfig stored;
  stored.security = kStoredDescriptor;
  struct Row {
    const char* what;
    std::vector<BYTE> descriptor;
    const GENERIC_MAPPING* mapping;
    unsigned uid;
    ACCESS_MASK desired;
    std::optional<ACCESS_MASK> granted;
  } const rows[] = {
      {"service", svcsec::ServiceDescriptor({}), &svcsec::ServiceMapping(), 0, MAXIMUM_ALLOWED, SERVICE_ALL_ACCESS},
      {"service", svcsec::ServiceDescriptor({}), &svcsec::ServiceMapping(), kSudoMember, MAXIMUM_ALLOWED, 0x2018D},
      {"service", svcsec::ServiceDescriptor({}), &svcsec::ServiceMapping(), kSudoMember, SERVICE_START, std::nullopt},
      {"service", svcsec::ServiceDescriptor({}), &svcsec::ServiceMapping(), kStandard, MAXIMUM_ALLOWED, 0x2018D},
      {"service", svcsec::ServiceDescriptor({}), &svcsec::ServiceMapping(), kStandard, GENERIC_READ, 0x2008D},
      {"service", svcsec::ServiceDescriptor({}), &svcsec::ServiceMapping(), kStandard, GENERIC_WRITE, std::nullopt},
      {"manager", svcsec::ManagerDescriptor(), &svcsec::ManagerMapping(), 0, MAXIMUM_ALLOWED, SC_MANAGER_ALL_ACCESS},
      {"manager", svcsec::ManagerDescriptor(), &svcsec::ManagerMapping(), kSudoMember, MAXIMUM_ALLOWED, 0x20015},
      {"manager", svcsec::ManagerDescriptor(), &svcsec::ManagerMapping(), kStandard, GENERIC_READ, 0x20014},
      {"manager", svcsec::ManagerDescriptor(), &svcsec::ManagerMapping(), kSudoMember, GENERIC_WRITE, std::nullopt},
      {"manager", svcsec::ManagerDescriptor(), &svcsec::ManagerMapping(), kStandard, SC_MANAGER_CONNECT, SC_MANAGER_CONNECT},
      {"stored", svcsec::ServiceDescriptor(stored), &svcsec::ServiceMapping(), 0, MAXIMUM_ALLOWED, 0x601FD},
      {"stored", svcsec::ServiceDescriptor(stored), &svcsec::ServiceMapping(), kStandard, MAXIMUM_ALLOWED, std::nullopt},
      // Asking for nothing is granted nothing, whoever asks.
      {"stored", svcsec::ServiceDescriptor(stored), &svcsec::ServiceMapping(), kStandard, 0, 0u},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(svcsec::CheckAccessForHostUser(r.uid, r.descriptor, r.desired, *r.mapping), r.granted)
        << r.what << " uid " << r.uid << " desired " << std::hex << r.desired;
  }
  security_detail::SetSudoMembersForTest(std::nullopt);
}

TEST_F(ServiceManagerTest, OpeningAndHandleErrors) {
  SetLastError(kSentinel);
  EXPECT_EQ(OpenSCManager("\\\\ELSEWHERE", "", SC_MANAGER_CONNECT), nullptr);
  EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
  SetLastError(kSentinel);
  EXPECT_EQ(OpenSCManager("", "NoSuchDatabase", SC_MANAGER_CONNECT), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_DATABASE_DOES_NOT_EXIST);
  SetLastError(kSentinel);
  EXPECT_EQ(OpenService(scm_, "NoSuchService", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  SC_HANDLE connectOnly = OpenSCManager(".", "ServicesActive", SC_MANAGER_CONNECT);
  ASSERT_NE(connectOnly, nullptr);
  SetLastError(kSentinel);
  EXPECT_EQ(LockServiceDatabase(connectOnly), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  SERVICE_STATUS st;
  SetLastError(kSentinel);
  EXPECT_FALSE(QueryServiceStatus(connectOnly, &st));  // a manager handle is no service handle
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  ASSERT_TRUE(CloseServiceHandle(connectOnly));
  SetLastError(kSentinel);
  EXPECT_FALSE(CloseServiceHandle(connectOnly));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  SC_HANDLE svc = Create("ZTestShut");
  SetLastError(kSentinel);
  EXPECT_FALSE(ControlService(svc, SERVICE_CONTROL_SHUTDOWN, &st));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseServiceHandle(svc);
}

}  // namespace

namespace {

// The default machine carries the usual services of its Windows, running as after a start.
TEST_F(ServiceManagerTest, DefaultVistaServices) {
  struct Row {
    const char* name;
    DWORD start;
    bool delayed;
    DWORD state;
  } rows[] = {
      {"SysMain", SERVICE_AUTO_START, false, SERVICE_RUNNING},
      {"WSearch", SERVICE_AUTO_START, true, SERVICE_RUNNING},
      {"RemoteRegistry", SERVICE_DEMAND_START, false, SERVICE_STOPPED},
      {"Mcx2Svc", SERVICE_DISABLED, false, SERVICE_STOPPED},
      // Their programs are not on a fresh machine, so they do not run.
      {"Zelvo.ProgramStatisticsSvc", SERVICE_AUTO_START, false, SERVICE_STOPPED},
      {"Zelvo.Defrag", SERVICE_AUTO_START, false, SERVICE_STOPPED},
  };
  for (const Row& r : rows) {
    SC_HANDLE h = OpenService(scm_, r.name, SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
    ASSERT_NE(h, nullptr) << r.name;
    QUERY_SERVICE_CONFIG cfg;
    DWORD need = 0;
    ASSERT_TRUE(QueryServiceConfig(h, &cfg, 8192, &need));
    EXPECT_EQ(cfg.dwStartType, r.start) << r.name;
    SERVICE_DELAYED_AUTO_START_INFO delayed;
    ASSERT_TRUE(QueryServiceConfig2(h, &delayed));
    EXPECT_EQ(delayed.fDelayedAutostart != FALSE, r.delayed) << r.name;
    EXPECT_EQ(State(h), r.state) << r.name;
    CloseServiceHandle(h);
  }
  SC_HANDLE rpc = OpenService(scm_, "RpcSs", SERVICE_STOP);
  SERVICE_STATUS st;
  SetLastError(kSentinel);
  EXPECT_FALSE(ControlService(rpc, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);
  CloseServiceHandle(rpc);
}

class XpServiceManagerTest : public zelvo::test::MachineTest {
 public:
  XpServiceManagerTest() : MachineTest({machine::WindowsVersion::XP, false}) {}
};

TEST_F(XpServiceManagerTest, XpMachineHasXpServicesAndNoDelayedStart) {
  SC_HANDLE scm = OpenSCManager("", "", SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr);
  SetLastError(kSentinel);
  EXPECT_EQ(OpenService(scm, "SysMain", SERVICE_QUERY_CONFIG), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  SC_HANDLE ci = OpenService(scm, "CiSvc", SERVICE_ALL_ACCESS);
  ASSERT_NE(ci, nullptr);
  SERVICE_DELAYED_AUTO_START_INFO delayed;
  SetLastError(kSentinel);
  EXPECT_FALSE(QueryServiceConfig2(ci, &delayed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_LEVEL);
  SC_HANDLE stats = OpenService(scm, "Zelvo.ProgramStatisticsSvc", SERVICE_QUERY_CONFIG);
  EXPECT_NE(stats, nullptr);
  CloseServiceHandle(stats);
  CloseServiceHandle(ci);
  CloseServiceHandle(scm);
}

}  // namespace
