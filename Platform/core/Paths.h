#pragma once
// Windows paths and their mapping to host paths through the machine's drive table.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/WinTypes.h"

namespace win {

enum class PathKind {
  Relative,         // foo\bar
  DriveRelative,    // C:foo
  DriveAbsolute,    // C:\foo
  Rooted,           // \foo (the current drive's root)
  Unc,              // \\server\share\foo
  LocalDevice,      // \\.\C: , \\.\pipe\name , \\.\PhysicalDrive0
  RootLocalDevice,  // \\?\C:\foo and \\?\Volume{...}\x (long-path and volume names)
};

PathKind GetPathKind(std::string_view path);

// Drive letter of a drive path ('C'), or 0.
char PathDriveLetter(std::string_view path);

// Joins with one backslash, folds '/' to '\', collapses repeated separators and resolves '.'
// and '..' without ever climbing above the path's root. `\\?\` paths are kept literally, as
// Windows does. Returns an empty string for a path with no usable root when `requireRoot`.
std::string NormalizeWinPath(std::string_view path);

// Strips a `\\?\` prefix from a drive path (`\\?\C:\x` -> `C:\x`, `\\?\UNC\s\x` -> `\\s\x`).
std::string StripLongPathPrefix(std::string_view path);

// The drive table: which host folder serves a drive letter.
struct DriveMapping {
  char letter = 'C';
  std::filesystem::path hostRoot;
  DWORD driveType = 3;  // DRIVE_FIXED
};

// C: is the machine folder's drive_c; Z: is the host's root, so every host path has a name.
// Further drives come from `drives.tsv` in the machine folder (letter, type, host folder).
std::vector<DriveMapping> GetDriveTable();
// One path conversion looks at the drive table once: while a scope lives on a thread, the drive
// table calls of that thread use the table as it was at the first of them (a scope whose calls
// never need the table never reads it). Keep a scope to one conversion; it sees no change made
// to the table while it lives.
class DriveTableScope {
 public:
  DriveTableScope();
  ~DriveTableScope();
  DriveTableScope(const DriveTableScope&) = delete;
  DriveTableScope& operator=(const DriveTableScope&) = delete;

 private:
  bool outermost_;
};
// The drive table of the machine in `machineFolder` (another computer of the network).
std::vector<DriveMapping> GetDriveTableOf(const std::filesystem::path& machineFolder);

// The short (8.3) name Windows gives a long name, with `index` as its "~n" tail: "Program Files"
// and 1 give "PROGRA~1", "My letter.docx" and 2 give "MYLETT~2.DOC". A name that is a valid 8.3
// name already is its own short name, upper-cased, whatever the index. The machine's files keep
// no short names of their own: a folder's names that share a short name's stem and extension
// take ~1, ~2 ... in name order, as Windows numbers names made in that order.
std::string ShortNameOf(std::string_view longName, int index = 1);
// Whether a path component has the shape of a generated short name ("PROGRA~1", "QUILLP~2.EXE").
bool LooksLikeShortName(std::string_view component);

// Maps an absolute Windows drive path (or `\\?\` drive path) to a host path. Each existing
// component is matched case-insensitively, as Windows names are, and a component not there as
// written that has a short name's shape is matched as the short name of a long one. Fails with
// ERROR_PATH_NOT_FOUND for relative or UNC paths and ERROR_INVALID_DRIVE for an unknown drive.
std::optional<std::filesystem::path> HostPathFromWinPath(std::string_view winPath);

// The host path of `relative` (a "\\"-separated Windows path) below the host folder `root`, each
// existing component matched case-insensitively. Null for a "." or ".." component, which could
// leave the root.
std::optional<std::filesystem::path> HostPathBelow(const std::filesystem::path& root, std::string_view relative);

// Maps a host path to a Windows drive path through the longest matching drive root; a path
// outside every drive maps through Z:.
std::string WinPathFromHostPath(const std::filesystem::path& hostPath);

}  // namespace win
