// Host: named kernel objects as files in run/kernel/<namespace>/, held with flock so that the
// name goes with its last holder, however that holder ends.
//
// Each object is one file: a 4 KiB header page (type, name, descriptor, the waitable state) and,
// for a file mapping, its memory after it. Every process that holds the object keeps one shared
// flock on the file. Create, open and the last close in a process run under an exclusive flock
// on the namespace's `.lock` file; under it, a file on which an exclusive flock succeeds is held
// by nobody: the last close removes it, and a create or open that finds such a file left behind
// by a process that was killed treats the name as free.
#include "Platform/kernel/NamedObjects.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>

#include "Platform/core/MachineFolder.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"

namespace fs = std::filesystem;

namespace win::kernel {

namespace {

constexpr char kMagic[8] = {'Z', 'V', 'K', 'O', 'B', 'J', '2', 0};
constexpr std::size_t kNameMax = 1024;
constexpr std::size_t kDescriptorMax = 2048;

struct ObjectFileHeader {
  char magic[8];
  std::uint32_t type;
  std::uint32_t creatorUid;
  std::uint64_t mappingSize;
  std::uint32_t nameLength;
  std::uint32_t descriptorLength;
  char name[kNameMax];
  BYTE descriptor[kDescriptorMax];  // self-relative
  SyncState state;
};
static_assert(sizeof(ObjectFileHeader) <= NamedObject::kDataOffset);

std::recursive_mutex& ProcessMutex() {
  static auto* m = new std::recursive_mutex();
  return *m;
}
std::map<std::string, std::weak_ptr<NamedObject>>& Cache() {
  static auto* c = new std::map<std::string, std::weak_ptr<NamedObject>>();
  return *c;
}

// The namespace lock: an exclusive flock on `<namespace>/.lock`, held for one operation.
class NamespaceLock {
 public:
  explicit NamespaceLock(const std::string& lockPath, bool mayCreate) {
    fd_ = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | (mayCreate ? O_CREAT : 0), 0644);
    if (fd_ >= 0) {
      if (mayCreate) fchmod(fd_, 0644);
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~NamespaceLock() {
    if (fd_ >= 0) close(fd_);  // closing drops the flock
  }
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct ParsedName {
  bool global = false;
  std::string leaf;
  std::string dir;
  std::string path;
};

bool StartsWithNoCase(const std::string& s, std::string_view prefix) {
  return s.size() >= prefix.size() && NamesEqual(std::string_view(s).substr(0, prefix.size()), prefix);
}

std::string EncodeLeaf(const std::string& leaf) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : leaf) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
        c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  if (out.size() > 180) {  // keep file names short; the header holds the full name
    std::uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : leaf) h = (h ^ c) * 1099511628211ULL;
    char tail[20];
    std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(h));
    out = out.substr(0, 100) + tail;
  }
  if (out[0] == '.') out[0] = '%', out.insert(1, "2E");  // never a hidden name or "." / ".."
  return out;
}

