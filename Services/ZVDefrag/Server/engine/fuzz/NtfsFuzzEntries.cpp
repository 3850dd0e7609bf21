// The engine's fuzz entries: the mapping-pairs decoder with its invariants, and the record
// reader's whole walk (records, attribute lists, names, paths) over an MFT made of the input.
#include "Services/ZVDefrag/Server/engine/fuzz/NtfsFuzzEntries.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/WinError.h"
#include "Services/ZVDefrag/Server/engine/NtfsRecordReader.h"
#include "Platform/storage/Storage.h"
#include "Services/ZVDefrag/Server/engine/VolumeLayouts.h"

namespace zvdefrag::fuzz {

namespace {

constexpr std::size_t kRecord = 1024;
constexpr std::size_t kCluster = 4096;

// Record n is input bytes [n * 1024, n * 1024 + 1024); clusters are the input read from 0.
class InputVolume final : public INtfsVolume {
 public:
  InputVolume(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool NtfsVolumeDataControl(void* out, win::DWORD outSize, win::DWORD* got) override {
    std::vector<std::uint8_t> d(kNtfsVolumeDataBufferSize, 0);
    win::WriteLe32(d, kNtfsDataBytesPerCluster, kCluster);
    win::WriteLe32(d, kNtfsDataBytesPerFileRecordSegment, kRecord);
    for (int i = 0; i < 8; ++i) d[kNtfsDataMftValidDataLength + i] = static_cast<std::uint8_t>(std::uint64_t(size_) >> (8 * i));
    std::memcpy(out, d.data(), std::min<std::size_t>(outSize, d.size()));
    *got = static_cast<win::DWORD>(d.size());
    return true;
  }

  bool NtfsFileRecordControl(std::int64_t number, void* out, win::DWORD outSize, win::DWORD* got) override {
    std::int64_t records = static_cast<std::int64_t>(size_ / kRecord);
    for (std::int64_t n = std::min(number, records - 1); n >= 0; --n) {
      const std::uint8_t* r = data_ + n * kRecord;
      if (std::memcmp(r, "FILE", 4) != 0 || !(r[22] & 1)) continue;
      if (outSize < win::kNtfsFileRecordBuffer + kRecord) break;
      auto* p = static_cast<std::uint8_t*>(out);
      std::vector<std::uint8_t> head(win::kNtfsFileRecordBuffer, 0);
      win::WriteLe32(head, win::kNtfsFileRecordReferenceNumber, static_cast<std::uint32_t>(n));
      win::WriteLe32(head, win::kNtfsFileRecordLength, kRecord);
      std::memcpy(p, head.data(), head.size());
      std::memcpy(p + win::kNtfsFileRecordBuffer, r, kRecord);
      *got = static_cast<win::DWORD>(win::kNtfsFileRecordBuffer + kRecord);
      return true;
    }
    win::SetLastError(win::ERROR_HANDLE_EOF);
    return false;
  }

  win::DWORD ReadVolumeClusters(std::int64_t lcn, std::uint64_t count, void* out, std::size_t outSize) override {
    if (lcn < 0 || count > outSize / kCluster || static_cast<std::uint64_t>(lcn) > size_ / kCluster ||
        count > size_ / kCluster - static_cast<std::uint64_t>(lcn))
      return win::ERROR_HANDLE_EOF;
    std::memcpy(out, data_ + lcn * kCluster, count * kCluster);
    return 0;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace

void MappingPairsInput(const std::uint8_t* data, std::size_t size) {
  std::vector<SRun> runs;
  if (!ntfs::DecodeDataRuns(data, size, runs)) {
    if (!runs.empty()) std::abort();
    return;
  }
  std::uint64_t vcn = 0;
  for (const SRun& r : runs) {
    if (r.NextVcn < vcn || r.Lcn < -1) std::abort();
    vcn = r.NextVcn;
  }
  // A list split in two pieces joins back into the same runs.
  if (runs.size() >= 2) {
    std::vector<SRun> head(runs.begin(), runs.begin() + 1), tail;
    std::uint64_t lowest = runs[0].NextVcn;
    for (std::size_t i = 1; i < runs.size(); ++i) tail.push_back({runs[i].NextVcn - lowest, runs[i].Lcn});
    if (!ntfs::AppendRuns(head, tail, lowest) || head.size() != runs.size()) std::abort();
  }
}

void NtfsRecordsInput(const std::uint8_t* data, std::size_t size) {
  size = std::min<std::size_t>(size, 64 * kRecord);
  if (size >= kRecord) {
    std::vector<std::uint8_t> one(data, data + kRecord);
    std::vector<ntfs::SAttribute> attributes;
    if (ntfs::PrepareRecord(one)) ntfs::ParseRecordAttributes(one, attributes);
  }
  InputVolume volume(data, size);
  CNtfsRecordReader reader(volume);
  reader.SetItemCallback([&](CNtfsItem& item) {
    std::vector<CNtfsItem::SName> names;
    item.GetNames(names);
    for (const auto& n : names) {
      std::string path;
      if (auto parent = reader.GetItem(item.GetParentRef(n.Instance))) parent->GetPath(path, 0);
      if (path.size() > 32767) std::abort();
    }
    item.FileAttributes();
  });
  reader.WalkOnThisThread();
}

}  // namespace zvdefrag::fuzz
