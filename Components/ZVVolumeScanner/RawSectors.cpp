#include "Components/ZVVolumeScanner/RawSectors.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "Components/ZVVolumeScanner/Helpers.h"
#include "Platform/core/LittleEndian.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/kernel/Handles.h"
#include "Platform/storage/Storage.h"
#include "Platform/ui/MessageBox.h"

namespace ZVVolScan {

std::atomic<bool> optUseINT25{true};

namespace {

constexpr win::DWORD kCdromGetDriveGeometry = 0x0002404C;
constexpr std::uint64_t kLogicalChunkSectors = 1000;
constexpr std::uint64_t kPhysicalChunkBytes = 65536;
constexpr std::uint32_t kPhysicalSector = 512;

std::string LogicalPath(std::uint8_t drive) {
  return std::string("\\\\.\\") + static_cast<char>('@' + drive) + ":";
}

// Device path of a physical drive number; none for numbers that name no drive.
std::optional<std::string> PhysicalPath(std::uint8_t drive) {
  if (drive == 0 || drive == 1) return std::string("\\\\.\\") + static_cast<char>('A' + drive) + ":";
  if (drive >= 0x80) return "\\\\.\\PhysicalDrive" + std::to_string(drive - 0x80);
  return std::nullopt;
}

// The geometry record from DISK_GEOMETRY (24 bytes); false when the product exceeds 32 bits.
bool FromGeometry(const std::uint8_t* g, bool cdrom, TLogDriveParams& p) {
  std::uint64_t const cylinders = win::ReadLe64(g);
  std::uint32_t const media = win::ReadLe32(g + 8);
  p = {};
  p.geometry1 = static_cast<std::uint32_t>(cylinders);
  p.geometry2 = win::ReadLe32(g + 12);
  p.sectorsPerTrack = win::ReadLe32(g + 16);
  p.bytesPerSector = win::ReadLe32(g + 20);
  std::uint64_t const total = std::uint64_t(p.geometry1) * p.geometry2 * p.sectorsPerTrack;
  if (cdrom) {
    p.kind = 4;
    p.mediaAttributes = 1;
    p.geometry1 = p.geometry2 = p.sectorsPerTrack = 0;
  } else if (media == 0) {
    p.kind = 0;
  } else if (media == win::RemovableMedia) {
    p.kind = 2;
    p.mediaAttributes = 1;
  } else if (media == win::FixedMedia) {
    p.kind = 3;
  } else if (media <= 22) {
    p.kind = 1;
    p.mediaAttributes = 1;
  }
  if (total > 0xFFFFFFFFull) return false;
  p.totalSectors = static_cast<std::uint32_t>(total);
  return true;
}

bool Geometry(win::HANDLE h, win::DWORD code, bool cdrom, TLogDriveParams& p) {
  std::uint8_t g[24] = {};
  win::DWORD got = 0;
  if (!win::DeviceIoControl(h, code, nullptr, 0, g, sizeof g, &got) || got < sizeof g) return false;
  return FromGeometry(g, cdrom, p);
}

// The one cached handle of a unit: reused for the same drive and access mode, reopened otherwise.
class CachedDevice {
 public:
  ~CachedDevice() { Close(); }
  // Opens (or keeps) the handle; the caller holds mutex().
  win::HANDLE Open(std::uint8_t drive, bool write, const std::string& path, win::DWORD share, win::DWORD flags,
                   bool* fresh = nullptr) {
    if (handle_ != win::INVALID_HANDLE_VALUE && drive_ == drive && write_ == write) return handle_;
    Close();
    if (fresh) *fresh = true;
    handle_ = win::CreateFile(path, write ? win::GENERIC_WRITE : win::GENERIC_READ, share, win::OPEN_EXISTING, flags);
    drive_ = drive;
    write_ = write;
    return handle_;
  }
  void Close() {
    if (handle_ != win::INVALID_HANDLE_VALUE) win::CloseHandle(handle_);
    handle_ = win::INVALID_HANDLE_VALUE;
  }
  std::mutex& mutex() { return mutex_; }
  std::uint32_t bytesPerSector = 512;

