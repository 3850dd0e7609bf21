#pragma once
// Shared between the storage sources; not part of the machine's API.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/core/KeptFile.h"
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

// Whether an image's stamp may be trusted to stand for the bytes read at `readAtNs` (its times
// older than the step they move in): a view read of an image changed since is not kept.
bool ImageStampSettled(const FileStamp& stamp, std::int64_t readAtNs);

// A writer holding the image's lock (a move session) wrote `written` ([from, to) of the volume) to
// an image whose stamp was `before` when the writes began and is `after` now (VolumeApi.cpp).
void NoteImageWrites(const VolumeEntry& volume, const FileStamp& before, const FileStamp& after,
                     const std::vector<std::pair<std::uint64_t, std::uint64_t>>& written);

// A move session of this process holds the image of `volume` under its exclusive lock from
// HoldImage, when its stamp is `stamp`, to LetGoOfImage: nothing else writes it meanwhile, and
// every write the session makes is told (NoteImageWrites), so the image's stamp is known without
// a look at the file while its path leads to it (VolumeApi.cpp).
void HoldImage(const VolumeEntry& volume, const FileStamp& stamp);
void LetGoOfImage(const VolumeEntry& volume);

// How many times this process read an image volume's files afresh (not from a kept view).
std::uint64_t ImageViewsRead();

// The message GetVolumeDiagnostic gives this thread next.
void SetVolumeDiagnostic(std::string message);

class VolumeFileHandle;
// DeviceIoControl on a file handle (FileControls.cpp): FSCTL_GET_RETRIEVAL_POINTERS; any other
// code, and any code on a file of a folder drive, gives ERROR_INVALID_FUNCTION.
bool FileHandleControl(const VolumeFileHandle& file, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                       DWORD* returned);

}  // namespace win::storage
