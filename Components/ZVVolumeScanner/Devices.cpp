#include "Components/ZVVolumeScanner/Devices.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Components/ZVVolumeScanner/Diskfs.h"
#include "Components/ZVVolumeScanner/Ntfs.h"
#include "Components/ZVVolumeScanner/RawSectors.h"
#include "Platform/core/Time.h"
#include "Platform/core/FileTypes.h"
#include "Platform/core/WinError.h"
#include "Platform/core/Strings.h"
#include "Platform/storage/Storage.h"

namespace ZVVolScan {

std::atomic<bool> optCacheEnabled{false};

void TDebug::SetHandler(TDebugOutEvent handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void TDebug::DebugOut(const std::string& msg) {
  TDebugOutEvent handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  if (handler) handler(this, msg);
}

TDebug& dbg() {
  static TDebug d;
  return d;
}

namespace {

struct CacheLine {
  const TDevice* owner = nullptr;
  std::uint8_t age = 0;  // 0 to 15
  std::uint64_t first = 0, last = 0;
  std::vector<std::uint8_t> buffer;  // kCacheLineBytes once first filled
};

struct SectorCache {
  std::mutex mutex;
  CacheLine lines[kCacheLines];
};

SectorCache& Cache() {
  static SectorCache c;
  return c;
}

// Serves what it can of a read from the lines (the caller holds the cache's mutex); `sector`,
// `count` and `buffer` move past what was copied. True when the whole read was served.
bool Lookup(const TDevice& device, std::uint64_t& sector, std::uint64_t& count, std::uint8_t*& buffer) {
  bool served = false, complete = false;
  for (CacheLine& line : Cache().lines) {
    if (!served && line.owner == &device && line.first <= sector && sector <= line.last) {
      served = true;
      if (line.age < 15) ++line.age;
      std::uint64_t const n = std::min(count, line.last - sector + 1);
      std::memcpy(buffer, line.buffer.data() + (sector - line.first) * device.bytesPerSector, n * device.bytesPerSector);
      sector += n;
      buffer += n * device.bytesPerSector;
      count -= n;
      complete = count == 0;
    } else if (line.age > 0) {
      --line.age;
    }
  }
  return complete;
}

}  // namespace

TDevice::~TDevice() {
  InvalidateCache();
  CloseRawSectorHandles();
}

bool TDevice::DirectRead(std::uint64_t sector, std::uint64_t count, void* buffer, bool showErrors) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  // The sector units take at most 65,535 sectors a call.
  while (count) {
    auto const n = static_cast<std::uint16_t>(std::min<std::uint64_t>(count, 0xFFFF));
    bool const ok = kind == 0   ? ReadPhysicalSectors(driveNumber, sector, n, out, showErrors)
                    : kind == 1 ? ReadLogicalSectors(driveNumber, sector, n, out)
                                : false;
    if (!ok) return false;
    sector += n;
    count -= n;
    out += std::size_t(n) * bytesPerSector;
  }
  return true;
}

bool TDevice::ReadSec(std::uint64_t sector, std::uint16_t count, void* buffer, bool showErrors) {
  if (count == 0) return DirectRead(sector, 0, buffer, showErrors);
  std::uint64_t remaining = count;
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::uint64_t const lineSectors = bytesPerSector ? std::min<std::uint64_t>(cacheLineSize, kCacheLineBytes / bytesPerSector) : 0;
  if (optCacheEnabled && useCache && lineSectors > 0) {
    SectorCache& cache = Cache();
    std::lock_guard lock(cache.mutex);
    if (Lookup(*this, sector, remaining, out)) return true;
    // Fill the youngest line below 15 (the lowest index on ties), line 0 when all are 15.
    int victim = 0;
    for (int i = 0, best = 16; i < kCacheLines; ++i)
      if (cache.lines[i].age < 15 && cache.lines[i].age < best) {
        best = cache.lines[i].age;
        victim = i;
      }
    std::uint64_t n = lineSectors;
    if (sector < totalSectors && totalSectors - sector < n) n = totalSectors - sector;
    if (sector < totalSectors && n > 0) {
      CacheLine& line = cache.lines[victim];
      line.owner = nullptr;  // holds nothing valid until the fill succeeded
      line.age = 0;
      line.buffer.resize(kCacheLineBytes);
      if (DirectRead(sector, n, line.buffer.data(), showErrors)) {
        line.owner = this;
        line.age = 15;
        line.first = sector;
        line.last = sector + n - 1;
        if (Lookup(*this, sector, remaining, out)) return true;
      }
    }
  }
  return DirectRead(sector, remaining, out, showErrors);
}

bool TDevice::DirectWrite(std::uint64_t sector, std::uint16_t count, const void* buffer, bool unused, bool showErrors) {
  return kind == 0   ? WritePhysicalSectors(driveNumber, sector, count, buffer, unused, showErrors)
         : kind == 1 ? WriteLogicalSectors(driveNumber, sector, count, buffer)
                     : false;
}

bool TDevice::WriteSec(std::uint64_t sector, std::uint16_t count, const void* buffer, bool unused, bool showErrors) {
  bool const ok = DirectWrite(sector, count, buffer, unused, showErrors);
  if (count == 0) return ok;
  // Even a failed write may have changed some sectors: no line keeps what may be stale.
  SectorCache& cache = Cache();
  std::lock_guard lock(cache.mutex);
  std::uint64_t const last = sector + count - 1;
  for (CacheLine& line : cache.lines)
    if (line.owner == this && line.first <= last && sector <= line.last) {
      line.owner = nullptr;
      line.age = 0;
    }
  return ok;
}

void TDevice::InvalidateCache() {
  SectorCache& cache = Cache();
  std::lock_guard lock(cache.mutex);
  for (CacheLine& line : cache.lines)
    if (line.owner == this) {
      line.owner = nullptr;
      line.age = 0;
    }
}

void TDevice::DetectCacheLineSize() {
  dbg().DebugOut("  DetectCacheLineSize (TDevice.DetectCacheLineSize)");
  cacheLineSize = 0;
  if (totalSectors < 2048 || bytesPerSector == 0) return;
  useCache = false;
  std::vector<std::uint8_t> scratch(bytesPerSector);  // one sector, whatever its size
  if (!ReadSec(0, 1, scratch.data(), false)) return;
  win::DWORD const start = win::GetTickCount();
  std::uint64_t i = 0;
  bool ok = true;
  while (ok && win::GetTickCount() - start < 100 && i < totalSectors) {
    ok = ReadSec(i, 1, scratch.data(), false);
    ++i;
  }
  if (!ok) return;
  std::uint64_t size = i > 1 ? 10 * i : 1;
  size = std::min<std::uint64_t>(size, kCacheLineBytes / bytesPerSector);
  cacheLineSize = static_cast<std::uint32_t>(size);
}

int TDeviceList::IndexOf(const TDevice* device) const {
  for (std::size_t i = 0; i < devices_.size(); ++i)
    if (devices_[i].get() == device) return static_cast<int>(i);
  return -1;
}

std::string TDeviceList::GetDeviceText(int index, bool withSize) const {
  const TDevice* d = GetDevice(index);
  std::string text;
  if (d->kind == 1) text = std::string(1, static_cast<char>(d->driveNumber + 64)) + ":";
  if (withSize) {
    double const mb = static_cast<double>(d->totalSectors) / 2048.0;
    char size[64];
    if (mb >= 1000) std::snprintf(size, sizeof size, "%.2f GB)", mb / 1024.0);
    else std::snprintf(size, sizeof size, "%.2f MB)", mb);
    text += "   (" + std::string(size);
  }
  return text;
}

void TDeviceList::DetectDevices(TDebugOutEvent onDebugOut) {
  dbg().SetHandler(std::move(onDebugOut));
  dbg().DebugOut("");
  dbg().DebugOut("detect devices... (TDeviceList.DetectDevices)");
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    std::string const root = std::string(1, letter) + ":\\";
    win::DWORD const type = win::GetDriveType(root);
    if (type != win::DRIVE_REMOVABLE && type != win::DRIVE_FIXED && type != win::DRIVE_CDROM && type != win::DRIVE_RAMDISK)
      continue;
    auto const number = static_cast<std::uint8_t>(letter - 64);
    TLogDriveParams p;
    if (!GetLogDriveParams(number, p)) continue;
    char text[256];
    std::snprintf(text, sizeof text,
                  "  device found: %s, TotalSec: %u (of device if running WinNT), BytesPerSec: %u, MediaAttr: %u "
                  "(TDevice.DetectDevices)",
                  root.c_str(), p.totalSectors, p.bytesPerSector, unsigned(p.mediaAttributes));
    dbg().DebugOut(text);
    auto d = std::make_unique<TDevice>();
    d->kind = 1;
    d->driveNumber = number;
    d->driveType = static_cast<std::uint8_t>(type);
    d->totalSectors = p.totalSectors;
    d->bytesPerSector = static_cast<std::uint16_t>(p.bytesPerSector);
    d->mediaFlags = p.mediaAttributes & 1;
    d->DetectCacheLineSize();
    devices_.push_back(std::move(d));
  }
  for (int i = 0; i < count(); ++i) devices_[static_cast<std::size_t>(i)]->name = GetDeviceText(i, false);
  dbg().DebugOut("................................done...(TDeviceList.DetectDevices)");
}

