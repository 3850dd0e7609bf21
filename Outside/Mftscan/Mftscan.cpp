// Mftscan.dll's calls: scanning objects, their worker threads and the callback contract.
#include "Outside/Mftscan/Mftscan.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Outside/Mftscan/MftRecords.h"
#include "Platform/core/LittleEndian.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/kernel/Handles.h"
#include "Platform/storage/Storage.h"

namespace mftscan {

namespace {

using win::DWORD;

constexpr std::size_t kMiB = 1024 * 1024;
std::atomic<std::size_t> gChunkBytes{4 * kMiB};
std::atomic<std::uint64_t> gBytesRead{0};

// A volume handle's bytes as the storage area's readers want them: any offset and length,
// read in the whole sectors the handle takes.
class VolumeHandleSource final : public win::storage::ByteSource {
 public:
  explicit VolumeHandleSource(win::HANDLE volume) : volume_(volume) {
    std::uint8_t length[8] = {}, geometry[24] = {};
    DWORD returned = 0;
    if (win::DeviceIoControl(volume, win::IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, length, sizeof length, &returned) &&
        returned == sizeof length)
      size_ = win::ReadLe64(length);
    if (win::DeviceIoControl(volume, win::IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, geometry, sizeof geometry,
                             &returned) &&
        returned == sizeof geometry) {
      const DWORD sector = win::ReadLe32(geometry + 20);
      if (sector >= 512 && sector <= 65536 && (sector & (sector - 1)) == 0) sector_ = sector;
    }
  }
  std::uint64_t Size() const override { return size_; }
  bool Read(std::uint64_t offset, void* buffer, std::size_t size) const override {
    if (offset > size_ || size > size_ - offset) return false;
    const std::uint64_t start = offset / sector_ * sector_;
    const std::uint64_t end = (offset + size + sector_ - 1) / sector_ * sector_;
    if (start == offset && end == offset + size) return ReadAligned(start, static_cast<std::uint8_t*>(buffer), size);
    scratch_.resize(static_cast<std::size_t>(end - start));
    if (!ReadAligned(start, scratch_.data(), scratch_.size())) return false;
    std::memcpy(buffer, scratch_.data() + (offset - start), size);
    return true;
  }

 private:
  bool ReadAligned(std::uint64_t offset, std::uint8_t* out, std::size_t size) const {
    if (!win::SetFilePointerEx(volume_, static_cast<win::LONGLONG>(offset), nullptr, win::FILE_BEGIN)) return false;
    while (size > 0) {
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 64 * kMiB));
      DWORD got = 0;
      if (!win::ReadFile(volume_, out, want, &got)) return false;
      gBytesRead += got;
      if (got != want) return false;
      out += got;
      size -= got;
    }
    return true;
  }

  win::HANDLE volume_;
  std::uint64_t size_ = 0;
  DWORD sector_ = 512;
  mutable std::vector<std::uint8_t> scratch_;
};

enum class RunState { Waiting, Running, Finishing, Done };

struct Callbacks {
  MftscanStartCallback start = nullptr;
  void* startData = nullptr;
  MftscanItemCallback item = nullptr;
  void* itemData = nullptr;
  MftscanFinishCallback finish = nullptr;
  void* finishData = nullptr;
};

struct ScanRun {
  Callbacks callbacks;
  std::string volume;
  std::shared_ptr<ScanRun> previous;
  std::atomic<bool> abort{false};
  std::atomic<bool> silenced{false};  // the object was destroyed on the run's own thread
  RunState state = RunState::Waiting;  // under the object's lock
  std::thread::id thread;
};

struct Scanner {
  MftscanHandle handle = 0;
  std::mutex lock;
  std::condition_variable changed;
  Callbacks callbacks;
  std::string volume;  // "\\?\Volume{...}" without the trailing backslash; empty: none accepted
  std::shared_ptr<ScanRun> run;
};

struct Registry {
  std::mutex lock;
  std::unordered_map<MftscanHandle, std::shared_ptr<Scanner>> scanners;
  MftscanHandle next = 1;
};
// Never destroyed: a run's thread may outlive the process's exit-time clean-up.
Registry& Objects() {
  static auto* registry = new Registry;
  return *registry;
}

std::shared_ptr<Scanner> Find(MftscanHandle handle) {
  std::lock_guard guard(Objects().lock);
  auto it = Objects().scanners.find(handle);
  return it == Objects().scanners.end() ? nullptr : it->second;
}

// The item being delivered on this thread, for MftscanGetItemPath.
thread_local const MftTable::Item* tCurrentItem = nullptr;

