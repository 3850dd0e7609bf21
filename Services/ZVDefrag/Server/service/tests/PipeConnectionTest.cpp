// A client's connection over an in-memory transport: what is read before authentication, the
// parts that end a connection and with which notice, reassembly, the writer's order, and the end.
#include <gtest/gtest.h>

#include <thread>

#include "Platform/core/WinError.h"
#include "Services/ZVDefrag/Server/service/PipeConnection.h"
#include "Services/ZVDefrag/Server/service/tests/PipeTestSupport.h"

using namespace zvdefrag;
using namespace zvdefrag::test;

namespace {

class Recorder final : public CPipeInstance {
 public:
  using CPipeInstance::CPipeInstance;
  void Admit() { SetAuthenticated(); }
  std::vector<std::pair<std::uint64_t, Bytes>> Dispatched() {
    std::lock_guard lock(lock_);
    return dispatched_;
  }

 protected:
  bool Dispatch(const std::shared_ptr<IPipeMessage>& m) override {
    std::lock_guard lock(lock_);
    dispatched_.emplace_back(m->GetMessageId(), Bytes(m->GetPayload(), m->GetPayload() + m->GetPartSize()));
    return true;
  }

 private:
  std::mutex lock_;
  std::vector<std::pair<std::uint64_t, Bytes>> dispatched_;
};

struct Connection {
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<Recorder> c = std::make_shared<Recorder>(transport, 1);
  int closedCalls = 0;
  explicit Connection(bool admitted = true) {
    c->OnClosed = [this] { ++closedCalls; };
    c->Start();
    c->SetConnected();
    if (admitted) c->Admit();
  }
  bool Feed(const Frame& f) {
    Bytes b = f.Encode();
    return c->OnReadComplete(0, b.data(), b.size());
  }
};

Frame Part(std::uint64_t id, std::uint32_t index, std::uint32_t count, std::uint32_t total, std::uint8_t fill) {
  Frame f;
  f.MessageId = id, f.PartIndex = index, f.PartCount = count, f.TotalSize = total;
  f.Payload.assign(8, fill);
  return f;
}

std::shared_ptr<CPipeMessage> Reply(std::uint64_t id, std::uint32_t payload = 8, std::uint64_t connection = 1) {
  return std::make_shared<CPipeMessage>(connection, id, 1, 1, PipeMessage_VolumeStatus, 0, payload, 0);
}

}  // namespace

TEST(PipeConnection, BeforeAuthenticationOnlyOneSmallCodeOneIsRead) {
  struct Row {
    const char* name;
    Frame frame;
    int cut;
  };
  Frame code4;
  code4.Code = 4;
  Frame big;
  big.Code = 1, big.Payload.assign(193, 0);
  Frame parts = Part(1, 1, 2, 16, 0);
  parts.Code = 1;
  const Row rows[] = {{"code 4 first", code4, 0}, {"code 1 of 257 bytes", big, 0}, {"code 1 in parts", parts, 0},
                      {"a stub of 10 bytes", code4, 54}};
  for (const Row& row : rows) {
    Connection k(false);
    Bytes b = row.frame.Encode();
    b.resize(b.size() - row.cut);
    EXPECT_FALSE(k.c->OnReadComplete(0, b.data(), b.size())) << row.name;
    EXPECT_TRUE(k.c->Dispatched().empty()) << row.name;
    EXPECT_EQ(k.c->GetState(), PipeInstanceState_Closed) << row.name;
    EXPECT_EQ(k.c->GetLastError(), win::ERROR_NOT_AUTHENTICATED) << row.name;
    EXPECT_TRUE(k.transport->Closed()) << row.name;
    EXPECT_TRUE(k.transport->Parts().empty()) << row.name << ": closed silently";
  }
  Connection k(false);
  Frame auth;
  auth.Code = 1, auth.ConnectionId = 0, auth.Payload.assign(192, 0);  // 256 bytes in all
  EXPECT_TRUE(k.Feed(auth));
  EXPECT_EQ(k.c->Dispatched().size(), 1u);
}

