#pragma once
// Hand-made NTFS file records for the reader's tests and fuzz seeds: attributes laid out as the
// file system lays them out, and an MFT in memory behind the reader's volume calls.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Services/ZVDefrag/Server/engine/NtfsRecordReader.h"

namespace zvdefrag::test {

using Bytes = std::vector<std::uint8_t>;

Bytes ResidentAttribute(std::uint32_t type, const std::string& name, const Bytes& value, std::uint16_t instance);
Bytes NonResidentAttribute(std::uint32_t type, const std::string& name, const Bytes& mappingPairs, std::uint64_t lowestVcn,
                           std::uint64_t allocated, std::uint64_t size, std::uint16_t instance);
Bytes FileNameValue(std::uint64_t parent, const std::string& name, std::uint8_t nameSpace = 1);
Bytes StandardInformationValue(std::uint32_t fileAttributes);
// An $ATTRIBUTE_LIST entry.
Bytes ListEntry(std::uint32_t type, const std::string& name, std::uint64_t lowestVcn, std::uint64_t segment,
                std::uint16_t instance);
inline std::uint64_t Ref(std::uint64_t record, std::uint16_t sequence) { return (std::uint64_t(sequence) << 48) | record; }

struct SRecordShape {
  std::uint64_t Number = 0;
  std::uint16_t Sequence = 1;
  bool Directory = false;
  std::uint64_t Base = 0;  // the base record of an extension record
  std::vector<Bytes> Attributes;
  bool OnDisk = true;  // the sector ends hold the update sequence number, as on the disk
};
// A 1024-byte record with its update sequence array.
Bytes MakeRecord(const SRecordShape& shape);

// The MFT and clusters of a volume in memory, answered as the file-record control answers.
class CMemoryMft final : public INtfsVolume {
 public:
  std::map<std::uint64_t, Bytes> Records;
  Bytes Clusters;  // cluster n at n * 4096
  std::int64_t ValidDataLength = -1;  // -1: as far as the highest record
  bool VolumeDataFails = false;
  std::vector<std::int64_t> Requests;

  bool NtfsVolumeDataControl(void* out, win::DWORD outSize, win::DWORD* got) override;
  bool NtfsFileRecordControl(std::int64_t fileReferenceNumber, void* out, win::DWORD outSize, win::DWORD* got) override;
  win::DWORD ReadVolumeClusters(std::int64_t lcn, std::uint64_t count, void* out, std::size_t outSize) override;

 private:
  std::mutex m_Lock;
};

}  // namespace zvdefrag::test
