// Shared logic: window messages delivered by the handler of the program that has the windows.
#include "Platform/ui/WindowMessages.h"

#include <map>
#include <mutex>
#include <string>

#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"

namespace win {

namespace {

std::mutex g_lock;
WindowMessageHandler g_handler;
std::map<std::string, UINT> g_registered;  // by upper-case name
std::vector<PostedMessage> g_posted;

constexpr UINT kFirstRegisteredMessage = 0xC000;
constexpr UINT kLastRegisteredMessage = 0xFFFF;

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

UINT RegisterWindowMessage(std::string_view name) {
  if (name.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard guard(g_lock);
  const std::string key = UpcaseName(name);
  if (auto it = g_registered.find(key); it != g_registered.end()) return it->second;
  const UINT next = kFirstRegisteredMessage + static_cast<UINT>(g_registered.size());
  if (next > kLastRegisteredMessage) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  g_registered.emplace(key, next);
  return next;
}

bool PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  WindowMessageHandler handler;
  {
    std::lock_guard guard(g_lock);
    g_posted.push_back({window, message, wParam, lParam});
    handler = g_handler;
  }
  if (window == HWND_BROADCAST) {
    if (handler) handler(window, message, wParam, lParam);
    return true;
  }
  if (!window || !handler || !handler(window, message, wParam, lParam)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  return true;
}

std::vector<PostedMessage> RecordedPostedMessages() {
  std::lock_guard guard(g_lock);
  return g_posted;
}

void ClearRecordedPostedMessages() {
  std::lock_guard guard(g_lock);
  g_posted.clear();
}

}  // namespace win
