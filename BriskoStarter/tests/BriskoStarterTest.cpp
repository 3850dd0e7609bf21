// The maintenance starter and its unit: the program folder and product version, the maintenance
// task as the starter judges it (also one the maintenance program's stand-in wrote in its own
// process), the schedule arithmetic under a clock the test sets, the restore question, and the
// starter's own run.
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BriskoStarter/BriskoStarter.h"
#include "Platform/com/Com.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/kernel/Handles.h"
#include "Platform/kernel/Synch.h"
#include "Platform/process/CommandLine.h"
#include "Platform/process/Process.h"
#include "Platform/registry/OutsideCalls.h"
#include "Platform/registry/Registry.h"
#include "Platform/ui/MessageBox.h"
#include "Units/BRMUtils.h"
#include "Units/MsTaskUtils.h"
#include "tools/common/RunProgram.h"
#include "tools/testsupport/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace win;
using BriskoStarter::TRunOutcome;

constexpr const char* kFolder = "C:\\Program Files\\Brisko Test\\";
constexpr const char* kKey = "Software\\Zelvo\\7.0\\BriskoMaintenance";

// A local wall-clock time as a FILETIME.
FILETIME Local(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second = 0) {
  SYSTEMTIME st{};
  st.wYear = year;
  st.wMonth = month;
  st.wDay = day;
  st.wHour = hour;
  st.wMinute = minute;
  st.wSecond = second;
  FILETIME ft;
  EXPECT_TRUE(SystemTimeToFileTime(st, ft));
  return ft;
}

// The UTC instant of a local wall-clock time in the process's zone.
FILETIME UtcOfLocal(const FILETIME& local) {
  SYSTEMTIME l, u;
  FileTimeToSystemTime(local, l);
  EXPECT_TRUE(TzSpecificLocalTimeToSystemTime(l, u));
  FILETIME ft;
  SystemTimeToFileTime(u, ft);
  return ft;
}

std::string Text(const FILETIME& local) {
  SYSTEMTIME st;
  FileTimeToSystemTime(local, st);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
                st.wSecond);
  return buf;
}

// The process's time zone while the object lives.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    env_.emplace("TZ", zone);
    tzset();
  }
  ~ScopedZone() {
    env_.reset();
    tzset();
  }

 private:
  std::optional<zelvo::test::ScopedEnv> env_;
};

// A program goes into the machine's folder under its Windows name: a hard link where the
// folders share a file system, else a copy.
void PlaceProgram(const fs::path& built, const fs::path& target) {
  std::error_code ec;
  fs::create_hard_link(built, target, ec);
  if (ec) fs::copy_file(built, target, fs::copy_options::overwrite_existing);
}

using zelvo::tools::RunAndWait;

// The record's calls of the maintenance program, in order.
std::vector<machine::OutsideCall> BriskoCalls() {
  std::vector<machine::OutsideCall> calls;
  for (auto& c : machine::ReadOutsideCalls())
    if (c.commandLine.find("Brisko.exe") != std::string::npos) calls.push_back(c);
  return calls;
}

const char* Name(TRunOutcome outcome) {
  switch (outcome) {
    case TRunOutcome::Nothing: return "nothing";
    case TRunOutcome::AnotherIsAsking: return "another is asking";
    case TRunOutcome::RestoreChosen: return "restore chosen";
    case TRunOutcome::ScheduledStart: return "/schedulestart";
    case TRunOutcome::CatchUpStart: return "/schedulestart /brmmakeup";
  }
  return "?";
}

// A started program runs on its own; wait for what it leaves behind (a busy machine takes
// its time, a missing start never comes and fails at the bound).
template <typename Condition>
bool Eventually(Condition condition) {
  for (int i = 0; i < 1200; ++i) {
    if (condition()) return true;
    Sleep(50);
  }
  return condition();
}

class BriskoStarterTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    folder_ = MachinePath() / "drive_c" / "Program Files" / "Brisko Test";
    fs::create_directories(folder_);
    WriteProduct("[Settings]\r\nVersion=7.0\r\n");
    BRMUtils::InitializeFor(std::string(kFolder) + "BriskoStarter.exe");
    previousBox_ = SetMessageBoxHandler([this](HWND, const std::string& text, const std::string& caption, UINT type) {
      questions_.push_back(caption + ": " + text);
      EXPECT_EQ(type, MB_YESNO | MB_ICONINFORMATION);
      return answer_;
    });
  }
  void TearDown() override {
    SetMessageBoxHandler(previousBox_);
    BRMUtils::SetSystemClock({});
    std::string own;
    GetModuleFileName(nullptr, own);
    BRMUtils::InitializeFor(own);
    CoUninitialize();
    MachineTest::TearDown();
  }

  // The maintenance program's stand-in beside the starter. Tests of the decision alone leave it
  // out: a start then fails unreported and leaves nothing behind that could race the next case.
  void PlaceMaintenanceProgram() { PlaceProgram(ZELVO_BRISKO_BUILT, folder_ / "Brisko.exe"); }

  void WriteProduct(const std::string& content) { std::ofstream(folder_ / "ZVProduct.dat", std::ios::binary) << content; }

  static void SetNow(const FILETIME& local) {
    const FILETIME utc = UtcOfLocal(local);
    BRMUtils::SetSystemClock([utc] { return utc; });
  }

  static void SetValue(const char* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, kKey, 0, KEY_WRITE, &key), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(key, name, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(key);
  }
  static void SetLastRun(const FILETIME& local) { SetValue("LastQuickCheckRun", REG_BINARY, &local, sizeof local); }

  // Writes "Brisko Maintenance" through the 1.0 scheduler with these trigger records.
  static void WriteTask(const std::vector<TASK_TRIGGER>& triggers) {
    ComPtr<ITaskScheduler> scheduler;
    ASSERT_EQ(CoCreateInstance(CLSID_CTaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskScheduler, scheduler.put()),
              S_OK);
    scheduler->Delete(BRMUtils::kTaskName);
    ComPtr<ITask> task;
    ASSERT_EQ(scheduler->NewWorkItem(BRMUtils::kTaskName, CLSID_CTask, IID_ITask, reinterpret_cast<IUnknown**>(task.put())),
              S_OK);
    task->SetApplicationName(std::string(kFolder) + "BriskoStarter.exe");
    task->SetParameters("/schedulestart");
    task->SetFlags(TASK_FLAG_RUN_ONLY_IF_LOGGED_ON);
    for (const auto& record : triggers) {
      WORD index = 0;
      ComPtr<ITaskTrigger> trigger;
      ASSERT_EQ(task->CreateTrigger(&index, reinterpret_cast<ITaskTrigger**>(trigger.put())), S_OK);
      ASSERT_EQ(trigger->SetTrigger(&record), S_OK);
    }
    ComPtr<IPersistFile> file;
    ASSERT_EQ(task->QueryInterface(IID_IPersistFile, file.put()), S_OK);
    ASSERT_EQ(file->Save(nullptr, 1), S_OK);
  }

  static TASK_TRIGGER Weekly(WORD mask, WORD hour, WORD minute) {
    TASK_TRIGGER t = BRMUtils::DefaultTriggerRecord(0, mask);
    t.wStartHour = hour;
    t.wStartMinute = minute;
    return t;
  }
  static std::vector<TASK_TRIGGER> DefaultTriggers() {
    return {BRMUtils::DefaultTriggerRecord(0), BRMUtils::DefaultTriggerRecord(1), BRMUtils::DefaultTriggerRecord(2)};
  }

  fs::path folder_;
  int answer_ = IDNO;
  std::vector<std::string> questions_;
  MessageBoxHandler previousBox_;
};

// ---- Program folder and product version ----------------------------------------------------

