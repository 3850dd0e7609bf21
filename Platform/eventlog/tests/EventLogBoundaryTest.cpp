// The line between accounts on the event log: a standard account (a child that drops root)
// reports only through the owner's writer, under its own SID, and can neither rewrite a log nor
// keep the owner's writes waiting; the writer outlasts clients that send garbage, flood or stall.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/Paths.h"
#include "Platform/eventlog/EventLog.h"
#include "Platform/eventlog/EventLogFile.h"
#include "Platform/eventlog/EventLogStore.h"
#include "Platform/eventlog/EventLogWire.h"
#include "Platform/eventlog/EventLogWriter.h"
#include "Platform/kernel/Handles.h"
#include "Platform/kernel/Synch.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/security/Accounts.h"
#include "Platform/security/Sid.h"
#include "tools/testsupport/LockHolder.h"
#include "tools/testsupport/TestSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

using namespace win;
namespace fs = std::filesystem;

namespace {

constexpr DWORD kSentinel = 0xDEADBEEF;
constexpr unsigned kUser = 65534;
const std::vector<BYTE> kLocalSystem = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};  // S-1-5-18

// A one-way signal between the test and its child: a pipe the child inherits, named in its
// environment.
class Signal {
 public:
  Signal() {
    if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Signal() {
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  std::string Env() const { return std::to_string(fds_[0]) + "," + std::to_string(fds_[1]); }
  void Give() {
    char c = '!';
    EXPECT_EQ(write(fds_[1], &c, 1), 1);
  }
  void CloseWriteEnd() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }
  // True when signalled (or the other side closed) within `ms`.
  bool Wait(int ms) {
    pollfd p{fds_[0], POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  }
  // The child's end: the other one is closed, so the parent closing its end is seen.
  static Signal FromEnv(const char* name, bool reads) {
    Signal s(0);
    const char* v = std::getenv(name);
    if (!v || std::sscanf(v, "%d,%d", &s.fds_[0], &s.fds_[1]) != 2) return s;
    int& other = s.fds_[reads ? 1 : 0];
    close(other);
    other = -1;
    return s;
  }
  Signal(Signal&& o) noexcept : fds_{o.fds_[0], o.fds_[1]} { o.fds_[0] = o.fds_[1] = -1; }

 private:
  explicit Signal(int) {}
  int fds_[2] = {-1, -1};
};

std::vector<EventLogRecord> ReadAllRecords(const std::string& log) {
  std::vector<EventLogRecord> out;
  HANDLE h = OpenEventLog("", log);
  if (!h) return out;
  std::vector<BYTE> buffer(1 << 20);
  DWORD read = 0, needed = 0;
  while (ReadEventLog(h, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buffer.data(), DWORD(buffer.size()),
                      &read, &needed))
    EXPECT_EQ(DecodeEventLogRecords(buffer.data(), read, &out), ERROR_SUCCESS);
  CloseEventLog(h);
  return out;
}

BOOL Report(const std::string& source, const std::string& text, const std::vector<BYTE>* sid = nullptr) {
  HANDLE h = RegisterEventSource("", source);
  if (!h) return 0;
  BOOL ok = ReportEvent(h, EVENTLOG_INFORMATION_TYPE, 0, 1000, sid, {text});
  DWORD error = GetLastError();
  DeregisterEventSource(h);
  SetLastError(error);
  return ok;
}

// A raw connection to the writer, as any program of the account could make one.
int ConnectToWriter() {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = evlog::WriterSocketPath().string();
  if (fd < 0 || path.size() >= sizeof(addr.sun_path)) return -1;
  path.copy(addr.sun_path, path.size());
  int size = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The writer's answer to one packet: its error, or nullopt when it dropped the connection.
std::optional<DWORD> Exchange(int fd, const std::vector<BYTE>& packet) {
  if (send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) != ssize_t(packet.size())) return std::nullopt;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 10000) <= 0) return DWORD(kSentinel);  // neither answered nor dropped
  BYTE reply[64];
  ssize_t n = recv(fd, reply, sizeof(reply), 0);
  if (n <= 0) return std::nullopt;
  return evlog::DecodeResult(reply, std::size_t(n));
}

