// Processes: starting programs, their arguments, exit codes, names and the process list.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "Platform/core/Paths.h"
#include "Platform/core/WinError.h"
#include "Platform/kernel/Synch.h"
#include "Platform/process/Process.h"
#include "Platform/registry/MachineInfo.h"
#include "tools/testsupport/TestSupport.h"

using namespace win;
using zelvo::test::ChildRole;
using zelvo::test::CurrentTestName;
namespace fs = std::filesystem;

extern char** environ;

namespace {

constexpr DWORD kSentinel = 0xDEADBEEF;

// What the argument test's command line must arrive as, after the test filter.
const std::vector<std::string> kExpectedArgs = {"with blank", R"(quote"inside)", R"(trailing\\)", R"(dir\)",
                                                R"(C:\Program Files\)", "", "plain"};
const char* kArgsTail = R"( "with blank" "quote\"inside" trailing\\ "dir\\" "C:\Program Files\\" "" plain)";

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ChildRole().empty()) machine_ = std::make_unique<zelvo::test::FreshMachine>();
    else machine::ResetCaches();
  }
  void TearDown() override { machine_.reset(); }

  static std::string Self() { return fs::read_symlink("/proc/self/exe").string(); }

  // Starts this test again with a role through the machine's CreateProcess.
  static PROCESS_INFORMATION StartSelf(const std::string& role, const std::string& tail = {},
                                       const STARTUPINFO* startup = nullptr) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("ZELVO_CHILD_ROLE=" + role);
    std::string line = "\"" + WinPathFromHostPath(Self()) + "\" --gtest_filter=" + CurrentTestName() + tail;
    PROCESS_INFORMATION pi;
    EXPECT_TRUE(CreateProcess({}, line, nullptr, nullptr, false, 0, &env, {}, startup, &pi)) << GetLastError();
    return pi;
  }

  static DWORD WaitForExitCode(HANDLE process) {
    EXPECT_EQ(WaitForSingleObject(process, 60000), WAIT_OBJECT_0);
    DWORD code = kSentinel;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    return code;
  }

 private:
  std::unique_ptr<zelvo::test::FreshMachine> machine_;
};

std::vector<std::string> HostArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string a;
  while (std::getline(in, a, '\0')) args.push_back(a);
  return args;
}

}  // namespace

TEST_F(ProcessTest, ChildReceivesExactlyTheArgumentsOfItsCommandLine) {
  if (ChildRole() == "args") {
    auto args = HostArgs();
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.end()), kExpectedArgs);
    EXPECT_EQ(GetCommandLine().substr(GetCommandLine().size() - std::string(kArgsTail).size()), kArgsTail);
    STARTUPINFO si;
    GetStartupInfo(&si);
    EXPECT_EQ(si.dwFlags, STARTF_USESHOWWINDOW);
    EXPECT_EQ(si.wShowWindow, SW_HIDE);
    return;
  }
  STARTUPINFO si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi = StartSelf("args", kArgsTail, &si);
  ASSERT_NE(pi.hProcess, nullptr);
  EXPECT_EQ(WaitForExitCode(pi.hProcess), 0u);
  CloseHandle(pi.hProcess);
}

TEST_F(ProcessTest, ExitCodeKeepsAllThirtyTwoBits) {
  if (ChildRole() == "1237") ExitProcess(1237);
  if (ChildRole() == "big") ExitProcess(0xC0000135);
  if (ChildRole() == "denied") ExitProcess(0x80070005);
  if (ChildRole() == "256") ExitProcess(256);
  if (ChildRole() == "lowzero") ExitProcess(0x80070400);
  if (ChildRole() == "zero") ExitProcess(0);
  if (ChildRole() == "wait") {
    Sleep(30000);
    return;
  }
  // The parent reads the whole code; a shell sees a status that is 0 only for success.
  struct Case {
    const char* role;
    DWORD code;
    int shellStatus;
  } const cases[] = {{"1237", 1237, 1237 & 0xFF}, {"big", 0xC0000135, 0x35}, {"denied", 0x80070005, 5},
                     {"256", 256, 255},          {"lowzero", 0x80070400, 255}, {"zero", 0, 0}};
  for (auto const& c : cases) {
    PROCESS_INFORMATION pi = StartSelf(c.role);
    EXPECT_EQ(WaitForExitCode(pi.hProcess), c.code) << c.role;
    CloseHandle(pi.hProcess);
    std::string const status = zelvo::test::HostCommandOutput(
        "ZELVO_CHILD_ROLE=" + std::string(c.role) + " '" + Self() + "' --gtest_filter=" + CurrentTestName() +
        " >/dev/null 2>&1; echo $?");
    EXPECT_EQ(status, std::to_string(c.shellStatus) + "\n") << c.role;
  }

  PROCESS_INFORMATION pi = StartSelf("wait");
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(TerminateProcess(pi.hProcess, 77));
  EXPECT_EQ(WaitForExitCode(pi.hProcess), 77u);
  SetLastError(kSentinel);
  EXPECT_FALSE(TerminateProcess(pi.hProcess, 1));  // it has ended
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  FILETIME created{}, exited{}, kernelTime{}, user{};
  EXPECT_TRUE(GetProcessTimes(pi.hProcess, &created, &exited, &kernelTime, &user));
  auto now = FileTimeToUInt64(GetSystemTimeAsFileTime());
  EXPECT_LE(FileTimeToUInt64(created), now);
  EXPECT_GT(FileTimeToUInt64(created), now - 600 * kFileTimeTicksPerSecond);
  EXPECT_GE(FileTimeToUInt64(exited), FileTimeToUInt64(created));
  CloseHandle(pi.hProcess);
}

