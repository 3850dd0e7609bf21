// The server's connection over an in-memory transport and the machine's volumes (each volume
// on the engine tests' own engine): authentication, the dispatcher's refusals, and the volume,
// volume list and cluster map messages with their fields at their offsets.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/security/Accounts.h"
#include "Platform/security/SecurityInternal.h"
#include "Platform/storage/Storage.h"
#include "Platform/storage/tests/ImageTools.h"
#include "Services/ZVDefrag/Server/engine/tests/TestBackend.h"
#include "Services/ZVDefrag/Server/service/PipeDispatch.h"
#include "Services/ZVDefrag/Server/service/tests/PipeTestSupport.h"

namespace fs = std::filesystem;
using namespace zvdefrag;
using namespace zvdefrag::test;
using namespace zelvo::test;
using namespace std::chrono_literals;

namespace {

constexpr unsigned kNobody = 65534;

// A volume request's payload: header of `headerSize` bytes (fields set by `fields`), the name at
// `nameOffset` (the header's end unless given), padded to 8.
Bytes VolumePayload(std::uint32_t headerSize, const std::string& name, const std::function<void(Bytes&)>& fields = {},
                    std::int64_t nameOffset = -1) {
  Bytes utf16 = win::Utf8ToUtf16LEBytes(name);
  std::uint32_t at = nameOffset < 0 ? headerSize : static_cast<std::uint32_t>(nameOffset);
  Bytes p(std::max<std::size_t>(headerSize, at + utf16.size()), 0);
  std::copy(utf16.begin(), utf16.end(), p.begin() + at);
  p.resize((p.size() + 7) / 8 * 8, 0);
  Set32(p, 0, headerSize);
  Set32(p, 8, static_cast<std::uint32_t>(utf16.size() / 2));
  Set32(p, 12, at);
  if (fields) fields(p);
  return p;
}

std::string NameAt(const Bytes& payload, std::size_t at, std::size_t units) {
  if (at + 2 * units > payload.size()) return "<out of range>";
  return win::Utf16LEBytesToUtf8(payload.data() + at, 2 * units).value_or("<bad>");
}

bool Eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

struct Reply {
  Header h;
  Bytes payload;
};

struct PipeDispatch : ::testing::Test {
  MachineScope machine;
  TestEngines engines;
  std::shared_ptr<IVolumeList> list;  // held for the test, as the server holds it
  std::string usb;
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<CPipeServerInstance> c;
  std::uint64_t nextId = 1;

  void SetUp() override {
    ASSERT_TRUE(win::EnsureVolumeTable());
    fs::path img = machine.path() / "usb.img";
    ASSERT_TRUE(MakeFatImage(img, 12, 2u << 20, "USBLABEL", {{"a.bin", std::string(30000, 'a')}, {"b.txt", "b"}}));
    win::VolumeEntry e;
    e.source = img.string();
    e.driveLetter = 'U';
    e.driveType = win::DRIVE_REMOVABLE;
    ASSERT_TRUE(win::AddVolume(e, &usb));
    list = CVolumeList::GetInstance();
    c = CPipeServerInstance::Create(transport, NextPipeConnectionId());
    c->SetConnected();
  }
  void TearDown() override {
    if (c) c->Disconnect(false, 0);
  }

