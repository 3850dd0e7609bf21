// The event log as Windows behaves: sources, several writers, reading in both directions and by
// record number with Windows' buffer rules, size limit and retention, backup, clear, notices.
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <string>

#include <gtest/gtest.h>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/Paths.h"
#include "Platform/eventlog/EventLog.h"
#include "Platform/eventlog/EventLogFile.h"
#include "Platform/kernel/Handles.h"
#include "Platform/kernel/Synch.h"
#include "Platform/registry/RegistryHelpers.h"
#include "tools/testsupport/TestSupport.h"

using namespace win;

namespace {

constexpr DWORD kSentinel = 0xDEADBEEF;
constexpr DWORD kForwards = EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ;
constexpr DWORD kBackwards = EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ;

class EventLogTest : public zelvo::test::MachineTest {
 protected:
  static void Write(const std::string& source, const std::vector<std::string>& strings, DWORD id = 0x40020100) {
    HANDLE h = RegisterEventSource("", source);
    ASSERT_NE(h, nullptr) << GetLastError();
    ASSERT_TRUE(ReportEvent(h, EVENTLOG_INFORMATION_TYPE, 0, id, nullptr, strings)) << GetLastError();
    ASSERT_TRUE(DeregisterEventSource(h));
  }

  // Reads everything in one direction through a small buffer, as a careful caller does.
  static std::vector<EventLogRecord> ReadAll(HANDLE log, DWORD flags, DWORD bufferSize = 200) {
    std::vector<EventLogRecord> out;
    std::vector<BYTE> buffer(bufferSize);
    for (;;) {
      DWORD read = 0, needed = 0;
      if (!ReadEventLog(log, flags, 0, buffer.data(), DWORD(buffer.size()), &read, &needed)) {
        if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
          buffer.resize(needed);
          continue;
        }
        EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
        return out;
      }
      EXPECT_EQ(DecodeEventLogRecords(buffer.data(), read, &out), ERROR_SUCCESS);
    }
  }

  static void AddLog(const std::string& log, DWORD maxSize, DWORD retention, const std::string& source) {
    std::string key = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\" + log;
    ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, key, "MaxSize", maxSize), ERROR_SUCCESS);
    ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, key, "Retention", retention), ERROR_SUCCESS);
    ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, key + "\\" + source, "TypesSupported", 7), ERROR_SUCCESS);
  }
};

