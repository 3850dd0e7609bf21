#pragma once
// Volumes of the machine: the volume table, the volume and mount-point functions, volume
// handles with their device and file-system controls, and device events.
//
// A volume is a disk image file, a block device, or (for C:) a folder of the host. The table
// lives in the machine folder and is shared by every process of the machine. File-system facts
// (FAT12, FAT16, FAT32, NTFS) are read from the volume's bytes. The one write is FSCTL_MOVE_FILE
// on an image volume, made so that a crash at any point loses nothing (storage/VolumeMoves.h).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/DeviceEvents.h"
#include "Platform/core/FileTypes.h"
#include "Platform/core/WinTypes.h"

namespace win {

// Drive types (GetDriveType).
constexpr DWORD DRIVE_UNKNOWN = 0;
constexpr DWORD DRIVE_NO_ROOT_DIR = 1;
constexpr DWORD DRIVE_REMOVABLE = 2;
constexpr DWORD DRIVE_FIXED = 3;
constexpr DWORD DRIVE_REMOTE = 4;
constexpr DWORD DRIVE_CDROM = 5;
constexpr DWORD DRIVE_RAMDISK = 6;

// File-system flags (GetVolumeInformation).
constexpr DWORD FILE_CASE_SENSITIVE_SEARCH = 0x1;
constexpr DWORD FILE_CASE_PRESERVED_NAMES = 0x2;
constexpr DWORD FILE_UNICODE_ON_DISK = 0x4;
constexpr DWORD FILE_PERSISTENT_ACLS = 0x8;
constexpr DWORD FILE_FILE_COMPRESSION = 0x10;
constexpr DWORD FILE_VOLUME_QUOTAS = 0x20;
constexpr DWORD FILE_SUPPORTS_SPARSE_FILES = 0x40;
constexpr DWORD FILE_SUPPORTS_REPARSE_POINTS = 0x80;
constexpr DWORD FILE_SUPPORTS_OBJECT_IDS = 0x10000;
constexpr DWORD FILE_SUPPORTS_ENCRYPTION = 0x20000;
constexpr DWORD FILE_NAMED_STREAMS = 0x40000;
constexpr DWORD FILE_READ_ONLY_VOLUME = 0x80000;

// Control codes. The buffers keep Windows' byte layouts (little-endian, natural alignment of
// the 64-bit build); callers build and read them with the offsets documented at each code.
constexpr DWORD IOCTL_STORAGE_QUERY_PROPERTY = 0x002D1400;       // in STORAGE_PROPERTY_QUERY (12), out STORAGE_DEVICE_DESCRIPTOR (BusType at 28)
constexpr DWORD IOCTL_STORAGE_GET_DEVICE_NUMBER = 0x002D1080;    // out {DeviceType, DeviceNumber, PartitionNumber} (12)
constexpr DWORD IOCTL_DISK_GET_PARTITION_INFO = 0x00074004;      // out PARTITION_INFORMATION (32)
constexpr DWORD IOCTL_DISK_GET_PARTITION_INFO_EX = 0x00070048;   // out PARTITION_INFORMATION_EX (144)
constexpr DWORD IOCTL_DISK_GET_LENGTH_INFO = 0x0007405C;         // out {i64 Length} (8)
constexpr DWORD IOCTL_DISK_GET_DRIVE_GEOMETRY = 0x00070000;      // out DISK_GEOMETRY (24)
constexpr DWORD IOCTL_MOUNTMGR_QUERY_POINTS = 0x006D0008;        // in MOUNTMGR_MOUNT_POINT, out MOUNTMGR_MOUNT_POINTS
constexpr DWORD FSCTL_GET_VOLUME_BITMAP = 0x0009006F;            // in {i64 StartingLcn}, out VOLUME_BITMAP_BUFFER
constexpr DWORD FSCTL_FILESYSTEM_GET_STATISTICS = 0x00090060;    // out FILESYSTEM_STATISTICS (56) + per-file-system part
constexpr DWORD FSCTL_GET_NTFS_VOLUME_DATA = 0x00090064;         // out NTFS_VOLUME_DATA_BUFFER (96)
// On a volume handle: in NTFS_FILE_RECORD_INPUT_BUFFER {i64 FileReferenceNumber} (8), out
// NTFS_FILE_RECORD_OUTPUT_BUFFER {i64 FileReferenceNumber at 0, u32 FileRecordLength at 8, the
// record from 12}: the highest record in use at or below the one asked for, its update sequence undone.
constexpr DWORD FSCTL_GET_NTFS_FILE_RECORD = 0x00090068;
constexpr std::size_t kNtfsFileRecordInputSize = 8;
constexpr std::size_t kNtfsFileRecordReferenceNumber = 0;
constexpr std::size_t kNtfsFileRecordLength = 8;
constexpr std::size_t kNtfsFileRecordBuffer = 12;
// On a file handle: in STARTING_VCN_INPUT_BUFFER {i64 StartingVcn} (8), out RETRIEVAL_POINTERS_BUFFER
// {u32 ExtentCount at 0, i64 StartingVcn at 8, then {i64 NextVcn, i64 Lcn} pairs from 16; Lcn -1 sparse}.
constexpr DWORD FSCTL_GET_RETRIEVAL_POINTERS = 0x00090073;
constexpr std::size_t kStartingVcnInputSize = 8;
constexpr std::size_t kRetrievalPointersExtentCount = 0;
constexpr std::size_t kRetrievalPointersStartingVcn = 8;
constexpr std::size_t kRetrievalPointersExtents = 16;
constexpr std::size_t kRetrievalPointersExtentSize = 16;
constexpr std::size_t kExtentNextVcn = 0;
constexpr std::size_t kExtentLcn = 8;
// in MOVE_FILE_DATA (32): FileHandle at 0 (a handle of a file or folder opened on this volume),
// StartingVcn at 8, StartingLcn at 16 (both signed 64-bit), ClusterCount at 24 (32-bit). Needs
// a handle with data access. ERROR_INVALID_PARAMETER for a window outside the file's clusters,
// a target not wholly free or outside the volume, or VCN 0 of a folder; ERROR_INVALID_HANDLE
// for a FileHandle that is no file handle; ERROR_SHARING_VIOLATION while another handle, another
// process or the kernel holds the image. Folder volumes answer ERROR_INVALID_FUNCTION.
constexpr DWORD FSCTL_MOVE_FILE = 0x00090074;

// Values found in those buffers.
constexpr DWORD FILE_DEVICE_CD_ROM = 0x2;
constexpr DWORD FILE_DEVICE_DISK = 0x7;
constexpr DWORD BusTypeAta = 3;
constexpr DWORD BusTypeUsb = 7;
constexpr DWORD BusTypeSata = 11;
constexpr DWORD BusTypeFileBackedVirtual = 15;
// MEDIA_TYPE of DISK_GEOMETRY
constexpr DWORD F5_1Pt2_512 = 1;
constexpr DWORD F3_1Pt44_512 = 2;
constexpr DWORD F3_2Pt88_512 = 3;
constexpr DWORD F3_720_512 = 5;
constexpr DWORD F5_360_512 = 6;
constexpr DWORD RemovableMedia = 11;
constexpr DWORD FixedMedia = 12;
constexpr DWORD PARTITION_STYLE_MBR = 0;
constexpr DWORD PARTITION_STYLE_GPT = 1;
constexpr DWORD PARTITION_STYLE_RAW = 2;
constexpr WORD FILESYSTEM_STATISTICS_TYPE_NTFS = 1;
constexpr WORD FILESYSTEM_STATISTICS_TYPE_FAT = 2;
constexpr std::size_t kMountMgrMountPointSize = 24;     // MOUNTMGR_MOUNT_POINT / one entry of MOUNTMGR_MOUNT_POINTS
constexpr std::size_t kFileSystemStatisticsSize = 56;   // FILESYSTEM_STATISTICS without the file-system part
constexpr std::size_t kNtfsVolumeDataSize = 96;         // NTFS_VOLUME_DATA_BUFFER
constexpr std::size_t kMoveFileDataSize = 32;           // MOVE_FILE_DATA, its fields:
constexpr std::size_t kMoveFileDataFileHandle = 0;
constexpr std::size_t kMoveFileDataStartingVcn = 8;
constexpr std::size_t kMoveFileDataStartingLcn = 16;
constexpr std::size_t kMoveFileDataClusterCount = 24;

// ---- Volumes and mount points ----

// Volume enumeration: names are volume GUID paths with their trailing backslash.
HANDLE FindFirstVolume(std::string& volumeName);
bool FindNextVolume(HANDLE findHandle, std::string& volumeName);  // ERROR_NO_MORE_FILES at the end
bool FindVolumeClose(HANDLE findHandle);

// "D:\", a mounted folder ("C:\Data\Disk\") or a volume GUID path, each with a trailing
// backslash, to the volume GUID path.
bool GetVolumeNameForVolumeMountPoint(std::string_view mountPoint, std::string& volumeName);

// The drive root and mounted folders of a volume, as the list Windows returns: the caller
// passes its buffer length in UTF-16 characters and gets the length needed (each name with its
// terminating zero, plus one zero for the end). A buffer that is too short gives
// ERROR_MORE_DATA with `needed` set; the names are filled only on success.
bool GetVolumePathNamesForVolumeName(std::string_view volumeName, std::vector<std::string>* names,
                                     DWORD bufferLength, DWORD* needed);

// The mount point (drive root or mounted folder, with a trailing backslash) containing a path.
bool GetVolumePathName(std::string_view path, std::string& volumePathName);

// Mounted folders on a volume, relative to its root ("Data\Disk\"), as Windows enumerates them.
HANDLE FindFirstVolumeMountPoint(std::string_view rootPathName, std::string& mountPoint);
bool FindNextVolumeMountPoint(HANDLE findHandle, std::string& mountPoint);
bool FindVolumeMountPointClose(HANDLE findHandle);

// Assigns a drive root ("E:\") or an empty folder ("C:\Data\Disk\") to a volume, and removes it.
bool SetVolumeMountPoint(std::string_view mountPoint, std::string_view volumeName);
bool DeleteVolumeMountPoint(std::string_view mountPoint);

DWORD GetDriveType(std::string_view rootPathName);

// Any output may be null. Needs the volume's file system to be readable.
bool GetVolumeInformation(std::string_view rootPathName, std::string* volumeName, DWORD* serialNumber,
                          DWORD* maximumComponentLength, DWORD* fileSystemFlags, std::string* fileSystemName);

bool GetDiskFreeSpaceEx(std::string_view directoryName, ULONGLONG* freeBytesAvailableToCaller,
                        ULONGLONG* totalNumberOfBytes, ULONGLONG* totalNumberOfFreeBytes);

// Why the last call on this thread failed with ERROR_UNRECOGNIZED_VOLUME or ERROR_DISK_CORRUPT:
// the reader's message about the damaged structure (for logs and diagnostics).
std::string GetVolumeDiagnostic();

// ---- Volume handles ----

// Closes a handle made by CreateFile on a device path or by the Find... functions above; volume
// handles are kernel handles, so CloseHandle closes them too.
bool CloseVolumeHandle(HANDLE handle);

// The controls listed above. A too small output gives ERROR_INSUFFICIENT_BUFFER, or, where
// Windows returns part of the data, ERROR_MORE_DATA with `bytesReturned` set.
bool DeviceIoControl(HANDLE device, DWORD ioControlCode, const void* inBuffer, DWORD inBufferSize, void* outBuffer,
                     DWORD outBufferSize, DWORD* bytesReturned);

// NtQueryVolumeInformationFile(FileFsDeviceInformation) on a volume handle.
constexpr DWORD FILE_REMOVABLE_MEDIA = 0x1;
constexpr DWORD FILE_FLOPPY_DISKETTE = 0x4;
struct FILE_FS_DEVICE_INFORMATION {
  DWORD DeviceType = 0;
  DWORD Characteristics = 0;
};
bool QueryVolumeDeviceInformation(HANDLE volume, FILE_FS_DEVICE_INFORMATION& info);

// ---- The volume table ----

struct VolumeEntry {
  std::string volumeName;  // \\?\Volume{guid}\ ; assigned by AddVolume when empty
  std::string source;      // host path of the image, device or folder; relative paths are below the machine folder
  enum class Kind { Image, Device, Folder } kind = Kind::Image;
  DWORD driveType = DRIVE_FIXED;  // DRIVE_FIXED, DRIVE_REMOVABLE or DRIVE_CDROM
  bool floppy = false;            // a removable volume in a floppy drive
  char driveLetter = 0;           // 'D', or 0
  std::vector<std::string> mountFolders;  // "C:\Data\Disk\" (trailing backslash)
  DWORD deviceNumber = 0;                 // assigned by AddVolume
  std::uint64_t offset = 0;  // where the volume starts inside its image or device (a partition), in bytes
  bool writable = false;     // raw sector writes (WriteFile on its volume or disk handle) are allowed
};

// The current table; an unreadable table fails with its error (last error set).
bool GetVolumeTable(std::vector<VolumeEntry>& volumes);

// Adds a volume and raises DBT_DEVICEARRIVAL. A drive letter already in use fails with
// ERROR_ALREADY_EXISTS; a missing source with ERROR_FILE_NOT_FOUND. An image file of the caller's
// own is closed to every other account first (ProtectVolumeImage).
bool AddVolume(const VolumeEntry& entry, std::string* volumeName = nullptr);

// A volume image holds every byte of its volume, deleted files' too, so like a disk device only
// its owner (root on the shared machine) may read it: the regular file at `hostPath` (not
// followed when a link) loses every right of its group and of others. ERROR_ACCESS_DENIED when
// the caller may not change its mode, ERROR_INVALID_PARAMETER for anything but a regular file.
DWORD ProtectVolumeImage(const std::string& hostPath);

// Removes a volume and raises DBT_DEVICEREMOVECOMPLETE. Unknown: ERROR_FILE_NOT_FOUND.
bool RemoveVolume(std::string_view volumeName);

// The default machine's volumes, made at first use: C: (the drive_c folder), D: (a small FAT32
// image with a few files) and E: (a small NTFS image with a file in two runs and a named stream).
// Called by every function above.
bool EnsureVolumeTable();

// ---- Device events ----

constexpr DWORD DBT_DEVTYP_VOLUME = 0x2;
constexpr std::size_t kDevBroadcastVolumeSize = 18;  // DEV_BROADCAST_VOLUME

struct DeviceVolumeEvent {
  DWORD eventType = 0;      // DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE
  DWORD unitMask = 0;       // bit n: drive letter 'A' + n
  std::string volumeName;   // the volume GUID path
  // DEV_BROADCAST_VOLUME as Windows delivers it with WM_DEVICECHANGE and SERVICE_CONTROL_DEVICEEVENT.
  std::vector<std::uint8_t> BroadcastBytes() const;
};

using DeviceNotifyCallback = std::function<void(const DeviceVolumeEvent&)>;

// Volume arrivals and removals, from this process and from other processes of the machine (the
// table is watched), delivered in order on a thread of the machine. Callbacks must not block.
HANDLE RegisterDeviceNotification(DeviceNotifyCallback callback);
bool UnregisterDeviceNotification(HANDLE notification);  // no callback runs once this returns

namespace storage {

// The files area's CreateFile sends device paths here: "\\.\D:", "\\?\Volume{...}" (no trailing
// backslash), "\\.\PhysicalDriveN" (the whole image or device of the volume with device number N,
// from its byte 0, so a volume at an offset is seen through its disk) or "\\.\MountPointManager". Data access (GENERIC_READ, FILE_READ_DATA, and write
// access) to a volume needs an elevated administrator; access 0 or FILE_READ_ATTRIBUTES is open
// to everyone. Write access is granted on image volumes; folder and device volumes answer
// ERROR_WRITE_PROTECT. An open with data access first recovers a cluster move a process did not
// live through. Other paths fail with ERROR_PATH_NOT_FOUND.
HANDLE OpenVolumeHandle(std::string_view fileName, ACCESS_MASK desiredAccess, DWORD creationDisposition);

// ReadFile and SetFilePointerEx on a volume handle, which the files area sends here: the volume's
// own bytes, in whole sectors (another offset or length: ERROR_INVALID_PARAMETER); a read at the
// volume's end reads nothing. Needs data access; a folder volume has no bytes (ERROR_INVALID_FUNCTION).
bool IsVolumeHandle(HANDLE handle);  // leaves the last error as it was
bool ReadVolumeHandle(HANDLE volume, void* buffer, DWORD bytesToRead, DWORD* bytesRead);
// FlushFileBuffers on a volume handle: the moves it answered done (FSCTL_MOVE_FILE) are on the
// disk once it returns true; a failure is the error of writing them. Needs data access.
bool FlushVolumeHandle(HANDLE volume);
bool SetVolumeHandlePointer(HANDLE volume, LONGLONG distanceToMove, LONGLONG* newFilePointer, DWORD moveMethod);
// WriteFile on a volume or disk handle: whole sectors at the handle's position, only on a volume
// marked writable (others: ERROR_WRITE_PROTECT) through a handle opened with write access (by an
// elevated administrator; ERROR_ACCESS_DENIED otherwise). Nothing is written past the end.
bool WriteVolumeHandle(HANDLE volume, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten);

}  // namespace storage
}  // namespace win
