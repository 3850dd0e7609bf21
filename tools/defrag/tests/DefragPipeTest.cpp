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
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/core/MachineProgram.h"
#include "Platform/core/LittleEndian.h"
#include "Platform/core/WinError.h"
#include "Platform/services/ServiceChannel.h"
#include "Platform/pipes/Pipes.h"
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
  // zelvo-machine with `args`, expected to succeed; what it printed.
  static std::string Machine(std::vector<std::string> args) {
    args.insert(args.begin(), ZELVO_MACHINE_TOOL);
    int code = -1;
    std::string const out = zelvo::test::RunCapture(args, &code, true);
    EXPECT_EQ(code, 0) << out;
    return out;
  }
  // The service installed as the suite's setup installs it (zelvo-machine install copies every
  // program; the service is all this needs) and started by the machine's own tool.
  std::string InstallAndStartService() {
    fs::path const installed =
        MachinePath() / "drive_c" / "Program Files" / "Zelvo Software" / "Zelvo Utilities" / "ZelvoDefragService.exe";
    fs::create_directories(installed.parent_path());
    fs::copy_file(ZELVO_DEFRAG_SERVICE_PATH, installed, fs::copy_options::overwrite_existing);
    return Machine({"service", "start", "Zelvo.Defrag"});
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

// --- A stranger filling the service's endpoints ---------------------------------------------------

constexpr int kFloodConnections = 20000;
constexpr unsigned kSecondUser = 2;
// SERVICE_CONTROL_INTERROGATE and SERVICE_RUNNING, as the monitor's wire carries them (the
// service header's device constants clash with the storage header's here).
constexpr win::DWORD kInterrogate = 4, kRunning = 4;

// A connection to the sequenced-packet socket at `path`, or -1.
int ConnectTo(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  path.copy(addr.sun_path, path.size());
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// The two endpoints of the running defragmentation service: its monitor's socket and its pipe's
// (the machine's only running service and only pipe).
struct Endpoints {
  std::string monitor, pipe;
};
Endpoints ServiceEndpoints(const fs::path& machine) {
  Endpoints e;
  std::error_code ec;
  // The service is the machine's only running one: its monitor's is the one socket there.
  for (const auto& entry : fs::directory_iterator(machine / "run" / "svc", ec))
    if (entry.path().extension() == ".sock") e.monitor = entry.path().string();
  for (const auto& entry : fs::directory_iterator(machine / "run" / "pipe", ec))
    if (entry.path().extension() != ".lock") e.pipe = entry.path().string();
  return e;
}

// Whether the first packet waiting on `fd` is the endpoint's "busy" answer: the monitor's result
// ERROR_BUSY, or the pipe's disconnect notice with ERROR_PIPE_BUSY.
bool ToldBusy(int fd, bool pipe) {
  std::vector<std::uint8_t> bytes(win::kPipeMessageSize);
  ssize_t const n = recv(fd, bytes.data(), bytes.size(), MSG_DONTWAIT);
  if (n <= 0) return false;
  if (pipe)
    return std::size_t(n) >= zvdefrag::kPipeHeaderSize &&
           win::ReadLe32(bytes.data() + zvdefrag::hdr::Code) == zvdefrag::PipeMessage_Disconnect &&
           win::ReadLe32(bytes.data() + zvdefrag::hdr::Result) == win::ERROR_PIPE_BUSY;
  auto m = win::svcipc::Decode(bytes.data(), std::size_t(n));
  return m && m->type == win::svcipc::kResult && !m->nums.empty() && m->nums[0] == win::ERROR_BUSY;
}

// The stranger: 20,000 connections to each endpoint (as many as its descriptors allow when the
// host's hard limit is lower; said on stderr), kept open and silent; it reports which checks held
// (1: most were told busy at the monitor, 2: at the pipe, 4: its own client was told the pipe is
// busy, 8: its zelvo-defrag said the service is busy) and then keeps reconnecting, as the attacker
// did, until released.
[[noreturn]] void FloodBothEndpoints(const fs::path& machine, const std::string& drive) {
  Endpoints const e = ServiceEndpoints(machine);
  rlimit want{2 * kFloodConnections + 256, 2 * kFloodConnections + 256};
  if (setrlimit(RLIMIT_NOFILE, &want) != 0) {
    getrlimit(RLIMIT_NOFILE, &want);
    want.rlim_cur = want.rlim_max;
    setrlimit(RLIMIT_NOFILE, &want);
  }
  int const each = int(std::min<rlim_t>(kFloodConnections, (want.rlim_cur - 256) / 2));
  if (each < kFloodConnections)
    std::fprintf(stderr, "the host allows %d connections to each endpoint, not %d\n", each, kFloodConnections);
  zelvo::test::DropToStandardUser();
  std::vector<int> monitor, pipe;
  for (int i = 0; i < each; ++i) {
    monitor.push_back(ConnectTo(e.monitor));
    pipe.push_back(ConnectTo(e.pipe));
  }
  // Every connection ends with an answer: busy beyond the account's share, or closed for being
  // idle within it. A loaded server answers late, so each is waited for (60 s in all, a deadline
  // no busy machine reaches) rather than looked at once.
  auto busy = [](const std::vector<int>& fds, bool isPipe) {
    int n = 0;
    std::vector<pollfd> waiting;
    for (int fd : fds)
      if (fd >= 0) waiting.push_back({fd, POLLIN, 0});
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!waiting.empty() && std::chrono::steady_clock::now() < deadline) {
      if (poll(waiting.data(), waiting.size(), 1000) < 0) continue;
      std::vector<pollfd> still;
      for (const pollfd& p : waiting) {
        if (p.revents) n += ToldBusy(p.fd, isPipe);
        else still.push_back({p.fd, POLLIN, 0});
      }
      waiting.swap(still);
    }
    return n;
  };
  int const monitorBusy = busy(monitor, false), pipeBusy = busy(pipe, true);
  std::fprintf(stderr, "%d connections to each endpoint; told busy: monitor %d, pipe %d\n", each, monitorBusy,
               pipeBusy);
  // The admitted few were closed for being idle rather than told busy.
  int result = (monitorBusy >= each * 9 / 10 ? 1 : 0) | (pipeBusy >= each * 9 / 10 ? 2 : 0);
  // Its own client at its limit learns what happened, and zelvo-defrag says it (where this account
  // may run the build's programs). Its idle connections may just have been closed for their time,
  // so it fills its share again first.
  bool const toolRuns = access(ZELVO_DEFRAG_TOOL, X_OK) == 0;
  for (int attempt = 0; attempt < 5 && (result & 12) != (toolRuns ? 12 : 4); ++attempt) {
    std::vector<int> share;
    for (int i = 0; i < 8; ++i) share.push_back(ConnectTo(e.pipe));
    zvdefrag::CPipeClient client;
    if (client.Connect() && !client.Authenticate() && client.Result() == 0 &&
        win::GetLastError() == win::ERROR_PIPE_BUSY)
      result |= 4;
    client.Close();
    if (toolRuns) {
      int code = -1;
      std::string const out = zelvo::test::RunCapture({ZELVO_DEFRAG_TOOL, "--pipe", drive, "analyse"}, &code, true);
      if (code != 0 && out.find("the defragmentation service is busy") != std::string::npos) result |= 8;
      else std::fprintf(stderr, "attempt %d: %s\n", attempt, out.c_str());
    }
    for (int fd : share)
      if (fd >= 0) close(fd);
  }
  if (!toolRuns) {
    std::fprintf(stderr, "this account may not run %s: its message is not checked\n", ZELVO_DEFRAG_TOOL);
    result |= 8;
  }
  // As the attacker did: each connection the endpoints close (busy, or idle too long) is made
  // again at once, so the account's share stays full while the others work.
  std::thread([e] {
    std::vector<std::pair<int, bool>> held;  // descriptor, whether it is the pipe's
    for (int i = 0; i < 16; ++i) held.emplace_back(-1, i % 2 == 1);
    for (;;) {
      std::vector<pollfd> fds;
      for (auto& [fd, isPipe] : held) {
        if (fd < 0) fd = ConnectTo(isPipe ? e.pipe : e.monitor);
        fds.push_back({fd, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 100) < 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i)
        if (fds[i].revents && held[i].first >= 0) {
          close(held[i].first);
          held[i].first = -1;
        }
    }
  }).detach();
  zelvo::test::ReportAndStay(result);
}

// A standard account holding 20,000 silent connections to each of the service's endpoints (as many
// as the host's hard limit on descriptors allows), and reconnecting as the endpoints close them, is
// told "busy" beyond its few; root's zelvo-defrag --pipe and zelvo-machine service stop work all
// along, and a second standard account is still answered. About 15 s: the service started through
// the manager, tens of thousands of connections, and four further processes.
TEST_F(DefragPipeTest, AStrangerFillingTheServicesEndpointsHoldsUpNeitherRootNorOthers) {
  if (zelvo::test::ChildRole() == "flood") FloodBothEndpoints(MachinePath(), "E:");
  if (zelvo::test::ChildRole() == "second") {
    std::string const monitor = ServiceEndpoints(MachinePath()).monitor;
    zelvo::test::DropToHostUser(kSecondUser);
    // The monitor answers this account's interrogation with the service's state.
    int fd = win::svcipc::Connect(monitor);
    if (fd < 0 || !win::svcipc::Send(fd, win::svcipc::Message{win::svcipc::kControl, {kInterrogate, 0}, {}}))
      std::_Exit(20);
    auto reply = win::svcipc::Receive(fd, 60000);
    if (!reply || reply->type != win::svcipc::kResult || reply->nums.size() < 3 || reply->nums[0] != 0 ||
        reply->nums[2] != kRunning)
      std::_Exit(21);
    zvdefrag::CPipeClient client;
    if (!client.Connect()) std::_Exit(22);
    // Answered as an account that is no administrator, not turned away as busy.
    std::_Exit(!client.Authenticate() && client.Result() == win::ERROR_ACCESS_DENIED ? 0 : 23);
  }
  ASSERT_NE(InstallAndStartService().find("RUNNING"), std::string::npos);
  ASSERT_FALSE(ServiceEndpoints(MachinePath()).pipe.empty());

  zelvo::test::StayingChild stranger("flood");
  EXPECT_EQ(stranger.reported() & 1, 1) << "the monitor did not answer busy";
  EXPECT_EQ(stranger.reported() & 2, 2) << "the pipe did not answer busy";
  EXPECT_EQ(stranger.reported() & 4, 4) << "the stranger's client was not told the pipe is busy";
  EXPECT_EQ(stranger.reported() & 8, 8) << "the stranger's zelvo-defrag did not say the service is busy";
  int code = -1;
  std::string const out = zelvo::test::RunCapture({ZELVO_DEFRAG_TOOL, "--pipe", "E:", "analyse"}, &code, true);
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("state 4: analysed"), std::string::npos) << out;
  EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "second"), 0);
  EXPECT_NE(Machine({"service", "stop", "Zelvo.Defrag"}).find("STOPPED"), std::string::npos);
  EXPECT_EQ(stranger.Release(), 0);
}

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
  EXPECT_NE(InstallAndStartService().find("RUNNING"), std::string::npos);

  int code = -1;
  std::string const out = zelvo::test::RunCapture({ZELVO_DEFRAG_TOOL, "--pipe", "E:", "optimize"}, &code, true);
  EXPECT_EQ(code, 0) << out;
  std::vector<std::string> const states = zelvo::test::StateLines(out);
  std::vector<std::string> const& expected = zelvo::test::kStatesToOptimized;
  ASSERT_GE(states.size(), expected.size()) << out;
  EXPECT_EQ(std::vector<std::string>(states.begin(), states.begin() + expected.size()), expected) << out;
  EXPECT_NE(out.find("fragmented 0,"), std::string::npos) << out;
  Machine({"service", "stop", "Zelvo.Defrag"});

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
