// What a service's image is decides how it starts: Windows' own services are emulated, the
// suite's services run their program when it is there and do not start when it is missing.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/services/ServiceDatabase.h"
#include "Platform/services/Services.h"
#include "tools/testsupport/TestSupport.h"

extern char** environ;

using namespace win;
namespace fs = std::filesystem;

namespace {

constexpr const char* kStatistics = "Zelvo.ProgramStatisticsSvc";

enum class Placed { Nothing, OurProgram, OtherFile };

// Puts a file where the statistics service's ImagePath points, as the suite's set-up would.
void PlaceStatisticsImage(const fs::path& machine, Placed placed) {
  if (placed == Placed::Nothing) return;
  fs::path image = machine / "drive_c" / "Program Files" / "Zelvo Software" / "Zelvo Utilities" / "ZVProgSt.exe";
  fs::create_directories(image.parent_path());
  if (placed == Placed::OurProgram) {
    fs::copy_file(ZELVO_TEST_SERVICE_PATH, image, fs::copy_options::overwrite_existing);
  } else {
    std::ofstream(image) << "MZ not a program of this machine";
  }
}

SERVICE_STATUS_PROCESS StatusOf(SC_HANDLE h) {
  SERVICE_STATUS_PROCESS st;
  EXPECT_TRUE(QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, &st)) << GetLastError();
  return st;
}

SERVICE_STATUS_PROCESS WaitWhilePending(SC_HANDLE h) {
  SERVICE_STATUS_PROCESS st = StatusOf(h);
  for (int i = 0; i < 6000 && (st.dwCurrentState == SERVICE_START_PENDING || st.dwCurrentState == SERVICE_STOP_PENDING);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    st = StatusOf(h);
  }
  return st;
}

// Stops a service that really runs, and kills it should the stop not work, so no process stays.
void StopReal(SC_HANDLE h) {
  SERVICE_STATUS status;
  ControlService(h, SERVICE_CONTROL_STOP, &status);
  SERVICE_STATUS_PROCESS st = WaitWhilePending(h);
  if (st.dwCurrentState != SERVICE_STOPPED && st.dwProcessId) kill(pid_t(st.dwProcessId), SIGKILL);
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
}

TEST(ServiceImage, StartServiceFollowsWhatTheImageIs) {
  struct Row {
    const char* what;
    const char* service;
    const char* needs;  // when set, `service` is made in System32 and depends on this one
    Placed placed;
    DWORD error;
    DWORD state;
    bool process;
  } rows[] = {
      {"suite service, image missing", kStatistics, nullptr, Placed::Nothing, ERROR_FILE_NOT_FOUND, SERVICE_STOPPED,
       false},
      {"suite service, its program placed", kStatistics, nullptr, Placed::OurProgram, ERROR_SUCCESS, SERVICE_RUNNING,
       true},
      {"Windows service in svchost under System32", "RemoteRegistry", nullptr, Placed::Nothing, ERROR_SUCCESS,
       SERVICE_RUNNING, false},
      {"Windows service under Program Files", "WMPNetworkSvc", nullptr, Placed::Nothing, ERROR_SUCCESS,
       SERVICE_RUNNING, false},
      {"needs a suite service whose image is missing", "ZTestNeedsStats", kStatistics, Placed::Nothing,
       ERROR_SERVICE_DEPENDENCY_FAIL, SERVICE_STOPPED, false},
      {"needs a suite service whose program is there", "ZTestNeedsStats", kStatistics, Placed::OurProgram,
       ERROR_SUCCESS, SERVICE_RUNNING, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    zelvo::test::FreshMachine machine;
    PlaceStatisticsImage(machine.path(), r.placed);
    SC_HANDLE scm = OpenSCManager("", "", SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm, nullptr) << GetLastError();
    if (r.needs) {
      SC_HANDLE made = CreateService(scm, r.service, r.service, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "C:\\Windows\\System32\\ztest.exe", "",
                                     nullptr, {r.needs});
      ASSERT_NE(made, nullptr) << GetLastError();
      CloseServiceHandle(made);
    }
    SC_HANDLE svc = OpenService(scm, r.service, SERVICE_ALL_ACCESS);
    ASSERT_NE(svc, nullptr) << GetLastError();
    ASSERT_EQ(StatusOf(svc).dwCurrentState, SERVICE_STOPPED);
    SetLastError(0xDEADBEEF);
    BOOL started = StartService(svc);
    EXPECT_EQ(started ? DWORD(ERROR_SUCCESS) : GetLastError(), r.error);
    SERVICE_STATUS_PROCESS st = WaitWhilePending(svc);
    EXPECT_EQ(st.dwCurrentState, r.state);
    EXPECT_EQ(st.dwProcessId != 0, r.process);
    SC_HANDLE stats = OpenService(scm, kStatistics, SERVICE_ALL_ACCESS);
    SERVICE_STATUS_PROCESS statsNow = StatusOf(stats);
    if (r.placed == Placed::Nothing) {
      // Nothing was started for a service that cannot run, and nothing pretends to run it.
      EXPECT_EQ(statsNow.dwCurrentState, SERVICE_STOPPED);
    } else {
      EXPECT_EQ(statsNow.dwCurrentState, SERVICE_RUNNING);
      EXPECT_NE(statsNow.dwProcessId, 0u);
    }
    if (r.needs) {
      SERVICE_STATUS status;
      if (st.dwCurrentState == SERVICE_RUNNING) {
        EXPECT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &status)) << GetLastError();
      }
      WaitWhilePending(svc);
    }
    if (statsNow.dwProcessId) StopReal(stats);
    CloseServiceHandle(stats);
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);
  }
}

