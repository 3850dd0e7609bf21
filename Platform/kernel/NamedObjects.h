#pragma once
// Internals: named kernel objects kept as files in the machine's run/ folder, and the checks on
// them. Not part of the machine's API.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>
#include <string>

#include "Platform/kernel/KernelInternal.h"
#include "Platform/kernel/Synch.h"

namespace win::kernel {

struct GenericMapping {
  ACCESS_MASK read;
  ACCESS_MASK write;
  ACCESS_MASK execute;
  ACCESS_MASK all;
};
const GenericMapping& MappingFor(ObjectType type);
ACCESS_MASK MapGeneric(ACCESS_MASK mask, const GenericMapping& mapping);

// The self-relative descriptor of a new object: the creator's, else the token's default DACL.
// False (last error set) for a descriptor that is not valid.
bool NewObjectDescriptor(const ObjectSecurity* security, ObjectType type, std::vector<BYTE>& out);
// Whether the calling thread's effective token is granted every right in `desired` (generic
// rights mapped) by the descriptor.
bool AccessAllowed(std::span<const BYTE> descriptor, ACCESS_MASK desired, const GenericMapping& mapping);
// Whether anybody but the creator, LocalSystem and the Administrators may get some right.
bool DescriptorAdmitsOthers(std::span<const BYTE> descriptor, std::uint32_t creatorUid);

// One named object as mapped in this process. While it lives the process holds the name; its
// destructor lets the name go when no other process holds it either.
class NamedObject {
 public:
  ~NamedObject();
  NamedObject(const NamedObject&) = delete;
  NamedObject& operator=(const NamedObject&) = delete;

  SyncState& State();
  ObjectType Type() const { return type_; }
  std::uint64_t MappingSize() const { return mappingSize_; }
  int Fd() const { return fd_; }
  static constexpr std::uint64_t kDataOffset = 4096;

 private:
  friend struct NamedObjectAccess;
  NamedObject() = default;
  std::string path_;
  std::string lockPath_;
  int fd_ = -1;
  void* header_ = nullptr;
  ObjectType type_ = ObjectType::Other;
  std::uint64_t mappingSize_ = 0;
};

struct NamedRequest {
  std::string name;             // as the caller gave it
  ObjectType type = ObjectType::Event;
  bool create = false;          // false: open only
  ACCESS_MASK desired = 0;      // rights asked for (generic rights allowed)
  const ObjectSecurity* security = nullptr;
  std::uint64_t mappingSize = 0;
  std::function<void(SyncState&)> initState;  // fills a new object's state
};

// Creates or opens the object. On success `existed` tells whether the name was there and
// `granted` holds the mapped rights; on failure returns null with the last error set.
std::shared_ptr<NamedObject> CreateOrOpenNamed(const NamedRequest& request, bool& existed,
                                               ACCESS_MASK& granted);

}  // namespace win::kernel