bool OnRunThread(const std::shared_ptr<ScanRun>& run) { return run && run->thread == std::this_thread::get_id(); }

// Runs a caller's callback; an exception from it stops the run instead of crossing back.
template <typename F>
bool Deliver(ScanRun& run, F&& call) {
  if (run.silenced) return false;
  try {
    call();
    return true;
  } catch (...) {
    run.abort = true;
    return false;
  }
}

void Work(const std::shared_ptr<Scanner>& scanner, const std::shared_ptr<ScanRun>& run) {
  {
    std::unique_lock guard(scanner->lock);
    scanner->changed.wait(guard, [&] { return !run->previous || run->previous->state == RunState::Done; });
    run->previous.reset();
    run->state = RunState::Running;
  }
  const MftscanHandle handle = scanner->handle;
  const Callbacks& cb = run->callbacks;
  bool aborted = false;
  win::DWORD why = win::ERROR_OPERATION_ABORTED;
  if (cb.start) aborted = !Deliver(*run, [&] { cb.start(handle, cb.startData); });
  try {
    MftTable table;
    bool stopped = false;
    win::HANDLE volume = aborted || run->abort ? win::INVALID_HANDLE_VALUE
                                               : win::CreateFile(run->volume, win::GENERIC_READ,
                                                                 win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
                                                                 win::OPEN_EXISTING, 0);
    if (volume == win::INVALID_HANDLE_VALUE) {
      if (!aborted && !run->abort) why = win::GetLastError();
      aborted = true;
    } else {
      VolumeHandleSource source(volume);
      const std::size_t chunk = std::clamp(gChunkBytes.load(), kMiB, 8 * kMiB);
      win::storage::FsError error = ReadMft(source, chunk, [&] { return !run->abort; }, table, stopped);
      win::CloseHandle(volume);
      aborted = error || stopped;
      if (error) why = win::ERROR_DISK_CORRUPT;
    }
    if (!aborted) {
      table.ForEachItem([&](const MftTable::Item& item) {
        if (run->abort) return false;
        if (!cb.item) return true;
        tCurrentItem = &item;
        const bool delivered = Deliver(*run, [&] { cb.item(handle, &item.data, cb.itemData); });
        tCurrentItem = nullptr;
        return delivered;
      });
    }
  } catch (...) {
    aborted = true;
  }
  if (run->abort) why = win::ERROR_OPERATION_ABORTED;
  aborted = aborted || run->abort;
  win::SetLastError(aborted ? why : win::ERROR_SUCCESS);
  {
    std::lock_guard guard(scanner->lock);
    run->state = RunState::Finishing;
  }
  if (cb.finish) Deliver(*run, [&] { cb.finish(handle, aborted, cb.finishData); });
  {
    std::lock_guard guard(scanner->lock);
    run->state = RunState::Done;
  }
  scanner->changed.notify_all();
}

// Stops the object's run and, off its thread, waits until it has called back for the last time.
DWORD Stop(Scanner& scanner) {
  std::unique_lock guard(scanner.lock);
  std::shared_ptr<ScanRun> run = scanner.run;
  if (!run || run->state == RunState::Done) return 0;
  run->abort = true;
  if (OnRunThread(run)) return run->state == RunState::Finishing ? 0 : win::ERROR_BUSY;
  scanner.changed.wait(guard, [&] { return run->state == RunState::Done; });
  return 0;
}

template <typename F>
std::uint32_t Guarded(F&& body, std::uint32_t onException = win::ERROR_NOT_ENOUGH_MEMORY) noexcept {
  try {
    return body();
  } catch (...) {
    return onException;
  }
}

}  // namespace

void SetChunkBytes(std::size_t bytes) { gChunkBytes = bytes; }
std::uint64_t BytesRead() { return gBytesRead; }

}  // namespace mftscan

using namespace mftscan;

extern "C" {

MftscanHandle MftscanCreate() {
  try {
    auto scanner = std::make_shared<Scanner>();
    std::lock_guard guard(Objects().lock);
    scanner->handle = Objects().next++;
    Objects().scanners.emplace(scanner->handle, scanner);
    return scanner->handle;
  } catch (...) {
    return 0;
  }
}

}  // extern "C"

namespace {
template <typename Set>
std::uint32_t SetCallback(MftscanHandle handle, Set&& set) {
  auto scanner = Find(handle);
  if (!scanner) return win::ERROR_INVALID_HANDLE;
  std::lock_guard guard(scanner->lock);
  set(scanner->callbacks);
  return 0;
}
}  // namespace

