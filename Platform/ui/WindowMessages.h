#pragma once
// Window messages. The machine keeps no windows of its own: a program that has windows (the
// suite's Qt programs) installs the handler that delivers a message to one of them. Without a
// handler, or for a window the handler does not know, SendMessage answers 0 and sets
// ERROR_INVALID_WINDOW_HANDLE, as Windows does for a handle that names no window.
#include <cstdint>
#include <functional>
#include <optional>

#include "Platform/core/WinTypes.h"
#include "Platform/ui/MessageBox.h"

namespace win {

using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

// The window's answer, or nullopt when the handler knows no such window.
using WindowMessageHandler = std::function<std::optional<LRESULT>(HWND window, UINT message, WPARAM, LPARAM)>;

// Installs the process's handler (an empty one removes it) and returns the one before.
WindowMessageHandler SetWindowMessageHandler(WindowMessageHandler handler);

LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace win
