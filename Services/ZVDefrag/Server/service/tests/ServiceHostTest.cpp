// ZelvoDefragService's host: the starts it refuses, the controls it takes, a second copy, the
// order of its status reports, and a run under the machine's service manager with a client.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/core/WinError.h"
#include "Platform/kernel/Handles.h"
#include "Platform/services/Services.h"
#include "Services/ZVDefrag/Server/service/PipeServer.h"
#include "Services/ZVDefrag/Server/service/ServiceHost.h"
#include "Services/ZVDefrag/Server/service/tests/PipeTestClient.h"
#include "tools/testsupport/TestSupport.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace zvdefrag {
namespace {

using namespace zvdefrag::test;

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

std::string FileText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ServiceHostTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    if (getuid() != 0) GTEST_SKIP() << "needs root";
  }
  // The program copied where every account may run it (the build folder may be closed).
  std::string Program() {
    fs::path const dir = MachinePath() / "bin";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::path const copy = dir / "ZelvoDefragService";
    if (!fs::exists(copy)) fs::copy_file(ZELVO_DEFRAG_SERVICE_PATH, copy);
    return copy.string();
  }
  // Runs the program to its end; its exit code (-1 when it had to be killed), stderr in Err().
  int Run(bool foreground, unsigned uid) {
    std::string path = Program(), err = Err().string();
    std::vector<char*> argv{path.data(), nullptr};
    pid_t pid = fork();
    if (pid == 0) {
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (e < 0 || dup2(e, STDERR_FILENO) < 0) _exit(97);
      if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0))
        _exit(99);
      if (foreground) setenv("ZELVO_SERVICE_FOREGROUND", "1", 1);
      execve(path.c_str(), argv.data(), environ);
      _exit(98);
    }
    int status = 0;
    for (int i = 0; i < 600; ++i) {
      if (waitpid(pid, &status, WNOHANG) == pid) return ExitCode(status);
      std::this_thread::sleep_for(100ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  fs::path Err() const { return MachinePath() / "stderr"; }
};

TEST_F(ServiceHostTest, TheWrongStartIsRefused) {
  struct Row {
    const char* what;
    bool foreground;
    unsigned uid;
    int exitCode;
    const char* says;
  } const rows[] = {
      {"root outside the manager", false, 0, kExitBadEnvironment, "not started by the service manager (error 1063"},
      {"a standard user in the foreground", true, 65534, kExitNotLocalSystem, "runs only as LocalSystem"},
      {"a standard user outside the manager", false, 65534, kExitNotLocalSystem, "runs only as LocalSystem"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Run(row.foreground, row.uid), row.exitCode) << row.what;
    EXPECT_NE(FileText(Err()).find(row.says), std::string::npos) << row.what << ": " << FileText(Err());
  }
}

TEST_F(ServiceHostTest, ASecondCopyStopsWith1056) {
  auto server = CPipeServer::GetInstance(true);
  ASSERT_TRUE(server->Start()) << server->GetLastError();
  EXPECT_EQ(Run(true, 0), kExitAlreadyRunning);
  EXPECT_NE(FileText(Err()).find("error 1056"), std::string::npos) << FileText(Err());
  server->Stop();
}

TEST_F(ServiceHostTest, ControlsItDoesNotTakeAndAStopWithoutAServer) {
  for (win::DWORD control : {win::SERVICE_CONTROL_PAUSE, win::SERVICE_CONTROL_CONTINUE})
    EXPECT_EQ(ServiceCtrlHandlerEx(control, 0, nullptr, nullptr), win::ERROR_CALL_NOT_IMPLEMENTED) << control;
  ASSERT_EQ(CPipeServer::GetInstance(false), nullptr);
  EXPECT_EQ(ServiceCtrlHandlerEx(win::SERVICE_CONTROL_STOP, 0, nullptr, nullptr), win::ERROR_SERVICE_NOT_ACTIVE);
  EXPECT_EQ(ServiceCtrlHandlerEx(win::SERVICE_CONTROL_INTERROGATE, 0, nullptr, nullptr), 0u);
}

// The foreground dispatcher in this process, stopped by the handler as the manager would: stop
// pending is reported before the server stops, and stopped is the last report.
TEST_F(ServiceHostTest, StopIsPendingFirstAndStoppedLast) {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<win::DWORD> states;
  SetStatusObserver([&](const win::SERVICE_STATUS& s) {
    std::lock_guard guard(lock);
    states.push_back(s.dwCurrentState);
    changed.notify_all();
  });
  win::SetServiceForegroundMode(true);
  std::thread dispatcher([] { EXPECT_TRUE(win::StartServiceCtrlDispatcher({{kServiceName, ServiceMain}})); });
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, 60s, [&] { return !states.empty() && states.back() == win::SERVICE_RUNNING; }));
  }
  win::HANDLE client = OpenPipe();
  ASSERT_NE(client, win::INVALID_HANDLE_VALUE) << win::GetLastError();
  EXPECT_NE(Authenticate(client), 0u);

  EXPECT_EQ(ServiceCtrlHandlerEx(win::SERVICE_CONTROL_STOP, 0, nullptr, nullptr), 0u);
  dispatcher.join();
  SetStatusObserver(nullptr);
  Reply notice = ReadReply(client);
  EXPECT_EQ(notice.code, PipeMessage_Disconnect);
  EXPECT_EQ(notice.result, win::ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(ReadReply(client).error, win::ERROR_BROKEN_PIPE);
  win::CloseHandle(client);

  std::lock_guard guard(lock);
  ASSERT_GE(states.size(), 4u);
  EXPECT_EQ(states[0], win::SERVICE_START_PENDING);
  EXPECT_EQ(states[1], win::SERVICE_RUNNING);
  EXPECT_EQ(states[2], win::SERVICE_STOP_PENDING);
  // The handler reports the state it leaves, which is stop pending again when the service main
  // has not yet stopped (a busy machine) and stopped when it has; nothing but stopped follows a
  // stopped.
  EXPECT_EQ(states.back(), win::SERVICE_STOPPED);
  bool stopped = false;
  for (std::size_t i = 3; i < states.size(); ++i) {
    if (stopped) EXPECT_EQ(states[i], win::SERVICE_STOPPED) << i;
    else EXPECT_TRUE(states[i] == win::SERVICE_STOP_PENDING || states[i] == win::SERVICE_STOPPED) << i << ": " << states[i];
    stopped = stopped || states[i] == win::SERVICE_STOPPED;
  }
}

