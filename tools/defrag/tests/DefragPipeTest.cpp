// zelvo-defrag --pipe against the service program running in the foreground on a machine with a
// fragmented FAT32 volume: the same state lines as the in-process run, the volume whole
// afterwards, and a standard account turned away after one reply.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/core/MachineProgram.h"
#include "Platform/core/WinError.h"
#include "Platform/storage/Storage.h"
#include "Platform/storage/tests/ImageTools.h"
#include "Platform/storage/tests/MoveTools.h"
#include "Services/ZVDefrag/Server/service/PipeClient.h"
#include "tools/defrag/tests/ToolOutput.h"
#include "tools/testsupport/LockHolder.h"
#include "tools/testsupport/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DefragPipeTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    if (getuid() != 0 && zelvo::test::ChildRole().empty()) GTEST_SKIP() << "needs root";
  }
  void TearDown() override {
    StopService();
    MachineTest::TearDown();
  }
  // The service program in foreground mode; true once it answers on its pipe.
  bool StartService() {
    service_ = LaunchService();
    return service_ > 0;
  }
  // Starts the service program in foreground mode; its process id once it answers on its pipe,
  // or -1 (its status in status_).
  pid_t LaunchService() {
    std::string const err = (MachinePath() / "service.err").string();
    pid_t const pid = fork();
    if (pid == 0) {
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (e < 0 || dup2(e, STDERR_FILENO) < 0) _exit(97);
      setenv("ZELVO_SERVICE_FOREGROUND", "1", 1);
      execl(ZELVO_DEFRAG_SERVICE_PATH, ZELVO_DEFRAG_SERVICE_PATH, static_cast<char*>(nullptr));
      _exit(98);
    }
    if (pid < 0) return -1;
    for (int i = 0; i < 3000; ++i) {
      zvdefrag::CPipeClient probe;
      if (probe.Connect()) return pid;
      if (waitpid(pid, &status_, WNOHANG) == pid) return -1;
      std::this_thread::sleep_for(20ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status_, 0);
    return -1;
  }
  // SIGTERM stops the foreground service; its exit code.
  int StopService() {
    if (service_ <= 0) return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    kill(service_, SIGTERM);
    waitpid(service_, &status_, 0);
    service_ = -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  pid_t service_ = -1;
  int status_ = 0;
};

TEST_F(DefragPipeTest, OptimizeOverThePipeShowsEveryStateAndKeepsTheFiles) {
  if (zelvo::test::ChildRole() == "standard") {
    zelvo::test::DropToStandardUser();
    zvdefrag::CPipeClient client;
    if (!client.Connect()) std::_Exit(10);
    if (client.Authenticate() || client.Result() != win::ERROR_ACCESS_DENIED) std::_Exit(11);
    zvdefrag::SPipeReceived next;
    if (client.Receive(next)) std::_Exit(12);
    std::_Exit(win::GetLastError() == win::ERROR_BROKEN_PIPE ? 0 : 13);
  }
  fs::create_directories(MachinePath() / "images");
  zelvo::test::FragmentedFat fat;
  ASSERT_TRUE(fat.Make(MachinePath() / "images" / "fat32.img", zelvo::test::kFatShapes[2], 'F'));
  ASSERT_TRUE(StartService());

  int code = -1;
  std::string const out = zelvo::test::RunCapture({ZELVO_DEFRAG_TOOL, "--pipe", fat.Drive(), "optimize"}, &code, true);
  ASSERT_EQ(code, 0) << out;
  std::vector<std::string> const states = zelvo::test::StateLines(out);
  std::vector<std::string> const& expected = zelvo::test::kStatesToOptimized;
  ASSERT_GE(states.size(), expected.size()) << out;
  EXPECT_EQ(std::vector<std::string>(states.begin(), states.begin() + expected.size()), expected) << out;
  EXPECT_NE(out.find("before optimizing: "), std::string::npos) << out;
  EXPECT_NE(out.find("after optimizing: "), std::string::npos) << out;
  EXPECT_NE(out.find("fragmented 0,"), std::string::npos) << out;

  EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "standard"), 0);
  EXPECT_EQ(StopService(), 0);
  EXPECT_EQ(fat.Fsck(), 0);
  EXPECT_EQ(fat.Check(), "");
}

