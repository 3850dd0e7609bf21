#pragma once
// Session and elevation helpers for programs built on the library.
#include <cstdint>
#include <string>

#include "Platform/core/WinTypes.h"

namespace winlayer {

using HWND = std::uintptr_t;
using LRESULT = std::intptr_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
constexpr win::DWORD BCM_SETSHIELD = 0x160C;

// The shapes of the system functions these helpers find by name.
using PSendMessage = LRESULT (*)(HWND, win::DWORD, WPARAM, LPARAM);
using PGetUserName = bool (*)(std::string*);
using PProcessIdToSessionId = bool (*)(win::DWORD, win::DWORD*);

LRESULT Button_SetElevationRequiredState(HWND button, bool required);
std::string GetWindowsUserName();
bool ProcessIdToSessionId(win::DWORD processId, win::DWORD* sessionId);
win::DWORD GetCurrentSessionId();

// Forgets the one-time lookup of ProcessIdToSessionId (tests only).
void ResetSessionLookupForTests();

}  // namespace winlayer
