// Named pipes as Windows programs meet them: messages whole or ERROR_MORE_DATA, the names only
// root makes, the line a standard account cannot cross, and the client's identity.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/kernel/Handles.h"
#include "Platform/pipes/Pipes.h"
#include "Platform/security/Accounts.h"
#include "Platform/security/SecurityInternal.h"
#include "Platform/security/Sid.h"
#include "Platform/security/Token.h"
#include "tools/testsupport/LockHolder.h"
#include "tools/testsupport/TestSupport.h"

using namespace win;
namespace fs = std::filesystem;

namespace {

constexpr DWORD kSentinel = 0xDEADBEEF;
constexpr char kName[] = "\\\\.\\pipe\\ZelvoTest";
constexpr DWORD kMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT;

class PipesTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    if (getuid() != 0 && zelvo::test::ChildRole().empty()) GTEST_SKIP() << "needs root";
  }
  fs::path PipeFolder() const { return MachinePath() / "run" / "pipe"; }
};

HANDLE Server(DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, const char* name = kName,
              DWORD maxInstances = PIPE_UNLIMITED_INSTANCES) {
  return CreateNamedPipe(name, openMode, kMode, maxInstances, 8192, 8192, 30000);
}

HANDLE Client(const char* name = kName) {
  return CreateFile(name, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0);
}

bool Write(HANDLE h, const std::string& text) {
  DWORD written = 0;
  return WriteFile(h, text.data(), DWORD(text.size()), &written) && written == text.size();
}

// One message (at most `size` bytes) with ReadFile's result and last error.
struct Read {
  bool ok = false;
  DWORD error = 0;
  std::string text;
};
Read ReadOne(HANDLE h, std::size_t size = kPipeMessageSize) {
  Read r;
  std::string buffer(size, '\0');
  DWORD got = 0;
  SetLastError(kSentinel);
  r.ok = ReadFile(h, buffer.data(), DWORD(size), &got);
  r.error = GetLastError();
  r.text = buffer.substr(0, got);
  return r;
}

// A server instance with one client connected to it.
struct Connected {
  HANDLE server = INVALID_HANDLE_VALUE;
  HANDLE client = INVALID_HANDLE_VALUE;
  ~Connected() {
    if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
    if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
  }
};
void Connect(Connected& c, DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE) {
  c.server = Server(openMode);
  ASSERT_NE(c.server, INVALID_HANDLE_VALUE) << GetLastError();
  std::thread connect([&] { EXPECT_TRUE(ConnectNamedPipe(c.server)) << GetLastError(); });
  c.client = Client();
  connect.join();
  ASSERT_NE(c.client, INVALID_HANDLE_VALUE) << GetLastError();
}

// A socket file left by a server that is gone.
void LeaveDeadSocket(const fs::path& path) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string const p = path.string();
  ASSERT_LT(p.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, p.data(), p.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << p;
  close(fd);
}

TEST_F(PipesTest, MessagesTravelWholeAndALongerOneIsReadAsMoreData) {
  Connected c;
  ASSERT_NO_FATAL_FAILURE(Connect(c));
  std::string const full(kPipeMessageSize, 'f');
  std::string const longer(kPipeMessageSize + 1, 'l');
  ASSERT_TRUE(Write(c.client, "first"));
  ASSERT_TRUE(Write(c.client, ""));  // sends nothing
  ASSERT_TRUE(Write(c.client, full));
  ASSERT_TRUE(Write(c.client, longer));
  ASSERT_TRUE(Write(c.client, "after"));

  Read r = ReadOne(c.server);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "first");
  r = ReadOne(c.server);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, full);
  r = ReadOne(c.server);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, ERROR_MORE_DATA);
  EXPECT_EQ(r.text, longer.substr(0, kPipeMessageSize));
  r = ReadOne(c.server);  // the next message is whole: the rest of the long one is gone
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "after");

  // And the other way, with FlushFileBuffers on the way.
  ASSERT_TRUE(Write(c.server, "reply"));
  EXPECT_TRUE(FlushFileBuffers(c.server));
  EXPECT_EQ(ReadOne(c.client).text, "reply");

  // A message from two pieces arrives as one, as if written joined; a piece may be empty.
  std::string const head(64, 'h'), body(kPipeMessageSize - 64, 'b');
  struct Row {
    const char* name;
    std::string head, body;
  } const rows[] = {{"header and payload", head, body}, {"no payload", head, ""}, {"no header", "", "body"}};
  for (auto const& row : rows) {
    DWORD written = kSentinel;
    ASSERT_TRUE(pipes::WritePipeGathered(c.server, row.head.data(), DWORD(row.head.size()), row.body.data(),
                                         DWORD(row.body.size()), &written))
        << row.name;
    EXPECT_EQ(written, row.head.size() + row.body.size()) << row.name;
    r = ReadOne(c.client);
    EXPECT_TRUE(r.ok) << row.name;
    EXPECT_EQ(r.text, row.head + row.body) << row.name;
  }
}