EventLogRecord SampleRecord(const std::string& source) {
  EventLogRecord r;
  r.recordNumber = 999;
  r.timeGenerated = r.timeWritten = 1;
  r.eventId = 77;
  r.eventType = EVENTLOG_WARNING_TYPE;
  r.sourceName = source;
  r.computerName = "FORGED";
  r.userSid = kLocalSystem;
  r.strings = {"forged"};
  r.data = {1, 2, 3};
  return r;
}

class EventLogBoundaryTest : public zelvo::test::MachineTest {};

// --- Locks: nothing another account can open keeps root waiting ---------------------------------

TEST_F(EventLogBoundaryTest, RootReportsWhileAnotherAccountHoldsEveryLockItCanOpen) {
  if (zelvo::test::ChildRole() == "holder") {
    zelvo::test::DropToStandardUser();
    Signal held = Signal::FromEnv("HELD", false), release = Signal::FromEnv("RELEASE", true);
    std::vector<int> fds;
    int locked = 0;
    for (const auto& e : fs::directory_iterator(evlog::LogFolder())) {
      std::string name = e.path().filename().string();
      int fd = open(e.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (name.ends_with("lock")) {
        EXPECT_LT(fd, 0) << name << ": a lock root waits on is open to others";
      }
      if (fd < 0) continue;
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) ++locked;
      fds.push_back(fd);
    }
    EXPECT_GT(locked, 0);  // it holds whatever it can: the logs it may read
    // And keeps the writer's connections busy, without a word.
    for (unsigned i = 0; i < evlog::kMaxConnectionsPerAccount + 2; ++i) fds.push_back(ConnectToWriter());
    held.Give();
    release.Wait(-1);  // until root's reports are done, or root is gone
    for (int fd : fds)
      if (fd >= 0) close(fd);
    return;
  }
  ASSERT_TRUE(Report("System", "before"));
  ASSERT_TRUE(Report("Application", "before"));
  // A new machine's System log starts with what its start-up wrote.
  std::size_t const systemBefore = ReadAllRecords("System").size();
  Signal held, release;
  // The descriptors are named before the thread starts: the test closes one of them later,
  // and only the child's signal, which no thread of this process sees, orders the two.
  std::map<std::string, std::string> env = {{"HELD", held.Env()}, {"RELEASE", release.Env()}};
  std::thread child([&] { EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "holder", env), 0); });
  ASSERT_TRUE(held.Wait(30000));
  for (const char* log : {"System", "Application"}) {
    auto reported = std::async(std::launch::async, [log] { return Report(log, "while held") ? 0 : GetLastError(); });
    bool const finished = zelvo::test::FinishesWhileHeld(reported);
    if (!finished) release.CloseWriteEnd();  // lets a stuck report go
    EXPECT_TRUE(finished) << log << ": the report waited on what the user holds";
    EXPECT_EQ(reported.get(), DWORD(ERROR_SUCCESS)) << log;
  }
  release.CloseWriteEnd();
  child.join();
  EXPECT_EQ(ReadAllRecords("System").size(), systemBefore + 1);
  EXPECT_EQ(ReadAllRecords("Application").size(), 2u);
}

// --- Backups in folders others write --------------------------------------------------------------