  bool Feed(const Frame& f) {
    Bytes b = f.Encode();
    return c->OnReadComplete(0, b.data(), b.size());
  }
  // Sends a request and gives its whole reply (joined from its parts), passing over event notices;
  // a disconnect notice stands for the reply.
  Reply Request(std::uint32_t code, Bytes payload = {}, std::uint32_t param = 0, std::uint16_t minor = 1) {
    Frame f;
    f.Code = code, f.Param = param, f.Minor = minor, f.ConnectionId = c->GetConnectionId(), f.MessageId = nextId += 2;
    f.Payload = std::move(payload);
    std::size_t before = transport->Parts().size();
    Feed(f);
    Reply r{};
    std::vector<Bytes> mine;
    Eventually([&] {
      mine.clear();
      auto parts = transport->Parts();
      for (std::size_t i = before; i < parts.size(); ++i) {
        Header h = ReadHeader(parts[i]);
        if (h.MessageId == f.MessageId || h.Code == PipeMessage_Disconnect) mine.push_back(parts[i]);
      }
      return !mine.empty() && mine.size() >= ReadHeader(mine[0]).PartCount;
    });
    if (mine.empty()) return r;
    r.h = ReadHeader(mine[0]);
    for (const Bytes& part : mine) r.payload.insert(r.payload.end(), part.begin() + 64, part.end());
    EXPECT_EQ(r.payload.size(), r.h.TotalSize);
    return r;
  }
  Reply Authenticate() {
    Frame f;
    f.Code = 1, f.ConnectionId = 0, f.MessageId = 1;
    std::size_t before = transport->Parts().size();
    Feed(f);
    Reply r{};
    if (transport->WaitForParts(before + 1)) r.h = ReadHeader(transport->Parts()[before]);
    return r;
  }
  std::shared_ptr<IVolume> Usb() { return list->FindVolume(usb); }
  CTestBackend& UsbEngine() { return dynamic_cast<CTestBackend&>(dynamic_cast<CVolume&>(*Usb()).Engine()); }
  // A code-12 request's payload.
  Bytes Blocks(std::uint64_t first, std::uint32_t perBlock, std::uint32_t count) {
    return VolumePayload(40, usb, [=](Bytes& p) {
      win::WriteLe64(p, 16, first);
      Set32(p, 24, perBlock), Set32(p, 28, 8), Set32(p, 32, count);
    });
  }
  void OpenUsb() {
    ASSERT_TRUE(Usb()->SetTargetState(BackendState_Opened));
    ASSERT_TRUE(Eventually([&] { return Usb()->GetState() == BackendState_Opened; }));
  }
};

}  // namespace

TEST_F(PipeDispatch, AuthenticationAdmitsAdministratorsAndFailsClosed) {
  constexpr unsigned kSudoMember = 1;
  win::security_detail::SetSudoMembersForTest(std::vector<unsigned>{kSudoMember});
  struct Row {
    const char* name;
    unsigned uid;
    bool refuse;
    std::uint32_t writeError;  // the reply's write fails with it
    std::uint32_t result;
    bool administrator, limited;
  };
  const Row rows[] = {{"root", 0, false, 0, 0, true, false},
                      {"a sudo member, limited", kSudoMember, false, 0, 0, false, true},
                      {"a standard user", kNobody, false, 0, 5, false, false},
                      {"no impersonation", 0, true, 0, 5, false, false},
                      {"root whose reply fails", 0, false, win::ERROR_NO_DATA, 0, true, false}};
  for (const Row& row : rows) {
    transport = std::make_shared<FakeTransport>();
    transport->clientUid = row.uid;
    transport->refuseImpersonation = row.refuse;
    transport->writeError = row.writeError;
    c = CPipeServerInstance::Create(transport, NextPipeConnectionId());
    c->SetConnected();
    if (row.writeError != 0) {
      Frame f;
      f.Code = 1, f.ConnectionId = 0, f.MessageId = 1;
      Feed(f);
      EXPECT_TRUE(Eventually([&] { return c->GetState() == PipeInstanceState_Closed; })) << row.name;
      EXPECT_TRUE(transport->Closed()) << row.name;
      EXPECT_FALSE(c->IsAuthenticated()) << row.name << ": a reply that was not sent admits nobody";
      EXPECT_EQ(c->GetLastError(), row.writeError) << row.name;
      continue;
    }
    Reply r = Authenticate();
    EXPECT_EQ(r.h.Code, 1u) << row.name;
    EXPECT_EQ(r.h.Result, row.result) << row.name;
    EXPECT_EQ(r.h.ConnectionId, c->GetConnectionId()) << row.name << ": the reply gives the connection's id";
    EXPECT_EQ(r.h.MessageId, 1u) << row.name;
    EXPECT_EQ(c->IsAuthenticated(), row.result == 0) << row.name;
    EXPECT_EQ(c->IsAdministrator(), row.administrator) << row.name;
    EXPECT_EQ(c->IsLimitedElevation(), row.limited) << row.name;
    if (row.result != 0) {
      EXPECT_TRUE(Eventually([&] { return transport->Closed(); })) << row.name;
      EXPECT_EQ(transport->Parts().size(), 1u) << row.name << ": one reply, then end of file";
    } else if (row.uid == 0) {
      EXPECT_EQ(c->GetUserName(), "SYSTEM") << row.name;
    }
    std::string self;
    ASSERT_TRUE(win::GetUserName(&self));
    EXPECT_EQ(self, "SYSTEM") << row.name << ": the listener is itself again";
  }
  win::security_detail::SetSudoMembersForTest(std::nullopt);
}

