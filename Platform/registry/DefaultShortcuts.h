#pragma once
// Shared logic: the shortcuts the Default profile starts with, made with the machine's shortcut
// writer when a machine is built, and the drives the machine names beside C:.
#include <filesystem>

#include "Platform/core/WinTypes.h"

namespace win::machine::detail {

// Writes the Default profile's shortcuts below `driveC` (the new machine's drive_c): working
// ones beside broken ones of every kind a cleaner meets (a target gone, targets on a removable
// and a network drive, an advertised installer shortcut, an environment-variable target, an
// argument file gone, a DOS program's .pif).
DWORD MakeDefaultShortcuts(const std::filesystem::path& driveC);

// Writes drives.tsv into the new machine folder `tmp`, naming the removable drive F: and the
// network drive N: with host folders inside `folder` (the machine's final place) that are not
// there: their media are away, as a stick or a share often is.
DWORD WriteDefaultDrives(const std::filesystem::path& tmp, const std::filesystem::path& folder);

}  // namespace win::machine::detail
