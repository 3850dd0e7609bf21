// Framing of the pipe's messages: the header checks in their order, splitting into parts,
// reassembly, the refusal of oversized claims, and agreement with an independent encoder.
#include <gtest/gtest.h>

#include <fstream>
#include <numeric>
#include <sstream>

#include "Platform/core/WinError.h"
#include "Services/ZVDefrag/Server/service/PipeMessage.h"
#include "Services/ZVDefrag/Server/service/tests/PipeTestSupport.h"
#include "tools/testsupport/TestSupport.h"

using namespace zvdefrag;
using namespace zvdefrag::test;

namespace {

Bytes Pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

// The parts an outgoing message is written as.
std::vector<Bytes> SplitIntoParts(CPipeMessage& m) {
  std::vector<Bytes> parts;
  EXPECT_TRUE(m.BeginSend());
  for (;;) {
    Bytes part(kPipePartBytes);
    std::size_t size = part.size();
    EXPECT_TRUE(m.CopyPart(part.data(), size)) << "a part of BeginSend always fits 8192 bytes";
    part.resize(size);
    parts.push_back(part);
    if (m.GetPartIndex() >= m.GetPartCount()) break;
    if (!m.NextPart()) break;
  }
  return parts;
}

std::shared_ptr<CPipeMessage> Outgoing(std::uint32_t payloadSize, std::uint64_t messageId = 3) {
  auto m = std::make_shared<CPipeMessage>(7, messageId, 1, 1, PipeMessage_ClusterBlockInfos, 9, payloadSize, 0);
  Bytes fill = Pattern(payloadSize);
  if (payloadSize) std::copy(fill.begin(), fill.end(), m->GetPayload());
  return m;
}

}  // namespace

TEST(PipeFraming, HeaderChecksRunInTheirOrder) {
  struct Row {
    const char* name;
    void (*change)(Frame&);
    bool outgoing;
    std::uint32_t expected;
    int cut = 0;  // bytes taken off the end
  };
  const Row rows[] = {
      {"a whole request", [](Frame&) {}, false, 0},
      {"63 bytes", [](Frame&) {}, false, win::ERROR_INVALID_PARAMETER, 1},
      {"magic before version", [](Frame& f) { f.Magic = 1, f.Major = 9; }, false, kErrorBadMagic},
      {"major 2", [](Frame& f) { f.Major = 2; }, false, win::ERROR_REVISION_MISMATCH},
      {"minor 2", [](Frame& f) { f.Minor = 2; }, false, win::ERROR_REVISION_MISMATCH},
      {"header size 63", [](Frame& f) { f.HeaderSize = 63; }, false, win::ERROR_INVALID_DATA},
      {"part count 0", [](Frame& f) { f.PartCount = 0; }, false, win::ERROR_INVALID_DATA},
      {"part index 0", [](Frame& f) { f.PartIndex = 0; }, false, win::ERROR_INVALID_DATA},
      {"part index past count", [](Frame& f) { f.PartIndex = 2; }, false, win::ERROR_INVALID_DATA},
      {"part size over total", [](Frame& f) { f.TotalSize = 4, f.PartSize = 5; }, false, win::ERROR_INVALID_DATA},
      {"part size past the bytes", [](Frame& f) { f.TotalSize = 17, f.PartSize = 17; }, false, win::ERROR_INVALID_DATA},
      {"header size wraps the sum", [](Frame& f) { f.HeaderSize = 0xFFFFFFF0u; }, false, win::ERROR_INVALID_DATA},
      {"code 1 with connection 0", [](Frame& f) { f.ConnectionId = 0, f.Code = 1; }, false, 0},
      {"code 4 with connection 0", [](Frame& f) { f.ConnectionId = 0, f.Code = 4; }, false, win::ERROR_INVALID_INDEX},
      {"server's code 1 with connection 0", [](Frame& f) { f.ConnectionId = 0, f.Code = 1; }, true, win::ERROR_INVALID_INDEX},
      {"message id 0", [](Frame& f) { f.MessageId = 0; }, false, kErrorBadMessageId},
      {"received even id", [](Frame& f) { f.MessageId = 2; }, false, kErrorBadMessageId},
      {"server's even id", [](Frame& f) { f.MessageId = 2; }, true, 0},
      {"single part, sizes differ", [](Frame& f) { f.TotalSize = 20; }, false, win::ERROR_INVALID_DATA},
      {"code 0", [](Frame& f) { f.Code = 0; }, false, win::ERROR_INVALID_DATATYPE},
      {"code 19", [](Frame& f) { f.Code = 19; }, false, win::ERROR_INVALID_DATATYPE},
      {"code 16 on 1.0", [](Frame& f) { f.Code = 16, f.Minor = 0; }, false, win::ERROR_INVALID_DATATYPE},
      {"code 16 on 1.1", [](Frame& f) { f.Code = 16; }, false, 0},
  };
  for (const Row& row : rows) {
    Frame f;
    f.Payload = Pattern(16);
    row.change(f);
    Bytes b = f.Encode();
    if (row.cut) b.resize(63);
    EXPECT_EQ(ValidatePipeHeader(b.data(), b.size(), row.outgoing), row.expected) << row.name;
    if (!row.outgoing) {
      CPipeMessage m(b.data(), b.size());
      EXPECT_EQ(m.GetStatus(), row.expected ? PipeMessageStatus_Bad : PipeMessageStatus_Complete) << row.name;
      EXPECT_EQ(m.GetError(), row.expected) << row.name;
      EXPECT_EQ(m.GetPayload() == nullptr, row.expected != 0) << row.name << ": a refused part keeps no buffer";
    }
  }
}

