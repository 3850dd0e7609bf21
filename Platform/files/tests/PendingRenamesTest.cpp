// Moves and deletes queued for the machine's restart.
#include <grp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/eventlog/EventLog.h"
#include "Platform/files/FilesInternal.h"
#include "Platform/files/MachineRestart.h"
#include "Platform/registry/RegistryHelpers.h"
#include "tools/testsupport/TestSupport.h"

namespace {

using namespace win;
namespace fs = std::filesystem;

constexpr DWORD kSentinel = 0xDEADBEEF;
constexpr const char* kSessionManager = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";

class PendingRenamesTest : public zelvo::test::MachineTest {
 protected:
  static fs::path Host(const std::string& winPath) { return *HostPathFromWinPath(winPath); }
  static void Put(const std::string& winPath, const std::string& text) {
    std::ofstream(Host(winPath), std::ios::binary) << text;
  }
  static std::string Read(const std::string& winPath) {
    std::ifstream in(Host(winPath), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::optional<std::vector<BYTE>> Queue() {
    return RegGetBinary(HKEY_LOCAL_MACHINE, kSessionManager, "PendingFileRenameOperations");
  }
};

std::vector<EventLogRecord> SystemRecords() {
  std::vector<EventLogRecord> out;
  HANDLE h = OpenEventLog("", "System");
  if (!h) return out;
  std::vector<BYTE> buffer(1 << 20);
  DWORD read = 0, needed = 0;
  while (ReadEventLog(h, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buffer.data(), DWORD(buffer.size()),
                      &read, &needed))
    EXPECT_EQ(DecodeEventLogRecords(buffer.data(), read, &out), ERROR_SUCCESS);
  CloseEventLog(h);
  return out;
}

TEST_F(PendingRenamesTest, TheQueueIsKeptAsWindowsKeepsIt) {
  ASSERT_TRUE(MoveFileOnRestart("C:\\a.txt", "C:\\b.txt"));
  ASSERT_TRUE(MoveFileOnRestart("c:\\Windows\\..\\gone.txt", ""));  // a delete: an empty target
  ASSERT_TRUE(MoveFileOnRestart("C:\\c.txt", "C:\\d.txt", true));
  std::vector<BYTE> expected;
  for (const char* s : {"\\??\\C:\\a.txt", "\\??\\C:\\b.txt", "\\??\\C:\\gone.txt", "", "\\??\\C:\\c.txt",
                        "!\\??\\C:\\d.txt"}) {
    const auto bytes = Utf8ToUtf16LEBytes(s, true);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
  }
  expected.insert(expected.end(), {0, 0});  // the end of the list
  DWORD type = 0;
  RegKey key;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_QUERY_VALUE, key.put()), ERROR_SUCCESS);
  std::vector<BYTE> data;
  ASSERT_EQ(RegQueryValueEx(key.get(), "PendingFileRenameOperations", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_MULTI_SZ);
  EXPECT_EQ(data, expected);
}

TEST_F(PendingRenamesTest, RestartCarriesOutEachOperationInOrder) {
  Put("C:\\Users\\Public\\new.dll", "new");
  Put("C:\\Users\\Public\\old.dll", "old");
  Put("C:\\Users\\Public\\kept.dll", "kept");
  Put("C:\\Users\\Public\\blocked.dll", "blocked");
  Put("C:\\Users\\Public\\delete.me", "x");
  fs::create_directory(Host("C:\\Users\\Public") / "EmptyFolder");
  // A link queued for deletion goes itself; what it names stays.
  fs::create_directory_symlink(Host("C:\\Windows"), Host("C:\\Users\\Public") / "link");
  struct Row {
    const char* name;
    const char* from;
    const char* to;
    bool replace;
  } rows[] = {
      {"a move over a file marked to be replaced", "C:\\Users\\Public\\new.dll", "C:\\Users\\Public\\old.dll", true},
      {"a missing source is skipped", "C:\\Users\\Public\\missing.dll", "C:\\Users\\Public\\x.dll", false},
      {"a target in the way without the mark is kept", "C:\\Users\\Public\\blocked.dll", "C:\\Users\\Public\\kept.dll",
       false},
      {"a delete", "C:\\Users\\Public\\delete.me", "", false},
      {"an empty folder's delete", "C:\\Users\\Public\\EmptyFolder", "", false},
      {"a link's delete", "C:\\Users\\Public\\link", "", false},
      {"a later move of a name an earlier one freed", "C:\\Users\\Public\\old.dll", "C:\\Users\\Public\\final.dll", false},
  };
  for (const auto& r : rows) ASSERT_TRUE(MoveFileOnRestart(r.from, r.to, r.replace)) << r.name << GetLastError();
  const std::size_t recordsBefore = SystemRecords().size();

  ASSERT_EQ(machine::RestartMachine(), ERROR_SUCCESS);

  EXPECT_EQ(Read("C:\\Users\\Public\\final.dll"), "new");
  EXPECT_FALSE(fs::exists(Host("C:\\Users\\Public") / "new.dll"));
  EXPECT_FALSE(fs::exists(Host("C:\\Users\\Public") / "old.dll"));
  EXPECT_EQ(Read("C:\\Users\\Public\\kept.dll"), "kept");
  EXPECT_EQ(Read("C:\\Users\\Public\\blocked.dll"), "blocked");
  EXPECT_FALSE(fs::exists(Host("C:\\Users\\Public") / "delete.me"));
  EXPECT_FALSE(fs::exists(Host("C:\\Users\\Public") / "EmptyFolder"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Host("C:\\Users\\Public") / "link")));
  EXPECT_TRUE(fs::is_directory(Host("C:\\Windows\\System32")));
  EXPECT_FALSE(Queue()) << "the queue is gone";