TEST(BRMUtilsFolder, TheFolderIsThePathUpToItsLastBackslashFromTheThirdCharacterOn) {
  const std::string longName(259 - std::strlen("C:\\x\\"), 'a');
  struct Row {
    const char* name;
    std::string path;
    std::string folder;
  } rows[] = {
      {"a program folder", "C:\\Program Files\\Zelvo\\BriskoStarter.exe", "C:\\Program Files\\Zelvo\\"},
      {"a drive's root keeps its backslash", "C:\\BriskoStarter.exe", "C:\\"},
      {"a bare file name", "BriskoStarter.exe", ""},
      {"a backslash before the third character", "\\BriskoStarter.exe", ""},
      {"259 characters", "C:\\x\\" + longName, "C:\\x\\"},
      {"260 characters", "C:\\x\\" + longName + "b", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(BRMUtils::ExeFolderOf(r.path), r.folder) << r.name;
}

TEST_F(BriskoStarterTest, TheVersionInTheProgramFolderNamesTheMaintenanceKey) {
  struct Row {
    const char* name;
    const char* product;  // null: no ZVProduct.dat
    const char* version;
  } rows[] = {
      {"a version", "[Settings]\r\nVersion=7.0\r\n", "7.0"},
      {"blanks are kept", "[Settings]\r\nVersion=7.0 Beta 2\r\n", "7.0 Beta 2"},
      {"no Version", "[Settings]\r\nBuild=12\r\n", ""},
      {"another section", "[Other]\r\nVersion=7.0\r\n", ""},
      {"no file", nullptr, ""},
  };
  for (const auto& r : rows) {
    fs::remove(folder_ / "ZVProduct.dat");
    if (r.product) WriteProduct(r.product);
    BRMUtils::InitializeFor(std::string(kFolder) + "BriskoStarter.exe");
    EXPECT_EQ(BRMUtils::GetExeFolder(), kFolder) << r.name;
    EXPECT_EQ(BRMUtils::ProductVersion(), r.version) << r.name;
    EXPECT_EQ(BRMUtils::MaintenanceKey(), *r.version ? "Software\\Zelvo\\" + std::string(r.version) + "\\BriskoMaintenance" : "")
        << r.name;
  }
}

TEST_F(BriskoStarterTest, WithoutAProgramFolderNoDataFileIsReadFromTheCurrentFolder) {
  zelvo::test::TempDir current;
  std::ofstream(current.path() / "ZVProduct.dat") << "[Settings]\r\nVersion=6.0\r\n";
  const fs::path before = fs::current_path();
  fs::current_path(current.path());
  BRMUtils::InitializeFor("BriskoStarter.exe");
  fs::current_path(before);
  EXPECT_EQ(BRMUtils::GetExeFolder(), "");
  EXPECT_EQ(BRMUtils::ProductVersion(), "");
  EXPECT_FALSE(BRMUtils::StartMaintenanceProgram("/schedulestart", SW_SHOW));
}

TEST_F(BriskoStarterTest, StoredValuesAreReadByTheirSize) {
  const std::uint64_t eight = 0x01DC1234ABCDEF01ULL;
  const DWORD four = 0xABCDEF01u;
  const BYTE twelve[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  struct Row {
    const char* name;
    const void* data;
    DWORD size;  // 0: no value
    FILETIME before;
    bool read;
    std::uint64_t after;
  } rows[] = {
      {"eight bytes", &eight, 8, {}, true, eight},
      {"four bytes fill the low half", &four, 4, {}, true, four},
      {"the high half keeps what it held", &four, 4, {0, 0x01DC0000u}, true, 0x01DC0000ABCDEF01ULL},
      {"twelve bytes do not fit", twelve, 12, {}, false, 0},
      {"no value", nullptr, 0, {}, false, 0},
  };
  for (const auto& r : rows) {
    RegDeleteTree(HKEY_CURRENT_USER, kKey);
    if (r.size) SetValue("LastQuickCheckRun", REG_BINARY, r.data, r.size);
    FILETIME got = r.before;
    EXPECT_EQ(BRMUtils::ReadLastQuickCheckRun(got), r.read) << r.name;
    if (r.read) EXPECT_EQ(FileTimeToUInt64(got), r.after) << r.name;
  }

  struct Intended {
    const char* name;
    std::optional<DWORD> value;
    bool set;
  } intended[] = {{"1", 1u, true}, {"0 is not set", 0u, false}, {"missing", std::nullopt, false}};
  for (const auto& r : intended) {
    RegDeleteTree(HKEY_CURRENT_USER, kKey);
    if (r.value) SetValue("TaskCustomizeIntended", REG_DWORD, &*r.value, 4);
    EXPECT_EQ(BRMUtils::IsTaskCustomizeIntended(), r.set) << r.name;
  }
}

// ---- The maintenance task --------------------------------------------------------------------

TEST(MsTaskUtils, DayMasks) {
  EXPECT_EQ(MsTaskUtils::CountBits(0), 0);
  EXPECT_EQ(MsTaskUtils::CountBits(0xFFFF), 16);
  EXPECT_EQ(MsTaskUtils::WeekdayIndexOfMask(1), 0);
  EXPECT_EQ(MsTaskUtils::WeekdayIndexOfMask(32), 5);
  EXPECT_EQ(MsTaskUtils::WeekdayIndexOfMask(64), 6);
  EXPECT_EQ(MsTaskUtils::WeekdayIndexOfMask(128), -1) << "not a day";
  EXPECT_EQ(MsTaskUtils::WeekdayIndexOfMask(34), -1) << "two days";
}

TEST_F(BriskoStarterTest, ATaskIsCustomizedOnlyWhenItsWeeklyTriggerLostItsShape) {
  TASK_TRIGGER repeated = Weekly(32, 17, 15);
  repeated.MinutesDuration = 1440;
  repeated.MinutesInterval = 30;
  TASK_TRIGGER everyOtherWeek = Weekly(32, 17, 15);
  everyOtherWeek.Type.Weekly.WeeksInterval = 2;
  const TASK_TRIGGER daily = BRMUtils::DefaultTriggerRecord(1);
  const TASK_TRIGGER logon = BRMUtils::DefaultTriggerRecord(2);
  struct Row {
    const char* name;
    std::optional<std::vector<TASK_TRIGGER>> triggers;  // none: no task
    bool customized;
    std::optional<BRMUtils::WeeklyTrigger> weekly;       // none: unreadable
  } rows[] = {
      {"the default task", DefaultTriggers(), false, BRMUtils::WeeklyTrigger{5, 17, 15}},
      {"another day and time", std::vector{Weekly(2, 8, 30), daily, logon}, false, BRMUtils::WeeklyTrigger{1, 8, 30}},
      {"only the weekly trigger", std::vector{Weekly(64, 23, 59)}, false, BRMUtils::WeeklyTrigger{6, 23, 59}},
      {"repeated every 30 minutes", std::vector{repeated, daily, logon}, true, std::nullopt},
      {"two weekdays", std::vector{Weekly(34, 17, 15), daily, logon}, true, std::nullopt},
      {"every other week", std::vector{everyOtherWeek}, true, std::nullopt},
      {"daily first", std::vector{daily, daily, logon}, true, std::nullopt},
      {"a weekly trigger 1", std::vector{Weekly(32, 17, 15), Weekly(2, 9, 0), logon}, false, std::nullopt},
      {"a daily trigger 2", std::vector{Weekly(32, 17, 15), daily, daily}, false, std::nullopt},
      {"no task", std::nullopt, false, std::nullopt},
  };
  for (const auto& r : rows) {
    ComPtr<ITaskScheduler> scheduler;
    ASSERT_EQ(CoCreateInstance(CLSID_CTaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskScheduler, scheduler.put()),
              S_OK);
    scheduler->Delete(BRMUtils::kTaskName);
    if (r.triggers) ASSERT_NO_FATAL_FAILURE(WriteTask(*r.triggers)) << r.name;
    EXPECT_EQ(BRMUtils::IsTaskCustomized(), r.customized) << r.name;
    BRMUtils::WeeklyTrigger got{-1, -1, -1};
    EXPECT_EQ(BRMUtils::ReadWeeklyTrigger(got), r.weekly.has_value()) << r.name;
    if (r.weekly) {
      EXPECT_EQ(got.weekday, r.weekly->weekday) << r.name;
      EXPECT_EQ(got.hour, r.weekly->hour) << r.name;
      EXPECT_EQ(got.minute, r.weekly->minute) << r.name;
    }
  }
}

// The weekly trigger's record byte for byte: every field not named is 0.
const BYTE kDefaultWeeklyRecord[48] = {
    48, 0,  0, 0,         // cbTriggerSize, Reserved1
    0xD8, 0x07, 1, 0, 1, 0,  // begin 2008-01-01
    0, 0, 0, 0, 0, 0,     // no end date
    17, 0, 15, 0,         // 17:15
    0, 0, 0, 0, 0, 0, 0, 0,  // MinutesDuration, MinutesInterval
    0, 0, 0, 0,           // rgFlags
    2, 0, 0, 0,           // TASK_TIME_TRIGGER_WEEKLY
    1, 0, 32, 0,          // every week, Friday
    0, 0, 0, 0,           // the rest of the union
    0, 0, 0, 0,           // Reserved2, wRandomMinutesInterval
};

TEST_F(BriskoStarterTest, TheTaskTheMaintenanceProgramWritesInItsProcessIsJudgedByTheStarter) {
  // Without the starter beside it the maintenance program names itself, with the weekly trigger only.
  PlaceMaintenanceProgram();
  const std::string brisko = std::string(kFolder) + "Brisko.exe";
  ASSERT_EQ(RunAndWait(brisko, "/createtask"), 0u);
  auto scheduler = [] {
    ComPtr<ITaskScheduler> s;
    EXPECT_EQ(CoCreateInstance(CLSID_CTaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskScheduler, s.put()), S_OK);
    return s;
  };
  auto activate = [&] {
    ComPtr<ITask> task;
    EXPECT_EQ(scheduler()->Activate(BRMUtils::kTaskName, IID_ITask, reinterpret_cast<IUnknown**>(task.put())), S_OK);
    return task;
  };
  std::string text;
  WORD count = 0;
  {
    auto task = activate();
    ASSERT_TRUE(task);
    task->GetApplicationName(&text);
    EXPECT_EQ(text, std::string(kFolder) + "Brisko.exe");
    task->GetTriggerCount(&count);
    EXPECT_EQ(count, 1);
  }

  std::ofstream(folder_ / "BriskoStarter.exe") << "";
  ASSERT_EQ(RunAndWait(brisko, "/createtask"), 0u);
  auto task = activate();
  ASSERT_TRUE(task);
  task->GetApplicationName(&text);
  EXPECT_EQ(text, std::string(kFolder) + "BriskoStarter.exe");
  task->GetParameters(&text);
  EXPECT_EQ(text, "/schedulestart");
  task->GetComment(&text);
  EXPECT_EQ(text, "Zelvo Brisko Maintenance");
  DWORD flags = 0;
  task->GetFlags(&flags);
  EXPECT_EQ(flags, TASK_FLAG_RUN_ONLY_IF_LOGGED_ON);
  // The calling account as domain\user (root's shows as LocalSystem's empty name), never "\".
  EXPECT_EQ(task->GetAccountInformation(&text), S_OK);
  if (getuid() != 0) EXPECT_TRUE(text.find('\\') > 0 && text.find('\\') + 1 < text.size()) << text;
  task->GetTriggerCount(&count);
  ASSERT_EQ(count, 3);
  ComPtr<ITaskTrigger> trigger;
  ASSERT_EQ(task->GetTrigger(0, reinterpret_cast<ITaskTrigger**>(trigger.put())), S_OK);
  TASK_TRIGGER record{};
  record.cbTriggerSize = sizeof record;
  ASSERT_EQ(trigger->GetTrigger(&record), S_OK);
  EXPECT_EQ(std::memcmp(&record, kDefaultWeeklyRecord, 48), 0);

  EXPECT_FALSE(BRMUtils::IsTaskCustomized());
  BRMUtils::WeeklyTrigger weekly{-1, -1, -1};
  ASSERT_TRUE(BRMUtils::ReadWeeklyTrigger(weekly));
  EXPECT_EQ(weekly.weekday, 5);
  EXPECT_EQ(weekly.hour, 17);
  EXPECT_EQ(weekly.minute, 15);

  // The document as the 2.0 store keeps it.
  const fs::path document = MachinePath() / "drive_c" / "Windows" / "System32" / "Tasks" / BRMUtils::kTaskName;
  const std::string xpath = "xmllint --xpath \"concat(name(//*[local-name()='ScheduleByWeek']/*[local-name()="
                            "'DaysOfWeek']/*), ' ', //*[local-name()='CalendarTrigger']/*[local-name()='StartBoundary'])\" '" +
                            document.string() + "'";
  std::string shown = zelvo::test::HostCommandOutput(xpath);
  while (!shown.empty() && std::isspace(static_cast<unsigned char>(shown.back()))) shown.pop_back();
  EXPECT_EQ(shown, "Friday 2008-01-01T17:15:00");
}

// The task's name is every account's to use in the root task folder. A standard user's task of
// that name (here a customized one) is not root's: with its own task missing root believes none,
// and the maintenance program run as root writes root's task over whatever of the user's, a task
// or a folder, holds the name, which stays the user's under a name of its own.
TEST_F(BriskoStarterTest, AnotherAccountsTaskOrFolderOfTheTasksNameIsNotRoots) {
  const fs::path tasks = MachinePath() / "drive_c" / "Windows" / "System32" / "Tasks";
  const std::string role = zelvo::test::ChildRole();
  if (!role.empty()) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) std::exit(90);
    machine::ResetCaches();
    if (role == "task") ASSERT_NO_FATAL_FAILURE(WriteTask({Weekly(34, 17, 15)}));
    if (role == "folder") ASSERT_TRUE(fs::create_directory(tasks / BRMUtils::kTaskName));
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play a second account";
  PlaceMaintenanceProgram();
  const std::string brisko = std::string(kFolder) + "Brisko.exe";
  auto theirs = [&] {
    int kept = 0;
    for (const auto& e : fs::directory_iterator(tasks))
      if (e.path().filename().string().rfind("." + std::string(BRMUtils::kTaskName) + ".set-aside.", 0) == 0) ++kept;
    return kept;
  };
  ASSERT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "task"), 0);
  EXPECT_FALSE(BRMUtils::IsTaskCustomized());
  BRMUtils::WeeklyTrigger weekly{-1, -1, -1};
  EXPECT_FALSE(BRMUtils::ReadWeeklyTrigger(weekly)) << "root's task is missing";
  ASSERT_EQ(RunAndWait(brisko, "/createtask"), 0u);
  ASSERT_TRUE(BRMUtils::ReadWeeklyTrigger(weekly));
  EXPECT_EQ(weekly.weekday, 5);
  EXPECT_EQ(theirs(), 1);

  ComPtr<ITaskScheduler> scheduler;
  ASSERT_EQ(CoCreateInstance(CLSID_CTaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskScheduler, scheduler.put()),
            S_OK);
  ASSERT_EQ(scheduler->Delete(BRMUtils::kTaskName), S_OK);
  ASSERT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "folder"), 0);
  EXPECT_EQ(RunAndWait(brisko, "/createtask"), 0u);
  EXPECT_TRUE(BRMUtils::ReadWeeklyTrigger(weekly));
  EXPECT_EQ(theirs(), 2);
}

