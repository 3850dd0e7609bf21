// Shared logic: message boxes through the process's handler, logged when there is none.
#include "Platform/ui/MessageBox.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include "Platform/core/WinError.h"

namespace win {

namespace {

struct HandlerSlot {
  std::mutex lock;
  MessageBoxHandler handler;
};

HandlerSlot& Slot() {
  static HandlerSlot slot;
  return slot;
}

constexpr int kButtons[7][3] = {
    {IDOK, 0, 0},                          // MB_OK
    {IDOK, IDCANCEL, 0},                   // MB_OKCANCEL
    {IDABORT, IDRETRY, IDIGNORE},          // MB_ABORTRETRYIGNORE
    {IDYES, IDNO, IDCANCEL},               // MB_YESNOCANCEL
    {IDYES, IDNO, 0},                      // MB_YESNO
    {IDRETRY, IDCANCEL, 0},                // MB_RETRYCANCEL
    {IDCANCEL, IDTRYAGAIN, IDCONTINUE},    // MB_CANCELTRYCONTINUE
};

bool KnownSet(UINT type) { return (type & MB_TYPEMASK) <= MB_CANCELTRYCONTINUE; }

bool IsButtonOf(UINT type, int answer) {
  for (int i = 1; i <= 3; ++i)
    if (answer != 0 && MessageBoxButton(type, i) == answer) return true;
  return false;
}

}  // namespace

MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler) {
  HandlerSlot& s = Slot();
  std::lock_guard guard(s.lock);
  return std::exchange(s.handler, std::move(handler));
}

// One station per process, so its handle is a fixed value, never closed (as Windows' is not).
HWINSTA GetProcessWindowStation() {
  static char station;
  return reinterpret_cast<HWINSTA>(&station);
}

bool GetUserObjectInformation(HWINSTA object, int index, USEROBJECTFLAGS* flags) {
  if (object == nullptr || object != GetProcessWindowStation()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (index != UOI_FLAGS || !flags) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  HandlerSlot& s = Slot();
  std::lock_guard guard(s.lock);
  *flags = USEROBJECTFLAGS{};
  if (s.handler) flags->dwFlags = WSF_VISIBLE;
  return true;
}

int MessageBoxButton(UINT type, int number) {
  if (!KnownSet(type) || number < 1 || number > 3) return 0;
  return kButtons[type & MB_TYPEMASK][number - 1];
}

int MessageBoxDefaultAnswer(UINT type) {
  int number = static_cast<int>((type & MB_DEFMASK) >> 8) + 1;
  int answer = MessageBoxButton(type, number);
  return answer != 0 ? answer : MessageBoxButton(type, 1);
}

int MessageBox(HWND owner, const std::string& text, const std::string& caption, UINT type) {
  if (!KnownSet(type)) {
    SetLastError(ERROR_INVALID_MSGBOX_STYLE);
    return 0;
  }
  MessageBoxHandler handler;
  {
    HandlerSlot& s = Slot();
    std::lock_guard guard(s.lock);
    handler = s.handler;
  }
  if (!handler) {
    std::fprintf(stderr, "MessageBox [%s]: %s\n", caption.c_str(), text.c_str());
    return MessageBoxDefaultAnswer(type);
  }
  int answer = handler(owner, text, caption, type);
  if (IsButtonOf(type, answer)) return answer;
  return IsButtonOf(type, IDCANCEL) ? IDCANCEL : MessageBoxDefaultAnswer(type);
}

}  // namespace win
