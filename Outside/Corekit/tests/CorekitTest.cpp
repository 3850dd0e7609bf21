// Corekit stand-in: value reading rules, product settings, backup sessions and their reversal.
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "Outside/Corekit/Changesettings.h"
#include "Outside/Corekit/Encodedecode.h"
#include "Platform/ui/SystemParameters.h"
#include "Outside/Corekit/UndoCenter.h"
#include "Outside/Corekit/Zvhelper.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Outside/Corekit/tests/CorekitTestSupport.h"
#include "Platform/core/HostCalls.h"
#include "tools/testsupport/HostCallFaults.h"
#include "tools/testsupport/LockHolder.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/files/Files.h"
#include "Platform/kernel/Handles.h"
#include "Platform/kernel/Synch.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/security/SecurityInternal.h"
#include "Platform/security/Token.h"
#include "Platform/storage/Storage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

using namespace zelvo::test;
using win::HKEY_CURRENT_USER;
using win::HKEY_LOCAL_MACHINE;

namespace {
constexpr const char* kKey = "SOFTWARE\\CorekitTest";
class CorekitTest : public TuningMachineTest {};

// The submenu delay in force, as SystemParametersInfo tells it.
unsigned MenuDelay() {
  win::UINT delay = 0;
  EXPECT_TRUE(win::SystemParametersInfo(win::SPI_GETMENUSHOWDELAY, 0, &delay, 0));
  return delay;
}
}  // namespace

TEST_F(CorekitTest, ReadingRules) {
  ASSERT_EQ(win::RegSetDword(HKEY_LOCAL_MACHINE, kKey, "dword", 12000), 0);
  ASSERT_EQ(win::RegSetString(HKEY_LOCAL_MACHINE, kKey, "number", "15000"), 0);
  ASSERT_EQ(win::RegSetString(HKEY_LOCAL_MACHINE, kKey, "text", "fast"), 0);
  ASSERT_EQ(win::RegSetString(HKEY_LOCAL_MACHINE, kKey, "expand", "%SystemRoot%", win::REG_EXPAND_SZ), 0);
  ASSERT_EQ(win::RegSetBinary(HKEY_LOCAL_MACHINE, kKey, "binary", {1, 2}), 0);
  ASSERT_EQ(win::RegSetString(HKEY_LOCAL_MACHINE, kKey, "yes", "TRUE"), 0);

  struct Row {
    const char* name;
    int asInt;
    const char* asText;
    bool asBool;
  };
  const Row rows[] = {
      {"dword", 12000, "def", true}, {"number", 15000, "15000", true},    {"text", -1, "fast", false},
      {"binary", -1, "def", false},  {"missing", -1, "def", false},       {"expand", -1, "%SystemRoot%", false},
      {"yes", -1, "TRUE", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Zvregistry::GetRegIntValue(HKEY_LOCAL_MACHINE, kKey, r.name, -1), r.asInt);
    EXPECT_EQ(Zvregistry::GetRegStringValueDef(HKEY_LOCAL_MACHINE, kKey, r.name, "def"), r.asText);
    EXPECT_EQ(Zvregistry::GetRegSetting(HKEY_LOCAL_MACHINE, kKey, r.name, false), r.asBool);
  }
  bool b = true;
  EXPECT_FALSE(Zvregistry::GetRegSettingEx(HKEY_LOCAL_MACHINE, kKey, "text", b));
  EXPECT_TRUE(Zvregistry::KeyExist(HKEY_LOCAL_MACHINE, kKey));
  EXPECT_TRUE(Zvregistry::RegValueExists(HKEY_LOCAL_MACHINE, kKey, "binary"));
  EXPECT_FALSE(Zvregistry::RegValueExists(HKEY_LOCAL_MACHINE, kKey, "missing"));
}

TEST_F(CorekitTest, ProductSettingsAndFlags) {
  win::DWORD v = 0;
  EXPECT_FALSE(Zvregistry::GetProductRegDWORDValue("Pacemoor\\Hidden", "x", v));
  // Without CreateKey a missing subkey is a failure.
  EXPECT_FALSE(Zvregistry::SetProductRegDWORDValue("Pacemoor\\Questionnaire", "a", 1, false, false, false));
  ASSERT_TRUE(Zvregistry::SetProductRegDWORDValue("Pacemoor\\Questionnaire", "a", 1, true, false, false));
  EXPECT_EQ(win::RegGetDword(HKEY_CURRENT_USER, "Software\\Zelvo\\Utilities\\Pacemoor\\Questionnaire", "a"), 1u);
  // A machine-wide value is the fallback for every user; the user's own value wins.
  ASSERT_TRUE(Zvregistry::SetProductRegDWORDValue("Pacemoor", "b", 5, true, true, false));
  ASSERT_TRUE(Zvregistry::GetProductRegDWORDValue("Pacemoor", "b", v));
  EXPECT_EQ(v, 5u);
  ASSERT_TRUE(Zvregistry::SetProductRegDWORDValue("Pacemoor", "b", 6, true, false, false));
  ASSERT_TRUE(Zvregistry::GetProductRegDWORDValue("Pacemoor", "b", v));
  EXPECT_EQ(v, 6u);

  Corekit::TDateTime d = 0;
  ASSERT_TRUE(Zvregistry::SetProductRegDateTimeValue("Pacemoor\\Ignore", "t", 45000.25, true, false, false));
  ASSERT_TRUE(Zvregistry::GetProductRegDateTimeValue("Pacemoor\\Ignore", "t", d));
  EXPECT_EQ(d, 45000.25);
  EXPECT_FALSE(Zvregistry::GetProductRegDateTimeValue("Pacemoor", "b", d));  // a DWORD is no date
}

