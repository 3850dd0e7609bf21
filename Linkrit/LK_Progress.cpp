#include "Linkrit/LK_Progress.h"

#include <cmath>

namespace Linkrit {

namespace {
// The default rounding mode rounds ties to the even neighbour.
std::int64_t RoundEven(double value) { return static_cast<std::int64_t>(std::nearbyint(value)); }
}  // namespace

void TProgressManager::Clear() {
  entries_.clear();
  byKey_.clear();
  totalItems_ = 0;
  totalWeight_ = 0;
}

void TProgressManager::Add(const std::string& key, int items, int weight) {
  byKey_[key] = entries_.size();
  entries_.push_back({items, weight, 0});
  totalItems_ += items;
  totalWeight_ += weight;
}

void TProgressManager::SetDone(const std::string& key, int value) {
  if (const auto it = byKey_.find(key); it != byKey_.end()) entries_[it->second].Done = value;
}

int TProgressManager::DoneItems() const {
  std::int64_t sum = 0;
  for (const TEntry& e : entries_) sum += RoundEven(e.Items / 1000.0 * e.Done);
  return static_cast<int>(sum);
}

int TProgressManager::TotalProgress() const {
  if (totalWeight_ <= 0) return 0;
  std::int64_t sum = 0;
  for (const TEntry& e : entries_) sum += RoundEven(e.Weight / 1000.0 * e.Done);
  return static_cast<int>(RoundEven(1000.0 / static_cast<double>(totalWeight_) * static_cast<double>(sum)));
}

}  // namespace Linkrit