TEST(PipeFraming, OutgoingMessagesSplitAtPartBoundariesAndReassemble) {
  struct Row {
    std::uint32_t payload;
    std::vector<std::uint32_t> partSizes;
  };
  const Row rows[] = {{0, {0}}, {8128, {8128}}, {8129, {8128, 1}}, {16256, {8128, 8128}}, {20000, {8128, 8128, 3744}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.payload);
    auto m = Outgoing(row.payload);
    std::vector<Bytes> parts = SplitIntoParts(*m);
    ASSERT_EQ(parts.size(), row.partSizes.size());
    std::shared_ptr<CPipeMessage> received;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      Header h = ReadHeader(parts[i]);
      EXPECT_EQ(parts[i].size(), 64 + row.partSizes[i]);
      EXPECT_EQ(h.PartIndex, i + 1);
      EXPECT_EQ(h.PartCount, parts.size());
      EXPECT_EQ(h.PartSize, row.partSizes[i]);
      EXPECT_EQ(h.TotalSize, row.payload);
      EXPECT_EQ(ValidatePipeHeader(parts[i].data(), parts[i].size(), true), 0u);
      auto part = std::make_shared<CPipeMessage>(parts[i].data(), parts[i].size());
      if (i == 0) {
        received = part;
        EXPECT_EQ(received->PayloadRoom(), row.payload) << "the first part sizes the whole message";
      } else {
        EXPECT_TRUE(received->AppendPart(*part)) << "part " << i + 1;
      }
    }
    EXPECT_EQ(received->GetStatus(), parts.size() > 1 ? PipeMessageStatus_Assembled : PipeMessageStatus_Complete);
    Bytes expected = Pattern(row.payload);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), received->GetPayload()));
  }
  CPipeMessage in(Frame{}.Encode().data(), 64);
  EXPECT_FALSE(in.BeginSend()) << "a received message is not sent";
  EXPECT_EQ(in.GetError(), win::ERROR_NOT_SUPPORTED);
  EXPECT_FALSE(Outgoing(10)->NextPart()) << "one part has no next";
}

TEST(PipeFraming, PartsThatDoNotFitAreRefusedAndLeaveTheMessageAsItWas) {
  auto firstOf = [](std::uint32_t total) {
    Frame f;
    f.PartCount = 3, f.TotalSize = total, f.Payload = Pattern(100);
    Bytes b = f.Encode();
    return std::make_shared<CPipeMessage>(b.data(), b.size());
  };
  struct Row {
    const char* name;
    void (*change)(Frame&);
  };
  const Row rows[] = {
      {"index 3 after 1", [](Frame& f) { f.PartIndex = 3; }},
      {"another param", [](Frame& f) { f.Param = 5; }},
      {"another code", [](Frame& f) { f.Code = 4; }},
      {"zero size", [](Frame& f) { f.Payload.clear(), f.TotalSize = 300; }},
      {"overruns the total", [](Frame& f) { f.Payload = Pattern(250); }},
  };
  for (const Row& row : rows) {
    auto message = firstOf(300);
    ASSERT_EQ(message->GetStatus(), PipeMessageStatus_Parts);
    Frame f;
    f.PartCount = 3, f.PartIndex = 2, f.TotalSize = 300, f.Payload = Pattern(100);
    row.change(f);
    Bytes b = f.Encode();
    CPipeMessage part(b.data(), b.size());
    EXPECT_FALSE(message->AppendPart(part)) << row.name;
    EXPECT_EQ(message->GetError(), win::ERROR_INVALID_PARAMETER) << row.name;
    EXPECT_EQ(message->GetPartIndex(), 1u) << row.name;
    EXPECT_EQ(message->GetPartSize(), 100u) << row.name;
    EXPECT_EQ(message->GetStatus(), PipeMessageStatus_Parts) << row.name;
  }
  // The last part arriving with fewer bytes than TotalSize says leaves the message bad.
  auto short3 = firstOf(300);
  for (std::uint32_t index : {2u, 3u}) {
    Frame f;
    f.PartCount = 3, f.PartIndex = index, f.TotalSize = 300, f.Payload = Pattern(index == 3 ? 50 : 100);
    Bytes b = f.Encode();
    CPipeMessage part(b.data(), b.size());
    EXPECT_TRUE(short3->AppendPart(part));
  }
  EXPECT_EQ(short3->GetStatus(), PipeMessageStatus_Bad);
}

