#pragma once
// Files and folders of the machine: Windows' file calls over the drive table.
//
// Folder drives (C:, Z: and the drives of drives.tsv) are host folders: every call works on the
// host file, with Windows' names matched case-insensitively. Image volumes (D: and any image in
// the volume table) are read through the machine's FAT and NTFS readers; a write there fails
// with ERROR_WRITE_PROTECT. Failures set the last error (win::GetLastError) as Windows does.
//
// Links are never followed by a walk or a delete: FindFirstFile reports a link as a reparse
// point, and DeleteFile/RemoveDirectory remove the link itself. Share modes hold between every
// handle of the machine, in this process and in others.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/FileTypes.h"
#include "Platform/core/Time.h"
#include "Platform/core/WinTypes.h"
#include "Platform/security/bytes/DescriptorBytes.h"  // SECURITY_INFORMATION and its bits

namespace win {

// ---- Handles and their data ----

// Opens or creates a file, a folder (FILE_FLAG_BACKUP_SEMANTICS) or a device. Device paths
// (\\.\D:, \\?\Volume{...}, \\.\MountPointManager) open volume handles of the storage area.
// Share modes are checked against every open handle of the file on the machine:
// ERROR_SHARING_VIOLATION. CREATE_ALWAYS and OPEN_ALWAYS on an existing file succeed with the
// last error set to ERROR_ALREADY_EXISTS, as Windows does.
HANDLE CreateFile(std::string_view fileName, ACCESS_MASK desiredAccess, DWORD shareMode, DWORD creationDisposition,
                  DWORD flagsAndAttributes);

bool ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead);
bool WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten);

bool SetFilePointerEx(HANDLE file, LONGLONG distanceToMove, LONGLONG* newFilePointer, DWORD moveMethod);
bool SetEndOfFile(HANDLE file);
bool FlushFileBuffers(HANDLE file);
bool GetFileSizeEx(HANDLE file, LONGLONG* fileSize);

struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes = 0;
  FILETIME ftCreationTime{};
  FILETIME ftLastAccessTime{};
  FILETIME ftLastWriteTime{};
  DWORD dwVolumeSerialNumber = 0;
  DWORD nFileSizeHigh = 0;
  DWORD nFileSizeLow = 0;
  DWORD nNumberOfLinks = 0;
  DWORD nFileIndexHigh = 0;
  DWORD nFileIndexLow = 0;
};
bool GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info);

// Null pointers leave a time as it is. The creation time is the host's birth time where it keeps
// one, else its change time; the host cannot set it, so SetFileTime leaves it as it is.
bool GetFileTime(HANDLE file, FILETIME* creationTime, FILETIME* lastAccessTime, FILETIME* lastWriteTime);
bool SetFileTime(HANDLE file, const FILETIME* creationTime, const FILETIME* lastAccessTime,
                 const FILETIME* lastWriteTime);

// ---- Listing folders ----

struct WIN32_FIND_DATA {
  DWORD dwFileAttributes = 0;
  FILETIME ftCreationTime{};
  FILETIME ftLastAccessTime{};
  FILETIME ftLastWriteTime{};
  DWORD nFileSizeHigh = 0;
  DWORD nFileSizeLow = 0;
  DWORD dwReserved0 = 0;  // the reparse tag of a reparse point
  DWORD dwReserved1 = 0;
  std::string cFileName;           // UTF-8
  std::string cAlternateFileName;  // the 8.3 name where the volume keeps one
};

// The same record with Windows' fixed layout, where the bytes are the interface (records handed
// across a C boundary): names are terminated UTF-16.
constexpr std::size_t MAX_PATH = 260;
struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  char16_t cFileName[MAX_PATH];
  char16_t cAlternateFileName[14];
};

enum FINDEX_INFO_LEVELS { FindExInfoStandard = 0, FindExInfoBasic = 1 };
enum FINDEX_SEARCH_OPS { FindExSearchNameMatch = 0, FindExSearchLimitToDirectories = 1 };
constexpr DWORD FIND_FIRST_EX_CASE_SENSITIVE = 0x1;
constexpr DWORD FIND_FIRST_EX_LARGE_FETCH = 0x2;

// `fileName` is a folder followed by a pattern with Windows' wildcards (`*`, `?`, `*.*`).
// Nothing found: ERROR_FILE_NOT_FOUND; a missing folder: ERROR_PATH_NOT_FOUND. A folder's
// listing includes "." and ".." except at a drive's root, as Windows gives it.
HANDLE FindFirstFile(std::string_view fileName, WIN32_FIND_DATA* findFileData);
HANDLE FindFirstFileEx(std::string_view fileName, FINDEX_INFO_LEVELS infoLevel, WIN32_FIND_DATA* findFileData,
                       FINDEX_SEARCH_OPS searchOp, DWORD additionalFlags);
