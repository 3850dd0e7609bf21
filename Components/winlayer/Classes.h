#pragma once
// The class library's persistent objects and collections, as far as the library's components
// need them: TPersistent, TCollection and TCollectionItem with the collection's notification,
// the silent abort, and the COM error exception with its HRESULT check.
//
// A collection owns its items. Every item that joins a collection is announced to it with
// Notify(item, cnAdded); Delete(index) announces cnDeleting and then frees the item; every item
// that leaves (freed directly, by Delete, or by Clear) is announced with cnExtracting while it is
// still whole: a derived item calls Leave() first thing in its destructor, so a collection's
// Notify sees the item's own type. An exception from the cnAdded notification takes the item
// out again (announced as cnExtracting), frees it and goes on to the caller. A cnExtracting
// notification cannot fail the removal (it often runs from a destructor): what it raises is dropped.
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/com/Com.h"

namespace winlayer {

class TPersistent {
 public:
  virtual ~TPersistent() = default;
};

class TCollection;

enum TCollectionNotification { cnAdded, cnExtracting, cnDeleting };

class TCollectionItem : public TPersistent {
 public:
  // Joins `collection` (none: stands alone) at the end.
  explicit TCollectionItem(TCollection* collection);
  ~TCollectionItem() override;
  TCollectionItem(const TCollectionItem&) = delete;
  TCollectionItem& operator=(const TCollectionItem&) = delete;

  TCollection* Collection() const { return collection_; }
  // Leaves the collection it is in (announced) and joins `collection` (announced).
  void SetCollection(TCollection* collection);
  int Index() const;
  int ID() const { return id_; }
  virtual std::string GetDisplayName() const;

 protected:
  // For derived items that join only once they are whole: they call SetCollection at the end of
  // their constructor.
  TCollectionItem() = default;
  // Leaves the collection; a derived item's destructor calls it first.
  void Leave() { SetCollection(nullptr); }

 private:
  friend class TCollection;
  TCollection* collection_ = nullptr;
  int id_ = 0;
};

class TCollection : public TPersistent {
 public:
  // Makes a new item of the collection's item class, joined to the collection.
  using ItemClass = std::function<TCollectionItem*(TCollection*)>;
  explicit TCollection(ItemClass itemClass);
  ~TCollection() override;
  TCollection(const TCollection&) = delete;
  TCollection& operator=(const TCollection&) = delete;

  // The collection's own add: a new item of the item class.
  TCollectionItem* Add();
  // Announces cnDeleting, then frees the item (which announces cnExtracting).
  virtual void Delete(int index);
  // Frees every item, last first.
  void Clear();
  int Count() const { return static_cast<int>(items_.size()); }
  TCollectionItem* Items(int index) const;
  int IndexOf(const TCollectionItem* item) const;
  void BeginUpdate() { ++updateCount_; }
  void EndUpdate() {
    if (updateCount_ > 0) --updateCount_;
  }
  int UpdateCount() const { return updateCount_; }

 protected:
  // Told of each item that joins, is being deleted, or leaves.
  virtual void Notify(TCollectionItem* item, TCollectionNotification action);

 private:
  friend class TCollectionItem;
  void InsertItem(TCollectionItem* item);
  void RemoveItem(TCollectionItem* item);
  ItemClass itemClass_;
  std::vector<TCollectionItem*> items_;
  int nextId_ = 0;
  int updateCount_ = 0;
};

// The class library's silent exception: ends an operation without a message.
class EAbort : public std::runtime_error {
 public:
  EAbort() : std::runtime_error("Operation aborted") {}
};
[[noreturn]] void Abort();

// The class library's conversion error: a text that is not what it must be read as.
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A whole decimal 32-bit number, as the class library reads one ("'x' is not a valid integer
// value" otherwise).
int StrToInt(const std::string& text);

// A COM call's failure, with the HRESULT it returned and the system's text for it.
class EOleSysError : public std::runtime_error {
 public:
  explicit EOleSysError(win::HRESULT hr);
  win::HRESULT ErrorCode;
};

// The out slot of `p` for a call that hands an interface back.
template <typename T>
T** OutPtr(win::ComPtr<T>& p) {
  return reinterpret_cast<T**>(p.put());
}

// Raises EOleSysError for a failure; success codes (S_FALSE among them) pass.
inline void OleCheck(win::HRESULT hr) {
  if (win::FAILED(hr)) throw EOleSysError(hr);
}

}  // namespace winlayer