// The identity check opens the client's token each time; every handle it opens is closed again.
TEST_F(PipeDispatch, AuthenticationsLeaveNoTokenHandleOpen) {
  std::size_t const before = win::security_detail::OpenTokenHandleCount();
  for (int i = 0; i < 1000; ++i) {
    transport = std::make_shared<FakeTransport>();
    transport->clientUid = i % 2 == 0 ? 0 : kNobody;
    c = CPipeServerInstance::Create(transport, NextPipeConnectionId());
    c->SetConnected();
    ASSERT_EQ(Authenticate().h.Result, i % 2 == 0 ? 0u : 5u) << i;
    c->Disconnect(false, 0);
  }
  EXPECT_EQ(win::security_detail::OpenTokenHandleCount(), before);
}

TEST_F(PipeDispatch, RefusalsEndTheConnection) {
  struct Row {
    const char* name;
    bool authenticate;
    std::uint32_t code;
    std::int64_t notice;  // Result of the disconnect notice, -1: none
  };
  const Row rows[] = {{"code 4 before code 1", false, 4, -1},
                      {"a second code 1", true, 1, kErrorAlreadyInitialized},
                      {"code 15 from a client", true, 15, win::ERROR_NOT_SUPPORTED},
                      {"code 2 from the client", true, 2, -1}};
  for (const Row& row : rows) {
    transport = std::make_shared<FakeTransport>();
    c = CPipeServerInstance::Create(transport, NextPipeConnectionId());
    c->SetConnected();
    std::size_t before = 0;
    if (row.authenticate) {
      ASSERT_EQ(Authenticate().h.Result, 0u) << row.name;
      before = 1;
    }
    Frame f;
    f.Code = row.code, f.ConnectionId = c->GetConnectionId(), f.MessageId = 3;
    EXPECT_FALSE(Feed(f)) << row.name;
    EXPECT_TRUE(transport->Closed()) << row.name;
    auto parts = transport->Parts();
    if (row.notice < 0) {
      EXPECT_EQ(parts.size(), before) << row.name << ": no reply, no notice";
    } else {
      ASSERT_EQ(parts.size(), before + 1) << row.name;
      EXPECT_EQ(ReadHeader(parts.back()).Code, PipeMessage_Disconnect) << row.name;
      EXPECT_EQ(ReadHeader(parts.back()).Result, static_cast<std::uint32_t>(row.notice)) << row.name;
    }
  }
}

TEST_F(PipeDispatch, RescanEchoesTheRequest) {
  ASSERT_EQ(Authenticate().h.Result, 0u);
  Reply r = Request(PipeMessage_RescanVolumes, {}, 77);
  EXPECT_EQ(r.h.Code, 3u);
  EXPECT_EQ(r.h.Param, 77u);
  EXPECT_EQ(r.h.MessageId, nextId);
  EXPECT_EQ(r.h.Result, 0u);
  EXPECT_TRUE(r.payload.empty());
}