  // The two operations left undone are in the System log, with the names and the error.
  std::vector<EventLogRecord> records = SystemRecords();
  ASSERT_EQ(records.size(), recordsBefore + 2);
  const EventLogRecord& missing = records[recordsBefore];
  EXPECT_EQ(missing.sourceName, "Session Manager");
  EXPECT_EQ(missing.eventType, EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(missing.strings, (std::vector<std::string>{"C:\\Users\\Public\\missing.dll", "C:\\Users\\Public\\x.dll",
                                                        std::to_string(ERROR_FILE_NOT_FOUND)}));
  EXPECT_EQ(records[recordsBefore + 1].strings.at(2), std::to_string(ERROR_ALREADY_EXISTS));

  // Nothing queued: a restart has nothing to do.
  EXPECT_EQ(machine::RestartMachine(), ERROR_SUCCESS);
}

TEST_F(PendingRenamesTest, AStandardUserCanNeitherQueueNorRestart) {
  if (zelvo::test::ChildRole() != "user") {
    Put("C:\\Users\\Public\\stays.txt", "x");
    ASSERT_TRUE(MoveFileOnRestart("C:\\Users\\Public\\stays.txt", ""));
    EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "user"), 0);
    EXPECT_TRUE(fs::exists(Host("C:\\Users\\Public") / "stays.txt"));
    EXPECT_TRUE(Queue()) << "the administrator's queue is untouched";
    return;
  }
  ASSERT_EQ(setgroups(0, nullptr), 0);
  ASSERT_EQ(setresgid(65534, 65534, 65534), 0);
  ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
  SetLastError(kSentinel);
  EXPECT_FALSE(MoveFileOnRestart("C:\\Users\\Public\\stays.txt", "C:\\Users\\Public\\moved.txt"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(machine::RestartMachine(), ERROR_ACCESS_DENIED);
}

}  // namespace

// Several programs queueing at once each find their operation in the queue afterwards.
TEST_F(PendingRenamesTest, WritersAtOnceLoseNoOperation) {
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i)
        EXPECT_TRUE(MoveFileOnRestart("C:\\t" + std::to_string(t) + "-" + std::to_string(i) + ".tmp", ""));
    });
  for (auto& th : threads) th.join();
  auto const queue = Queue();
  ASSERT_TRUE(queue);
  std::string text;
  for (std::size_t i = 0; i + 1 < queue->size(); i += 2) text += (*queue)[i] ? char((*queue)[i]) : '|';
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) {
      std::string const name = "t" + std::to_string(t) + "-" + std::to_string(i) + ".tmp";
      EXPECT_NE(text.find(name), std::string::npos) << name << " was lost";
    }
}
