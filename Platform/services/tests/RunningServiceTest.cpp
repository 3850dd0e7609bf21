// A service program of ours under the manager: it really runs, gets controls, power and volume
// events, and the manager records how it ended.
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/core/Paths.h"
#include "Platform/services/ServiceEvents.h"
#include "Platform/services/Services.h"
#include "tools/testsupport/TestSupport.h"

extern char** environ;

using namespace win;

namespace {

class RunningServiceTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    log_ = (MachinePath() / "service.log").string();
    scm_ = OpenSCManager("", "", SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm_, nullptr);
  }
  void TearDown() override {
    // Leave no service process behind.
    SERVICE_STATUS_PROCESS st;
    if (svc_ && QueryServiceStatusEx(svc_, SC_STATUS_PROCESS_INFO, &st) && st.dwProcessId) kill(pid_t(st.dwProcessId), SIGKILL);
    if (svc_) CloseServiceHandle(svc_);
    CloseServiceHandle(scm_);
    MachineTest::TearDown();
  }

  void CreateTestService(const std::string& extra = "") {
    std::string image = "\"" + WinPathFromHostPath(ZELVO_TEST_SERVICE_PATH) + "\" --log \"" + log_ + "\" " + extra;
    svc_ = CreateService(scm_, "ZelvoTestService", "Zelvo Test Service", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                         SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image);
    ASSERT_NE(svc_, nullptr) << GetLastError();
  }

  SERVICE_STATUS_PROCESS Status() {
    SERVICE_STATUS_PROCESS st;
    EXPECT_TRUE(QueryServiceStatusEx(svc_, SC_STATUS_PROCESS_INFO, &st)) << GetLastError();
    return st;
  }

  SERVICE_STATUS_PROCESS WaitFor(DWORD state) {
    for (int i = 0; i < 1000; ++i) {
      SERVICE_STATUS_PROCESS st = Status();
      if (st.dwCurrentState == state) return st;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Status();
  }

  std::string Log() {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  bool WaitForLog(const std::string& text) {
    for (int i = 0; i < 1000; ++i) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string log_;
  SC_HANDLE scm_ = nullptr;
  SC_HANDLE svc_ = nullptr;
};

TEST_F(RunningServiceTest, RunsAnswersEventsAndStopsWithItsExitCode) {
  CreateTestService("--exit 42");
  ASSERT_TRUE(StartService(svc_, {"first", "second arg"})) << GetLastError();
  SERVICE_STATUS_PROCESS st = WaitFor(SERVICE_RUNNING);
  ASSERT_EQ(st.dwCurrentState, SERVICE_RUNNING);
  EXPECT_NE(st.dwProcessId, 0u);
  EXPECT_EQ(st.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_POWEREVENT);
  EXPECT_NE(Log().find("main ZelvoTestService first second arg"), std::string::npos) << Log();
  SetLastError(0xDEADBEEF);
  EXPECT_FALSE(StartService(svc_));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

  SERVICE_STATUS status;
  ASSERT_TRUE(ControlService(svc_, SERVICE_CONTROL_INTERROGATE, &status)) << GetLastError();
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  SetLastError(0xDEADBEEF);
  EXPECT_FALSE(ControlService(svc_, SERVICE_CONTROL_PAUSE, &status));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);

  ASSERT_EQ(machine::BroadcastPowerEvent(PBT_APMSUSPEND), ERROR_SUCCESS);
  ASSERT_EQ(machine::BroadcastPowerEvent(PBT_APMRESUMESUSPEND), ERROR_SUCCESS);
  ASSERT_EQ(machine::BroadcastVolumeEvent(DBT_DEVICEARRIVAL, "\\\\?\\STORAGE#Volume#1"), ERROR_SUCCESS);
  ASSERT_EQ(machine::BroadcastVolumeEvent(DBT_DEVICEREMOVECOMPLETE, "\\\\?\\STORAGE#Volume#1"), ERROR_SUCCESS);
  std::string log = Log();
  EXPECT_NE(log.find("control 4 0\ncontrol 13 4\ncontrol 13 7\ncontrol 11 32768 \\\\?\\STORAGE#Volume#1\n"
                     "control 11 32772 \\\\?\\STORAGE#Volume#1\n"),
            std::string::npos)
      << log;

  ASSERT_TRUE(ControlService(svc_, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  st = WaitFor(SERVICE_STOPPED);
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(st.dwWin32ExitCode, ERROR_SERVICE_SPECIFIC_ERROR);
  EXPECT_EQ(st.dwServiceSpecificExitCode, 42u);
  EXPECT_EQ(st.dwProcessId, 0u);
  EXPECT_TRUE(WaitForLog("dispatcher-returned"));
  SetLastError(0xDEADBEEF);
  EXPECT_FALSE(ControlService(svc_, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
}

TEST_F(RunningServiceTest, KillingItRecordsItStopped) {
  CreateTestService();
  ASSERT_TRUE(StartService(svc_)) << GetLastError();
  SERVICE_STATUS_PROCESS st = WaitFor(SERVICE_RUNNING);
  ASSERT_EQ(st.dwCurrentState, SERVICE_RUNNING);
  ASSERT_EQ(kill(pid_t(st.dwProcessId), SIGKILL), 0);
  st = WaitFor(SERVICE_STOPPED);
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(st.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
  // It can be started again.
  ASSERT_TRUE(StartService(svc_)) << GetLastError();
  EXPECT_EQ(WaitFor(SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
  SERVICE_STATUS status;
  ASSERT_TRUE(ControlService(svc_, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(WaitFor(SERVICE_STOPPED).dwWin32ExitCode, 0u);
}

int RunDirectly(const std::vector<std::string>& extraEnv, pid_t* child, const std::string& log) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string path = ZELVO_TEST_SERVICE_PATH, flag = "--log", logArg = log;
  std::vector<char*> argv = {path.data(), flag.data(), logArg.data(), nullptr};
  return posix_spawn(child, path.c_str(), nullptr, nullptr, argv.data(), envp.data());
}

TEST_F(RunningServiceTest, OutsideTheManagerOnlyForegroundModeRuns) {
  pid_t child = 0;
  ASSERT_EQ(RunDirectly({}, &child, log_), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 10);
  EXPECT_NE(Log().find("dispatcher-failed 1063"), std::string::npos);

  ASSERT_EQ(RunDirectly({"ZELVO_SERVICE_FOREGROUND=1"}, &child, log_), 0);
  ASSERT_TRUE(WaitForLog("running"));
  kill(child, SIGTERM);
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(Log().find("control 1 0\n"), std::string::npos) << Log();
  EXPECT_NE(Log().find("dispatcher-returned"), std::string::npos);
}

}  // namespace