// ---- The schedule ------------------------------------------------------------------------------

TEST_F(BriskoStarterTest, TheLastScheduledTimeIsTheLatestWeeklyStartNotAfterNow) {
  ScopedZone zone("UTC");
  struct Row {
    const char* name;
    bool task;  // the default task (Friday 17:15) or, without one, the same by default
    FILETIME now;
    FILETIME scheduled;
  } rows[] = {
      // 2026-12-18 is a Friday.
      {"Friday after the time", true, Local(2026, 12, 18, 18, 0), Local(2026, 12, 18, 17, 15)},
      {"Friday at the time exactly", true, Local(2026, 12, 18, 17, 15), Local(2026, 12, 18, 17, 15)},
      {"Friday before the time: last week's", true, Local(2026, 12, 18, 17, 14, 59), Local(2026, 12, 11, 17, 15)},
      {"Monday: last Friday", false, Local(2026, 12, 21, 9, 0), Local(2026, 12, 18, 17, 15)},
      {"Thursday: six days back", false, Local(2026, 12, 17, 23, 59), Local(2026, 12, 11, 17, 15)},
      {"Saturday across the year's end", false, Local(2027, 1, 2, 0, 0), Local(2027, 1, 1, 17, 15)},
  };
  for (const auto& r : rows) {
    ComPtr<ITaskScheduler> scheduler;
    CoCreateInstance(CLSID_CTaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskScheduler, scheduler.put());
    scheduler->Delete(BRMUtils::kTaskName);
    if (r.task) ASSERT_NO_FATAL_FAILURE(WriteTask(DefaultTriggers()));
    SetNow(r.now);
    FILETIME got{};
    ASSERT_TRUE(BRMUtils::GetLastScheduledTime(got));
    EXPECT_EQ(Text(got), Text(r.scheduled)) << r.name;
  }
}