TEST_F(EventLogTest, EventsOfTwoProcessesReadBackInOrderWithTheirStrings) {
  constexpr int kEach = 15;
  if (zelvo::test::ChildRole() == "writer") {
    for (int i = 0; i < kEach; ++i) Write("Zelvo Program Statistics", {"child", std::to_string(i)});
    return;
  }
  // Both write at once: the child in its own process, this one meanwhile.
  std::thread child([&] { EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "writer"), 0); });
  for (int i = 0; i < kEach; ++i) Write("ZTest Unregistered", {"parent", std::to_string(i), ""});
  child.join();

  HANDLE log = OpenEventLog("", "Application");
  ASSERT_NE(log, nullptr) << GetLastError();
  DWORD count = 0, oldest = 0;
  ASSERT_TRUE(GetNumberOfEventLogRecords(log, &count));
  ASSERT_TRUE(GetOldestEventLogRecord(log, &oldest));
  EXPECT_EQ(count, DWORD(2 * kEach));
  EXPECT_EQ(oldest, 1u);
  std::vector<EventLogRecord> records = ReadAll(log, kForwards);
  ASSERT_EQ(records.size(), std::size_t(2 * kEach));
  int nextOf[2] = {0, 0};
  for (std::size_t i = 0; i < records.size(); ++i) {
    const EventLogRecord& r = records[i];
    EXPECT_EQ(r.recordNumber, DWORD(i + 1));
    EXPECT_EQ(r.eventId, 0x40020100u);
    EXPECT_EQ(r.eventType, EVENTLOG_INFORMATION_TYPE);
    EXPECT_FALSE(r.computerName.empty());
    bool fromChild = r.strings.at(0) == "child";
    EXPECT_EQ(r.sourceName, fromChild ? "Zelvo Program Statistics" : "ZTest Unregistered");
    EXPECT_EQ(r.strings.size(), fromChild ? 2u : 3u);
    EXPECT_EQ(r.strings.at(1), std::to_string(nextOf[fromChild]++));  // each writer's own order holds
  }
  // The same handle has reached the end; a new one reads from the newest backwards.
  DWORD read = 0, needed = 0;
  BYTE byte;
  SetLastError(kSentinel);
  EXPECT_FALSE(ReadEventLog(log, kForwards, 0, &byte, 1, &read, &needed));
  EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
  HANDLE back = OpenEventLog("", "Zelvo Program Statistics");  // a source opens its log
  std::vector<EventLogRecord> reversed = ReadAll(back, kBackwards, 4096);
  ASSERT_EQ(reversed.size(), records.size());
  EXPECT_EQ(reversed.front().recordNumber, DWORD(2 * kEach));
  EXPECT_EQ(reversed.back().recordNumber, 1u);

  // Seeking: the record asked for comes first, and a sequential read goes on after it.
  std::vector<BYTE> buffer(64 * 1024);
  ASSERT_TRUE(ReadEventLog(log, EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 7, buffer.data(), 1, &read, &needed) ==
              0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_GT(needed, evlog::kFixedRecordSize);
  ASSERT_TRUE(ReadEventLog(log, EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 7, buffer.data(), needed, &read, &needed));
  std::vector<EventLogRecord> one;
  ASSERT_EQ(DecodeEventLogRecords(buffer.data(), read, &one), ERROR_SUCCESS);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].recordNumber, 7u);
  std::vector<EventLogRecord> rest = ReadAll(log, kForwards);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.front().recordNumber, 8u);
  SetLastError(kSentinel);
  EXPECT_FALSE(ReadEventLog(log, EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 999, buffer.data(), 4096, &read, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SetLastError(kSentinel);
  EXPECT_FALSE(ReadEventLog(log, EVENTLOG_SEQUENTIAL_READ, 0, buffer.data(), 4096, &read, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(CloseEventLog(back));
  EXPECT_TRUE(CloseEventLog(log));
}

TEST_F(EventLogTest, AFullLogWithOverwriteOffRefusesWith1502) {
  AddLog("ZTestSmall", 4096, 0xFFFFFFFF, "ZSmallSource");
  HANDLE src = RegisterEventSource("", "ZSmallSource");
  ASSERT_NE(src, nullptr);
  std::string text(100, 'x');
  int written = 0;
  SetLastError(kSentinel);
  while (ReportEvent(src, EVENTLOG_WARNING_TYPE, 1, 7, nullptr, {text})) ++written;
  EXPECT_EQ(GetLastError(), ERROR_LOG_FILE_FULL);
  EXPECT_GT(written, 5);
  HANDLE log = OpenEventLog("", "ZTestSmall");
  DWORD count = 0, oldest = 0;
  ASSERT_TRUE(GetNumberOfEventLogRecords(log, &count));
  EXPECT_EQ(count, DWORD(written));

  // Overwriting as needed: old records make room and numbering goes on.
  ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\ZTestSmall", "Retention", 0),
            ERROR_SUCCESS);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(ReportEvent(src, EVENTLOG_WARNING_TYPE, 1, 7, nullptr, {text})) << i;
  ASSERT_TRUE(GetOldestEventLogRecord(log, &oldest));
  ASSERT_TRUE(GetNumberOfEventLogRecords(log, &count));
  EXPECT_GT(oldest, 1u);
  EXPECT_EQ(oldest + count - 1, DWORD(written + 10));
  DeregisterEventSource(src);
  CloseEventLog(log);
}

TEST_F(EventLogTest, BackupClearAndChangeNotices) {
  Write("ZTest Source", {"one"});
  Write("ZTest Source", {"two"});
  HANDLE log = OpenEventLog("", "Application");
  HANDLE changed = CreateEvent(nullptr, true, false);
  ASSERT_TRUE(NotifyChangeEventLog(log, changed)) << GetLastError();
  EXPECT_EQ(WaitForSingleObject(changed, 0), WAIT_TIMEOUT);
  Write("ZTest Source", {"three"});
  EXPECT_EQ(WaitForSingleObject(changed, 60000), WAIT_OBJECT_0);

  std::string backup = WinPathFromHostPath(MachinePath() / "app-backup.evt");
  ASSERT_TRUE(BackupEventLog(log, backup)) << GetLastError();
  SetLastError(kSentinel);
  EXPECT_FALSE(BackupEventLog(log, backup));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  std::vector<EventLogRecord> first = ReadAll(log, kForwards);
  ASSERT_EQ(first.size(), 3u);

  ResetEvent(changed);
  ASSERT_TRUE(ClearEventLog(log, ""));
  EXPECT_EQ(WaitForSingleObject(changed, 60000), WAIT_OBJECT_0);
  DWORD count = 9, read = 0, needed = 0;
  ASSERT_TRUE(GetNumberOfEventLogRecords(log, &count));
  EXPECT_EQ(count, 0u);
  BYTE buffer[4096];
  SetLastError(kSentinel);
  EXPECT_FALSE(ReadEventLog(log, kForwards, 0, buffer, sizeof(buffer), &read, &needed));
  EXPECT_EQ(GetLastError(), ERROR_EVENTLOG_FILE_CHANGED);
  Write("ZTest Source", {"after"});
  std::vector<EventLogRecord> after = ReadAll(log, kForwards);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].recordNumber, 1u);  // numbering starts again after a clear

  HANDLE saved = OpenBackupEventLog("", backup);
  ASSERT_NE(saved, nullptr) << GetLastError();
  std::vector<EventLogRecord> restored = ReadAll(saved, kBackwards);
  ASSERT_EQ(restored.size(), 3u);
  EXPECT_EQ(restored[0].strings, std::vector<std::string>{"three"});
  SetLastError(kSentinel);
  EXPECT_FALSE(ClearEventLog(saved, ""));  // a backup is read-only
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseEventLog(saved);
  CloseEventLog(log);
  CloseHandle(changed);
}

