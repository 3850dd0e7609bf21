#pragma once
// The server's connection: authentication, and every request routed by its code to a handler
// that answers from the process-wide volume list. Nothing but a code 1 passes before the client
// has authenticated, and authentication fails closed: the flag is set only when the client is
// admitted, and every other outcome ends the connection.
#include <cstdint>
#include <functional>
#include <memory>

#include "Services/ZVDefrag/Server/engine/VolumeList.h"
#include "Services/ZVDefrag/Server/service/PipeConnection.h"
#include "Services/ZVDefrag/Server/service/PipePayload.h"

namespace zvdefrag {

class CPipeServerInstance final : public CPipeInstance {
 public:
  // A started connection on the transport (state Created; SetConnected once the client is there).
  static std::shared_ptr<CPipeServerInstance> Create(std::shared_ptr<IPipeTransport> transport,
                                                     std::uint64_t connectionId);
  CPipeServerInstance(std::shared_ptr<IPipeTransport> transport, std::uint64_t connectionId)
      : CPipeInstance(std::move(transport), connectionId) {}

  // The subscriber function a connection registers with a volume; `context` is its connection id.
  static void OnVolumeEvent(std::uint64_t context, IVolume& volume, std::uint32_t event, std::uint32_t value);

 protected:
  bool Dispatch(const std::shared_ptr<IPipeMessage>& message) override;

 private:
  bool Authenticate(IPipeMessage& request);
  bool Rescan(IPipeMessage& request);
  std::shared_ptr<IVolumeList> VolumeList();

  // Replies: the request's echo with a payload of the given size, or null when it cannot be
  // had (the building error in `error`: 8).
  std::shared_ptr<CPipeMessage> BuildReply(IPipeMessage& request, std::uint64_t payloadSize, std::uint32_t result,
                                           std::uint32_t& error);
  bool SendPlain(IPipeMessage& request, std::uint32_t result);
  // A reply of `payloadSize` bytes that starts with a volume header of `headerSize` and the
  // request's name behind it. When it cannot be had, the plain reply with the building error
  // goes instead, `sent` says whether that was queued, and the result is null.
  std::shared_ptr<CPipeMessage> BuildNamedReply(IPipeMessage& request, const SVolumeRequest& v,
                                                std::uint32_t headerSize, std::uint64_t payloadSize, bool& sent);
  // The bare volume header with the request's name, or a plain reply when it has no name.
  bool SendErrorReply(IPipeMessage& request, const SVolumeRequest& v, std::uint32_t result);
  // A reply of `headerSize` bytes of header (filled by `fill`) followed by the request's name.
  // `fill` writes the fields behind the volume header; a reply that cannot be built is answered
  // with the building error, plain or as the name echo.
  bool SendVolumeReply(IPipeMessage& request, const SVolumeRequest& v, std::uint32_t headerSize,
                       const std::function<void(std::uint8_t* payload)>& fill, bool plainOnFailure);

  // Volume messages.
  bool RefreshVolumeInfo(IPipeMessage& request);
  bool VolumeStatus(IPipeMessage& request, bool control);
  bool VolumeProgress(IPipeMessage& request);
  bool VolumeStatistics(IPipeMessage& request);
  bool GetVolumeEvents(IPipeMessage& request);
  bool SetVolumeEvents(IPipeMessage& request);
  // Volume list and information.
  bool VolumeListReply(IPipeMessage& request);
  bool VolumeInfoReply(IPipeMessage& request);
  // Cluster maps.
  bool ClusterBitmap(IPipeMessage& request);
  bool ClusterBlockInfos(IPipeMessage& request);
  bool ModifiedClusters(IPipeMessage& request);
  bool ClusterBlockInfosEx(IPipeMessage& request, bool modified);
};

}  // namespace zvdefrag