// Another account puts a FIFO, a link to a real backup and a folder under backup names in a shared
// folder. A FIFO would hold root's open for reading for ever; each is refused at once.
TEST_F(EventLogBoundaryTest, ABackupNameThatIsNoRegularFileIsRefusedWithoutWaiting) {
  const fs::path shared = MachinePath() / "shared";
  const fs::path real = MachinePath() / "app.evt";
  if (zelvo::test::ChildRole() == "plant") {
    zelvo::test::DropToStandardUser();
    EXPECT_EQ(mkfifo((shared / "fifo.evt").c_str(), 0644), 0);
    EXPECT_EQ(symlink(real.c_str(), (shared / "link.evt").c_str()), 0);
    EXPECT_EQ(mkdir((shared / "folder.evt").c_str(), 0755), 0);
    return;
  }
  ASSERT_TRUE(Report("Application", "saved"));
  HANDLE log = OpenEventLog("", "Application");
  ASSERT_TRUE(BackupEventLog(log, WinPathFromHostPath(real))) << GetLastError();
  CloseEventLog(log);
  ASSERT_EQ(mkdir(shared.c_str(), 0), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "plant"), 0);

  for (const char* name : {"fifo.evt", "link.evt", "folder.evt"}) {
    SCOPED_TRACE(name);
    const std::string path = WinPathFromHostPath(shared / name);
    auto opened = std::async(std::launch::async, [path] {
      SetLastError(kSentinel);
      HANDLE h = OpenBackupEventLog("", path);
      return std::pair(h, GetLastError());
    });
    // The bound only turns a hang into a failure; a writer then lets a stuck open go.
    const bool finished = opened.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!finished) close(open((shared / name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_TRUE(finished);
    auto [h, error] = opened.get();
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(error, DWORD(ERROR_ACCESS_DENIED));
    if (h) CloseEventLog(h);
  }
  HANDLE saved = OpenBackupEventLog("", WinPathFromHostPath(real));
  ASSERT_NE(saved, nullptr) << GetLastError();
  DWORD count = 0;
  EXPECT_TRUE(GetNumberOfEventLogRecords(saved, &count));
  EXPECT_EQ(count, 1u);
  CloseEventLog(saved);
}

// --- Records of another account -----------------------------------------------------------------

TEST_F(EventLogBoundaryTest, AnotherAccountFindsNoWriterUntilAnOwnersProcessOpensTheLog) {
  if (zelvo::test::ChildRole() == "user") {
    zelvo::test::DropToStandardUser();
    HANDLE h = RegisterEventSource("", "ZTest User Source");
    ASSERT_NE(h, nullptr) << GetLastError();
    SetLastError(kSentinel);
    EXPECT_FALSE(ReportEvent(h, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, {"nobody listens"}));
    EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
    DeregisterEventSource(h);
    return;
  }
  EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "user"), 0);
  EXPECT_TRUE(ReadAllRecords("Application").empty());
}