TEST_F(EventLogTest, RecordsCarryTheirSidDataAndCategory) {
  std::vector<BYTE> sid = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};  // S-1-5-18
  HANDLE src = RegisterEventSource("", "ZTest Source");
  ASSERT_TRUE(ReportEvent(src, EVENTLOG_ERROR_TYPE, 3, 0x80020300, &sid, {"a", "b"}, {9, 8, 7}));
  SetLastError(kSentinel);
  EXPECT_FALSE(ReportEvent(src, 3, 0, 1, nullptr, {}));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  std::vector<BYTE> badSid = {1, 5, 0};
  SetLastError(kSentinel);
  EXPECT_FALSE(ReportEvent(src, EVENTLOG_ERROR_TYPE, 0, 1, &badSid, {}));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SetLastError(kSentinel);
  EXPECT_EQ(RegisterEventSource("\\\\FARAWAY", "x"), nullptr);
  EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
  DeregisterEventSource(src);
  HANDLE log = OpenEventLog("", "Application");
  std::vector<EventLogRecord> r = ReadAll(log, kForwards);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].userSid, sid);
  EXPECT_EQ(r[0].data, (std::vector<BYTE>{9, 8, 7}));
  EXPECT_EQ(r[0].eventCategory, 3);
  EXPECT_EQ(r[0].eventType, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(r[0].strings, (std::vector<std::string>{"a", "b"}));
  CloseEventLog(log);
}

