// The undo centre's stand-in program, started as the shell starts it, and the two Corekit calls
// around it: the undo status the main window shows and the launcher that starts it.
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "Outside/Corekit/UndoCenter.h"
#include "Outside/Corekit/Zvhelper.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/Paths.h"
#include "Platform/kernel/Handles.h"
#include "Platform/kernel/Synch.h"
#include "Platform/process/Process.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/OutsideCalls.h"
#include "Platform/registry/RegFile.h"
#include "Platform/registry/RegistryHelpers.h"
#include "tools/testsupport/ScriptedMessageBoxes.h"
#include "tools/testsupport/TestSupport.h"

using namespace zelvo::test;

namespace {

constexpr const char* kKey = "Software\\RewindoTest";

std::string Rewindo() { return Zvregistry::CurAppDir() + "Rewindo.exe"; }

std::string HostRewindo() { return win::HostPathFromWinPath(Rewindo())->string(); }

std::string Status(bool& running) { return UndoCenter::GetUndoStatusByApp(running); }

// A closed session (kind, text) of the shortcut cleaner that changed HKCU\<kKey> "v" from its
// value to `value`.
int Session(int kind, const std::string& text, win::DWORD value) {
  UndoCenter::SetProgramName("Linkrit");
  EXPECT_TRUE(Zvregistry::BackupStart(kind, text));
  UndoCenter::SetProgramName("");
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
  std::string listing = HostCommandOutput("'" + HostRewindo() + "' --list", &code);
  EXPECT_EQ(code, 0);
  EXPECT_NE(listing.find("Rewindo: 2 backups (2 sessions, 0 reversed)\n"), std::string::npos) << listing;
  // Each row names the program that wrote the session; the records are what it changed.
  EXPECT_TRUE(std::regex_search(listing, std::regex("\n +" + std::to_string(second) +
                                                    "  ended      [0-9-]{10} [0-9:]{8}  Linkrit +1  Broken shortcuts\n")))
      << listing;
  EXPECT_TRUE(std::regex_search(listing, std::regex("\n +" + std::to_string(first) + "  ended      [0-9-]{10} [0-9:]{8}  - +1  \n")))
      << listing;

  win::DWORD exit = 0;
  ASSERT_TRUE(Zvhelper::ShellExecuteWait(Rewindo(), "--reverse " + std::to_string(second), win::SW_SHOWNORMAL, &exit))
      << exit;
  EXPECT_EQ(Value(), 2u);
  ASSERT_TRUE(Zvhelper::ShellExecuteWait(Rewindo(), "--reverse " + std::to_string(first), win::SW_SHOWNORMAL, &exit));
  EXPECT_EQ(Value(), 1u);
  EXPECT_EQ(Status(running), "Rewindo: no backups");
  listing = HostCommandOutput("'" + HostRewindo() + "' --list", &code);
  EXPECT_NE(listing.find("Rewindo: no backups (2 sessions, 2 reversed)\n"), std::string::npos) << listing;

  // A second reversal says so, as every program that reverses sessions does.
  const std::string again = HostCommandOutput("'" + HostRewindo() + "' --reverse " + std::to_string(first) + " 2>&1", &code);
  EXPECT_EQ(code, static_cast<int>(win::ERROR_ALREADY_EXISTS));
  EXPECT_EQ(again, "Rewindo: backup session " + std::to_string(first) + " was already reversed\n");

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
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(calls[0].commandLine.substr(calls[0].commandLine.size() - 6), "--list");
  EXPECT_EQ(calls[1].commandLine, Rewindo() + " --reverse " + std::to_string(second));
  EXPECT_EQ(calls[1].time.size(), 20u);
}

// A 32-bit program's session on a 64-bit machine changed a value in its own view (Wow6432Node):
// the undo centre puts it back there, as the program's own reversal does, and the order of the key's
// values with it; a key the session made goes again.
TEST_F(RewindoTest, AValueComesBackInTheViewItWasTakenFrom) {
  ASSERT_TRUE(win::machine::Is64BitMachine());
  constexpr const char* kRun = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
  constexpr const char* kDisabled = "SOFTWARE\\Zelvo\\RewindoTest\\Disabled";
  const auto run32 = [&] {
    std::string text;
    EXPECT_EQ(win::ExportRegText(win::HKEY_LOCAL_MACHINE, std::string("SOFTWARE\\Wow6432Node\\") + (kRun + 9), &text), 0);
    return text;
  };
  const auto run64 = [&] {
    std::string text;
    EXPECT_EQ(win::ExportRegText(win::HKEY_LOCAL_MACHINE, kRun, &text), 0);
    return text;
  };
  // A value that is not the key's last, so its place shows.
  ASSERT_EQ(win::RegSetString(win::HKEY_LOCAL_MACHINE, kRun, "Before", "before.exe", win::REG_SZ, win::KEY_WOW64_32KEY), 0);
  ASSERT_EQ(win::RegSetString(win::HKEY_LOCAL_MACHINE, kRun, "Moved", "moved.exe", win::REG_SZ, win::KEY_WOW64_32KEY), 0);
  ASSERT_EQ(win::RegSetString(win::HKEY_LOCAL_MACHINE, kRun, "After", "after.exe", win::REG_SZ, win::KEY_WOW64_32KEY), 0);
  const std::string before32 = run32(), before64 = run64();

  int id = 0;
  {
    struct As32Bit {
      As32Bit() { win::machine::SetProgramIs32Bit(true); }
      ~As32Bit() { win::machine::SetProgramIs32Bit(false); }
    } program;
    ASSERT_TRUE(Zvregistry::BackupStart(0, ""));
    id = Zvregistry::CurrentBackupSessionId();
    EXPECT_TRUE(Zvregistry::SetRegStringValue(win::HKEY_LOCAL_MACHINE, kDisabled, "Moved", "moved.exe"));
    EXPECT_TRUE(Zvregistry::DeleteRegValue(win::HKEY_LOCAL_MACHINE, kRun, "Moved"));
    Zvregistry::BackupEnd();
  }
  ASSERT_NE(run32(), before32);
  ASSERT_TRUE(win::RegKeyExists(win::HKEY_LOCAL_MACHINE, kDisabled, win::KEY_WOW64_32KEY));

  win::DWORD exit = 0;
  ASSERT_TRUE(Zvhelper::ShellExecuteWait(Rewindo(), "--reverse " + std::to_string(id), win::SW_SHOWNORMAL, &exit)) << exit;
  EXPECT_EQ(run32(), before32);
  EXPECT_EQ(run64(), before64);
  EXPECT_FALSE(win::RegKeyExists(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelvo\\RewindoTest", win::KEY_WOW64_32KEY));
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
