// Controls on file handles of image volumes: where a file's clusters lie (shared logic over the
// volume readers).
#include <algorithm>
#include <cstring>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/WinError.h"
#include "Platform/storage/StorageInternal.h"
#include "Platform/storage/VolumeFiles.h"

namespace win::storage {

namespace {


// As many extents as fit from the one holding StartingVcn; the caller asks again from the last
// NextVcn while the answer is ERROR_MORE_DATA.
bool GetRetrievalPointers(const VolumeFiles& volume, std::uint64_t fileId, const std::string& stream, const void* in,
                          DWORD inSize, void* out, DWORD outSize, DWORD* returned) {
  if (!in || inSize < kStartingVcnInputSize) return FailWith(ERROR_INVALID_PARAMETER);
  if (!out || outSize < kRetrievalPointersExtents + kRetrievalPointersExtentSize) return FailWith(ERROR_INSUFFICIENT_BUFFER);
  auto const start = static_cast<std::int64_t>(ReadLe64(static_cast<const std::uint8_t*>(in)));
  if (start < 0) return FailWith(ERROR_INVALID_PARAMETER);
  VolumeStream data;
  if (DWORD rc = volume.Stream(fileId, stream, data)) return FailWith(rc);
  auto first = std::find_if(data.runs.begin(), data.runs.end(),
                            [&](const Run& r) { return r.vcn + r.length > static_cast<std::uint64_t>(start); });
  if (first == data.runs.end()) return FailWith(ERROR_HANDLE_EOF);  // no clusters, or none from there on
  std::size_t const room = (outSize - kRetrievalPointersExtents) / kRetrievalPointersExtentSize;
  std::size_t const left = static_cast<std::size_t>(data.runs.end() - first);
  std::size_t const count = std::min(room, left);
  std::vector<std::uint8_t> b(kRetrievalPointersExtents + count * kRetrievalPointersExtentSize, 0);
  WriteLe32(b, kRetrievalPointersExtentCount, static_cast<std::uint32_t>(count));
  WriteLe64(b, kRetrievalPointersStartingVcn, first->vcn);
  for (std::size_t i = 0; i < count; ++i) {
    const Run& r = first[static_cast<std::ptrdiff_t>(i)];
    std::size_t const at = kRetrievalPointersExtents + i * kRetrievalPointersExtentSize;
    WriteLe64(b, at + kExtentNextVcn, r.vcn + r.length);
    WriteLe64(b, at + kExtentLcn, static_cast<std::uint64_t>(r.lcn));
  }
  std::memcpy(out, b.data(), b.size());
  if (returned) *returned = static_cast<DWORD>(b.size());
  return count == left || FailWith(ERROR_MORE_DATA);
}

}  // namespace

bool FileHandleControl(const VolumeFileHandle& file, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                       DWORD* returned) {
  std::shared_ptr<const VolumeFiles> volume;
  VolumeFileEntry entry;
  std::string stream;
  // A file of a folder drive has no clusters this machine can name.
  if (code != FSCTL_GET_RETRIEVAL_POINTERS || !file.ImageVolumeFile(volume, entry, stream))
    return FailWith(ERROR_INVALID_FUNCTION);
  return GetRetrievalPointers(*volume, entry.fileId, stream, in, inSize, out, outSize, returned);
}

}  // namespace win::storage