TEST_F(PipeDispatch, VolumeMessagesAnswerAtTheirOffsets) {
  ASSERT_EQ(Authenticate().h.Result, 0u);
  const std::string unknown = "\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\";
  struct Row {
    const char* name;
    std::uint32_t code;
    std::function<Bytes()> payload;
    std::uint32_t result;
    std::int64_t headerSize;  // -1: a plain reply
    std::vector<std::pair<std::size_t, std::uint64_t>> fields;  // offset (u32 unless marked 64 by +1000)
  };
  auto status = [&](std::uint32_t state, std::uint32_t target, const std::string& n) {
    return [=] { return VolumePayload(24, n, [=](Bytes& p) { Set32(p, 16, state), Set32(p, 20, target); }); };
  };
  auto events = [&](std::uint32_t values, std::uint32_t mask) {
    return [=, this] { return VolumePayload(24, usb, [=](Bytes& p) { Set32(p, 16, values), Set32(p, 20, mask); }); };
  };
  const Row rows[] = {
      {"5 refresh", 5, [&] { return VolumePayload(16, usb); }, 0, 16, {{12, 16}}},
      {"5 unknown name", 5, [&] { return VolumePayload(16, unknown); }, 1413, 16, {}},
      {"5 name inside the header", 5, [&] { return VolumePayload(16, usb, {}, 8); }, 87, -1, {}},
      {"5 name one byte past the payload",
       5,
       [&] {
         Bytes p = VolumePayload(16, usb);
         Set32(p, 8, static_cast<std::uint32_t>((p.size() - 16) / 2 + 1));
         return p;
       },
       87,
       -1,
       {}},
      {"5 short header", 5, [&] { return Bytes(12, 0); }, 87, -1, {}},
      {"10 empty name", 10, [&] { return VolumePayload(16, usb, {}, 8); }, 1413, -1, {}},
      {"8 with State 1", 8, status(1, 0, usb), 87, -1, {}},
      {"9 target 3", 9, status(0, 3, usb), 87, 16, {}},
      {"9 target 0", 9, status(0, 0, usb), 0, 24, {{16, 0}, {20, 0}}},
      {"8 unknown", 8, status(0, 0, unknown), 1413, 16, {}},
      {"10 progress", 10, [&] { return VolumePayload(16, usb); }, 0, 32, {{1016, 0}}},
      {"11 statistics", 11, [&] { return VolumePayload(16, usb); }, 0, 144, {{1016, 4096}}},
      {"11 unknown", 11, [&] { return VolumePayload(16, unknown); }, 1413, -1, {}},
      {"14 status on, progress off", 14, events(1, 3), 0, 24, {{16, 1}, {20, 7}}},
      {"13 reads it back", 13, events(0, 0), 0, 24, {{16, 1}, {20, 7}}},
      {"14 mask 8", 14, events(1, 8), 87, -1, {}},
      {"13 unknown", 13, [&] { return VolumePayload(24, unknown); }, 1413, 16, {}},
  };
  for (const Row& row : rows) {
    Reply r = Request(row.code, row.payload());
    EXPECT_EQ(r.h.Code, row.code) << row.name;
    EXPECT_EQ(r.h.Result, row.result) << row.name;
    if (row.headerSize < 0) {
      EXPECT_TRUE(r.payload.empty()) << row.name << ": a plain reply";
      continue;
    }
    ASSERT_GE(r.payload.size(), static_cast<std::size_t>(row.headerSize)) << row.name;
    EXPECT_EQ(r.payload.size() % 8, 0u) << row.name;
    EXPECT_EQ(At32(r.payload, 0), row.headerSize) << row.name;
    EXPECT_EQ(At32(r.payload, 12), row.headerSize) << row.name << ": the name follows the header";
    std::string echoed = NameAt(r.payload, At32(r.payload, 12), At32(r.payload, 8));
    EXPECT_TRUE(echoed == usb || echoed == unknown) << row.name << ": " << echoed;
    for (auto [at, value] : row.fields) {
      if (at >= 1000)
        EXPECT_EQ(At64(r.payload, at - 1000), value) << row.name << " at " << at - 1000;
      else
        EXPECT_EQ(At32(r.payload, at), value) << row.name << " at " << at;
    }
  }
  EXPECT_EQ(Usb()->GetEventMask(c->GetConnectionId(), nullptr), 1u);
  // "9 target 0" queued a reset, which sets the range (1 for the test engine's instant step) on the
  // engine's own thread whenever it runs; once it has, nothing else moves the range, so the reply
  // and the engine are read from the same state.
  ASSERT_TRUE(Eventually([&] { return Usb()->GetProgressRange() == 1; })) << "the reset did not run";
  Reply progress = Request(10, VolumePayload(16, usb));
  EXPECT_EQ(At64(progress.payload, 24), Usb()->GetProgressRange()) << "Range is the engine's";
  EXPECT_EQ(At64(progress.payload, 16), Usb()->GetProgressPos()) << "Position is the engine's";
}

TEST_F(PipeDispatch, StatusNoticesFollowATargetAndStopWithTheConnection) {
  ASSERT_EQ(Authenticate().h.Result, 0u);
  Reply s = Request(14, VolumePayload(24, usb, [](Bytes& p) { Set32(p, 16, 1), Set32(p, 20, 1); }));
  ASSERT_EQ(s.h.Result, 0u);
  Reply r = Request(9, VolumePayload(24, usb, [](Bytes& p) { Set32(p, 20, 6); }));
  ASSERT_EQ(r.h.Result, 0u);
  EXPECT_EQ(At32(r.payload, 20), 6u) << "code 9 answers the requested target";
  ASSERT_TRUE(Eventually([&] { return Usb()->GetState() == BackendState_Optimized; }));
  std::vector<std::uint32_t> states;
  ASSERT_TRUE(Eventually([&] {
    states.clear();
    for (const Bytes& p : transport->Parts()) {
      Header h = ReadHeader(p);
      if (h.Code != PipeMessage_VolumeEvent) continue;
      EXPECT_EQ(h.Param, 8u);
      EXPECT_EQ(h.MessageId % 2, 0u);
      Bytes payload(p.begin() + 64, p.end());
      EXPECT_EQ(NameAt(payload, At32(payload, 12), At32(payload, 8)), usb);
      states.push_back(At32(payload, 16));
    }
    return !states.empty() && states.back() == BackendState_Optimized;
  }));
  c->Disconnect(false, 0);
  EXPECT_EQ(Usb()->GetEventMask(c->GetConnectionId(), nullptr), 0u) << "Disconnect takes the subscriptions";
}

