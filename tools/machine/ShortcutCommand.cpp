// zelvo-machine shortcut: what the machine's shortcut reader reads from a .lnk or .pif file, and
// the target and command line the shell resolves from it.
#include <cstdio>
#include <fstream>
#include <iterator>

#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/shell/ShellLink.h"
#include "tools/machine/Commands.h"

namespace zelvo::machinetool {

namespace {

void Line(const char* name, const std::string& value) { std::printf("%-22s %s\n", name, value.c_str()); }

void Line(const char* name, const std::optional<std::string>& value) {
  if (value) Line(name, *value);
}

const char* DriveTypeName(std::uint32_t type) {
  static const char* const kNames[] = {"unknown", "no root folder", "removable", "fixed", "remote", "CD-ROM", "RAM disk"};
  return type < 7 ? kNames[type] : "unknown";
}

// The reader's own sentence says what is wrong with the file.
int Refused(const std::string& path, const std::string& why) {
  std::fprintf(stderr, "zelvo-machine: %s: %s\n", path.c_str(), why.c_str());
  return kFailed;
}

std::optional<std::string> Expand(std::string_view text) {
  std::string out;
  if (win::ExpandEnvironmentStrings(text, out) == 0 || out.find('%') != std::string::npos) return std::nullopt;
  return out;
}

}  // namespace

int ShortcutCommand(const Args& args) {
  if (args.size() != 1) return UsageError("shortcut takes one Windows path of a .lnk or .pif file");
  if (win::DWORD e = win::machine::Ensure()) return Failed("cannot create the machine", e);
  const std::string& path = args[0];
  auto host = win::HostPathFromWinPath(path);
  if (!host) return Failed(path, win::GetLastError() ? win::GetLastError() : win::ERROR_PATH_NOT_FOUND);
  std::ifstream in(*host, std::ios::binary);
  if (!in) return Failed(path, win::ERROR_FILE_NOT_FOUND);
  // A shortcut is small; anything past a megabyte is not one.
  std::vector<std::uint8_t> bytes;
  bytes.reserve(4096);
  for (std::istreambuf_iterator<char> it(in), end; it != end && bytes.size() <= (1u << 20); ++it)
    bytes.push_back(static_cast<std::uint8_t>(*it));
  const std::string folder = path.substr(0, path.find_last_of('\\') == std::string::npos ? 0 : path.find_last_of('\\'));

  if (win::StartsWithNoCase(path.substr(path.size() >= 4 ? path.size() - 4 : 0), ".pif")) {
    const win::PifRead pif = win::ReadPif(bytes.data(), bytes.size());
    if (!pif.pif) return Refused(path, pif.error);
    Line("Title:", pif.pif->title);
    Line("Program:", pif.pif->program);
    Line("Working folder:", pif.pif->workingDirectory);
    Line("Parameters:", pif.pif->arguments);
    Line("Target:", pif.pif->program);
    Line("Command line:", win::ShellLinkCommandLine(pif.pif->program, pif.pif->arguments));
    return 0;
  }
  const win::ShellLinkRead read = win::ReadShellLink(bytes.data(), bytes.size());
  if (!read.isShellLink) return Refused(path, read.error);
  const win::ShellLink& l = read.link;
  Line("Description:", l.description);
  Line("Item-ID list:", l.idListPath);
  if (l.driveType) Line("Drive type:", std::string(DriveTypeName(*l.driveType)));
  if (l.driveType) Line("Volume label:", l.volumeLabel);
  Line("Local path:", l.localPath);
  Line("Network path:", l.networkPath);
  Line("Mapped drive:", l.deviceName);
  Line("Relative path:", l.relativePath);
  Line("Working folder:", l.workingDirectory);
  Line("Arguments:", l.arguments);
  Line("Icon location:", l.iconLocation);
  Line("Environment target:", l.environmentTarget);
  Line("Icon environment:", l.iconEnvironment);
  Line("Installer descriptor:", l.installerId);
  const auto target = win::ShellLinkPath(l, folder, Expand);
  Line("Target:", target.value_or("(none)"));
  if (target) Line("Command line:", win::ShellLinkCommandLine(*target, l.arguments.value_or("")));
  if (!read.error.empty()) {
    std::fprintf(stderr, "zelvo-machine: %s: read up to a damaged part: %s\n", path.c_str(), read.error.c_str());
    return kFailed;
  }
  return 0;
}

}  // namespace zelvo::machinetool