TEST(PipeFraming, OversizedClaimsAreRefusedWithoutABuffer) {
  SPipeLimits saved = PipeLimits();
  struct Row {
    const char* name;
    std::uint32_t total;
    std::uint32_t limit;
    std::uint32_t expected;
  };
  const Row rows[] = {
      {"4 GiB claimed", 0xFFFFFFFFu, 1u << 20, win::ERROR_NOT_ENOUGH_MEMORY},
      {"one byte over the setting", 1001, 1000, win::ERROR_NOT_ENOUGH_MEMORY},
      {"at the setting", 1000, 1000, 0},
  };
  for (const Row& row : rows) {
    SPipeLimits limits = saved;
    limits.MaxMessageBytes = row.limit;
    SetPipeLimits(limits);
    Frame f;
    f.PartCount = 2, f.TotalSize = row.total, f.Payload = Pattern(64);
    Bytes b = f.Encode();
    CPipeMessage m(b.data(), b.size());
    EXPECT_EQ(m.GetError(), row.expected) << row.name;
    EXPECT_EQ(m.GetPayload() == nullptr, row.expected != 0) << row.name;
  }
  SetPipeLimits(saved);
}

TEST(PipeFraming, ServerMessageIdsAreEvenAndRising) {
  std::uint64_t a = NextServerMessageId(), b = NextServerMessageId();
  EXPECT_EQ(a % 2, 0u);
  EXPECT_EQ(b, a + 2);
}

// The headers the service writes decode with Python's struct to the same fields, and headers
// encoded there are the bytes the service writes.
TEST(PipeFraming, IndependentStructEncoderAgrees) {
  std::vector<Bytes> headers;
  for (std::uint32_t size : {0u, 24u, 8129u, 20000u})
    for (const Bytes& part : SplitIntoParts(*Outgoing(size, 2 * size + 2))) headers.emplace_back(part.begin(), part.begin() + 64);
  zelvo::test::TempDir dir;
  std::string input = (dir.path() / "headers.txt").string();
  {
    std::ofstream in(input);
    for (const Bytes& h : headers) {
      std::ostringstream hex;
      for (auto c : h) hex << std::hex << (c >> 4) << (c & 15);
      in << "decode " << hex.str() << "\n";
      Header f = ReadHeader(h);
      in << "encode ZVDefrag " << f.Minor << " " << f.Major << " 64 " << f.ConnectionId << " " << f.MessageId << " "
         << f.PartCount << " " << f.PartIndex << " " << f.TotalSize << " " << f.PartSize << " " << f.Code << " "
         << f.Param << " " << f.Result << " 0\n";
    }
  }
  int exitCode = -1;
  std::istringstream out(
      zelvo::test::HostCommandOutput("python3 '" ZELVO_PIPE_HEADER_SCRIPT "' < '" + input + "'", &exitCode));
  ASSERT_EQ(exitCode, 0);
  for (const Bytes& h : headers) {
    Header f = ReadHeader(h);
    std::string decoded, encoded;
    std::getline(out, decoded);
    std::getline(out, encoded);
    std::ostringstream fields;
    fields << "ZVDefrag " << f.Minor << " " << f.Major << " 64 " << f.ConnectionId << " " << f.MessageId << " "
           << f.PartCount << " " << f.PartIndex << " " << f.TotalSize << " " << f.PartSize << " " << f.Code << " "
           << f.Param << " " << f.Result << " 0";
    EXPECT_EQ(decoded, fields.str());
    std::ostringstream hex;
    for (auto c : h) hex << std::hex << (c >> 4) << (c & 15);
    EXPECT_EQ(encoded, hex.str());
  }
}
