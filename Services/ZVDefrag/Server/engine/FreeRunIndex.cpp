#include "Services/ZVDefrag/Server/engine/FreeRunIndex.h"

#include <algorithm>
#include <bit>

namespace zvdefrag {

std::int64_t ScanFreeUp(const CBitmapBits& bits, std::uint64_t length, std::uint64_t lo, std::uint64_t hi,
                        std::uint64_t& run) {
  for (std::uint64_t c = lo; c <= hi;) {
    // A word of 64 clusters inside the window goes by its runs of free and used clusters, not
    // cluster by cluster: a fragmented bitmap has few whole bytes to pass over.
    std::uint64_t word = 0;
    if (c + 63 <= hi && bits.WholeWord(c, word)) {
      std::uint64_t const free = ~word;
      for (unsigned k = 0; k < 64;) {
        std::uint64_t const rest = free >> k;
        if (rest & 1) {
          unsigned const n = static_cast<unsigned>(std::countr_one(rest));
          if (run + n >= length) return static_cast<std::int64_t>(c + k - run);
          run += n;
          k += n;
        } else {
          run = 0;
          k += std::min(static_cast<unsigned>(std::countr_zero(rest)), 64 - k);
        }
      }
      c += 64;
      continue;
    }
    std::uint8_t whole = 0;
    if (bits.WholeByte(c, whole) && (whole == 0xFF || (whole == 0 && run + 8 < length)) && c + 7 <= hi) {
      run = whole == 0 ? run + 8 : 0;
      c += 8;
      continue;
    }
    run = bits.Used(c) ? 0 : run + 1;
    if (run >= length) return static_cast<std::int64_t>(c - run + 1);
    ++c;
  }
  return -1;
}

std::int64_t ScanFreeDown(const CBitmapBits& bits, std::uint64_t length, std::uint64_t lo, std::uint64_t hi,
                          std::uint64_t& run) {
  for (std::uint64_t c = hi + 1; c-- > lo;) {
    // Words by their runs and whole bytes passed over at once, as going up.
    std::uint64_t word = 0;
    if ((c & 63) == 63 && c - lo >= 63 && bits.WholeWord(c - 63, word)) {
      std::uint64_t const free = ~word, base = c - 63;
      for (int k = 63; k >= 0;) {
        std::uint64_t const top = free << (63 - k);  // cluster k in the top bit, those below it after
        if (top >> 63) {
          int const n = std::countl_one(top);
          if (run + static_cast<std::uint64_t>(n) >= length) return static_cast<std::int64_t>(base + k + 1 - (length - run));
          run += static_cast<std::uint64_t>(n);
          k -= n;
        } else {
          run = 0;
          k -= std::min(std::countl_zero(top), k + 1);
        }
      }
      c -= 63;
      continue;
    }
    std::uint8_t whole = 0;
    if ((c & 7) == 7 && c - lo >= 7 && bits.WholeByte(c - 7, whole) && (whole == 0xFF || (whole == 0 && run + 8 < length))) {
      run = whole == 0 ? run + 8 : 0;
      c -= 7;
      continue;
    }
    run = bits.Used(c) ? 0 : run + 1;
    if (run >= length) return static_cast<std::int64_t>(c + run - length);
  }
  return -1;
}

const CFreeRunIndex::Block& CFreeRunIndex::Summary(const CBitmapBits& bits, std::uint64_t index) {
  Block& s = blocks_[index];
  if (s.Known) return s;
  std::uint64_t lead = 0, run = 0, longest = 0;
  bool leading = true;
  for (std::uint64_t w = index * block_; w < (index + 1) * block_; w += 64) {
    std::uint64_t free = 0, word = 0;
    if (bits.WholeWord(w, word)) {
      free = ~word;
    } else {
      for (unsigned k = 0; k < 64; ++k)  // the bitmap's end: past it every cluster reads used
        if (!bits.Used(w + k)) free |= std::uint64_t{1} << k;
    }
    for (unsigned k = 0; k < 64;) {
      std::uint64_t const rest = free >> k;
      if (rest & 1) {
        unsigned const n = static_cast<unsigned>(std::countr_one(rest));
        run += n;
        if (leading) lead += n;
        k += n;
      } else {
        longest = std::max(longest, run);
        run = 0;
        leading = false;
        k += std::min(static_cast<unsigned>(std::countr_zero(rest)), 64 - k);
      }
    }
  }
  longest = std::max(longest, run);
  s = {static_cast<std::uint32_t>(lead), static_cast<std::uint32_t>(run), static_cast<std::uint32_t>(longest), true};
  return s;
}

const CFreeRunIndex::Block& CFreeRunIndex::GroupSummary(const CBitmapBits& bits, std::uint64_t group) {
  Block& g = groups_[group];
  if (g.Known) return g;
  std::uint64_t lead = 0, tail = 0, longest = 0;
  bool allFree = true;
  for (std::uint64_t b = group * kGroupBlocks; b < (group + 1) * kGroupBlocks; ++b) {
    const Block& s = Summary(bits, b);
    if (s.Lead == block_) {
      if (allFree) lead += block_;
      tail += block_;
    } else {
      if (allFree) lead += s.Lead;
      allFree = false;
      longest = std::max({longest, tail + s.Lead, std::uint64_t{s.Longest}});
      tail = s.Tail;
    }
  }
  longest = std::max(longest, tail);
  g = {static_cast<std::uint32_t>(lead), static_cast<std::uint32_t>(tail), static_cast<std::uint32_t>(longest), true};
  return g;
}

std::int64_t CFreeRunIndex::Find(const VolumeBitmap& buffer, const CBitmapBits& bits, std::uint64_t length,
                                 std::uint64_t lo, std::uint64_t hi, bool fromEnd) {
  if (length == 0 || hi < lo) return -1;
  if (buffer_.lock() != buffer || size_ != bits.Size()) {
    buffer_ = buffer;
    size_ = bits.Size();
    blocks_.clear();
    groups_.clear();
  }
  if (blocks_.size() <= hi / block_) blocks_.resize(hi / block_ + 1);
  if (groups_.size() <= hi / block_ / kGroupBlocks) groups_.resize(hi / block_ / kGroupBlocks + 1);
  std::uint64_t const groupClusters = block_ * kGroupBlocks;
  std::uint64_t run = 0;
  if (!fromEnd) {
    for (std::uint64_t c = lo; c <= hi;) {
      std::uint64_t const b = c / block_, first = b * block_, last = first + block_ - 1;
      // A group wholly inside the window goes as a block does; one that may hold the answer is
      // looked through block by block.
      if (c % groupClusters == 0 && c + groupClusters - 1 <= hi) {
        const Block& g = GroupSummary(bits, c / groupClusters);
        if (g.Lead == groupClusters) {
          if (run + groupClusters >= length) return static_cast<std::int64_t>(c - run);
          run += groupClusters;
          c += groupClusters;
          continue;
        }
        if (run + g.Lead >= length) return static_cast<std::int64_t>(c - run);
        if (g.Longest < length) {
          run = g.Tail;
          c += groupClusters;
          continue;
        }
      }
      if (c != first || last > hi) {  // a block the window cuts: its bits are looked at
        std::uint64_t const end = std::min(last, hi);
        if (std::int64_t const found = ScanFreeUp(bits, length, c, end, run); found >= 0) return found;
        c = end + 1;
        continue;
      }
      const Block& s = Summary(bits, b);
      if (s.Lead == block_) {
        if (run + block_ >= length) return static_cast<std::int64_t>(c - run);
        run += block_;
      } else if (run + s.Lead >= length) {
        return static_cast<std::int64_t>(c - run);
      } else {
        if (s.Longest >= length) {
          std::uint64_t inside = 0;
          if (std::int64_t const found = ScanFreeUp(bits, length, first, last, inside); found >= 0) return found;
        }
        run = s.Tail;
      }
      c = last + 1;
    }
    return -1;
  }
  for (std::uint64_t c = hi;;) {
    std::uint64_t const b = c / block_, first = b * block_, last = first + block_ - 1;
    if ((c + 1) % groupClusters == 0 && c + 1 - groupClusters >= lo) {
      std::uint64_t const groupFirst = c + 1 - groupClusters;
      const Block& g = GroupSummary(bits, c / groupClusters);
      bool passed = false;
      if (g.Lead == groupClusters) {
        if (run + groupClusters >= length) return static_cast<std::int64_t>(c + 1 + run - length);
        run += groupClusters;
        passed = true;
      } else if (run + g.Tail >= length) {
        return static_cast<std::int64_t>(c + 1 + run - length);
      } else if (g.Longest < length) {
        run = g.Lead;
        passed = true;
      }
      if (passed) {
        if (groupFirst == lo) return -1;
        c = groupFirst - 1;
        continue;
      }
    }
    if (c != last || first < lo) {
      std::uint64_t const start = std::max(first, lo);
      if (std::int64_t const found = ScanFreeDown(bits, length, start, c, run); found >= 0) return found;
      if (start == lo) return -1;
      c = start - 1;
      continue;
    }
    const Block& s = Summary(bits, b);
    if (s.Lead == block_) {
      if (run + block_ >= length) return static_cast<std::int64_t>(c + 1 + run - length);
      run += block_;
    } else if (run + s.Tail >= length) {
      return static_cast<std::int64_t>(c + 1 + run - length);
    } else {
      if (s.Longest >= length) {
        std::uint64_t inside = 0;
        if (std::int64_t const found = ScanFreeDown(bits, length, first, last, inside); found >= 0) return found;
      }
      run = s.Lead;
    }
    if (first == lo) return -1;
    c = first - 1;
  }
}

void CFreeRunIndex::Changed(std::uint64_t lcn, std::uint64_t count) {
  if (count == 0) return;
  std::uint64_t const to = std::min<std::uint64_t>((lcn + count - 1) / block_ + 1, blocks_.size());
  for (std::uint64_t b = lcn / block_; b < to; ++b) blocks_[b].Known = false;
  std::uint64_t const groupsTo = std::min<std::uint64_t>((to + kGroupBlocks - 1) / kGroupBlocks, groups_.size());
  for (std::uint64_t g = lcn / block_ / kGroupBlocks; g < groupsTo; ++g) groups_[g].Known = false;
}

void CFreeRunIndex::Moved(const VolumeBitmap& from, const VolumeBitmap& copy) {
  if (from && buffer_.lock() == from) buffer_ = copy;
}

void CFreeRunIndex::Forget() {
  buffer_.reset();
  blocks_.clear();
  groups_.clear();
}

}  // namespace zvdefrag
