// Shared logic: the files of image volumes, served read-only through the storage area's readers.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Platform/core/FileTypes.h"
#include "Platform/core/Strings.h"
#include "Platform/core/Time.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/files/FilesInternal.h"
#include "Platform/kernel/Handles.h"
#include "Platform/storage/VolumeFiles.h"

namespace win::files {

namespace {

using storage::VolumeFileEntry;


bool IsFolder(const VolumeFileEntry& e) { return (e.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

// The attributes, times and size of an entry, into any of Windows' structures that carry them
// (WIN32_FIND_DATA, WIN32_FILE_ATTRIBUTE_DATA, BY_HANDLE_FILE_INFORMATION name them alike).
template <typename Info>
void Describe(const VolumeFileEntry& e, Info& out) {
  out.dwFileAttributes = e.attributes;
  out.ftCreationTime = UInt64ToFileTime(e.creationTime);
  out.ftLastAccessTime = UInt64ToFileTime(e.lastAccessTime);
  out.ftLastWriteTime = UInt64ToFileTime(e.lastWriteTime);
  const std::uint64_t size = IsFolder(e) ? 0 : e.size;
  out.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  out.nFileSizeLow = static_cast<DWORD>(size);
}

WIN32_FIND_DATA FindDataOf(const VolumeFileEntry& e, std::string name) {
  WIN32_FIND_DATA d;
  Describe(e, d);
  d.cFileName = std::move(name);
  d.cAlternateFileName = e.shortName;
  return d;
}

std::string ParentOf(const std::string& inner) {
  const std::size_t cut = inner.rfind('\\');
  return cut == std::string::npos ? std::string() : inner.substr(0, cut);
}

// "name:stream:type" of the last part of a path: the path keeps the name; false when the part
// has more colons than that or an empty file name.
bool SplitStreamName(std::string& inner, std::string& stream, std::optional<std::string>& type) {
  const std::size_t last = inner.rfind('\\');
  const std::size_t colon = inner.find(':', last == std::string::npos ? 0 : last + 1);
  if (colon == std::string::npos) return true;
  std::string rest = inner.substr(colon + 1);
  inner.resize(colon);
  const std::size_t second = rest.find(':');
  if (second != std::string::npos) {
    type = rest.substr(second + 1);
    rest.resize(second);
    if (type->empty() || type->find(':') != std::string::npos) return false;
  }
  stream = std::move(rest);
  return !inner.empty() && inner.back() != '\\' && (!stream.empty() || type);
}

}  // namespace

HANDLE OpenImageFile(const ResolvedPath& where, ACCESS_MASK access, DWORD disposition, DWORD flags) {
  const bool writes =
      (access & (FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | DELETE | WRITE_DAC |
                 WRITE_OWNER)) ||
      disposition != OPEN_EXISTING || (flags & FILE_FLAG_DELETE_ON_CLOSE);
  if (writes) return FailHandleWith(ERROR_WRITE_PROTECT);
  auto image = std::make_unique<ImageFile>();
  std::string inner = where.inner;
  std::optional<std::string> type;
  if (!SplitStreamName(inner, image->stream, type)) return FailHandleWith(ERROR_INVALID_NAME);
  if (DWORD rc = where.volume->Stat(inner, image->entry)) return FailHandleWith(rc);
  bool folder = IsFolder(image->entry);
  if (type) {
    // A folder's index is its own stream; a data stream of it opens as a file.
    const bool index = NamesEqual(*type, "$INDEX_ALLOCATION") && NamesEqual(image->stream, "$I30") && folder;
    if (!index && !NamesEqual(*type, "$DATA")) return FailHandleWith(ERROR_INVALID_NAME);
    if (index) image->stream.clear();
  }
  if (!image->stream.empty()) {
    storage::VolumeStream stream;
    if (DWORD rc = where.volume->Stream(image->entry.fileId, image->stream, stream)) return FailHandleWith(rc);
    image->entry.size = stream.size;
    image->entry.attributes &= ~DWORD(FILE_ATTRIBUTE_DIRECTORY);
    folder = false;
  }
  if (folder && !(flags & FILE_FLAG_BACKUP_SEMANTICS)) return FailHandleWith(ERROR_ACCESS_DENIED);
  image->volume = where.volume;
  auto object = std::make_shared<FileObject>();
  object->access = access;
  object->isFolder = folder;
  object->image = std::move(image);
  HANDLE h = kernel::InsertHandle(object, access);
  SetLastError(ERROR_SUCCESS);
  return h;
}

DWORD ReadImageFile(ImageFile& file, void* buffer, DWORD bytesToRead, DWORD& bytesRead) {
  bytesRead = 0;
  std::lock_guard lock(file.mutex);
  auto* p = static_cast<char*>(buffer);
  while (bytesRead < bytesToRead) {
    std::size_t got = 0;
    if (DWORD rc = file.volume->ReadStream(file.entry.fileId, file.stream, file.position + bytesRead, p + bytesRead,
                                           bytesToRead - bytesRead, got))
      return rc;
    if (got == 0) break;  // the end: success with what was there
    bytesRead += static_cast<DWORD>(got);
  }
  file.position += bytesRead;
  return ERROR_SUCCESS;
}

DWORD SeekImageFile(ImageFile& file, LONGLONG distanceToMove, DWORD moveMethod, LONGLONG& newPosition) {
  std::lock_guard lock(file.mutex);
  LONGLONG base = 0;
  switch (moveMethod) {
    case FILE_BEGIN: break;
    case FILE_CURRENT: base = static_cast<LONGLONG>(file.position); break;
    case FILE_END: base = static_cast<LONGLONG>(ImageFileSize(file)); break;
    default: return ERROR_INVALID_PARAMETER;
  }
  LONGLONG at = 0;
  if (__builtin_add_overflow(base, distanceToMove, &at)) return ERROR_INVALID_PARAMETER;
  if (at < 0) return ERROR_NEGATIVE_SEEK;
  file.position = static_cast<std::uint64_t>(at);
  newPosition = at;
  return ERROR_SUCCESS;
}

std::uint64_t ImageFileSize(const ImageFile& file) { return IsFolder(file.entry) ? 0 : file.entry.size; }

void ImageFileInformation(const ImageFile& file, BY_HANDLE_FILE_INFORMATION& info) {
  const VolumeFileEntry& e = file.entry;
  Describe(e, info);
  info.dwVolumeSerialNumber = static_cast<DWORD>(file.volume->Facts().serial);  // NTFS keeps 64 bits, Windows shows 32
  info.nNumberOfLinks = 1;
  info.nFileIndexHigh = static_cast<DWORD>(e.fileId >> 32);
  info.nFileIndexLow = static_cast<DWORD>(e.fileId);
}

DWORD ImageCompressedSize(const ResolvedPath& where, std::uint64_t& size) {
  VolumeFileEntry e;
  if (DWORD rc = where.volume->Stat(where.inner, e)) return rc;
  size = IsFolder(e) ? 0 : e.size;
  if (IsFolder(e) || !(e.attributes & (FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_COMPRESSED))) return ERROR_SUCCESS;
  storage::VolumeStream data;
  if (DWORD rc = where.volume->Stream(e.fileId, {}, data)) return rc;
  std::uint64_t clusters = 0;
  for (const storage::Run& r : data.runs)
    if (r.lcn >= 0) clusters += r.length;
  size = std::min(size, clusters * where.volume->Facts().bytesPerCluster);
  return ERROR_SUCCESS;
}

DWORD ImageAttributeData(const ResolvedPath& where, WIN32_FILE_ATTRIBUTE_DATA& data) {
  VolumeFileEntry e;
  if (DWORD rc = where.volume->Stat(where.inner, e)) return rc;
  Describe(e, data);
  return ERROR_SUCCESS;
}

DWORD ListImageFolder(const ResolvedPath& where, std::vector<WIN32_FIND_DATA>& out) {
  out.clear();
  std::vector<VolumeFileEntry> entries;
  DWORD rc = where.volume->List(where.inner, entries);
  if (rc == ERROR_DIRECTORY) return ERROR_PATH_NOT_FOUND;  // as a host folder that is a file answers
  if (rc != ERROR_SUCCESS) return rc;
  // A volume's root has no "." or ".."; below it FAT and NTFS give both, the folder and its parent.
  if (!where.inner.empty()) {
    VolumeFileEntry self, parent;
    if ((rc = where.volume->Stat(where.inner, self)) || (rc = where.volume->Stat(ParentOf(where.inner), parent))) return rc;
    self.shortName.clear();
    parent.shortName.clear();
    out.push_back(FindDataOf(self, "."));
    out.push_back(FindDataOf(parent, ".."));
  }
  out.reserve(out.size() + entries.size());
  for (auto& e : entries) out.push_back(FindDataOf(e, std::move(e.name)));
  return ERROR_SUCCESS;
}

}  // namespace win::files
