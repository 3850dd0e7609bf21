#pragma once
// What the protocol's tests share: a frame builder that writes headers field by field, and an
// in-memory transport that records what a connection writes and can hold or fail the writes.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/core/LittleEndian.h"
#include "Services/ZVDefrag/Server/service/PipeConnection.h"

namespace zvdefrag::test {

using Bytes = std::vector<std::uint8_t>;

struct Frame {
  std::uint64_t Magic = kPipeMagic;
  std::uint16_t Minor = 1, Major = 1;
  std::uint32_t HeaderSize = 64;
  std::uint64_t ConnectionId = 1, MessageId = 1;
  std::uint32_t PartCount = 1, PartIndex = 1;
  std::int64_t TotalSize = -1, PartSize = -1;  // -1: the payload's size
  std::uint32_t Code = 3, Param = 0, Result = 0, Reserved = 0;
  Bytes Payload;

  Bytes Encode() const;
};

// Header fields of written bytes.
struct Header {
  std::uint64_t ConnectionId, MessageId;
  std::uint32_t PartCount, PartIndex, TotalSize, PartSize, Code, Param, Result;
  std::uint16_t Major, Minor;
};
Header ReadHeader(const Bytes& part);
inline std::uint32_t At32(const Bytes& b, std::size_t at) { return win::ReadLe32(b.data() + at); }
inline std::uint64_t At64(const Bytes& b, std::size_t at) { return win::ReadLe64(b.data() + at); }
inline void Set32(Bytes& b, std::size_t at, std::uint32_t v) { win::WriteLe32(b, at, v); }

class FakeTransport final : public IPipeTransport {
 public:
  std::uint32_t WritePart(const std::uint8_t* bytes, std::size_t count) override;
  void Flush() override;
  void Close() override;
  bool ImpersonateClient() override;

  // The client's account (host uid); impersonation fails when `refuseImpersonation`.
  unsigned clientUid = 0;
  bool refuseImpersonation = false;
  std::uint32_t writeError = 0;  // every write fails with it when nonzero

  void FailWrites(std::uint32_t error);  // as writeError, while a write may be waiting
  void HoldWrites();      // writes wait until Release
  void Release();
  bool WaitForParts(std::size_t n);  // true once at least n parts were written
  bool WaitForWriteStarted();        // a held write has begun
  std::vector<Bytes> Parts();
  bool Closed();
  int Flushes();

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<Bytes> parts_;
  bool closed_ = false, held_ = false, writing_ = false;
  int flushes_ = 0;
};

}  // namespace zvdefrag::test
