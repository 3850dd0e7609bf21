// Request dispatch and authentication of the server's connections, the reply builders all
// handlers share, and the volume messages: refresh, status and target state, progress,
// statistics, event subscription and the event notices.
#include "Services/ZVDefrag/Server/service/PipeDispatch.h"

#include <bit>
#include <cstdlib>
#include <new>

#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/kernel/Handles.h"
#include "Platform/process/Process.h"
#include "Platform/security/Accounts.h"
#include "Platform/security/Sid.h"
#include "Platform/security/Token.h"

namespace zvdefrag {

namespace {

std::shared_ptr<CPipeMessage> NewMessage(std::uint64_t connectionId, std::uint64_t messageId, std::uint16_t major,
                                         std::uint16_t minor, std::uint32_t code, std::uint32_t param,
                                         std::uint64_t payloadSize, std::uint32_t result) {
  if (payloadSize > kMaxReplyPayload) return nullptr;
  try {
    auto m = std::make_shared<CPipeMessage>(connectionId, messageId, major, minor, code, param,
                                            static_cast<std::uint32_t>(payloadSize), result);
    return m->GetError() == 0 ? m : nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The client's identity, read while impersonating it. Failures only leave the flags false.
struct ClientIdentity {
  std::string user;
  bool administrator = false;
  bool limited = false;
};

ClientIdentity ReadClientIdentity() {
  ClientIdentity id;
  if (!win::GetUserName(&id.user)) id.user.clear();
  id.administrator = win::IsUserAnAdmin();
  win::HANDLE token = nullptr;
  if (win::OpenThreadToken(win::GetCurrentThread(), win::TOKEN_QUERY, false, &token)) {
    win::DWORD type = 0, got = 0;
    id.limited = win::GetTokenInformation(token, win::TokenElevationType, &type, sizeof type, &got) &&
                 got == sizeof type && type == win::TokenElevationTypeLimited;
    win::CloseHandle(token);
  }
  return id;
}

}  // namespace

std::shared_ptr<CPipeServerInstance> CPipeServerInstance::Create(std::shared_ptr<IPipeTransport> transport,
                                                                 std::uint64_t connectionId) {
  auto instance = std::make_shared<CPipeServerInstance>(std::move(transport), connectionId);
  instance->Start();
  return instance;
}

std::shared_ptr<IVolumeList> CPipeServerInstance::VolumeList() {
  auto list = CVolumeList::GetInstance();
  UseVolumeList(list);
  return list;
}

bool CPipeServerInstance::Dispatch(const std::shared_ptr<IPipeMessage>& message) {
  IPipeMessage& m = *message;
  std::uint32_t code = m.GetCode();
  if (!IsAuthenticated() && code != PipeMessage_Authenticate) return Disconnect(false, win::ERROR_NOT_AUTHENTICATED);
  switch (code) {
    case PipeMessage_Authenticate: return Authenticate(m);
    case PipeMessage_Disconnect: return Disconnect(false, 0);
    case PipeMessage_RescanVolumes: return Rescan(m);
    case PipeMessage_VolumeList: return VolumeListReply(m);
    case PipeMessage_RefreshVolumeInfo: return RefreshVolumeInfo(m);
    case PipeMessage_VolumeInfo: return VolumeInfoReply(m);
    case PipeMessage_ClusterBitmap: return ClusterBitmap(m);
    case PipeMessage_VolumeStatus: return VolumeStatus(m, false);
    case PipeMessage_VolumeControl: return VolumeStatus(m, true);
    case PipeMessage_VolumeProgress: return VolumeProgress(m);
    case PipeMessage_VolumeStatistics: return VolumeStatistics(m);
    case PipeMessage_ClusterBlockInfos: return ClusterBlockInfos(m);
    case PipeMessage_GetVolumeEvents: return GetVolumeEvents(m);
    case PipeMessage_SetVolumeEvents: return SetVolumeEvents(m);
    case PipeMessage_ModifiedClusters: return ModifiedClusters(m);
    case PipeMessage_ClusterBlockInfosEx: return ClusterBlockInfosEx(m, false);
    case PipeMessage_ModifiedBlockInfos: return ClusterBlockInfosEx(m, true);
    default: return Disconnect(true, win::ERROR_NOT_SUPPORTED);
  }
}

bool CPipeServerInstance::Authenticate(IPipeMessage& request) {
  if (IsAuthenticated()) return Disconnect(true, kErrorAlreadyInitialized);
  ClientIdentity id;
  if (Transport().ImpersonateClient()) {
    id = ReadClientIdentity();
    // Going on as the client would serve every later request with its rights, or without ours.
    if (!win::RevertToSelf()) win::ExitProcess(win::ERROR_INTERNAL_ERROR);
  }
  std::uint32_t result = id.administrator || id.limited ? 0 : win::ERROR_ACCESS_DENIED;
  SetIdentity(id.user, id.administrator, id.limited);
  auto reply = NewMessage(GetConnectionId(), request.GetMessageId(), GetVersionMajor(), GetVersionMinor(),
                          PipeMessage_Authenticate, 0, 0, result);
  // An admitted client is marked before its reply can reach it, so a stop that comes as the reply
  // arrives still counts it among the clients it tells; a reply that is not sent ends the connection.
  if (reply && result == 0) SetAuthenticated();
  if (!reply || !Send(reply)) {
    Disconnect(false, reply ? GetLastError() : win::ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  if (result != 0) {
    // The refusal goes out before the end of file that follows it.
    DrainOutgoing(std::chrono::milliseconds(1000));
    Disconnect(false, result);
  }
  return true;
}

bool CPipeServerInstance::Rescan(IPipeMessage& request) {
  if (!request.IsValid()) return SendPlain(request, win::ERROR_INVALID_PARAMETER);
  auto list = VolumeList();
  return SendPlain(request, list->Rescan() ? 0 : list->GetLastError());
}

// ------------------------------------------------------------------------------------ replies

std::shared_ptr<CPipeMessage> CPipeServerInstance::BuildReply(IPipeMessage& request, std::uint64_t payloadSize,
                                                              std::uint32_t result, std::uint32_t& error) {
  auto reply = NewMessage(request.GetConnectionId(), request.GetMessageId(), request.GetVersionMajor(),
                          request.GetVersionMinor(), request.GetCode(), request.GetParam(), payloadSize, result);
  error = reply ? 0 : win::ERROR_NOT_ENOUGH_MEMORY;
  return reply;
}

bool CPipeServerInstance::SendPlain(IPipeMessage& request, std::uint32_t result) {
  std::uint32_t error = 0;
  auto reply = BuildReply(request, 0, result, error);
  return reply && Send(reply);
}

std::shared_ptr<CPipeMessage> CPipeServerInstance::BuildNamedReply(IPipeMessage& request, const SVolumeRequest& v,
                                                                   std::uint32_t headerSize, std::uint64_t payloadSize,
                                                                   bool& sent) {
  std::uint32_t error = 0;
  auto reply = BuildReply(request, payloadSize, 0, error);
  if (!reply) {
    sent = SendPlain(request, error);
    return nullptr;
  }
  PutVolumeHeader(reply->GetPayload(), headerSize, v.NameBytes, headerSize);
  return reply;
}

bool CPipeServerInstance::SendErrorReply(IPipeMessage& request, const SVolumeRequest& v, std::uint32_t result) {
  if (v.NameBytes.empty()) return SendPlain(request, result);
  std::uint32_t error = 0;
  auto reply = BuildReply(request, RoundUp(vol::BareHeader + v.NameBytes.size(), 8), result, error);
  if (!reply) return SendPlain(request, error);
  PutVolumeHeader(reply->GetPayload(), vol::BareHeader, v.NameBytes, vol::BareHeader);
  return Send(reply);
}

bool CPipeServerInstance::SendVolumeReply(IPipeMessage& request, const SVolumeRequest& v, std::uint32_t headerSize,
                                          const std::function<void(std::uint8_t*)>& fill, bool plainOnFailure) {
  std::uint32_t error = 0;
  auto reply = BuildReply(request, RoundUp(headerSize + v.NameBytes.size(), 8), 0, error);
  if (!reply) return plainOnFailure ? SendPlain(request, error) : SendErrorReply(request, v, error);
  PutVolumeHeader(reply->GetPayload(), headerSize, v.NameBytes, headerSize);
  fill(reply->GetPayload());
  return Send(reply);
}

// ---------------------------------------------------------------------------- volume messages

bool CPipeServerInstance::RefreshVolumeInfo(IPipeMessage& request) {
  SVolumeRequest v = ParseVolumeRequest(request, vol::BareHeader);
  if (!v.Parsed || v.NameBytes.empty()) return SendPlain(request, win::ERROR_INVALID_PARAMETER);
  auto info = VolumeList()->FindVolumeInfo(v.Name);
  if (!info) return SendErrorReply(request, v, win::ERROR_INVALID_INDEX);
  info->LockShared();
  std::uint32_t result;
  {
    CObjectSharedGuard guard(*info);
    result = info->Refresh() ? 0 : info->GetLastError();
  }
  return SendErrorReply(request, v, result);
}

bool CPipeServerInstance::VolumeStatus(IPipeMessage& request, bool control) {
  SVolumeRequest v = ParseVolumeRequest(request, vol::StatusHeader);
  if (!v.Parsed || v.Get32(16) != 0) return SendPlain(request, win::ERROR_INVALID_PARAMETER);
  auto volume = VolumeList()->FindVolume(v.Name);
  if (!volume) return SendErrorReply(request, v, win::ERROR_INVALID_INDEX);
  std::uint32_t target = v.Get32(20);
  // The engine takes the volume exclusive itself while it changes the target.
  if (!volume->SetTargetState(target)) return SendErrorReply(request, v, volume->GetLastError());
  volume->LockShared();
  CObjectSharedGuard guard(*volume);
  std::uint32_t state = volume->GetState(), reported = control ? target : volume->GetTargetState();
  return SendVolumeReply(
      request, v, vol::StatusHeader,
      [&](std::uint8_t* p) {
        win::WriteLe32(p + 16, state);
        win::WriteLe32(p + 20, reported);
      },
      false);
}

bool CPipeServerInstance::VolumeProgress(IPipeMessage& request) {
  SVolumeRequest v = ParseVolumeRequest(request, vol::BareHeader);
  if (!v.Parsed) return SendPlain(request, win::ERROR_INVALID_PARAMETER);
  auto volume = VolumeList()->FindVolume(v.Name);
  if (!volume) return SendPlain(request, win::ERROR_INVALID_INDEX);
  volume->LockShared();
  CObjectSharedGuard guard(*volume);
  std::uint64_t position = volume->GetProgressPos(), range = volume->GetProgressRange();
  return SendVolumeReply(
      request, v, 32,
      [&](std::uint8_t* p) {
        win::WriteLe64(p + 16, position);
        win::WriteLe64(p + 24, range);
      },
      true);
}

bool CPipeServerInstance::VolumeStatistics(IPipeMessage& request) {
  SVolumeRequest v = ParseVolumeRequest(request, vol::BareHeader);
  if (!v.Parsed) return SendPlain(request, win::ERROR_INVALID_PARAMETER);
  auto volume = VolumeList()->FindVolume(v.Name);
  if (!volume) return SendPlain(request, win::ERROR_INVALID_INDEX);
  SVolumeStatistics s;
  volume->LockShared();
  {
    CObjectSharedGuard guard(*volume);
    volume->GetStatistics(s);
  }
  return SendVolumeReply(
      request, v, 144,
      [&](std::uint8_t* p) {
        std::uint8_t* b = p + 16;
        const std::uint64_t fields[] = {s.BytesPerCluster, s.ClusterCount, s.TotalBytes,      s.FreeBytes,
                                        s.Files,           s.Directories,  s.FragmentedFiles, 0};
        for (std::size_t i = 0; i < 8; ++i) win::WriteLe64(b + 8 * i, fields[i]);
        win::WriteLe64(b + 64, std::bit_cast<std::uint64_t>(s.FragmentationPercent));
      },
      true);
}

bool CPipeServerInstance::GetVolumeEvents(IPipeMessage& request) {
  SVolumeRequest v = ParseVolumeRequest(request, vol::EventsHeader);
  if (!v.Parsed || v.Get32(20) >= 8) return SendPlain(request, win::ERROR_INVALID_PARAMETER);
  auto volume = VolumeList()->FindVolume(v.Name);
  if (!volume) return SendErrorReply(request, v, win::ERROR_INVALID_INDEX);
  std::uint32_t mask = volume->GetEventMask(GetConnectionId(), nullptr);
  return SendVolumeReply(
      request, v, vol::EventsHeader,
      [&](std::uint8_t* p) {
        win::WriteLe32(p + 16, mask);
        win::WriteLe32(p + 20, kVolumeEventMaskAll);
      },
      false);
}

bool CPipeServerInstance::SetVolumeEvents(IPipeMessage& request) {
  SVolumeRequest v = ParseVolumeRequest(request, vol::EventsHeader);
  if (!v.Parsed || v.Get32(20) >= 8) return SendPlain(request, win::ERROR_INVALID_PARAMETER);
  auto volume = VolumeList()->FindVolume(v.Name);
  if (!volume) return SendErrorReply(request, v, win::ERROR_INVALID_INDEX);
  std::uint32_t values = v.Get32(16), mask = v.Get32(20), error = 0;
  // The subscription holds the connection's id, never the connection: the sink finds it again.
  if ((values & mask) != 0 && !volume->Subscribe(GetConnectionId(), &OnVolumeEvent, values & mask))
    error = volume->GetLastError();
  if ((~values & mask) != 0 && !volume->Unsubscribe(GetConnectionId(), &OnVolumeEvent, ~values & mask))
    error = volume->GetLastError();
  if (error != 0) return SendErrorReply(request, v, error);
  std::uint32_t now = volume->GetEventMask(GetConnectionId(), &OnVolumeEvent);
  return SendVolumeReply(
      request, v, vol::EventsHeader,
      [&](std::uint8_t* p) {
        win::WriteLe32(p + 16, now);
        win::WriteLe32(p + 20, kVolumeEventMaskAll);
      },
      false);
}

void CPipeServerInstance::OnVolumeEvent(std::uint64_t context, IVolume& volume, std::uint32_t event,
                                        std::uint32_t value) {
  // With the volume locked: the connection table's lock, then only the outgoing queue's.
  std::shared_ptr<CPipeInstance> connection = CPipeInstance::Find(context);
  if (!connection || connection->GetState() != PipeInstanceState_Connected) return;
  auto info = volume.GetVolumeInfo();
  if (!info || info->GetName().empty()) return;
  std::vector<std::uint8_t> name = win::Utf8ToUtf16LEBytes(info->GetName());
  std::uint32_t headerSize, param;
  if (event == VolumeEvent_Status) {
    headerSize = vol::StatusHeader;
    param = PipeMessage_VolumeStatus;
  } else if (event == VolumeEvent_Progress) {
    headerSize = 32;
    param = PipeMessage_VolumeProgress;
  } else {
    return;
  }
  auto notice = NewMessage(connection->GetConnectionId(), NextServerMessageId(), connection->GetVersionMajor(),
                           connection->GetVersionMinor(), PipeMessage_VolumeEvent, param,
                           RoundUp(headerSize + name.size(), 8), value);
  if (!notice) return;
  std::uint8_t* p = notice->GetPayload();
  PutVolumeHeader(p, headerSize, name, headerSize);
  if (event == VolumeEvent_Status) {
    win::WriteLe32(p + 16, volume.GetState());
    win::WriteLe32(p + 20, volume.GetTargetState());
  } else {
    win::WriteLe64(p + 16, volume.GetProgressPos());
    win::WriteLe64(p + 24, volume.GetProgressRange());
  }
  connection->Send(notice);
}

}  // namespace zvdefrag
