// A signal-and-wait round trip between two processes through two named auto-reset events,
// beside the baseline of a one-byte pipe ping-pong between the same two processes.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "Platform/core/MachineFolder.h"
#include "Platform/kernel/Synch.h"
#include "tools/testsupport/TestSupport.h"

extern char** environ;

using namespace win;

namespace {

constexpr int kPingFd = 3;  // child reads
constexpr int kPongFd = 4;  // child writes

HANDLE g_ping = nullptr;
HANDLE g_pong = nullptr;
int g_pipeToChild = -1;
int g_pipeFromChild = -1;

int RunChild() {
  HANDLE ping = win::OpenEvent(SYNCHRONIZE, false, "Local\\zk-bench-ping");
  HANDLE pong = win::OpenEvent(EVENT_MODIFY_STATE, false, "Local\\zk-bench-pong");
  if (!ping || !pong) return 2;
  std::thread pipes([] {
    char c;
    while (read(kPingFd, &c, 1) == 1)
      if (write(kPongFd, &c, 1) != 1) break;
    _exit(0);  // the parent closed its end: the run is over
  });
  for (;;) {
    if (win::WaitForSingleObject(ping, win::INFINITE) != win::WAIT_OBJECT_0) return 3;
    win::SetEvent(pong);
  }
}

void BM_EventSignalAndWaitRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    win::SetEvent(g_ping);
    if (win::WaitForSingleObject(g_pong, 10000) != win::WAIT_OBJECT_0) state.SkipWithError("no answer");
  }
}
BENCHMARK(BM_EventSignalAndWaitRoundTrip);

void BM_PipePingPongBaseline(benchmark::State& state) {
  char c = 'x';
  for (auto _ : state) {
    if (write(g_pipeToChild, &c, 1) != 1 || read(g_pipeFromChild, &c, 1) != 1) state.SkipWithError("pipe");
  }
}
BENCHMARK(BM_PipePingPongBaseline);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return RunChild();

  zelvo::test::TempDir machine;
  setenv("ZELVO_MACHINE", (machine.path() / "machine").c_str(), 1);
  win::machine::ResetFolderCache();
  g_ping = win::CreateEvent(nullptr, false, false, "Local\\zk-bench-ping");
  g_pong = win::CreateEvent(nullptr, false, false, "Local\\zk-bench-pong");

  int toChild[2], fromChild[2];
  if (pipe(toChild) != 0 || pipe(fromChild) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], kPingFd);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], kPongFd);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  char childFlag[] = "--child";
  char* childArgv[] = {self.data(), childFlag, nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, self.c_str(), &actions, nullptr, childArgv, environ) != 0) return 1;
  posix_spawn_file_actions_destroy(&actions);
  close(toChild[0]);
  close(fromChild[1]);
  g_pipeToChild = toChild[1];
  g_pipeFromChild = fromChild[0];

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  close(g_pipeToChild);  // ends the child
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  return 0;
}