TEST_F(CorekitTest, SessionRecordsAndReversesEverythingItCovers) {
  ASSERT_EQ(win::RegSetString(HKEY_LOCAL_MACHINE, kKey, "kept", "before"), 0);
  ASSERT_EQ(win::RegSetDword(HKEY_LOCAL_MACHINE, kKey, "deleted", 3), 0);
  const std::string svc = "SYSTEM\\CurrentControlSet\\Services\\ZvTestSvc";
  ASSERT_EQ(win::RegSetDword(HKEY_LOCAL_MACHINE, svc, "Start", 2), 0);

  // Outside a session nothing is recorded and live settings are refused.
  EXPECT_FALSE(Zvregistry::Backup_Running());
  EXPECT_FALSE(Changesettings::ChangeSetting(win::SPI_SETMENUSHOWDELAY, 100));

  ASSERT_TRUE(Zvregistry::BackupStart(0, ""));
  EXPECT_FALSE(Zvregistry::BackupStart(0, ""));  // one at a time
  EXPECT_TRUE(Zvregistry::Backup_Running());
  ASSERT_TRUE(Zvregistry::SetRegDWORDValue(HKEY_LOCAL_MACHINE, kKey, "kept", 1));
  ASSERT_TRUE(Zvregistry::SetRegDWORDValue(HKEY_LOCAL_MACHINE, kKey, "kept", 2));  // first old value counts
  ASSERT_TRUE(Zvregistry::SetRegStringValue(HKEY_LOCAL_MACHINE, kKey, "new\ttab", "x"));
  ASSERT_TRUE(Zvregistry::DeleteRegValue(HKEY_LOCAL_MACHINE, kKey, "deleted"));
  ASSERT_TRUE(Zvregistry::BackupService("ZvTestSvc", 3, 0));
  ASSERT_EQ(win::RegSetDword(HKEY_LOCAL_MACHINE, svc, "Start", 4), 0);  // what the service manager would do
  ASSERT_TRUE(Changesettings::ChangeSetting(win::SPI_SETMENUSHOWDELAY, 100));
  // A write the caller keeps out of the session stays when the session is reversed.
  Zvregistry::SetBackup_Running(false);
  ASSERT_TRUE(Zvregistry::SetRegDWORDValue(HKEY_LOCAL_MACHINE, kKey, "unrecorded", 9));
  Zvregistry::SetBackup_Running(true);
  Zvregistry::JournalSetFlag(4096);
  const int id = Zvregistry::CurrentBackupSessionId();
  EXPECT_EQ(UndoCenter::ReverseSession(id), win::ERROR_BUSY);  // still open
  Zvregistry::BackupEnd();
  EXPECT_FALSE(Zvregistry::Backup_Running());
  EXPECT_EQ(MenuDelay(), 100u);

  UndoCenter::Session s;
  ASSERT_EQ(UndoCenter::ReadSession(id, s), 0u);
  EXPECT_TRUE(s.ended);
  std::vector<std::string> kinds;
  for (const auto& r : s.records) kinds.push_back(r.kind);
  // Each key's values in their order first, before the first of them changes.
  EXPECT_EQ(kinds, (std::vector<std::string>{"order", "reg", "reg", "reg", "service", "order", "reg", "flag", "end"}));

  ASSERT_EQ(UndoCenter::ReverseSession(id), 0u);
  EXPECT_EQ(win::RegGetString(HKEY_LOCAL_MACHINE, kKey, "kept"), "before");
  EXPECT_FALSE(Zvregistry::RegValueExists(HKEY_LOCAL_MACHINE, kKey, "new\ttab"));
  EXPECT_EQ(win::RegGetDword(HKEY_LOCAL_MACHINE, kKey, "deleted"), 3u);
  EXPECT_EQ(win::RegGetDword(HKEY_LOCAL_MACHINE, kKey, "unrecorded"), 9u);
  EXPECT_EQ(win::RegGetDword(HKEY_LOCAL_MACHINE, svc, "Start"), 2u);
  EXPECT_EQ(MenuDelay(), 400u);
  ASSERT_EQ(UndoCenter::ReadSession(id, s), 0u);
  EXPECT_TRUE(s.reversed);
}

TEST_F(CorekitTest, ASecondProcessReversesTheSession) {
  if (ChildRole() == "undo") {
    auto ids = UndoCenter::SessionIds();
    std::exit(ids.size() == 1 && UndoCenter::ReverseSession(ids[0]) == 0 ? 0 : 1);
  }
  ASSERT_TRUE(Zvregistry::BackupStart(0, ""));
  ASSERT_TRUE(Zvregistry::SetRegDWORDValue(HKEY_LOCAL_MACHINE, kKey, "v", 1));
  ASSERT_TRUE(Changesettings::ChangeSetting(win::SPI_SETMENUSHOWDELAY, 50));
  Zvregistry::BackupEnd();
  ASSERT_EQ(RunSelfAsChild(CurrentTestName(), "undo"), 0);
  EXPECT_FALSE(Zvregistry::RegValueExists(HKEY_LOCAL_MACHINE, kKey, "v"));
  EXPECT_EQ(MenuDelay(), 400u);
}

// The visual effects go where SystemParametersInfo keeps them (the window animation through its
// record, not a bare Boolean), and a session that changed them and the theme, reversed by
// another process, gives back the hive's values and the theme in use.
TEST_F(CorekitTest, VisualEffectsAndThemeAreRecordedAndPutBack) {
  constexpr const char* kDesktop = "Control Panel\\Desktop";
  constexpr const char* kThemes = "Software\\Microsoft\\Windows\\CurrentVersion\\ThemeManager";
  if (ChildRole() == "undo") {
    auto ids = UndoCenter::SessionIds();
    std::exit(ids.size() == 1 && UndoCenter::ReverseSession(ids[0]) == 0 ? 0 : 1);
  }
  const auto mask = win::RegGetBinary(HKEY_CURRENT_USER, kDesktop, "UserPreferencesMask");
  ASSERT_TRUE(Zvregistry::BackupStart(0, ""));
  ASSERT_TRUE(Changesettings::ChangeSetting(win::SPI_SETANIMATION, 0));
  ASSERT_TRUE(Changesettings::ChangeSetting(win::SPI_SETDROPSHADOW, 0));
  ASSERT_TRUE(Changesettings::ChangeSetting(win::SPI_SETMENUANIMATION, 0));
  ASSERT_TRUE(Changesettings::ChangeSetting(win::SPI_SETFONTSMOOTHING, 0));
  ASSERT_TRUE(Zvregistry::BackupTheme("Windows Aero"));
  // What the theme manager writes when the classic look is applied.
  ASSERT_EQ(win::RegSetString(HKEY_CURRENT_USER, kThemes, "ThemeActive", "0"), 0);
  ASSERT_EQ(win::RegSetString(HKEY_CURRENT_USER, kThemes, "DllName", ""), 0);
  Zvregistry::BackupEnd();
  EXPECT_EQ(win::RegGetString(HKEY_CURRENT_USER, "Control Panel\\Desktop\\WindowMetrics", "MinAnimate"), "0");
  EXPECT_EQ(win::RegGetString(HKEY_CURRENT_USER, kDesktop, "FontSmoothing"), "0");
  EXPECT_EQ(win::RegGetBinary(HKEY_CURRENT_USER, kDesktop, "UserPreferencesMask"),
            (std::vector<win::BYTE>{0x9C, 0x3E, 0x03, 0x80, 0x12, 0x00, 0x00, 0x00}));

  ASSERT_EQ(RunSelfAsChild(CurrentTestName(), "undo"), 0);
  EXPECT_EQ(win::RegGetString(HKEY_CURRENT_USER, "Control Panel\\Desktop\\WindowMetrics", "MinAnimate"), "1");
  EXPECT_EQ(win::RegGetString(HKEY_CURRENT_USER, kDesktop, "FontSmoothing"), "2");
  EXPECT_EQ(win::RegGetBinary(HKEY_CURRENT_USER, kDesktop, "UserPreferencesMask"), mask);
  EXPECT_EQ(win::RegGetString(HKEY_CURRENT_USER, kThemes, "ThemeActive"), "1");
  EXPECT_FALSE(Zvregistry::RegValueExists(HKEY_CURRENT_USER, kThemes, "DllName"));

  // Only the actions Corekit knows.
  ASSERT_TRUE(Zvregistry::BackupStart(0, ""));
  EXPECT_FALSE(Changesettings::ChangeSetting(win::SPI_SETDESKWALLPAPER, 0));
  EXPECT_FALSE(Changesettings::ChangeSetting(win::SPI_GETDROPSHADOW, 0));
  Zvregistry::BackupEnd();
}

