// Drives header checks, reassembly and the payload views over arbitrary parts.
#include "Services/ZVDefrag/Server/service/fuzz/PipeFuzzEntries.h"

#include <memory>
#include <vector>

#include "Services/ZVDefrag/Server/service/PipeConnection.h"
#include "Services/ZVDefrag/Server/service/PipePayload.h"

namespace zvdefrag {

namespace {

class NullTransport final : public IPipeTransport {
 public:
  std::uint32_t WritePart(const std::uint8_t*, std::size_t) override { return 0; }
  void Flush() override {}
  void Close() override {}
  bool ImpersonateClient() override { return false; }
};

// Parses every view a handler could build over each complete request.
class CFuzzInstance final : public CPipeInstance {
 public:
  using CPipeInstance::CPipeInstance;
  void Admit() { SetAuthenticated(); }

 protected:
  bool Dispatch(const std::shared_ptr<IPipeMessage>& message) override {
    message->IsValid();
    for (std::size_t size : {vol::BareHeader, vol::StatusHeader, vol::BlockInfosHeader}) ParseVolumeRequest(*message, size);
    SVolumeRequest v = ParseVolumeRequest(*message, vol::BlockInfosHeader);
    std::vector<SBlockRun> runs;
    ParseRangeTable(*message, v.Get32(36), v.Get32(32), runs);
    return true;
  }
};

}  // namespace

int PipeFuzzOne(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  auto connection = std::make_shared<CFuzzInstance>(std::make_shared<NullTransport>(), 1);
  connection->Start();
  connection->SetConnected();
  if (data[0] & 1) connection->Admit();
  std::size_t at = 1;
  while (at + 2 <= size) {
    std::size_t length = data[at] | (data[at + 1] << 8);
    at += 2;
    if (length > size - at) length = size - at;
    ValidatePipeHeader(data + at, length, true);
    if (!connection->OnReadComplete(0, data + at, length)) break;
    at += length;
  }
  return 0;
}

}  // namespace zvdefrag
