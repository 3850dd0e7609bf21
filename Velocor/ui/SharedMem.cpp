#include "Velocor/ui/SharedMem.h"

#include "Platform/core/WinError.h"
#include "Platform/kernel/FileMapping.h"

namespace Velocor {

namespace {

std::string HandleText(win::HANDLE h) { return std::to_string(reinterpret_cast<std::uintptr_t>(h)); }

}  // namespace

THandledObject::~THandledObject() {
  if (handle_) win::CloseHandle(handle_);
}

TSharedMem::TSharedMem(const std::string& name, win::DWORD size) : name_(name), size_(size) {
  handle_ = win::CreateFileMapping(win::INVALID_HANDLE_VALUE, nullptr, win::PAGE_READWRITE, 0, size, name);
  createdNew_ = win::GetLastError() == 0;
  if (!handle_)
    throw EInvalidOperation("CreateFileMapping failed (AName=\"" + name + "\", ASize=" + std::to_string(size) +
                            ", LastError=" + std::to_string(win::GetLastError()) + ")!");
  view_ = static_cast<win::BYTE*>(win::MapViewOfFile(handle_, win::FILE_MAP_WRITE, 0, 0, size));
  if (!view_)
    throw EInvalidOperation("MapViewOfFile failed (AName=\"" + name + "\", ASize=" + std::to_string(size) +
                            ", Handle=" + HandleText(handle_) + ", LastError=" + std::to_string(win::GetLastError()) +
                            ")!");
}

TSharedMem::~TSharedMem() {
  if (view_) win::UnmapViewOfFile(view_);
}

std::unique_ptr<TSharedMem> TSharedMem::OpenExisting(const std::string& name, win::DWORD size) {
  std::unique_ptr<TSharedMem> mem(new TSharedMem());
  mem->name_ = name;
  mem->size_ = size;
  mem->handle_ = win::OpenFileMapping(win::FILE_MAP_READ | win::FILE_MAP_WRITE, false, name);
  if (!mem->handle_) return nullptr;
  // A view past the block's end is refused, so a size larger than the block gives nothing.
  mem->view_ = static_cast<win::BYTE*>(win::MapViewOfFile(mem->handle_, win::FILE_MAP_WRITE, 0, 0, size));
  if (!mem->view_) return nullptr;
  return mem;
}

}  // namespace Velocor
