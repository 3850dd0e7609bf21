#pragma once
// Window messages. The machine keeps no windows of its own: a program that has windows (the
// suite's Qt programs) installs the handler that delivers a message to one of them. Without a
// handler, or for a window the handler does not know, SendMessage answers 0 and sets
// ERROR_INVALID_WINDOW_HANDLE, as Windows does for a handle that names no window.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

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

// Every top-level window.
inline HWND const HWND_BROADCAST = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0xFFFF));

// A message number (0xC000 to 0xFFFF) for a name, the same for every call with that name in any
// letter case; 0 with ERROR_INVALID_PARAMETER for an empty name, ERROR_NOT_ENOUGH_MEMORY when
// the numbers run out. Numbers are this process's for now: windows of other processes are not
// reached yet, so no other process needs them.
UINT RegisterWindowMessage(std::string_view name);

// Posted messages are recorded (tests read the record). A broadcast reaches the windows of this
// process only, through the handler, and succeeds; a message to one window goes through the
// handler too (its answer is dropped), and a window the handler does not know gives false with
// ERROR_INVALID_WINDOW_HANDLE. The handler runs before PostMessage returns.
bool PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
struct PostedMessage {
  HWND window;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};
std::vector<PostedMessage> RecordedPostedMessages();
void ClearRecordedPostedMessages();

}  // namespace win
