#pragma once
// Shared between the storage sources; not part of the machine's API.
#include <cstdint>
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

// How many times this process has changed clusters on an image volume (moves and their
// recoveries): a view of a volume's files drops what it cached when the count moved on.
std::uint64_t ImageChanges();

// The message GetVolumeDiagnostic gives this thread next.
void SetVolumeDiagnostic(std::string message);

class VolumeFileHandle;
// DeviceIoControl on a file handle (FileControls.cpp): FSCTL_GET_RETRIEVAL_POINTERS; any other
// code, and any code on a file of a folder drive, gives ERROR_INVALID_FUNCTION.
bool FileHandleControl(const VolumeFileHandle& file, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                       DWORD* returned);

}  // namespace win::storage
