// The install helper's sequence on 64-bit Vista and 32-bit XP: installation and removal of the
// modules in both registry views, the rollback after a failing row, the removal's other steps
// (Taskaro's launcher, Ramzeno, the maintenance task and an older version's task), and the
// program itself with its exit code as a parent and as a shell see it.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Outside/Corekit/Zvregistry.h"
#include "Platform/com/Com.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/kernel/Handles.h"
#include "Platform/kernel/Synch.h"
#include "Platform/modules/MachineModules.h"
#include "Platform/process/CommandLine.h"
#include "Platform/process/Process.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/security/ObjectSecurity.h"
#include "Platform/ui/MessageBox.h"
#include "Platform/ui/WindowMessages.h"
#include "Units/BRMUtils.h"
#include "ZVInstallHelper/BRMTask.h"
#include "ZVInstallHelper/ZVInstallHelper.h"
#include "ZVInstallHelper/ZVSetupUtils.h"
#include "ZVInstallHelper/ZVUserAgent.h"
#include "ZVInstallHelper/tests/HelperTestSupport.h"
#include "tools/testsupport/LockHolder.h"
#include "tools/testsupport/ScriptedMessageBoxes.h"

namespace {

using namespace win;
using namespace helpertest;
using ZVSetupUtils::kModules;
namespace fs = std::filesystem;

constexpr const char* kOlderFolder = "C:\\Program Files\\Zelvo Software\\Zelvo Utilities 6\\";
constexpr const char* kPostPlatform =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\User Agent\\Post Platform";

std::string Base(const char* file) {
  std::string name(file);
  return name.substr(0, name.find('.'));
}
bool Is64BitRow(const ZVSetupUtils::TModuleEntry& row) { return !row.on32BitWindows; }

std::vector<std::string> g_order;
template <int N>
HRESULT RecordUnregister() {
  g_order.push_back(kModules[N].fileName);
  return S_OK;
}
HRESULT AccessDenied() { return static_cast<HRESULT>(0x80070005); }

// Whether a key of the suite (HKLM, the 32-bit view) gives Users full control.
bool OpenToUsers(const std::string& subKey) {
  std::vector<BYTE> descriptor;
  std::string sddl;
  const std::string key = "MACHINE\\SOFTWARE\\Wow6432Node\\Zelvo\\Utilities" + (subKey.empty() ? "" : "\\" + subKey);
  if (GetNamedSecurityInfo(key, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, &descriptor) != ERROR_SUCCESS ||
      !ConvertSecurityDescriptorToStringSecurityDescriptor(descriptor, 1, DACL_SECURITY_INFORMATION, &sddl)) {
    ADD_FAILURE() << key << " has no readable descriptor";
    return false;
  }
  return sddl.find(";KA;;;BU)") != std::string::npos;
}

void PutForeignToken() {
  ASSERT_EQ(RegSetString(HKEY_CURRENT_USER, kPostPlatform, ZVUserAgent::kForeignTokens[0], ""), ERROR_SUCCESS);
}
bool ForeignTokenKept() {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_CURRENT_USER, kPostPlatform, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  const bool kept = RegQueryValueEx(key, ZVUserAgent::kForeignTokens[0], nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  RegCloseKey(key);
  return kept;
}

// The helper's machine with the thread in an apartment, as the task calls need.
template <typename Machine>
class WithCom : public Machine {
 protected:
  void SetUp() override {
    Machine::SetUp();
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  }
  void TearDown() override {
    BRMTask::Finalization();
    CoUninitialize();
    Machine::TearDown();
  }
};

class InstallHelperTest : public WithCom<HelperTest> {
 protected:
  static std::string TaskApplication() {
    BRMTask::GetScheduler(true);
    auto task = BRMTask::FindTask(BRMUtils::kTaskName);
    std::string text;
    if (task) task->GetApplicationName(&text);
    return text;
  }
  // An older version's programs and its InstallPath.
  fs::path PlaceOlderVersion(const char* version, HKEY root) {
    const fs::path older = MachinePath() / "drive_c" / "Program Files" / "Zelvo Software" / "Zelvo Utilities 6";
    fs::create_directories(older);
    ::chmod(older.c_str(), 0755);
    PlaceFile(ZELVO_BRISKO_BUILT, older / "Brisko.exe", true);
    PlaceFile(ZELVO_STARTER_BUILT, older / "BriskoStarter.exe", true);
    EXPECT_EQ(RegSetString(root, std::string("Software\\Zelvo\\Utilities\\") + version, "InstallPath", kOlderFolder),
              ERROR_SUCCESS);
    return older;
  }
};
using XpInstallHelperFixture = WithCom<XpHelperTest>;

// Up to 20 seconds on a busy machine: regsvr32 runs eight times, each a program of its own.
TEST_F(InstallHelperTest, InstallRegistersEachRowInItsViewAndRemovalTakesThemBack) {
  PutForeignToken();
  ZVSetupUtils::SetArguments({"/-setup-install"});
  zelvo::test::ScriptedMessageBoxes boxes;
  ASSERT_EQ(ZVInstallHelper::Run(), 0u);
  for (const auto& row : kModules) {
    EXPECT_EQ(ClassKeyExists(Base(row.fileName), true), Is64BitRow(row)) << row.fileName;
    EXPECT_EQ(ClassKeyExists(Base(row.fileName), false), !Is64BitRow(row)) << row.fileName;
  }
  // The 64-bit rows went to System32's regsvr32, shown, in table order.
  auto calls = CallsOf("regsvr32.exe");
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].commandLine, "regsvr32.exe /s \"" + std::string(kFolder) + "ZVCredUIx64.dll\"");
  EXPECT_EQ(calls[3].commandLine, "regsvr32.exe /s \"" + std::string(kFolder) + "ZVContextx64.dll\"");
  EXPECT_FALSE(ForeignTokenKept());  // the clean-up ran after a whole installation
  // The suite's machine-wide keys are open to every user now.
  EXPECT_TRUE(OpenToUsers("Erasio"));

