#pragma once
// The owned-item list that components publish as collection-like properties.
#include <memory>
#include <vector>

#include "Platform/core/WinTypes.h"

namespace winlayer {

class TDesignList;

class TDesignItem {
 public:
  explicit TDesignItem(TDesignList* owner) : owner_(owner) {}
  virtual ~TDesignItem() = default;
  TDesignItem(const TDesignItem&) = delete;
  TDesignItem& operator=(const TDesignItem&) = delete;
  TDesignList* GetOwner() const { return owner_; }

 protected:
  TDesignList* owner_;
  win::DWORD data_ = 0;  // for descendants
};

class TDesignList {
 public:
  explicit TDesignList(void* owner) : owner_(owner) {}
  virtual ~TDesignList() = default;
  TDesignList(const TDesignList&) = delete;
  TDesignList& operator=(const TDesignList&) = delete;

  int Count() const { return static_cast<int>(items_.size()); }
  TDesignItem* GetItem(int index) const { return items_.at(static_cast<std::size_t>(index)).get(); }
  int AddItem(std::unique_ptr<TDesignItem> item) {
    items_.push_back(std::move(item));
    return Count() - 1;
  }
  void Insert(int index, std::unique_ptr<TDesignItem> item) {
    items_.insert(items_.begin() + index, std::move(item));
  }
  virtual void Delete(int index) {
    (void)items_.at(static_cast<std::size_t>(index));
    items_.erase(items_.begin() + index);
  }
  virtual void Clear() { items_.clear(); }
  virtual void Refresh() = 0;
  void* GetOwner() const { return owner_; }

 protected:
  std::vector<std::unique_ptr<TDesignItem>> items_;
  void* owner_;
};

}  // namespace winlayer
