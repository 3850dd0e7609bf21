// The undo centre's stand-in program, started as the shell starts it, and the two Corekit calls
// around it: the undo status the main window shows and the launcher that starts it.
#include <filesystem>

#include <gtest/gtest.h>

#include "Outside/Corekit/UndoCenter.h"
#include "Outside/Corekit/Zvhelper.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/Paths.h"
#include "Platform/kernel/Handles.h"
#include "Platform/kernel/Synch.h"
#include "Platform/process/Process.h"
#include "Platform/registry/OutsideCalls.h"
#include "tools/testsupport/ScriptedMessageBoxes.h"
#include "tools/testsupport/TestSupport.h"

using namespace zelvo::test;

namespace {

constexpr const char* kKey = "Software\\RewindoTest";

std::string Rewindo() { return Zvregistry::CurAppDir() + "Rewindo.exe"; }

std::string HostRewindo() { return win::HostPathFromWinPath(Rewindo())->string(); }

std::string Status(bool& running) { return UndoCenter::GetUndoStatusByApp(running); }

// A closed session (kind, text) that changed HKCU\<kKey> "v" from its value to `value`.
int Session(int kind, const std::string& text, win::DWORD value) {
  EXPECT_TRUE(Zvregistry::BackupStart(kind, text));
  const int id = Zvregistry::CurrentBackupSessionId();
  EXPECT_TRUE(Zvregistry::SetRegDWORDValue(win::HKEY_CURRENT_USER, kKey, "v", value));
  Zvregistry::BackupEnd();
  return id;
}

win::DWORD Value() {
  win::DWORD v = 0;
  return Zvregistry::GetRegDWORDValue(win::HKEY_CURRENT_USER, kKey, "v", v) ? v : 0xFFFFFFFFu;
}

// Waits for a running Rewindo.exe to end; one that has ended (or is only left to be reaped) is
// not found, and has made its row already.
void WaitForRunningRewindo() {
  std::vector<win::DWORD> ids;
  ASSERT_TRUE(win::EnumProcesses(ids));
  for (win::DWORD id : ids) {
    win::HANDLE process = win::OpenProcess(win::SYNCHRONIZE | win::PROCESS_QUERY_LIMITED_INFORMATION, false, id);
    if (!process) continue;
    std::string image;
    if (win::QueryFullProcessImageName(process, 0, image) && image.size() >= 12 &&
        image.compare(image.size() - 12, 12, "\\Rewindo.exe") == 0) {
      EXPECT_EQ(win::WaitForSingleObject(process, 20000), win::WAIT_OBJECT_0);
    }
    win::CloseHandle(process);
  }
}

class RewindoTest : public MachineTest {};

TEST_F(RewindoTest, StatusFollowsTheStoreAndTheProgramReversesAnyProgramsSession) {
  bool running = true;
  EXPECT_EQ(Status(running), "Rewindo: no backups");
  EXPECT_FALSE(running);

  ASSERT_TRUE(Zvregistry::SetRegDWORDValue(win::HKEY_CURRENT_USER, kKey, "v", 1));
  ASSERT_TRUE(Zvregistry::BackupStart(0, ""));
  EXPECT_EQ(Status(running), "Rewindo: backup running");
  EXPECT_TRUE(running);
  ASSERT_TRUE(Zvregistry::SetRegDWORDValue(win::HKEY_CURRENT_USER, kKey, "v", 2));
  const int first = Zvregistry::CurrentBackupSessionId();
  Zvregistry::BackupEnd();
  EXPECT_EQ(Status(running), "Rewindo: 1 backup");
  EXPECT_FALSE(running);
  // Another program's session (the shortcut cleaner's) lies in the same store.
  const int second = Session(7, "Broken shortcuts", 3);
  EXPECT_EQ(Status(running), "Rewindo: 2 backups");

  int code = -1;
  const std::string listing = HostCommandOutput("'" + HostRewindo() + "' --list", &code);
  EXPECT_EQ(code, 0);
  EXPECT_NE(listing.find("Rewindo: 2 backups"), std::string::npos) << listing;
  EXPECT_NE(listing.find("ended     kind 7  2 records  Broken shortcuts"), std::string::npos) << listing;

  win::DWORD exit = 0;
  ASSERT_TRUE(Zvhelper::ShellExecuteWait(Rewindo(), "--reverse " + std::to_string(second), win::SW_SHOWNORMAL, &exit))
      << exit;
  EXPECT_EQ(Value(), 2u);
  ASSERT_TRUE(Zvhelper::ShellExecuteWait(Rewindo(), "--reverse " + std::to_string(first), win::SW_SHOWNORMAL, &exit));
  EXPECT_EQ(Value(), 1u);
  EXPECT_EQ(Status(running), "Rewindo: no backups");

  // A session reversed already, one that does not exist and a bad number are refused.
  struct Refusal {
    std::string parameters;
    win::DWORD code;
  };
  for (const Refusal& r : {Refusal{"--reverse " + std::to_string(first), win::ERROR_ALREADY_EXISTS},
                           Refusal{"--reverse 999", win::ERROR_FILE_NOT_FOUND},
                           Refusal{"--reverse x", win::ERROR_INVALID_PARAMETER}}) {
    EXPECT_FALSE(Zvhelper::ShellExecuteWait(Rewindo(), r.parameters, win::SW_SHOWNORMAL, &exit)) << r.parameters;
    EXPECT_EQ(exit, r.code) << r.parameters;
  }
  EXPECT_EQ(Value(), 1u);

  // Every start was recorded with its arguments and time.
  const auto calls = win::machine::ReadOutsideCalls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].commandLine.substr(calls[0].commandLine.size() - 6), "--list");
  EXPECT_EQ(calls[1].commandLine, Rewindo() + " --reverse " + std::to_string(second));
  EXPECT_EQ(calls[1].time.size(), 20u);
}

TEST_F(RewindoTest, TheLauncherStartsWithoutWaitingAndReportsAFailedStart) {
  ASSERT_TRUE(Zvhelper::ShellExecuteWrapper(Rewindo(), "", "Zelvo Rewindo", win::SW_SHOWNORMAL));
  // The launcher did not wait: wait for the program here, when it still runs, then read its row.
  WaitForRunningRewindo();
  const auto calls = win::machine::ReadOutsideCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].commandLine, Rewindo());
  EXPECT_EQ(calls[0].showCommand, win::SW_SHOWNORMAL);

  ScriptedMessageBoxes boxes;
  EXPECT_FALSE(Zvhelper::ShellExecuteWrapper("C:\\Nowhere\\Rewindo.exe", "", "Zelvo Rewindo", win::SW_SHOWNORMAL));
  ASSERT_EQ(boxes.Boxes().size(), 1u);
  EXPECT_EQ(boxes.Boxes()[0].caption, "Zelvo Rewindo");
  EXPECT_NE(boxes.Boxes()[0].text.find("\"C:\\Nowhere\\Rewindo.exe\" could not be started."), std::string::npos);
}

}  // namespace
