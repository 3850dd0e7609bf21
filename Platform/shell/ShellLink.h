#pragma once
// Shell link (.lnk) files: the machine's one reader of shortcuts, for every program that follows
// one (the statistics service's Start-menu walk, the shell's LoadShortCut, the shortcut cleaner).
// Just enough to learn a shortcut's target path, as IShellLink::GetPath gives it, and its
// description, as IShellLink::GetDescription gives it. The target is
// read from the link-info block (local base path plus common path suffix, Unicode forms
// preferred); a link without one falls back to its relative path, taken from the shortcut's own
// folder. Every length and offset is checked against the bytes at hand.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace win {

struct ShellLinkResult {
  std::optional<std::string> target;  // a Windows path, UTF-8
  std::string error;                  // why there is none
  std::optional<std::string> description;  // the shortcut's comment (its name string), when it has one
  bool isShellLink = false;                // the header is a shell link's
};

// `linkFolder` is the Windows folder the shortcut lies in (for a relative target).
ShellLinkResult ReadShellLinkTarget(const std::uint8_t* data, std::size_t size, std::string_view linkFolder = {});

// Bytes of a minimal valid shortcut to a local file (header plus link info), for set-up and tests.
std::vector<std::uint8_t> MakeShellLink(std::string_view targetPath);

}  // namespace win
