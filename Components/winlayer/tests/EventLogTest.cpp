// The event log component over the machine's logs: descriptions from message files built by
// the tools (parameter references replaced as plain text, inserts bounded), fallback texts and
// their handler, indexes in both read modes, writing with its limits, backups, sources as a
// standard user, another computer's log and message files, and change notices on the main
// thread, also when the component is gone before its notice runs.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <future>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "Components/winlayer/EventLog.h"
#include "Components/winlayer/tests/WinlayerTestSupport.h"
#include "Platform/core/Dispatcher.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/registry/Registry.h"
#include "Platform/ui/MessageBox.h"

int FuzzEventRecords(const std::uint8_t* data, std::size_t size);

namespace winlayer {
namespace {

using test::Raised;
namespace fs = std::filesystem;

const fs::path kImages = ZELVO_WINLAYER_TEST_IMAGES;
constexpr const char* kSource = "ZTest Events";
constexpr const char* kSourceKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\ZTest Events";

// Puts the test's message files into a machine's System32 and registers the source there.
void InstallSource(const fs::path& machineFolder, win::HKEY hklm) {
  fs::path system32 = machineFolder / "drive_c" / "Windows" / "System32";
  fs::create_directories(system32);
  for (const char* file : {"TestEvents.dll", "TestParams.dll"})
    fs::copy_file(kImages / file, system32 / file, fs::copy_options::overwrite_existing);
  ASSERT_EQ(win::RegSetString(hklm, kSourceKey, "EventMessageFile", "%SystemRoot%\\System32\\TestEvents.dll",
                              win::REG_EXPAND_SZ),
            0);
  ASSERT_EQ(win::RegSetString(hklm, kSourceKey, "CategoryMessageFile", "%SystemRoot%\\System32\\TestEvents.dll",
                              win::REG_EXPAND_SZ),
            0);
  ASSERT_EQ(win::RegSetString(hklm, kSourceKey, "ParameterMessageFile",
                              "%SystemRoot%\\System32\\none.dll;%SystemRoot%\\System32\\TestParams.dll",
                              win::REG_EXPAND_SZ),
            0);
  ASSERT_EQ(win::RegSetDword(hklm, kSourceKey, "TypesSupported", 7), 0);
}

void Report(const char* source, win::WORD type, win::WORD category, win::DWORD id,
            const std::vector<std::string>& strings) {
  win::HANDLE h = win::RegisterEventSource("", source);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(win::ReportEvent(h, type, category, id, nullptr, strings)) << win::GetLastError();
  win::DeregisterEventSource(h);
}

class EventLogTest : public test::BoundMachineTest {
 protected:
  void SetUp() override {
    BoundMachineTest::SetUp();
    win::MainThreadDispatcher::SetMainThread();
    InstallSource(MachinePath(), win::HKEY_LOCAL_MACHINE);
  }
  void TearDown() override {
    win::MainThreadDispatcher::Pump();
    win::MainThreadDispatcher::SetWakeUp(nullptr);
    BoundMachineTest::TearDown();
  }
  static std::unique_ptr<TNTEventLog> Opened(const std::string& machine = "") {
    auto log = std::make_unique<TNTEventLog>();
    log->SetMachineName(machine);
    log->SourceName = "Application";
    log->SetActive(true);
    return log;
  }
  // Pumps the main thread's dispatcher until `done` holds; the notice comes from another thread.
  template <typename F>
  static bool PumpUntil(F done) {
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < until)
      win::MainThreadDispatcher::WaitAndPump(std::chrono::milliseconds(500));
    return done();
  }
};

TEST_F(EventLogTest, DescriptionsComeFromTheSourcesMessageFiles) {
  Report(kSource, win::EVENTLOG_INFORMATION_TYPE, 1, 0x40000064, {"a.txt", "Ann"});
  // An insertion string is text: its parameter reference is replaced, nothing else in it is read.
  Report(kSource, win::EVENTLOG_WARNING_TYPE, 0, 0x80000067, {"%%1833 %9!x! %5"});
  Report(kSource, win::EVENTLOG_WARNING_TYPE, 0, 0x80000067, {"%%1834 and %%9999 and %%"});
  Report(kSource, win::EVENTLOG_ERROR_TYPE, 0, 0xC0000065, {"255"});
  auto log = Opened();
  ASSERT_EQ(log->Count(), 4);
  EXPECT_EQ(log->GetItems(0), "The file a.txt was saved by Ann.\n");
  EXPECT_EQ(log->GetItems(1), "Disk full %9!x! %5");
  // A parameter's own inserts stay as written; one no file has keeps a single "%".
  EXPECT_EQ(log->GetItems(2), "Quota exceeded for %1 and %9999 and %");
  // The message's inserts beyond the strings stay as written.
  EXPECT_EQ(log->GetItems(3), "Code 000000ff in %2!-6s!|%\r\n\tend");

  TEventItem* first = log->GetObjects(0);
  EXPECT_EQ(first->Index, 0);
  EXPECT_EQ(first->EventType, EVT_INFORMATION);
  EXPECT_EQ(first->Category, 1);
  EXPECT_EQ(first->CategoryName, "Disk operations\n");
  EXPECT_EQ(log->GetObjects(1)->CategoryName, "None");
  EXPECT_EQ(first->SourceName, kSource);
  EXPECT_EQ(first->GetEventUserName(), "N/A");

  // A category once named is not looked up again; one not asked yet reads the registry afresh.
  ASSERT_EQ(win::RegSetString(win::HKEY_LOCAL_MACHINE, kSourceKey, "CategoryMessageFile",
                              "%SystemRoot%\\System32\\none.dll", win::REG_EXPAND_SZ),
            0);
  EXPECT_EQ(log->GetCategoryName(kSource, 1), "Disk operations\n");
  EXPECT_EQ(log->GetCategoryName(kSource, 100), "");
  log->SetMachineName(".");  // a change of machine empties the cache
  log->SetMachineName("");
  EXPECT_EQ(log->GetCategoryName(kSource, 1), "");

  std::vector<std::string> properties;
  log->GetEventSourceProperties(kSource, properties);
  std::string const system = win::modules::SystemDirectory();
  std::string const root = system.substr(0, system.rfind('\\'));
  EXPECT_NE(std::find(properties.begin(), properties.end(), "EventMessageFile=" + root + "\\system32\\testevents.dll"),
            properties.end());
}

TEST_F(EventLogTest, FallbackTextAndItsHandler) {
  Report("ZTest Unknown", win::EVENTLOG_ERROR_TYPE, 0, 0xC0071234, {"first", "second"});
  Report("ZTest Unknown", win::EVENTLOG_ERROR_TYPE, 0, 0x00000005, {});
  Report(kSource, win::EVENTLOG_ERROR_TYPE, 0, 0x40000999, {"x"});  // a source whose file lacks it
  auto log = Opened();
  std::string const start = "The description for Event ID ( ";
  EXPECT_EQ(log->GetItems(0), start + "4660 ) in Source ( ZTest Unknown ) could not be found. It contains the "
                                      "following insertion string(s): .\r\nfirst\r\nsecond");
  EXPECT_EQ(log->GetItems(1), start + "5 ) in Source ( ZTest Unknown ) could not be found. It contains the "
                                      "following insertion string(s): .");
  EXPECT_NE(log->GetItems(2).find("2457 ) in Source ( ZTest Events )"), std::string::npos);

  log->OnDescriptionNotFound = [](TNTEventLog&, std::string& text) { text = "replaced"; };
  EXPECT_EQ(log->GetItems(1), "replaced");
  std::vector<std::string> boxes;
  auto previous = win::SetMessageBoxHandler([&](win::HWND owner, const std::string& text, const std::string& caption,
                                                win::UINT type) {
    EXPECT_EQ(owner, nullptr);
    EXPECT_EQ(type & win::MB_ICONERROR, win::MB_ICONERROR);
    boxes.push_back(caption + ": " + text);
    return win::IDOK;
  });
  log->OnDescriptionNotFound = [](TNTEventLog&, std::string& text) {
    text = "half";
    throw std::runtime_error("handler failed");
  };
  EXPECT_EQ(log->GetItems(1), "half");
  win::SetMessageBoxHandler(previous);
  EXPECT_EQ(boxes, std::vector<std::string>{"Error: handler failed"});
}

TEST_F(EventLogTest, IndexesAndBothReadModes) {
  for (int i = 0; i < 3; ++i) Report(kSource, win::EVENTLOG_INFORMATION_TYPE, 0, 0x40000064, {std::to_string(i), "x"});
  auto log = Opened();
  ASSERT_EQ(log->Count(), 3);
  ENTException e = Raised([&] { log->GetObjects(3); });
  EXPECT_EQ(e.Message(), "The event 3 is not available at server any more.");
  EXPECT_EQ(e.ErrorCode, kRefusalCode);
  // The upper half is read from the newest end, which leaves the handle at the oldest record.
  EXPECT_EQ(log->GetObjects(2)->Strings.front(), "2");
  EXPECT_EQ(log->GetObjects(0)->Strings.front(), "0");
  // A record written after that is behind the handle's sequential position: a seek read gets it.
  Report(kSource, win::EVENTLOG_INFORMATION_TYPE, 0, 0x40000064, {"3", "x"});
  ASSERT_EQ(log->Count(), 4);
  EXPECT_EQ(log->GetObjects(3)->Strings.front(), "3");
  EXPECT_EQ(log->GetObjects(3)->Index, 3);

  EXPECT_EQ(Raised([&] { log->SetLogReadMode(lrmRandom); }).Message(), "Cannot change log access mode while active");
  log->SetActive(false);
  log->SetLogReadMode(lrmRandom);
  log->SetActive(true);
  TEventItem* second = log->GetObjects(1);
  EXPECT_EQ(second->Strings.front(), "1");
  EXPECT_EQ(log->GetObjects(1), second);  // a hit
  EXPECT_EQ(log->GetObjects(2)->Strings.front(), "2");

  // Read from a stored form: the mode may change while Active is read, and Loaded opens.
  TNTEventLog loaded;
  loaded.SourceName = "Application";
  loaded.BeginLoading();
  loaded.SetActive(true);
  EXPECT_FALSE(loaded.Active());
  loaded.SetLogReadMode(lrmRandom);
  loaded.EndLoading();
  EXPECT_TRUE(loaded.Active());
  EXPECT_EQ(loaded.LogReadMode(), lrmRandom);
  EXPECT_EQ(loaded.Count(), 4);
}

// Records counted when the log was opened and overwritten since (a full log that overwrites as
// needed): reading them in sequential mode, from either end, says they are gone.
TEST_F(EventLogTest, ARecordOverwrittenUnderAnOpenLogIsNotAvailableAnyMore) {
  const std::string key = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\ZTestSmall";
  ASSERT_EQ(win::RegSetDword(win::HKEY_LOCAL_MACHINE, key, "MaxSize", 4096), 0);
  ASSERT_EQ(win::RegSetDword(win::HKEY_LOCAL_MACHINE, key, "Retention", 0), 0);
  ASSERT_EQ(win::RegSetDword(win::HKEY_LOCAL_MACHINE, key + "\\ZSmallSource", "TypesSupported", 7), 0);
  auto fill = [](int from, int count) {
    for (int i = from; i < from + count; ++i)
      Report("ZSmallSource", win::EVENTLOG_WARNING_TYPE, 0, 7, {std::string(100, 'x') + std::to_string(i)});
  };
  fill(0, 10);
  // The lower half of the log is read forwards, the upper half backwards.
  for (bool newest : {false, true}) {
    SCOPED_TRACE(newest ? "the newest, read backwards" : "the oldest, read forwards");
    TNTEventLog log;
    log.SourceName = "ZTestSmall";
    log.SetActive(true);
    int const counted = log.Count();
    ASSERT_GE(counted, 3);
    int const index = newest ? counted - 1 : 0;
    fill(100, 40);  // enough to overwrite every record counted
    ENTException e = Raised([&] { log.GetObjects(index); });
    EXPECT_EQ(e.Message(), "The event " + std::to_string(index) + " is not available at server any more.");
    EXPECT_EQ(e.ErrorCode, kRefusalCode);
    EXPECT_EQ(Raised([&] { log.GetItems(index); }).Message(), e.Message());
  }
}

TEST_F(EventLogTest, WritingWithItsLimitsAndTheUsersSid) {
  TNTEventLog log;
  EXPECT_EQ(Raised([&] { log.Add(EVT_WARNING, "nothing"); }).Message(), "Unknown SourceName");
  log.SourceName = kSource;
  EXPECT_EQ(Raised([&] { log.Add(EVT_WARNING, std::string(TNTEventLog::kMaxMessage + 1, 'x')); }).ErrorCode,
            kRefusalCode);
  log.Add(EVT_WARNING, std::string(TNTEventLog::kMaxMessage, 'y'));
  log.IncludeUserName = false;
  log.Add(EVT_AUDIT_FAILURE, "no user");

  TEventItem item(&log);
  item.EventType = EVT_ERROR;
  item.EventID = 0x40000064;
  item.Category = 1;
  item.Strings = {"b.txt", "Bo"};
  item.Bytes().Add(7);
  item.Bytes().Add(9);
  log.AddObject(item);
  item.Strings.assign(TNTEventLog::kMaxStrings + 1, "s");
  EXPECT_EQ(Raised([&] { log.AddObject(item); }).ErrorCode, kRefusalCode);

  log.SourceName = "Application";
  log.SetActive(true);
  ASSERT_EQ(log.Count(), 3);
  EXPECT_EQ(log.GetObjects(0)->Strings.front().size(), TNTEventLog::kMaxMessage);
  EXPECT_NE(log.GetObjects(0)->GetEventUserName(), "N/A");
  EXPECT_EQ(log.GetObjects(1)->GetEventUserName(), "N/A");
  EXPECT_EQ(log.GetObjects(1)->EventType, EVT_AUDIT_FAILURE);
  TEventItem* written = log.GetObjects(2);
  EXPECT_EQ(written->Data, (std::vector<win::BYTE>{7, 9}));
  EXPECT_EQ(log.GetItems(2), "The file b.txt was saved by Bo.\n");
  TEventItem copy(nullptr);
  copy.Assign(*written);
  EXPECT_EQ(copy.Strings, written->Strings);
  EXPECT_EQ(copy.Owner(), nullptr);
  copy.Clear();
  EXPECT_EQ(copy.DataLength(), 0);
  EXPECT_EQ(copy.Category, 0);
}

TEST_F(EventLogTest, BackupReadBackThroughTheComponent) {
  Report(kSource, win::EVENTLOG_INFORMATION_TYPE, 0, 0x40000064, {"kept.txt", "Ann"});
  auto log = Opened();
  std::string const backup = win::WinPathFromHostPath(MachinePath() / "saved.evt");
  log->BackupFileName = backup;
  log->BackupEventlog();
  log->Clear();
  EXPECT_EQ(log->Count(), 0);

  TNTEventLog saved;
  saved.BackupFileName = "  " + backup + " ";  // blanks around the name only choose the backup
  EXPECT_THROW(saved.SetActive(true), ENTException);  // the name itself is taken as it stands
  saved.BackupFileName = backup;
  saved.SetActive(true);
  ASSERT_EQ(saved.Count(), 1);
  EXPECT_EQ(saved.GetItems(0), "The file kept.txt was saved by Ann.\n");
}

TEST_F(EventLogTest, SourcesLogsFirstThenEverySourceSortedAlsoForAStandardUser) {
  if (zelvo::test::ChildRole() == "standard-user") {
    ASSERT_EQ(::setresgid(65534, 65534, 65534), 0);
    ASSERT_EQ(::setresuid(65534, 65534, 65534), 0);
    TNTEventLog log;
    auto sources = log.GetEventSources();
    // Vista's logs: the three of every Windows and the Task Scheduler's own.
    const std::vector<std::string> vista = {"Application", "Microsoft-Windows-TaskScheduler/Operational", "Security",
                                            "System"};
    ASSERT_GE(sources->size(), vista.size() + 1);
    EXPECT_EQ((std::vector<std::string>(sources->begin(), sources->begin() + vista.size())), vista);
    EXPECT_NE(std::find(sources->begin(), sources->end(), kSource), sources->end());
    EXPECT_TRUE(std::is_sorted(sources->begin() + vista.size(), sources->end(),
                               [](const std::string& a, const std::string& b) { return win::UpcaseName(a) < win::UpcaseName(b); }));
    std::vector<std::string> logs;
    log.GetEventLogs(logs);
    EXPECT_EQ(logs, vista);
    return;
  }
  // A source two logs share is listed twice.
  ASSERT_EQ(win::RegSetDword(win::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\ZTest Events",
                             "TypesSupported", 7),
            0);
  TNTEventLog log;
  auto sources = log.GetEventSources();
  EXPECT_EQ(std::count(sources->begin(), sources->end(), kSource), 2);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a standard-user child";
  EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "standard-user"), 0);
}

