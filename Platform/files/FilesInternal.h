#pragma once
// What the files area's sources share among themselves and with the machine's own tests; the
// system above the machine never includes it.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/core/WinTypes.h"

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