  ZVSetupUtils::SetArguments({"/-setup-uninstall", "/-setup-install"});
  ASSERT_EQ(ZVInstallHelper::Run(), 0u);
  for (const auto& row : kModules) {
    EXPECT_FALSE(ClassKeyExists(Base(row.fileName), true)) << row.fileName;
    EXPECT_FALSE(ClassKeyExists(Base(row.fileName), false)) << row.fileName;
  }
  calls = CallsOf("regsvr32.exe /u /s");
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_NE(calls[0].commandLine.find("ZVContextx64.dll"), std::string::npos);
  EXPECT_NE(calls[3].commandLine.find("ZVCredUIx64.dll"), std::string::npos);
  EXPECT_TRUE(boxes.Boxes().empty());
}

TEST_F(InstallHelperTest, NoSwitchOpensTheKeysAndCleansTheAgentOnly) {
  PutForeignToken();
  ZVSetupUtils::SetArguments({"/-setup-silent"});
  EXPECT_EQ(ZVInstallHelper::Run(), 0u);
  for (const auto& row : kModules) EXPECT_FALSE(ClassKeyExists(Base(row.fileName), Is64BitRow(row))) << row.fileName;
  EXPECT_FALSE(ForeignTokenKept());
  EXPECT_TRUE(RegKeyExists(HKEY_LOCAL_MACHINE, "Software\\Zelvo\\Utilities\\Hivora"));
}

TEST_F(XpInstallHelperFixture, FourthRowFailingRollsBackNearestFirstAndSkipsTheAgent) {
  PutForeignToken();
  // XP x86: rows 1, 4, 6, 8, 10 apply; the fourth is ZVContextx86.
  modules::SetExportOverride("ZVContextx86.dll", "DllRegisterServer", modules::ToProc(&AccessDenied));
  ZVSetupUtils::SetArguments({"/-setup-install", "/-setup-silent"});
  zelvo::test::ScriptedMessageBoxes boxes;
  EXPECT_EQ(ZVInstallHelper::Run(), 0x80070005u);
  for (const auto& row : kModules) EXPECT_FALSE(ClassKeyExists(Base(row.fileName), false)) << row.fileName;
  EXPECT_TRUE(ForeignTokenKept());
  EXPECT_TRUE(boxes.Boxes().empty());

  // The order of the rollback: the nearest row first.
  g_order.clear();
  modules::SetExportOverride("ZVDefrag.dll", "DllUnregisterServer", modules::ToProc(&RecordUnregister<0>));
  modules::SetExportOverride("ZVThemex86.dll", "DllUnregisterServer", modules::ToProc(&RecordUnregister<3>));
  modules::SetExportOverride("ZVShellExt32.dll", "DllUnregisterServer", modules::ToProc(&RecordUnregister<5>));
  EXPECT_EQ(ZVInstallHelper::Run(), 0x80070005u);
  EXPECT_EQ(g_order, (std::vector<std::string>{"ZVShellExt32.dll", "ZVThemex86.dll", "ZVDefrag.dll"}));
}