// The theme goes back by its name, and the theme manager then writes its values again: a value the
// session found absent is absent afterwards, although it was absent when the reversal began too.
TEST_F(CorekitTest, AThemeValueTheSessionFoundAbsentStaysAbsent) {
  constexpr const char* kThemes = "Software\\Microsoft\\Windows\\CurrentVersion\\ThemeManager";
  if (ChildRole() == "undo") {
    auto ids = UndoCenter::SessionIds();
    std::exit(ids.size() == 1 && UndoCenter::ReverseSession(ids[0]) == 0 ? 0 : 1);
  }
  ASSERT_FALSE(Zvregistry::RegValueExists(HKEY_CURRENT_USER, kThemes, "DllName"));
  ASSERT_TRUE(Zvregistry::BackupStart(0, ""));
  ASSERT_TRUE(Zvregistry::BackupTheme("Windows Aero"));
  // Styles turned off by a manager that keeps no file name for the classic look.
  ASSERT_EQ(win::RegSetString(HKEY_CURRENT_USER, kThemes, "ThemeActive", "0"), 0);
  Zvregistry::BackupEnd();
  ASSERT_EQ(RunSelfAsChild(CurrentTestName(), "undo"), 0);
  EXPECT_EQ(win::RegGetString(HKEY_CURRENT_USER, kThemes, "ThemeActive"), "1");
  EXPECT_FALSE(Zvregistry::RegValueExists(HKEY_CURRENT_USER, kThemes, "DllName"));
}

// A session records only what was done: a folder made and a move recorded, whose move then
// failed, leave the folder's record alone; a move that a session of an older version recorded
// although it never happened is found as it was, and the session reverses, taking the folder away
// again.
TEST_F(CorekitTest, ASessionRecordsOnlyWhatWasDone) {
  const std::string folder = "C:\\ZvMoves\\Aside";
  ASSERT_TRUE(win::CreateDirectory("C:\\ZvMoves"));
  for (const char* name : {"a.lnk", "b.lnk"}) std::ofstream(*win::HostPathFromWinPath(std::string("C:\\ZvMoves\\") + name)) << name;
  ASSERT_TRUE(Zvregistry::BackupStart(0, ""));
  const int id = Zvregistry::CurrentBackupSessionId();
  ASSERT_TRUE(win::CreateDirectory(folder));
  ASSERT_EQ(UndoCenter::RecordFolderMade(folder), 0u);
  ASSERT_EQ(UndoCenter::RecordFileMove("C:\\ZvMoves\\a.lnk", folder + "\\a.lnk"), 0u);
  ASSERT_EQ(UndoCenter::ForgetFileMove("C:\\ZvMoves\\a.lnk"), 0u);  // the move failed
  // Only the last record a call added can be taken back.
  EXPECT_EQ(UndoCenter::ForgetFileMove("C:\\ZvMoves\\a.lnk"), 0u);  // nothing of it left
  ASSERT_EQ(UndoCenter::RecordFileMove("C:\\ZvMoves\\b.lnk", folder + "\\b.lnk"), 0u);
  ASSERT_EQ(UndoCenter::RecordFileMove("C:\\ZvMoves\\b.lnk", folder + "\\b.lnk"), 0u);  // once a session
  EXPECT_EQ(UndoCenter::ForgetFileMove("C:\\ZvMoves\\b.lnk"), win::ERROR_INVALID_DATA);
  EXPECT_EQ(UndoCenter::ForgetFolderMade(folder), win::ERROR_INVALID_DATA);
  Zvregistry::BackupEnd();
  UndoCenter::Session s;
  ASSERT_EQ(UndoCenter::ReadSession(id, s), 0u);
  std::vector<std::string> kinds;
  for (const auto& r : s.records) kinds.push_back(r.kind + (r.fields.empty() ? "" : " " + r.fields[0]));
  EXPECT_EQ(kinds, (std::vector<std::string>{"newfolder " + folder, "file C:\\ZvMoves\\b.lnk", "end " + s.records.back().fields[0]}));

  // b.lnk never moved: as it was.
  std::string record;
  ASSERT_EQ(UndoCenter::ReverseSession(id, record), 0u) << record;
  EXPECT_EQ(win::GetFileAttributes(folder), win::INVALID_FILE_ATTRIBUTES);
  for (const char* name : {"a.lnk", "b.lnk"})
    EXPECT_NE(win::GetFileAttributes(std::string("C:\\ZvMoves\\") + name), win::INVALID_FILE_ATTRIBUTES) << name;
}

// A session written before live settings moved into the hive still gives its delay back.
TEST_F(CorekitTest, AnOlderSessionsLiveSettingIsPutBackIntoTheHive) {
  ASSERT_TRUE(Zvregistry::BackupStart(0, ""));
  const int id = Zvregistry::CurrentBackupSessionId();
  Zvregistry::BackupEnd();
  char name[32];
  std::snprintf(name, sizeof name, "%06d.session", id);
  const std::string sid = win::machine::CurrentUserSid();
  std::ofstream(UndoCenter::SessionsFolder() / name, std::ios::app)
      << "live\t" << sid << "\t107\t1\t250\nlive\t" << sid << "\t107\t0\t\n";
  ASSERT_EQ(UndoCenter::ReverseSession(id), 0u);
  EXPECT_EQ(MenuDelay(), 250u);
}

