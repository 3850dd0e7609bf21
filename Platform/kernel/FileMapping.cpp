// Host: page-file-backed mappings as shared memory (a named object's System V segment, or a
// memfd when unnamed) and their views (shmat, mmap).
#include "Platform/kernel/FileMapping.h"

#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstring>

#include <map>
#include <mutex>

#include "Platform/core/WinError.h"
#include "Platform/kernel/NamedObjects.h"

namespace win {

namespace kernel {
namespace {

constexpr ACCESS_MASK SECTION_MAP_WRITE = 0x0002;
constexpr ACCESS_MASK SECTION_MAP_READ = 0x0004;

class MappingObject final : public KernelObject {
 public:
  MappingObject(std::shared_ptr<NamedObject> named, bool readOnly)
      : named_(std::move(named)), size_(named_->MappingSize()), readOnly_(readOnly) {}
  MappingObject(int memfd, std::uint64_t size, bool readOnly) : memfd_(memfd), size_(size), readOnly_(readOnly) {}
  ~MappingObject() override {
    if (memfd_ >= 0) close(memfd_);
  }
  ObjectType Type() const override { return ObjectType::FileMapping; }
  const NamedObject* Named() const { return named_.get(); }
  int Fd() const { return memfd_; }
  std::uint64_t Size() const { return size_; }
  bool ReadOnly() const { return readOnly_; }

 private:
  std::shared_ptr<NamedObject> named_;
  int memfd_ = -1;
  std::uint64_t size_ = 0;
  bool readOnly_ = false;
};

struct View {
  std::shared_ptr<MappingObject> mapping;  // a view keeps its mapping, and so its name, alive
  std::size_t length;
  void* attached = nullptr;  // the segment attachment of a named mapping's view
};

// A view of a named mapping: its own attachment of the segment, the view starting inside it.
// A copy-on-write view starts as a private copy of the memory.
void* MapNamedView(const NamedObject& named, std::uint64_t offset, std::size_t length, bool write, bool copy,
                   void*& attached) {
  const char* memory = static_cast<const char*>(named.Segment()) + NamedObject::kDataOffset + offset;
  if (copy) {
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    std::memcpy(p, memory, length);
    return p;
  }
  attached = shmat(named.SegmentId(), nullptr, write ? 0 : SHM_RDONLY);
  if (attached == reinterpret_cast<void*>(-1)) {
    attached = nullptr;
    return nullptr;
  }
  return static_cast<char*>(attached) + NamedObject::kDataOffset + offset;
}

std::mutex& ViewsMutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::map<const void*, View>& Views() {
  static auto* v = new std::map<const void*, View>();
  return *v;
}

}  // namespace
}  // namespace kernel

HANDLE CreateFileMapping(HANDLE file, const ObjectSecurity* security, DWORD protect, DWORD maximumSizeHigh,
                         DWORD maximumSizeLow, const std::string& name) {
  if (file != INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  std::uint64_t size = (std::uint64_t(maximumSizeHigh) << 32) | maximumSizeLow;
  if ((protect & 0xFF) != PAGE_READONLY && (protect & 0xFF) != PAGE_READWRITE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  bool readOnly = (protect & 0xFF) == PAGE_READONLY;
  if (name.empty()) {
    if (size == 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    int fd = memfd_create("zelvo-mapping", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
      DWORD e = WinErrorFromErrno(errno);
      if (fd >= 0) close(fd);
      SetLastError(e == ERROR_INVALID_PARAMETER ? ERROR_NOT_ENOUGH_MEMORY : e);
      return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return kernel::InsertHandle(std::make_shared<kernel::MappingObject>(fd, size, readOnly), FILE_MAP_ALL_ACCESS);
  }
  kernel::NamedRequest request;
  request.name = name;
  request.type = kernel::ObjectType::FileMapping;
  request.create = true;
  request.desired = FILE_MAP_ALL_ACCESS;
  request.security = security;
  request.mappingSize = size;
  // A size of zero only opens an existing mapping.
  if (size == 0) request.create = false;
  bool existed = false;
  ACCESS_MASK granted = 0;
  auto named = kernel::CreateOrOpenNamed(request, existed, granted);
  if (!named) {
    if (size == 0 && GetLastError() == ERROR_FILE_NOT_FOUND) SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HANDLE h = kernel::InsertHandle(std::make_shared<kernel::MappingObject>(named, readOnly), granted);
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

HANDLE OpenFileMapping(ACCESS_MASK desiredAccess, bool, const std::string& name) {
  kernel::NamedRequest request;
  request.name = name;
  request.type = kernel::ObjectType::FileMapping;
  request.desired = desiredAccess;
  bool existed = false;
  ACCESS_MASK granted = 0;
  auto named = kernel::CreateOrOpenNamed(request, existed, granted);
  if (!named) return nullptr;
  SetLastError(ERROR_SUCCESS);
  return kernel::InsertHandle(std::make_shared<kernel::MappingObject>(named, false), granted);
}

void* MapViewOfFile(HANDLE mapping, ACCESS_MASK desiredAccess, DWORD fileOffsetHigh, DWORD fileOffsetLow,
                    std::size_t bytesToMap) {
  bool write = (desiredAccess & FILE_MAP_WRITE) != 0;
  bool copy = (desiredAccess & FILE_MAP_COPY) != 0 && !write;
  ACCESS_MASK needed = write ? (kernel::SECTION_MAP_WRITE | kernel::SECTION_MAP_READ) : kernel::SECTION_MAP_READ;
  auto object = std::static_pointer_cast<kernel::MappingObject>(
      kernel::ReferenceHandle(mapping, needed, kernel::ObjectType::FileMapping));
  if (!object) return nullptr;
  if (write && object->ReadOnly()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  std::uint64_t offset = (std::uint64_t(fileOffsetHigh) << 32) | fileOffsetLow;
  if (offset % ALLOCATION_GRANULARITY != 0) {
    SetLastError(ERROR_MAPPED_ALIGNMENT);
    return nullptr;
  }
  if (offset >= object->Size() || bytesToMap > object->Size() - offset) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  std::size_t length = bytesToMap ? bytesToMap : static_cast<std::size_t>(object->Size() - offset);
  void* base = nullptr;
  void* attached = nullptr;
  if (const kernel::NamedObject* named = object->Named()) {
    base = kernel::MapNamedView(*named, offset, length, write, copy, attached);
  } else {
    int prot = PROT_READ | ((write || copy) ? PROT_WRITE : 0);
    base = mmap(nullptr, length, prot, copy ? MAP_PRIVATE : MAP_SHARED, object->Fd(), static_cast<off_t>(offset));
    if (base == MAP_FAILED) base = nullptr;
  }
  if (!base) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  std::lock_guard lock(kernel::ViewsMutex());
  kernel::Views()[base] = kernel::View{object, length, attached};
  SetLastError(ERROR_SUCCESS);
  return base;
}

bool UnmapViewOfFile(const void* baseAddress) {
  kernel::View view;
  {
    std::lock_guard lock(kernel::ViewsMutex());
    auto it = kernel::Views().find(baseAddress);
    if (it == kernel::Views().end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return false;
    }
    view = std::move(it->second);
    kernel::Views().erase(it);
  }
  if (view.attached) shmdt(view.attached);
  else munmap(const_cast<void*>(baseAddress), view.length);
  return true;  // the mapping goes with `view` here, outside the lock
}

}  // namespace win
