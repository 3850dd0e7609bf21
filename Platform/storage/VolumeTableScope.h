#pragma once
// One file call looks at the volume table once.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/KeptFile.h"
#include "Platform/storage/Storage.h"

namespace win::storage {

bool ReadTable(std::vector<VolumeEntry>& volumes);
// ReadTable's table itself, shared and never changed, for a call that only looks; null with the
// last error set when it cannot be had.
std::shared_ptr<const std::vector<VolumeEntry>> SharedTable();

// The first of a volume's path names (GUID path, with its backslash), as
// GetVolumePathNamesForVolumeName lists them (its drive letter's root, else its first mounted
// folder), without the list: "" for a volume mounted nowhere. False with the last error set as
// that call sets it.
bool FirstVolumePathName(std::string_view volumeName, std::string& first);

// While a scope lives on a thread, that thread's reads of the volume table (an open by volume
// name and the image volume under a path each ask for it) answer from the table as the first of
// them read it: one check of the table's file for the whole call, which sees every change made
// before it began. Keep a scope to one call; it sees no change made to the table while it lives.
// Changes of the table read it afresh, under its lock, whatever scope is open. The watches on the
// table's and images' paths (PathStamp) are looked at once in a scope too.
class VolumeTableScope {
 public:
  VolumeTableScope();
  ~VolumeTableScope();
  VolumeTableScope(const VolumeTableScope&) = delete;
  VolumeTableScope& operator=(const VolumeTableScope&) = delete;

 private:
  friend std::shared_ptr<const std::vector<VolumeEntry>> SharedTable();
  bool outermost_;
  PathStampScope stamps_;  // the table's and the image's paths: one look at the watches a call
  std::shared_ptr<const std::vector<VolumeEntry>> table_;  // the outermost scope's, once read
};

}  // namespace win::storage
