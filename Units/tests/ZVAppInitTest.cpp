// The start-up sequence, run by child processes of this test program: the compatibility-mode
// questions and restarts, the password mutex, the unattended starts and the update reminder.
//
// A child is this program started with only the arguments a row gives (the test to run is
// named in GTEST_FILTER, its role in ZELVO_CHILD_ROLE), so the sequence sees the arguments as a
// program of the suite would. What a child and the process it restarts saw goes to a record
// file in the test's machine folder: the message boxes shown, and a "started" line once the
// sequence let the program start.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "Outside/Corekit/CorekitTypes.h"
#include "Outside/Corekit/Zvhelper.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/WinError.h"
#include "Platform/kernel/Handles.h"
#include "Platform/kernel/Synch.h"
#include "Platform/process/CommandLine.h"
#include "Platform/process/Process.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/system/System.h"
#include "Platform/ui/MessageBox.h"
#include "Units/ZVAppCompat.h"
#include "Units/ZVAppInit.h"
#include "Units/uPassword.h"
#include "tools/testsupport/ScriptedMessageBoxes.h"
#include "tools/testsupport/TestSupport.h"

extern char** environ;

using namespace Units;
using zelvo::test::ChildRole;

namespace {

std::string SelfPath() {
  std::string path;
  GetOwnExePath(path);
  return path;
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Starts this program as a child in `role` with `arguments` and extra environment entries
// (an empty value removes the variable).
win::PROCESS_INFORMATION StartChild(const std::string& role, const std::vector<std::string>& arguments,
                                    std::map<std::string, std::string> env = {}) {
  env["GTEST_FILTER"] = zelvo::test::CurrentTestName();
  env["ZELVO_CHILD_ROLE"] = role;
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (!env.count(entry.substr(0, entry.find('=')))) environment.push_back(entry);
  }
  for (auto const& [name, value] : env)
    if (!value.empty()) environment.push_back(name + "=" + value);
  std::vector<std::string> argv = {SelfPath()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  win::PROCESS_INFORMATION pi;
  EXPECT_TRUE(win::CreateProcess("", win::BuildCommandLine(argv), nullptr, nullptr, false, 0, &environment, "",
                                 nullptr, &pi))
      << win::GetLastError();
  return pi;
}

win::DWORD Finish(win::PROCESS_INFORMATION& pi) {
  win::DWORD code = 0xFFFFFFFF;
  if (!pi.hProcess) return code;
  win::WaitForSingleObject(pi.hProcess, win::INFINITE);
  win::GetExitCodeProcess(pi.hProcess, &code);
  win::CloseHandle(pi.hProcess);
  return code;
}

win::DWORD RunChild(const std::string& role, const std::vector<std::string>& arguments,
                    std::map<std::string, std::string> env = {}) {
  win::PROCESS_INFORMATION pi = StartChild(role, arguments, std::move(env));
  return Finish(pi);
}

std::vector<std::string> ReadLines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Waits for a line starting with `prefix` (a restarted process writes it after its parent has
// ended); empty when none came within a minute.
std::string WaitForLine(const std::filesystem::path& file, const std::string& prefix) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const std::string& line : ReadLines(file))
      if (line.rfind(prefix, 0) == 0) return line;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

int StartedLines(const std::filesystem::path& file) {
  int n = 0;
  for (const std::string& line : ReadLines(file)) n += line.rfind("started ", 0) == 0;
  return n;
}

bool AnyLineHas(const std::filesystem::path& file, const std::string& text) {
  for (const std::string& line : ReadLines(file))
    if (line.find(text) != std::string::npos) return true;
  return false;
}

std::vector<int> Answers(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  for (std::string a; std::getline(in, a, ',');)
    if (!a.empty()) out.push_back(std::stoi(a));
  return out;
}

// The child's part: the sequence with scripted answers, then the "started" line.
void RunSequenceAndRecord() {
  const std::filesystem::path record = Getenv("ZELVO_TEST_RECORD");
  zelvo::test::ScriptedMessageBoxes boxes(Answers(Getenv("ZELVO_TEST_ANSWERS")), record);
  ZVAppInitialize();
  std::string args;
  for (const std::string& a : OwnArguments()) args += "[" + a + "]";
  std::ofstream(record, std::ios::app) << "started uid=" << getuid() << " args=" << args
                                       << " compat=" << (std::getenv("__COMPAT_LAYER") ? "set" : "none") << "\n";
  ZVAppFinalize();
}

void SetMachineString(const char* key, const char* name, const std::string& value) {
  for (win::REGSAM view : {win::KEY_WOW64_64KEY, win::KEY_WOW64_32KEY})
    ASSERT_EQ(win::RegSetString(win::HKEY_LOCAL_MACHINE, key, name, value, win::REG_SZ, view), 0);
}

}  // namespace

class ZVAppInitTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    record_ = MachinePath() / "record.txt";
    if (ChildRole().empty()) {
      // Open to the standard user a child may become.
      std::ofstream(record_).close();
      std::filesystem::permissions(record_, std::filesystem::perms::all & ~std::filesystem::perms::owner_exec);
    }
  }
  std::map<std::string, std::string> Env(const std::string& answers = "") const {
    return {{"ZELVO_TEST_RECORD", record_.string()}, {"ZELVO_TEST_ANSWERS", answers}};
  }
  // This program takes part in the gate and the reminder.
  void TakePart() { SetMachineString("SOFTWARE\\Zelvo\\Utilities\\Suite", "Tools", "|units_tests|"); }
  // No update check is due.
  void CheckedToday() {
    ASSERT_TRUE(Zvregistry::SetProductRegDateTimeValue("", "LastUpdateCheck", Corekit::Now(), true, false, false));
  }
  std::filesystem::path record_;
};

