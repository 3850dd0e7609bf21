// Host code: security descriptors of host files, kept in an extended attribute of each file or,
// on a file system without them, in a sidecar the machine's owner keeps; the encryption calls of
// volumes that offer none, and the process's error mode.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "Platform/core/AtomicFile.h"
#include "Platform/core/LittleEndian.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/core/OwnedFiles.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/files/FilesInternal.h"
#include "Platform/security/AccessCheck.h"
#include "Platform/security/Accounts.h"
#include "Platform/security/ObjectSecurity.h"

namespace win {
namespace files {

namespace {

// The user namespace is the one every account's tools can read, so a standard user sees the
// same descriptor root does; only an account the host lets write the file can change it.
constexpr const char* kAttributeName = "user.NTSD";
constexpr BYTE kMagic[4] = {'Z', 'N', 'S', 'D'};
constexpr BYTE kVersion = 1;
constexpr std::size_t kHeader = 12;
// A descriptor has at most an owner, a group and two ACLs of at most 64 KiB each.
constexpr std::size_t kMaxAttribute = kHeader + 0x20000 + 2 * 68;

constexpr GENERIC_MAPPING kFileMapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
constexpr SECURITY_INFORMATION kParts = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                        DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION;

// The rights a mode's three bits give on Windows' terms.
ACCESS_MASK RightsOfBits(unsigned bits) {
  ACCESS_MASK m = 0;
  if (bits & 4) m |= FILE_GENERIC_READ;
  if (bits & 2) m |= FILE_GENERIC_WRITE | DELETE;
  if (bits & 1) m |= FILE_GENERIC_EXECUTE;
  return m;
}

bool NoExtendedAttributes(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

// --- the sidecar ------------------------------------------------------------------------------
//
// Where the file system keeps no extended attributes, the record (the same bytes the attribute
// holds) is a file of its own in `<machine>/security/FileSecurity/`, named by the SHA-256 of the
// host path. Only the machine's owner (the owner of the machine folder: root for the system
// machine) writes there; a record is believed only when that owner owns it, it is a plain file
// of one link and nobody else may write it, so another account can neither plant nor rewrite one.
// The record follows the file's name: a file renamed outside the machine leaves it behind.

std::filesystem::path SidecarFolder() { return machine::Folder() / "security" / "FileSecurity"; }

std::optional<unsigned> MachineOwner() {
  struct stat st {};
  if (::stat(machine::Folder().c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

std::filesystem::path SidecarOf(const std::string& hostPath) {
  BYTE digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const BYTE*>(hostPath.data()), hostPath.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string name;
  for (BYTE b : digest) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return SidecarFolder() / name;
}

// The record kept for `hostPath`: ERROR_SUCCESS with the bytes, ERROR_FILE_NOT_FOUND when there
// is none, ERROR_INVALID_SECURITY_DESCR for one that is not the owner's or not whole.
DWORD ReadSidecar(const std::string& hostPath, std::vector<BYTE>* value) {
  auto owner = MachineOwner();
  if (!owner) return ERROR_FILE_NOT_FOUND;
  int fd = OpenOwnedFile(SidecarOf(hostPath), O_RDONLY | O_NONBLOCK, 0, *owner);
  if (fd < 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_SECURITY_DESCR;
  struct stat st {};
  DWORD result = ERROR_SUCCESS;
  if (::fstat(fd, &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) || static_cast<std::uint64_t>(st.st_size) > kMaxAttribute) {
    result = ERROR_INVALID_SECURITY_DESCR;
  } else {
    value->resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < value->size()) {
      ssize_t n = ::read(fd, value->data() + got, value->size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got != value->size()) result = ERROR_INVALID_SECURITY_DESCR;
  }
  ::close(fd);
  return result;
}

// Writes the record for `hostPath`; only the machine's owner may (ERROR_ACCESS_DENIED otherwise).
DWORD WriteSidecar(const std::string& hostPath, std::span<const BYTE> value) {
  auto owner = MachineOwner();
  if (!owner || *owner != CurrentAccount()) return ERROR_ACCESS_DENIED;
  if (DWORD e = EnsureOwnedFolder(machine::Folder() / "security", 0755, *owner)) return e;
  if (DWORD e = EnsureOwnedFolder(SidecarFolder(), 0755, *owner)) return e;
  return ReplaceFileAtomically(SidecarOf(hostPath),
                               std::string_view(reinterpret_cast<const char*>(value.data()), value.size()), 0644);
}

// What a file without a record shows: its host owner, and a DACL saying what the mode says.
// The group's bits are left out: they name a host group the machine gives no SID.
SecurityDescriptor DefaultFileSecurity(const struct stat& st) {
  Sid const owner = SidOfHostUser(st.st_uid);
  Sid const system = WellKnownSid(WinLocalSystemSid);
  Acl dacl;
  auto allow = [&](const Sid& sid, ACCESS_MASK mask) {
    if (!mask) return;
    Ace ace;
    ace.Mask = mask;
    ace.Trustee = sid;
    dacl.Aces.push_back(std::move(ace));
  };
  // The owner may always change the mode on the host, so it keeps the rights to the descriptor.
  allow(owner, RightsOfBits((st.st_mode >> 6) & 7) | READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES |
                   FILE_WRITE_ATTRIBUTES | SYNCHRONIZE);
  if (!(owner == system)) allow(system, FILE_ALL_ACCESS);
  allow(WellKnownSid(WinWorldSid), RightsOfBits(st.st_mode & 7));
  dacl.AclSize = static_cast<WORD>(dacl.BytesInUse());
  SecurityDescriptor sd;
  sd.Control = SE_DACL_PRESENT;
  sd.Owner = owner;
  sd.Group = st.st_uid == 0 ? system : owner;
  sd.Dacl = std::move(dacl);
  return sd;
}

// The descriptor kept with the file, or the one made from its owner and mode. ERROR_SUCCESS,
// ERROR_INVALID_SECURITY_DESCR for a damaged record, or the host's error.
DWORD StoredSecurity(const char* path, const struct stat& st, SecurityDescriptor* sd) {
  std::vector<BYTE> value(256);
  auto parse = [&]() -> DWORD {
    std::vector<BYTE> bytes;
    if (!ParseDescriptorAttribute(value, &bytes) || secbytes::ReadSelfRelative(bytes, sd) != secbytes::Fault::None)
      return ERROR_INVALID_SECURITY_DESCR;
    return ERROR_SUCCESS;
  };
  for (int attempt = 0; attempt < 3; ++attempt) {
    ssize_t n = ::lgetxattr(path, kAttributeName, value.data(), value.size());
    if (n >= 0) {
      value.resize(static_cast<std::size_t>(n));
      return parse();
    }
    if (errno == ERANGE) {
      ssize_t need = ::lgetxattr(path, kAttributeName, nullptr, 0);
      if (need < 0 || static_cast<std::size_t>(need) > kMaxAttribute) return need < 0 ? WinErrorFromErrno(errno) : ERROR_INVALID_SECURITY_DESCR;
      value.resize(static_cast<std::size_t>(need));
      continue;
    }
    if (NoExtendedAttributes(errno)) {
      DWORD e = ReadSidecar(path, &value);
      if (e == ERROR_SUCCESS) return parse();
      if (e != ERROR_FILE_NOT_FOUND) return e;
      *sd = DefaultFileSecurity(st);
      return ERROR_SUCCESS;
    }
    if (errno == ENODATA) {
      *sd = DefaultFileSecurity(st);
      return ERROR_SUCCESS;
    }
    return WinErrorFromErrno(errno);
  }
  return ERROR_INVALID_SECURITY_DESCR;  // the record kept growing under us
}

// The host file a name stands for, with its status read without following a link.
DWORD HostFile(std::string_view fileName, ResolvedPath* where, struct stat* st, bool write) {
  if (!ResolveFilePath(fileName, *where)) return GetLastError();
  if (where->kind == ResolvedPath::Kind::ImageVolume) return write ? ERROR_WRITE_PROTECT : ERROR_SUCCESS;
  if (::lstat(where->host.c_str(), st) != 0) return FileError(errno, where->host, false, true);
  return ERROR_SUCCESS;
}

DWORD ReadSecurity(std::string_view fileName, SECURITY_INFORMATION information, std::vector<BYTE>* out) {
  if (!out || (information & kParts) == 0) return ERROR_INVALID_PARAMETER;
  ResolvedPath where;
  struct stat st {};
  if (DWORD e = HostFile(fileName, &where, &st, false)) return e;
  SecurityDescriptor sd;
  if (where.kind == ResolvedPath::Kind::ImageVolume) {
    // An image volume keeps no descriptor the machine reads: it shows as the image's owner's.
    st.st_uid = 0;
    st.st_mode = 0555;
    sd = DefaultFileSecurity(st);
  } else if (DWORD e = StoredSecurity(where.host.c_str(), st, &sd)) {
    return e;
  }
  if ((information & SACL_SECURITY_INFORMATION) && !PrivilegeEnabledForCurrentThread(SE_SECURITY_NAME))
    return ERROR_PRIVILEGE_NOT_HELD;
  if (information & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION)) {
    if (DWORD e = AccessCheckForCurrentThread(secbytes::WriteSelfRelative(sd), READ_CONTROL, kFileMapping)) return e;
  }
  SecurityDescriptor parts;
  secbytes::CopyDescriptorParts(sd, information & kParts, &parts);
  *out = secbytes::WriteSelfRelative(parts);
  return ERROR_SUCCESS;
}

DWORD WriteSecurity(std::string_view fileName, SECURITY_INFORMATION information, std::span<const BYTE> descriptor) {
  information &= kParts;
  if (information == 0) return ERROR_INVALID_PARAMETER;
  SecurityDescriptor given;
  if (secbytes::ReadSelfRelative(descriptor, &given) != secbytes::Fault::None) return ERROR_INVALID_SECURITY_DESCR;
  if (((information & OWNER_SECURITY_INFORMATION) && !given.Owner) ||
      ((information & GROUP_SECURITY_INFORMATION) && !given.Group))
    return ERROR_INVALID_SECURITY_DESCR;
  ResolvedPath where;
  struct stat st {};
  if (DWORD e = HostFile(fileName, &where, &st, true)) return e;
  const char* path = where.host.c_str();
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;  // links and devices keep none

  // The host decides first: only the file's owner (or root) may change what guards it.
  uid_t const euid = ::geteuid();
  if (euid != 0 && euid != st.st_uid) return ERROR_ACCESS_DENIED;
  if ((information & SACL_SECURITY_INFORMATION) && !PrivilegeEnabledForCurrentThread(SE_SECURITY_NAME))
    return ERROR_PRIVILEGE_NOT_HELD;
  if ((information & OWNER_SECURITY_INFORMATION) && euid != 0 && !(*given.Owner == SidOfHostUser(euid)))
    return ERROR_INVALID_OWNER;

  SecurityDescriptor sd;
  DWORD stored = StoredSecurity(path, st, &sd);
  if (stored == ERROR_INVALID_SECURITY_DESCR) {
    sd = DefaultFileSecurity(st);  // a damaged record gives way to the host's view, then the new parts
  } else if (stored != ERROR_SUCCESS) {
    return stored;
  }
  ACCESS_MASK need = 0;
  if (information & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) need |= WRITE_OWNER;
  if (information & DACL_SECURITY_INFORMATION) need |= WRITE_DAC;
  if (need && stored == ERROR_SUCCESS) {
    if (DWORD e = AccessCheckForCurrentThread(secbytes::WriteSelfRelative(sd), need, kFileMapping)) return e;
  }
  secbytes::CopyDescriptorParts(given, information, &sd);
  std::vector<BYTE> value = MakeDescriptorAttribute(secbytes::WriteSelfRelative(sd));
  if (::lsetxattr(path, kAttributeName, value.data(), value.size(), 0) != 0) {
    return NoExtendedAttributes(errno) ? WriteSidecar(path, value) : WinErrorFromErrno(errno);
  }
  return ERROR_SUCCESS;
}

DWORD GetForName(std::string_view name, SECURITY_INFORMATION information, std::vector<BYTE>* descriptor) {
  return ReadSecurity(name, information, descriptor);
}
DWORD SetForName(std::string_view name, SECURITY_INFORMATION information, std::span<const BYTE> descriptor) {
  return WriteSecurity(name, information, descriptor);
}

}  // namespace

}  // namespace files
}  // namespace win

// A program that asks for a file's security only through GetNamedSecurityInfo names nothing of
// this unit, and the linker would leave it out with its registration (the call then answers
// ERROR_INVALID_PARAMETER): the files library has every program that links it keep this symbol.
extern "C" {
extern const bool zelvo_files_security_registered;
const bool zelvo_files_security_registered = [] {
  win::RegisterObjectSecurity(win::SE_FILE_OBJECT, {&win::files::GetForName, &win::files::SetForName});
  return true;
}();
}

namespace win {
namespace files {

bool ParseDescriptorAttribute(std::span<const BYTE> value, std::vector<BYTE>* descriptor) {
  if (value.size() < kHeader || value.size() > kMaxAttribute) return false;
  if (std::memcmp(value.data(), kMagic, sizeof kMagic) != 0 || value[4] != kVersion) return false;
  if (value[5] != 0 || value[6] != 0 || value[7] != 0) return false;
  std::uint32_t const length = ReadLe32(value.data() + 8);
  if (length != value.size() - kHeader) return false;
  std::span<const BYTE> bytes = value.subspan(kHeader);
  SecurityDescriptor sd;
  std::size_t end = 0;
  if (secbytes::ReadSelfRelative(bytes, &sd, &end) != secbytes::Fault::None) return false;
  descriptor->assign(bytes.begin(), bytes.end());
  return true;
}

std::vector<BYTE> MakeDescriptorAttribute(std::span<const BYTE> descriptor) {
  std::vector<BYTE> value(kHeader + descriptor.size(), 0);
  std::memcpy(value.data(), kMagic, sizeof kMagic);
  value[4] = kVersion;
  WriteLe32(value.data() + 8, static_cast<std::uint32_t>(descriptor.size()));
  if (!descriptor.empty()) std::memcpy(value.data() + kHeader, descriptor.data(), descriptor.size());
  return value;
}

}  // namespace files

bool GetFileSecurity(std::string_view fileName, SECURITY_INFORMATION requestedInformation,
                     std::vector<BYTE>* securityDescriptor) {
  DWORD e = files::ReadSecurity(fileName, requestedInformation, securityDescriptor);
  return e == ERROR_SUCCESS || FailWith(e);
}

bool SetFileSecurity(std::string_view fileName, SECURITY_INFORMATION securityInformation,
                     std::span<const BYTE> securityDescriptor) {
  DWORD e = files::WriteSecurity(fileName, securityInformation, securityDescriptor);
  return e == ERROR_SUCCESS || FailWith(e);
}

namespace {

// Every encryption call first needs the file to be there, as Windows opens it before asking
// its volume.
DWORD ExistingFile(std::string_view fileName) {
  files::ResolvedPath where;
  struct stat st {};
  DWORD e = files::HostFile(fileName, &where, &st, false);
  return e;
}

}  // namespace

namespace {
std::atomic<UINT> g_errorMode{0};
}  // namespace

UINT SetErrorMode(UINT mode) { return g_errorMode.exchange(mode); }
UINT GetErrorMode() { return g_errorMode.load(); }

bool EncryptFile(std::string_view fileName) {
  DWORD e = ExistingFile(fileName);
  return FailWith(e ? e : ERROR_VOLUME_NOT_SUPPORT_EFS);
}

bool DecryptFile(std::string_view fileName, DWORD reserved) {
  if (reserved != 0) return FailWith(ERROR_INVALID_PARAMETER);
  DWORD e = ExistingFile(fileName);
  return FailWith(e ? e : ERROR_VOLUME_NOT_SUPPORT_EFS);
}

bool FileEncryptionStatus(std::string_view fileName, DWORD* status) {
  if (!status) return FailWith(ERROR_INVALID_PARAMETER);
  if (DWORD e = ExistingFile(fileName)) return FailWith(e);
  *status = FILE_SYSTEM_NOT_SUPPORT;
  return true;
}

}  // namespace win