// About 10 seconds on a busy machine: the task is made, and deleted through the scheduler service.
TEST_F(XpInstallHelperFixture, RemovalFailureKeepsLowerRowsButRunsTheOtherSteps) {
  ZVSetupUtils::SetArguments({"/-setup-install"});
  ASSERT_EQ(ZVInstallHelper::Run(), 0u);
  ASSERT_EQ(BRMTask::CreateDefaultTask(BRMUtils::kTaskName, BRMUtils::kTaskComment,
                                       std::string(kFolder) + "BriskoStarter.exe", "/schedulestart", true, true),
            S_OK);
  modules::SetExportOverride("ZVShellExt32.dll", "DllUnregisterServer", modules::ToProc(&AccessDenied));
  ZVSetupUtils::SetArguments({"/-setup-uninstall", "/-setup-silent"});
  EXPECT_EQ(ZVInstallHelper::Run(), 0x80070005u);
  EXPECT_FALSE(ClassKeyExists("ZVProgSt", false));
  EXPECT_FALSE(ClassKeyExists("ZVContextx86", false));
  EXPECT_TRUE(ClassKeyExists("ZVThemex86", false));
  EXPECT_TRUE(ClassKeyExists("ZVDefrag", false));
  EXPECT_FALSE(BRMTask::FindTask(BRMUtils::kTaskName));  // the task went all the same
}

TEST_F(InstallHelperTest, LauncherStartsElevatedAndHiddenOnlyWhenTheDebuggerNamesIt) {
  PlaceFile(ZELVO_TASKARO_BUILT, Folder() / "TaskaroLauncher.exe");
  const std::string key = ZVInstallHelper::kTaskManagerKey;
  struct Case {
    const char* name;
    const char* debugger;  // null: no value
    bool started;
  };
  const Case cases[] = {
      {"the launcher by its path", "C:\\Program Files\\Zelvo Software\\Zelvo Utilities\\TaskaroLauncher.exe", true},
      {"in another case, quoted, with arguments", "\"C:\\TASKARO\\TASKAROLAUNCHER.EXE\" /x", true},
      {"another program", "C:\\Tools\\procexp.exe", false},
      {"no value", nullptr, false},
  };
  std::size_t started = 0;
  for (const Case& c : cases) {
    if (c.debugger) ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, key, "Debugger", c.debugger, REG_SZ, KEY_WOW64_64KEY), ERROR_SUCCESS);
    else Zvregistry::DeleteRegValue(HKEY_LOCAL_MACHINE, key, "Debugger", Zvregistry::Views({Zvregistry::rv64Bit}));
    EXPECT_EQ(ZVInstallHelper::RemoveTaskManagerReplacement(), c.started) << c.name;
    if (c.started) {
      ++started;
      // The launcher removes the value naming it once it runs.
      EXPECT_TRUE(Eventually([&] { return !RegGetString(HKEY_LOCAL_MACHINE, key, "Debugger", KEY_WOW64_64KEY); }))
          << c.name;
    }
    ASSERT_TRUE(Eventually([&] { return CallsOf("TaskaroLauncher.exe").size() == started; })) << c.name;
  }
  for (const auto& call : CallsOf("TaskaroLauncher.exe")) {
    EXPECT_EQ(call.verb, "runas");
    EXPECT_EQ(call.showCommand, SW_HIDE);
    EXPECT_NE(call.commandLine.find("/removetaskmgr"), std::string::npos);
  }
  // Without the launcher in the program folder nothing starts.
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, key, "Debugger", "TaskaroLauncher.exe", REG_SZ, KEY_WOW64_64KEY), ERROR_SUCCESS);
  fs::remove(Folder() / "TaskaroLauncher.exe");
  EXPECT_FALSE(ZVInstallHelper::RemoveTaskManagerReplacement());
}