// Many messages handed over at once, far more than the pipe holds, to a reader that takes them
// slowly and a few at a time: the writer is held up mid-batch and must continue from the first
// message not taken, so every message arrives once, whole, in order and apart from the others.
TEST_F(PipesTest, ABatchOfMessagesArrivesWholeAndInOrderPastAFullPipe) {
  Connected c;
  ASSERT_NO_FATAL_FAILURE(Connect(c));
  constexpr DWORD kCount = 300;  // about 2.4 MB, many times what the pipe buffers
  std::vector<std::string> heads(kCount), bodies(kCount);
  std::vector<pipes::PipeGatheredMessage> messages(kCount);
  for (DWORD i = 0; i < kCount; ++i) {
    heads[i] = std::string(64, char('A' + i % 26)) + std::to_string(i);
    bodies[i] = std::string(kPipeMessageSize - heads[i].size() - (i % 3) * 1000, char('a' + i % 23));
    if (i == 7) bodies[i].clear();  // a message with no body
    messages[i] = {heads[i].data(), DWORD(heads[i].size()), bodies[i].data(), DWORD(bodies[i].size())};
  }
  DWORD written = kSentinel;
  bool wrote = false;
  std::thread writer([&] { wrote = pipes::WritePipeMessages(c.server, messages.data(), kCount, &written); });

  std::vector<std::string> got;
  std::vector<std::string> buffers(5, std::string(kPipeMessageSize, '\0'));
  for (DWORD round = 0; got.size() < kCount; ++round) {
    pipes::PipeReadSlot slots[5];
    DWORD const want = 1 + round % 5;
    for (DWORD i = 0; i < want; ++i) slots[i] = {buffers[i].data(), DWORD(kPipeMessageSize), kSentinel, true};
    DWORD n = 0;
    ASSERT_TRUE(pipes::ReadPipeMessages(c.client, slots, want, &n)) << GetLastError();
    ASSERT_GE(n, 1u);
    ASSERT_LE(n, want);
    for (DWORD i = 0; i < n; ++i) {
      EXPECT_FALSE(slots[i].truncated);
      got.emplace_back(buffers[i].data(), slots[i].bytes);
    }
    if (round % 16 == 0) std::this_thread::yield();  // let the writer fill the pipe again
  }
  writer.join();
  EXPECT_TRUE(wrote);
  EXPECT_EQ(written, kCount);
  ASSERT_EQ(got.size(), std::size_t{kCount});
  for (DWORD i = 0; i < kCount; ++i) ASSERT_EQ(got[i], heads[i] + bodies[i]) << "message " << i;

  // A message longer than its slot is cut and marked; the next one is whole. After the writer's
  // end, what was queued is read, then the end.
  std::string const longer(100, 'x');
  ASSERT_TRUE(Write(c.server, longer));
  ASSERT_TRUE(Write(c.server, "next"));
  ASSERT_TRUE(DisconnectNamedPipe(c.server));
  std::string small(10, '\0'), next(16, '\0');
  pipes::PipeReadSlot slots[3] = {{small.data(), 10, 0, false}, {next.data(), 16, 0, false}, {nullptr, 0, 0, false}};
  DWORD n = 0;
  ASSERT_TRUE(pipes::ReadPipeMessages(c.client, slots, 2, &n));
  ASSERT_EQ(n, 2u);
  EXPECT_TRUE(slots[0].truncated);
  EXPECT_EQ(slots[0].bytes, 10u);
  EXPECT_EQ(small, longer.substr(0, 10));
  EXPECT_FALSE(slots[1].truncated);
  EXPECT_EQ(next.substr(0, slots[1].bytes), "next");
  SetLastError(kSentinel);
  EXPECT_FALSE(pipes::ReadPipeMessages(c.client, slots, 2, &n));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  EXPECT_EQ(n, 0u);
}