// Part of the starter's decisions with the clock at a given local time. The hourly and logon
// starts of a default task are off schedule; a start within the trigger's minute is on it.
TEST_F(BriskoStarterTest, EachStartDecidesWhetherTheWeeklyRunIsDue) {
  struct Row {
    const char* name;
    const char* zone;
    std::optional<std::vector<TASK_TRIGGER>> task;
    FILETIME now;
    std::optional<FILETIME> lastRun;
    TRunOutcome outcome;
    DWORD slept;
  } rows[] = {
      {"no task, no last run: at once", "UTC", std::nullopt, Local(2026, 12, 16, 10, 0), std::nullopt,
       TRunOutcome::ScheduledStart, 0},
      {"no task, last run 2 hours before Friday 17:15: done", "UTC", std::nullopt, Local(2026, 12, 19, 10, 0),
       Local(2026, 12, 18, 15, 15), TRunOutcome::Nothing, 0},
      {"no task, last run a second earlier: missed, at once", "UTC", std::nullopt, Local(2026, 12, 19, 10, 0),
       Local(2026, 12, 18, 15, 14, 59), TRunOutcome::ScheduledStart, 0},
      {"Friday 18:00, last run last week: caught up after the wait", "UTC", DefaultTriggers(),
       Local(2026, 12, 18, 18, 0), Local(2026, 12, 11, 17, 20), TRunOutcome::CatchUpStart,
       BriskoStarter::kCatchUpDelayMs},
      {"within the trigger's minute, old last run: at once", "UTC", DefaultTriggers(), Local(2026, 12, 18, 17, 15, 40),
       Local(2026, 11, 6, 17, 15), TRunOutcome::ScheduledStart, 0},
      {"Friday before the time, last week's run done", "UTC", DefaultTriggers(), Local(2026, 12, 18, 17, 0),
       Local(2026, 12, 11, 17, 16), TRunOutcome::Nothing, 0},
      {"the clock set back before the last run", "UTC", DefaultTriggers(), Local(2026, 12, 16, 12, 0),
       Local(2026, 12, 17, 8, 0), TRunOutcome::CatchUpStart, BriskoStarter::kCatchUpDelayMs},
      {"another day and time of the user's", "UTC", std::vector{Weekly(2, 8, 30)}, Local(2026, 12, 21, 8, 30),
       Local(2026, 12, 14, 7, 0), TRunOutcome::ScheduledStart, 0},
      // Summer time while the machine's own clock is in winter time: the offset is the one of
      // that instant, so the start at 17:15 summer time is on schedule.
      {"Berlin in summer, within the trigger's minute", "Europe/Berlin", DefaultTriggers(), Local(2026, 7, 3, 17, 15),
       Local(2026, 6, 26, 17, 15), TRunOutcome::ScheduledStart, 0},
      {"Berlin, the first Friday of summer time, an hour late", "Europe/Berlin", DefaultTriggers(),
       Local(2026, 4, 3, 18, 15), Local(2026, 3, 27, 17, 15), TRunOutcome::CatchUpStart,
       BriskoStarter::kCatchUpDelayMs},
  };
  for (const auto& r : rows) {
    ScopedZone zone(r.zone);
    ComPtr<ITaskScheduler> scheduler;
    CoCreateInstance(CLSID_CTaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskScheduler, scheduler.put());
    scheduler->Delete(BRMUtils::kTaskName);
    if (r.task) ASSERT_NO_FATAL_FAILURE(WriteTask(*r.task)) << r.name;
    RegDeleteTree(HKEY_CURRENT_USER, kKey);
    if (r.lastRun) SetLastRun(*r.lastRun);
    SetNow(r.now);
    DWORD slept = 0;
    EXPECT_STREQ(Name(BriskoStarter::Run([&](DWORD ms) { slept += ms; })), Name(r.outcome)) << r.name;
    EXPECT_EQ(slept, r.slept) << r.name;
  }
  EXPECT_TRUE(questions_.empty());
}

