#pragma once
// The byte layouts of the volume controls the engine issues, as Windows defines them (64-bit
// build): control codes and the offsets of the fields the engine reads or writes.
#include <cstddef>
#include <cstdint>

namespace zvdefrag {

// FSCTL_GET_RETRIEVAL_POINTERS, FSCTL_GET_NTFS_FILE_RECORD, FSCTL_MOVE_FILE and their buffers are the machine's
// (Storage.h).

// VOLUME_BITMAP_BUFFER: {i64 StartingLcn, i64 BitmapSize, bytes}.
constexpr std::size_t kBitmapStartingLcn = 0;
constexpr std::size_t kBitmapSize = 8;
constexpr std::size_t kBitmapBits = 16;
constexpr std::size_t kBitmapHeaderSize = 24;  // the header as the engine allocates it

// NTFS_VOLUME_DATA_BUFFER (96 bytes).
constexpr std::size_t kNtfsDataBytesPerCluster = 44;
constexpr std::size_t kNtfsDataBytesPerFileRecordSegment = 48;
constexpr std::size_t kNtfsDataMftValidDataLength = 56;
constexpr std::size_t kNtfsDataMftStartLcn = 64;
constexpr std::size_t kNtfsDataMft2StartLcn = 72;
constexpr std::size_t kNtfsDataMftZoneStart = 80;
constexpr std::size_t kNtfsDataMftZoneEnd = 88;
constexpr std::size_t kNtfsVolumeDataBufferSize = 96;

// FILESYSTEM_STATISTICS: the file-system type is its first 16-bit field.
constexpr std::size_t kFileSystemStatisticsType = 0;

}  // namespace zvdefrag