bool FindNextFile(HANDLE findFile, WIN32_FIND_DATA* findFileData);  // ERROR_NO_MORE_FILES at the end
bool FindClose(HANDLE findFile);

// ---- Attributes by name ----

DWORD GetFileAttributes(std::string_view fileName);  // INVALID_FILE_ATTRIBUTES on failure

enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard = 0 };
struct WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes = 0;
  FILETIME ftCreationTime{};
  FILETIME ftLastAccessTime{};
  FILETIME ftLastWriteTime{};
  DWORD nFileSizeHigh = 0;
  DWORD nFileSizeLow = 0;
};
bool GetFileAttributesEx(std::string_view fileName, GET_FILEEX_INFO_LEVELS infoLevel,
                         WIN32_FILE_ATTRIBUTE_DATA* fileInformation);

// Read-only, hidden, system, archive, normal, temporary and not-content-indexed are kept;
// others are ignored, as Windows ignores them here.
bool SetFileAttributes(std::string_view fileName, DWORD fileAttributes);

// ---- Folders, deletes, copies and moves ----

bool CreateDirectory(std::string_view pathName);  // security attributes: the default
bool RemoveDirectory(std::string_view pathName);  // ERROR_DIR_NOT_EMPTY when not empty
bool DeleteFile(std::string_view fileName);       // a read-only file: ERROR_ACCESS_DENIED

// The copy is made under a temporary name beside the new name and renamed onto it when whole:
// a failure or a cancel leaves the new name as it was. A copy that replaces a file is flushed
// first, so after a crash that file reads its old content or the whole copy; a copy to a new
// name is not flushed, and a crash may leave that name short. A crash may leave the temporary
// file behind.
bool CopyFile(std::string_view existingFileName, std::string_view newFileName, bool failIfExists);

// CopyFileEx's progress routine: called after each chunk; returning PROGRESS_CANCEL stops the
// copy with ERROR_REQUEST_ABORTED and leaves the new name as it was.
constexpr DWORD PROGRESS_CONTINUE = 0;
constexpr DWORD PROGRESS_CANCEL = 1;
constexpr DWORD PROGRESS_STOP = 2;
constexpr DWORD PROGRESS_QUIET = 3;
constexpr DWORD COPY_FILE_FAIL_IF_EXISTS = 0x1;
using LPPROGRESS_ROUTINE = DWORD (*)(LONGLONG totalFileSize, LONGLONG totalBytesTransferred, void* data);
bool CopyFileEx(std::string_view existingFileName, std::string_view newFileName, LPPROGRESS_ROUTINE progressRoutine,
                void* data, bool* cancel, DWORD copyFlags);

constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2;
constexpr DWORD MOVEFILE_DELAY_UNTIL_REBOOT = 0x4;
constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;

// MOVEFILE_DELAY_UNTIL_REBOOT records the move (an empty new name: a delete) in the value
// PendingFileRenameOperations of HKLM\SYSTEM\CurrentControlSet\Control\Session Manager, as
// Windows does; only an administrator may. The machine's restart carries the moves out.
// A move to another file system (MOVEFILE_COPY_ALLOWED) copies as CopyFile does, flushed, and
// deletes the source only then: after a crash the file is whole at one name or both.
// MOVEFILE_WRITE_THROUGH returns only once the move itself is on the disk.
bool MoveFileEx(std::string_view existingFileName, std::string_view newFileName, DWORD flags);

// ---- Names ----

DWORD GetTempPath(std::string& buffer);  // length of the path, 0 on failure
// Makes "<prefix up to 3 chars><hex>.tmp" in `pathName`; `unique` 0 creates a new empty file.
UINT GetTempFileName(std::string_view pathName, std::string_view prefixString, UINT unique, std::string& tempFileName);
DWORD GetLongPathName(std::string_view shortPath, std::string& longPath);
DWORD GetFullPathName(std::string_view fileName, std::string& fullPath, std::string* filePart = nullptr);

// %NAME% replaced from the caller's environment; a 32-bit program on a 64-bit machine sees
// the 32-bit values (%ProgramFiles% is "Program Files (x86)"). Unknown names stay as written.
DWORD ExpandEnvironmentStrings(std::string_view source, std::string& destination);

// ---- Initialisation (ini) files ----

// Lists (section names, key names, a section's lines) come as Windows fills a buffer of `size`
// UTF-16 characters: each entry with its zero, in file order, and one more zero closing the list;
// `returnedString` holds those bytes in UTF-8, zeros included. The result is the characters
// copied without the closing zero. When the buffer is too small, the last entry that fits is cut,
// two zeros follow it, and the result is size - 2.