TEST(EventLogFileTest, DamagedRecordsAndFilesAreRefusedNotTrusted) {
  EventLogRecord r;
  r.recordNumber = 4;
  r.sourceName = "Quelle";
  r.computerName = "PC";
  r.userSid = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  r.strings = {"Grüße", "", "x"};
  r.data = {1, 2, 3, 4, 5};
  auto bytes = evlog::EncodeRecord(r);
  ASSERT_TRUE(bytes);
  std::vector<BYTE> file = evlog::EncodeHeader({});
  for (int i = 0; i < 3; ++i) file.insert(file.end(), bytes->begin(), bytes->end());
  auto index = evlog::IndexFile(file);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->records.size(), 3u);
  // A record cut short at the end is not taken.
  std::vector<BYTE> torn(file.begin(), file.end() - 3);
  EXPECT_EQ(evlog::IndexFile(torn)->records.size(), 2u);
  std::mt19937 rng(99);
  for (int round = 0; round < 4000; ++round) {
    std::vector<BYTE> m = *bytes;
    for (int e = 0; e < 1 + int(rng() % 3); ++e) {
      if (m.empty()) break;
      if (rng() % 4 == 0) m.resize(rng() % m.size());
      else m[rng() % m.size()] = BYTE(rng());
    }
    std::vector<EventLogRecord> out;
    DecodeEventLogRecords(m.data(), m.size(), &out);
    std::vector<BYTE> f = evlog::EncodeHeader({});
    f.insert(f.end(), m.begin(), m.end());
    evlog::IndexFile(f);
  }
}

}  // namespace

namespace {

// What the classic layout's own readers make of a backup: evtinfo's header fields and
// evtexport's records, one block of "Field<TAB>: value" lines per record.
struct ExportedRecord {
  std::string number, source, computer, strings, sid;
};

std::vector<ExportedRecord> Exported(const std::string& text) {
  std::vector<ExportedRecord> out;
  std::istringstream in(text);
  std::string line;
  auto value = [](const std::string& l) {
    std::size_t colon = l.find("\t: ");
    return colon == std::string::npos ? std::string() : l.substr(colon + 3);
  };
  while (std::getline(in, line)) {
    if (line.rfind("Event number", 0) == 0) out.push_back({value(line), "", "", "", ""});
    else if (out.empty()) continue;
    else if (line.rfind("Source name", 0) == 0) out.back().source = value(line);
    else if (line.rfind("Computer name", 0) == 0) out.back().computer = value(line);
    else if (line.rfind("String: ", 0) == 0) out.back().strings += value(line) + "|";
    else if (line.rfind("User security identifier", 0) == 0) out.back().sid = value(line);
  }
  return out;
}

// A record numbered `n` of the source "Quelle" on "PC".
EventLogRecord RecordFromPC(DWORD n) {
  EventLogRecord r;
  r.recordNumber = n;
  r.sourceName = "Quelle";
  r.computerName = "PC";
  return r;
}

// What evtinfo says of a file: its count of records, of recovered records, and whether it calls
// the file corrupted.
struct EvtInfo {
  std::string records, recovered;
  bool corrupted = false;
};

EvtInfo InfoOf(const std::filesystem::path& file) {
  int exitCode = -1;
  std::string const text = zelvo::test::HostCommandOutput("evtinfo '" + file.string() + "' 2>&1", &exitCode);
  EXPECT_EQ(exitCode, 0) << text;
  EvtInfo info;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::size_t const colon = line.find(": ");
    if (line.find("Number of records") != std::string::npos) info.records = line.substr(colon + 2);
    else if (line.find("Number of recovered records") != std::string::npos) info.recovered = line.substr(colon + 2);
    else if (line.find("Is corrupted") != std::string::npos) info.corrupted = true;
  }
  return info;
}

}  // namespace