TEST_F(ZVAppInitTest, LayersAndYesRestartWithoutThem) {
  if (ChildRole() == "start") return RunSequenceAndRecord();
  ASSERT_TRUE(ZVSetPermLayers(SelfPath(), "WINXPSP2", false));
  auto env = Env("6");
  env["__COMPAT_LAYER"] = "WINXPSP2";  // as Windows hands a layered program's layers on
  EXPECT_EQ(RunChild("start", {}, env), win::ERROR_RETRY);
  std::string started = WaitForLine(record_, "started");
  EXPECT_EQ(started, "started uid=0 args= compat=none");
  EXPECT_TRUE(AnyLineHas(record_, "Zelvo Utilities\tThe program was started in compatibility mode."));
  EXPECT_TRUE(AnyLineHas(record_, "Do you want to deactivate compatibility settings and restart the application?"));
  DWORD bytes = 0;
  EXPECT_FALSE(ZVGetPermLayers(SelfPath(), nullptr, bytes, GPLK_USER | GPLK_MACHINE));
}

TEST_F(ZVAppInitTest, ShimmedWithoutLayersNoEndsWith10) {
  if (ChildRole() == "start") return RunSequenceAndRecord();
  auto env = Env("7");
  env["__COMPAT_LAYER"] = "WINXPSP2";
  EXPECT_EQ(RunChild("start", {}, env), 10u);
  EXPECT_TRUE(AnyLineHas(record_, "Do you want to run the application anyway?"));
  EXPECT_EQ(StartedLines(record_), 0);
  // Yes runs it as it is.
  env["ZELVO_TEST_ANSWERS"] = "6";
  EXPECT_EQ(RunChild("start", {}, env), 0u);
  EXPECT_EQ(WaitForLine(record_, "started"), "started uid=0 args= compat=set");
}

