#include <filesystem>

#include <gtest/gtest.h>

#include "Components/ZVApps/ZVInstalledApp.h"
#include "Platform/core/WinError.h"
#include "Platform/kernel/Handles.h"
#include "Platform/kernel/Synch.h"
#include "Platform/process/Process.h"
#include "tools/testsupport/TestSupport.h"

namespace fs = std::filesystem;

namespace zvapps {
namespace {

TEST(CommandSplit, QuotedAndPlainPrograms) {
  struct Case {
    const char* line;
    const char* program;
    const char* args;
  } cases[] = {
      {"\"C:\\Program Files\\Tool\\uninstall.exe\" /S /log=x", "C:\\Program Files\\Tool\\uninstall.exe", "/S /log=x"},
      {"MsiExec.exe /X{6F1C2A40}", "MsiExec.exe", "/X{6F1C2A40}"},
      {"  C:\\tool.exe", "C:\\tool.exe", ""},
      {"\"C:\\unclosed", "C:\\unclosed", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    std::string program, args;
    SplitProgramAndArguments(c.line, program, args);
    EXPECT_EQ(program, c.program) << c.line;
    EXPECT_EQ(args, c.args) << c.line;
  }
}

class InstalledAppActions : public zelvo::test::MachineTest {};

TEST_F(InstalledAppActions, UninstallStartsTheCommandAndActionsNeedTheirFlags) {
  fs::path folder = MachinePath() / "drive_c" / "Program Files" / "Tool";
  fs::create_directories(folder);
  fs::copy_file("/bin/sh", folder / "uninstall.exe");
  TInstalledApp app;
  app.Name = "Tool";
  bool isThread = true;
  EXPECT_EQ(app.Uninstall(isThread), nullptr);  // no command
  EXPECT_FALSE(isThread);
  app.UninstallString = "\"C:\\Program Files\\Tool\\uninstall.exe\" -c \"exit 3\"";
  win::HANDLE process = app.Uninstall(isThread);
  ASSERT_NE(process, nullptr) << win::GetLastError();
  EXPECT_FALSE(isThread);
  EXPECT_EQ(win::WaitForSingleObject(process, 10000), win::WAIT_OBJECT_0);
  win::DWORD code = 0;
  EXPECT_TRUE(win::GetExitCodeProcess(process, &code));
  EXPECT_EQ(code, 3u);
  win::CloseHandle(process);

  EXPECT_EQ(app.Repair(isThread), nullptr);  // not an Installer package
  EXPECT_FALSE(isThread);
  app.WindowsInstaller = true;
  for (auto action : {&TInstalledApp::Repair, &TInstalledApp::Modify}) {
    win::HANDLE thread = (app.*action)(isThread);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(isThread);
    EXPECT_EQ(win::WaitForSingleObject(thread, 10000), win::WAIT_OBJECT_0);
    win::CloseHandle(thread);
  }
}

}  // namespace
}  // namespace zvapps