TEST(PipeConnection, BadPartsEndTheConnectionWithTheirReason) {
  struct Row {
    const char* name;
    void (*change)(Frame&);
    std::uint32_t reason;
  };
  const Row rows[] = {
      {"version 1.0 after 1.1", [](Frame& f) { f.Minor = 0; }, win::ERROR_REVISION_MISMATCH},
      {"another connection's id", [](Frame& f) { f.ConnectionId = 2; }, win::ERROR_INVALID_INDEX},
      {"bad magic", [](Frame& f) { f.Magic = 0; }, kErrorBadMagic},
      {"4 GiB claimed", [](Frame& f) { f.PartCount = 2, f.TotalSize = 0xFFFFFFFFu; }, win::ERROR_NOT_ENOUGH_MEMORY},
  };
  for (const Row& row : rows) {
    Connection k;
    ASSERT_TRUE(k.Feed(Frame{})) << row.name;
    Frame f;
    f.MessageId = 3;
    f.Payload.assign(8, 1);
    row.change(f);
    EXPECT_FALSE(k.Feed(f)) << row.name;
    ASSERT_TRUE(k.transport->WaitForParts(1)) << row.name;
    Header last = ReadHeader(k.transport->Parts().back());
    EXPECT_EQ(last.Code, PipeMessage_Disconnect) << row.name;
    EXPECT_EQ(last.Result, row.reason) << row.name;
    EXPECT_EQ(last.MessageId % 2, 0u) << row.name;
    EXPECT_EQ(k.transport->Flushes(), 1) << row.name;
    EXPECT_TRUE(k.transport->Closed()) << row.name;
    EXPECT_EQ(k.c->Dispatched().size(), 1u) << row.name;
    EXPECT_EQ(k.closedCalls, 1) << row.name;
  }
  Connection k;
  EXPECT_FALSE(k.c->OnReadComplete(234, nullptr, 0)) << "a part over 8192 bytes fails the read";
  EXPECT_TRUE(k.transport->Parts().empty()) << "a read error ends without notice";
  EXPECT_EQ(k.c->GetLastError(), 234u);
}

TEST(PipeConnection, ReassemblyDropsPartsThatDoNotBelong) {
  Connection k;
  EXPECT_TRUE(k.Feed(Part(5, 1, 3, 24, 'a')));
  EXPECT_TRUE(k.Feed(Part(5, 3, 3, 24, 'c')));
  EXPECT_EQ(k.c->GetLastError(), win::ERROR_INVALID_INDEX) << "part 3 after part 1";
  EXPECT_TRUE(k.Feed(Part(5, 2, 3, 24, 'b')));
  EXPECT_EQ(k.c->GetLastError(), win::ERROR_NOT_FOUND) << "the message was dropped";
  EXPECT_TRUE(k.c->Dispatched().empty());

  EXPECT_TRUE(k.Feed(Part(7, 1, 2, 16, 'x')));
  EXPECT_TRUE(k.Feed(Part(7, 1, 2, 16, 'y')));
  EXPECT_EQ(k.c->GetLastError(), kErrorAlreadyInitialized);
  EXPECT_TRUE(k.Feed(Part(7, 2, 2, 16, 'z')));
  auto d = k.c->Dispatched();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].second, Bytes({'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'z', 'z', 'z', 'z', 'z', 'z', 'z', 'z'}));
  EXPECT_EQ(k.c->GetState(), PipeInstanceState_Connected);

  // Its last part arrives, but the parts fall short of the size the first one claimed.
  EXPECT_TRUE(k.Feed(Part(9, 1, 2, 24, 'p')));
  EXPECT_TRUE(k.Feed(Part(9, 2, 2, 24, 'q')));
  EXPECT_EQ(k.c->GetLastError(), win::ERROR_INVALID_DATA);
  EXPECT_EQ(k.c->Dispatched().size(), 1u) << "a short message is no request";
  EXPECT_EQ(k.c->IncompleteCount(), 0u);
}

TEST(PipeConnection, IncompleteMessagesAreCappedAndExpire) {
  Connection k;
  for (std::uint64_t id = 1; id <= 9; id += 2) EXPECT_TRUE(k.Feed(Part(id, 1, 2, 16, 0)));
  EXPECT_EQ(k.c->IncompleteCount(), 4u);
  EXPECT_EQ(k.c->GetLastError(), 1816u) << "the fifth is refused";
  std::int64_t now = PipeClockSeconds();
  k.c->DropStaleIncoming(now + 28);
  EXPECT_EQ(k.c->IncompleteCount(), 4u);
  k.c->DropStaleIncoming(now + 31);
  EXPECT_EQ(k.c->IncompleteCount(), 0u);
  EXPECT_TRUE(k.Feed(Part(1, 2, 2, 16, 0)));
  EXPECT_EQ(k.c->GetLastError(), win::ERROR_NOT_FOUND) << "a late part finds nothing";
}

TEST(PipeConnection, WriterSendsLowestMessageIdFirstInParts) {
  Connection k;
  k.transport->HoldWrites();
  ASSERT_TRUE(k.c->Send(Reply(10)));
  ASSERT_TRUE(k.transport->WaitForWriteStarted());
  for (std::uint64_t id : {8, 4, 6}) ASSERT_TRUE(k.c->Send(Reply(id)));
  ASSERT_TRUE(k.c->Send(Reply(3, 16256)));
  EXPECT_FALSE(k.c->Send(Reply(4))) << "already queued";
  EXPECT_EQ(k.c->GetLastError(), win::ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(k.c->Send(Reply(12, 8, 2))) << "another connection's id";
  EXPECT_EQ(k.c->GetLastError(), win::ERROR_INVALID_PARAMETER);
  k.transport->Release();
  ASSERT_TRUE(k.transport->WaitForParts(6));
  std::vector<std::pair<std::uint64_t, std::uint32_t>> order;
  for (const Bytes& p : k.transport->Parts()) order.emplace_back(ReadHeader(p).MessageId, ReadHeader(p).PartIndex);
  EXPECT_EQ(order, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{10, 1}, {3, 1}, {3, 2}, {4, 1}, {6, 1}, {8, 1}}));
}

