#pragma once
// Shared between the storage sources; not part of the machine's API.
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "Platform/storage/FileSystemReader.h"
#include "Platform/storage/Storage.h"

namespace win::storage {

std::filesystem::path StorageFolder();
std::filesystem::path SourcePath(const VolumeEntry& entry);
// The volume's bytes read-only, from where it starts in its image or device; null with errno set.
std::unique_ptr<ByteSource> OpenVolumeSource(const VolumeEntry& entry);
bool IsVolumeGuidPath(std::string_view text);  // with or without the trailing backslash
bool ReadTable(std::vector<VolumeEntry>& volumes);
// Read-modify-write of the table under the machine-wide lock; `change` returns a Windows error.
bool UpdateTable(const std::function<DWORD(std::vector<VolumeEntry>&)>& change);

// The message GetVolumeDiagnostic gives this thread next.
void SetVolumeDiagnostic(std::string message);

}  // namespace win::storage