// Sessions of one account that change the same values, reversed oldest first and newest first:
// every value ends as it was before the first.
TEST_F(CorekitTest, OverlappingSessionsAreReversedInEitherOrder) {
  ASSERT_TRUE(Zvregistry::SetRegDWORDValue(HKEY_LOCAL_MACHINE, kKey, "both", 1));
  auto session = [](const std::vector<std::pair<const char*, win::DWORD>>& writes) {
    EXPECT_TRUE(Zvregistry::BackupStart(0, ""));
    const int id = Zvregistry::CurrentBackupSessionId();
    for (const auto& [name, v] : writes) EXPECT_TRUE(Zvregistry::SetRegDWORDValue(HKEY_LOCAL_MACHINE, kKey, name, v));
    Zvregistry::BackupEnd();
    return id;
  };
  for (bool oldestFirst : {true, false}) {
    SCOPED_TRACE(oldestFirst ? "oldest first" : "newest first");
    const int first = session({{"both", 2}, {"onlyFirst", 2}});
    const int second = session({{"both", 3}, {"onlySecond", 3}});
    const int third = session({{"both", 4}});
    const std::vector<int> order = oldestFirst ? std::vector<int>{first, second, third} : std::vector<int>{third, second, first};
    for (int id : order) ASSERT_EQ(UndoCenter::ReverseSession(id), 0u) << id;
    EXPECT_EQ(win::RegGetDword(HKEY_LOCAL_MACHINE, kKey, "both"), 1u);
    EXPECT_FALSE(Zvregistry::RegValueExists(HKEY_LOCAL_MACHINE, kKey, "onlyFirst"));
    EXPECT_FALSE(Zvregistry::RegValueExists(HKEY_LOCAL_MACHINE, kKey, "onlySecond"));
  }
  // Reversed out of order, the middle one leaves the value to the later session, which then puts
  // back what was there before the middle one.
  const int a = session({{"both", 2}});
  const int b = session({{"both", 3}});
  const int c = session({{"both", 4}});
  ASSERT_EQ(UndoCenter::ReverseSession(b), 0u);
  EXPECT_EQ(win::RegGetDword(HKEY_LOCAL_MACHINE, kKey, "both"), 4u);
  ASSERT_EQ(UndoCenter::ReverseSession(c), 0u);
  EXPECT_EQ(win::RegGetDword(HKEY_LOCAL_MACHINE, kKey, "both"), 2u);
  ASSERT_EQ(UndoCenter::ReverseSession(a), 0u);
  EXPECT_EQ(win::RegGetDword(HKEY_LOCAL_MACHINE, kKey, "both"), 1u);
}

// A writer killed inside its session leaves it without its end line; once the writer is gone the
// session is no longer "in use" and reverses, and the next session of the account is not kept
// waiting by the dead writer's lock.
TEST_F(CorekitTest, ASessionWhoseWriterWasKilledCanBeReversed) {
  if (ChildRole() == "killed") {
    if (!Zvregistry::BackupStart(0, "")) std::_Exit(1);
    Zvregistry::SetRegDWORDValue(HKEY_LOCAL_MACHINE, kKey, "v", 7);
    ::raise(SIGKILL);
  }
  ASSERT_TRUE(Zvregistry::SetRegDWORDValue(HKEY_LOCAL_MACHINE, kKey, "v", 1));
  ASSERT_EQ(RunSelfAsChild(CurrentTestName(), "killed"), 128 + SIGKILL);
  ASSERT_EQ(UndoCenter::SessionIds(), std::vector<int>{1});
  UndoCenter::Session s;
  ASSERT_EQ(UndoCenter::ReadSession(1, s), 0u);
  EXPECT_FALSE(s.ended);
  EXPECT_TRUE(s.writerGone);
  bool running = true;
  EXPECT_EQ(UndoCenter::GetUndoStatusByApp(running), "Rewindo: 1 backup");
  EXPECT_FALSE(running);
  // A live writer's open session is in use, and shown as running.
  ASSERT_TRUE(Zvregistry::BackupStart(0, ""));
  const int open = Zvregistry::CurrentBackupSessionId();
  EXPECT_EQ(UndoCenter::ReverseSession(open), win::ERROR_BUSY);
  ASSERT_EQ(UndoCenter::ReadSession(open, s), 0u);
  EXPECT_FALSE(s.writerGone);
  UndoCenter::GetUndoStatusByApp(running);
  EXPECT_TRUE(running);
  Zvregistry::BackupEnd();
  ASSERT_EQ(UndoCenter::ReverseSession(1), 0u);
  EXPECT_EQ(win::RegGetDword(HKEY_LOCAL_MACHINE, kKey, "v"), 1u);
  EXPECT_EQ(UndoCenter::ReverseSession(1), win::ERROR_ALREADY_EXISTS);
}