bool ParseName(const std::string& name, ParsedName& out) {
  std::string rest = name;
  if (StartsWithNoCase(rest, "Global\\")) {
    out.global = true;
    rest = rest.substr(7);
  } else if (StartsWithNoCase(rest, "Local\\")) {
    rest = rest.substr(6);
  }
  if (Utf8ToUtf16(name).size() > 260) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  if (rest.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  if (rest.find('\\') != std::string::npos) {  // no such object directory
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  out.leaf = rest;
  out.dir = (machine::Folder() / "run" / "kernel" / (out.global ? "Global" : "Local")).string();
  out.path = out.dir + "/" + EncodeLeaf(rest);
  return true;
}

// Makes the namespace folders. Root makes both, so that standard users can create names in
// Local\ even when root made run/ first (run/ is then not theirs to write in).
bool EnsureDir(const std::string& dir) {
  std::error_code ec;
  fs::path kernelDir = fs::path(dir).parent_path();
  fs::create_directories(machine::RunFolder(), ec);
  if (mkdir(kernelDir.c_str(), 0755) == 0) chmod(kernelDir.c_str(), 0755);
  // Everybody creates names in Local\; only LocalSystem in Global\.
  if (mkdir((kernelDir / "Local").c_str(), 0777) == 0) chmod((kernelDir / "Local").c_str(), 0777);
  if (geteuid() == 0 && mkdir((kernelDir / "Global").c_str(), 0755) == 0) chmod((kernelDir / "Global").c_str(), 0755);
  return fs::is_directory(dir, ec);
}

bool ValidHeader(const ObjectFileHeader& h, std::uint64_t fileSize) {
  if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0) return false;
  if (h.nameLength >= kNameMax || h.descriptorLength > kDescriptorMax) return false;
  if (h.type > static_cast<std::uint32_t>(ObjectType::Other)) return false;
  if (fileSize < NamedObject::kDataOffset || fileSize - NamedObject::kDataOffset < h.mappingSize) return false;
  return true;
}

}  // namespace

struct NamedObjectAccess {
  static std::shared_ptr<NamedObject> Make() { return std::shared_ptr<NamedObject>(new NamedObject()); }
  static ObjectFileHeader* Header(NamedObject& o) { return static_cast<ObjectFileHeader*>(o.header_); }
  static void Set(NamedObject& o, std::string path, std::string lockPath, int fd, void* header) {
    o.path_ = std::move(path);
    o.lockPath_ = std::move(lockPath);
    o.fd_ = fd;
    o.header_ = header;
    auto* h = static_cast<ObjectFileHeader*>(header);
    o.type_ = static_cast<ObjectType>(h->type);
    o.mappingSize_ = h->mappingSize;
  }
};

SyncState& NamedObject::State() { return static_cast<ObjectFileHeader*>(header_)->state; }

NamedObject::~NamedObject() {
  std::lock_guard plock(ProcessMutex());
  NamespaceLock nlock(lockPath_, false);
  if (header_) munmap(header_, kDataOffset);
  if (fd_ >= 0) {
    // The last holder anywhere removes the name, unless a newer object took the path over.
    if (nlock.Held() && flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      struct stat mine {}, named {};
      if (fstat(fd_, &mine) == 0 && stat(path_.c_str(), &named) == 0 && mine.st_ino == named.st_ino &&
          mine.st_dev == named.st_dev)
        unlink(path_.c_str());
    }
    close(fd_);
  }
  auto it = Cache().find(path_);
  if (it != Cache().end() && it->second.expired()) Cache().erase(it);
}