TEST_F(EventLogTest, BackupIsTheClassicLayoutOtherToolsRead) {
  Write("ZTest Source", {"first", "Grüße"});
  Write("ZTest Source", {});
  Write("ZTest Source", {"third"});
  HANDLE log = OpenEventLog("", "Application");
  ASSERT_NE(log, nullptr);
  std::filesystem::path host = MachinePath() / "classic.evt";
  ASSERT_TRUE(BackupEventLog(log, WinPathFromHostPath(host))) << GetLastError();
  std::vector<EventLogRecord> live = ReadAll(log, kForwards);
  CloseEventLog(log);

  int exitCode = -1;
  std::string info = zelvo::test::HostCommandOutput("evtinfo '" + host.string() + "' 2>&1", &exitCode);
  EXPECT_EQ(exitCode, 0) << info;
  EXPECT_NE(info.find("Version\t\t\t\t: 1.1"), std::string::npos) << info;
  EXPECT_NE(info.find("Number of records\t\t: 3"), std::string::npos) << info;

  std::string text = zelvo::test::HostCommandOutput("evtexport '" + host.string() + "' 2>&1", &exitCode);
  EXPECT_EQ(exitCode, 0) << text;
  std::vector<ExportedRecord> exported = Exported(text);
  ASSERT_EQ(exported.size(), live.size()) << text;
  for (std::size_t i = 0; i < live.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(exported[i].number, std::to_string(live[i].recordNumber));
    EXPECT_EQ(exported[i].source, live[i].sourceName);
    EXPECT_EQ(exported[i].computer, live[i].computerName);
    std::string strings;
    for (const auto& s : live[i].strings) strings += s + "|";
    EXPECT_EQ(exported[i].strings, strings);
  }

  // Read back by the machine, record for record.
  HANDLE saved = OpenBackupEventLog("", WinPathFromHostPath(host));
  ASSERT_NE(saved, nullptr) << GetLastError();
  std::vector<EventLogRecord> back = ReadAll(saved, kForwards);
  ASSERT_EQ(back.size(), live.size());
  for (std::size_t i = 0; i < live.size(); ++i) {
    EXPECT_EQ(back[i].recordNumber, live[i].recordNumber);
    EXPECT_EQ(back[i].strings, live[i].strings);
  }
  CloseEventLog(saved);
}

// A record with a user SID but no strings and no data, among others, many of them: the classic
// tools read every record of the backup as it stands, none in recovery mode, with its fields.
TEST_F(EventLogTest, EveryRecordOfABackupReadsWithoutRecoveryAlsoWithASidAndNothingElse) {
  std::vector<BYTE> const system = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};  // S-1-5-18
  std::vector<BYTE> const user = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0xE9, 3, 0, 0};
  constexpr int kRecords = 1500;
  HANDLE source = RegisterEventSource("", "ZTest Source");
  ASSERT_NE(source, nullptr) << GetLastError();
  for (int i = 0; i < kRecords; ++i) {
    // Mostly the SID alone; now and then strings or data with it, or neither.
    const std::vector<BYTE>* sid = i % 7 == 3 ? nullptr : i % 2 ? &user : &system;
    std::vector<std::string> strings;
    if (i % 10 == 5) strings = {"s" + std::to_string(i)};
    std::vector<BYTE> data;
    if (i % 13 == 6) data = {BYTE(i), 2, 3};
    ASSERT_TRUE(ReportEvent(source, EVENTLOG_WARNING_TYPE, 0, 7, sid, strings, data)) << i << ": " << GetLastError();
  }
  DeregisterEventSource(source);
  HANDLE log = OpenEventLog("", "Application");
  ASSERT_NE(log, nullptr);
  std::vector<EventLogRecord> const live = ReadAll(log, kForwards, 0x10000);
  ASSERT_GE(live.size(), std::size_t(kRecords));
  std::filesystem::path const host = MachinePath() / "sids.evt";
  ASSERT_TRUE(BackupEventLog(log, WinPathFromHostPath(host))) << GetLastError();
  CloseEventLog(log);

  EvtInfo const info = InfoOf(host);
  EXPECT_EQ(info.records, std::to_string(live.size()));
  EXPECT_EQ(info.recovered, "0");
  EXPECT_FALSE(info.corrupted);
  int exitCode = -1;
  std::string const text = zelvo::test::HostCommandOutput("evtexport '" + host.string() + "' 2>&1", &exitCode);
  EXPECT_EQ(exitCode, 0);
  std::vector<ExportedRecord> const exported = Exported(text);
  ASSERT_EQ(exported.size(), live.size());
  for (std::size_t i = 0; i < live.size(); ++i) {
    EXPECT_EQ(exported[i].number, std::to_string(live[i].recordNumber)) << i;
    std::string strings;
    for (const auto& s : live[i].strings) strings += s + "|";
    EXPECT_EQ(exported[i].strings, strings) << i;
    std::string const sid = live[i].userSid == system ? "S-1-5-18" : live[i].userSid == user ? "S-1-5-21-1-2-3-1001" : "";
    EXPECT_EQ(exported[i].sid, sid) << i;
  }
}