// A service that still runs serves what needs it, even when its program has gone since.
TEST(ServiceImage, ARunningServiceWhoseProgramWentStillServesItsDependents) {
  zelvo::test::FreshMachine machine;
  PlaceStatisticsImage(machine.path(), Placed::OurProgram);
  SC_HANDLE scm = OpenSCManager("", "", SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr) << GetLastError();
  SC_HANDLE stats = OpenService(scm, kStatistics, SERVICE_ALL_ACCESS);
  ASSERT_TRUE(StartService(stats)) << GetLastError();
  ASSERT_EQ(WaitWhilePending(stats).dwCurrentState, SERVICE_RUNNING);
  fs::remove(machine.path() / "drive_c" / "Program Files" / "Zelvo Software" / "Zelvo Utilities" / "ZVProgSt.exe");
  SC_HANDLE needs = CreateService(scm, "ZTestNeedsStats", "ZTestNeedsStats", SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                  "C:\\Windows\\System32\\ztest.exe", "", nullptr, {kStatistics});
  ASSERT_NE(needs, nullptr) << GetLastError();
  EXPECT_TRUE(StartService(needs)) << GetLastError();
  EXPECT_EQ(WaitWhilePending(needs).dwCurrentState, SERVICE_RUNNING);
  SERVICE_STATUS status;
  EXPECT_TRUE(ControlService(needs, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  WaitWhilePending(needs);
  StopReal(stats);
  SetLastError(0xDEADBEEF);
  EXPECT_FALSE(StartService(needs));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DEPENDENCY_FAIL);
  CloseServiceHandle(needs);
  CloseServiceHandle(stats);
  CloseServiceHandle(scm);
}

// After the machine's start an automatic service runs only where it is emulated: a missing image
// or a program of our own reads stopped, never running with no process.
TEST(ServiceImage, AutomaticSuiteServicesAfterTheMachinesStart) {
  struct Row {
    const char* what;
    machine::WindowsVersion version;
    bool is64Bit;
    Placed placed;
    DWORD state;
    DWORD exitCode;
  } rows[] = {
      {"Vista, image missing", machine::WindowsVersion::Vista, true, Placed::Nothing, SERVICE_STOPPED,
       ERROR_SERVICE_NEVER_STARTED},
      {"XP, image missing", machine::WindowsVersion::XP, false, Placed::Nothing, SERVICE_STOPPED,
       ERROR_SERVICE_NEVER_STARTED},
      {"Vista, its program placed", machine::WindowsVersion::Vista, true, Placed::OurProgram, SERVICE_STOPPED,
       ERROR_SERVICE_NEVER_STARTED},
      {"Vista, another file placed", machine::WindowsVersion::Vista, true, Placed::OtherFile, SERVICE_RUNNING,
       ERROR_SUCCESS},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    zelvo::test::FreshMachine machine({r.version, r.is64Bit});
    PlaceStatisticsImage(machine.path(), r.placed);
    SC_HANDLE scm = OpenSCManager("", "", SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm, nullptr) << GetLastError();
    for (const char* name : {kStatistics, "Zelvo.Defrag", "Spooler"}) {
      SCOPED_TRACE(name);
      SC_HANDLE h = OpenService(scm, name, SERVICE_QUERY_STATUS);
      ASSERT_NE(h, nullptr) << GetLastError();
      SERVICE_STATUS_PROCESS st = StatusOf(h);
      // The defragmentation service's image is never placed here; Spooler is Windows' own.
      std::string_view n = name;
      DWORD state = n == kStatistics ? r.state : n == "Spooler" ? SERVICE_RUNNING : SERVICE_STOPPED;
      EXPECT_EQ(st.dwCurrentState, state);
      EXPECT_EQ(st.dwProcessId, 0u);
      if (n == kStatistics) {
        EXPECT_EQ(st.dwWin32ExitCode, r.exitCode);
      }
      CloseServiceHandle(h);
    }
    CloseServiceHandle(scm);
  }
}

// Every service Windows brings on either version stays emulated; only the suite's two services
// depend on their program being there.
TEST(ServiceImage, DefaultServicesOfBothVersions) {
  for (auto [version, is64Bit] : {std::pair{machine::WindowsVersion::Vista, true}, {machine::WindowsVersion::XP, false}}) {
    zelvo::test::FreshMachine machine({version, is64Bit});
    svcdb::EnsureServiceSetForVersion();
    std::vector<svcdb::ServiceConfig> all = svcdb::LoadAllServices();
    ASSERT_GT(all.size(), 50u);
    int suite = 0;
    for (const svcdb::ServiceConfig& c : all) {
      bool ours = c.name.rfind("Zelvo.", 0) == 0;
      suite += ours;
      EXPECT_EQ(svcdb::ClassifyImage(c), ours ? svcdb::ImageKind::Missing : svcdb::ImageKind::Emulated)
          << c.name << ": " << c.imagePath;
    }
    EXPECT_EQ(suite, 2);
  }
}

// The image's own path decides, however ImagePath spells it.
TEST(ServiceImage, WhereTheImageIs) {
  zelvo::test::FreshMachine machine;
  fs::path folder = machine.path() / "drive_c" / "Program Files" / "Zelvo Software" / "Zelvo Utilities";
  fs::create_directories(folder);
  fs::copy_file(ZELVO_TEST_SERVICE_PATH, folder / "ZVProgSt.exe");
  std::ofstream(folder / "notes.txt") << "text";
  struct Row {
    const char* imagePath;
    DWORD type;
    svcdb::ImageKind kind;
  } rows[] = {
      {"%SystemRoot%\\system32\\svchost.exe -k netsvcs", SERVICE_WIN32_SHARE_PROCESS, svcdb::ImageKind::Emulated},
      {"C:\\WINDOWS\\System32\\nothere.exe", SERVICE_WIN32_OWN_PROCESS, svcdb::ImageKind::Emulated},
      {"\\SystemRoot\\System32\\nothere.exe", SERVICE_WIN32_OWN_PROCESS, svcdb::ImageKind::Emulated},
      {"nothere.exe /service", SERVICE_WIN32_OWN_PROCESS, svcdb::ImageKind::Emulated},
      {"system32\\drivers\\nothere.sys", SERVICE_KERNEL_DRIVER, svcdb::ImageKind::Emulated},
      {"\"C:\\Program Files (x86)\\Windows Defender\\nothere.exe\"", SERVICE_WIN32_OWN_PROCESS,
       svcdb::ImageKind::Emulated},
      // A way out of the Windows folder is not in it.
      {"C:\\Windows\\..\\Program Files\\nothere.exe", SERVICE_WIN32_OWN_PROCESS, svcdb::ImageKind::Missing},
      {"C:\\WindowsApps\\nothere.exe", SERVICE_WIN32_OWN_PROCESS, svcdb::ImageKind::Missing},
      {"\"C:\\Program Files\\Zelvo Software\\Zelvo Utilities\\nothere.exe\" /run", SERVICE_WIN32_OWN_PROCESS,
       svcdb::ImageKind::Missing},
      // Unquoted, the command line ends the image at the first space.
      {"C:\\Program Files\\Zelvo Software\\Zelvo Utilities\\ZVProgSt.exe", SERVICE_WIN32_OWN_PROCESS,
       svcdb::ImageKind::Missing},
      {"\"C:\\Program Files\\Zelvo Software\\Zelvo Utilities\\ZVProgSt.exe\"", SERVICE_WIN32_OWN_PROCESS,
       svcdb::ImageKind::Real},
      {"\"%ProgramFiles%\\zelvo software\\zelvo utilities\\zvprogst.exe\" /x", SERVICE_WIN32_OWN_PROCESS,
       svcdb::ImageKind::Real},
      {"\"C:\\Program Files\\Zelvo Software\\Zelvo Utilities\\notes.txt\"", SERVICE_WIN32_OWN_PROCESS,
       svcdb::ImageKind::Emulated},
      {"\"C:\\Program Files\\Zelvo Software\\Zelvo Utilities\"", SERVICE_WIN32_OWN_PROCESS, svcdb::ImageKind::Missing},
      {"Q:\\nothere.exe", SERVICE_WIN32_OWN_PROCESS, svcdb::ImageKind::Missing},
      {"\\\\server\\share\\nothere.exe", SERVICE_WIN32_OWN_PROCESS, svcdb::ImageKind::Missing},
      {"", SERVICE_WIN32_OWN_PROCESS, svcdb::ImageKind::Missing},
  };
  for (const Row& r : rows) {
    svcdb::ServiceConfig c;
    c.name = "ZTestImage";
    c.type = r.type;
    c.imagePath = r.imagePath;
    EXPECT_EQ(svcdb::ClassifyImage(c), r.kind) << r.imagePath;
  }
}

// The machine's programs explain themselves when asked, and only then.
TEST(ServiceImage, MachineProgramsAnswerHelp) {
  struct Row {
    const char* program;
    const char* arg;
    int exitCode;
    const char* inOutput;
  } rows[] = {
      {ZELVO_SERVICE_MONITOR_PATH, "--help", 0, "Usage: zelvo-service-monitor <service name> <ready fd>"},
      {ZELVO_SERVICE_MONITOR_PATH, "/?", 0, "Usage: zelvo-service-monitor <service name> <ready fd>"},
      {ZELVO_EVENTLOG_WRITER_PATH, "--help", 0, "Usage: zelvo-eventlog-writer <machine folder> <ready fd>"},
      {ZELVO_EVENTLOG_WRITER_PATH, "/?", 0, "Usage: zelvo-eventlog-writer <machine folder> <ready fd>"},
      {ZELVO_SERVICE_MONITOR_PATH, nullptr, 2, ""},
      {ZELVO_EVENTLOG_WRITER_PATH, nullptr, 2, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.program) + " " + (r.arg ? r.arg : ""));
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string program = r.program, arg = r.arg ? r.arg : "";
    char* argv[] = {program.data(), r.arg ? arg.data() : nullptr, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), r.exitCode);
    EXPECT_NE(text.find(r.inOutput), std::string::npos) << text;
    if (r.exitCode == 0) {
      EXPECT_NE(text.find("The machine starts it"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, "");  // the usage of a wrong call goes to the error stream
    }
  }
}

}  // namespace