TEST_F(PipeDispatch, VolumeListAndInformationLayouts) {
  ASSERT_EQ(Authenticate().h.Result, 0u);
  Reply l = Request(4);
  ASSERT_EQ(l.h.Result, 0u);
  std::uint32_t count = At32(l.payload, 8);
  ASSERT_EQ(count, list->GetCount());
  EXPECT_EQ(At32(l.payload, 0), 16u);
  EXPECT_EQ(At32(l.payload, 12), 16u);
  std::uint32_t expectedAt = 16 + 8 * count;
  bool sawUsb = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t length = At32(l.payload, 16 + 8 * i), at = At32(l.payload, 20 + 8 * i);
    EXPECT_EQ(at, expectedAt) << "name " << i << " follows the one before";
    expectedAt += 2 * length;
    sawUsb |= NameAt(l.payload, at, length) == usb;
  }
  EXPECT_TRUE(sawUsb);
  EXPECT_EQ(l.payload.size(), (expectedAt + 7) / 8 * 8);

  Reply i = Request(6, VolumePayload(16, usb));
  ASSERT_EQ(i.h.Result, 0u);
  const Bytes& p = i.payload;
  EXPECT_EQ(At32(p, 0), 128u);
  EXPECT_EQ(At32(p, 12), 128u);
  EXPECT_EQ(NameAt(p, 128, At32(p, 8)), usb);
  EXPECT_EQ(At32(p, 16), 1u) << "valid";
  std::uint32_t mountAt = At32(p, 60), pathAt = At32(p, 68);
  EXPECT_EQ(mountAt, (128 + 2 * At32(p, 8) + 3) / 4 * 4);
  EXPECT_EQ(pathAt % 4, 0u);
  ASSERT_EQ(At32(p, 64), 1u) << "one path name";
  EXPECT_EQ(NameAt(p, At32(p, pathAt + 4), At32(p, pathAt)), "U:\\");
  EXPECT_EQ(NameAt(p, At32(p, 84), At32(p, 80)), "USBLABEL");
  EXPECT_EQ(At32(p, 100), At32(p, 84) + 2 * At32(p, 80)) << "the file-system name follows the label";
  EXPECT_EQ(NameAt(p, At32(p, 100), At32(p, 96)), "FAT");
  EXPECT_EQ(At64(p, 104), list->FindVolumeInfo(usb)->GetTotalBytes());
  EXPECT_EQ(p.size() % 8, 0u);

  Reply unknown = Request(6, VolumePayload(16, "\\\\?\\Volume{x}\\"));
  EXPECT_EQ(unknown.h.Result, 1413u);
}