TEST_F(ProcessTest, ProcessListAndImageNamesOnTheMachinesDrives) {
  // A program on C: is named through the drive table, in both forms.
  fs::path tools = *HostPathFromWinPath("C:\\") / "Tools";
  fs::create_directories(tools);
  fs::copy_file("/bin/sleep", tools / "sleeper.exe");
  PROCESS_INFORMATION pi;
  ASSERT_TRUE(CreateProcess("C:\\Tools\\sleeper.exe", "sleeper.exe 30", nullptr, nullptr, false, 0, nullptr, "C:\\",
                            nullptr, &pi));
  std::vector<DWORD> ids;
  ASSERT_TRUE(EnumProcesses(ids));
  EXPECT_TRUE(std::binary_search(ids.begin(), ids.end(), pi.dwProcessId));
  EXPECT_TRUE(std::binary_search(ids.begin(), ids.end(), GetCurrentProcessId()));

  HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION, false, pi.dwProcessId);
  ASSERT_NE(h, nullptr);
  std::string name;
  EXPECT_TRUE(QueryFullProcessImageName(h, 0, name));
  EXPECT_EQ(name, "C:\\Tools\\sleeper.exe");
  DWORD length = GetProcessImageFileName(h, name);
  EXPECT_EQ(length, name.size());
  EXPECT_EQ(name, "\\Device\\HarddiskVolume1\\Tools\\sleeper.exe");
  EXPECT_TRUE(TerminateProcess(pi.hProcess, 5));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(h, &code));  // a second handle to the same child
  EXPECT_EQ(code, 5u);
  CloseHandle(h);
  CloseHandle(pi.hProcess);

  // The running program lies outside every drive: it is on Z:.
  std::string self;
  EXPECT_GT(GetModuleFileName(nullptr, self), 0u);
  EXPECT_EQ(self, WinPathFromHostPath(Self()));
  EXPECT_EQ(self.substr(0, 3), "Z:\\");
  EXPECT_TRUE(QueryFullProcessImageName(GetCurrentProcess(), 0, name));
  EXPECT_EQ(name, self);
  EXPECT_TRUE(GetProcessImageFileName(GetCurrentProcess(), name));
  EXPECT_EQ(name, "\\Device\\HarddiskVolume24" + self.substr(2));

  for (DWORD missing : {0u, 0x7FFFFFF0u}) {
    SetLastError(kSentinel);
    EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, false, missing), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

TEST_F(ProcessTest, StartFailuresAndShellVerbs) {
  fs::path drive = *HostPathFromWinPath("C:\\");
  std::ofstream(drive / "readme.txt") << "text";
  struct Case {
    const char* app;
    const char* dir;
    DWORD error;
  } const cases[] = {
      {"C:\\missing.exe", "", ERROR_FILE_NOT_FOUND},
      {"C:\\readme.txt", "", ERROR_ACCESS_DENIED},
      {"/bin/true", "C:\\no such folder", ERROR_DIRECTORY},
  };
  for (auto const& c : cases) {
    PROCESS_INFORMATION pi;
    SetLastError(kSentinel);
    EXPECT_FALSE(CreateProcess(c.app, {}, nullptr, nullptr, false, 0, nullptr, c.dir, nullptr, &pi)) << c.app;
    EXPECT_EQ(GetLastError(), c.error) << c.app;
  }
  EXPECT_EQ(ShellExecute("open", "C:\\readme.txt", {}, {}, SW_SHOWNORMAL), 31);
  EXPECT_EQ(GetLastError(), ERROR_NO_ASSOCIATION);
  SHELLEXECUTEINFO info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpFile = "/bin/sh";
  info.lpParameters = "-c \"exit 3\"";
  ASSERT_TRUE(ShellExecuteEx(&info));
  EXPECT_GT(info.hInstApp, 32);
  EXPECT_EQ(WaitForExitCode(info.hProcess), 3u);
  CloseHandle(info.hProcess);
}

