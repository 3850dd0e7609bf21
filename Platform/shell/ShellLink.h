#pragma once
// Shell link (.lnk) and program information (.pif) files: the machine's one reader of shortcuts,
// for every program that follows one (the statistics service's Start-menu walk, the shell's
// LoadShortCut, the shortcut cleaner), and the one writer the machine's set-up and the tests make
// them with.
//
// `ReadShellLink` reads every part a shortcut holds: the header (attributes, times, size, icon
// index, show command, hot key), the item-ID list (each item's name, with a file item's long name
// from its extension block), the link info (drive type, serial number, volume label, local path,
// network path and device), the strings (description, relative path, working folder, arguments,
// icon location) and the extra data blocks (environment-variable target, icon environment path,
// installer descriptor). Every length and offset is checked against the bytes at hand; a damaged
// part ends the reading with a sentence saying which part, and what was read before it stays.
//
// ANSI strings are read in the code page Windows wrote them in, the machine's (Windows-1252).
//
// `ShellLinkPath` is the target as IShellLink::GetPath gives it: the environment-variable target
// expanded when the link says it has one, else the link info's local path (base plus common
// suffix, Unicode forms preferred: a path the link info holds in ANSI alone gives way to the
// item-ID list's when that names the same file), else its network path (through the mapped device when it names
// one), else the item-ID list's path, else the relative path taken from the shortcut's own folder.
// `ShellLinkCommandLine` is that target as a command line: quoted, then the arguments.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace win {

// Link flags of the header.
constexpr std::uint32_t SLDF_HAS_ID_LIST = 0x00000001;
constexpr std::uint32_t SLDF_HAS_LINK_INFO = 0x00000002;
constexpr std::uint32_t SLDF_HAS_NAME = 0x00000004;
constexpr std::uint32_t SLDF_HAS_RELPATH = 0x00000008;
constexpr std::uint32_t SLDF_HAS_WORKINGDIR = 0x00000010;
constexpr std::uint32_t SLDF_HAS_ARGS = 0x00000020;
constexpr std::uint32_t SLDF_HAS_ICONLOCATION = 0x00000040;
constexpr std::uint32_t SLDF_UNICODE = 0x00000080;
constexpr std::uint32_t SLDF_FORCE_NO_LINKINFO = 0x00000100;
constexpr std::uint32_t SLDF_HAS_EXP_SZ = 0x00000200;
constexpr std::uint32_t SLDF_HAS_DARWINID = 0x00001000;
constexpr std::uint32_t SLDF_RUNAS_USER = 0x00002000;
constexpr std::uint32_t SLDF_HAS_EXP_ICON_SZ = 0x00004000;

// Extra data block signatures the reader takes values from.
constexpr std::uint32_t EXP_SZ_LINK_SIG = 0xA0000001;
constexpr std::uint32_t EXP_DARWIN_ID_SIG = 0xA0000006;
constexpr std::uint32_t EXP_SZ_ICON_SIG = 0xA0000007;

// Everything a shortcut file holds that a program asks about. For the writer, a part is written
// when its field is set; `flags` adds flags of its own (the part flags follow the fields).
struct ShellLink {
  std::uint32_t flags = 0;
  std::uint32_t fileAttributes = 0x20;  // FILE_ATTRIBUTE_ARCHIVE
  std::uint64_t creationTime = 0, accessTime = 0, writeTime = 0;  // FILETIMEs of the target
  std::uint32_t fileSize = 0;
  std::int32_t iconIndex = 0;
  std::uint32_t showCommand = 1;  // SW_SHOWNORMAL
  std::uint16_t hotKey = 0;

  // Item-ID list: a path under My Computer ("C:\Program Files\Tool\tool.exe"), each file item
  // with its long name; `idListNames` are the items' own names as read ("My Computer" for the
  // root, the volume "C:\", then the long names).
  std::optional<std::string> idListPath;
  std::vector<std::string> idListNames;

  // Link info.
  std::optional<std::uint32_t> driveType;  // DRIVE_FIXED and the others, with a local path
  std::uint32_t driveSerial = 0;
  std::string volumeLabel;
  std::optional<std::string> localPath;    // base path and common suffix joined
  bool localPathIsAnsi = false;            // read from the link info's ANSI strings (the reader sets it)
  std::optional<std::string> networkShare;  // the share ("\\srv\share")
  std::optional<std::string> networkPath;   // the share and the common suffix joined ("\\srv\share\x")
  std::optional<std::string> deviceName;   // the drive the share is mapped to ("N:")

  // Strings.
  std::optional<std::string> description, relativePath, workingDirectory, arguments, iconLocation;

  // Extra data blocks.
  std::optional<std::string> environmentTarget;  // with unexpanded variables ("%ProgramFiles%\x")
  std::optional<std::string> iconEnvironment;
  std::optional<std::string> installerId;  // the descriptor of an advertised (installer) shortcut

  bool IsAdvertised() const { return (flags & SLDF_HAS_DARWINID) != 0 && installerId.has_value(); }
};

struct ShellLinkRead {
  ShellLink link;
  std::string error;         // why the reading stopped; empty when the whole file was read
  bool isShellLink = false;  // the header is a shell link's
};

ShellLinkRead ReadShellLink(const std::uint8_t* data, std::size_t size);

// Expands %NAME% variables of a path (the caller's environment); a link whose environment target
// cannot be expanded falls back to its other parts.
using PathExpander = std::function<std::optional<std::string>(std::string_view)>;

// The target as IShellLink::GetPath resolves it; `linkFolder` is the Windows folder the shortcut
// lies in (for a relative target).
std::optional<std::string> ShellLinkPath(const ShellLink& link, std::string_view linkFolder = {},
                                         const PathExpander& expand = {});

// A target and arguments as one command line: the target in quotation marks, then a space and the
// arguments when there are any ("\"C:\Tools\app.exe\" /open \"C:\a b.txt\"").
std::string ShellLinkCommandLine(std::string_view target, std::string_view arguments);

struct ShellLinkResult {
  std::optional<std::string> target;  // a Windows path, UTF-8
  std::string error;                  // why there is none
  std::optional<std::string> description;  // the shortcut's comment (its name string), when it has one
  bool isShellLink = false;                // the header is a shell link's
};

// The target (as `ShellLinkPath` without expansion) and the description, for callers that need
// no more. A target read before a damaged part stands.
ShellLinkResult ReadShellLinkTarget(const std::uint8_t* data, std::size_t size, std::string_view linkFolder = {});

// How the writer lays a shortcut out.
struct ShellLinkShape {
  bool unicode = true;          // strings in UTF-16 (else ANSI, non-ASCII as '?')
  bool unicodeLinkInfo = true;  // link info with the Unicode path offsets (else its oldest form)
};

// Bytes of a shortcut holding every set field of `link`.
std::vector<std::uint8_t> MakeShellLink(const ShellLink& link, const ShellLinkShape& shape = {});

// Bytes of a minimal valid shortcut to a local file (header plus link info), for set-up and tests.
std::vector<std::uint8_t> MakeShellLink(std::string_view targetPath);

// Program information files (.pif): a DOS program's shortcut. Its basic section names the
// program, its title, working folder and parameters; a "WINDOWS 386 3.0" section's parameters win.
struct PifFile {
  std::string title;
  std::string program;  // the target
  std::string workingDirectory;
  std::string arguments;
};

struct PifRead {
  std::optional<PifFile> pif;
  std::string error;
};

PifRead ReadPif(const std::uint8_t* data, std::size_t size);

// Bytes of a program information file with the basic and the 386 section.
std::vector<std::uint8_t> MakePif(const PifFile& pif);

}  // namespace win