// Records an older writer of this machine ended without padding (a SID, strings or data that
// reach the closing Length) are laid out as Windows does when they are backed up.
TEST(EventLogFileTest, RecordsOfAnOlderLayoutAreBackedUpAsWindowsLaysThemOut) {
  std::vector<BYTE> image = evlog::EncodeHeader({});
  std::vector<EventLogRecord> written;
  for (DWORD n = 1; n <= 40; ++n) {
    EventLogRecord r = RecordFromPC(n);
    r.userSid = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
    if (n % 4 == 1) r.strings = {"a"};  // each of these ends on a 4-byte boundary
    if (n % 4 == 2) r.data = {1, 2, 3, 4};
    auto bytes = evlog::EncodeRecord(r);
    ASSERT_TRUE(bytes);
    // As the older writer laid it out: the closing Length right after the content (the fixed
    // part, both names, the SID, then the string or the data).
    std::size_t const contentEnd = 88 + (r.strings.empty() ? 0 : 4) + r.data.size();
    bytes->resize(contentEnd + 4);
    WriteLe32(*bytes, 0, DWORD(contentEnd + 4));
    WriteLe32(*bytes, contentEnd, DWORD(contentEnd + 4));
    ASSERT_TRUE(evlog::DecodeRecord(bytes->data(), bytes->size())) << n;
    image.insert(image.end(), bytes->begin(), bytes->end());
    written.push_back(r);
  }
  auto index = evlog::IndexFile(image);
  ASSERT_TRUE(index);
  ASSERT_EQ(index->records.size(), written.size());
  std::vector<BYTE> const backup = evlog::EncodeClassicBackup(image, *index, 0);
  zelvo::test::TempDir folder;
  std::filesystem::path const file = folder.path() / "older.evt";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(backup.data()), std::streamsize(backup.size()));

  EvtInfo const info = InfoOf(file);
  EXPECT_EQ(info.records, "40");
  EXPECT_EQ(info.recovered, "0");
  EXPECT_FALSE(info.corrupted);
  // And the machine reads the backup back, field for field.
  auto again = evlog::ClassicToImage(backup);
  ASSERT_TRUE(again);
  auto reindexed = evlog::IndexFile(*again);
  ASSERT_EQ(reindexed->records.size(), written.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    auto r = evlog::DecodeRecord(again->data() + reindexed->records[i].offset, reindexed->records[i].length);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->userSid, written[i].userSid);
    EXPECT_EQ(r->strings, written[i].strings);
    EXPECT_EQ(r->data, written[i].data);
  }
}

