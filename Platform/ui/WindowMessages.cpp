// Shared logic: window messages routed to created windows (WindowEndpoints.cpp) or to the handler
// of the program that knows the handle, the record of posted messages, and message numbers.
#include "Platform/ui/WindowMessages.h"

#include <map>
#include <mutex>
#include <string>

#include "Platform/core/MachineFolder.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/ui/WindowEndpoints.h"

namespace win {

namespace {

std::mutex g_lock;
WindowMessageHandler g_handler;
// Numbers by machine folder and upper-case name: those claimed on the machine, and those of a
// process that could not reach its machine's table.
std::map<std::string, std::map<std::string, UINT>> g_claimed;
std::map<std::string, UINT> g_local;
std::vector<PostedMessage> g_posted;

constexpr UINT kFirstRegisteredMessage = 0xC000;
constexpr UINT kLastRegisteredMessage = 0xFFFF;

WindowMessageHandler Handler() {
  std::lock_guard guard(g_lock);
  return g_handler;
}

}  // namespace

WindowMessageHandler SetWindowMessageHandler(WindowMessageHandler handler) {
  std::lock_guard guard(g_lock);
  std::swap(g_handler, handler);
  return handler;
}

LRESULT SendMessageTimeout(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeout,
                           DWORD_PTR* result) {
  LRESULT answer = 0;
  DWORD const rc = windows::SendToWindow(window, message, wParam, lParam, flags, timeout, answer);
  if (rc != ERROR_SUCCESS) {
    SetLastError(rc);
    return 0;
  }
  if (result) *result = DWORD_PTR(answer);
  return 1;
}

LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (windows::IsCreatedWindow(window)) {
    LRESULT answer = 0;
    DWORD const rc = windows::SendToWindow(window, message, wParam, lParam, SMTO_NORMAL, std::nullopt, answer);
    if (rc != ERROR_SUCCESS) SetLastError(rc);
    return answer;
  }
  WindowMessageHandler const handler = Handler();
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
  const std::string key = UpcaseName(name);
  const std::string machine = machine::Folder().string();
  {
    std::lock_guard guard(g_lock);
    auto& claimed = g_claimed[machine];
    if (auto it = claimed.find(key); it != claimed.end()) return it->second;
  }
  bool full = false;
  if (std::optional<UINT> number = windows::ClaimMessageNumber(key, full)) {
    std::lock_guard guard(g_lock);
    g_claimed[machine][key] = *number;
    return *number;
  }
  if (full) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  std::lock_guard guard(g_lock);
  if (auto it = g_local.find(key); it != g_local.end()) return it->second;
  const UINT next = kFirstRegisteredMessage + static_cast<UINT>(g_local.size());
  if (next > kLastRegisteredMessage) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  g_local.emplace(key, next);
  return next;
}

bool PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  {
    std::lock_guard guard(g_lock);
    g_posted.push_back({window, message, wParam, lParam});
  }
  WindowMessageHandler const handler = Handler();
  if (window == HWND_BROADCAST) {
    if (handler) handler(window, message, wParam, lParam);
    windows::BroadcastToWindows(message, wParam, lParam);
    return true;
  }
  if (windows::IsCreatedWindow(window)) {
    DWORD const rc = windows::PostToWindow(window, windows::RequestKind::Post, message, wParam, lParam);
    if (rc != ERROR_SUCCESS) SetLastError(rc);
    return rc == ERROR_SUCCESS;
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
