// Start-up through the whole start-up sequence (nothing to ask: no layers, no protection, no
// update program) against the same program without it, measured in one run: each side started
// in turn, medians compared. Goal: at most 1.1 times the start without the sequence.
//
//   build/release/Units/units_startup_bench [runs]
//
// $ZELVO_STARTCHECK names another build of zelvo-startcheck to time instead of the one built
// here; $ZELVO_STARTCHECK_BEFORE names an earlier build to time beside it in the same run, its
// rows printed first (a change's figures before and after).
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

double StartOnce(const char* program, bool baseline) {
  setenv("ZELVO_STARTCHECK_BASELINE", baseline ? "1" : "0", 1);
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

struct Build {
  const char* what;
  const char* program;
  std::vector<double> without, with;
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  zelvo::test::FreshMachine machine;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const char* chosen = std::getenv("ZELVO_STARTCHECK");
  const char* before = std::getenv("ZELVO_STARTCHECK_BEFORE");
  std::vector<Build> builds;
  if (before && *before) builds.push_back({"before", before, {}, {}});
  builds.push_back({before && *before ? "after" : "", chosen && *chosen ? chosen : ZELVO_STARTCHECK_PATH, {}, {}});
  for (Build& b : builds) {
    StartOnce(b.program, true);  // warm: the machine's first use and the file cache
    StartOnce(b.program, false);
  }
  for (int i = 0; i < runs; ++i) {
    for (Build& b : builds) {
      b.without.push_back(StartOnce(b.program, true));
      b.with.push_back(StartOnce(b.program, false));
    }
  }
  for (const Build& b : builds) {
    const double a = Median(b.without), w = Median(b.with);
    const std::string tag = *b.what ? std::string(b.what) + ": " : std::string();
    std::printf("%sstart without the sequence: %.1f ms (median of %d)\n", tag.c_str(), a, runs);
    std::printf("%sstart through the sequence: %.1f ms (median of %d)\n", tag.c_str(), w, runs);
    std::printf("%sratio: %.2fx (goal: at most 1.10x)\n", tag.c_str(), w / a);
  }
  return 0;
}