TEST_F(ZVAppInitTest, AFailedElevatedRestartKeepsTheProgramRunning) {
  if (ChildRole() == "user") {
    ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
    return RunSequenceAndRecord();
  }
  ASSERT_TRUE(ZVSetPermLayers(SelfPath(), "WINXPSP2", true));
  EXPECT_EQ(RunChild("user", {}, Env("6")), 0u);
  EXPECT_TRUE(AnyLineHas(record_, "You need administrator permissions for these changes."));
  EXPECT_EQ(WaitForLine(record_, "started"), "started uid=65534 args= compat=none");
  // The declined elevation (1223) started nothing: one start only.
  EXPECT_EQ(StartedLines(record_), 1);
}

TEST_F(ZVAppInitTest, RestartArgumentsArriveUnchangedWithTheMarkerOnce) {
  if (ChildRole() == "start") return RunSequenceAndRecord();
  if (ChildRole() == "elevated" || ChildRole() == "plain") {
    bool elevated = ChildRole() == "elevated";
    setenv("ZELVO_CHILD_ROLE", "start", 1);  // the restarted process records what it got
    win::ExitProcess(RestartSelf(elevated) ? win::ERROR_RETRY : 1);
  }
  const std::vector<std::string> given = {"a", "b c", "x\"y", "d\\", kRestartMarker};
  struct Row {
    const char* role;
    const char* args;
  } const rows[] = {
      {"elevated", "[a][b c][x\"y][d\\][-appcompat-fix-restarted-as-admin]"},
      {"plain", "[a][b c][x\"y][d\\]"},
  };
  for (auto const& r : rows) {
    std::filesystem::remove(record_);
    EXPECT_EQ(RunChild(r.role, given, Env()), win::ERROR_RETRY) << r.role;
    EXPECT_EQ(WaitForLine(record_, "started"), std::string("started uid=0 args=") + r.args + " compat=none") << r.role;
  }
}

TEST_F(ZVAppInitTest, InstancesOfOneAccountShareOnePasswordEntry) {
  uPassword::SetPasswordPrompt([] {
    if (!ChildRole().empty()) win::ExitProcess(3);  // a later instance must not be asked
    return true;
  });
  if (!ChildRole().empty()) {
    ZVAppInitialize();
    return;
  }
  TakePart();
  CheckedToday();
  ASSERT_TRUE(Zvregistry::SetProductRegDWORDValue("Protection", "Enabled", 1, true, false, false));
  int asked = 0;
  uPassword::SetPasswordPrompt([&] { return ++asked, true; });
  ZVAppInitialize();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(RunChild("second", {}), 0u);
  EXPECT_EQ(RunChild("third", {}), 0u);
  ZVAppFinalize();
  win::HANDLE left = win::OpenMutex(win::SYNCHRONIZE, false, PasswordMutexName());
  EXPECT_EQ(left, nullptr) << win::GetLastError();
  // Once the first has ended, the next start asks again.
  EXPECT_EQ(RunChild("fourth", {}), 3u);
}