TEST_F(BriskoStarterTest, WithoutAProductVersionTheRunIsStartedEveryTime) {
  ScopedZone zone("UTC");
  SetLastRun(Local(2026, 12, 18, 17, 15));
  SetNow(Local(2026, 12, 18, 17, 30));
  EXPECT_EQ(BriskoStarter::Run([](DWORD) {}), TRunOutcome::Nothing);
  fs::remove(folder_ / "ZVProduct.dat");
  BRMUtils::InitializeFor(std::string(kFolder) + "BriskoStarter.exe");
  EXPECT_EQ(BriskoStarter::Run([](DWORD) {}), TRunOutcome::ScheduledStart);
  EXPECT_EQ(BriskoStarter::Run([](DWORD) {}), TRunOutcome::ScheduledStart);
}

// ---- The restore question ------------------------------------------------------------------

TEST_F(BriskoStarterTest, NoKeepsTheChangedScheduleAndIsAskedOnce) {
  ScopedZone zone("UTC");
  ASSERT_NO_FATAL_FAILURE(WriteTask({Weekly(34, 17, 15)}));
  SetNow(Local(2026, 12, 18, 18, 0));
  answer_ = IDNO;
  DWORD slept = 0;
  // The two-day trigger cannot be read, so the start is on schedule.
  EXPECT_EQ(BriskoStarter::Run([&](DWORD ms) { slept += ms; }), TRunOutcome::ScheduledStart);
  ASSERT_EQ(questions_.size(), 1u);
  EXPECT_EQ(questions_[0],
            "Brisko Maintenance: You have changed the scheduling for automatic Brisko Maintenance. Would you like to "
            "restore the default settings?");
  EXPECT_TRUE(BRMUtils::IsTaskCustomizeIntended());
  EXPECT_EQ(BriskoStarter::Run([&](DWORD ms) { slept += ms; }), TRunOutcome::ScheduledStart);
  EXPECT_EQ(questions_.size(), 1u);
  EXPECT_EQ(slept, 0u);
}