// Installed where the suite's setup puts it, the service runs under the manager and its stop
// reaches the client as notice 1072.
TEST_F(ServiceHostTest, RunsUnderTheServiceManager) {
  fs::path const installed =
      MachinePath() / "drive_c" / "Program Files" / "Zelvo Software" / "Zelvo Utilities" / "ZelvoDefragService.exe";
  fs::create_directories(installed.parent_path());
  fs::copy_file(ZELVO_DEFRAG_SERVICE_PATH, installed, fs::copy_options::overwrite_existing);
  win::SC_HANDLE scm = win::OpenSCManager("", "", win::SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr);
  win::SC_HANDLE svc = win::OpenService(scm, kServiceName, win::SERVICE_ALL_ACCESS);
  ASSERT_NE(svc, nullptr) << win::GetLastError();
  auto waitFor = [&](win::DWORD state) {
    win::SERVICE_STATUS_PROCESS st{};
    for (int i = 0; i < 6000; ++i) {
      EXPECT_TRUE(win::QueryServiceStatusEx(svc, win::SC_STATUS_PROCESS_INFO, &st));
      if (st.dwCurrentState == state) break;
      std::this_thread::sleep_for(10ms);
    }
    return st;
  };
  ASSERT_TRUE(win::StartService(svc)) << win::GetLastError();
  win::SERVICE_STATUS_PROCESS st = waitFor(win::SERVICE_RUNNING);
  ASSERT_EQ(st.dwCurrentState, win::SERVICE_RUNNING);
  EXPECT_EQ(st.dwControlsAccepted, win::SERVICE_ACCEPT_STOP | win::SERVICE_ACCEPT_SHUTDOWN);

  win::HANDLE client = OpenPipe();
  ASSERT_NE(client, win::INVALID_HANDLE_VALUE) << win::GetLastError();
  EXPECT_NE(Authenticate(client), 0u);
  win::SERVICE_STATUS status;
  ASSERT_TRUE(win::ControlService(svc, win::SERVICE_CONTROL_STOP, &status)) << win::GetLastError();
  EXPECT_EQ(ReadReply(client).result, win::ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(ReadReply(client).error, win::ERROR_BROKEN_PIPE);
  win::CloseHandle(client);
  st = waitFor(win::SERVICE_STOPPED);
  EXPECT_EQ(st.dwCurrentState, win::SERVICE_STOPPED);
  EXPECT_EQ(st.dwWin32ExitCode, 0u);
  if (st.dwProcessId) kill(pid_t(st.dwProcessId), SIGKILL);
  win::CloseServiceHandle(svc);
  win::CloseServiceHandle(scm);
}

}  // namespace
}  // namespace zvdefrag
