// Work done in a child of another account: what the child is, what comes back, and a child that
// never answers.
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/core/AccountProcess.h"
#include "Platform/core/WinError.h"

using namespace win;

namespace {

constexpr unsigned kAccount = 65534;
constexpr std::chrono::seconds kAnswerLimit{30};

// A line of /proc/self/status ("Uid:", "CapEff:", ...), its value with tabs as spaces.
std::string StatusLine(const std::string& name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name, 0) == 0) {
      std::string value = line.substr(name.size());
      for (char& c : value)
        if (c == '\t') c = ' ';
      value = value.substr(value.find_first_not_of(' '));
      return value.substr(0, value.find_last_not_of(' ') + 1);
    }
  return {};
}

// The processes whose parent is this one, zombies included.
int ChildrenOfThisProcess() {
  int count = 0;
  const std::string me = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // pid (comm) state ppid ...: the name may hold anything, so read after its last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::string state, ppid;
    std::istringstream rest(stat.substr(close + 1));
    rest >> state >> ppid;
    if (ppid == me) ++count;
  }
  return count;
}

}  // namespace

// The child is the account and nothing more: its ids, no capability, nothing gained by a later
// exec, not dumpable, and none of its parent's descriptors but the standard three. What it is
// told and what it answers come whole, however large.
TEST(AccountProcess, TheChildIsTheAccountAndAnswersPlainValues) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another account";
  // A descriptor of the parent's, not close-on-exec, above the one the child keeps for the values.
  const int opened = ::open("/dev/null", O_RDONLY);
  const int kept = ::fcntl(opened, F_DUPFD, 40);
  ::close(opened);
  ASSERT_GE(kept, 0);
  const std::string request(1 << 20, 'r');  // more than a socket's buffer holds at once
  std::string answer;
  const DWORD e = RunAsAccount(
      kAccount, request,
      [&](std::string_view got) {
        std::string out = "uid " + StatusLine("Uid:") + "\ngid " + StatusLine("Gid:") + "\ngroups " +
                          StatusLine("Groups:") + "\ncaps " + StatusLine("CapEff:") + " " + StatusLine("CapPrm:") +
                          "\nnnp " + std::to_string(::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0)) + "\ndumpable " +
                          std::to_string(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0)) + "\nkept " +
                          std::to_string(::fcntl(kept, F_GETFD) >= 0) + "\nrequest " +
                          std::to_string(got == request) + "\n";
        return out + std::string(2 << 20, 'a');
      },
      answer, kAnswerLimit);
  ::close(kept);
  ASSERT_EQ(e, ERROR_SUCCESS);
  const std::string tail(2 << 20, 'a');
  ASSERT_GE(answer.size(), tail.size());
  EXPECT_EQ(answer.substr(answer.size() - tail.size()), tail);
  const std::string facts = answer.substr(0, answer.size() - tail.size());
  EXPECT_EQ(facts,
            "uid 65534 65534 65534 65534\ngid 65534 65534 65534 65534\ngroups 65534\n"
            "caps 0000000000000000 0000000000000000\nnnp 1\ndumpable 0\nkept 0\nrequest 1\n");
}

// A child that never answers (here it stops itself, as the account may stop any process of its
// own) is killed at its limit and reaped; one that dies, or answers too much, gives no answer.
TEST(AccountProcess, AChildThatDoesNotAnswerIsKilledAndGivesNoAnswer) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another account";
  struct Row {
    const char* name;
    std::function<std::string(std::string_view)> work;
    std::chrono::milliseconds limit;
    DWORD error;
  };
  const Row rows[] = {
      {"stopped",
       [](std::string_view) {
         ::raise(SIGSTOP);
         return std::string("late");
       },
       std::chrono::milliseconds(300), ERROR_TIMEOUT},
      {"crashed", [](std::string_view) { ::raise(SIGKILL); return std::string("never"); }, kAnswerLimit,
       ERROR_PROCESS_ABORTED},
      {"answers too much", [](std::string_view) { return std::string(kMaxAccountAnswerBytes + 1, 'x'); }, kAnswerLimit,
       ERROR_INVALID_DATA},
  };
  const int before = ChildrenOfThisProcess();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string answer = "stale";
    EXPECT_EQ(RunAsAccount(kAccount, "request", row.work, answer, row.limit), row.error);
    EXPECT_TRUE(answer.empty());
    EXPECT_EQ(ChildrenOfThisProcess(), before) << "the child was left behind";
  }
  // The form that answers a Windows error code alone.
  EXPECT_EQ(RunAsAccount(kAccount, [] { return DWORD{ERROR_FILE_EXISTS}; }, kAnswerLimit), ERROR_FILE_EXISTS);
  EXPECT_EQ(RunAsAccount(kAccount, [] { return static_cast<DWORD>(::geteuid()); }, kAnswerLimit), kAccount);
}