TEST_F(BriskoStarterTest, YesHasTheMaintenanceProgramRestoreTheDefaultTaskAndStartsNothingElse) {
  PlaceMaintenanceProgram();
  TASK_TRIGGER repeated = Weekly(32, 17, 15);
  repeated.MinutesDuration = 1440;
  repeated.MinutesInterval = 30;
  ASSERT_NO_FATAL_FAILURE(WriteTask({repeated}));
  ASSERT_TRUE(BRMUtils::IsTaskCustomized());
  answer_ = IDYES;
  EXPECT_EQ(BriskoStarter::Run([](DWORD) { ADD_FAILURE() << "no run after Yes"; }), TRunOutcome::RestoreChosen);
  EXPECT_EQ(questions_.size(), 1u);
  EXPECT_FALSE(BRMUtils::IsTaskCustomizeIntended());
  // The re-created task reads as the default one (the old one is gone before it is written).
  BRMUtils::WeeklyTrigger weekly;
  ASSERT_TRUE(Eventually([&] { return BRMUtils::ReadWeeklyTrigger(weekly); }));
  EXPECT_FALSE(BRMUtils::IsTaskCustomized());
  const auto calls = BriskoCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].commandLine, "\"" + std::string(kFolder) + "Brisko.exe\" /createtask");
  EXPECT_EQ(calls[0].verb, "open");
  EXPECT_EQ(calls[0].showCommand, SW_HIDE);
}