// A key's value as Windows gives it: trimmed, without one pair of enclosing double or single
// quotes; names compare case-insensitively. A missing file, section or key gives the default
// (null: empty) without its trailing blanks, and ERROR_FILE_NOT_FOUND. A value longer than the
// buffer is cut to size - 1 characters and the result is size - 1. A null `keyName` lists the
// section's key names and a null `appName` the file's section names, as lists (above).
// `returnedString` never holds half of a UTF-16 surrogate pair: a cut through one drops it.
DWORD GetPrivateProfileString(std::optional<std::string_view> appName, std::optional<std::string_view> keyName,
                              std::optional<std::string_view> defaultValue, std::string& returnedString, DWORD size,
                              std::string_view fileName);
// A null `string` deletes the key; a null `keyName` deletes the section. The file is replaced
// atomically (the old text or the whole new one survives a crash) and keeps every other line
// byte for byte. A name or value that would change the file's structure (a line break, "]" in a
// section name, "=" or "[" in a key) is refused with ERROR_INVALID_PARAMETER.
bool WritePrivateProfileString(std::string_view appName, const std::string* keyName, const std::string* string,
                               std::string_view fileName);
// The file's section names, each once, in file order, as a list (above); a missing file gives an
// empty list and 0.
DWORD GetPrivateProfileSectionNames(std::string& returnBuffer, DWORD size, std::string_view fileName);
// A section's lines as a list (above): each "key=value" (and any other line of the section but
// blank ones). A missing file or section gives an empty list, 0 and ERROR_FILE_NOT_FOUND.
DWORD GetPrivateProfileSection(std::string_view appName, std::string& returnedString, DWORD size,
                               std::string_view fileName);

// ---- Sizes ----

constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;
// The bytes a file takes on its volume: its size, or for a sparse or compressed file the bytes
// allocated to it (a host file with holes counts as sparse). The low part is returned and the high
// part stored in `fileSizeHigh` (when not null). Failure: INVALID_FILE_SIZE with the last error
// set; a success whose low part is INVALID_FILE_SIZE sets the last error to NO_ERROR.
DWORD GetCompressedFileSize(std::string_view fileName, DWORD* fileSizeHigh);

// ---- The process's error mode ----

// Whether the system shows its own box for a critical error (a drive not ready, say). The
// machine never shows one; the mode is kept per process for callers that set and restore it.
constexpr UINT SEM_FAILCRITICALERRORS = 0x0001;
constexpr UINT SEM_NOGPFAULTERRORBOX = 0x0002;
constexpr UINT SEM_NOOPENFILEERRORBOX = 0x8000;
UINT SetErrorMode(UINT mode);  // returns the mode before
UINT GetErrorMode();

// ---- Security and encryption ----

// The descriptor kept with a file or folder: in its extended attribute user.NTSD (the machine's
// own record: "ZNSD", a version, the length and the self-relative bytes; on a file system
// without user attributes the same record in a sidecar only the machine's owner writes), or, for a file
// without one, one made from the host's owner and mode (owner, SYSTEM full control, the owner's
// mode bits for the owner, the others' bits for Everyone). A descriptor narrows what the host
// allows, never widens it: nothing here changes a host mode or owner. Reading the DACL, owner or
// group needs READ_CONTROL from the file's DACL; the SACL needs SeSecurityPrivilege enabled
// (1314). Writing needs the host's ownership (the file's owner or root) and WRITE_DAC or
// WRITE_OWNER from the DACL; an owner other than the caller's own SID needs root (1307); a
// file system without user attributes takes a set only from the machine's owner (else 5); an
// image volume 19. A damaged
// record reads as ERROR_INVALID_SECURITY_DESCR and is replaced whole by the next write.
bool GetFileSecurity(std::string_view fileName, SECURITY_INFORMATION requestedInformation,
                     std::vector<BYTE>* securityDescriptor);
bool SetFileSecurity(std::string_view fileName, SECURITY_INFORMATION securityInformation,
                     std::span<const BYTE> securityDescriptor);

// No volume of the machine offers encryption: EncryptFile and DecryptFile fail with
// ERROR_VOLUME_NOT_SUPPORT_EFS, and FileEncryptionStatus reports FILE_SYSTEM_NOT_SUPPORT for
// every file that exists.
constexpr DWORD FILE_ENCRYPTABLE = 0;
constexpr DWORD FILE_IS_ENCRYPTED = 1;
constexpr DWORD FILE_SYSTEM_ATTR = 2;
constexpr DWORD FILE_ROOT_DIR = 3;
constexpr DWORD FILE_SYSTEM_DIR = 4;
constexpr DWORD FILE_UNKNOWN = 5;
constexpr DWORD FILE_SYSTEM_NOT_SUPPORT = 6;
constexpr DWORD FILE_USER_DISALLOWED = 7;
constexpr DWORD FILE_READ_ONLY = 8;
constexpr DWORD FILE_DIR_DISALLOWED = 9;
bool EncryptFile(std::string_view fileName);
bool DecryptFile(std::string_view fileName, DWORD reserved);
bool FileEncryptionStatus(std::string_view fileName, DWORD* status);

}  // namespace win