TEST_F(ProcessTest, StandardUserSeesOnlyWhatWindowsShowsIt) {
  if (ChildRole() == "standard-user") {
    ASSERT_EQ(setresgid(65534, 65534, 65534), 0);
    ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
    SetLastError(kSentinel);
    EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, false, 1), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    HANDLE limited = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, 1);
    EXPECT_NE(limited, nullptr);
    DWORD session = kSentinel;
    EXPECT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
    EXPECT_EQ(session, 1u) << "a user's session on Vista";
    EXPECT_TRUE(ProcessIdToSessionId(1, &session));
    EXPECT_EQ(session, 0u) << "services run in session 0";
    SHELLEXECUTEINFO info;
    info.lpVerb = "runas";
    info.lpFile = "/bin/true";
    EXPECT_FALSE(ShellExecuteEx(&info));
    EXPECT_EQ(GetLastError(), ERROR_CANCELLED);
    return;
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a standard-user child";
  EXPECT_EQ(zelvo::test::RunSelfAsChild(CurrentTestName(), "standard-user"), 0);
}

TEST_F(ProcessTest, Wow64FollowsTheMachineAndTheProgram) {
  bool wow = true;
  EXPECT_TRUE(IsWow64Process(GetCurrentProcess(), &wow));
  EXPECT_FALSE(wow);
  machine::SetProgramIs32Bit(true);
  EXPECT_TRUE(IsWow64Process(GetCurrentProcess(), &wow));
  EXPECT_EQ(wow, machine::Is64BitMachine());
  machine::SetProgramIs32Bit(false);
}

// A program root starts as another account (as the Task Scheduler starts a task as its
// registrant) runs with that account's ids and groups alone, can gain no privilege, gets none of
// root's descriptors but what it is handed (its exit code's channel), and enters its folder as the
// account; only root may start one.
TEST_F(ProcessTest, AProgramStartedAsAnotherAccountHasItsRightsAndNothingOfTheCallers) {
  constexpr unsigned kNobody = 65534;
  if (ChildRole() == "account") {
    const int fd = std::atoi(std::getenv("ZELVO_TEST_ROOT_FD"));
    gid_t groups[64];
    const int count = ::getgroups(64, groups);
    bool rootGroup = false;
    for (int i = 0; i < count; ++i) rootGroup |= groups[i] == 0;
    uid_t r, e, s;
    ::getresuid(&r, &e, &s);
    if (r != kNobody || e != kNobody || s != kNobody || ::getgid() == 0 || rootGroup) ExitProcess(3);
    if (::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) ExitProcess(4);
    if (::fcntl(fd, F_GETFD) != -1) ExitProcess(5);
    ExitProcess(0x1234567);
  }
  if (ChildRole() == "standard user") {
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) std::exit(90);
    PROCESS_INFORMATION pi;
    const std::vector<std::string> env;
    SetLastError(kSentinel);
    if (CreateProcessAsAccount(0, "/bin/true", "true", env, "/", nullptr, &pi)) std::exit(3);
    std::exit(GetLastError() == ERROR_PRIVILEGE_NOT_HELD ? 0 : 4);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a program as another account";
  const int held = ::open("/proc/self/exe", O_RDONLY);  // a descriptor of root's, inheritable
  ASSERT_GE(held, 0);
  std::vector<std::string> env = {"ZELVO_CHILD_ROLE=account", "ZELVO_TEST_ROOT_FD=" + std::to_string(held)};
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).starts_with("ZELVO_MACHINE=") || std::string_view(*e).starts_with("ASAN_") ||
        std::string_view(*e).starts_with("UBSAN_") || std::string_view(*e).starts_with("LSAN_"))
      env.emplace_back(*e);
  const std::string line = "\"" + WinPathFromHostPath(Self()) + "\" --gtest_filter=" + CurrentTestName();
  PROCESS_INFORMATION pi;
  ASSERT_TRUE(CreateProcessAsAccount(kNobody, {}, line, env, "/", nullptr, &pi)) << GetLastError();
  EXPECT_EQ(WaitForExitCode(pi.hProcess), 0x1234567u);
  CloseHandle(pi.hProcess);
  ::close(held);

  zelvo::test::TempDir closed;
  ::chmod(closed.path().c_str(), 0700);
  SetLastError(kSentinel);
  EXPECT_FALSE(CreateProcessAsAccount(kNobody, {}, line, env, closed.path().string(), nullptr, &pi));
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY) << "a folder the account may not enter";
  EXPECT_EQ(zelvo::test::RunSelfAsChild(CurrentTestName(), "standard user"), 0);
}