TEST(PipeConnection, DisconnectSendsItsNoticeLastAndOnce) {
  Connection k;
  ASSERT_TRUE(k.Feed(Frame{})) << "the first message fixes the versions the notice carries";
  ASSERT_TRUE(k.c->Send(Reply(5)));
  EXPECT_TRUE(k.c->Disconnect(true, 1072));
  EXPECT_TRUE(k.c->Disconnect(true, 50));
  auto parts = k.transport->Parts();
  ASSERT_FALSE(parts.empty());
  EXPECT_EQ(ReadHeader(parts.back()).Code, PipeMessage_Disconnect);
  EXPECT_EQ(ReadHeader(parts.back()).Result, 1072u);
  EXPECT_EQ(k.transport->Flushes(), 1) << "the writer ended within its second";
  EXPECT_EQ(k.closedCalls, 1);
  EXPECT_EQ(k.c->GetState(), PipeInstanceState_Closed);
  EXPECT_FALSE(k.c->IsAuthenticated());

  Connection stranger(false);
  Frame auth;
  auth.Code = 1;
  ASSERT_TRUE(stranger.Feed(auth));
  stranger.c->Disconnect(true, 1072);
  EXPECT_TRUE(stranger.transport->Parts().empty()) << "no notice before authentication";
}

TEST(PipeConnection, AFailedWriteEndsTheConnection) {
  Connection k;
  k.transport->writeError = 232;
  ASSERT_TRUE(k.c->Send(Reply(5)));
  for (int i = 0; i < 2000 && k.c->GetState() != PipeInstanceState_Closed; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(k.c->GetState(), PipeInstanceState_Closed);
  EXPECT_EQ(k.c->WriterResult(), 232u);
  EXPECT_TRUE(k.transport->Closed());
}

// A reply sent while its payload is still being computed: each part goes out once its bytes are
// published and not before, with the bytes written after the first parts left; a payload given
// up on ends the connection rather than leave the client waiting for parts that never come; and
// a client gone mid-reply ends the connection while the payload's writer finishes on its own.
TEST(PipeConnection, AStreamedReplyGoesOutAsItsBytesArePublished) {
  constexpr std::uint32_t kPart = kPipePartPayload, kTotal = 5 * kPart - 100;
  auto fill = [](CPipeMessage& m, std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t i = from; i < to; ++i) m.GetPayload()[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  };
  auto waitClosed = [](Connection& k) {
    for (int i = 0; i < 4000 && k.c->GetState() != PipeInstanceState_Closed; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return k.c->GetState() == PipeInstanceState_Closed;
  };

  Connection k;
  auto m = Reply(3, kTotal);
  m->HoldBack(0);
  ASSERT_TRUE(k.c->Send(m));
  fill(*m, 0, 2 * kPart);
  m->Publish(2 * kPart);
  ASSERT_TRUE(k.transport->WaitForParts(2));
  EXPECT_EQ(k.transport->Parts().size(), 2u) << "the third part's bytes are not published yet";
  fill(*m, 2 * kPart, kTotal);
  m->Publish(kTotal);
  ASSERT_TRUE(k.transport->WaitForParts(5));
  Bytes joined;
  for (const Bytes& p : k.transport->Parts()) {
    EXPECT_EQ(ReadHeader(p).MessageId, 3u);
    joined.insert(joined.end(), p.begin() + 64, p.end());
  }
  auto expected = Reply(1, kTotal);
  fill(*expected, 0, kTotal);
  EXPECT_EQ(joined, Bytes(expected->GetPayload(), expected->GetPayload() + kTotal));
  EXPECT_EQ(k.c->GetState(), PipeInstanceState_Connected);

  Connection given;
  auto a = Reply(5, kTotal);
  a->HoldBack(0);
  ASSERT_TRUE(given.c->Send(a));
  a->Publish(kPart);
  ASSERT_TRUE(given.transport->WaitForParts(1));
  a->Abandon();
  EXPECT_TRUE(waitClosed(given)) << "the client reads the end of the pipe instead of waiting";
  EXPECT_EQ(given.transport->Parts().size(), 1u);
  EXPECT_TRUE(given.transport->Closed());

  Connection gone;
  auto r = Reply(7, kTotal);
  r->HoldBack(0);
  gone.transport->HoldWrites();
  ASSERT_TRUE(gone.c->Send(r));
  r->Publish(kPart);
  ASSERT_TRUE(gone.transport->WaitForWriteStarted());
  gone.transport->FailWrites(232);
  gone.transport->Release();
  EXPECT_TRUE(waitClosed(gone));
  EXPECT_EQ(gone.c->WriterResult(), 232u);
  fill(*r, kPart, kTotal);
  r->Publish(kTotal);  // nobody reads it any more: no wait, no fault
  r.reset();
}