std::unique_ptr<TCustomDrive> TDriveList::MakeDriveFor(const std::string& fileSystem) {
  if (fileSystem.find("NTFS") != std::string::npos) return std::make_unique<TNTFSdrive>();
  if (fileSystem.find("FAT") != std::string::npos) return std::make_unique<TFATdrive>();
  return nullptr;
}

void TDriveList::DetectDrives(TDevice* device) {
  dbg().DebugOut("");
  dbg().DebugOut("detect drives on device " + device->name + "... (TDriveList.DetectDrives)");
  std::vector<std::uint8_t> sector(std::max<std::size_t>(device->bytesPerSector, 512));
  if (!device->ReadSec(0, 1, sector.data(), device->mediaFlags != 1) || (device->deviceFlags & 1)) return;
  std::string const root = std::string(1, static_cast<char>(device->driveNumber + 64)) + ":\\";
  std::string volumeName, fileSystem;
  if (!win::GetVolumeInformation(root, &volumeName, nullptr, nullptr, nullptr, &fileSystem)) return;
  dbg().DebugOut("  drive found: " + root + ", filesystem: " + fileSystem + ", volname: " + volumeName +
                 " (TDriveList.DetectDrives)");
  std::string upper = fileSystem;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::unique_ptr<TCustomDrive> drive = MakeDriveFor(upper);
  if (drive) {
    drive->device = device;
    drive->totalSectors = device->totalSectors;
    try {
      drive->MountDrive(false);
      drives_.push_back(std::move(drive));
    } catch (...) {
      // A drive that cannot even be mounted is left out.
    }
  }
  dbg().DebugOut("................................done...(TDriveList.DetectDrives)");
}

