// Shared logic: window messages delivered by the handler of the program that has the windows.
#include "Platform/ui/WindowMessages.h"

#include <mutex>

#include "Platform/core/WinError.h"

namespace win {

namespace {

std::mutex g_lock;
WindowMessageHandler g_handler;

}  // namespace

WindowMessageHandler SetWindowMessageHandler(WindowMessageHandler handler) {
  std::lock_guard guard(g_lock);
  std::swap(g_handler, handler);
  return handler;
}

LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  WindowMessageHandler handler;
  {
    std::lock_guard guard(g_lock);
    handler = g_handler;
  }
  // The handler runs unlocked: a window may send messages of its own while it answers.
  std::optional<LRESULT> answer = (handler && window) ? handler(window, message, wParam, lParam) : std::nullopt;
  if (!answer) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return *answer;
}

}  // namespace win