 private:
  std::mutex mutex_;
  win::HANDLE handle_ = win::INVALID_HANDLE_VALUE;
  std::uint8_t drive_ = 0;
  bool write_ = false;
};

CachedDevice& Logical() {
  static CachedDevice d;
  return d;
}
CachedDevice& Physical() {
  static CachedDevice d;
  return d;
}

// The byte offset of a sector, refused when it does not fit a signed 64-bit position.
std::optional<win::LONGLONG> ByteOffset(std::uint64_t sector, std::uint32_t bytesPerSector) {
  std::uint64_t at = 0;
  if (__builtin_mul_overflow(sector, std::uint64_t(bytesPerSector), &at) || at > std::uint64_t(INT64_MAX))
    return std::nullopt;
  return static_cast<win::LONGLONG>(at);
}

bool GetLogDriveParamsUnlocked(std::uint8_t drive, TLogDriveParams& params);

// The logical drive's handle, with its sector size read again after every new open; the caller
// holds the unit's mutex.
win::HANDLE OpenLogical(std::uint8_t drive, bool write) {
  CachedDevice& d = Logical();
  bool fresh = false;
  win::HANDLE h = d.Open(drive, write, LogicalPath(drive), win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, 0, &fresh);
  if (h != win::INVALID_HANDLE_VALUE && fresh) {
    TLogDriveParams p;
    d.bytesPerSector = GetLogDriveParamsUnlocked(drive, p) && p.bytesPerSector ? p.bytesPerSector : 512;
  }
  return h;
}

bool GetLogDriveParamsUnlocked(std::uint8_t drive, TLogDriveParams& params) {
  if (drive < 1 || drive > 26) return false;
  win::HANDLE h = win::CreateFile(LogicalPath(drive), win::GENERIC_READ, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
                                  win::OPEN_EXISTING, 0);
  if (h == win::INVALID_HANDLE_VALUE) return false;
  std::string const root = std::string(1, static_cast<char>('@' + drive)) + ":\\";
  bool const cdrom = win::GetDriveType(root) == win::DRIVE_CDROM;
  bool const ok = Geometry(h, cdrom ? kCdromGetDriveGeometry : win::IOCTL_DISK_GET_DRIVE_GEOMETRY, cdrom, params);
  win::CloseHandle(h);
  return ok;
}

}  // namespace

bool GetLogDriveParams(std::uint8_t drive, TLogDriveParams& params) { return GetLogDriveParamsUnlocked(drive, params); }

bool ReadLogicalSectors(std::uint8_t drive, std::uint64_t sector, std::uint16_t count, void* buffer) {
  if (drive < 1 || drive > 26 || (count && !buffer)) return false;
  CachedDevice& d = Logical();
  std::lock_guard lock(d.mutex());
  win::HANDLE h = OpenLogical(drive, false);
  if (h == win::INVALID_HANDLE_VALUE) return false;
  auto at = ByteOffset(sector, d.bytesPerSector);
  if (!at || !win::SetFilePointerEx(h, *at, nullptr, win::FILE_BEGIN)) return false;
  auto* out = static_cast<std::uint8_t*>(buffer);
  for (std::uint64_t done = 0; done < count;) {
    std::uint64_t const n = std::min<std::uint64_t>(kLogicalChunkSectors, count - done);
    win::DWORD const bytes = static_cast<win::DWORD>(n * d.bytesPerSector);
    win::DWORD got = 0;
    if (!win::ReadFile(h, out + done * d.bytesPerSector, bytes, &got) || got != bytes) return false;
    done += n;
  }
  return true;
}

bool WriteLogicalSectors(std::uint8_t drive, std::uint64_t sector, std::uint16_t count, const void* buffer) {
  if (drive < 1 || drive > 26 || (count && !buffer)) return false;
  CachedDevice& d = Logical();
  std::lock_guard lock(d.mutex());
  win::HANDLE h = OpenLogical(drive, true);
  if (h == win::INVALID_HANDLE_VALUE) return false;
  auto at = ByteOffset(sector, d.bytesPerSector);
  if (!at || !win::SetFilePointerEx(h, *at, nullptr, win::FILE_BEGIN)) return false;
  win::DWORD const bytes = static_cast<win::DWORD>(std::uint64_t(count) * d.bytesPerSector);
  win::DWORD written = 0;
  return win::WriteFile(h, buffer, bytes, &written) && written == bytes;
}

namespace {

// One chunk of a physical transfer, repeated, ignored or given up as the user answers.
enum class Answer { Abort, Retry, Ignore };
Answer AskAboutChunk(bool write, std::uint8_t drive, std::uint64_t lba, std::uint16_t count) {
  std::string const text = "error no." + std::to_string(win::GetLastError()) + "\r\n" + "drv:" + std::to_string(drive) +
                           " LBA:" + std::to_string(lba) + " blocks:" + std::to_string(count) + "\r\n\r\n" +
                           "Abort, Retry or Ignore?";
  int const answer = win::MessageBox(nullptr, text, write ? "NT_write error" : "NT_read error",
                                     win::MB_ICONWARNING | win::MB_ABORTRETRYIGNORE);
  return answer == win::IDRETRY ? Answer::Retry : answer == win::IDIGNORE ? Answer::Ignore : Answer::Abort;
}

bool PhysicalTransfer(bool write, std::uint8_t drive, std::uint64_t lba, std::uint16_t count, std::uint8_t* data,
                      bool showErrors) {
  auto path = PhysicalPath(drive);
  if (!path || (count && !data)) return false;
  CachedDevice& d = Physical();
  std::lock_guard lock(d.mutex());
  win::HANDLE h = d.Open(drive, write, *path, write ? win::FILE_SHARE_WRITE : win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
                         win::FILE_FLAG_WRITE_THROUGH);
  if (h == win::INVALID_HANDLE_VALUE) return false;
  auto at = ByteOffset(lba, kPhysicalSector);
  if (!at || !win::SetFilePointerEx(h, *at, nullptr, win::FILE_BEGIN)) return false;
  std::uint64_t const total = std::uint64_t(count) * kPhysicalSector;
  for (std::uint64_t done = 0; done < total;) {
    win::DWORD const n = static_cast<win::DWORD>(std::min(kPhysicalChunkBytes, total - done));
    for (;;) {
      win::DWORD moved = 0;
      bool const ok = write ? win::WriteFile(h, data + done, n, &moved) : win::ReadFile(h, data + done, n, &moved);
      if (ok && moved == n) break;
      if (!showErrors) return false;
      Answer const answer = AskAboutChunk(write, drive, lba, count);
      if (answer == Answer::Retry) {  // from the chunk's start again
        if (!win::SetFilePointerEx(h, *at + static_cast<win::LONGLONG>(done), nullptr, win::FILE_BEGIN)) return false;
        continue;
      }
      if (answer == Answer::Abort) return false;
      // Ignored: a read gives zeros for the chunk, never what a buffer held before; the next
      // chunk is read where it belongs.
      if (!write) std::memset(data + done, 0, n);
      if (!win::SetFilePointerEx(h, *at + static_cast<win::LONGLONG>(done + n), nullptr, win::FILE_BEGIN)) return false;
      break;
    }
    done += n;
  }
  return true;
}

}  // namespace

bool ReadPhysicalSectors(std::uint8_t drive, std::uint64_t lba, std::uint16_t count, void* buffer, bool showErrors) {
  return PhysicalTransfer(false, drive, lba, count, static_cast<std::uint8_t*>(buffer), showErrors);
}

bool WritePhysicalSectors(std::uint8_t drive, std::uint64_t lba, std::uint16_t count, const void* buffer, bool,
                          bool showErrors) {
  // The transfer never writes into a buffer it writes from.
  return PhysicalTransfer(true, drive, lba, count, static_cast<std::uint8_t*>(const_cast<void*>(buffer)), showErrors);
}

void CloseRawSectorHandles() {
  for (CachedDevice* d : {&Logical(), &Physical()}) {
    std::lock_guard lock(d->mutex());
    d->Close();
  }
}

bool GetPhysDriveParams(std::uint8_t drive, TPhysDriveParams& params) {
  auto path = PhysicalPath(drive);
  if (!path) return false;
  win::HANDLE h = win::CreateFile(*path, 0, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, win::OPEN_EXISTING, 0);
  if (h == win::INVALID_HANDLE_VALUE) return false;
  bool const ok = Geometry(h, win::IOCTL_DISK_GET_DRIVE_GEOMETRY, false, params);
  win::CloseHandle(h);
  return ok;
}

}  // namespace ZVVolScan
