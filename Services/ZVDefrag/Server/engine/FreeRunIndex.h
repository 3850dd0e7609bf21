#pragma once
// The search for a run of free clusters in a volume bitmap, and an index that lets it pass over
// what it already knows: for each block of clusters, its free run at the start, at the end and
// its longest (and the same for groups of blocks). A block whose longest run is too short, and which
// no run crossing its edges can use, is passed over without a look at its bits; a pass's searches all start from the volume's
// start, and most of what lies before the first fit is such blocks. The index answers exactly as
// the plain scan does: it only decides which blocks need the scan.
#include <cstdint>
#include <memory>
#include <vector>

#include "Services/ZVDefrag/Server/engine/BitmapBits.h"

namespace zvdefrag {

// The plain scans over [lo, hi], `run` the free clusters just outside the window on the side the
// scan starts from (carried from the block before), updated to those at its far end. Going up:
// the first cluster of the lowest run of `length` free clusters; going down: that of the highest.
// -1 when none lies in the window.
std::int64_t ScanFreeUp(const CBitmapBits& bits, std::uint64_t length, std::uint64_t lo, std::uint64_t hi,
                        std::uint64_t& run);
std::int64_t ScanFreeDown(const CBitmapBits& bits, std::uint64_t length, std::uint64_t lo, std::uint64_t hi,
                          std::uint64_t& run);

class CFreeRunIndex {
 public:
  static constexpr std::uint64_t kDefaultBlock = 1024;
  // `block` clusters a block, a multiple of 64.
  explicit CFreeRunIndex(std::uint64_t block = kDefaultBlock) : block_(block) {}

  // The search over `buffer`'s bits (which `bits` reads): what kept for another buffer is dropped.
  // Whoever changes the buffer's bits in place says so with Changed before the next search.
  std::int64_t Find(const VolumeBitmap& buffer, const CBitmapBits& bits, std::uint64_t length, std::uint64_t lo,
                    std::uint64_t hi, bool fromEnd);
  void Changed(std::uint64_t lcn, std::uint64_t count);
  // The buffer's bits now live in `copy` (copied before a change in place).
  void Moved(const VolumeBitmap& from, const VolumeBitmap& copy);
  void Forget();

 private:
  struct Block {
    std::uint32_t Lead = 0, Tail = 0, Longest = 0;
    bool Known = false;
  };
  const Block& Summary(const CBitmapBits& bits, std::uint64_t index);
  // The same for a group of kGroupBlocks blocks, from theirs: a search passes over a group it
  // cannot use without a look at each of its blocks.
  const Block& GroupSummary(const CBitmapBits& bits, std::uint64_t group);

  static constexpr std::uint64_t kGroupBlocks = 16;
  std::uint64_t block_;
  std::weak_ptr<std::vector<std::uint8_t>> buffer_;
  std::uint64_t size_ = 0;  // the bits the blocks were read with
  std::vector<Block> blocks_;
  std::vector<Block> groups_;
};

}  // namespace zvdefrag
