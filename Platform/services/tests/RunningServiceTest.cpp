// A service program of ours under the manager: it really runs, gets controls, power and volume
// events, and the manager records how it ended.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/core/MachineFolder.h"
#include "Platform/core/MachineProgram.h"
#include "Platform/core/Paths.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/services/ServiceChannel.h"
#include "Platform/services/ServiceEvents.h"
#include "Platform/services/ServiceStatusStore.h"
#include "Platform/services/Services.h"
#include "tools/testsupport/LockHolder.h"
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
    for (int i = 0; i < 6000; ++i) {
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
    for (int i = 0; i < 6000; ++i) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Every live process of this test's service program (its log is this machine's own).
  std::vector<pid_t> ServiceProcesses() {
    std::vector<pid_t> found;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string const pid = e.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(e.path() / "cmdline", std::ios::binary);
      std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (cmdline.find(log_) != std::string::npos && svcstate::ProcessStartTime(DWORD(std::stoul(pid))) != 0)
        found.push_back(pid_t(std::stoul(pid)));
    }
    return found;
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

// The system's shutdown: a service of ours hears SERVICE_CONTROL_SHUTDOWN and stops, and the
// emulated services that ran since the machine's start read stopped.
TEST_F(RunningServiceTest, AShutdownReachesRunningServicesAndStopsEmulatedOnes) {
  CreateTestService();
  ASSERT_TRUE(StartService(svc_)) << GetLastError();
  ASSERT_EQ(WaitFor(SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
  SC_HANDLE emulated = OpenService(scm_, "CryptSvc", SERVICE_QUERY_STATUS);
  ASSERT_NE(emulated, nullptr) << GetLastError();
  SERVICE_STATUS status;
  ASSERT_TRUE(QueryServiceStatus(emulated, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);

  ASSERT_EQ(machine::ShutdownServices(), ERROR_SUCCESS);
  EXPECT_TRUE(WaitForLog("control 5 0\n")) << Log();
  EXPECT_EQ(WaitFor(SERVICE_STOPPED).dwCurrentState, SERVICE_STOPPED);
  ASSERT_TRUE(QueryServiceStatus(emulated, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  CloseServiceHandle(emulated);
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

// The service process ends with its monitor, whatever kills the monitor: no service runs on out of
// the manager's control, it reads stopped as a killed service does, and a new start runs it once.
TEST_F(RunningServiceTest, AKilledMonitorTakesItsServiceAlongAndANewStartRunsOneInstance) {
  CreateTestService();
  ASSERT_TRUE(StartService(svc_)) << GetLastError();
  SERVICE_STATUS_PROCESS st = WaitFor(SERVICE_RUNNING);
  ASSERT_EQ(st.dwCurrentState, SERVICE_RUNNING);
  DWORD const service = st.dwProcessId;
  ULONGLONG const serviceStart = svcstate::ProcessStartTime(service);
  svcstate::Snapshot s = svcstate::Read();
  ASSERT_TRUE(s.records.count("ZelvoTestService"));
  DWORD const monitor = s.records["ZelvoTestService"].monitorPid;
  ASSERT_NE(monitor, 0u);
  ASSERT_EQ(kill(pid_t(monitor), SIGKILL), 0);
  bool ended = false;
  for (int i = 0; i < 6000 && !ended; ++i) {
    ended = svcstate::ProcessStartTime(service) != serviceStart;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended) << "the service process outlived its monitor";
  st = Status();
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(st.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
  EXPECT_EQ(st.dwProcessId, 0u);

  ASSERT_TRUE(StartService(svc_)) << GetLastError();
  st = WaitFor(SERVICE_RUNNING);
  ASSERT_EQ(st.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(ServiceProcesses().size(), 1u);
  SERVICE_STATUS status;
  ASSERT_TRUE(ControlService(svc_, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  EXPECT_EQ(WaitFor(SERVICE_STOPPED).dwWin32ExitCode, 0u);
}

// A program may go on cleaning up after its service has reported stopped, and the service may be
// started again meanwhile. The old process's late end leaves the record naming the new monitor,
// which still hears the machine's events and stops the service; a monitor started beside it by
// hand takes nothing over either.
TEST_F(RunningServiceTest, AnOldProcessEndingAfterANewStartLeavesTheNewOneInCharge) {
  std::string const release = (MachinePath() / "release").string();
  // Nothing is left running after a failed check, not even a process the manager lost track of.
  using Self = std::remove_pointer_t<decltype(this)>;
  struct Cleanup {
    Self* test;
    ~Cleanup() {
      for (pid_t p : test->ServiceProcesses()) kill(p, SIGKILL);
    }
  } const cleanup{this};
  CreateTestService("--linger \"" + release + "\"");
  ASSERT_TRUE(StartService(svc_)) << GetLastError();
  ASSERT_EQ(WaitFor(SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
  DWORD const oldMonitor = svcstate::Read().records["ZelvoTestService"].monitorPid;
  ULONGLONG const oldMonitorStart = svcstate::ProcessStartTime(oldMonitor);
  ASSERT_NE(oldMonitorStart, 0u);
  SERVICE_STATUS status;
  ASSERT_TRUE(ControlService(svc_, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  ASSERT_EQ(WaitFor(SERVICE_STOPPED).dwCurrentState, SERVICE_STOPPED);
  ASSERT_TRUE(WaitForLog("lingering"));

  ASSERT_TRUE(StartService(svc_)) << GetLastError();
  SERVICE_STATUS_PROCESS const st = WaitFor(SERVICE_RUNNING);
  ASSERT_EQ(st.dwCurrentState, SERVICE_RUNNING);
  svcstate::Record const started = svcstate::Read().records["ZelvoTestService"];
  ASSERT_NE(started.monitorPid, oldMonitor);
  EXPECT_EQ(machine::StartMachineProgram({ZELVO_SERVICE_MONITOR_PATH, "ZelvoTestService", "3"}, 60000),
            ERROR_SERVICE_ALREADY_RUNNING);

  std::ofstream(release).close();
  bool ended = false;
  for (int i = 0; i < 6000 && !ended; ++i) {
    ended = svcstate::ProcessStartTime(oldMonitor) != oldMonitorStart;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(ended) << "the old monitor did not end";
  svcstate::Record const after = svcstate::Read().records["ZelvoTestService"];
  EXPECT_EQ(after.state, SERVICE_RUNNING);
  EXPECT_EQ(after.monitorPid, started.monitorPid);
  EXPECT_EQ(after.pid, started.pid);
  EXPECT_EQ(after.socket, started.socket);
  EXPECT_EQ(Status().dwProcessId, st.dwProcessId);

  ASSERT_EQ(machine::BroadcastPowerEvent(PBT_APMSUSPEND), ERROR_SUCCESS);
  EXPECT_NE(Log().find("control 13 4\n"), std::string::npos) << Log();
  ASSERT_TRUE(ControlService(svc_, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  SERVICE_STATUS_PROCESS const stopped = WaitFor(SERVICE_STOPPED);
  EXPECT_EQ(stopped.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
}

// The "user" child's part: 0 when a standard user may interrogate the running service but its
// stop sent straight to the monitor is refused. It releases what it opened before it answers, so
// that the child's exit leaves nothing the leak check could rightly report.
int InterrogateAndStopAsStandardUser() {
  zelvo::test::DropToStandardUser();
  SC_HANDLE scm = OpenSCManager("", "", SC_MANAGER_CONNECT);
  SC_HANDLE svc = scm ? OpenService(scm, "ZelvoTestService", SERVICE_INTERROGATE) : nullptr;
  SERVICE_STATUS status;
  bool const running = svc && ControlService(svc, SERVICE_CONTROL_INTERROGATE, &status) &&
                       status.dwCurrentState == SERVICE_RUNNING;
  if (svc) CloseServiceHandle(svc);
  if (scm) CloseServiceHandle(scm);
  if (!running) return 1;
  int fd = svcipc::Connect(svcstate::Read().records["ZelvoTestService"].socket);
  if (fd < 0) return 2;
  bool const sent = svcipc::Send(fd, svcipc::Message{svcipc::kControl, {SERVICE_CONTROL_STOP, 0}, {}});
  auto reply = sent ? svcipc::Receive(fd, 30000) : std::nullopt;
  close(fd);
  if (!sent) return 2;
  return reply && reply->type == svcipc::kResult && !reply->nums.empty() && reply->nums[0] == ERROR_ACCESS_DENIED ? 0
                                                                                                                : 3;
}

// Every account reaches a running service's monitor, which answers each by its own rights: a
// standard user may interrogate the service, but a stop it sends straight to the socket is refused.
TEST_F(RunningServiceTest, AnotherAccountReachesTheMonitorAndGetsOnlyItsRights) {
  if (zelvo::test::ChildRole() == "user") std::exit(InterrogateAndStopAsStandardUser());
  CreateTestService();
  ASSERT_TRUE(StartService(svc_)) << GetLastError();
  ASSERT_EQ(WaitFor(SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "user"), 0);
  EXPECT_EQ(Status().dwCurrentState, SERVICE_RUNNING);
  SERVICE_STATUS status;
  ASSERT_TRUE(ControlService(svc_, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  EXPECT_EQ(WaitFor(SERVICE_STOPPED).dwWin32ExitCode, 0u);
}

// The abstract socket names a monitor once fell back to when the machine path did not fit a
// socket address, for the monitors about to start.
std::vector<std::string> OldAbstractNames(const std::filesystem::path& run, int count) {
  unsigned last = 0;
  std::ifstream("/proc/sys/kernel/ns_last_pid") >> last;
  std::vector<std::string> names;
  for (unsigned pid = last + 1; pid <= last + unsigned(count); ++pid) {
    std::string const path = (run / ("svc-" + std::to_string(pid) + ".sock")).string();
    names.push_back("zelvo-svc-" + std::to_string(pid) + "-" + std::to_string(std::hash<std::string>{}(path)));
  }
  return names;
}

// With a machine path too long for a socket address, a standard user who takes abstract names and
// plants files wherever it can does not keep root from starting a real service or get its
// controls: the monitor's socket is a file in a folder only root writes.
TEST_F(RunningServiceTest, AMachinePathTooLongForASocketAddressLeavesNoNameForAnotherAccount) {
  namespace fs = std::filesystem;
  if (zelvo::test::ChildRole() == "planter") {
    fs::path const run = machine::Folder() / "run";
    zelvo::test::DropToStandardUser();
    int planted = 0, files = 0;
    std::vector<int> keep;
    for (const std::string& name : OldAbstractNames(run, 400)) {
      int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path + 1, name.data(), std::min(name.size(), sizeof addr.sun_path - 2));
      socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(fd, 4) == 0) ++planted;
      keep.push_back(fd);
    }
    // Files where a socket could go: none of these folders is the user's to write.
    std::error_code ec;
    fs::create_directory(run / "svc", ec);
    for (const fs::path& p : {run / "svc-1.sock", run / "svc" / "1.sock", run / "svc" / "planted"})
      if (std::ofstream(p)) ++files;
    zelvo::test::ReportAndStay(files * 10000 + planted);
  }
  fs::path const machine = MachinePath() / std::string(120, 'm') / "machine";
  fs::create_directories(machine.parent_path());
  fs::permissions(machine.parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec);
  zelvo::test::CopyMachineFolder(zelvo::test::MachineTemplate(), machine);
  ASSERT_EQ(setenv("ZELVO_MACHINE", machine.c_str(), 1), 0);
  machine::ResetCaches();
  CloseServiceHandle(scm_);
  scm_ = OpenSCManager("", "", SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm_, nullptr);
  log_ = (machine / "service.log").string();
  CreateTestService();
  ASSERT_GT((machine / "run" / "svc" / "4194304.sock").string().size(), sizeof(sockaddr_un::sun_path));

  zelvo::test::StayingChild planter("planter");
  ASSERT_GE(planter.reported(), 0) << "the standard user's child did not report";
  EXPECT_GT(planter.reported() % 10000, 0) << "the user took no abstract name";
  EXPECT_EQ(planter.reported() / 10000, 0) << "the user planted files beside the monitors' sockets";
  ASSERT_TRUE(StartService(svc_)) << GetLastError();
  ASSERT_EQ(WaitFor(SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
  SERVICE_STATUS status;
  ASSERT_TRUE(ControlService(svc_, SERVICE_CONTROL_INTERROGATE, &status)) << GetLastError();
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);

  std::string const socket = svcstate::Read().records["ZelvoTestService"].socket;
  ASSERT_FALSE(socket.empty());
  EXPECT_EQ(fs::path(socket).parent_path(), machine / "run" / "svc");
  struct stat folder {}, file {};
  ASSERT_EQ(lstat(fs::path(socket).parent_path().c_str(), &folder), 0);
  ASSERT_EQ(lstat(socket.c_str(), &file), 0);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_uid, 0u);
  EXPECT_EQ(folder.st_mode & 07777, 0755u);
  EXPECT_TRUE(S_ISSOCK(file.st_mode));
  EXPECT_EQ(file.st_uid, 0u);

  ASSERT_TRUE(ControlService(svc_, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  EXPECT_EQ(WaitFor(SERVICE_STOPPED).dwWin32ExitCode, 0u);
  EXPECT_EQ(planter.Release(), 0);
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
