#include "Services/ZVDefrag/Server/service/tests/PipeTestSupport.h"

#include "Platform/security/Token.h"

namespace zvdefrag::test {

namespace {
// Generous: only a broken connection waits this long.
constexpr auto kPatience = std::chrono::seconds(20);
}  // namespace

Bytes Frame::Encode() const {
  Bytes b;
  win::AppendLe64(b, Magic);
  win::AppendLe16(b, Minor);
  win::AppendLe16(b, Major);
  win::AppendLe32(b, HeaderSize);
  win::AppendLe64(b, ConnectionId);
  win::AppendLe64(b, MessageId);
  win::AppendLe32(b, PartCount);
  win::AppendLe32(b, PartIndex);
  std::uint32_t size = static_cast<std::uint32_t>(Payload.size());
  win::AppendLe32(b, TotalSize < 0 ? size : static_cast<std::uint32_t>(TotalSize));
  win::AppendLe32(b, PartSize < 0 ? size : static_cast<std::uint32_t>(PartSize));
  win::AppendLe32(b, Code);
  win::AppendLe32(b, Param);
  win::AppendLe32(b, Result);
  win::AppendLe32(b, Reserved);
  b.insert(b.end(), Payload.begin(), Payload.end());
  return b;
}

Header ReadHeader(const Bytes& p) {
  Header h{};
  if (p.size() < 64) return h;
  h.Minor = win::ReadLe16(p.data() + 8);
  h.Major = win::ReadLe16(p.data() + 10);
  h.ConnectionId = At64(p, 16);
  h.MessageId = At64(p, 24);
  h.PartCount = At32(p, 32);
  h.PartIndex = At32(p, 36);
  h.TotalSize = At32(p, 40);
  h.PartSize = At32(p, 44);
  h.Code = At32(p, 48);
  h.Param = At32(p, 52);
  h.Result = At32(p, 56);
  return h;
}

std::uint32_t FakeTransport::WritePart(const std::uint8_t* bytes, std::size_t count) {
  std::unique_lock lock(lock_);
  writing_ = true;
  cv_.notify_all();
  cv_.wait_for(lock, kPatience, [this] { return !held_ || closed_; });
  writing_ = false;
  if (writeError != 0) return writeError;
  parts_.emplace_back(bytes, bytes + count);
  cv_.notify_all();
  return 0;
}

void FakeTransport::Flush() {
  std::lock_guard lock(lock_);
  ++flushes_;
}

void FakeTransport::Close() {
  std::lock_guard lock(lock_);
  closed_ = true;
  cv_.notify_all();
}

bool FakeTransport::ImpersonateClient() { return !refuseImpersonation && win::ImpersonateHostUser(clientUid); }

void FakeTransport::FailWrites(std::uint32_t error) {
  std::lock_guard lock(lock_);
  writeError = error;
}

void FakeTransport::HoldWrites() {
  std::lock_guard lock(lock_);
  held_ = true;
}

void FakeTransport::Release() {
  std::lock_guard lock(lock_);
  held_ = false;
  cv_.notify_all();
}

bool FakeTransport::WaitForParts(std::size_t n) {
  std::unique_lock lock(lock_);
  return cv_.wait_for(lock, kPatience, [&] { return parts_.size() >= n; });
}

bool FakeTransport::WaitForWriteStarted() {
  std::unique_lock lock(lock_);
  return cv_.wait_for(lock, kPatience, [&] { return writing_; });
}

std::vector<Bytes> FakeTransport::Parts() {
  std::lock_guard lock(lock_);
  return parts_;
}

bool FakeTransport::Closed() {
  std::lock_guard lock(lock_);
  return closed_;
}

int FakeTransport::Flushes() {
  std::lock_guard lock(lock_);
  return flushes_;
}

}  // namespace zvdefrag::test