void TDriveList::AddVirtualDrive(TDevice* device, std::unique_ptr<TCustomDrive> drive, std::uint64_t bootSector,
                                 std::uint64_t sectorOffset, std::uint64_t totalSectors, bool mountFlag) {
  drive->isVirtual = true;
  drive->device = device;
  drive->bootSector = bootSector;
  drive->sectorOffset = sectorOffset;
  drive->totalSectors = totalSectors;
  drive->MountDrive(mountFlag);
  drive->name += " (lost)";
  drives_.push_back(std::move(drive));
}

void TCustomFile::Assign(const TCustomFile& source) {
  name = source.name;
  drive = source.drive;
  deleted = source.deleted;
  recovery = source.recovery;
  parent = source.parent;
}

namespace {

// 1 to 26 for "X:\" and "\\?\X:\", 0 for anything else.
std::uint8_t DriveNumber(const std::string& mp) {
  char letter = 0;
  if (mp.size() == 3 && mp[1] == ':' && mp[2] == '\\') letter = mp[0];
  else if (mp.size() == 7 && mp.starts_with("\\\\?\\") && mp[5] == ':' && mp[6] == '\\') letter = mp[4];
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 32);
  return letter >= 'A' && letter <= 'Z' ? static_cast<std::uint8_t>(letter - 'A' + 1) : 0;
}

}  // namespace

std::unique_ptr<TDevice> OpenDriveDevice(const std::string& mountPoint, const std::string& fileSystem,
                                         std::string& error) {
  std::uint8_t const number = DriveNumber(mountPoint);
  if (!number) {
    error = "not a drive letter";
    win::SetLastError(win::ERROR_INVALID_NAME);
    return nullptr;
  }
  std::string const root = std::string(1, static_cast<char>('@' + number)) + ":\\";
  win::DWORD const type = win::GetDriveType(root);
  TLogDriveParams params;
  if (type != win::DRIVE_REMOVABLE && type != win::DRIVE_FIXED && type != win::DRIVE_RAMDISK) {
    error = "not a removable, fixed or RAM drive";
    win::SetLastError(win::ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (!GetLogDriveParams(number, params)) {
    error = "its sectors cannot be read (error " + std::to_string(win::GetLastError()) + ")";
    return nullptr;
  }
  std::string name;
  if (!win::GetVolumeInformation(root, nullptr, nullptr, nullptr, nullptr, &name) ||
      !win::UpcaseName(name).starts_with(fileSystem)) {
    error = "not a " + fileSystem + " file system";
    win::SetLastError(win::ERROR_UNRECOGNIZED_VOLUME);
    return nullptr;
  }
  auto d = std::make_unique<TDevice>();
  d->kind = 1;
  d->driveType = static_cast<std::uint8_t>(type);
  d->mediaFlags = params.mediaAttributes & 1;
  d->totalSectors = params.totalSectors;
  d->bytesPerSector = static_cast<std::uint16_t>(params.bytesPerSector);
  d->driveNumber = number;
  d->name = root.substr(0, 2);
  return d;
}

}  // namespace ZVVolScan
