#pragma once
// The byte layouts of the volume controls the engine issues, as Windows defines them (64-bit
// build): control codes and the offsets of the fields the engine reads or writes.
#include <cstddef>
#include <cstdint>

namespace zvdefrag {

constexpr std::uint32_t kFsctlGetNtfsFileRecord = 0x00090068;

constexpr std::uint32_t kFsctlMoveFile = 0x00090074;

// MOVE_FILE_DATA: {HANDLE FileHandle, i64 StartingVcn, i64 StartingLcn, u32 ClusterCount, pad}.
constexpr std::size_t kMoveFileHandle = 0;
constexpr std::size_t kMoveStartingVcn = 8;
constexpr std::size_t kMoveStartingLcn = 16;
constexpr std::size_t kMoveClusterCount = 24;
constexpr std::size_t kMoveFileDataSize = 32;

// FSCTL_GET_RETRIEVAL_POINTERS and its buffers are the machine's (Storage.h).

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

// NTFS_FILE_RECORD_INPUT_BUFFER {i64 FileReferenceNumber};
// NTFS_FILE_RECORD_OUTPUT_BUFFER {i64 FileReferenceNumber, u32 FileRecordLength, bytes}.
constexpr std::size_t kFileRecordOutReference = 0;
constexpr std::size_t kFileRecordOutLength = 8;
constexpr std::size_t kFileRecordOutBytes = 12;

// FILESYSTEM_STATISTICS: the file-system type is its first 16-bit field.
constexpr std::size_t kFileSystemStatisticsType = 0;

}  // namespace zvdefrag
