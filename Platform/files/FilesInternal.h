#pragma once
// Shared between the files area's sources; not part of the machine's API.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "Platform/core/Time.h"
#include "Platform/core/WinTypes.h"
#include "Platform/files/Files.h"
#include "Platform/kernel/Handles.h"
#include "Platform/storage/VolumeFiles.h"

struct stat;
struct timespec;

namespace win::files {

// Where a Windows path lives: a host file of a folder drive, or a path inside an image volume
// that the storage area's readers serve.
struct ResolvedPath {
  enum class Kind { Host, ImageVolume } kind = Kind::Host;
  std::filesystem::path host;  // Kind::Host
  std::shared_ptr<const storage::VolumeFiles> volume;  // Kind::ImageVolume: the volume's files
  std::string inner;  // Kind::ImageVolume: the path below the volume's root, "\" separated, "" for the root
};

// The one place a file call turns its Windows name into a location. False with the last error
// set (ERROR_PATH_NOT_FOUND, ERROR_INVALID_DRIVE) when the name has no drive, and for a name on
// an image volume whose image cannot be read (ERROR_UNRECOGNIZED_VOLUME or the host's error):
// such a name is never taken for a host file.
bool ResolveFilePath(std::string_view winPath, ResolvedPath& out);

// The DOS attributes kept for a host file (read-only, hidden, system, archive and the rest
// Windows stores), from its user.DOSATTRIB attribute or, without one, its mode bits. `fd` may
// be -1, then `path` is read without following a link. `mode` is the file's st_mode.
DWORD StoredAttributes(int fd, const char* path, unsigned mode);
// The same from a user.DOSATTRIB value already read (`length` <= 0 or null: none stored).
DWORD ParseStoredAttributes(const char* value, long length, unsigned mode);
// Writes them; ERROR_NOT_SUPPORTED where the file system keeps no user attributes and more
// than read-only is asked for.
DWORD StoreAttributes(int fd, const char* path, unsigned mode, DWORD attributes);

// The whole attribute word Windows reports for a host file or folder: the stored attributes,
// FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_REPARSE_POINT for a link, and FILE_ATTRIBUTE_NORMAL
// when nothing else is set.
DWORD AttributesOf(int fd, const char* path, const struct stat& st);

// What a handle on an image volume holds in place of a descriptor: the volume's view (kept while
// the handle is open, whatever happens to the image), the entry it opened and its position.
struct ImageFile {
  std::shared_ptr<const storage::VolumeFiles> volume;
  storage::VolumeFileEntry entry;  // a stream's handle: its size is the stream's
  std::string stream;              // "" the unnamed data (or a folder's index), else a named stream
  std::mutex mutex;  // the position, as one descriptor's offset is shared by every thread
  std::uint64_t position = 0;
};

// A file or folder handle of the files area, in the kernel's handle table.
class FileObject final : public kernel::KernelObject, public storage::VolumeFileHandle {
 public:
  ~FileObject() override;
  kernel::ObjectType Type() const override { return kernel::ObjectType::File; }
  bool ImageVolumeFile(std::shared_ptr<const storage::VolumeFiles>& volume, storage::VolumeFileEntry& entry,
                       std::string& stream) const override;
  int fd = -1;
  int lockFd = -1;  // readable descriptor holding the share-mode locks (fd itself when readable)
  ACCESS_MASK access = 0;
  bool isFolder = false;
  bool deleteOnClose = false;
  std::string hostPath;
  std::unique_ptr<ImageFile> image;  // a file or folder of an image volume: no descriptor
};
std::shared_ptr<FileObject> FileOf(HANDLE h);  // ERROR_INVALID_HANDLE for anything else

// ---- Image volumes, read-only through the storage area's readers (ImageVolumeFiles.cpp)

// CreateFile on an image volume: OPEN_EXISTING with read access only; anything that would
// write (write or delete access, another disposition, FILE_FLAG_DELETE_ON_CLOSE) answers
// ERROR_WRITE_PROTECT. A folder needs FILE_FLAG_BACKUP_SEMANTICS. A name may end in a stream
// ("name:stream", "name:stream:$DATA", "name::$DATA", a folder's "name:$I30:$INDEX_ALLOCATION");
// another type of stream gives ERROR_INVALID_NAME.
HANDLE OpenImageFile(const ResolvedPath& where, ACCESS_MASK access, DWORD disposition, DWORD flags);
// The handle calls on such a handle; each returns a Windows error.
DWORD ReadImageFile(ImageFile& file, void* buffer, DWORD bytesToRead, DWORD& bytesRead);
DWORD SeekImageFile(ImageFile& file, LONGLONG distanceToMove, DWORD moveMethod, LONGLONG& newPosition);
void ImageFileInformation(const ImageFile& file, BY_HANDLE_FILE_INFORMATION& info);
std::uint64_t ImageFileSize(const ImageFile& file);  // 0 for a folder
// What GetCompressedFileSize reports for a name on an image volume: the size, or the bytes
// allocated to a sparse or compressed file.
DWORD ImageCompressedSize(const ResolvedPath& where, std::uint64_t& size);
// The attributes, times and size of a name on an image volume.
DWORD ImageAttributeData(const ResolvedPath& where, WIN32_FILE_ATTRIBUTE_DATA& data);
// A folder's entries as FindFirstFile reports them; "." and ".." first below the volume's root.
// ERROR_PATH_NOT_FOUND for a missing folder or a file.
DWORD ListImageFolder(const ResolvedPath& where, std::vector<WIN32_FIND_DATA>& out);

// Takes the share-mode locks of a new handle on `lockFd`: ERROR_SHARING_VIOLATION when another
// handle of the machine denies what `access` asks or holds what `shareMode` denies.
DWORD TakeShareLocks(int lockFd, ACCESS_MASK access, DWORD shareMode);
// A delete or rename of `path` as Windows opens it for that (DELETE, every share): 32 while a
// handle without FILE_SHARE_DELETE is open.
DWORD CheckDeleteAllowed(const std::filesystem::path& path);

// Error numbers of a failed host call on `path`: ENOENT gives 2 when the folder is there and 3
// when it is not; EEXIST 80 for a file and 183 for a folder; ELOOP 5 where the last part is not
// followed (a link met), else 1921 (a loop of links).
DWORD MissingError(const std::filesystem::path& path);
DWORD FileError(int err, const std::filesystem::path& path, bool folder, bool noFollow);
// A path that names its volume ("\\?\Volume{...}\rest") rewritten to go through the first place
// that volume is mounted; any other path as it is. False (last error set) for a volume mounted nowhere.
bool ThroughMountPoint(std::string_view winPath, std::string& out);

// True when an account other than this process's may add or replace names in the folder
// holding `path`: its last part is then never followed.
bool OthersWriteFolderOf(const std::filesystem::path& path);

FILETIME FileTimeOf(const struct timespec& ts);
// The other way, for futimens: UTIME_OMIT for a null or zero time, which Windows leaves as it is.
struct timespec TimespecOf(const FILETIME* ft);

// Windows' wildcard match of an already case-folded name.
bool WildcardMatch(std::string_view pattern, std::string_view name);
// The birth time where the host keeps one, else the change time.
FILETIME CreationTimeOf(int fd, const char* path, const struct stat& st);

// The record of a file's descriptor as its extended attribute keeps it: "ZNSD", version 1,
// three zero bytes, the descriptor's length (32-bit little-endian), then that many bytes of a
// self-relative descriptor, nothing after. Parsing checks every length and the descriptor
// itself; false for anything else, `*descriptor` then unchanged.
bool ParseDescriptorAttribute(std::span<const BYTE> value, std::vector<BYTE>* descriptor);
std::vector<BYTE> MakeDescriptorAttribute(std::span<const BYTE> descriptor);

}  // namespace win::files

