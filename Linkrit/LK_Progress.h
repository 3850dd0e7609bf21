#pragma once
// The overall progress of a phase: each plug-in reports its own per mille, and the overall value
// weighs them by the plug-ins' weights. Every rounding is to the nearest integer, ties to the even
// one, after a floating-point division.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace Linkrit {

class TProgressManager {
 public:
  void Clear();
  // A new entry with Done 0; a key added again names the newest entry from then on.
  void Add(const std::string& key, int items, int weight);
  // Sets Done (per mille) of the entry with that key; an unknown key does nothing.
  void SetDone(const std::string& key, int value);

  int TotalItems() const { return totalItems_; }
  // Sum over the entries of round(Items / 1000 x Done).
  int DoneItems() const;
  // 0 to 1000: 0 when the weights sum to 0 or less, else round(1000 / total weight x S), S the sum
  // over the entries of round(Weight / 1000 x Done).
  int TotalProgress() const;

 private:
  struct TEntry {
    int Items = 0;
    int Weight = 0;
    int Done = 0;
  };
  std::vector<TEntry> entries_;
  std::unordered_map<std::string, std::size_t> byKey_;
  int totalItems_ = 0;
  std::int64_t totalWeight_ = 0;
};

}  // namespace Linkrit
