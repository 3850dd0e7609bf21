// The volume list (code 4) and volume information (code 6) replies: strings packed behind a
// fixed header, reached through tables of length and offset. Sizes are summed in 64 bits before
// the one allocation.
#include <cstring>

#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Services/ZVDefrag/Server/service/PipeDispatch.h"

namespace zvdefrag {

namespace {

using Utf16 = std::vector<std::uint8_t>;

// Writes a string table at `at` with its strings right behind it; gives the end.
std::uint64_t PutStringTable(std::uint8_t* p, std::uint64_t at, const std::vector<Utf16>& strings) {
  std::uint64_t next = at + 8 * strings.size();
  for (std::size_t i = 0; i < strings.size(); ++i) {
    win::WriteLe32(p + at + 8 * i, static_cast<std::uint32_t>(strings[i].size() / 2));
    win::WriteLe32(p + at + 8 * i + 4, static_cast<std::uint32_t>(next));
    if (!strings[i].empty()) std::memcpy(p + next, strings[i].data(), strings[i].size());
    next += strings[i].size();
  }
  return next;
}

std::uint64_t TableBytes(const std::vector<Utf16>& strings) {
  std::uint64_t n = 8 * strings.size();
  for (const auto& s : strings) n += s.size();
  return n;
}

}  // namespace

bool CPipeServerInstance::VolumeListReply(IPipeMessage& request) {
  if (!request.IsValid()) return SendPlain(request, win::ERROR_INVALID_PARAMETER);
  auto list = VolumeList();
  list->LockShared();
  CObjectSharedGuard guard(*list);
  std::vector<Utf16> names;
  for (std::size_t i = 0; i < list->GetCount(); ++i) names.push_back(win::Utf8ToUtf16LEBytes(list->GetVolumeInfo(i)->GetName()));
  std::uint32_t error = 0;
  auto reply = BuildReply(request, RoundUp(16 + TableBytes(names), 8), 0, error);
  if (!reply) return SendPlain(request, error);
  std::uint8_t* p = reply->GetPayload();
  win::WriteLe32(p + 0, 16);
  win::WriteLe32(p + 8, static_cast<std::uint32_t>(names.size()));
  win::WriteLe32(p + 12, 16);
  PutStringTable(p, 16, names);
  return Send(reply);
}

bool CPipeServerInstance::VolumeInfoReply(IPipeMessage& request) {
  SVolumeRequest v = ParseVolumeRequest(request, vol::BareHeader);
  if (!v.Parsed) return SendPlain(request, win::ERROR_INVALID_PARAMETER);
  auto info = VolumeList()->FindVolumeInfo(v.Name);
  if (!info) return SendErrorReply(request, v, win::ERROR_INVALID_INDEX);
  info->LockShared();
  CObjectSharedGuard guard(*info);
  Utf16 name = win::Utf8ToUtf16LEBytes(info->GetName());
  std::vector<Utf16> mountNames, pathNames;
  for (std::size_t i = 0; i < info->GetMountManagerNameCount(); ++i)
    mountNames.push_back(win::Utf8ToUtf16LEBytes(info->GetMountManagerName(i)));
  for (std::size_t i = 0; i < info->GetPathNameCount(); ++i)
    pathNames.push_back(win::Utf8ToUtf16LEBytes(info->GetPathName(i)));
  Utf16 label = win::Utf8ToUtf16LEBytes(info->GetLabel());
  Utf16 fileSystem = win::Utf8ToUtf16LEBytes(info->GetFileSystemName());

  std::uint64_t mountAt = RoundUp(128 + name.size(), 4);
  std::uint64_t pathAt = RoundUp(mountAt + TableBytes(mountNames), 4);
  std::uint64_t labelAt = RoundUp(pathAt + TableBytes(pathNames), 2);
  std::uint64_t fileSystemAt = labelAt + label.size();
  std::uint64_t end = fileSystemAt + fileSystem.size();
  std::uint32_t error = 0;
  auto reply = BuildReply(request, RoundUp(end, 8), 0, error);
  if (!reply) return SendErrorReply(request, v, error);

  std::uint8_t* p = reply->GetPayload();
  PutVolumeHeader(p, 128, name, 128);
  std::uint32_t flags = 0;
  info->GetFileSystemFlags(flags);
  win::WriteLe32(p + 16, info->IsValid() ? 1 : 0);
  win::WriteLe32(p + 20, info->GetDeviceType());
  win::WriteLe32(p + 24, info->GetBusType());
  win::WriteLe32(p + 28, info->GetDeviceNumber());
  win::WriteLe32(p + 32, info->GetPartitionStyle());
  win::WriteLe32(p + 36, info->GetPartitionNumber());
  win::WriteLe64(p + 40, info->GetPartitionOffset());
  win::WriteLe64(p + 48, info->GetPartitionLength());
  win::WriteLe32(p + 56, static_cast<std::uint32_t>(mountNames.size()));
  win::WriteLe32(p + 60, static_cast<std::uint32_t>(mountAt));
  win::WriteLe32(p + 64, static_cast<std::uint32_t>(pathNames.size()));
  win::WriteLe32(p + 68, static_cast<std::uint32_t>(pathAt));
  win::WriteLe32(p + 72, info->GetDriveType());
  win::WriteLe32(p + 76, info->GetSerialNumber());
  win::WriteLe32(p + 80, static_cast<std::uint32_t>(label.size() / 2));
  win::WriteLe32(p + 84, static_cast<std::uint32_t>(labelAt));
  win::WriteLe32(p + 88, info->GetMaxComponentLength());
  win::WriteLe32(p + 92, flags);
  win::WriteLe32(p + 96, static_cast<std::uint32_t>(fileSystem.size() / 2));
  win::WriteLe32(p + 100, static_cast<std::uint32_t>(fileSystemAt));
  win::WriteLe64(p + 104, info->GetTotalBytes());
  win::WriteLe64(p + 112, info->GetFreeBytes());
  win::WriteLe64(p + 120, info->GetVolumeClusterCount());
  PutStringTable(p, mountAt, mountNames);
  PutStringTable(p, pathAt, pathNames);
  if (!label.empty()) std::memcpy(p + labelAt, label.data(), label.size());
  if (!fileSystem.empty()) std::memcpy(p + fileSystemAt, fileSystem.data(), fileSystem.size());
  return Send(reply);
}

}  // namespace zvdefrag
