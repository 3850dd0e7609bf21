#pragma once
// The readers' lists own their entries; an index outside the list gives none.
#include <memory>
#include <vector>

namespace zvapps {

template <typename T>
T* EntryAt(const std::vector<std::unique_ptr<T>>& entries, int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= entries.size()) return nullptr;
  return entries[static_cast<std::size_t>(index)].get();
}

}  // namespace zvapps
