// zelvo-defrag --pipe against the service program running in the foreground on a machine with a
// fragmented FAT32 volume: the same state lines as the in-process run, the volume whole
// afterwards, and a standard account turned away after one reply.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/core/WinError.h"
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
    std::string const err = (MachinePath() / "service.err").string();
    service_ = fork();
    if (service_ == 0) {
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (e < 0 || dup2(e, STDERR_FILENO) < 0) _exit(97);
      setenv("ZELVO_SERVICE_FOREGROUND", "1", 1);
      execl(ZELVO_DEFRAG_SERVICE_PATH, ZELVO_DEFRAG_SERVICE_PATH, static_cast<char*>(nullptr));
      _exit(98);
    }
    for (int i = 0; i < 1000; ++i) {
      zvdefrag::CPipeClient probe;
      if (probe.Connect()) return true;
      if (waitpid(service_, &status_, WNOHANG) == service_) {
        service_ = -1;
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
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

}  // namespace
