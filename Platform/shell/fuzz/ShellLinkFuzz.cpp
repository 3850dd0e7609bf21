// Fuzz target for the shortcut readers (built with clang's -fsanitize=fuzzer when available; the
// tests also run it over cuts and mutations of every shape the writer makes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Platform/shell/ShellLink.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const win::ShellLinkRead read = win::ReadShellLink(data, size);
  // A file the reader takes as a link holds at least its header; a refused one says why.
  if (read.isShellLink && size < 0x4C) std::abort();
  if (!read.isShellLink && read.error.empty()) std::abort();
  auto path = win::ShellLinkPath(read.link, "C:\\Links", [](std::string_view p) {
    return std::optional<std::string>(std::string(p));
  });
  if (path) (void)win::ShellLinkCommandLine(*path, read.link.arguments.value_or(""));
  auto result = win::ReadShellLinkTarget(data, size, "C:\\Links");
  if (!result.target && result.error.empty()) std::abort();
  const win::PifRead pif = win::ReadPif(data, size);
  if (!pif.pif && pif.error.empty()) std::abort();
  return 0;
}