TEST_F(PipeDispatch, BlockInfoRunsAreCheckedBeforeAnythingIsAllocated) {
  ASSERT_EQ(Authenticate().h.Result, 0u);
  auto blocks = [&](std::uint64_t first, std::uint32_t perBlock, std::uint32_t infoSize, std::uint32_t count) {
    return VolumePayload(40, usb, [=](Bytes& p) {
      win::WriteLe64(p, 16, first);
      Set32(p, 24, perBlock), Set32(p, 28, infoSize), Set32(p, 32, count);
    });
  };
  EXPECT_EQ(Request(12, blocks(0, 4, 8, 2)).h.Result, win::ERROR_INVALID_STATE) << "before the volume is opened";
  OpenUsb();
  // The test engine's volume has 40 clusters.
  struct Row {
    const char* name;
    Bytes payload;
    std::uint32_t result;
  };
  const Row rows[] = {
      {"info size 16", blocks(0, 4, 16, 2), 87},
      {"no clusters per block", blocks(0, 0, 8, 2), 87},
      {"a whole block past the end", blocks(0, 8, 8, 6), 87},
      {"4 G blocks claimed", blocks(0, 1, 8, 0xFFFFFFFFu), 87},
      {"first block wraps", blocks(UINT64_MAX / 2, 4, 8, 1), 87},
      {"a short last block", blocks(0, 16, 8, 3), 0},
  };
  for (const Row& row : rows) EXPECT_EQ(Request(12, row.payload).h.Result, row.result) << row.name;
  Reply r = Request(12, blocks(1, 4, 8, 3));
  ASSERT_EQ(r.h.Result, 0u);
  std::uint32_t nameUnits = At32(r.payload, 8);
  EXPECT_EQ(At32(r.payload, 12), 40u);
  EXPECT_EQ(At64(r.payload, 16), 1u);
  EXPECT_EQ(At32(r.payload, 24), 4u);
  EXPECT_EQ(At32(r.payload, 28), 8u);
  EXPECT_EQ(At32(r.payload, 32), 3u);
  EXPECT_EQ(At32(r.payload, 36), 40 + 2 * nameUnits) << "not rounded";
  EXPECT_EQ(r.payload.size(), (40 + 2 * nameUnits + 24 + 7) / 8 * 8);

  auto ranges = [&](std::vector<std::array<std::uint32_t, 4>> table, std::uint32_t count, std::int64_t offset = -1) {
    Bytes p = VolumePayload(40, usb, [&](Bytes& q) { Set32(q, 20, 4), Set32(q, 24, 16), Set32(q, 28, 8), Set32(q, 32, count); });
    Set32(p, 36, offset < 0 ? static_cast<std::uint32_t>(p.size()) : static_cast<std::uint32_t>(offset));
    for (const auto& e : table)
      for (std::uint32_t v : e) win::AppendLe32(p, v);
    return p;
  };
  const Row exRows[] = {
      {"17 with InfoCount 1", ranges({{0, 1, 1, 0}}, 1), 87},
      {"17 table past the payload", ranges({{0, 1, 0, 0}}, 2), 87},
      {"17 no ranges", ranges({}, 0), 87},
      {"17 a run past the end", ranges({{0, 1, 0, 0}, {20, 1, 0, 0}}, 2), 87},
  };
  for (const Row& row : exRows) EXPECT_EQ(Request(17, row.payload).h.Result, row.result) << row.name;
  Reply old = Request(17, ranges({{0, 1, 0, 0}}, 1), 0, 0);
  EXPECT_EQ(old.h.Code, PipeMessage_Disconnect) << "code 17 needs version 1.1";
  EXPECT_EQ(old.h.Result, win::ERROR_INVALID_DATATYPE);
  c = nullptr;  // the 1.0 request ended that connection
  transport = std::make_shared<FakeTransport>();
  c = CPipeServerInstance::Create(transport, NextPipeConnectionId());
  c->SetConnected();
  ASSERT_EQ(Authenticate().h.Result, 0u);
  Reply ex = Request(17, ranges({{2, 2, 0, 0}, {0, 1, 0, 0}}, 2));
  ASSERT_EQ(ex.h.Result, 0u);
  std::uint32_t rangeAt = At32(ex.payload, 36);
  EXPECT_EQ(rangeAt, (40 + 2 * At32(ex.payload, 8) + 3) / 4 * 4);
  EXPECT_EQ(At32(ex.payload, 32), 2u);
  EXPECT_EQ(At32(ex.payload, rangeAt + 0), 2u) << "request order";
  EXPECT_EQ(At32(ex.payload, rangeAt + 8), 2u) << "InfoCount";
  EXPECT_EQ(At32(ex.payload, rangeAt + 12), rangeAt + 32);
  EXPECT_EQ(At32(ex.payload, rangeAt + 16 + 12), rangeAt + 32 + 16) << "the second run's infos follow the first's";

  Bytes modified = VolumePayload(40, usb, [](Bytes& q) { Set32(q, 20, 4), Set32(q, 24, 16), Set32(q, 28, 8), Set32(q, 32, 1); });
  EXPECT_EQ(Request(18, modified).h.Result, 87u) << "code 18 takes no ranges";
  Set32(modified, 32, 0);
  Reply none = Request(18, modified);
  EXPECT_EQ(none.h.Result, 0u);
  EXPECT_EQ(At32(none.payload, 32), 0u) << "nothing modified yet";
  Reply first = Request(16, VolumePayload(16, usb));
  Reply second = Request(16, VolumePayload(16, usb));
  EXPECT_EQ(At32(second.payload, 24), 0u) << "nothing new the second time";
  EXPECT_EQ(At32(first.payload, 20), 16u);
  EXPECT_EQ(At32(first.payload, 28) % 8, 0u);
}

