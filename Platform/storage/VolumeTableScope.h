#pragma once
// One file call looks at the volume table once.
#include <memory>
#include <vector>

#include "Platform/storage/Storage.h"

namespace win::storage {

bool ReadTable(std::vector<VolumeEntry>& volumes);

// While a scope lives on a thread, that thread's reads of the volume table (an open by volume
// name and the image volume under a path each ask for it) answer from the table as the first of
// them read it: one check of the table's file for the whole call, which sees every change made
// before it began. Keep a scope to one call; it sees no change made to the table while it lives.
// Changes of the table read it afresh, under its lock, whatever scope is open.
class VolumeTableScope {
 public:
  VolumeTableScope();
  ~VolumeTableScope();
  VolumeTableScope(const VolumeTableScope&) = delete;
  VolumeTableScope& operator=(const VolumeTableScope&) = delete;

 private:
  friend bool ReadTable(std::vector<VolumeEntry>& volumes);
  bool outermost_;
  std::shared_ptr<const std::vector<VolumeEntry>> table_;  // the outermost scope's, once read
};

}  // namespace win::storage
