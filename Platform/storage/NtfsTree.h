// Host code: writes folders and files into an NTFS image through libntfs-3g, for machine creation,
// test fixtures and benchmarks that need NTFS content the ntfs-3g command-line tools cannot make.
#pragma once

#include <string>
#include <vector>

namespace win::storage {

struct NtfsTreeEntry {
  std::string path;     // inside the volume, '\\'-separated, UTF-8; missing folders on the way are made
  bool folder = false;  // a folder; otherwise a file holding `content`
  std::string content;
  bool deleted = false;  // written, then deleted: its record and clusters stay as a deletion leaves them
};

// Adds the entries in order to the unmounted image; false if any step fails.
bool AddNtfsTree(const std::string& image, const std::vector<NtfsTreeEntry>& entries);

}  // namespace win::storage
