// The walk the fuzz targets make over a volume's files: every folder listed, every file read.
#include "Platform/storage/tests/VolumeWalk.h"

#include <algorithm>
#include <string>
#include <vector>

#include "Platform/storage/VolumeFiles.h"

namespace win::storage {

// Lists every folder it can reach and reads every file, within bounds that keep one input quick.
void WalkVolumeFiles(const std::shared_ptr<ByteSource>& source) {
  std::string error;
  std::unique_ptr<VolumeFiles> files = VolumeFiles::Open(source, error);
  if (!files) return;
  std::vector<std::string> todo = {""};
  std::vector<VolumeFileEntry> entries;
  std::vector<std::uint8_t> buffer(1 << 16);
  for (int folders = 0; !todo.empty() && folders < 256; ++folders) {
    std::string folder = todo.back();
    todo.pop_back();
    if (files->List(folder, entries) != 0) continue;
    for (const VolumeFileEntry& e : entries) {
      std::string path = folder.empty() ? e.name : folder + "\\" + e.name;
      VolumeFileEntry stat;
      files->Stat(path, stat);
      if (e.attributes & 0x10) {
        if (todo.size() < 1024) todo.push_back(path);
        continue;
      }
      std::size_t got = 0;
      for (std::uint64_t at = 0; at < std::min<std::uint64_t>(e.size, 1 << 20); at += got)
        if (files->Read(e.fileId, at, buffer.data(), buffer.size(), got) != 0 || got == 0) break;
    }
  }
}

}  // namespace win::storage