TEST_F(EventLogBoundaryTest, AnotherAccountsRecordsCarryItsSidAndItCannotRewriteTheLog) {
  std::vector<BYTE> userSid = SidOfHostUser(kUser).ToBytes();
  if (zelvo::test::ChildRole() == "user") {
    zelvo::test::DropToStandardUser();
    fs::path app = evlog::LogFolder() / "Application.evt";
    // The file and its folder are the owner's alone.
    for (int flags : {O_WRONLY, O_RDWR, O_WRONLY | O_TRUNC, O_WRONLY | O_APPEND}) {
      errno = 0;
      EXPECT_LT(open(app.c_str(), flags | O_CLOEXEC), 0) << flags;
      EXPECT_EQ(errno, EACCES) << flags;
    }
    EXPECT_NE(truncate(app.c_str(), 0), 0);
    EXPECT_NE(unlink(app.c_str()), 0);
    EXPECT_NE(rename(app.c_str(), (evlog::LogFolder() / "x").c_str()), 0);
    EXPECT_LT(open((evlog::LogFolder() / "Application.evt.new").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666), 0);

    HANDLE changed = CreateEvent(nullptr, true, false);
    HANDLE log = OpenEventLog("", "Application");
    ASSERT_NE(log, nullptr) << GetLastError();
    ASSERT_TRUE(NotifyChangeEventLog(log, changed)) << GetLastError();
    // A SID of its choosing, none, or a forged one in a raw request: each record names the sender.
    EXPECT_TRUE(Report("ZTest User Source", "claims LocalSystem", &kLocalSystem)) << GetLastError();
    EXPECT_EQ(WaitForSingleObject(changed, 60000), WAIT_OBJECT_0);
    EXPECT_TRUE(Report("ZTest User Source", "no SID")) << GetLastError();
    int fd = ConnectToWriter();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Exchange(fd, *evlog::EncodeReport(SampleRecord("ZTest Raw Source"))), ERROR_SUCCESS);
    EXPECT_EQ(Exchange(fd, evlog::EncodeClear("Application")), ERROR_ACCESS_DENIED);
    close(fd);
    // Only the Application log takes other accounts' records; clearing stays an administrator's.
    SetLastError(kSentinel);
    EXPECT_FALSE(Report("System", "to the system log"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    SetLastError(kSentinel);
    EXPECT_FALSE(ClearEventLog(log, ""));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // Reading and backing up work as before.
    std::vector<EventLogRecord> seen = ReadAllRecords("Application");
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen.back().sourceName, "ZTest Raw Source");
    zelvo::test::TempDir mine;
    std::string backup = WinPathFromHostPath(mine.path() / "app.evt");
    ASSERT_TRUE(BackupEventLog(log, backup)) << GetLastError();
    HANDLE saved = OpenBackupEventLog("", backup);
    DWORD count = 0;
    ASSERT_TRUE(GetNumberOfEventLogRecords(saved, &count));
    EXPECT_EQ(count, 4u);
    CloseEventLog(saved);
    CloseEventLog(log);
    CloseHandle(changed);
    return;
  }
  ASSERT_TRUE(Report("ZTest Root Source", "root's own", &kLocalSystem));
  EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "user"), 0);

  std::vector<EventLogRecord> records = ReadAllRecords("Application");
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].userSid, kLocalSystem);  // the owner's records keep the SID they came with
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].recordNumber, DWORD(i + 1));
    EXPECT_EQ(records[i].computerName, machine::ComputerName()) << i;
    if (i > 0) {
      EXPECT_EQ(records[i].userSid, userSid) << i << " " << records[i].strings.at(0);
    }
  }
  EXPECT_EQ(records[3].strings, std::vector<std::string>{"forged"});
  EXPECT_EQ(records[3].data, (std::vector<BYTE>{1, 2, 3}));
  struct stat st {};
  ASSERT_EQ(stat((evlog::LogFolder() / "Application.evt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(stat(evlog::LogFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// On a machine another account owns, root is the other account: its records and its clear go
// through that owner's writer, and it makes no file in the owner's log folder.
TEST_F(EventLogBoundaryTest, RootOnAMachineItDoesNotOwnReportsAndClearsThroughTheWriter) {
  if (zelvo::test::ChildRole() == "owner") {
    zelvo::test::DropToStandardUser();
    ASSERT_TRUE(Report("ZTest Source", "the owner's")) << GetLastError();  // and starts the writer
    ASSERT_EQ(evlog::EnsureWriter(), ERROR_SUCCESS);
    return;
  }
  ASSERT_EQ(chown(MachinePath().c_str(), kUser, kUser), 0);
  // The owner starts the writer, so it needs a copy it may run: the build folder may be closed
  // to other accounts.
  fs::path const writer = MachinePath().parent_path() / "bin" / "zelvo-eventlog-writer";
  fs::create_directories(writer.parent_path());
  ::chmod(writer.parent_path().c_str(), 0755);
  fs::copy_file(ZELVO_EVENTLOG_WRITER_PATH, writer);
  ASSERT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "owner",
                                        {{"ZELVO_EVENTLOG_WRITER", writer.string()}}),
            0);
  ASSERT_TRUE(Report("ZTest Source", "root's", &kLocalSystem)) << GetLastError();
  std::vector<EventLogRecord> records = ReadAllRecords("Application");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0].userSid.empty());       // the owner's, written by itself, as it asked
  EXPECT_EQ(records[1].userSid, kLocalSystem);  // root may name a SID, as the owner may
  for (const auto& e : fs::directory_iterator(evlog::LogFolder())) {
    struct stat st {};
    ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser) << e.path();
  }
  HANDLE log = OpenEventLog("", "Application");
  ASSERT_TRUE(ClearEventLog(log, "")) << GetLastError();
  DWORD count = 9;
  ASSERT_TRUE(GetNumberOfEventLogRecords(log, &count));
  EXPECT_EQ(count, 0u);
  CloseEventLog(log);
}

