#pragma once
// A named block of shared memory (page-file backed) with a writable view of the whole block, kept
// while the object lives. The pool's instance table and its per-message blocks are these.
#include <memory>
#include <stdexcept>
#include <string>

#include "Platform/core/WinTypes.h"
#include "Platform/kernel/Handles.h"

namespace Velocor {

// A call on an object that cannot be made (a mapping or mutex the machine refused).
class EInvalidOperation : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Owns a handle and closes it on destruction.
class THandledObject {
 public:
  THandledObject() = default;
  virtual ~THandledObject();
  THandledObject(const THandledObject&) = delete;
  THandledObject& operator=(const THandledObject&) = delete;
  win::HANDLE Handle() const { return handle_; }

 protected:
  win::HANDLE handle_ = nullptr;
};

class TSharedMem : public THandledObject {
 public:
  // Creates the block `name` of `size` bytes, or opens it when it exists (CreatedNew() tells
  // which). Raises EInvalidOperation when the machine refuses the mapping or the view.
  TSharedMem(const std::string& name, win::DWORD size);
  ~TSharedMem() override;

  // Opens an existing block only, with a view of its first `size` bytes: nullptr when there is no
  // such block or it is smaller. A receiver never makes a block of a size another process chose.
  static std::unique_ptr<TSharedMem> OpenExisting(const std::string& name, win::DWORD size);

  const std::string& Name() const { return name_; }
  win::DWORD Size() const { return size_; }
  bool CreatedNew() const { return createdNew_; }
  win::BYTE* Buffer() const { return view_; }

 private:
  TSharedMem() = default;
  std::string name_;
  win::DWORD size_ = 0;
  bool createdNew_ = false;
  win::BYTE* view_ = nullptr;
};

}  // namespace Velocor
