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
// The rights that accounts but the creator, LocalSystem and the Administrators may get from the
// descriptor (generic rights mapped): those granted to a group every account belongs to
// (Everyone, LOCAL, Users, Authenticated Users, INTERACTIVE; everything for a missing or NULL
// DACL), and those granted to some accounts only (a user, another group).
struct OthersRights {
  ACCESS_MASK everyAccount = 0;
  ACCESS_MASK someAccounts = 0;
};
OthersRights RightsForOthers(std::span<const BYTE> descriptor, std::uint32_t creatorUid, const GenericMapping& mapping);

// One named object as this process holds it. While it lives the process holds the name; its
// destructor lets the name go when no other process holds it either.
//
// The object is two things: a header file in its namespace folder (type, name, creator,
// descriptor and the limits that never change), written once by its creator's account and
// never writable by another, on which every holder keeps a shared flock; and a System V shared
// memory segment (the live state page, then a mapping's memory) made by the creator, which
// nobody can shrink, so no holder can pull memory from under another.
class NamedObject {
 public:
  ~NamedObject();
  NamedObject(const NamedObject&) = delete;
  NamedObject& operator=(const NamedObject&) = delete;

  SyncState& State() { return state_; }
  ObjectType Type() const { return type_; }
  std::uint64_t MappingSize() const { return mappingSize_; }
  // The shared memory segment; its first kDataOffset bytes are the live state page.
  int SegmentId() const { return segmentId_; }
  void* Segment() const { return segment_; }
  bool Writable() const { return state_.writable; }
  static constexpr std::uint64_t kDataOffset = 4096;

 private:
  friend struct NamedObjectAccess;
  NamedObject() = default;
  std::string path_;      // namespace folder and leaf, the process's cache key
  std::string lockPath_;  // the namespace lock, when this account owns the namespace
  std::string leaf_;
  int dirFd_ = -1;        // the namespace folder
  int fd_ = -1;           // the header file, holding the shared flock
  void* segment_ = nullptr;
  int segmentId_ = -1;
  ObjectType type_ = ObjectType::Other;
  std::uint64_t mappingSize_ = 0;
  SyncState state_;
};

struct NamedRequest {
  std::string name;             // as the caller gave it
  ObjectType type = ObjectType::Event;
  bool create = false;          // false: open only
  ACCESS_MASK desired = 0;      // rights asked for (generic rights allowed)
  const ObjectSecurity* security = nullptr;
  std::uint64_t mappingSize = 0;
  SyncKind kind = SyncKind::Event;  // what a new object is, and its limit (semaphore maximum,
  std::int32_t maximum = 0;         // 1 for a manual-reset event)
  std::function<void(LiveState&)> initState;  // fills a new object's live state
};

// Creates or opens the object. On success `existed` tells whether the name was there and
// `granted` holds the mapped rights; on failure returns null with the last error set.
std::shared_ptr<NamedObject> CreateOrOpenNamed(const NamedRequest& request, bool& existed,
                                               ACCESS_MASK& granted);

}  // namespace win::kernel