std::shared_ptr<NamedObject> CreateOrOpenNamed(const NamedRequest& request, bool& existed,
                                               ACCESS_MASK& granted) {
  existed = false;
  granted = 0;
  ParsedName parsed;
  if (!ParseName(request.name, parsed)) return nullptr;
  std::vector<BYTE> descriptor;
  if (request.create && (!NewObjectDescriptor(request.security, request.type, descriptor) ||
                         descriptor.size() > kDescriptorMax)) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return nullptr;
  }
  const GenericMapping& mapping = MappingFor(request.type);
  const bool isRoot = geteuid() == 0;

  std::lock_guard plock(ProcessMutex());
  // Declared before the namespace lock, so an object that is refused is let go only after that
  // lock is released (its destructor takes the lock again).
  std::shared_ptr<NamedObject> keep;
  const bool mayCreate = request.create && (!parsed.global || isRoot);
  if (mayCreate && !EnsureDir(parsed.dir)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  NamespaceLock nlock(parsed.dir + "/.lock", mayCreate);
  if (!nlock.Held()) {
    // No namespace yet: nothing was ever created in it.
    SetLastError(request.create && parsed.global && !isRoot ? ERROR_ACCESS_DENIED
                 : errno == ENOENT                         ? ERROR_FILE_NOT_FOUND
                                                           : WinErrorFromErrno(errno));
    return nullptr;
  }

  auto admit = [&](std::shared_ptr<NamedObject> object) -> std::shared_ptr<NamedObject> {
    ObjectFileHeader* h = NamedObjectAccess::Header(*object);
    if (static_cast<ObjectType>(h->type) != request.type ||
        std::string(h->name, h->nameLength) != parsed.leaf) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    if (!AccessAllowed(std::span<const BYTE>(h->descriptor, h->descriptorLength), request.desired, mapping)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    existed = true;
    granted = MapGeneric(request.desired, mapping);
    return object;
  };

  if ((keep = Cache()[parsed.path].lock())) return admit(keep);

  int fd = open(parsed.path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno != ENOENT) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Held by nobody: left behind by a process that did not close it. The name is free.
    if (unlink(parsed.path.c_str()) != 0 && !request.create) {
      close(fd);
      SetLastError(ERROR_FILE_NOT_FOUND);
      return nullptr;
    }
    close(fd);
    fd = -1;
  }
  if (fd >= 0) {
    flock(fd, LOCK_SH);
    struct stat st {};
    fstat(fd, &st);
    void* header = mmap(nullptr, NamedObject::kDataOffset, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (header == MAP_FAILED || !ValidHeader(*static_cast<ObjectFileHeader*>(header), std::uint64_t(st.st_size))) {
      if (header != MAP_FAILED) munmap(header, NamedObject::kDataOffset);
      close(fd);
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    keep = NamedObjectAccess::Make();
    NamedObjectAccess::Set(*keep, parsed.path, parsed.dir + "/.lock", fd, header);
    auto admitted = admit(keep);
    if (admitted) Cache()[parsed.path] = admitted;
    return admitted;
  }

  if (!request.create) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  if (parsed.global && !isRoot) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  mode_t mode = DescriptorAdmitsOthers(descriptor, static_cast<std::uint32_t>(geteuid())) ? 0666 : 0600;
  fd = open(parsed.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  fchmod(fd, mode);
  if (ftruncate(fd, static_cast<off_t>(NamedObject::kDataOffset + request.mappingSize)) != 0) {
    DWORD e = WinErrorFromErrno(errno);
    unlink(parsed.path.c_str());
    close(fd);
    SetLastError(e == ERROR_INVALID_PARAMETER ? ERROR_NOT_ENOUGH_MEMORY : e);
    return nullptr;
  }
  flock(fd, LOCK_SH);
  void* header = mmap(nullptr, NamedObject::kDataOffset, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (header == MAP_FAILED) {
    DWORD e = WinErrorFromErrno(errno);
    unlink(parsed.path.c_str());
    close(fd);
    SetLastError(e);
    return nullptr;
  }
  struct stat st {};
  fstat(fd, &st);
  auto* h = static_cast<ObjectFileHeader*>(header);
  h->type = static_cast<std::uint32_t>(request.type);
  h->creatorUid = static_cast<std::uint32_t>(geteuid());
  h->mappingSize = request.mappingSize;
  h->nameLength = static_cast<std::uint32_t>(parsed.leaf.size());
  std::memcpy(h->name, parsed.leaf.data(), parsed.leaf.size());
  h->descriptorLength = static_cast<std::uint32_t>(descriptor.size());
  std::memcpy(h->descriptor, descriptor.data(), descriptor.size());
  // The inode orders this object against others in waits on several objects, the same way in
  // every process.
  InitSyncState(h->state, SyncKind::Event, 0, 0, true, std::uint64_t(st.st_ino));
  if (request.initState) request.initState(h->state);
  std::memcpy(h->magic, kMagic, sizeof kMagic);  // last: the header is whole from here on

  auto object = NamedObjectAccess::Make();
  NamedObjectAccess::Set(*object, parsed.path, parsed.dir + "/.lock", fd, header);
  Cache()[parsed.path] = object;
  granted = mapping.all;
  SetLastError(ERROR_SUCCESS);
  return object;
}

}  // namespace win::kernel
