#pragma once
// The device events the machine broadcasts (to windows and to services that asked for them).
#include "Platform/core/WinTypes.h"

namespace win {

constexpr DWORD DBT_DEVICEARRIVAL = 0x8000;
constexpr DWORD DBT_DEVICEREMOVECOMPLETE = 0x8004;

}  // namespace win
