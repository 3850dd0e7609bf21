#pragma once
// Window messages, within a process and between the processes of one machine.
//
// Two kinds of window. A program creates windows of its own with CreateWindowHandle: each is an
// AF_UNIX endpoint of this process in the machine's `run/windows/` folder, so any process of the
// machine reaches it by its handle. Its procedure runs on the thread that serves this process's
// windows (ServeWindowMessages; the Qt programs serve them from their event loop, see
// Units/ZVWindowBridge.h), which must be the thread that created it; a message sent from that very
// thread calls the procedure at once. A handle dies with its process: once the process ends,
// IsWindow is false and every call to it fails with ERROR_INVALID_WINDOW_HANDLE.
//
// Besides, a process may install one handler (SetWindowMessageHandler) that answers for handles it
// knows itself; a handle that is no created window goes to it. Without a handler, or for a window
// the handler does not know, SendMessage answers 0 and sets ERROR_INVALID_WINDOW_HANDLE, as
// Windows does for a handle that names no window.
//
// The line between accounts: a window takes messages (posted, sent, broadcast, a foreground
// request) from processes of its own account and from elevated ones (root) only; anything else is
// dropped by the receiver, checked by the peer's credentials, and a sender waiting for an answer
// gets 0 with ERROR_ACCESS_DENIED.
//
// A handle is the process id shifted left by 10 with the window's number (1 to 1023) in the low
// bits, so it fits the 32 bits that stored handles keep; numbers go round, so a destroyed
// window's handle is not given out again soon.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/WinTypes.h"
#include "Platform/ui/MessageBox.h"

namespace win {

using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using DWORD_PTR = std::uintptr_t;

// The window's answer, or nullopt when the handler knows no such window.
using WindowMessageHandler = std::function<std::optional<LRESULT>(HWND window, UINT message, WPARAM, LPARAM)>;

// Installs the process's handler (an empty one removes it) and returns the one before.
WindowMessageHandler SetWindowMessageHandler(WindowMessageHandler handler);

// A created window's procedure, and what brings the window to the front when another process
// asks (SetForegroundWindow).
using WindowProc = std::function<LRESULT(HWND window, UINT message, WPARAM, LPARAM)>;
using WindowRaise = std::function<void()>;

// Creates a window of this process owned by the calling thread, with a class name and a title
// that every process of the machine can find it by (FindWindow). nullptr with the host's error
// when the machine's window folder cannot be used, ERROR_NOT_ENOUGH_MEMORY when the process has
// 1023 windows, ERROR_INVALID_PARAMETER for a name over 1024 bytes.
HWND CreateWindowHandle(WindowProc proc, WindowRaise raise = {}, std::string_view className = {},
                        std::string_view windowName = {});
// Only the process's own windows; messages already waiting for it are dropped.
bool DestroyWindow(HWND window);

// The descriptor an event loop watches: readable while a message for this process's windows
// waits. -1 with the host's error when it cannot be made.
int WindowMessageWaitHandle();
// Serves what waits for this process's windows on the calling thread, waiting up to
// `milliseconds` for the first; returns how many messages and requests were served.
std::size_t ServeWindowMessages(DWORD milliseconds = 0);

// Calls `callback` for every live created window of the machine until it returns false; false
// when it was stopped so (the machine's windows are all top-level).
bool EnumWindows(const std::function<bool(HWND window)>& callback);

// True for a live created window of any process of the machine.
bool IsWindow(HWND window);

// A live created window of any process and account of the machine whose class name and title
// match (in any letter case; nullopt matches any), or null. The names are read from the file
// the window's own account wrote, bounded and checked to be that account's.
HWND FindWindow(std::optional<std::string_view> className, std::optional<std::string_view> windowName);
// The window's class name or title; their length, or 0 with ERROR_INVALID_WINDOW_HANDLE.
int GetClassName(HWND window, std::string& className);
int GetWindowText(HWND window, std::string& text);
// The thread that created the window (set in `processId` when not null), or 0 with
// ERROR_INVALID_WINDOW_HANDLE.
DWORD GetWindowThreadProcessId(HWND window, DWORD* processId);

// Waits for the answer without end, as Windows does.
LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

constexpr UINT SMTO_NORMAL = 0x0000;
constexpr UINT SMTO_BLOCK = 0x0001;
constexpr UINT SMTO_ABORTIFHUNG = 0x0002;
// Nonzero with the answer in `result` when the window answered within `timeout` ms; 0 with
// ERROR_TIMEOUT when it did not, ERROR_INVALID_WINDOW_HANDLE for no window, ERROR_ACCESS_DENIED
// when the window's process refused the sender. Without SMTO_BLOCK, a thread that serves windows
// keeps serving its own while it waits, so two processes sending to each other do not deadlock.
// A hung receiver is given up at the time-out (SMTO_ABORTIFHUNG changes nothing more), and one
// whose queue of connections is full fails at once with ERROR_TIMEOUT.
LRESULT SendMessageTimeout(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeout,
                           DWORD_PTR* result);

// Asks the window's process to bring it to the front and activate it (best effort: the process
// decides, as a forced foreground on Windows does). False for no window.
bool SetForegroundWindow(HWND window);

// Every top-level window.
inline HWND const HWND_BROADCAST = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0xFFFF));

// A message number (0xC000 to 0xFFFF) for a name, the same for that name in any letter case and
// in every process of the machine: the numbers are claimed in the machine's window folder, first
// come first served. 0 with ERROR_INVALID_PARAMETER for an empty name, ERROR_NOT_ENOUGH_MEMORY
// when the numbers run out. A process that cannot reach the folder numbers names for itself.
UINT RegisterWindowMessage(std::string_view name);

// Posted messages are recorded (tests read the record). A broadcast reaches the handler (before
// PostMessage returns) and is posted to every live created window of the machine that may take it
// (every window for root, the account's own for others); it succeeds. A message to one created
// window is queued for its process; to any other handle it goes through the handler (its answer
// is dropped), and a window the handler does not know gives false with ERROR_INVALID_WINDOW_HANDLE.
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