// E: (NTFS) as a newcomer tries it: the service installed, then started by the machine's
// own tool, zelvo-defrag --pipe optimizing E:, the service stopped; ntfsfix finds nothing and
// fls lists every file with its content as before.
TEST_F(DefragPipeTest, NtfsOptimizedThroughTheServiceTheMachineStarts) {
  ASSERT_TRUE(win::EnsureVolumeTable());
  fs::path const e = MachinePath() / "storage" / "volume_e.img";
  auto const before = zelvo::test::NtfsImageFiles(e);
  ASSERT_GE(before.size(), 2u);
  auto machine = [](std::vector<std::string> args) {
    args.insert(args.begin(), ZELVO_MACHINE_TOOL);
    int code = -1;
    std::string const out = zelvo::test::RunCapture(args, &code, true);
    EXPECT_EQ(code, 0) << out;
    return out;
  };
  // Installed as the suite's setup installs it (zelvo-machine install copies every program; the
  // service is all this needs).
  fs::path const installed =
      MachinePath() / "drive_c" / "Program Files" / "Zelvo Software" / "Zelvo Utilities" / "ZelvoDefragService.exe";
  fs::create_directories(installed.parent_path());
  fs::copy_file(ZELVO_DEFRAG_SERVICE_PATH, installed, fs::copy_options::overwrite_existing);
  EXPECT_NE(machine({"service", "start", "Zelvo.Defrag"}).find("RUNNING"), std::string::npos);

  int code = -1;
  std::string const out = zelvo::test::RunCapture({ZELVO_DEFRAG_TOOL, "--pipe", "E:", "optimize"}, &code, true);
  EXPECT_EQ(code, 0) << out;
  std::vector<std::string> const states = zelvo::test::StateLines(out);
  std::vector<std::string> const& expected = zelvo::test::kStatesToOptimized;
  ASSERT_GE(states.size(), expected.size()) << out;
  EXPECT_EQ(std::vector<std::string>(states.begin(), states.begin() + expected.size()), expected) << out;
  EXPECT_NE(out.find("fragmented 0,"), std::string::npos) << out;
  machine({"service", "stop", "Zelvo.Defrag"});

  std::string const report = zelvo::test::RunCapture({"ntfsfix", "-n", e.string()}, &code, true);
  EXPECT_EQ(code, 0) << report;
  EXPECT_EQ(zelvo::test::NtfsImageFiles(e), before);
}

// The service killed at a random moment while zelvo-defrag --pipe optimizes through it, and
// started again, round after round: the client ends on the broken pipe instead of waiting, and
// after each reopen fsck.fat -n is clean and every file reads as it did. ZELVO_SERVICE_KILL_ROUNDS
// asks for a longer run.
TEST_F(DefragPipeTest, TheServiceKilledUnderItsClientLosesNothing) {
  fs::create_directories(MachinePath() / "images");
  zelvo::test::FragmentedFat fat;
  ASSERT_TRUE(fat.Make(MachinePath() / "images" / "fat32.img", zelvo::test::kFatShapes[2], 'F'));
  zelvo::test::KilledVolume volume;
  volume.drive = fat.Drive();
  volume.image = fat.Image();
  const char* asked = std::getenv("ZELVO_SERVICE_KILL_ROUNDS");
  int const rounds = asked ? std::max(1, std::atoi(asked)) : 2;
  std::string const out = (MachinePath() / "client.out").string();
  unsigned const seed = static_cast<unsigned>(std::random_device{}());

  auto start = [&]() -> zelvo::test::OptimizeRun {
    zelvo::test::OptimizeRun run;
    run.victim = LaunchService();
    if (run.victim <= 0) return run;
    int const fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return run;
    win::SpawnRequest client;
    client.program = ZELVO_DEFRAG_TOOL;
    client.argv = {ZELVO_DEFRAG_TOOL, "--pipe", fat.Drive(), "optimize"};
    client.nullInput = true;
    client.descriptors = {{fd, STDOUT_FILENO}, {fd, STDERR_FILENO}};
    int pid = -1;
    if (win::SpawnProgram(client, &pid) != 0) pid = -1;
    close(fd);
    run.worker = pid;
    // The kill is to land while the client talks to the service: it has subscribed once it has
    // written its first line.
    for (int i = 0; pid > 0 && i < 1000; ++i) {
      std::error_code ec;
      siginfo_t ended{};
      if (fs::file_size(out, ec) > 0 ||
          (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == pid))
        break;
      std::this_thread::sleep_for(2ms);
    }
    return run;
  };
  int finished = 0;
  std::string const problem = zelvo::test::DefragKillLoop(volume, rounds, start, seed, &finished);
  std::string clientSaid;
  {
    std::ifstream last(out);
    std::getline(last, clientSaid, '\0');
  }
  EXPECT_EQ(problem, "") << "seed " << seed << "; the last client said:\n" << clientSaid;
  std::printf("%d rounds, %d of them optimized to the end before the kill\n", rounds, finished);
  EXPECT_EQ(fat.Check(), "");
}

}  // namespace