TEST_F(ZVAppInitTest, AMutexOfThatNameOfAnotherAccountDoesNotSkipTheGate) {
  const std::filesystem::path ready = MachinePath() / "ready", done = MachinePath() / "done";
  if (ChildRole() == "other") {
    ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
    win::HANDLE mine = win::CreateMutex(nullptr, true, Zvregistry::AppNameLong() + " Password");
    ASSERT_NE(mine, nullptr);
    std::ofstream(ready).close();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!std::filesystem::exists(done) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    win::CloseHandle(mine);
    return;
  }
  TakePart();
  CheckedToday();
  ASSERT_TRUE(Zvregistry::SetProductRegDWORDValue("Protection", "Enabled", 1, true, false, false));
  std::filesystem::permissions(MachinePath(), std::filesystem::perms::all);
  win::PROCESS_INFORMATION other = StartChild("other", {});
  for (int i = 0; i < 3000 && !std::filesystem::exists(ready); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(std::filesystem::exists(ready));
  int asked = 0;
  uPassword::SetPasswordPrompt([&] { return ++asked, true; });
  ZVAppInitialize();
  EXPECT_EQ(asked, 1);
  ZVAppFinalize();
  std::ofstream(done).close();
  EXPECT_EQ(Finish(other), 0u);
}

TEST(ZVAppInitUnattendedTest, TheTable) {
  struct Row {
    const char* program;
    std::vector<std::string> args;
    bool unattended;
  } const rows[] = {
      {"pictrix.exe", {"x"}, true},
      {"Pictrix.EXE", {}, false},
      {"Brisko.exe", {"/ScheduleStart"}, true},
      {"brisko.exe", {"/createtask"}, true},
      {"brisko.exe", {"/remove"}, true},
      {"brisko.exe", {"/other", "/remove"}, false},
      {"Taskaro.exe", {"/RunWithUAC"}, true},
      {"taskaro.exe", {"RunWithUAC"}, false},
      {"Hivora.exe", {"RemoteControl"}, true},
      {"Erasio.exe", {"--AUTOSTART"}, true},
      {"Erasio.exe", {"-autostart"}, false},
      {"Gathero.exe", {"a", "-ShowSettings"}, true},
      {"Gathero.exe", {"/showsettings"}, true},
      {"Gathero.exe", {"showsettings"}, false},
      {"Sectamo.exe", {"y"}, true},
      {"ZVMessages.exe", {"z"}, true},
      {"ZVMessages.exe", {}, false},
      {"Velocor.exe", {"/schedulestart"}, false},
  };
  for (auto const& r : rows) {
    std::string name = std::string(r.program) + (r.args.empty() ? "" : " " + r.args.front());
    EXPECT_EQ(IsUnattendedStartOf(r.program, r.args), r.unattended) << name;
  }
}

// The lists name programs as installed ("velocor.exe"); a build's file has no extension. Both
// are the same program, whatever the case.
TEST_F(ZVAppInitTest, TheListsCompareNamesWithoutCaseOrExtension) {
  SetMachineString("SOFTWARE\\Zelvo\\Utilities\\Suite", "Tools", "|velocor.exe|linkrit.exe|zelvo-startcheck|Helper.EXE|");
  SetMachineString("SOFTWARE\\Zelvo\\Utilities\\Suite", "Helpers", "|helper|");
  struct Row {
    const char* program;
    bool takesPart;
  } const rows[] = {
      {"Velocor", true},          {"Velocor.exe", true},       {"VELOCOR.EXE", true},  {"velocor.exe.exe", false},
      {"Velocorx", false},        {"elocor", false},           {"zelvo-startcheck.exe", true},
      {"Zelvo-StartCheck", true}, {"Helper.exe", false},       {"helper", false},      {".exe", false},
      {"", false},                {"brisko.exe", false},
  };
  for (auto const& r : rows) EXPECT_EQ(TakesPart(r.program), r.takesPart) << r.program;
  // The unattended table too: a build's "Brisko" is "Brisko.exe".
  EXPECT_TRUE(IsUnattendedStartOf("Brisko", {"/schedulestart"}));

  // This program's file has no extension; listed as installed, it is gated all the same.
  SetMachineString("SOFTWARE\\Zelvo\\Utilities\\Suite", "Tools", "|Units_Tests.exe|");
  CheckedToday();
  ASSERT_TRUE(Zvregistry::SetProductRegDWORDValue("Protection", "Enabled", 1, true, false, false));
  int asked = 0;
  uPassword::SetPasswordPrompt([&] { return ++asked, true; });
  ZVAppInitialize();
  ZVAppFinalize();
  uPassword::SetPasswordPrompt(nullptr);
  EXPECT_EQ(asked, 1);
}

TEST_F(ZVAppInitTest, UpdateCheckDays) {
  const double margin = Corekit::kOneSecond;
  struct Row {
    const char* name;
    bool set;
    double daysAgo;
    bool due;
    int days;
  } const rows[] = {
      {"20 days ago", true, 20 + margin, false, 20},
      {"21 days ago", true, 21 + margin, true, 21},
      {"yesterday", true, 1 + margin, false, 1},
      {"in the future", true, -2, true, -1},
      {"missing", false, 0, true, -1},
  };
  for (auto const& r : rows) {
    if (r.set)
      ASSERT_TRUE(Zvregistry::SetProductRegDateTimeValue("", "LastUpdateCheck", Corekit::Now() - r.daysAgo, true,
                                                         false, false));
    else
      ASSERT_TRUE(Zvregistry::DeleteRegValue(win::HKEY_CURRENT_USER, "Software\\Zelvo\\Utilities", "LastUpdateCheck"));
    int days = 99;
    EXPECT_EQ(IsUpdateCheckDue(days), r.due) << r.name;
    EXPECT_EQ(days, r.days) << r.name;
  }
}

TEST_F(ZVAppInitTest, TheUpdateProgramRunsForADueCheckAndMayEndTheStart) {
  if (ChildRole() == "start") return RunSequenceAndRecord();
  TakePart();
  struct Row {
    const char* name;
    std::vector<std::string> args;
    DWORD setLaunched;
    bool reminded;
    bool started;
  } const rows[] = {
      {"the update program took over", {}, 1, true, false},
      {"the update program left it", {}, 0, true, true},
      {"started with arguments", {"x"}, 1, false, true},
  };
  for (auto const& r : rows) {
    std::filesystem::remove(record_);
    ASSERT_TRUE(Zvregistry::SetProductRegDWORDValue("Novamo", "SetLaunchedNovamo", r.setLaunched, true, false, false));
    Zvregistry::DeleteRegValue(win::HKEY_CURRENT_USER, "Software\\Zelvo\\Utilities", "LastUpdateCheck");
    Zvregistry::SetProductRegDWORDValue("", "LaunchedNovamo", 0, true, false, false);
    size_t before = Zvhelper::RecordedRequests().size();
    EXPECT_EQ(RunChild("start", r.args, Env()), 0u) << r.name;
    auto requests = Zvhelper::RecordedRequests();
    ASSERT_EQ(requests.size(), before + (r.reminded ? 1 : 0)) << r.name;
    if (r.reminded) {
      EXPECT_EQ(requests.back().first, "Novamo") << r.name;
      EXPECT_EQ(requests.back().second, win::QuoteArgument("/reminder") + " " + win::QuoteArgument(SelfPath()))
          << r.name;
    }
    EXPECT_EQ(StartedLines(record_), r.started ? 1 : 0) << r.name;
  }
}

// Started where there is no display, a desktop tool draws offscreen, and a question that nobody
// could answer ends it rather than waiting for ever.
TEST_F(ZVAppInitTest, WithoutADisplayNothingWaitsForAnAnswer) {
  CheckedToday();
  struct Row {
    const char* name;
    std::string command;
    bool protection;
    int code;
    const char* says;
  } const rows[] = {
      {"the start-up checks", ZELVO_STARTCHECK_PATH, false, 0, "Zelvo Utilities started."},
      {"the password gate", ZELVO_STARTCHECK_PATH, true, 0, "no display to ask for it on"},
      {"the questionnaire", std::string(ZELVO_DIALOGS_PATH) + " questionnaire", false, 1,
       "add --save <file.png> to draw it into a file"},
  };
  for (const Row& r : rows) {
    ASSERT_TRUE(Zvregistry::SetProductRegDWORDValue("Protection", "Enabled", r.protection ? 1 : 0, true, false, false));
    int code = -1;
    const std::string out = zelvo::test::HostCommandOutput(
        "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " + r.command + " 2>&1", &code);
    EXPECT_EQ(code, r.code) << r.name << "\n" << out;
    EXPECT_NE(out.find(r.says), std::string::npos) << r.name << "\n" << out;
    if (r.protection) EXPECT_EQ(out.find("started"), std::string::npos) << r.name << "\n" << out;
  }
}