TEST(PipeBlockRanges, ModifiedExtentsJoinIntoRuns) {
  struct Row {
    const char* name;
    std::vector<SClusterExtent> extents;
    std::uint32_t perBlock;
    bool ok;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> runs;
  };
  const Row rows[] = {
      {"overlapping", {{0, 10}, {3, 2}}, 4, true, {{0, 3}}},
      {"meeting", {{0, 8}, {8, 12}}, 4, true, {{0, 5}}},
      {"a gap", {{0, 8}, {12, 4}}, 4, true, {{0, 2}, {3, 1}}},
      {"unordered", {{40, 1}, {0, 1}}, 4, true, {{0, 1}, {10, 1}}},
      {"empty extents", {{5, 0}}, 4, true, {}},
      {"a block beyond 32 bits", {{std::uint64_t{1} << 34, 1}}, 1, false, {}},
  };
  for (const Row& row : rows) {
    std::vector<SBlockRun> runs;
    EXPECT_EQ(JoinBlockRanges(row.extents, row.perBlock, runs), row.ok) << row.name;
    if (!row.ok) continue;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> got;
    for (const SBlockRun& r : runs) got.emplace_back(r.First, r.Count);
    EXPECT_EQ(got, row.runs) << row.name;
  }
}

TEST_F(PipeDispatch, ClusterBitmapOpensOnlyListedVolumes) {
  ASSERT_EQ(Authenticate().h.Result, 0u);
  for (const char* name : {"C:\\", "\\\\.\\U:", "\\\\server\\share\\", "/etc/passwd"}) {
    Reply r = Request(7, VolumePayload(16, name));
    EXPECT_EQ(r.h.Result, 1413u) << name;
    EXPECT_TRUE(r.payload.empty()) << name;
  }
  Reply r = Request(7, VolumePayload(16, usb));
  ASSERT_EQ(r.h.Result, 0u);
  const Bytes& p = r.payload;
  std::uint64_t clusters = At64(p, 16);
  std::uint32_t bytes = At32(p, 24), at = At32(p, 28);
  ASSERT_GT(clusters, 64u);
  EXPECT_EQ(bytes, (clusters - 1) / 8 + 1);
  EXPECT_EQ(at % 8, 0u);
  EXPECT_EQ(at, (32 + 2 * At32(p, 8) + 7) / 8 * 8 + 16);
  EXPECT_EQ(At64(p, at - 16), 0u) << "starting cluster";
  EXPECT_EQ(At64(p, at - 8), clusters);
  EXPECT_EQ(p.size(), (at + bytes + 7) / 8 * 8);
  // The machine's own answer for the same volume.
  win::HANDLE h = win::CreateFile(usb.substr(0, usb.size() - 1), win::GENERIC_READ, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
                                  win::OPEN_EXISTING, 0);
  ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
  Bytes direct(16 + bytes);
  std::uint8_t start[8] = {};
  win::DWORD got = 0;
  ASSERT_TRUE(win::DeviceIoControl(h, win::FSCTL_GET_VOLUME_BITMAP, start, 8, direct.data(),
                                   static_cast<win::DWORD>(direct.size()), &got));
  win::CloseVolumeHandle(h);
  EXPECT_TRUE(std::equal(direct.begin() + 16, direct.end(), p.begin() + at));
  // And fsck.fat's count of the clusters in use.
  ToolFacts facts = FsckFatFacts(machine.path() / "usb.img");
  EXPECT_EQ(clusters, facts.clusters);
  std::uint64_t used = 0;
  for (std::uint64_t i = 0; i < clusters; ++i) used += (p[at + i / 8] >> (i % 8)) & 1;
  EXPECT_EQ(used, facts.clusters - facts.freeClusters);
  EXPECT_GT(used, 0u);
}

TEST_F(PipeDispatch, DisconnectDropsTheCursorInTheModifiedExtentLog) {
  ASSERT_EQ(Authenticate().h.Result, 0u);
  OpenUsb();
  ASSERT_EQ(Request(16, VolumePayload(16, usb)).h.Result, 0u) << "the connection now has a cursor";
  ASSERT_TRUE(Usb()->SetTargetState(BackendState_Optimized));
  ASSERT_TRUE(Eventually([&] { return Usb()->GetState() == BackendState_Optimized; }));
  auto* volume = dynamic_cast<CVolume*>(Usb().get());
  ASSERT_NE(volume, nullptr);
  std::vector<SClusterExtent> out;
  ASSERT_TRUE(volume->GetModifiedClusters(999, out));
  ASSERT_FALSE(out.empty()) << "the optimize touched the volume";
  EXPECT_GT(volume->ModifiedLogSize(), 0u) << "kept for the connection that has not fetched it";
  c->Disconnect(false, 0);
  ASSERT_TRUE(volume->GetModifiedClusters(999, out));
  EXPECT_EQ(volume->ModifiedLogSize(), 0u) << "nothing is kept for a connection that has gone";
}