TEST_F(PipesTest, TheOtherEndGoneIsBrokenPipeAndNoSignal) {
  {
    Connected c;
    ASSERT_NO_FATAL_FAILURE(Connect(c));
    ASSERT_TRUE(Write(c.server, "queued before the end"));
    ASSERT_TRUE(DisconnectNamedPipe(c.server));
    EXPECT_EQ(ReadOne(c.client).text, "queued before the end");  // what was sent stays readable
    Read r = ReadOne(c.client);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, ERROR_BROKEN_PIPE);
    r = ReadOne(c.server);
    EXPECT_EQ(r.error, ERROR_PIPE_NOT_CONNECTED);
  }
  {
    Connected c;
    ASSERT_NO_FATAL_FAILURE(Connect(c));
    CloseHandle(c.client);
    c.client = INVALID_HANDLE_VALUE;
    Read r = ReadOne(c.server);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, ERROR_BROKEN_PIPE);
    SetLastError(kSentinel);
    EXPECT_FALSE(Write(c.server, "nobody there"));  // would end the process with SIGPIPE
    EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
    SetLastError(kSentinel);
    EXPECT_FALSE(pipes::WritePipeGathered(c.server, "nobody", 6, " there", 6, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
    pipes::PipeGatheredMessage const batch[2] = {{"nobody", 6, " there", 6}, {"at", 2, " all", 4}};
    DWORD written = kSentinel;
    SetLastError(kSentinel);
    EXPECT_FALSE(pipes::WritePipeMessages(c.server, batch, 2, &written));
    EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
    EXPECT_EQ(written, 0u);
  }
}