TEST_F(EventLogBoundaryTest, ALogOthersCouldWriteBecomesANewFileOnTheOwnersNextWrite) {
  ASSERT_TRUE(Report("ZTest Source", "one"));
  fs::path app = evlog::LogFolder() / "Application.evt";
  ASSERT_EQ(chmod(app.c_str(), 0666), 0);  // as logs were left before
  int kept = open(app.c_str(), O_WRONLY | O_CLOEXEC);  // what another account could have kept open
  ASSERT_GE(kept, 0);
  ASSERT_TRUE(Report("ZTest Source", "two"));
  ASSERT_EQ(ftruncate(kept, 0), 0);
  close(kept);
  struct stat st {};
  ASSERT_EQ(stat(app.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(ReadAllRecords("Application").size(), 2u);
}

// --- Readers while records go in ------------------------------------------------------------------

TEST_F(EventLogBoundaryTest, AReaderSeesOnlyWholeRecordsWhileOthersAppend) {
  constexpr int kRecords = 300;
  std::thread appender([] {
    HANDLE h = RegisterEventSource("", "ZTest Appender");
    for (int i = 0; i < kRecords; ++i)
      ASSERT_TRUE(ReportEvent(h, EVENTLOG_INFORMATION_TYPE, 0, 5, nullptr, {std::to_string(i), std::string(i % 97, 'y')}));
    DeregisterEventSource(h);
  });
  HANDLE log = OpenEventLog("", "Application");
  ASSERT_NE(log, nullptr);
  std::vector<BYTE> buffer(700);
  DWORD expected = 1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (expected <= DWORD(kRecords) && std::chrono::steady_clock::now() < deadline) {
    DWORD read = 0, needed = 0;
    if (!ReadEventLog(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buffer.data(), DWORD(buffer.size()),
                      &read, &needed)) {
      ASSERT_TRUE(GetLastError() == ERROR_HANDLE_EOF || GetLastError() == ERROR_INSUFFICIENT_BUFFER) << GetLastError();
      if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) buffer.resize(needed);
      else std::this_thread::yield();  // caught up with the appender
      continue;
    }
    std::vector<EventLogRecord> got;
    ASSERT_EQ(DecodeEventLogRecords(buffer.data(), read, &got), ERROR_SUCCESS);
    for (const EventLogRecord& r : got) {
      ASSERT_EQ(r.recordNumber, expected);
      EXPECT_EQ(r.strings.at(0), std::to_string(expected - 1));
      ++expected;
    }
  }
  appender.join();
  EXPECT_EQ(expected, DWORD(kRecords + 1));

  // A record cut short (a writer that died mid-write) is not shown, and the next writer cuts it.
  fs::path app = evlog::LogFolder() / "Application.evt";
  EventLogRecord half = SampleRecord("ZTest Torn");
  std::vector<BYTE> bytes = *evlog::EncodeRecord(half);
  int fd = open(app.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size() / 2), ssize_t(bytes.size() / 2));
  close(fd);
  DWORD count = 0;
  ASSERT_TRUE(GetNumberOfEventLogRecords(log, &count));
  EXPECT_EQ(count, DWORD(kRecords));
  ASSERT_TRUE(Report("ZTest Source", "after the torn one"));
  std::vector<EventLogRecord> all = ReadAllRecords("Application");
  ASSERT_EQ(all.size(), std::size_t(kRecords + 1));
  EXPECT_EQ(all.back().recordNumber, DWORD(kRecords + 1));
  EXPECT_EQ(all.back().strings, std::vector<std::string>{"after the torn one"});
  CloseEventLog(log);
}

// --- The writer under bad clients -------------------------------------------------------------