extern "C" {

std::uint32_t MftscanSetStartCallback(MftscanHandle handle, MftscanStartCallback callback, void* userData) {
  return SetCallback(handle, [&](Callbacks& c) { c.start = callback, c.startData = userData; });
}
std::uint32_t MftscanSetItemCallback(MftscanHandle handle, MftscanItemCallback callback, void* userData) {
  return SetCallback(handle, [&](Callbacks& c) { c.item = callback, c.itemData = userData; });
}
std::uint32_t MftscanSetFinishCallback(MftscanHandle handle, MftscanFinishCallback callback, void* userData) {
  return SetCallback(handle, [&](Callbacks& c) { c.finish = callback, c.finishData = userData; });
}

std::uint32_t MftscanSetMountPoint(MftscanHandle handle, const char16_t* mountPoint) {
  return Guarded([&]() -> std::uint32_t {
    auto scanner = Find(handle);
    if (!scanner || !mountPoint) return win::ERROR_GEN_FAILURE;
    std::size_t length = 0;
    while (length < 32768 && mountPoint[length] != 0) ++length;
    const std::string text = win::Utf16ToUtf8(std::u16string_view(mountPoint, length));
    std::string volumeName, fileSystem;
    std::vector<win::VolumeEntry> table;
    bool accepted = win::GetVolumeNameForVolumeMountPoint(text, volumeName) &&
                    win::GetVolumeInformation(volumeName, nullptr, nullptr, nullptr, nullptr, &fileSystem) &&
                    fileSystem == "NTFS" && win::GetVolumeTable(table);
    accepted = accepted && std::any_of(table.begin(), table.end(), [&](const win::VolumeEntry& e) {
                 return win::NamesEqual(e.volumeName, volumeName) && e.kind != win::VolumeEntry::Kind::Folder;
               });
    std::lock_guard guard(scanner->lock);
    scanner->volume = accepted ? volumeName.substr(0, volumeName.size() - 1) : std::string();
    return accepted ? 0 : win::ERROR_GEN_FAILURE;
  }, win::ERROR_GEN_FAILURE);
}

std::uint32_t MftscanScanVolume(MftscanHandle handle) {
  return Guarded([&]() -> std::uint32_t {
    auto scanner = Find(handle);
    if (!scanner) return win::ERROR_INVALID_HANDLE;
    std::lock_guard guard(scanner->lock);
    if (scanner->volume.empty()) return win::ERROR_NOT_READY;
    if (scanner->run && (scanner->run->state == RunState::Waiting || scanner->run->state == RunState::Running))
      return win::ERROR_BUSY;
    auto run = std::make_shared<ScanRun>();
    run->callbacks = scanner->callbacks;
    run->volume = scanner->volume;
    if (scanner->run && scanner->run->state != RunState::Done) run->previous = scanner->run;
    std::thread worker([scanner, run] { Work(scanner, run); });
    run->thread = worker.get_id();
    worker.detach();
    scanner->run = run;
    return 0;
  });
}

std::uint32_t MftscanAbortScan(MftscanHandle handle) {
  return Guarded([&]() -> std::uint32_t {
    auto scanner = Find(handle);
    if (!scanner) return win::ERROR_INVALID_HANDLE;
    return Stop(*scanner);
  });
}

std::uint32_t MftscanGetItemPath(const win::WIN32_FIND_DATAW* item, char16_t** path) {
  return Guarded([&]() -> std::uint32_t {
    if (!path) return win::ERROR_INVALID_PARAMETER;
    *path = nullptr;
    if (!item || !tCurrentItem || item != &tCurrentItem->data) return win::ERROR_INVALID_PARAMETER;
    const std::u16string_view folder = tCurrentItem->folder;
    auto* out = new char16_t[folder.size() + 1];
    std::copy(folder.begin(), folder.end(), out);
    out[folder.size()] = 0;
    *path = out;
    return 0;
  });
}

void MftscanFreeString(char16_t* text) { delete[] text; }

void MftscanDestroy(MftscanHandle handle) {
  Guarded([&]() -> std::uint32_t {
    std::shared_ptr<Scanner> scanner;
    {
      std::lock_guard guard(Objects().lock);
      auto it = Objects().scanners.find(handle);
      if (it == Objects().scanners.end()) return 0;
      scanner = it->second;
      Objects().scanners.erase(it);
    }
    std::shared_ptr<ScanRun> run;
    {
      std::lock_guard guard(scanner->lock);
      run = scanner->run;
    }
    if (OnRunThread(run)) {
      run->abort = true;
      run->silenced = true;
      return 0;
    }
    return Stop(*scanner);
  });
}

}  // extern "C"