TEST_F(CorekitTest, MalformedSessionFilesAreRefusedAndChangeNothing) {
  ASSERT_TRUE(Zvregistry::BackupStart(0, ""));
  ASSERT_TRUE(Zvregistry::SetRegDWORDValue(HKEY_LOCAL_MACHINE, kKey, "v", 1));
  Zvregistry::BackupEnd();
  const auto file = UndoCenter::SessionsFolder() / "000001.session";
  std::string good;
  {
    std::ifstream in(file);
    good.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string bad[] = {
      "",
      "NotASession\t1\n",
      good + "reg\tHKXX\t0\tk\tn\t1\t4\t00\n",
      good + "reg\tHKLM\t0\tk\tn\t1\t4\t0g\n",
      good + "reg\tHKLM\t0\tk\n",
      good + "live\tS-1\tx\t1\t5\n",
      good + "what\n",
      good + "theme\tbad\\escape\n",
  };
  for (const auto& content : bad) {
    std::ofstream(file, std::ios::trunc) << content;
    EXPECT_EQ(UndoCenter::ReverseSession(1), win::ERROR_BAD_FORMAT) << content;
    EXPECT_EQ(win::RegGetDword(HKEY_LOCAL_MACHINE, kKey, "v"), 1u);
  }
  EXPECT_EQ(UndoCenter::ReverseSession(42), win::ERROR_FILE_NOT_FOUND);
}

TEST_F(CorekitTest, JournalDiscard) {
  ASSERT_TRUE(Zvregistry::BackupStart(0, ""));
  Zvregistry::SetJournal_Discard(true);
  EXPECT_FALSE(Changesettings::ChangeSetting(win::SPI_SETMENUSHOWDELAY, 1));
  Zvregistry::SetJournal_Discard(false);
  const int j = Zvregistry::JournalStart();
  EXPECT_TRUE(Changesettings::ChangeSetting(win::SPI_SETMENUSHOWDELAY, 1));
  Zvregistry::JournalCommit(j);
  Zvregistry::JournalEnd();
  EXPECT_FALSE(Changesettings::ChangeSetting(9999, 1));  // unknown action
  Zvregistry::BackupEnd();
}

TEST_F(CorekitTest, CurrentOS) {
  EXPECT_EQ(Zvregistry::CurrentOS(), 7);
  ASSERT_EQ(win::machine::SetWindowsVersion(win::machine::WindowsVersion::XP, 3, false), 0u);
  EXPECT_EQ(Zvregistry::CurrentOS(), 6);
  {
    // A scope keeps what it read first, on its own thread only; the next scope reads anew.
    Zvregistry::TCurrentOSScope scope;
    EXPECT_EQ(Zvregistry::CurrentOS(), 6);
    ASSERT_EQ(win::machine::SetWindowsVersion(win::machine::WindowsVersion::Vista, 2, false), 0u);
    EXPECT_EQ(Zvregistry::CurrentOS(), 6);
    int elsewhere = 0;
    std::thread([&] { elsewhere = Zvregistry::CurrentOS(); }).join();
    EXPECT_EQ(elsewhere, 7);
  }
  EXPECT_EQ(Zvregistry::CurrentOS(), 7);
  Zvregistry::TCurrentOSScope next;
  EXPECT_EQ(Zvregistry::CurrentOS(), 7);
}

TEST_F(CorekitTest, SmallHelpers) {
  EXPECT_EQ(Encodedecode::UrlEncode("C:\\A b/ü.png"), "C%3A%5CA%20b/%C3%BC.png");
  EXPECT_EQ(Zvhelper::FormatSize(512), "512 Bytes");
  EXPECT_EQ(Zvhelper::FormatSize(1536), "1.5 KB");
  EXPECT_EQ(Zvhelper::FormatSize(3ull << 30), "3.0 GB");
  EXPECT_EQ(Zvregistry::ZVExpandEnvStrings("%SystemRoot%\\x %unknown% 100%"), "C:\\Windows\\x %unknown% 100%");
  const std::string data = Zvregistry::CurAppDataDir();
  EXPECT_EQ(data.back(), '\\');
}

// The machine's answer on the caller's token: a sudo member runs with a filtered token.
TEST_F(CorekitTest, IsAdminAsksTheCallersToken) {
  constexpr unsigned kSudoMember = 1, kStandard = 65534;
  win::security_detail::SetSudoMembersForTest(std::vector<unsigned>{kSudoMember});
  struct Row {
    unsigned uid;
    bool admin;
  } const rows[] = {{0, true}, {kSudoMember, false}, {kStandard, false}};
  for (const Row& r : rows) {
    ASSERT_TRUE(win::ImpersonateHostUser(r.uid));
    EXPECT_EQ(Zvregistry::IsAdmin(), r.admin) << "uid " << r.uid;
    EXPECT_EQ(Zvregistry::IsUserLimited(), !r.admin) << "uid " << r.uid;
    win::RevertToSelf();
  }
  win::security_detail::SetSudoMembersForTest(std::nullopt);
}

TEST_F(CorekitTest, ServiceStateAsTheManagerReportsIt) {
  EXPECT_EQ(Zvregistry::GetServiceState("WSearch"), 4u);  // started with the machine
  EXPECT_EQ(Zvregistry::GetServiceState("RemoteAccess"), 1u);  // disabled
  EXPECT_EQ(Zvregistry::GetServiceState("NoSuchService"), 0u);
}

// A file kept before it is deleted comes back with its bytes, attributes, times and mode when
// the session is reversed, its folder first; the copy is its account's alone; a backup whose write
// fails keeps nothing and says so, so the caller leaves the file where it is.
TEST_F(CorekitTest, BackupFileKeepsAFileAndReversalPutsItBack) {
  const std::filesystem::path copies = win::machine::Folder() / "UndoCenter" / "Files" / "0";
  auto copiesMade = [&] {
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator(copies, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
      ++n;
    return n;
  };
  if (ChildRole() == "reader") {
    zelvo::test::DropToStandardUser();
    errno = 0;
    const int fd = ::open(std::getenv("ZELVO_COPY"), O_RDONLY | O_CLOEXEC);
    std::exit(fd < 0 && errno == EACCES ? 0 : 1);
  }
  const std::string path = "C:\\Links\\Vendor\\Tool.lnk";
  const auto host = *win::HostPathFromWinPath("C:\\");
  std::filesystem::create_directories(host / "Links" / "Vendor");
  const std::filesystem::path file = host / "Links" / "Vendor" / "Tool.lnk";
  const std::string bytes("L\0\0\0shortcut bytes\xff", 19);
  std::ofstream(file, std::ios::binary) << bytes;
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  const win::DWORD attributes = win::FILE_ATTRIBUTE_HIDDEN | win::FILE_ATTRIBUTE_ARCHIVE;
  ASSERT_TRUE(win::SetFileAttributes(path, attributes));

  EXPECT_FALSE(Zvregistry::BackupFile(path)) << "outside a session";
  ASSERT_TRUE(Zvregistry::BackupStart(7, "Broken shortcuts"));
  using zelvo::test::HostCall;
  for (HostCall call : {HostCall::Write, HostCall::Fsync, HostCall::FsyncFolder, HostCall::Rename}) {
    zelvo::test::HostCallFaults faults;
    faults.FailNth(call, 1, ENOSPC);
    EXPECT_FALSE(Zvregistry::BackupFile(path)) << static_cast<int>(call);
    EXPECT_EQ(copiesMade(), 0) << static_cast<int>(call);
  }
  // The times as the backup finds them (the failed attempts above read the file too).
  const timespec times[2] = {{1500000000, 123456789}, {1400000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  ASSERT_TRUE(Zvregistry::BackupFile(path));
  EXPECT_TRUE(Zvregistry::BackupFile(path)) << "kept once";
  ASSERT_EQ(copiesMade(), 1);
  EXPECT_FALSE(Zvregistry::BackupFile("C:\\Links\\gone.lnk"));
  struct stat st {};
  const std::filesystem::path copy = std::filesystem::directory_iterator(copies)->path();
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(copies.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(RunSelfAsChild(CurrentTestName(), "reader", {{"ZELVO_COPY", copy.string()}}), 0);

  ASSERT_TRUE(win::DeleteFile(path));
  ASSERT_TRUE(Zvregistry::BackupFolderRemoval("C:\\Links\\Vendor"));
  ASSERT_TRUE(win::RemoveDirectory("C:\\Links\\Vendor"));
  const int id = Zvregistry::CurrentBackupSessionId();
  Zvregistry::BackupEnd();
  UndoCenter::Session session;
  ASSERT_EQ(UndoCenter::ReadSession(id, session), win::ERROR_SUCCESS);
  int backups = 0;
  for (const auto& r : session.records) backups += r.kind == "backup";
  EXPECT_EQ(backups, 1) << "failed backups leave no record";

  ASSERT_EQ(UndoCenter::ReverseSession(id), win::ERROR_SUCCESS);
  // The times before anything reads the file again.
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, times[1].tv_nsec);
  EXPECT_EQ(st.st_atim.tv_sec, times[0].tv_sec);
  EXPECT_EQ(win::GetFileAttributes(path), attributes);
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), bytes);
}

// A session names the program that wrote it, so each program's status counts its own sessions;
// a session file from before sessions named their program still reads.
TEST_F(CorekitTest, SessionsNameTheirProgram) {
  struct ProgramReset {
    ~ProgramReset() { UndoCenter::SetProgramName(""); }
  } reset;
  for (const char* program : {"Linkrit", "Velocor", "Linkrit", ""}) {
    UndoCenter::SetProgramName(program);
    ASSERT_TRUE(Zvregistry::BackupStart(7, std::string("by ") + program));
    if (std::string(program) == "Velocor") {
      bool running = false;
      EXPECT_EQ(UndoCenter::GetUndoStatusByApp(running, "Velocor"), "Rewindo: backup running");
      EXPECT_EQ(UndoCenter::GetUndoStatusByApp(running, "Linkrit"), "Rewindo: 1 backup");
      EXPECT_FALSE(running) << "Linkrit's own sessions are all ended";
    }
    Zvregistry::BackupEnd();
  }
  bool running = true;
  EXPECT_EQ(UndoCenter::GetUndoStatusByApp(running, "linkrit"), "Rewindo: 2 backups");
  EXPECT_FALSE(running);
  EXPECT_EQ(UndoCenter::GetUndoStatusByApp(running, "Velocor"), "Rewindo: 1 backup");
  EXPECT_EQ(UndoCenter::GetUndoStatusByApp(running, "Tuner"), "Rewindo: no backups");
  EXPECT_EQ(UndoCenter::GetUndoStatusByApp(running), "Rewindo: 4 backups");
  const auto ids = UndoCenter::SessionIds();
  ASSERT_EQ(ids.size(), 4u);
  UndoCenter::Session s;
  ASSERT_EQ(UndoCenter::ReadSession(ids[0], s), win::ERROR_SUCCESS);
  EXPECT_EQ(s.program, "Linkrit");
  ASSERT_EQ(UndoCenter::ReadSession(ids[3], s), win::ERROR_SUCCESS);
  EXPECT_EQ(s.program, "");
  const std::string old = "ZelvoUndoSession\t1\nsession\t9\t0\told\t1\tS-1-5-18\nend\t1\n";
  ASSERT_EQ(UndoCenter::ParseSession(old, s), win::ERROR_SUCCESS);
  EXPECT_EQ(s.program, "");
  EXPECT_EQ(UndoCenter::ParseSession("ZelvoUndoSession\t1\nsession\t9\t0\told\t1\tS-1-5-18\tA\tB\n", s),
            win::ERROR_BAD_FORMAT);
}

// The file tests a cleaner asks before it calls a shortcut broken: what exists, which drives are
// fixed (the drive table's types), empty folders, and an argument that names a missing file only
// when it plainly is one absolute local path.
TEST_F(CorekitTest, FileTestsOfTheShortcutCleaner) {
  const auto root = *win::HostPathFromWinPath("C:\\");
  std::filesystem::create_directories(root / "Tools" / "Empty");
  std::ofstream(root / "Tools" / "app.exe") << "MZ";
  std::ofstream(root / "Tools" / "notes.txt") << "x";
  const auto stick = win::machine::Folder().parent_path() / "stick";
  std::filesystem::create_directories(stick);
  std::ofstream(win::machine::Folder() / "drives.tsv") << "F\t2\t" << stick.string() << "\nN\t4\t" << stick.string() << "\n";

  EXPECT_TRUE(Zvregistry::ZVFileExists("C:\\Tools\\app.exe"));
  EXPECT_FALSE(Zvregistry::ZVFileExists("C:\\Tools"));
  EXPECT_FALSE(Zvregistry::ZVFileExists("C:\\Tools\\gone.exe"));
  struct ExistsRow {
    const char* path;
    bool expand;
    unsigned char result;
  } exists[] = {
      {"C:\\Tools\\app.exe", false, 0}, {"c:\\tools\\APP.EXE", false, 0},   {"C:\\Tools", false, 0},
      {"C:\\Tools\\gone.exe", false, 1}, {"C:\\Gone\\deeper\\x", false, 1}, {"Tools\\app.exe", false, 2},
      {"", false, 2},                    {"%SystemRoot%", true, 0},         {"%SystemRoot%", false, 2},
      {"Q:\\x", false, 2},
  };
  for (const auto& r : exists) EXPECT_EQ(Zvregistry::FileOrDirExists(r.path, r.expand), r.result) << r.path;

  struct DriveRow {
    const char* path;
    bool networkIsFixed;
    bool fixed;
  } drives[] = {
      {"C:\\Tools\\app.exe", false, true}, {"F:\\photo.exe", false, false}, {"F:\\photo.exe", true, false},
      {"N:\\report.xls", false, false},    {"N:\\report.xls", true, true},   {"\\\\srv\\share\\x", false, false},
      {"\\\\srv\\share\\x", true, true},   {"Q:\\x", false, false},         {"\"C:\\Tools\\app.exe\"", false, true},
      // The image volumes: fixed, as GetDriveType says.
      {"D:\\Readme.txt", false, true},      {"e:\\gone\\x.doc", false, true},   {"\\\\?\\D:\\x", false, true},
  };
  for (const char* root : {"C:\\", "D:\\", "E:\\", "F:\\", "N:\\", "Q:\\"})
    EXPECT_EQ(Zvregistry::FileIsOnFixedDrive(root, false), win::GetDriveType(root) == win::DRIVE_FIXED) << root;
  for (const auto& r : drives) EXPECT_EQ(Zvregistry::FileIsOnFixedDrive(r.path, r.networkIsFixed), r.fixed) << r.path;

  EXPECT_TRUE(Zvregistry::IsDirectoryEmpty("C:\\Tools\\Empty"));
  EXPECT_TRUE(Zvregistry::IsDirectoryEmpty("C:\\Tools\\Empty\\"));
  EXPECT_FALSE(Zvregistry::IsDirectoryEmpty("C:\\Tools"));
  EXPECT_FALSE(Zvregistry::IsDirectoryEmpty("C:\\Gone"));
  EXPECT_FALSE(Zvregistry::IsDirectoryEmpty("C:\\Tools\\app.exe"));

  struct VerifyRow {
    const char* commandLine;
    Zvregistry::FileVerifyResult result;
    const char* arguments;
  } verify[] = {
      {"\"C:\\Tools\\app.exe\"", Zvregistry::fvOk, ""},
      {"\"C:\\Tools\\app.exe\" C:\\Tools\\notes.txt", Zvregistry::fvOk, "C:\\Tools\\notes.txt"},
      {"\"C:\\Tools\\app.exe\" C:\\Tools\\gone.txt", Zvregistry::fvMissingArgument, "C:\\Tools\\gone.txt"},
      {"\"C:\\Tools\\app.exe\" \"C:\\My Docs\\gone.txt\"", Zvregistry::fvMissingArgument, "C:\\My Docs\\gone.txt"},
      {"\"C:\\Tools\\app.exe\" /open C:\\Tools\\gone.txt", Zvregistry::fvOk, "/open C:\\Tools\\gone.txt"},
      {"\"C:\\Tools\\app.exe\" gone.txt", Zvregistry::fvOk, "gone.txt"},
      {"\"C:\\Tools\\app.exe\" http://example.org/x", Zvregistry::fvOk, "http://example.org/x"},
      {"\"C:\\Tools\\app.exe\" C:\\", Zvregistry::fvOk, "C:\\"},
      {"\"C:\\Tools\\gone.exe\" C:\\Tools\\notes.txt", Zvregistry::fvNoProgram, ""},
      // A network or removable drive may be away: what an argument names there is never missing.
      {"\"C:\\Tools\\app.exe\" F:\\gone.txt", Zvregistry::fvOk, "F:\\gone.txt"},
      {"\"C:\\Tools\\app.exe\" \"N:\\Share\\gone.xls\"", Zvregistry::fvOk, "\"N:\\Share\\gone.xls\""},
      {"\"C:\\Tools\\app.exe\" D:\\gone.txt", Zvregistry::fvMissingArgument, "D:\\gone.txt"},
  };
  for (const auto& r : verify) {
    std::string program, arguments;
    EXPECT_EQ(Zvregistry::FindFileAndVerifyArguments(r.commandLine, program, arguments, true), r.result)
        << r.commandLine;
    EXPECT_EQ(arguments, r.arguments) << r.commandLine;
  }
  EXPECT_TRUE(Zvregistry::IsPowerUser()) << "LocalSystem";
  std::filesystem::remove(win::machine::Folder() / "drives.tsv");
}

TEST_F(CorekitTest, FoldersAndFiles) {
  EXPECT_EQ(Zvregistry::GetLocalAppDataDir(), "C:\\Users\\Default\\AppData\\Local\\");
  EXPECT_EQ(Zvregistry::GetFolderLocStr(0x17), "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs");
  EXPECT_EQ(Zvregistry::GetFolderLocStr(0x24), "C:\\Windows");
  // The desktop (the namespace's root names the user's desktop folder) and the recent documents.
  EXPECT_EQ(Zvregistry::GetFolderLocStr(0x00), "C:\\Users\\Default\\Desktop");
  EXPECT_EQ(Zvregistry::GetFolderLocStr(0x08), "C:\\Users\\Default\\AppData\\Roaming\\Microsoft\\Windows\\Recent");
  EXPECT_EQ(Zvregistry::GetFolderLocStr(0x999), "");

  auto root = *win::HostPathFromWinPath("C:\\");
  std::filesystem::create_directories(root / "Idx" / "Sub");
  std::filesystem::create_directories(root / "Keep");
  for (const char* f : {"Idx/a.log", "Idx/b.LOG", "Idx/c.txt", "Idx/noext", "Idx/Sub/d.log", "Keep/k.log"})
    std::ofstream(root / f) << "x";
  std::filesystem::create_symlink(root / "Keep", root / "Idx" / "link");

  EXPECT_TRUE(Zvregistry::DeleteFiles("C:\\Idx\\*.log"));
  EXPECT_FALSE(std::filesystem::exists(root / "Idx/a.log"));
  EXPECT_FALSE(std::filesystem::exists(root / "Idx/b.LOG"));
  EXPECT_TRUE(std::filesystem::exists(root / "Idx/c.txt"));
  EXPECT_TRUE(std::filesystem::exists(root / "Idx/Sub/d.log"));
  EXPECT_TRUE(Zvregistry::EmptyDirectory("C:\\Idx", false));
  EXPECT_FALSE(std::filesystem::exists(root / "Idx/noext"));
  EXPECT_TRUE(std::filesystem::exists(root / "Idx/Sub/d.log"));
  EXPECT_TRUE(Zvregistry::DeleteDirectory("C:\\Idx"));
  EXPECT_FALSE(std::filesystem::exists(root / "Idx"));
  // The link was removed as a link: what it pointed at is untouched.
  EXPECT_TRUE(std::filesystem::exists(root / "Keep/k.log"));
  // A drive's root, a relative path and a missing folder are refused.
  EXPECT_FALSE(Zvregistry::DeleteDirectory("C:\\"));
  EXPECT_FALSE(Zvregistry::DeleteDirectory("Keep"));
  EXPECT_FALSE(Zvregistry::EmptyDirectory("C:\\Missing", true));
  EXPECT_TRUE(std::filesystem::exists(root / "Keep/k.log"));
}

// A request that cannot be written is reported, never taken as made: a full disk on the write,
// and a folder that cannot be made.
TEST_F(CorekitTest, ARequestThatCannotBeWrittenIsReported) {
  struct Row {
    const char* name;
    void (*fault)();
    win::DWORD error;
  };
  const Row rows[] = {
      {"disk full",
       [] { win::host::Calls().write = [](int, const void*, std::size_t) -> long { return errno = ENOSPC, -1; }; },
       win::ERROR_DISK_FULL},
      {"no folder",
       [] {
         std::filesystem::remove_all(win::machine::Folder() / "Desktop");
         std::ofstream(win::machine::Folder() / "Desktop") << "a file";
       },
       win::ERROR_ACCESS_DENIED},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(Zvhelper::OpenWebsite("https://example.org/kept"));
    row.fault();
    win::SetLastError(0xDEAD);
    EXPECT_FALSE(Zvhelper::OpenGoogleSearch("lost"));
    EXPECT_EQ(win::GetLastError(), row.error);
    EXPECT_TRUE(LogMentions("desktop request \"search\" not recorded"));
    win::host::RestoreCalls();
    for (const auto& request : Zvhelper::RecordedRequests()) EXPECT_NE(request.first, "search");
  }
}

TEST_F(CorekitTest, DesktopRequestsAndDeleteOnReboot) {
  Zvhelper::OpenWebsite("https://example.org/a\tb");
  Zvhelper::OpenGoogleSearch("tool.exe");
  Zvregistry::ShowRebootPrompt();
  using Req = std::pair<std::string, std::string>;
  EXPECT_EQ(Zvhelper::RecordedRequests(), (std::vector<Req>{{"website", "https://example.org/a b"},
                                                            {"search", "tool.exe"},
                                                            {"reboot", "Zelvo Utilities"}}));

  const char* key = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
  ASSERT_TRUE(Zvregistry::BackupStart(0, ""));
  ASSERT_TRUE(Zvhelper::DeleteFileOnReboot("C:\\Program Files\\Messenger"));
  ASSERT_TRUE(Zvhelper::DeleteFileOnReboot("C:\\Old\\x.dll"));
  Zvregistry::BackupEnd();
  std::vector<win::BYTE> data;
  win::DWORD type = 0;
  {
    win::RegKey k;
    ASSERT_EQ(win::RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, win::KEY_QUERY_VALUE, k.put()), 0);
    ASSERT_EQ(win::RegQueryValueEx(k.get(), "PendingFileRenameOperations", &type, &data), 0);
  }
  EXPECT_EQ(type, win::REG_MULTI_SZ);
  auto expected = win::Utf8ToUtf16LEBytes("\\??\\C:\\Program Files\\Messenger", true);
  expected.insert(expected.end(), {0, 0});
  auto second = win::Utf8ToUtf16LEBytes("\\??\\C:\\Old\\x.dll", true);
  expected.insert(expected.end(), second.begin(), second.end());
  expected.insert(expected.end(), {0, 0, 0, 0});
  EXPECT_EQ(data, expected);
  EXPECT_FALSE(Zvhelper::DeleteFileOnReboot("relative\\x"));
  ASSERT_EQ(UndoCenter::ReverseSession(UndoCenter::SessionIds().back()), 0u);
  EXPECT_FALSE(Zvregistry::RegValueExists(HKEY_LOCAL_MACHINE, key, "PendingFileRenameOperations"));
}

TEST_F(CorekitTest, StartsProgramsAndWaits) {
  win::DWORD code = 99;
  EXPECT_TRUE(Zvhelper::ShellExecuteWait("true", "", 1, &code));
  EXPECT_EQ(code, 0u);
  EXPECT_FALSE(Zvhelper::ShellExecuteWait("sh", "-c \"exit 3\"", 1, &code));
  EXPECT_EQ(code, 3u);
  EXPECT_FALSE(Zvhelper::ShellExecuteWait("C:\\Missing\\nothing.exe", "", 1));
  win::HANDLE p = Zvhelper::ShellExecuteProcess("true", "", 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(win::WaitForSingleObject(p, 10000), win::WAIT_OBJECT_0);
  win::CloseHandle(p);
}

TEST_F(CorekitTest, SessionParserSurvivesMutatedFiles) {
  ASSERT_TRUE(Zvregistry::BackupStart(3, "fuzz\tseed"));
  ASSERT_TRUE(Zvregistry::SetRegDWORDValue(HKEY_LOCAL_MACHINE, kKey, "v", 1));
  ASSERT_TRUE(Changesettings::ChangeSetting(win::SPI_SETMENUSHOWDELAY, 5));
  Zvregistry::BackupEnd();
  std::string good;
  {
    std::ifstream in(UndoCenter::SessionsFolder() / "000001.session");
    good.assign(std::istreambuf_iterator<char>(in), {});
  }
  UndoCenter::Session s;
  ASSERT_EQ(UndoCenter::ParseSession(good, s), 0u);
  EXPECT_EQ(s.text, "fuzz\tseed");
  EXPECT_EQ(s.kind, 3);
  std::mt19937 rng(77);
  for (int i = 0; i < 5000; ++i) {
    std::string bytes = good;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) bytes[rng() % bytes.size()] = static_cast<char>(rng());
    if (rng() % 4 == 0) bytes.resize(rng() % bytes.size());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
}

TEST(IniText, ReadAndWriteKeepTheRestOfTheFile) {
  const std::string text = "; Opera\r\n[Network]\r\nMax Connections Server=8\r\n\r\n[Cache]\r\nSize = \"400\" \r\n";
  EXPECT_EQ(Zvregistry::IniValue(text, "network", "max connections server"), "8");
  EXPECT_EQ(Zvregistry::IniValue(text, "Cache", "Size"), "400");
  EXPECT_EQ(Zvregistry::IniValue(text, "Cache", "Missing"), std::nullopt);
  EXPECT_EQ(Zvregistry::IniValue(text, "Other", "Size"), std::nullopt);
  EXPECT_EQ(Zvregistry::IniValue("; Size=1\r\n[Cache]\r\n;Size=2\r\n", "Cache", "Size"), std::nullopt);

  struct Row {
    const char* section;
    const char* key;
    std::optional<std::string> value;
    const char* result;
  };
  const Row rows[] = {
      {"Network", "Max Connections Server", "16",
       "; Opera\r\n[Network]\r\nMax Connections Server=16\r\n\r\n[Cache]\r\nSize = \"400\" \r\n"},
      {"NETWORK", "Max Connections Total", "32",
       "; Opera\r\n[Network]\r\nMax Connections Server=8\r\nMax Connections Total=32\r\n\r\n[Cache]\r\nSize = \"400\" "
       "\r\n"},
      {"Cache", "Size", std::nullopt, "; Opera\r\n[Network]\r\nMax Connections Server=8\r\n\r\n[Cache]\r\n"},
      {"Cache", "Missing", std::nullopt, nullptr},
      {"New", "A", "1", "; Opera\r\n[Network]\r\nMax Connections Server=8\r\n\r\n[Cache]\r\nSize = \"400\" \r\n[New]\r\nA=1\r\n"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(Zvregistry::IniWithValue(text, r.section, r.key, r.value), r.result ? r.result : text) << r.key;
  EXPECT_EQ(Zvregistry::IniWithValue("", "S", "k", "v"), "[S]\r\nk=v\r\n");
  EXPECT_EQ(Zvregistry::IniWithValue("[S]\nx=1", "S", "k", "v"), "[S]\nx=1\nk=v");

  // Damaged files: every read and write stays within the text, and a written key reads back.
  std::mt19937 rng(99);
  const char alphabet[] = "[]=;\"\r\n abkNC8";
  for (int i = 0; i < 2000; ++i) {
    std::string t = text;
    for (int e = 0; e < 4; ++e) t[rng() % t.size()] = alphabet[rng() % (sizeof alphabet - 1)];
    if (rng() % 3 == 0) t.resize(rng() % t.size());
    Zvregistry::IniValue(t, "Cache", "Size");
    const std::string written = Zvregistry::IniWithValue(t, "Cache", "Size", "7");
    EXPECT_EQ(Zvregistry::IniValue(written, "Cache", "Size"), "7") << t;
    Zvregistry::IniWithValue(t, "Network", "Max Connections Server", std::nullopt);
  }
}

TEST_F(CorekitTest, PrivateProfileFilesInASession) {
  const std::string ini = "C:\\Users\\Default\\AppData\\Roaming\\Opera\\Opera\\profile\\opera6.ini";
  EXPECT_EQ(Zvregistry::GetPPString(ini, "Network", "Max Connections Server", "def"), "def");
  ASSERT_TRUE(Zvregistry::WritePPString(ini, "Network", "Max Connections Server", "8"));
  ASSERT_TRUE(Zvregistry::BackupStart(0, ""));
  ASSERT_TRUE(Zvregistry::WritePPString(ini, "Network", "Max Connections Server", "16"));
  ASSERT_TRUE(Zvregistry::WritePPString(ini, "Network", "Max Connections Total", "32"));
  Zvregistry::BackupEnd();
  EXPECT_EQ(Zvregistry::GetPPString(ini, "network", "max connections server", ""), "16");
  // Names that would break the file are refused.
  EXPECT_FALSE(Zvregistry::WritePPString(ini, "Net]work", "k", "v"));
  EXPECT_FALSE(Zvregistry::WritePPString(ini, "Network", "k=x", "v"));
  EXPECT_FALSE(Zvregistry::WritePPString(ini, "Network", "k", "v\r\n[Evil]"));
  EXPECT_FALSE(Zvregistry::WritePPString("opera6.ini", "Network", "k", "v"));

  ASSERT_EQ(UndoCenter::ReverseSession(UndoCenter::SessionIds().back()), 0u);
  EXPECT_EQ(Zvregistry::GetPPString(ini, "Network", "Max Connections Server", ""), "8");
  EXPECT_EQ(Zvregistry::GetPPString(ini, "Network", "Max Connections Total", "none"), "none");
}
