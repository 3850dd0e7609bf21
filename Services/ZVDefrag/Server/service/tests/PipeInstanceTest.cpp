// A server connection on one instance of the machine's named pipe, read part by part as the
// listener reads it, with a real client at the other end: what the client reads back, and that
// the connection ends in end of file.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <unistd.h>

#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/kernel/Handles.h"
#include "Platform/pipes/Pipes.h"
#include "Services/ZVDefrag/Server/service/PipeDispatch.h"
#include "Services/ZVDefrag/Server/service/PipeTransport.h"
#include "Services/ZVDefrag/Server/service/tests/PipeTestSupport.h"
#include "tools/testsupport/TestSupport.h"

using namespace zvdefrag;
using namespace zvdefrag::test;

namespace {

constexpr char kPipe[] = "\\\\.\\pipe\\ZelvoDefragInstance";

class PipeInstance : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    if (getuid() != 0) GTEST_SKIP() << "only root makes pipe names";
  }
};

bool Write(win::HANDLE pipe, const Bytes& bytes) {
  win::DWORD written = 0;
  return win::WriteFile(pipe, bytes.data(), static_cast<win::DWORD>(bytes.size()), &written);
}

// One message as the client reads it: its header, or the read's error.
struct Read {
  std::uint32_t error = 0;
  Header h{};
};

Read ReadMessage(win::HANDLE pipe) {
  Bytes buffer(win::kPipeMessageSize);
  win::DWORD got = 0;
  Read r;
  if (!win::ReadFile(pipe, buffer.data(), static_cast<win::DWORD>(buffer.size()), &got)) {
    r.error = win::GetLastError();
    return r;
  }
  buffer.resize(got);
  r.h = ReadHeader(buffer);
  return r;
}

Frame Request(std::uint32_t code, std::uint64_t connectionId, std::uint64_t messageId) {
  Frame f;
  f.Code = code, f.ConnectionId = connectionId, f.MessageId = messageId;
  return f;
}

}  // namespace

TEST_F(PipeInstance, ClientsReadTheirRepliesAndNoticesThenEndOfFile) {
  struct Row {
    const char* name;
    bool authenticate;
    std::function<Bytes(std::uint64_t id)> request;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> expected;  // (code, result) after the authentication
    bool endOfFile;
  };
  const Row rows[] = {
      {"a request answered", true, [](std::uint64_t id) { return Request(3, id, 3).Encode(); }, {{3, 0}}, false},
      {"a message of 9000 bytes", true,
       [](std::uint64_t id) {
         Bytes b = Request(3, id, 3).Encode();
         b.resize(9000, 0);
         return b;
       },
       {}, true},
      {"version 1.0 after 1.1", true,
       [](std::uint64_t id) {
         Frame f = Request(3, id, 3);
         f.Minor = 0;
         return f.Encode();
       },
       {{2, win::ERROR_REVISION_MISMATCH}}, true},
      {"another connection's id", true, [](std::uint64_t id) { return Request(3, id + 100, 3).Encode(); },
       {{2, win::ERROR_INVALID_INDEX}}, true},
      {"a second code 1", true, [](std::uint64_t) { return Request(1, 0, 3).Encode(); },
       {{2, kErrorAlreadyInitialized}}, true},
      {"code 4 first", false, [](std::uint64_t) { return Request(4, 1, 1).Encode(); }, {}, true},
  };
  for (const Row& row : rows) {
    win::HANDLE server = win::CreateNamedPipe(kPipe, win::PIPE_ACCESS_DUPLEX,
                                              win::PIPE_TYPE_MESSAGE | win::PIPE_READMODE_MESSAGE | win::PIPE_WAIT, 1,
                                              8192, 8192, 0);
    ASSERT_NE(server, win::INVALID_HANDLE_VALUE) << row.name << ": " << win::GetLastError();
    win::HANDLE client = win::CreateFile(kPipe, win::GENERIC_READ | win::GENERIC_WRITE, 0, win::OPEN_EXISTING, 0);
    ASSERT_NE(client, win::INVALID_HANDLE_VALUE) << row.name;
    if (!win::ConnectNamedPipe(server)) {
      ASSERT_EQ(win::GetLastError(), win::ERROR_PIPE_CONNECTED) << row.name;
    }
    auto connection = CPipeServerInstance::Create(std::make_shared<CNamedPipeTransport>(server), NextPipeConnectionId());
    connection->SetConnected();
    // The listener's part: one read at a time, handed to the connection.
    std::thread listener([&] {
      Bytes buffer(win::kPipeMessageSize);
      for (;;) {
        win::DWORD got = 0;
        std::uint32_t error = win::ReadFile(server, buffer.data(), static_cast<win::DWORD>(buffer.size()), &got)
                                  ? 0
                                  : win::GetLastError();
        if (!connection->OnReadComplete(error, buffer.data(), error ? 0 : got)) break;
      }
    });
    std::uint64_t id = 0;
    if (row.authenticate) {
      ASSERT_TRUE(Write(client, Request(1, 0, 1).Encode())) << row.name;
      Read r = ReadMessage(client);
      ASSERT_EQ(r.error, 0u) << row.name;
      EXPECT_EQ(r.h.Code, 1u) << row.name;
      EXPECT_EQ(r.h.Result, 0u) << row.name << ": root is admitted";
      id = r.h.ConnectionId;
      EXPECT_EQ(id, connection->GetConnectionId()) << row.name;
    }
    ASSERT_TRUE(Write(client, row.request(id))) << row.name;
    for (auto [code, result] : row.expected) {
      Read r = ReadMessage(client);
      EXPECT_EQ(r.error, 0u) << row.name;
      EXPECT_EQ(r.h.Code, code) << row.name;
      EXPECT_EQ(r.h.Result, result) << row.name;
    }
    if (row.endOfFile) {
      EXPECT_EQ(ReadMessage(client).error, win::ERROR_BROKEN_PIPE) << row.name;
    }
    win::CloseHandle(client);
    listener.join();
    EXPECT_EQ(connection->GetState(), PipeInstanceState_Closed) << row.name;
  }
}
