#include "Components/ZVVolumeScanner/ZVVolumeScannerVFAT.h"

#include <cstring>
#include <utility>

#include "Components/ZVVolumeScanner/RawSectors.h"
#include "Platform/core/FileTypes.h"
#include "Platform/core/Strings.h"
#include "Platform/core/Time.h"
#include "Platform/core/WinError.h"
#include "Platform/storage/Storage.h"

namespace ZVVolScan {

namespace {

constexpr const char* kVfatUnit = "ZVVolumeScannerVFAT";

}  // namespace

TFatTimes::TFatTimes() {
  // The bias LocalFileTimeToFileTime takes off now, read back from a time far from either end.
  constexpr std::uint64_t kProbe = std::uint64_t{1} << 62;
  win::FILETIME utc{};
  win::LocalFileTimeToFileTime(win::UInt64ToFileTime(kProbe), utc);
  bias_ = static_cast<std::int64_t>(kProbe - win::FileTimeToUInt64(utc));
}

win::FILETIME TFatTimes::operator()(std::uint16_t date, std::uint16_t time) {
  if (date == 0) return {};
  std::uint32_t const key = std::uint32_t{date} << 16 | time;
  Kept& kept = kept_[(key ^ key >> 11 ^ key >> 19) % kept_.size()];
  if (kept.key == key) return kept.utc;
  win::FILETIME local{};
  if (!win::DosDateTimeToFileTime(date, time, local)) return {};
  std::int64_t const utc = static_cast<std::int64_t>(win::FileTimeToUInt64(local)) - bias_;
  kept.key = key;
  kept.utc = win::UInt64ToFileTime(static_cast<std::uint64_t>(utc < 0 ? 0 : utc));
  return kept.utc;
}


std::unique_ptr<TFATdrive> OpenFatDrive(const std::string& mountPoint, std::unique_ptr<TDevice>& device,
                                        std::string& error) {
  device = OpenDriveDevice(mountPoint, "FAT", error);
  if (!device) return nullptr;
  auto drive = std::make_unique<TFATdrive>();
  drive->device = device.get();
  drive->totalSectors = device->totalSectors;
  if (!drive->MountDrive(false)) {
    error = "the boot sector is refused: " + drive->LastError();
    win::SetLastError(win::ERROR_UNRECOGNIZED_VOLUME);
    device.reset();
    return nullptr;
  }
  return drive;
}

std::shared_ptr<TZVVolumeScannerVFAT> TZVVolumeScannerVFAT::Create(const std::string& mountPoint) {
  std::shared_ptr<TZVVolumeScannerVFAT> s(new TZVVolumeScannerVFAT(mountPoint));
  if (!s->GetIsValid()) return s;
  std::string error;
  s->drive_ = OpenFatDrive(mountPoint, s->device_, error);
  if (!s->drive_) {
    std::lock_guard g(s->errorMutex_);
    s->lastError_ = error;
    s->Invalidate();
  }
  return s;
}

TZVVolumeScannerVFAT::TZVVolumeScannerVFAT(const std::string& mountPoint)
    : TZVThreadedScanner(vsaVFAT, mountPoint, kVfatUnit, 347) {}

TZVVolumeScannerVFAT::~TZVVolumeScannerVFAT() { Invalidate(); }

void TZVVolumeScannerVFAT::Invalidate() {
  StopScan();
  // On the scan thread (the last reference dropped in a callback) the reader is still walking:
  // it goes with the scanner, after the walk.
  if (!OnScanThread()) {
    drive_.reset();
    device_.reset();
  }
  TZVVolumeScannerBase::Invalidate();
}

std::string TZVVolumeScannerVFAT::LastError() const {
  std::lock_guard g(errorMutex_);
  return lastError_;
}

std::string TZVVolumeScannerVFAT::GetCurrentPath() const {
  if (!OnScanThread()) return {};
  const TCustomDirectory* const folder =
      currentFile_ ? currentFile_->parent : currentDirectory_ ? currentDirectory_->parent : nullptr;
  if (!folder) return {};
  if (folder != pathFolder_) {
    std::string path = folder->GetPath(nullptr);
    if (!path.empty() && path.front() == '\\') path.erase(0, 1);
    if (!path.empty() && path.back() != '\\') path += '\\';
    path_ = std::move(path);
    pathFolder_ = folder;
  }
  return path_;
}

bool TZVVolumeScannerVFAT::Scan(const IZVVolumeScannerRef& self) {
  if (!drive_) return true;
  bool cut = false;
  TFATDirectory* root = drive_->ScanRoot();
  drive_->cancel = false;
  drive_->ForgetReads();
  times_ = TFatTimes();
  pathFolder_ = nullptr;
  root->ForEachChild(
      [&](TCustomFile* file, TFATDirectory* directory) {
        if (Aborted()) {
          drive_->CancelScan();
          return false;
        }
        if (file) OnItem(file, self, false);
        else OnItem(directory, self, true);
        return !Aborted();
      },
      false, false, true);
  cut = drive_->ListingCut();
  {
    std::lock_guard g(errorMutex_);
    lastError_ = cut ? drive_->LastError() : "";
  }
  // The tree stays only for the scan: the next one reads the disk afresh.
  root->DeleteChildren();
  return cut;
}

void TZVVolumeScannerVFAT::OnItem(void* item, const IZVVolumeScannerRef& self, bool isDirectory) {
  // Directories reach no callback (the base drops them); they are handed on all the same.
  TFATFile* const f = isDirectory ? nullptr : static_cast<TFATFile*>(item);
  TFATDirectory* const d = isDirectory ? static_cast<TFATDirectory*>(item) : nullptr;
  std::string const& itemName = f ? f->name : d->name;
  if (itemName.empty()) return;
  std::uint16_t const creation = f ? f->creationDate : d->creationDate, access = f ? f->accessDate : d->accessDate,
                      writeDate = f ? f->writeDate : d->writeDate, writeTime = f ? f->writeTime : d->writeTime;
  WIN32_FIND_DATAW data{};
  data.dwFileAttributes = f ? f->attributes : win::FILE_ATTRIBUTE_DIRECTORY;
  data.ftCreationTime = times_(creation, 0);
  data.ftLastAccessTime = times_(access, 0);
  data.ftLastWriteTime = times_(writeDate, writeTime);
  std::uint64_t const size = f ? static_cast<std::uint64_t>(f->size) : 0;
  data.nFileSizeHigh = static_cast<win::DWORD>(size >> 32);
  data.nFileSizeLow = static_cast<win::DWORD>(size);
  data.cFileName = itemName;
  struct Reset {
    TZVVolumeScannerVFAT& s;
    ~Reset() { s.currentFile_ = nullptr, s.currentDirectory_ = nullptr; }
  } const reset{*this};
  currentFile_ = f;
  currentDirectory_ = d;
  DoItem(self, data);
}

}  // namespace ZVVolScan
