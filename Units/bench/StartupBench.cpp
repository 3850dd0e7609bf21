// Start-up through the whole start-up sequence (nothing to ask: no layers, no protection, no
// update program) against the same program without it, measured in one run: each side started
// in turn, medians compared. Goal: at most 1.2 times the start without the sequence.
//
//   build/release/Units/units_startup_bench [runs]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/testsupport/TestSupport.h"

extern char** environ;

namespace {

double StartOnce(bool baseline) {
  setenv("ZELVO_STARTCHECK_BASELINE", baseline ? "1" : "0", 1);
  const char* program = ZELVO_STARTCHECK_PATH;
  char* const argv[] = {const_cast<char*>(program), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int status = 0;
  if (posix_spawn(&pid, program, &actions, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) != pid ||
      !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s did not start cleanly\n", program);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  zelvo::test::FreshMachine machine;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  StartOnce(true);  // warm: the machine's first use and the file cache
  StartOnce(false);
  std::vector<double> without, with;
  for (int i = 0; i < runs; ++i) {
    without.push_back(StartOnce(true));
    with.push_back(StartOnce(false));
  }
  const double a = Median(without), b = Median(with);
  std::printf("start without the sequence: %.1f ms (median of %d)\n", a, runs);
  std::printf("start through the sequence: %.1f ms (median of %d)\n", b, runs);
  std::printf("ratio: %.2fx (goal: at most 1.20x)\n", b / a);
  return 0;
}