// Over 10 seconds on a busy machine: Ramzeno runs beside the helper, and the task is made twice.
TEST_F(InstallHelperTest, RemovalClosesRamzenoAndGivesTheOlderVersionItsTask) {
  PlaceFile(ZELVO_RAMZENO_BUILT, Folder() / "Ramzeno.exe");
  PlaceOlderVersion("6.0", HKEY_LOCAL_MACHINE);
  // The version found first names this very folder, whose programs are going: it is passed over.
  ASSERT_EQ(RegSetString(HKEY_CURRENT_USER, "Software\\Zelvo\\Utilities\\7.0", "InstallPath", kFolder), ERROR_SUCCESS);
  PlaceFile(ZELVO_BRISKO_BUILT, Folder() / "Brisko.exe");
  ASSERT_EQ(BRMTask::CreateDefaultTask(BRMUtils::kTaskName, BRMUtils::kTaskComment,
                                       std::string(kFolder) + "Brisko.exe", "/schedulestart", true, true),
            S_OK);
  BRMTask::Finalization();

  PROCESS_INFORMATION ramzeno;
  STARTUPINFO si;
  const std::string program = std::string(kFolder) + "Ramzeno.exe";
  ASSERT_TRUE(CreateProcess(program, QuoteArgument(program), nullptr, nullptr, false, 0, nullptr, "", &si, &ramzeno));
  ASSERT_TRUE(Eventually([] { return FindWindow(std::string_view("TApplication"), std::string_view("Zelvo Ramzeno")); }));

  ZVSetupUtils::SetArguments({"/-setup-uninstall"});
  zelvo::test::ScriptedMessageBoxes boxes;
  EXPECT_EQ(ZVInstallHelper::Run(), 0u);
  ASSERT_EQ(boxes.Boxes().size(), 1u);
  EXPECT_EQ(boxes.Boxes()[0].caption, "Please note:");
  EXPECT_EQ(boxes.Boxes()[0].text, "You must first close the Zelvo Ramzeno before uninstalling it!\r\nConfirm with OK.");
  EXPECT_EQ(boxes.Boxes()[0].type, MB_OK | MB_ICONWARNING);
  EXPECT_EQ(WaitForSingleObject(ramzeno.hProcess, INFINITE), WAIT_OBJECT_0);  // told the session ends, it quits
  CloseHandle(ramzeno.hProcess);

  EXPECT_EQ(TaskApplication(), std::string(kOlderFolder) + "BriskoStarter.exe");
  WORD triggers = 0;
  BRMTask::FindTask(BRMUtils::kTaskName)->GetTriggerCount(&triggers);
  EXPECT_EQ(triggers, 3);
}

// However an InstallPath spells the helper's own folder, it is the folder being removed: the
// version found after it gets the task.
TEST_F(InstallHelperTest, TheHelpersOwnFolderIsPassedOverHoweverItsPathIsSpelled) {
  PlaceOlderVersion("6.0", HKEY_LOCAL_MACHINE);
  PlaceFile(ZELVO_BRISKO_BUILT, Folder() / "Brisko.exe");
  PlaceFile(ZELVO_STARTER_BUILT, Folder() / "BriskoStarter.exe");
  std::string throughHost = "Z:" + Folder().string();  // Z: is the host's root
  std::replace(throughHost.begin(), throughHost.end(), '/', '\\');
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {
      {"a dot", "C:\\Program Files\\Zelvo Software\\Zelvo Utilities\\.\\"},
      {"a sibling and back", "C:\\Program Files\\Zelvo Software\\Zelvo Utilities 7\\..\\Zelvo Utilities\\"},
      {"forward slashes", "C:/Program Files/Zelvo Software/Zelvo Utilities/"},
      {"a doubled backslash", "C:\\Program Files\\\\Zelvo Software\\Zelvo Utilities\\"},
      {"another case, no trailing backslash", "c:\\PROGRAM FILES\\zelvo software\\ZELVO UTILITIES"},
      {"another drive to the same folder", throughHost},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(RegSetString(HKEY_CURRENT_USER, "Software\\Zelvo\\Utilities\\7.0", "InstallPath", c.path), ERROR_SUCCESS);
    ASSERT_NE(GetFileAttributes(c.path + "\\Brisko.exe"), INVALID_FILE_ATTRIBUTES) << c.name << ": the machine finds it";
    BRMTask::DeleteMaintenanceTask(BRMUtils::kTaskName);
    BRMTask::RecreateOlderVersionTask();
    EXPECT_EQ(TaskApplication(), std::string(kOlderFolder) + "BriskoStarter.exe") << c.name;
  }
}

TEST_F(InstallHelperTest, OlderVersionTaskOnlyFromAFolderOnlyTrustedAccountsWrite) {
  struct Case {
    const char* name;
    unsigned folderMode;
    unsigned programMode;
    bool task;
  };
  const Case cases[] = {
      {"root's folder and program", 0755, 0755, true},
      {"a folder every account writes", 0777, 0755, false},
      {"a program every account writes", 0755, 0777, false},
      {"a program the administrators (its group) write", 0755, 0775, true},
  };
  for (const Case& c : cases) {
    const fs::path older = PlaceOlderVersion("5.0", HKEY_CURRENT_USER);
    ::chmod(older.c_str(), c.folderMode);
    ::chmod((older / "BriskoStarter.exe").c_str(), c.programMode);
    BRMTask::DeleteMaintenanceTask(BRMUtils::kTaskName);
    BRMTask::RecreateOlderVersionTask();
    EXPECT_EQ(TaskApplication(), c.task ? std::string(kOlderFolder) + "BriskoStarter.exe" : std::string()) << c.name;
  }
}

