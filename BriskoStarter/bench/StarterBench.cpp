// A maintenance starter's run with nothing to do (the weekly task in place, this week's run
// done) against a trivial program of the project (the start-up check without its sequence),
// measured in one run: each started in turn, medians compared.
//
//   build/release/BriskoStarter/briskostarter_bench [runs]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/registry/OutsideCalls.h"
#include "tools/testsupport/BenchTiming.h"
#include "tools/testsupport/TestSupport.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// Runs a host program to its end with its output dropped; false unless it ended with 0.
bool Run(const std::string& program, const std::vector<std::string>& arguments, double* seconds = nullptr) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = zelvo::bench::Clock::now();
  pid_t pid = 0;
  int status = 0;
  const bool ok = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0 &&
                  waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (seconds) *seconds = zelvo::bench::Seconds(start);
  posix_spawn_file_actions_destroy(&actions);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  zelvo::test::FreshMachine machine;
  const fs::path folder = machine.path() / "drive_c" / "Program Files" / "Zelvo Software" / "Zelvo Utilities";
  fs::create_directories(folder);
  fs::copy_file(ZELVO_STARTER_BUILT, folder / "BriskoStarter.exe", fs::copy_options::overwrite_existing);
  fs::copy_file(ZELVO_BRISKO_BUILT, folder / "Brisko.exe", fs::copy_options::overwrite_existing);
  std::ofstream(folder / "ZVProduct.dat", std::ios::binary) << "[Settings]\r\nVersion=8.0\r\n";
  const std::string starter = (folder / "BriskoStarter.exe").string();
  const std::string brisko = (folder / "Brisko.exe").string();
  // The task, and a run just now: the starter finds nothing to do.
  if (!Run(brisko, {"/createtask"}) || !Run(brisko, {})) {
    std::fprintf(stderr, "the maintenance program's stand-in did not prepare the machine\n");
    return 1;
  }
  setenv("ZELVO_STARTCHECK_BASELINE", "1", 1);
  const std::string trivial = ZELVO_STARTCHECK_PATH;
  std::vector<double> baseline, subject;
  double seconds = 0;
  Run(trivial, {});  // warm: the file cache
  Run(starter, {"/schedulestart"});
  for (int i = 0; i < runs; ++i) {
    if (!Run(trivial, {}, &seconds)) return 1;
    baseline.push_back(seconds * 1000);
    if (!Run(starter, {"/schedulestart"}, &seconds)) return 1;
    subject.push_back(seconds * 1000);
  }
  // Nothing to do means nothing started: no maintenance run after the one that prepared it.
  for (const auto& call : win::machine::ReadOutsideCalls())
    if (call.commandLine.find("/schedulestart") != std::string::npos) {
      std::fprintf(stderr, "the starter started the maintenance run: %s\n", call.commandLine.c_str());
      return 1;
    }
  const double a = zelvo::bench::Median(baseline), b = zelvo::bench::Median(subject);
  std::printf("trivial program (start-up check, no sequence): %.1f ms (median of %d)\n", a, runs);
  std::printf("starter run with nothing to do:                %.1f ms (median of %d)\n", b, runs);
  std::printf("ratio: %.2fx\n", b / a);
  return 0;
}
