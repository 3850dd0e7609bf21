// The two messengers on a whole machine: what counts as installed, the exact commands their
// removals start (the Recorder stands in for the component manager and the Installer), and the
// folders the Windows Messenger removal deletes and schedules in a 32-bit and a 64-bit process.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Outside/Corekit/Zvhelper.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/core/Paths.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/OutsideCalls.h"
#include "Platform/registry/Registry.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Velocor/engine/ZVMSMessengers.h"
#include "Velocor/engine/tests/OptimizerMachineTest.h"

using namespace zelvo::test;
namespace fs = std::filesystem;

namespace {

constexpr const char* kLiveCode = "{3F7A2C91-6B4E-4D2A-9E15-7C0B8A4D2E63}";
constexpr const char* kSessionManager = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";

fs::path Host(const std::string& winPath) { return *win::HostPathFromWinPath(winPath); }

void PutFile(const std::string& winPath) {
  fs::create_directories(Host(winPath).parent_path());
  std::ofstream(Host(winPath)) << "MZ";
}

std::vector<std::string> Commands() {
  std::vector<std::string> out;
  for (const auto& call : win::machine::ReadOutsideCalls()) out.push_back(call.commandLine);
  return out;
}

// The paths scheduled for deletion at the next restart (each entry's empty target left out).
std::vector<std::string> ScheduledDeletions() {
  std::vector<std::string> out;
  for (const std::string& s : win::RegGetMultiString(win::HKEY_LOCAL_MACHINE, kSessionManager,
                                                     "PendingFileRenameOperations", win::KEY_WOW64_64KEY)
                                  .value_or(std::vector<std::string>{}))
    if (!s.empty()) out.push_back(s);
  return out;
}

// Sets a variable of the process while it lives; the next test sees it as it was.
class EnvironmentOverride {
 public:
  EnvironmentOverride(const char* name, const char* value) : name_(name) {
    if (const char* was = std::getenv(name)) saved_ = was;
    ::setenv(name, value, 1);
  }
  ~EnvironmentOverride() {
    if (saved_) ::setenv(name_, saved_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

class MessengersTest : public OptimizerMachineTest {
 public:
  explicit MessengersTest(MachineOptions options = {}) : OptimizerMachineTest(options) {}
};

class MessengersXpTest : public MessengersTest {
 public:
  MessengersXpTest() : MessengersTest({win::machine::WindowsVersion::XP, false}) {}
};

// Windows Messenger needs its program file; an Uninstall entry of that name is not enough. Live
// Messenger counts with either its program file or its entry, and can be removed only with the
// entry.
TEST_F(MessengersTest, WhatCountsAsInstalled) {
  const std::string uninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\WindowsMessenger";
  ASSERT_TRUE(Zvregistry::SetRegStringValue(win::HKEY_LOCAL_MACHINE, uninstall, "DisplayName", "Windows Messenger"));
  TZVWindowsMessenger windows;
  windows.Detect();
  EXPECT_FALSE(windows.Installed) << "Vista has no Windows Messenger; an Uninstall entry alone does not count";

  TZVLiveMessenger live;
  live.Detect();
  EXPECT_TRUE(live.Installed);
  EXPECT_EQ(live.FileName, "C:\\Program Files (x86)\\Windows Live\\Messenger\\msnmsgr.exe");
  ASSERT_TRUE(live.App);
  EXPECT_EQ(live.App->ProductCode, kLiveCode);

  // Without the program file the entry still counts.
  fs::remove(Host(live.FileName));
  TZVLiveMessenger entryOnly;
  entryOnly.Detect();
  EXPECT_TRUE(entryOnly.FileName.empty());
  EXPECT_TRUE(entryOnly.Installed);

  // Without the entry the program file still counts, but there is nothing to remove with.
  PutFile(live.FileName);
  ASSERT_EQ(win::RegDeleteTree(win::HKEY_LOCAL_MACHINE,
                               std::string("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + kLiveCode),
            0);
  TZVLiveMessenger fileOnly;
  fileOnly.Detect();
  EXPECT_TRUE(fileOnly.Installed);
  EXPECT_FALSE(fileOnly.App);
  EXPECT_FALSE(fileOnly.Remove(false));
  EXPECT_TRUE(Commands().empty());
}

// On XP the machine has Windows Messenger. Its removal starts the component manager with the
// suite's answer file, then deletes the Messenger folder and schedules it for deletion at the
// next restart; the restart prompt only when asked for.
TEST_F(MessengersXpTest, WindowsMessengerIsRemovedWithTheAnswerFile) {
  TZVWindowsMessenger windows;
  windows.Detect();
  ASSERT_TRUE(windows.Installed);
  EXPECT_EQ(windows.FileName, "C:\\Program Files\\Messenger\\msmsgs.exe");

  ASSERT_TRUE(windows.Remove(false));
  const std::vector<std::string> expected = {"C:\\Windows\\System32\\sysocmgr.exe /i:C:\\Windows\\inf\\sysoc.inf /u:\"" +
                                             Zvregistry::CurAppDir() + "uninstmsmsg.ini\""};
  EXPECT_EQ(Commands(), expected);
  EXPECT_EQ(win::machine::ReadOutsideCalls().at(0).showCommand, 1);
  EXPECT_FALSE(fs::exists(Host("C:\\Program Files\\Messenger")));
  EXPECT_EQ(ScheduledDeletions(), (std::vector<std::string>{"\\??\\C:\\Program Files\\Messenger"}));
  EXPECT_TRUE(Zvhelper::RecordedRequests().empty()) << "no restart prompt was asked for";
}

// Which folders go at once and which at the next restart, from the machine's program-files
// values; a folder named only by the process's environment is never touched. A component
// manager that fails leaves every folder as it was.
TEST_F(MessengersTest, TheRightFoldersAreDeletedAndScheduled) {
  const std::string native = "C:\\Program Files\\Messenger";
  const std::string x86 = "C:\\Program Files (x86)\\Messenger";
  const std::string decoy = "C:\\Decoy\\Messenger";
  // The process's own variables point elsewhere; they must not decide.
  EnvironmentOverride programFiles("ProgramFiles", "C:\\Decoy");
  EnvironmentOverride programW6432("ProgramW6432", "C:\\Decoy");

  const struct {
    const char* name;
    bool is32Bit;
    win::DWORD exitCode;
    bool removed;
    std::vector<std::string> gone, kept, scheduled;
  } rows[] = {
      {"32-bit process on 64-bit Windows", true, 0, true, {x86}, {native, decoy}, {native}},
      {"64-bit process", false, 0, true, {native}, {x86, decoy}, {native}},
      {"component manager fails", true, 1, false, {}, {native, x86, decoy}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const std::string& folder : {native, x86, decoy}) PutFile(folder + "\\msmsgs.exe");
    Zvregistry::DeleteRegValue(win::HKEY_LOCAL_MACHINE, kSessionManager, "PendingFileRenameOperations",
                               Zvregistry::Views({Zvregistry::rvNative}));
    ASSERT_EQ(win::machine::SetOutsideExitCode("sysocmgr.exe", row.exitCode), 0u);
    win::machine::SetProgramIs32Bit(row.is32Bit);
    TZVWindowsMessenger windows;
    EXPECT_EQ(windows.Remove(false), row.removed);
    for (const std::string& f : row.gone) EXPECT_FALSE(fs::exists(Host(f))) << f;
    for (const std::string& f : row.kept) EXPECT_TRUE(fs::exists(Host(f + "\\msmsgs.exe"))) << f;
    std::vector<std::string> scheduled;
    for (const std::string& f : row.scheduled) scheduled.push_back("\\??\\" + f);
    EXPECT_EQ(ScheduledDeletions(), scheduled);
  }
}

// Live Messenger goes through the Installer with its product code and "/quiet", and schedules no
// folder. A product code with anything added is refused before anything starts; an Installer
// that fails is a failed removal.
TEST_F(MessengersTest, LiveMessengerIsRemovedByItsProductCodeOnly) {
  TZVLiveMessenger live;
  live.Detect();
  ASSERT_TRUE(live.App);
  const std::string code = live.App->ProductCode;

  for (const char* bad : {"{3F7A2C91-6B4E-4D2A-9E15-7C0B8A4D2E63} /qn REBOOT=Force",
                          "{3F7A2C91-6B4E-4D2A-9E15-7C0B8A4D2E63} /X{00000000-0000-0000-0000-000000000000}",
                          "3F7A2C91-6B4E-4D2A-9E15-7C0B8A4D2E63", "{3F7A2C91-6B4E-4D2A-9E15-7C0B8A4D2E6Z}", ""}) {
    live.App->ProductCode = bad;
    EXPECT_FALSE(live.Remove(false)) << bad;
  }
  EXPECT_TRUE(Commands().empty());

  live.App->ProductCode = code;
  ASSERT_EQ(win::machine::SetOutsideExitCode("MsiExec.exe", 1603), 0u);
  EXPECT_FALSE(live.Remove(false));
  ASSERT_EQ(win::machine::SetOutsideExitCode("MsiExec.exe", 0), 0u);
  EXPECT_TRUE(live.Remove(true));
  const std::string expected = std::string("C:\\Windows\\System32\\MsiExec.exe /X") + kLiveCode + " /quiet";
  EXPECT_EQ(Commands(), (std::vector<std::string>{expected, expected}));
  EXPECT_TRUE(ScheduledDeletions().empty());
  const auto requests = Zvhelper::RecordedRequests();
  ASSERT_EQ(requests.size(), 1u);  // the restart prompt asked for
}

}  // namespace