// A standard user's folder under the maintenance task's name in the root task folder (every
// account's) neither keeps the older version from getting its task nor is taken for one.
TEST_F(InstallHelperTest, AnotherAccountsFolderOfTheTasksNameLeavesTheOlderVersionItsTask) {
  const fs::path taken = MachinePath() / "drive_c" / "Windows" / "System32" / "Tasks" / BRMUtils::kTaskName;
  if (zelvo::test::ChildRole() == "user") {
    zelvo::test::DropToStandardUser();
    _exit(fs::create_directory(taken) ? 0 : 1);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play a second account";
  PlaceOlderVersion("5.0", HKEY_CURRENT_USER);
  BRMTask::DeleteMaintenanceTask(BRMUtils::kTaskName);
  ASSERT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "user"), 0);
  BRMTask::RecreateOlderVersionTask();
  EXPECT_EQ(TaskApplication(), std::string(kOlderFolder) + "BriskoStarter.exe");
}

TEST_F(InstallHelperTest, AStandardUsersRunChangesNothingMachineWide) {
  if (zelvo::test::ChildRole() == "user") {
    zelvo::test::DropToStandardUser();
    ZVSetupUtils::SetArguments({"/-setup-install", "/-setup-silent"});
    const LONG opened = Zvregistry::ForceRegKeyAccess(HKEY_LOCAL_MACHINE, ZVInstallHelper::kAccessibleKeys[0]);
    const DWORD result = ZVInstallHelper::Run();
    _exit(opened == LONG(ERROR_ACCESS_DENIED) && result == 0x80070005u ? 0 : 1);
  }
  ASSERT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "user"), 0);
  for (const auto& row : kModules) EXPECT_FALSE(ClassKeyExists(Base(row.fileName), Is64BitRow(row))) << row.fileName;
  EXPECT_FALSE(OpenToUsers(""));
}

// The built program, run as set-up runs it.
class HelperProgramTest : public InstallHelperTest {
 protected:
  void SetUp() override {
    InstallHelperTest::SetUp();
    PlaceFile(ZELVO_HELPER_BUILT, Folder() / "ZVInstallHelper.exe");
  }
  static std::string Helper() { return std::string(kFolder) + "ZVInstallHelper.exe"; }
};

// Up to 40 seconds on a busy machine: the helper runs twice and starts regsvr32 eight times, and
// the maintenance program writes the task, each a program of its own under the sanitizers.
TEST_F(HelperProgramTest, InstallsIntoBothViewsAndRemovesWithTheTask) {
  ASSERT_EQ(RunAndWait(Helper(), "/-setup-install"), 0u);
  for (const auto& row : kModules) EXPECT_TRUE(ClassKeyExists(Base(row.fileName), Is64BitRow(row))) << row.fileName;
  PlaceFile(ZELVO_BRISKO_BUILT, Folder() / "Brisko.exe");
  ASSERT_EQ(RunAndWait(std::string(kFolder) + "Brisko.exe", "/createtask"), 0u);
  ASSERT_FALSE(TaskApplication().empty());
  BRMTask::Finalization();
  ASSERT_EQ(RunAndWait(Helper(), "/-setup-uninstall"), 0u);
  for (const auto& row : kModules) EXPECT_FALSE(ClassKeyExists(Base(row.fileName), Is64BitRow(row))) << row.fileName;
  EXPECT_EQ(TaskApplication(), "");
}

// Over 10 seconds on a busy machine: the helper runs four times, each starting regsvr32.
TEST_F(HelperProgramTest, FailureCodesReachTheParentWholeAndAShellAsNonZero) {
  const fs::path host = Folder() / "ZVInstallHelper.exe";
  for (DWORD code : {DWORD(0x80070005), DWORD(256)}) {
    ASSERT_EQ(machine::SetOutsideExitCode("regsvr32.exe", code), ERROR_SUCCESS);
    EXPECT_EQ(RunAndWait(Helper(), "/-setup-install /-setup-silent"), code);
    int status = -1;
    zelvo::test::HostCommandOutput("'" + host.string() + "' /-setup-install /-setup-silent >/dev/null 2>&1", &status);
    EXPECT_NE(status, 0) << code;
    // The rows before the failing one (the first x64 row) were taken back.
    EXPECT_FALSE(ClassKeyExists("ZVDefrag", false)) << code;
  }
}

}  // namespace
