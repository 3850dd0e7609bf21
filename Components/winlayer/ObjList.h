#pragma once
// A sorted list of objects with a halving search; owns its objects unless told otherwise.
#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace winlayer {

template <typename T>
class TObjectList {
 public:
  using Compare = std::function<int(const T& stored, const T& key)>;

  explicit TObjectList(void* owner = nullptr, bool ownsObjects = true) : owner_(owner), ownsObjects_(ownsObjects) {}
  ~TObjectList() { Clear(); }
  TObjectList(const TObjectList&) = delete;
  TObjectList& operator=(const TObjectList&) = delete;

  int Count() const { return static_cast<int>(items_.size()); }
  T* Items(int index) const { return items_.at(static_cast<std::size_t>(index)); }
  void* Owner() const { return owner_; }
  bool OwnsObjects() const { return ownsObjects_; }
  void SetAcceptDuplicates(bool accept) { acceptDuplicates_ = accept; }

  void Sort(const Compare& compare) {
    std::stable_sort(items_.begin(), items_.end(), [&](T* a, T* b) { return compare(*a, *b) < 0; });
  }

  // With duplicates accepted, `index` is the first of the equal entries (or the insertion
  // point when there is none).
  bool Find(const T& key, const Compare& compare, int& index) const {
    int low = 0, high = Count() - 1;
    bool found = false;
    while (low <= high) {
      int middle = (low + high) / 2;
      int c = compare(*items_[static_cast<std::size_t>(middle)], key);
      if (c < 0) {
        low = middle + 1;
      } else {
        high = middle - 1;
        if (c == 0) {
          found = true;
          if (!acceptDuplicates_) low = middle;
        }
      }
    }
    index = low;
    return found;
  }

  int IndexOf(const T& key, const Compare& compare) const {
    int index;
    return Find(key, compare, index) ? index : -1;
  }

  T* FindObject(const T& key, const Compare& compare) const {
    int index = IndexOf(key, compare);
    return index < 0 ? nullptr : items_[static_cast<std::size_t>(index)];
  }

  // A new list, not owning its objects, of every stored object equal to `key`.
  std::unique_ptr<TObjectList> GetListByExample(const T& key, const Compare& compare) const {
    auto list = std::make_unique<TObjectList>(owner_, false);
    int index;
    if (Find(key, compare, index))
      for (int i = index; i < Count() && compare(*items_[static_cast<std::size_t>(i)], key) == 0; ++i)
        list->items_.push_back(items_[static_cast<std::size_t>(i)]);
    return list;
  }

  void Insert(int index, T* item) { items_.insert(items_.begin() + index, item); }

  int SortedInsert(T* item, const Compare& compare) {
    int index;
    Find(*item, compare, index);
    Insert(index, item);
    return index;
  }

  void Delete(int index) {
    T* item = items_.at(static_cast<std::size_t>(index));
    items_.erase(items_.begin() + index);
    if (ownsObjects_) delete item;
  }

  void Clear() {
    if (ownsObjects_)
      for (T* item : items_) delete item;
    items_.clear();
  }

 private:
  void* owner_;
  bool ownsObjects_;
  bool acceptDuplicates_ = true;
  std::vector<T*> items_;
};

}  // namespace winlayer
