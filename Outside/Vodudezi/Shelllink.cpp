#include "Outside/Vodudezi/Shelllink.h"

#include <cstdint>
#include <optional>

#include "Outside/Corekit/Zvhelper.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/shell/ShellLink.h"

namespace Shelllink {

namespace {

// Real shortcuts are a few kilobytes; a larger file is no shortcut worth reading.
constexpr std::size_t kMaxShortcutBytes = 64 * 1024;

bool HasExtension(const std::string& file, std::string_view ext) {
  return file.size() > ext.size() && win::NamesEqual(std::string_view(file).substr(file.size() - ext.size()), ext);
}

// A path of which some name has the shape of a short name ("PROGRA~1").
bool LooksShort(std::string_view path) {
  for (std::size_t i = path.find('~'); i != std::string_view::npos; i = path.find('~', i + 1))
    if (i + 1 < path.size() && path[i + 1] >= '0' && path[i + 1] <= '9') return true;
  return false;
}

std::optional<std::string> Expand(std::string_view text) {
  std::string expanded = Zvregistry::ZVExpandEnvStrings(std::string(text));
  if (expanded.find('%') != std::string::npos) return std::nullopt;
  return expanded;
}

}  // namespace

std::string GetShellLinkTarget(const std::string& linkFile, bool pathForm) {
  std::string bytes;
  if (Zvhelper::ReadWholeFile(linkFile, kMaxShortcutBytes, bytes) != 0) return {};
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (HasExtension(linkFile, ".pif")) {
    const win::PifRead pif = win::ReadPif(data, bytes.size());
    if (!pif.pif || pif.pif->program.empty()) return {};
    return pathForm ? pif.pif->program : win::ShellLinkCommandLine(pif.pif->program, pif.pif->arguments);
  }
  const win::ShellLinkRead read = win::ReadShellLink(data, bytes.size());
  if (!read.isShellLink) return {};
  const auto slash = linkFile.rfind('\\');
  const std::string folder = slash == std::string::npos ? std::string() : linkFile.substr(0, slash + 1);
  std::optional<std::string> target = win::ShellLinkPath(read.link, folder, Expand);
  if (!target || target->empty()) return {};
  if (LooksShort(*target) && read.link.idListPath && !read.link.idListPath->empty() &&
      Zvregistry::FileOrDirExists(*target, false) != 0)
    target = read.link.idListPath;
  // A relative target leaves "..\" steps in the path; GetPath gives it resolved.
  if (win::GetPathKind(*target) == win::PathKind::DriveAbsolute) target = win::NormalizeWinPath(*target);
  return pathForm ? *target : win::ShellLinkCommandLine(*target, read.link.arguments.value_or(""));
}

}  // namespace Shelllink
