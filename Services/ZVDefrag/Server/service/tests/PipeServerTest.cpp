// The pipe server as clients meet it over the machine's named pipe: start and stop with their
// recorded errors, a second server process, connection ids, the stop notice, and the limits on
// connections that have not authenticated.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <grp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/kernel/Handles.h"
#include "Platform/pipes/Pipes.h"
#include "Services/ZVDefrag/Server/service/PipeServer.h"
#include "tools/testsupport/LockHolder.h"
#include "tools/testsupport/TestSupport.h"

using namespace zvdefrag;
using win::HANDLE;

namespace {

constexpr char kPipe[] = "\\\\.\\pipe\\ZelvoDefrag";

class PipeServerTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    if (getuid() != 0 && zelvo::test::ChildRole().empty()) GTEST_SKIP() << "needs root";
    SetPipeServerSettings({});
  }
  void TearDown() override {
    SetPipeServerSettings({});
    MachineTest::TearDown();
  }
};

// A client's single-part request with no payload.
std::vector<std::uint8_t> Request(std::uint64_t connectionId, std::uint64_t messageId, std::uint32_t code) {
  std::vector<std::uint8_t> m(kPipeHeaderSize, 0);
  std::memcpy(m.data(), "ZVDefrag", 8);
  win::WriteLe16(m, hdr::VersionMinor, 1);
  win::WriteLe16(m, hdr::VersionMajor, 1);
  win::WriteLe32(m, hdr::HeaderSize, kPipeHeaderSize);
  win::WriteLe64(m, hdr::ConnectionId, connectionId);
  win::WriteLe64(m, hdr::MessageId, messageId);
  win::WriteLe32(m, hdr::PartCount, 1);
  win::WriteLe32(m, hdr::PartIndex, 1);
  win::WriteLe32(m, hdr::Code, code);
  return m;
}

struct Reply {
  std::uint32_t error = 0;  // of ReadFile
  std::uint32_t code = 0, result = 0;
  std::uint64_t connectionId = 0;
};

Reply ReadReply(HANDLE pipe) {
  std::vector<std::uint8_t> buffer(win::kPipeMessageSize);
  win::DWORD got = 0;
  Reply r;
  if (!win::ReadFile(pipe, buffer.data(), win::DWORD(buffer.size()), &got)) {
    r.error = win::GetLastError();
    return r;
  }
  if (got < kPipeHeaderSize) return r;
  r.code = win::ReadLe32(buffer.data() + hdr::Code);
  r.result = win::ReadLe32(buffer.data() + hdr::Result);
  r.connectionId = win::ReadLe64(buffer.data() + hdr::ConnectionId);
  return r;
}

HANDLE Open() { return win::CreateFile(kPipe, win::GENERIC_READ | win::GENERIC_WRITE, 0, win::OPEN_EXISTING, 0); }

bool Send(HANDLE pipe, const std::vector<std::uint8_t>& bytes) {
  win::DWORD written = 0;
  return win::WriteFile(pipe, bytes.data(), win::DWORD(bytes.size()), &written);
}

// Connects and authenticates; the connection id the server gave, 0 when refused.
std::uint64_t Authenticate(HANDLE pipe) {
  if (!Send(pipe, Request(0, 1, PipeMessage_Authenticate))) return 0;
  Reply r = ReadReply(pipe);
  return r.error == 0 && r.code == PipeMessage_Authenticate && r.result == 0 ? r.connectionId : 0;
}

