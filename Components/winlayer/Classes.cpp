// The class library's collections, the silent abort and the COM error exception.
#include "Components/winlayer/Classes.h"

#include <algorithm>
#include <cstdio>

#include "Platform/core/WinError.h"

namespace winlayer {

TCollectionItem::TCollectionItem(TCollection* collection) { SetCollection(collection); }

TCollectionItem::~TCollectionItem() {
  // A derived item has left already; a plain one leaves here.
  if (collection_) collection_->RemoveItem(this);
}

void TCollectionItem::SetCollection(TCollection* collection) {
  if (collection == collection_) return;
  if (collection_) collection_->RemoveItem(this);
  if (collection) collection->InsertItem(this);
}

int TCollectionItem::Index() const { return collection_ ? collection_->IndexOf(this) : -1; }

std::string TCollectionItem::GetDisplayName() const { return {}; }

TCollection::TCollection(ItemClass itemClass) : itemClass_(std::move(itemClass)) {}

TCollection::~TCollection() {
  BeginUpdate();
  Clear();
}

TCollectionItem* TCollection::Add() { return itemClass_(this); }

void TCollection::Delete(int index) {
  TCollectionItem* item = Items(index);
  Notify(item, cnDeleting);
  delete item;
}

void TCollection::Clear() {
  if (items_.empty()) return;
  BeginUpdate();
  try {
    while (!items_.empty()) delete items_.back();
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

TCollectionItem* TCollection::Items(int index) const {
  if (index < 0 || index >= Count()) throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
  return items_[static_cast<std::size_t>(index)];
}

int TCollection::IndexOf(const TCollectionItem* item) const {
  auto it = std::find(items_.begin(), items_.end(), item);
  return it == items_.end() ? -1 : static_cast<int>(it - items_.begin());
}

void TCollection::Notify(TCollectionItem*, TCollectionNotification) {}

void TCollection::InsertItem(TCollectionItem* item) {
  items_.push_back(item);
  item->collection_ = this;
  item->id_ = nextId_++;
  try {
    Notify(item, cnAdded);
  } catch (...) {
    // The item never joined: out again, and the caller's exception goes on.
    RemoveItem(item);
    throw;
  }
}

void TCollection::RemoveItem(TCollectionItem* item) {
  if (IndexOf(item) < 0) return;
  // Announced while the item still has its place, so the notification can read its index.
  try {
    Notify(item, cnExtracting);
  } catch (...) {
  }
  items_.erase(std::find(items_.begin(), items_.end(), item));
  item->collection_ = nullptr;
}

void Abort() { throw EAbort(); }

int StrToInt(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  long long value = 0;
  const std::size_t first = i;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && value <= 0x80000000LL; ++i)
    value = value * 10 + (text[i] - '0');
  if (negative) value = -value;
  if (i == first || i != text.size() || value > 0x7FFFFFFFLL || value < -0x80000000LL)
    throw EConvertError("'" + text + "' is not a valid integer value");
  return static_cast<int>(value);
}

namespace {

std::string OleErrorText(win::HRESULT hr) {
  const auto value = static_cast<win::DWORD>(hr);
  std::string text = (value & 0xFFFF0000u) == 0x80070000u ? win::FormatSystemMessage(value & 0xFFFFu)
                                                          : win::FormatSystemMessage(value);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!text.empty()) return text;
  char buf[48];
  std::snprintf(buf, sizeof buf, "OLE error %08X", static_cast<unsigned>(value));
  return buf;
}

}  // namespace

EOleSysError::EOleSysError(win::HRESULT hr) : std::runtime_error(OleErrorText(hr)), ErrorCode(hr) {}

}  // namespace winlayer
