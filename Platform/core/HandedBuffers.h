#pragma once
// Buffers a call family hands out for its caller to give back through the family's own free
// call (NetApiBufferFree, WTSFreeMemory): each is kept, by the address of its first record,
// until it is given back; an address the family never handed out is refused, never freed.
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace win {

class HandedBuffers {
 public:
  // The records as one buffer, kept until Release; null for none.
  template <typename T>
  T* Hand(std::vector<T> records) {
    if (records.empty()) return nullptr;
    auto block = std::make_shared<std::vector<T>>(std::move(records));
    T* first = block->data();
    std::lock_guard guard(lock_);
    live_[first] = std::move(block);
    return first;
  }
  // False when `first` is no buffer this family handed out (or was given back already).
  bool Release(const void* first) {
    std::lock_guard guard(lock_);
    return live_.erase(first) != 0;
  }

 private:
  std::mutex lock_;
  std::map<const void*, std::shared_ptr<void>> live_;
};

}  // namespace win
