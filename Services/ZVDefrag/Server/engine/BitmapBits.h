#pragma once
// Reading a volume bitmap buffer as FSCTL_GET_VOLUME_BITMAP fills it ({i64 StartingLcn,
// i64 BitmapSize, bits}). Clusters the buffer does not hold read as used, so a short answer
// never makes clusters look free.
#include <algorithm>
#include <cstdint>

#include "Platform/core/LittleEndian.h"
#include "Services/ZVDefrag/Server/engine/BackendInterfaces.h"

namespace zvdefrag {

class CBitmapBits {
 public:
  static constexpr std::size_t kHeaderSize = 16;
  CBitmapBits(VolumeBitmap buffer, std::uint64_t clusters) : buffer_(std::move(buffer)) {
    if (!Valid()) return;
    std::uint64_t declared = win::ReadLe64(buffer_->data() + 8);
    size_ = std::min({declared, clusters, std::uint64_t(buffer_->size() - kHeaderSize) * 8});
  }
  bool Valid() const { return buffer_ != nullptr && buffer_->size() >= kHeaderSize; }
  std::uint64_t Size() const { return size_; }
  bool Used(std::uint64_t c) const { return c >= size_ || ((Bits()[c >> 3] >> (c & 7)) & 1); }
  // The byte holding c when c starts it and all eight of its clusters lie in the bitmap.
  bool WholeByte(std::uint64_t c, std::uint8_t& out) const {
    if ((c & 7) != 0 || c + 8 > size_) return false;
    out = Bits()[c >> 3];
    return true;
  }
  // The same for the 64 clusters from c, when c starts a word of them.
  bool WholeWord(std::uint64_t c, std::uint64_t& out) const {
    if ((c & 63) != 0 || c + 64 > size_) return false;
    out = win::ReadLe64(Bits() + (c >> 3));
    return true;
  }

 private:
  const std::uint8_t* Bits() const { return buffer_->data() + kHeaderSize; }
  VolumeBitmap buffer_;
  std::uint64_t size_ = 0;
};

}  // namespace zvdefrag