TEST_F(EventLogTest, AnotherComputersLogAndMessageFilesThroughItsShare) {
  fs::path other = MakeSecondMachine("EVHOST");
  win::HKEY hklm = nullptr;
  ASSERT_EQ(win::RegConnectRegistry("\\\\EVHOST", win::HKEY_LOCAL_MACHINE, &hklm), 0);
  InstallSource(other, hklm);
  win::RegCloseKey(hklm);
  // Its file names differ from this computer's, so only its own files can describe the event.
  fs::rename(MachinePath() / "drive_c" / "Windows" / "System32" / "TestEvents.dll",
             MachinePath() / "drive_c" / "Windows" / "System32" / "moved.dll");
  Report(kSource, win::EVENTLOG_INFORMATION_TYPE, 1, 0x40000064, {"far.txt", "Eve"});
  fs::create_directories(other / "eventlog");
  fs::copy_file(MachinePath() / "eventlog" / "Application.evt", other / "eventlog" / "Application.evt");

  auto log = Opened("EVHOST");
  ASSERT_EQ(log->Count(), 1);
  EXPECT_EQ(log->GetItems(0), "The file far.txt was saved by Eve.\n");
  EXPECT_EQ(log->GetObjects(0)->CategoryName, "Disk operations\n");
  std::vector<std::string> properties;
  log->GetEventSourceProperties(kSource, properties);
  EXPECT_NE(std::find(properties.begin(), properties.end(),
                      "EventMessageFile=\\\\EVHOST\\C$\\Windows\\system32\\testevents.dll"),
            properties.end());
}

