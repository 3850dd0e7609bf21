#include <filesystem>

#include <gtest/gtest.h>

#include "Components/ZVApps/ZVInstalledApp.h"
#include "Components/ZVApps/ZVInstalledAppsEnumRegApps.h"
#include "Components/ZVApps/tests/ZVAppsTestSupport.h"
#include "Platform/registry/OutsideCalls.h"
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

// The background action acts on the first application of the shell's list with exactly the
// entry's name; the handle it returns is the caller's to wait on and close.
class RecordingShellApp : public IShellInstalledApp {
 public:
  RecordingShellApp(std::string name, std::vector<std::string>* calls) : name_(std::move(name)), calls_(calls) {}
  bool GetAppInfo(TShellAppInfo& info) override {
    info.pszDisplayName = name_;
    info.dwMask = AIM_DISPLAYNAME;
    return true;
  }
  bool GetCachedSlowAppInfo(TShellSlowAppInfo&) override { return false; }
  bool GetSlowAppInfo(TShellSlowAppInfo&) override { return false; }
  bool Modify() override { return calls_->push_back("modify " + name_), true; }
  bool Repair(bool reinstall) override { return calls_->push_back("repair " + name_ + (reinstall ? " 1" : " 0")), true; }

 private:
  std::string name_;
  std::vector<std::string>* calls_;
};

class RecordingShellApps : public IShellInstalledApps {
 public:
  RecordingShellApps(std::vector<std::string> names, std::vector<std::string>* calls)
      : names_(std::move(names)), calls_(calls) {}
  void Reset() override { next_ = 0; }
  std::shared_ptr<IShellInstalledApp> Next() override {
    if (next_ >= names_.size()) return nullptr;
    return std::make_shared<RecordingShellApp>(names_[next_++], calls_);
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::string>* calls_;
  std::size_t next_ = 0;
};

TEST_F(InstalledAppActions, ModifyAndRepairGoThroughTheShellsList) {
  std::vector<std::string> calls;
  auto previous = SetShellAppsFactoryForTest([&calls] {
    return std::make_unique<RecordingShellApps>(std::vector<std::string>{"quillpad notes 3", "Quillpad Notes 3",
                                                                         "Quillpad Notes 3"},
                                                &calls);
  });
  TInstalledApp app;
  app.Name = "Quillpad Notes 3";
  app.WindowsInstaller = true;
  for (auto action : {&TInstalledApp::Modify, &TInstalledApp::Repair}) {
    bool isThread = false;
    win::HANDLE thread = (app.*action)(isThread);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(isThread);
    EXPECT_EQ(win::WaitForSingleObject(thread, 10000), win::WAIT_OBJECT_0);
    EXPECT_TRUE(win::CloseHandle(thread));
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"modify Quillpad Notes 3", "repair Quillpad Notes 3 0"}));
  app.Name = "Not There";
  bool isThread = false;
  win::HANDLE thread = app.Modify(isThread);
  EXPECT_EQ(win::WaitForSingleObject(thread, 10000), win::WAIT_OBJECT_0);
  win::CloseHandle(thread);
  EXPECT_EQ(calls.size(), 2u);
  SetShellAppsFactoryForTest(previous);
}

// On the default machine: Modify of the Installer product, which has a ModifyPath, starts it; the
// shell's object of an entry without one runs the Installer's own modify. Both reach the record
// of outside calls with /I and the product code.
class InstalledAppsOnTheMachine : public test::AppsMachine {};

TEST_F(InstalledAppsOnTheMachine, ModifyOfTheInstallerProductIsRecorded) {
  const std::string code = "{6F1C2A40-3B7E-4C55-9A1E-2D4B8C7E9F01}";
  auto app = CreateInstalledAppFromZVID("M32:" + code, false, 0);
  ASSERT_NE(app, nullptr);
  auto modifiedWith = [&](TInstalledApp& entry) {
    bool isThread = true;
    win::HANDLE handle = entry.Modify(isThread);
    EXPECT_NE(handle, nullptr);
    if (!handle) return std::string();
    EXPECT_EQ(win::WaitForSingleObject(handle, 30000), win::WAIT_OBJECT_0);
    win::CloseHandle(handle);
    auto calls = win::machine::ReadOutsideCalls();
    return calls.empty() ? std::string() : calls.back().commandLine;
  };
  EXPECT_NE(modifiedWith(*app).find("/I" + code), std::string::npos);
  app->ModifyPath.clear();
  const auto before = win::machine::ReadOutsideCalls().size();
  EXPECT_NE(modifiedWith(*app).find("/I" + code), std::string::npos);
  EXPECT_EQ(win::machine::ReadOutsideCalls().size(), before + 1);
}

}  // namespace
}  // namespace zvapps