namespace win {

// Records a move (or, with an empty `to`, a delete) that the machine's restart carries out, in
// PendingFileRenameOperations as Windows keeps it. `replaceExisting` marks the target with '!'.
// Written with the caller's rights: a standard user gets ERROR_ACCESS_DENIED from the registry.
bool MoveFileOnRestart(std::string_view from, std::string_view to, bool replaceExisting = false);

namespace files {

// The Windows environment block the machine gives the calling program at its start: the
// profile variables, the system's variables (Session Manager\Environment) and, for an account
// other than LocalSystem, the user's (HKCU\Environment), each expanded against what came
// before, with the values of the program's bitness. Names keep their spelling. `systemProcess`
// asks for the block of the system's own native processes (LocalSystem's, whoever calls).
std::vector<std::pair<std::string, std::string>> MachineEnvironment(bool systemProcess = false);

// A name of that block, compared case-insensitively.
std::optional<std::string> EnvironmentValue(const std::vector<std::pair<std::string, std::string>>& block,
                                            std::string_view name);

// %NAME% replaced through `lookup`; unknown names and a lone '%' stay as written.
template <typename Lookup>
std::string ExpandWith(std::string_view text, Lookup&& lookup);

// The Windows folder (SystemRoot), as the machine's registry names it.
std::string WindowsDirectory();

}  // namespace files
}  // namespace win

template <typename Lookup>
std::string win::files::ExpandWith(std::string_view text, Lookup&& lookup) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t end = text[i] == '%' ? text.find('%', i + 1) : std::string_view::npos;
    std::optional<std::string> value;
    if (end != std::string_view::npos && end > i + 1) value = lookup(text.substr(i + 1, end - i - 1));
    if (!value) {
      out += text[i++];
      continue;
    }
    out += *value;
    i = end + 1;
  }
  return out;
}