TEST_F(EventLogTest, ASecondProcesssWriteReachesOnChangeOnTheMainThread) {
  if (zelvo::test::ChildRole() == "writer") {
    Report(kSource, win::EVENTLOG_INFORMATION_TYPE, 0, 0x40000064, {"from", "child"});
    return;
  }
  auto log = Opened();
  EXPECT_EQ(log->Count(), 0);
  std::thread::id ranOn;
  int changes = 0;
  log->OnChange = [&](TNTEventLog&) {
    ranOn = std::this_thread::get_id();
    ++changes;
  };
  ASSERT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "writer"), 0);
  ASSERT_TRUE(PumpUntil([&] { return changes > 0; }));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_EQ(log->GetLastCount(), 1);  // the notice dropped the cached count
  EXPECT_EQ(log->GetItems(0), "The file from was saved by child.\n");
}

TEST_F(EventLogTest, ANoticeQueuedForADestroyedComponentDoesNothing) {
  std::promise<void> queued;
  bool once = false;
  win::MainThreadDispatcher::SetWakeUp([&] {
    if (!std::exchange(once, true)) queued.set_value();
  });
  int changes = 0;
  {
    auto log = Opened();
    log->OnChange = [&](TNTEventLog&) { ++changes; };
    Report(kSource, win::EVENTLOG_INFORMATION_TYPE, 0, 0x40000064, {"a", "b"});
    ASSERT_EQ(queued.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }  // destroyed with its notice still queued
  win::MainThreadDispatcher::SetWakeUp(nullptr);
  EXPECT_GE(win::MainThreadDispatcher::Pump(), 1u);
  EXPECT_EQ(changes, 0);
}

TEST(EventLogTypes, WordsAndBack) {
  struct Row {
    TEventType type;
    win::WORD word;
  };
  for (Row r : {Row{EVT_SUCCESS, 0}, Row{EVT_ERROR, 1}, Row{EVT_WARNING, 2}, Row{EVT_INFORMATION, 4},
                Row{EVT_AUDIT_SUCCESS, 8}, Row{EVT_AUDIT_FAILURE, 16}}) {
    EXPECT_EQ(EventTypeToWord(r.type), r.word);
    EXPECT_EQ(WordToEventType(r.word), r.type);
  }
  EXPECT_EQ(WordToEventType(3), EVT_SUCCESS);
  EXPECT_TRUE(TNTEventLog::IsFileName("parametermessagefile"));
  EXPECT_FALSE(TNTEventLog::IsFileName("TypesSupported"));
}

// Every cut of each kept record run and a few hundred random changes of it: never a crash or a
// read out of bounds while records become items.
TEST(EventLogRecords, CorpusReplaysWithCutsAndMutations) {
  zelvo::test::ReplayCorpus(ZELVO_EVENT_RECORDS_CORPUS, 2, 7036,
                            [](const std::uint8_t* d, std::size_t n) { FuzzEventRecords(d, n); });
}

}  // namespace
}  // namespace winlayer
