// Hand-made NTFS file records and an MFT in memory.
#include "Services/ZVDefrag/Server/engine/tests/NtfsRecords.h"

#include <algorithm>
#include <cstring>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/storage/Storage.h"
#include "Services/ZVDefrag/Server/engine/VolumeLayouts.h"

namespace zvdefrag::test {

namespace {
void Set16(Bytes& b, std::size_t at, std::uint16_t v) { win::WriteLe16(b, at, v); }
void Set32(Bytes& b, std::size_t at, std::uint32_t v) { win::WriteLe32(b, at, v); }
void Set64(Bytes& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
Bytes Utf16(const std::string& s) { return win::Utf8ToUtf16LEBytes(s); }
std::size_t Align8(std::size_t n) { return (n + 7) & ~std::size_t(7); }
}  // namespace

Bytes ResidentAttribute(std::uint32_t type, const std::string& name, const Bytes& value, std::uint16_t instance) {
  Bytes n = Utf16(name);
  std::size_t valueAt = Align8(24 + n.size());
  Bytes a(Align8(valueAt + value.size()), 0);
  Set32(a, 0, type);
  Set32(a, 4, static_cast<std::uint32_t>(a.size()));
  a[9] = static_cast<std::uint8_t>(n.size() / 2);
  Set16(a, 10, 24);
  Set16(a, 14, instance);
  Set32(a, 16, static_cast<std::uint32_t>(value.size()));
  Set16(a, 20, static_cast<std::uint16_t>(valueAt));
  std::copy(n.begin(), n.end(), a.begin() + 24);
  std::copy(value.begin(), value.end(), a.begin() + static_cast<std::ptrdiff_t>(valueAt));
  return a;
}

Bytes NonResidentAttribute(std::uint32_t type, const std::string& name, const Bytes& mappingPairs, std::uint64_t lowestVcn,
                           std::uint64_t allocated, std::uint64_t size, std::uint16_t instance) {
  Bytes n = Utf16(name);
  std::size_t pairsAt = Align8(64 + n.size());
  Bytes a(Align8(pairsAt + mappingPairs.size() + 1), 0);
  Set32(a, 0, type);
  Set32(a, 4, static_cast<std::uint32_t>(a.size()));
  a[8] = 1;
  a[9] = static_cast<std::uint8_t>(n.size() / 2);
  Set16(a, 10, 64);
  Set16(a, 14, instance);
  Set64(a, 16, lowestVcn);
  Set16(a, 32, static_cast<std::uint16_t>(pairsAt));
  Set64(a, 40, allocated);
  Set64(a, 48, size);
  Set64(a, 56, size);
  std::copy(n.begin(), n.end(), a.begin() + 64);
  std::copy(mappingPairs.begin(), mappingPairs.end(), a.begin() + static_cast<std::ptrdiff_t>(pairsAt));
  return a;
}

Bytes FileNameValue(std::uint64_t parent, const std::string& name, std::uint8_t nameSpace) {
  Bytes n = Utf16(name);
  Bytes v(66 + n.size(), 0);
  Set64(v, 0, parent);
  v[64] = static_cast<std::uint8_t>(n.size() / 2);
  v[65] = nameSpace;
  std::copy(n.begin(), n.end(), v.begin() + 66);
  return v;
}

Bytes StandardInformationValue(std::uint32_t fileAttributes) {
  Bytes v(72, 0);
  Set32(v, 32, fileAttributes);
  return v;
}

Bytes ListEntry(std::uint32_t type, const std::string& name, std::uint64_t lowestVcn, std::uint64_t segment,
                std::uint16_t instance) {
  Bytes n = Utf16(name);
  Bytes e(Align8(26 + n.size()), 0);
  Set32(e, 0, type);
  Set16(e, 4, static_cast<std::uint16_t>(e.size()));
  e[6] = static_cast<std::uint8_t>(n.size() / 2);
  e[7] = 26;
  Set64(e, 8, lowestVcn);
  Set64(e, 16, segment);
  Set16(e, 24, instance);
  std::copy(n.begin(), n.end(), e.begin() + 26);
  return e;
}

Bytes MakeRecord(const SRecordShape& shape) {
  Bytes r(1024, 0);
  std::memcpy(r.data(), "FILE", 4);
  Set16(r, 4, 48);  // update sequence array: the number and one saved word per sector
  Set16(r, 6, 3);
  Set16(r, 16, shape.Sequence);
  Set16(r, 18, 1);
  Set16(r, 20, 56);
  Set16(r, 22, static_cast<std::uint16_t>(1 | (shape.Directory ? 2 : 0)));
  Set32(r, 28, 1024);
  Set64(r, 32, shape.Base);
  Set32(r, 44, static_cast<std::uint32_t>(shape.Number));
  std::size_t at = 56;
  for (const Bytes& a : shape.Attributes) {
    std::copy(a.begin(), a.end(), r.begin() + static_cast<std::ptrdiff_t>(at));
    at += a.size();
  }
  Set32(r, at, 0xFFFFFFFF);
  Set32(r, 24, static_cast<std::uint32_t>(at + 8));
  Set16(r, 48, 0x0007);
  for (int s = 1; s <= 2; ++s) {
    std::size_t tail = s * 512 - 2;
    Set16(r, 48 + 2 * s, win::ReadLe16(r.data() + tail));
    if (shape.OnDisk) Set16(r, tail, 0x0007);
  }
  return r;
}

bool CMemoryMft::NtfsVolumeDataControl(void* out, win::DWORD outSize, win::DWORD* got) {
  if (VolumeDataFails || outSize < kNtfsVolumeDataBufferSize) {
    win::SetLastError(win::ERROR_INVALID_FUNCTION);
    return false;
  }
  Bytes d(kNtfsVolumeDataBufferSize, 0);
  std::uint64_t highest = Records.empty() ? 0 : Records.rbegin()->first;
  Set32(d, kNtfsDataBytesPerCluster, 4096);
  Set32(d, kNtfsDataBytesPerFileRecordSegment, 1024);
  Set64(d, kNtfsDataMftValidDataLength,
        ValidDataLength >= 0 ? static_cast<std::uint64_t>(ValidDataLength) : (highest + 1) * 1024);
  std::memcpy(out, d.data(), d.size());
  *got = static_cast<win::DWORD>(d.size());
  return true;
}

bool CMemoryMft::NtfsFileRecordControl(std::int64_t fileReferenceNumber, void* out, win::DWORD outSize, win::DWORD* got) {
  std::lock_guard lock(m_Lock);
  Requests.push_back(fileReferenceNumber);
  auto it = Records.upper_bound(static_cast<std::uint64_t>(fileReferenceNumber));
  if (fileReferenceNumber < 0 || it == Records.begin()) {
    win::SetLastError(win::ERROR_HANDLE_EOF);
    return false;
  }
  --it;
  if (outSize < win::kNtfsFileRecordBuffer + it->second.size()) {
    win::SetLastError(win::ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  auto* p = static_cast<std::uint8_t*>(out);
  Bytes head(win::kNtfsFileRecordBuffer, 0);
  Set64(head, win::kNtfsFileRecordReferenceNumber, it->first);
  Set32(head, win::kNtfsFileRecordLength, static_cast<std::uint32_t>(it->second.size()));
  std::memcpy(p, head.data(), head.size());
  std::memcpy(p + win::kNtfsFileRecordBuffer, it->second.data(), it->second.size());
  *got = static_cast<win::DWORD>(win::kNtfsFileRecordBuffer + it->second.size());
  return true;
}

win::DWORD CMemoryMft::ReadVolumeClusters(std::int64_t lcn, std::uint64_t count, void* out, std::size_t outSize) {
  std::uint64_t at = static_cast<std::uint64_t>(lcn) * 4096, bytes = count * 4096;
  if (bytes > outSize) return win::ERROR_INSUFFICIENT_BUFFER;
  if (at + bytes > Clusters.size()) return win::ERROR_HANDLE_EOF;
  std::memcpy(out, Clusters.data() + at, bytes);
  return 0;
}

}  // namespace zvdefrag::test