TEST_F(EventLogBoundaryTest, TheWriterDropsGarbageBoundsAFloodAndKeepsServingOthers) {
  if (zelvo::test::ChildRole() == "flood") {
    zelvo::test::DropToStandardUser();
    Signal flooding = Signal::FromEnv("FLOODING", false), done = Signal::FromEnv("DONE", true);
    std::vector<BYTE> good = *evlog::EncodeReport(SampleRecord("ZTest Flood"));
    auto cut = [&](std::size_t n) { return std::vector<BYTE>(good.begin(), good.begin() + long(n)); };
    std::vector<BYTE> badMagic = good, badLength = good, badType = good, tornRecord = good;
    badMagic[0] ^= 1;
    WriteLe32(badLength, 8, ReadLe32(good.data() + 8) + 4);
    WriteLe32(badType, 4, 9);
    WriteLe32(tornRecord, tornRecord.size() - 4, 0);  // the record's closing length
    std::vector<BYTE> huge(evlog::kMaxRequest + 64, 0);
    WriteLe32(huge, 0, evlog::kWireMagic);
    WriteLe32(huge, 4, evlog::kReport);
    WriteLe32(huge, 8, DWORD(huge.size() - evlog::kWireHeaderSize));
    std::vector<BYTE> nulName = evlog::EncodeClear(std::string("App\0x", 5));
    struct Row {
      const char* name;
      std::vector<BYTE> packet;
    } rows[] = {{"one byte", {0x5a}},          {"header only", cut(evlog::kWireHeaderSize)},
                {"cut record", cut(good.size() - 1)}, {"bad magic", badMagic},
                {"bad length", badLength},     {"unknown type", badType},
                {"torn record", tornRecord},   {"over the largest request", huge},
                {"name with NUL", nulName}};
    for (const Row& row : rows) {
      int fd = ConnectToWriter();
      ASSERT_GE(fd, 0) << row.name;
      EXPECT_EQ(Exchange(fd, row.packet), std::nullopt) << row.name << ": the client should have been dropped";
      close(fd);
    }
    // Stalled clients fill this account's share of connections; one more is turned away.
    std::vector<int> stalled;
    for (unsigned i = 0; i < evlog::kMaxConnectionsPerAccount + 3; ++i) stalled.push_back(ConnectToWriter());
    unsigned served = 0;
    for (int& fd : stalled) {
      if (fd >= 0 && Exchange(fd, good) == std::optional<DWORD>(ERROR_SUCCESS)) {
        ++served;
      } else if (fd >= 0) {
        close(fd);
        fd = -1;
      }
    }
    EXPECT_EQ(served, evlog::kMaxConnectionsPerAccount);
    // One of them floods, reading its answers, until the other client is done.
    int flood = -1;
    for (int fd : stalled)
      if (fd >= 0) flood = fd;
    ASSERT_GE(flood, 0);
    std::atomic<bool> stop{false};
    unsigned sent = 0;
    auto start = std::chrono::steady_clock::now();
    std::thread flooder([&] {
      while (!stop && Exchange(flood, good) == std::optional<DWORD>(ERROR_SUCCESS)) ++sent;
    });
    flooding.Give();
    done.Wait(60000);
    // Long enough for an unbounded flood to outrun the bound several times over.
    std::this_thread::sleep_until(start + std::chrono::seconds(2));
    stop = true;
    flooder.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GT(sent, 0u);
    EXPECT_LE(sent, unsigned((seconds + 1) * evlog::kMaxRecordsPerSecond)) << "in " << seconds << " s";
    for (int fd : stalled)
      if (fd >= 0) close(fd);
    return;
  }
  HANDLE source = RegisterEventSource("", "ZTest Other Client");  // starts the writer
  ASSERT_NE(source, nullptr);
  Signal flooding, done;
  std::map<std::string, std::string> env = {{"FLOODING", flooding.Env()}, {"DONE", done.Env()}};
  std::thread child([&] { EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "flood", env), 0); });
  ASSERT_TRUE(flooding.Wait(60000));
  // Another client of the writer is served all the while.
  evlog::SetReportThroughWriter(true);
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(ReportEvent(source, EVENTLOG_INFORMATION_TYPE, 0, 2, nullptr, {"other " + std::to_string(i)}))
        << i << ": " << GetLastError();
  evlog::SetReportThroughWriter(false);
  done.CloseWriteEnd();
  child.join();
  DeregisterEventSource(source);
  int others = 0;
  for (const EventLogRecord& r : ReadAllRecords("Application")) others += r.sourceName == "ZTest Other Client";
  EXPECT_EQ(others, 50);
}