TEST(EventLogFileTest, ClassicFilesFromElsewhereAreCheckedAndJoinedAtTheirWrap) {
  // Three records numbered 7 to 9, laid out as a log that wrapped: the third record is split
  // across the end of the file and continues after the header.
  std::vector<BYTE> records;
  for (DWORD n = 7; n <= 9; ++n) {
    EventLogRecord r = RecordFromPC(n);
    r.strings = {"s" + std::to_string(n)};
    auto bytes = evlog::EncodeRecord(r);
    ASSERT_TRUE(bytes);
    records.insert(records.end(), bytes->begin(), bytes->end());
  }
  evlog::Index index;
  std::vector<BYTE> image = evlog::EncodeHeader({});
  image.insert(image.end(), records.begin(), records.end());
  index = *evlog::IndexFile(image);
  std::vector<BYTE> straight = evlog::EncodeClassicBackup(image, index, 0);
  auto unchanged = evlog::ClassicToImage(straight);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(evlog::IndexFile(*unchanged)->records.size(), 3u);
  EXPECT_EQ(evlog::IndexFile(*unchanged)->NextNumber(), 10u);

  std::size_t const split = records.size() - 20;
  std::vector<BYTE> wrapped(evlog::kClassicHeaderSize, 0);
  std::copy(straight.begin(), straight.begin() + long(evlog::kClassicHeaderSize), wrapped.begin());
  wrapped.insert(wrapped.end(), records.begin() + long(split), records.end());  // the tail, after the header
  std::size_t const end = wrapped.size();
  wrapped.insert(wrapped.end(), 16, 0);  // free space
  std::size_t const start = wrapped.size();
  wrapped.insert(wrapped.end(), records.begin(), records.begin() + long(split));
  WriteLe32(wrapped, 16, DWORD(start));
  WriteLe32(wrapped, 20, DWORD(end));
  auto joined = evlog::ClassicToImage(wrapped);
  ASSERT_TRUE(joined);
  ASSERT_EQ(evlog::IndexFile(*joined)->records.size(), 3u);

  struct Case {
    const char* name;
    std::size_t at;
    DWORD value;
  };
  for (const Case& c : {Case{"start beyond the file", 16, 0x7FFFFFFF}, Case{"end beyond the file", 20, 0x7FFFFFFF},
                        Case{"start inside the header", 16, 4}, Case{"wrong end header size", 44, 0x31}}) {
    std::vector<BYTE> bad = straight;
    WriteLe32(bad, c.at, c.value);
    EXPECT_FALSE(evlog::ClassicToImage(bad)) << c.name;
  }
  // Random damage never reads outside the file.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::vector<BYTE> m = rng() % 2 ? straight : wrapped;
    for (int e = 0; e < 1 + int(rng() % 4); ++e) m[rng() % m.size()] = BYTE(rng());
    if (auto img = evlog::ClassicToImage(m)) (void)evlog::IndexFile(*img);
  }
}

TEST_F(EventLogTest, AnotherComputersLogIsReadFromItsMachine) {
  std::filesystem::path other = MakeSecondMachine("LOGHOST");
  Write("ZTest Source", {"written on LOGHOST"});
  // The second computer's log is its own file; this one's is copied there and then cleared here.
  std::filesystem::create_directories(other / "eventlog");
  std::filesystem::copy_file(MachinePath() / "eventlog" / "Application.evt", other / "eventlog" / "Application.evt");
  HANDLE mine = OpenEventLog("", "Application");
  ASSERT_TRUE(ClearEventLog(mine, ""));
  CloseEventLog(mine);

  HANDLE remote = OpenEventLog("\\\\LOGHOST", "Application");
  ASSERT_NE(remote, nullptr) << GetLastError();
  std::vector<EventLogRecord> r = ReadAll(remote, kForwards);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].strings, std::vector<std::string>{"written on LOGHOST"});
  SetLastError(kSentinel);
  EXPECT_FALSE(ClearEventLog(remote, ""));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  CloseEventLog(remote);

  SetLastError(kSentinel);
  EXPECT_EQ(OpenEventLog("\\\\NOSUCHPC", "Application"), nullptr);
  EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
}

int FuzzClassicFile(const std::uint8_t* data, std::size_t size);

// Every cut of each kept classic file and a few hundred random changes of it: never a crash, a
// read out of bounds, or records the walk and the decoder disagree on.
TEST(EventLogFileTest, ClassicFileCorpusReplaysWithCutsAndMutations) {
  for (const auto& entry : std::filesystem::directory_iterator(ZELVO_EVT_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<BYTE> seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(evlog::ClassicToImage(seed)) << entry.path();
  }
  zelvo::test::ReplayCorpus(ZELVO_EVT_CORPUS, 3, 6005, [](const std::uint8_t* d, std::size_t n) { FuzzClassicFile(d, n); });
}
