// Shared logic: the process's handle table.
#include "Platform/kernel/Handles.h"

#include <unistd.h>

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "Platform/core/WinError.h"
#include "Platform/kernel/KernelInternal.h"
#include "Platform/security/Token.h"

namespace win {

namespace kernel {
namespace {

struct Entry {
  std::shared_ptr<KernelObject> object;
  ACCESS_MASK access = 0;
};

struct Table {
  std::shared_mutex mutex;
  std::vector<Entry> entries;
  std::vector<std::size_t> free;
};

Table& TheTable() {
  static Table* table = new Table();  // lives to the very end: handles are used in exit paths
  return *table;
}

constexpr std::uintptr_t kPseudoProcess = static_cast<std::uintptr_t>(-1);
constexpr std::uintptr_t kPseudoThread = static_cast<std::uintptr_t>(-2);

// Handle values are multiples of 4 from 4 on, as on Windows; freed values are reused.
HANDLE HandleFromIndex(std::size_t i) { return reinterpret_cast<HANDLE>((i + 1) * 4); }
bool IndexFromHandle(HANDLE h, std::size_t& index) {
  auto v = reinterpret_cast<std::uintptr_t>(h);
  if (v == 0 || (v & 3) != 0) return false;
  index = v / 4 - 1;
  return true;
}

class CurrentProcess final : public ProcessObjectBase {
 public:
  std::uint32_t Pid() const override { return static_cast<std::uint32_t>(getpid()); }
};

}  // namespace

std::shared_ptr<KernelObject> CurrentProcessObject() {
  static auto* self = new std::shared_ptr<KernelObject>(std::make_shared<CurrentProcess>());
  return *self;
}

HANDLE InsertHandle(std::shared_ptr<KernelObject> object, ACCESS_MASK granted) {
  Table& t = TheTable();
  std::unique_lock lock(t.mutex);
  std::size_t index;
  if (!t.free.empty()) {
    index = t.free.back();
    t.free.pop_back();
  } else {
    index = t.entries.size();
    t.entries.emplace_back();
  }
  t.entries[index] = Entry{std::move(object), granted};
  return HandleFromIndex(index);
}

std::shared_ptr<KernelObject> ReferenceHandle(HANDLE handle, ACCESS_MASK needed, ObjectType type) {
  std::shared_ptr<KernelObject> object;
  auto v = reinterpret_cast<std::uintptr_t>(handle);
  if (v == kPseudoProcess) {
    object = CurrentProcessObject();
  } else if (v == kPseudoThread) {
    object = CurrentThreadObject();
  } else {
    std::size_t index;
    Table& t = TheTable();
    std::shared_lock lock(t.mutex);
    if (IndexFromHandle(handle, index) && index < t.entries.size() && t.entries[index].object) {
      if ((t.entries[index].access & needed) != needed) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
      }
      object = t.entries[index].object;
    }
  }
  if (!object || (type != ObjectType::Other && object->Type() != type)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return object;
}

namespace {
bool LookUp(HANDLE handle, Entry& out) {
  std::size_t index;
  Table& t = TheTable();
  std::shared_lock lock(t.mutex);
  if (!IndexFromHandle(handle, index) || index >= t.entries.size() || !t.entries[index].object) return false;
  out = t.entries[index];
  return true;
}

bool IsCurrentProcess(HANDLE process) {
  if (reinterpret_cast<std::uintptr_t>(process) == kPseudoProcess) return true;
  auto object = ReferenceHandle(process, 0, ObjectType::Process);
  auto* p = dynamic_cast<ProcessObjectBase*>(object.get());
  return p && p->Pid() == static_cast<std::uint32_t>(getpid());
}
}  // namespace

}  // namespace kernel

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(kernel::kPseudoProcess); }
HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(kernel::kPseudoThread); }
DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }
DWORD GetCurrentThreadId() { return kernel::Me().tid; }

bool CloseHandle(HANDLE handle) {
  auto v = reinterpret_cast<std::uintptr_t>(handle);
  if (v == kernel::kPseudoProcess || v == kernel::kPseudoThread) return true;
  std::shared_ptr<kernel::KernelObject> released;  // dropped outside the table's lock
  std::size_t index;
  kernel::Table& t = kernel::TheTable();
  {
    std::unique_lock lock(t.mutex);
    if (!kernel::IndexFromHandle(handle, index) || index >= t.entries.size() || !t.entries[index].object) {
      lock.unlock();
      // Tokens keep their own table, in a range no kernel handle reaches.
      return CloseTokenHandle(handle);  // ERROR_INVALID_HANDLE when it is not a token either
    }
    released = std::move(t.entries[index].object);
    t.entries[index] = {};
    t.free.push_back(index);
  }
  return true;
}

bool DuplicateHandle(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE targetProcess,
                     HANDLE* targetHandle, ACCESS_MASK desiredAccess, bool /*inheritHandle*/,
                     DWORD options) {
  if (!kernel::IsCurrentProcess(sourceProcess) || !kernel::IsCurrentProcess(targetProcess)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
  }
  std::shared_ptr<kernel::KernelObject> object;
  ACCESS_MASK access = desiredAccess;
  auto v = reinterpret_cast<std::uintptr_t>(sourceHandle);
  if (v == kernel::kPseudoProcess || v == kernel::kPseudoThread) {
    object = kernel::ReferenceHandle(sourceHandle, 0);
    if (options & DUPLICATE_SAME_ACCESS) access = 0x001FFFFF;
  } else {
    kernel::Entry entry;
    if (!kernel::LookUp(sourceHandle, entry)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    object = entry.object;
    if (options & DUPLICATE_SAME_ACCESS) access = entry.access;
    // A duplicate never gets more than its source had.
    else if ((desiredAccess & ~entry.access) != 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
  }
  if (!object) return false;
  if (targetHandle) *targetHandle = kernel::InsertHandle(object, access);
  if (options & DUPLICATE_CLOSE_SOURCE) CloseHandle(sourceHandle);
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace win
