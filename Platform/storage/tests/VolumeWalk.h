#pragma once
// The walk the fuzz targets make over a volume's files (test code).
#include <memory>

#include "Platform/storage/FileSystemReader.h"

namespace win::storage {

// Lists every folder it can reach and reads every file, within bounds that keep one input quick.
void WalkVolumeFiles(const std::shared_ptr<ByteSource>& source);

}  // namespace win::storage
