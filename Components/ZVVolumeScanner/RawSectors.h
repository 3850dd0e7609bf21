#pragma once
// Raw sectors of logical drives (1 = A:, 2 = B:, 3 = C:, ...) and physical disks (0x80 + n for
// \\.\PhysicalDriveN, 0 and 1 for the floppy drives), read and written through the device paths,
// and each drive's geometry. Every function reports failure as false; none throws. Each unit keeps
// one open handle for the drive and access mode last asked for, guarded, so calls from several
// threads are serialised rather than mixed.
#include <atomic>
#include <cstdint>

namespace ZVVolScan {

#pragma pack(push, 1)
struct TLogDriveParams {
  std::uint16_t kind = 0;             // 0 not classified, 1 floppy, 2 removable medium, 3 fixed disk, 4 CD-ROM
  std::uint16_t mediaAttributes = 0;  // bit 0: removable medium
  std::uint32_t geometry1 = 0;        // cylinders (low 32 bits)
  std::uint32_t geometry2 = 0;        // tracks per cylinder
  std::uint32_t sectorsPerTrack = 0;
  std::uint32_t bytesPerSector = 0;
  std::uint32_t totalSectors = 0;     // the geometry's product
};
#pragma pack(pop)
static_assert(sizeof(TLogDriveParams) == 24);
using TPhysDriveParams = TLogDriveParams;

// Kept for callers that test it; the DOS path it chose does not exist here.
extern std::atomic<bool> optUseINT25;

// Logical drives: sectors of the volume's own sector size.
bool ReadLogicalSectors(std::uint8_t drive, std::uint64_t sector, std::uint16_t count, void* buffer);
bool WriteLogicalSectors(std::uint8_t drive, std::uint64_t sector, std::uint16_t count, const void* buffer);
bool GetLogDriveParams(std::uint8_t drive, TLogDriveParams& params);

// Physical disks: 512-byte sectors. A failing chunk with `showErrors` asks (abort, retry or
// ignore); an ignored chunk reads as zeros and counts as good.
bool ReadPhysicalSectors(std::uint8_t drive, std::uint64_t lba, std::uint16_t count, void* buffer, bool showErrors);
bool WritePhysicalSectors(std::uint8_t drive, std::uint64_t lba, std::uint16_t count, const void* buffer, bool unused,
                          bool showErrors);
bool GetPhysDriveParams(std::uint8_t drive, TPhysDriveParams& params);

// Closes both units' kept handles (a device being released, or the machine changing under them).
void CloseRawSectorHandles();

}  // namespace ZVVolScan