// Nobody sees the question (no handler shows the boxes): the changed schedule stays, the run goes
// ahead, and nothing is remembered, so the next start that can show the question asks it.
TEST_F(BriskoStarterTest, WithNobodyToAskTheChangedScheduleStaysAndIsAskedLater) {
  PlaceMaintenanceProgram();
  ASSERT_NO_FATAL_FAILURE(WriteTask({Weekly(34, 17, 15)}));
  SetMessageBoxHandler({});
  EXPECT_EQ(BriskoStarter::Run([](DWORD) { ADD_FAILURE() << "the two-day trigger cannot be read: no wait"; }),
            TRunOutcome::ScheduledStart);
  EXPECT_TRUE(BRMUtils::IsTaskCustomized());
  EXPECT_FALSE(BRMUtils::IsTaskCustomizeIntended());
  ASSERT_TRUE(Eventually([] { return !BriskoCalls().empty(); }));
  for (const auto& call : BriskoCalls()) EXPECT_EQ(call.commandLine.find("/createtask"), std::string::npos);

  SetMessageBoxHandler([this](HWND, const std::string& text, const std::string& caption, UINT) {
    questions_.push_back(caption + ": " + text);
    return IDNO;
  });
  EXPECT_EQ(BriskoStarter::Run([](DWORD) {}), TRunOutcome::ScheduledStart);
  EXPECT_EQ(questions_.size(), 1u);
}

TEST_F(BriskoStarterTest, ASecondStarterWhileTheQuestionIsShownEndsAtOnce) {
  if (zelvo::test::ChildRole() == "second") {
    SetMessageBoxHandler([](HWND, const std::string&, const std::string&, UINT) {
      ADD_FAILURE() << "a second question";
      return IDNO;
    });
    EXPECT_EQ(BriskoStarter::Run([](DWORD) {}), TRunOutcome::AnotherIsAsking);
    return;
  }
  if (zelvo::test::ChildRole() == "after") {
    // The kept schedule was remembered: no question, and the run goes ahead.
    EXPECT_EQ(BriskoStarter::Run([](DWORD) {}), TRunOutcome::ScheduledStart);
    return;
  }
  ASSERT_NO_FATAL_FAILURE(WriteTask({Weekly(34, 17, 15)}));
  int child = -1;
  SetMessageBoxHandler([&](HWND, const std::string&, const std::string&, UINT) {
    child = zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "second");
    return IDNO;
  });
  EXPECT_EQ(BriskoStarter::Run([](DWORD) {}), TRunOutcome::ScheduledStart);
  EXPECT_EQ(child, 0);
  // Once the question is answered the next starter goes ahead.
  EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "after"), 0);
}

// ---- The program -------------------------------------------------------------------------------

// Without the task (so without a wait) the installed starter starts the maintenance run, whose
// stand-in stores the run's time; the next start finds the week's run done and starts nothing.
TEST_F(BriskoStarterTest, TheStarterRunsEndToEndOnAMachineWithoutTheTask) {
  PlaceMaintenanceProgram();
  PlaceProgram(ZELVO_STARTER_BUILT, folder_ / "BriskoStarter.exe");
  const std::string starter = std::string(kFolder) + "BriskoStarter.exe";
  ASSERT_EQ(RunAndWait(starter, "/schedulestart"), 0u);
  FILETIME lastRun{};
  ASSERT_TRUE(Eventually([&] { return BRMUtils::ReadLastQuickCheckRun(lastRun); }));
  auto calls = BriskoCalls();
  ASSERT_EQ(calls.size(), 1u);
  // The verb and show command reach a program only while the program that started it lives (the
  // machine's limit); the starter may have ended by then, so the command line is what is compared.
  EXPECT_EQ(calls[0].commandLine, "\"" + std::string(kFolder) + "Brisko.exe\" /schedulestart");

  ASSERT_EQ(RunAndWait(starter, "/schedulestart"), 0u);
  EXPECT_EQ(BriskoCalls().size(), 1u);
}

// The installed starter run without a display (from the task while nobody is at the screen)
// finds the schedule changed: it leaves the task as the user made it and starts the run.
TEST_F(BriskoStarterTest, TheStarterWithoutADisplayLeavesAChangedScheduleAlone) {
  PlaceMaintenanceProgram();
  PlaceProgram(ZELVO_STARTER_BUILT, folder_ / "BriskoStarter.exe");
  ASSERT_NO_FATAL_FAILURE(WriteTask({Weekly(34, 17, 15)}));
  zelvo::test::ScopedEnv display("DISPLAY", nullptr), wayland("WAYLAND_DISPLAY", nullptr),
      platform("QT_QPA_PLATFORM", nullptr);
  ASSERT_EQ(RunAndWait(std::string(kFolder) + "BriskoStarter.exe", "/schedulestart"), 0u);
  ASSERT_TRUE(Eventually([] { return !BriskoCalls().empty(); }));
  const auto calls = BriskoCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].commandLine, "\"" + std::string(kFolder) + "Brisko.exe\" /schedulestart");
  EXPECT_TRUE(BRMUtils::IsTaskCustomized());
  EXPECT_FALSE(BRMUtils::IsTaskCustomizeIntended());
}

}  // namespace