// Code 12's parts go out while the map is being computed: whatever the cut into parts, the reply
// carries the very infos the engine gives for the range computed whole, on a map whose owners of
// every kind cross part boundaries and leave a gap of many parts.
TEST_F(PipeDispatch, StreamedBlockInfosEqualTheRangeComputedWhole) {
  constexpr std::uint64_t kClusters = 300000;
  engines.For(usb)->clusters = kClusters;
  ASSERT_EQ(Authenticate().h.Result, 0u);
  OpenUsb();
  CTestBackend& engine = UsbEngine();
  SFileRecord* fragmented = engine.AddRecord("fragmented");
  fragmented->Fragmented = true;
  SFileRecord* dir = engine.AddRecord("dir", kFileAttributeDirectory);
  SFileRecord* fixed = engine.AddRecord("fixed");
  fixed->Unmovable = true;
  SFileRecord* plain = engine.AddRecord("plain");
  CClusterExtentMap& map = engine.ClusterExtents();
  SFileRecord* const owners[] = {fragmented, dir, fixed, nullptr};
  for (std::uint64_t c = 0; c < 120000; c += 997) ASSERT_TRUE(map.Insert(c, 1 + c % 13, owners[c % 4]));
  ASSERT_TRUE(map.Insert(200000, 99999, plain));

  struct Row {
    const char* name;
    std::uint64_t first;
    std::uint32_t perBlock;
  };
  const Row rows[] = {{"a cluster a block", 0, 1}, {"blocks of 7 from block 3, the last short", 3, 7}};
  for (const Row& row : rows) {
    auto count = static_cast<std::uint32_t>((kClusters - row.first * row.perBlock + row.perBlock - 1) / row.perBlock);
    Reply r = Request(12, Blocks(row.first, row.perBlock, count));
    ASSERT_EQ(r.h.Result, 0u) << row.name;
    EXPECT_GT(r.h.PartCount, 16u) << row.name;
    std::vector<SBlockInfo> whole(count);
    ASSERT_TRUE(Usb()->GetClusterBlockInfos(row.first, row.perBlock, count, whole.data())) << row.name;
    std::uint32_t at = At32(r.payload, 36);
    ASSERT_EQ(r.payload.size(), (at + 8ull * count + 7) / 8 * 8) << row.name;
    EXPECT_EQ(At32(r.payload, 32), count) << row.name;
    EXPECT_EQ(std::memcmp(r.payload.data() + at, whole.data(), 8ull * count), 0) << row.name;
    EXPECT_TRUE(std::all_of(r.payload.begin() + at + 8 * count, r.payload.end(), [](std::uint8_t b) { return b == 0; }));
  }
}

// A client that does not read holds no lock of the engine's: the map is free to change while the
// reply's first part waits to be written. One that goes away mid-reply ends its own connection
// only; the next client is served from the changed map.
TEST_F(PipeDispatch, ASlowOrVanishedClientHoldsNoLockOfTheVolume) {
  engines.For(usb)->clusters = 300000;
  ASSERT_EQ(Authenticate().h.Result, 0u);
  OpenUsb();
  transport->HoldWrites();
  Frame f;
  f.Code = 12, f.ConnectionId = c->GetConnectionId(), f.MessageId = nextId += 2;
  f.Payload = Blocks(0, 1, 300000);
  Feed(f);
  ASSERT_TRUE(transport->WaitForWriteStarted());
  auto changed = std::async(std::launch::async, [this] {
    Usb()->LockExclusive();
    Usb()->UnlockExclusive();
    return UsbEngine().ClusterExtents().Insert(10, 5, nullptr);
  });
  ASSERT_EQ(changed.wait_for(20s), std::future_status::ready) << "a lock is held while the client does not read";
  EXPECT_TRUE(changed.get());
  transport->FailWrites(232);
  transport->Release();
  EXPECT_TRUE(Eventually([&] { return c->GetState() == PipeInstanceState_Closed; }));
  EXPECT_EQ(c->WriterResult(), 232u);

  transport = std::make_shared<FakeTransport>();
  c = CPipeServerInstance::Create(transport, NextPipeConnectionId());
  c->SetConnected();
  ASSERT_EQ(Authenticate().h.Result, 0u);
  Reply r = Request(12, Blocks(10, 1, 5));
  ASSERT_EQ(r.h.Result, 0u);
  EXPECT_EQ(r.payload[At32(r.payload, 36)], 255) << "no owner: the change made while the first client was away";
}