TEST_F(PipeServerTest, StartServeStopAndStartAgain) {
  auto server = CPipeServer::GetInstance(true);
  ASSERT_TRUE(server);
  EXPECT_EQ(CPipeServer::GetInstance(false), server);
  EXPECT_TRUE(server->Wait());  // not started: at once
  EXPECT_EQ(server->GetLastError(), win::ERROR_SERVICE_NOT_ACTIVE);

  ASSERT_TRUE(server->Start()) << server->GetLastError();
  EXPECT_EQ(server->GetState(), PipeServerState_Running);
  EXPECT_TRUE(server->Start());
  EXPECT_EQ(server->GetLastError(), win::ERROR_SERVICE_ALREADY_RUNNING);
  EXPECT_FALSE(server->Pause());
  EXPECT_EQ(server->GetLastError(), win::ERROR_INVALID_SERVICE_CONTROL);

  HANDLE a = Open(), b = Open();
  ASSERT_NE(a, win::INVALID_HANDLE_VALUE) << win::GetLastError();
  ASSERT_NE(b, win::INVALID_HANDLE_VALUE) << win::GetLastError();
  std::uint64_t const idA = Authenticate(a), idB = Authenticate(b);
  EXPECT_NE(idA, 0u);
  EXPECT_NE(idB, 0u);
  EXPECT_NE(idA, idB);
  EXPECT_EQ(server->GetInstanceCount(), 3u);  // two clients and the listening instance

  ASSERT_TRUE(server->Stop());
  EXPECT_EQ(server->GetState(), PipeServerState_Stopped);
  for (HANDLE h : {a, b}) {
    Reply notice = ReadReply(h);
    EXPECT_EQ(notice.code, PipeMessage_Disconnect);
    EXPECT_EQ(notice.result, win::ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_EQ(ReadReply(h).error, win::ERROR_BROKEN_PIPE);  // the notice is the last message
    win::CloseHandle(h);
  }
  EXPECT_TRUE(server->Stop());
  EXPECT_EQ(server->GetLastError(), win::ERROR_SERVICE_NOT_ACTIVE);
  EXPECT_TRUE(server->Wait());

  ASSERT_TRUE(server->Start()) << server->GetLastError();
  HANDLE c = Open();
  ASSERT_NE(c, win::INVALID_HANDLE_VALUE);
  EXPECT_GT(Authenticate(c), std::max(idA, idB));  // ids go on counting
  win::CloseHandle(c);
  EXPECT_TRUE(server->Stop());
}

TEST_F(PipeServerTest, ASecondServerProcessGets1056) {
  if (zelvo::test::ChildRole() == "second") {
    auto second = CPipeServer::GetInstance(true);
    bool started = second->Start();
    std::_Exit(!started && second->GetLastError() == win::ERROR_SERVICE_ALREADY_RUNNING ? 0 : 1);
  }
  auto server = CPipeServer::GetInstance(true);
  ASSERT_TRUE(server->Start()) << server->GetLastError();
  EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "second"), 0);
  // Still serving.
  HANDLE h = Open();
  ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
  EXPECT_NE(Authenticate(h), 0u);
  win::CloseHandle(h);
  EXPECT_TRUE(server->Stop());
}

TEST_F(PipeServerTest, AStandardAccountIsRefusedThenCut) {
  if (zelvo::test::ChildRole() == "standard") {
    zelvo::test::DropToStandardUser();
    HANDLE h = Open();
    if (h == win::INVALID_HANDLE_VALUE) std::_Exit(10);
    if (!Send(h, Request(0, 1, PipeMessage_Authenticate))) std::_Exit(11);
    Reply r = ReadReply(h);
    if (r.code != PipeMessage_Authenticate || r.result != win::ERROR_ACCESS_DENIED) std::_Exit(12);
    std::_Exit(ReadReply(h).error == win::ERROR_BROKEN_PIPE ? 0 : 13);
  }
  auto server = CPipeServer::GetInstance(true);
  ASSERT_TRUE(server->Start()) << server->GetLastError();
  EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "standard"), 0);
  EXPECT_TRUE(server->Stop());
}

TEST_F(PipeServerTest, ConnectionsThatDoNotAuthenticateAreLimitedAndClosed) {
  SPipeServerSettings settings;
  settings.MaxUnauthenticated = 2;
  settings.AuthenticateMilliseconds = 200;
  SetPipeServerSettings(settings);
  auto server = CPipeServer::GetInstance(true);
  ASSERT_TRUE(server->Start()) << server->GetLastError();

  HANDLE idle[3];
  for (HANDLE& h : idle) {
    h = Open();
    ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
  }
  // The third is over the limit and closed at once; the first two when their time is up. None
  // gets a message.
  for (HANDLE h : {idle[2], idle[0], idle[1]}) EXPECT_EQ(ReadReply(h).error, win::ERROR_BROKEN_PIPE);
  for (HANDLE h : idle) win::CloseHandle(h);

  // Anything but a small single-part code 1 first ends the connection without a word.
  HANDLE h = Open();
  ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
  ASSERT_TRUE(Send(h, Request(0, 1, PipeMessage_VolumeList)));
  EXPECT_EQ(ReadReply(h).error, win::ERROR_BROKEN_PIPE);
  win::CloseHandle(h);

  h = Open();
  ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
  EXPECT_NE(Authenticate(h), 0u);  // still served
  win::CloseHandle(h);
  EXPECT_TRUE(server->Stop());
}

}  // namespace
