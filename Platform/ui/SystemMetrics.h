#pragma once
// System metrics the system asks for. Only SM_TABLETPC is kept: whether the computer is a
// tablet PC. It is the machine's setting HKLM\SOFTWARE\Zelvo\Machine "TabletPC" (a DWORD, not 0
// meaning yes) when that is set, else whether the host's device manager (udev) knows a tablet or
// pen input device. Any other index gives 0.
#include <filesystem>
#include <optional>

#include "Platform/core/WinTypes.h"

namespace win {

constexpr int SM_TABLETPC = 86;

int GetSystemMetrics(int index);

// The machine's tablet setting (set-up and tests). Needs write access to HKLM.
DWORD SetTabletPCSetting(bool tablet);

// Tests: the folder of udev's device records (nullopt: the host's /run/udev/data).
void SetUdevDataFolderForTest(std::optional<std::filesystem::path> folder);

}  // namespace win