TEST_F(PipesTest, OverlappedConnectWaitsOnTheDescriptorAndAnInstanceServesTheNextClient) {
  HANDLE server = Server(PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED);
  ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
  SetLastError(kSentinel);
  EXPECT_FALSE(ConnectNamedPipe(server));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  Read r = ReadOne(server);
  EXPECT_EQ(r.error, ERROR_PIPE_LISTENING);

  for (const char* round : {"first client", "second client"}) {
    SCOPED_TRACE(round);
    int fd = pipes::PipeWaitDescriptor(server);
    ASSERT_GE(fd, 0);
    HANDLE client = Client();
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    SetLastError(kSentinel);
    EXPECT_FALSE(ConnectNamedPipe(server));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
    ASSERT_TRUE(Write(client, round));
    p = {pipes::PipeWaitDescriptor(server), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    EXPECT_EQ(ReadOne(server).text, round);
    EXPECT_TRUE(DisconnectNamedPipe(server));
    EXPECT_EQ(ReadOne(client).error, ERROR_BROKEN_PIPE);
    CloseHandle(client);
  }
  CloseHandle(server);
}

TEST_F(PipesTest, DisconnectEndsABlockingConnect) {
  HANDLE server = Server();
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  DWORD error = 0;
  std::thread waiter([&] {
    SetLastError(kSentinel);
    EXPECT_FALSE(ConnectNamedPipe(server));
    error = GetLastError();
  });
  // Whether the waiter is already in its wait or not, the disconnect ends it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(DisconnectNamedPipe(server));
  waiter.join();
  EXPECT_EQ(error, ERROR_PIPE_NOT_CONNECTED);
  CloseHandle(server);
}

TEST_F(PipesTest, CreateRefusesNamesModesAndAHeldName) {
  HANDLE held = Server();
  ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
  HANDLE limited = Server(PIPE_ACCESS_DUPLEX, "\\\\.\\pipe\\one", 1);
  ASSERT_NE(limited, INVALID_HANDLE_VALUE) << GetLastError();
  struct Row {
    const char* what;
    std::function<HANDLE()> create;
    DWORD error;
  };
  std::string const tooLong = "\\\\.\\pipe\\" + std::string(81, 'x');
  std::vector<Row> rows = {
      {"empty name", [] { return Server(PIPE_ACCESS_DUPLEX, "\\\\.\\pipe\\"); }, ERROR_INVALID_NAME},
      {"dot dot", [] { return Server(PIPE_ACCESS_DUPLEX, "\\\\.\\pipe\\.."); }, ERROR_INVALID_NAME},
      {"slash", [] { return Server(PIPE_ACCESS_DUPLEX, "\\\\.\\pipe\\a/b"); }, ERROR_INVALID_NAME},
      {"backslash", [] { return Server(PIPE_ACCESS_DUPLEX, "\\\\.\\pipe\\a\\b"); }, ERROR_INVALID_NAME},
      {"not a pipe path", [] { return Server(PIPE_ACCESS_DUPLEX, "C:\\pipe"); }, ERROR_INVALID_NAME},
      {"over 80 bytes", [&] { return Server(PIPE_ACCESS_DUPLEX, tooLong.c_str()); }, ERROR_INVALID_NAME},
      {"byte pipe",
       [] { return CreateNamedPipe("\\\\.\\pipe\\b", PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 0, 0, 0); },
       ERROR_INVALID_PARAMETER},
      {"no access", [] { return Server(0, "\\\\.\\pipe\\c"); }, ERROR_INVALID_PARAMETER},
      {"no instances", [] { return Server(PIPE_ACCESS_DUPLEX, "\\\\.\\pipe\\d", 0); }, ERROR_INVALID_PARAMETER},
      {"first instance of a held name", [] { return Server(); }, ERROR_ACCESS_DENIED},
      {"first instance, other case",
       [] { return Server(PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, "\\\\.\\PIPE\\zelvotest"); },
       ERROR_ACCESS_DENIED},
      {"over the instance limit", [] { return Server(PIPE_ACCESS_DUPLEX, "\\\\.\\pipe\\ONE"); }, ERROR_PIPE_BUSY},
  };
  for (const Row& row : rows) {
    SetLastError(kSentinel);
    HANDLE h = row.create();
    EXPECT_EQ(h, INVALID_HANDLE_VALUE) << row.what;
    EXPECT_EQ(GetLastError(), row.error) << row.what;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  // An ordinary instance shares the held name, and the socket is every account's to reach.
  HANDLE second = Server(PIPE_ACCESS_DUPLEX);
  EXPECT_NE(second, INVALID_HANDLE_VALUE) << GetLastError();
  struct stat st{};
  ASSERT_EQ(lstat((PipeFolder() / "ZELVOTEST").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(lstat(PipeFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);

  // Once every instance is closed the name is free again and no client finds it.
  for (HANDLE h : {held, second, limited}) CloseHandle(h);
  SetLastError(kSentinel);
  EXPECT_EQ(Client(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  HANDLE again = Server();
  EXPECT_NE(again, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(again);
}

TEST_F(PipesTest, ADeadServersSocketIsReplaced) {
  HANDLE first = Server();  // makes the folder
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  CloseHandle(first);
  ASSERT_NO_FATAL_FAILURE(LeaveDeadSocket(PipeFolder() / "ZELVOTEST"));
  SetLastError(kSentinel);
  EXPECT_EQ(Client(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  Connected c;
  ASSERT_NO_FATAL_FAILURE(Connect(c));
  ASSERT_TRUE(Write(c.client, "served"));
  EXPECT_EQ(ReadOne(c.server).text, "served");
}

TEST_F(PipesTest, ALiveServerElsewhereKeepsItsName) {
  if (zelvo::test::ChildRole() == "server") {
    HANDLE h = Server();
    zelvo::test::ReportAndStay(h == INVALID_HANDLE_VALUE ? int(GetLastError()) : 0);
  }
  {
    zelvo::test::StayingChild child("server");
    ASSERT_EQ(child.reported(), 0);
    SetLastError(kSentinel);
    EXPECT_EQ(Server(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // An ordinary instance is made, as Windows allows, but no client ever reaches it here.
    HANDLE ordinary = Server(PIPE_ACCESS_DUPLEX);
    ASSERT_NE(ordinary, INVALID_HANDLE_VALUE) << GetLastError();
    SetLastError(kSentinel);
    EXPECT_FALSE(ConnectNamedPipe(ordinary));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    CloseHandle(ordinary);
    EXPECT_EQ(child.Release(), 0);
  }
  HANDLE mine = Server();
  EXPECT_NE(mine, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(mine);
}

TEST_F(PipesTest, FoldersAndSocketsNotRootsAreRefused) {
  struct Row {
    const char* what;
    std::function<void(const fs::path& pipeFolder)> plant;
  };
  std::vector<Row> rows = {
      {"pipe folder of another account", [](const fs::path& f) { ASSERT_EQ(lchown(f.c_str(), 65534, 65534), 0); }},
      {"pipe folder others may write", [](const fs::path& f) { ASSERT_EQ(chmod(f.c_str(), 0777), 0); }},
      {"pipe folder a link to root's folder",
       [](const fs::path& f) {
         fs::remove_all(f);
         fs::create_directory(f.string() + ".elsewhere");
         fs::create_directory_symlink(f.string() + ".elsewhere", f);
       }},
      {"socket of another account",
       [](const fs::path& f) {
         LeaveDeadSocket(f / "ZELVOTEST");
         ASSERT_EQ(lchown((f / "ZELVOTEST").c_str(), 65534, 65534), 0);
       }},
      {"run folder of another account",
       [](const fs::path& f) { ASSERT_EQ(lchown(f.parent_path().c_str(), 65534, 65534), 0); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(PipeFolder().string() + ".elsewhere");
    fs::remove_all(PipeFolder());
    (void)!lchown(PipeFolder().parent_path().c_str(), 0, 0);  // the last row's, when there was one
    HANDLE made = Server();
    ASSERT_NE(made, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(made);
    ASSERT_NO_FATAL_FAILURE(row.plant(PipeFolder()));
    SetLastError(kSentinel);
    HANDLE h = Server();
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    SetLastError(kSentinel);
    h = Client();
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
}

// The standard account's side: it may be a client, nothing more. Exit code 0 when every
// attempt failed as it should; the first that did not names itself by its code.
int TryAsStandardAccount(const fs::path& pipeFolder) {
  zelvo::test::DropToStandardUser();
  if (Server(PIPE_ACCESS_DUPLEX, "\\\\.\\pipe\\Planted") != INVALID_HANDLE_VALUE ||
      GetLastError() != ERROR_ACCESS_DENIED)
    return 10;
  if (Server(PIPE_ACCESS_DUPLEX) != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED) return 11;
  // Planting by hand: a socket, a folder or a link in root's folders, or the name taken away.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string const planted = (pipeFolder / "PLANTED").string();
  std::memcpy(addr.sun_path, planted.data(), planted.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return 12;
  close(fd);
  if (mkdir((pipeFolder / "FOLDER").c_str(), 0777) == 0) return 13;
  if (symlink("/tmp", (pipeFolder.parent_path() / "pipe.new").c_str()) == 0) return 14;
  if (rename((pipeFolder / "ZELVOTEST").c_str(), (pipeFolder / "TAKEN").c_str()) == 0) return 15;
  if (unlink((pipeFolder / "ZELVOTEST").c_str()) == 0) return 16;
  if (open((pipeFolder / "ZELVOTEST.lock").c_str(), O_RDONLY) >= 0) return 17;
  // A client of its own gets its own messages only.
  HANDLE h = Client();
  if (h == INVALID_HANDLE_VALUE) return 20;
  if (!Write(h, "standard")) return 21;
  Read r = ReadOne(h);
  if (!r.ok || r.text != "for the standard account") return 22;
  return 0;
}

TEST_F(PipesTest, AStandardAccountCanOnlyBeAClient) {
  if (zelvo::test::ChildRole() == "standard") std::_Exit(TryAsStandardAccount(PipeFolder()));
  Connected root;
  ASSERT_NO_FATAL_FAILURE(Connect(root));
  HANDLE second = Server(PIPE_ACCESS_DUPLEX);
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(Write(root.server, "for root only"));
  std::thread serve([&] {
    ASSERT_TRUE(ConnectNamedPipe(second)) << GetLastError();
    EXPECT_EQ(ReadOne(second).text, "standard");
    EXPECT_TRUE(Write(second, "for the standard account"));
  });
  EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "standard"), 0);
  serve.join();
  EXPECT_EQ(ReadOne(root.client).text, "for root only");
  CloseHandle(second);
}

TEST_F(PipesTest, ImpersonationTakesTheClientsIdentity) {
  constexpr unsigned kSudoMember = 1;
  if (std::string role = zelvo::test::ChildRole(); !role.empty()) {
    unsigned const uid = unsigned(std::stoul(role));
    if (uid != 0) zelvo::test::DropToHostUser(uid);
    HANDLE h = Client();
    if (h == INVALID_HANDLE_VALUE) std::_Exit(91);
    unsigned serverUid = 99;
    if (!pipes::GetPipePeerUid(h, &serverUid) || serverUid != 0) std::_Exit(94);
    if (!Write(h, "hello")) std::_Exit(92);
    std::_Exit(ReadOne(h).text == "done" ? 0 : 93);
  }
  security_detail::SetSudoMembersForTest(std::vector<unsigned>{kSudoMember});
  struct Row {
    const char* what;
    unsigned uid;
    TOKEN_ELEVATION_TYPE elevation;
    bool administrator;
  };
  const Row rows[] = {
      {"root", 0, TokenElevationTypeFull, true},
      {"a sudo member", kSudoMember, TokenElevationTypeLimited, false},
      {"a standard user", 65534, TokenElevationTypeDefault, false},
  };
  Sid const administrators = WellKnownSid(WinBuiltinAdministratorsSid);
  HANDLE server = Server();
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    int exitCode = -1;
    std::thread child([&] { exitCode = zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), std::to_string(row.uid)); });
    ASSERT_TRUE(ConnectNamedPipe(server)) << GetLastError();
    unsigned peer = 99;
    EXPECT_TRUE(pipes::GetPipePeerUid(server, &peer));
    EXPECT_EQ(peer, row.uid);
    SetLastError(kSentinel);
    EXPECT_FALSE(ImpersonateNamedPipeClient(server));  // nothing read from the client yet
    EXPECT_EQ(GetLastError(), ERROR_CANNOT_IMPERSONATE);
    EXPECT_EQ(ReadOne(server).text, "hello");
    ASSERT_TRUE(ImpersonateNamedPipeClient(server)) << GetLastError();

    std::string user;
    EXPECT_TRUE(GetUserName(&user));
    std::string expected;
    ASSERT_TRUE(LookupAccountSid("", SidOfHostUser(row.uid), &expected, nullptr, nullptr));
    EXPECT_EQ(user, expected);
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, true, &token)) << GetLastError();
    DWORD elevation = 0, length = 0;
    EXPECT_TRUE(GetTokenInformation(token, TokenElevationType, &elevation, sizeof elevation, &length));
    EXPECT_EQ(elevation, DWORD(row.elevation));
    bool member = !row.administrator;
    EXPECT_TRUE(CheckTokenMembership(nullptr, administrators, &member));
    EXPECT_EQ(member, row.administrator);
    EXPECT_TRUE(CloseHandle(token));
    ASSERT_TRUE(RevertToSelf());

    EXPECT_TRUE(Write(server, "done"));
    child.join();
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(DisconnectNamedPipe(server));
  }
  CloseHandle(server);
  security_detail::SetSudoMembersForTest(std::nullopt);
}

}  // namespace