// Every cut of a request and random changes to it go through the fuzz entry's checks.
TEST(EventLogWireTest, CutAndMutatedRequestsAreRefusedOrDecodeWhole) {
  EventLogRecord r = SampleRecord("Quelle");
  r.strings = {"Grüße", "", "x"};
  std::vector<std::vector<BYTE>> seeds = {*evlog::EncodeReport(r), evlog::EncodeClear("Application")};
  for (const auto& seed : seeds) {
    ASSERT_TRUE(evlog::DecodeRequest(seed.data(), seed.size()));
    for (std::size_t n = 0; n < seed.size(); ++n) {
      std::string why;
      EXPECT_FALSE(evlog::DecodeRequest(seed.data(), n, &why)) << "cut at " << n;
      EXPECT_FALSE(why.empty());
      LLVMFuzzerTestOneInput(seed.data(), n);
    }
  }
  std::mt19937 rng(7);
  for (int round = 0; round < 6000; ++round) {
    std::vector<BYTE> m = seeds[round % seeds.size()];
    for (int e = 0; e < 1 + int(rng() % 4); ++e) {
      if (rng() % 5 == 0) m.resize(rng() % (m.size() + 1));
      else if (!m.empty()) m[rng() % m.size()] = BYTE(rng());
    }
    LLVMFuzzerTestOneInput(m.data(), m.size());
  }
  // A whole record with more bytes after it in the payload is not a report either.
  std::vector<BYTE> longer = seeds[0];
  longer.insert(longer.end(), {0, 0, 0, 0});
  WriteLe32(longer, 8, DWORD(longer.size() - evlog::kWireHeaderSize));
  std::string why;
  EXPECT_FALSE(evlog::DecodeRequest(longer.data(), longer.size(), &why));
  EXPECT_EQ(why, "the record is not the whole payload");
  auto decoded = evlog::DecodeRequest(seeds[0].data(), seeds[0].size());
  EXPECT_EQ(decoded->record.strings, r.strings);
  EXPECT_EQ(decoded->record.userSid, kLocalSystem);
  EXPECT_EQ(evlog::DecodeResult(evlog::EncodeResult(ERROR_LOG_FILE_FULL).data(), 16), ERROR_LOG_FILE_FULL);
}

// --- The writer's life -----------------------------------------------------------------------

int PidfdOpen(pid_t pid) { return int(syscall(SYS_pidfd_open, pid, 0)); }

TEST_F(EventLogBoundaryTest, OneWriterPerMachineWhichEndsWhenItsMachineGoes) {
  // Held from while the writer surely runs: it may end as soon as its machine is gone, before
  // a pidfd opened afterwards could name it.
  int pidfd = -1;
  {
    zelvo::test::FreshMachine other;
    std::vector<std::thread> openers;
    for (int i = 0; i < 4; ++i) openers.emplace_back([] {
      HANDLE h = RegisterEventSource("", "ZTest Source");
      EXPECT_NE(h, nullptr);
      DeregisterEventSource(h);
    });
    for (auto& t : openers) t.join();
    // A writer started by hand finds the first one and leaves it be.
    EXPECT_EQ(evlog::EnsureWriter(), ERROR_SUCCESS);
    fs::path exe = fs::read_symlink("/proc/self/exe").parent_path() / "zelvo-eventlog-writer";
    std::string command = exe.string() + " '" + other.path().string() + "' 3 3>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::set<pid_t> pids;
    for (int i = 0; i < 3; ++i) {
      int fd = ConnectToWriter();
      ASSERT_GE(fd, 0);
      ucred cred{};
      socklen_t len = sizeof(cred);
      ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len), 0);
      pids.insert(cred.pid);
      close(fd);
    }
    ASSERT_EQ(pids.size(), 1u);
    pidfd = PidfdOpen(*pids.begin());
    ASSERT_GE(pidfd, 0);
  }
  pollfd p{pidfd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 60000), 1) << "the writer of a removed machine is still running";
  close(pidfd);
}

}  // namespace
