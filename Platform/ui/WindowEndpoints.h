#pragma once
// Inside the ui area: the host side of created windows, which WindowMessages.cpp routes to.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ui/WindowMessages.h"

namespace win::windows {

// A handle: the process id (below 2^22, Linux's largest) above a 10-bit window number (1-1023).
constexpr unsigned kIndexBits = 10;
constexpr unsigned kMaxIndex = (1u << kIndexBits) - 1;
inline HWND MakeWindowHandle(DWORD pid, unsigned index) {
  return reinterpret_cast<HWND>((std::uintptr_t(pid) << kIndexBits) | index);
}

// What a sender asks of a window's process.
enum class RequestKind : std::uint32_t { Post = 1, Send = 2, Raise = 3 };

struct Request {
  RequestKind kind = RequestKind::Post;
  std::uint32_t index = 0;  // the window's number in its process
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};
constexpr std::size_t kRequestSize = 32;
std::vector<std::uint8_t> EncodeRequest(const Request& r);
// nullopt for anything but a whole, well-formed request.
std::optional<Request> ParseRequest(const std::uint8_t* data, std::size_t size);

// The longest class name or title a window keeps (Windows' own limits are 256 and 64 K
// characters; the machine's programs need far less).
constexpr std::size_t kMaxWindowText = 1024;

// The class name and title of a live created window, as its process gave them.
bool WindowNames(HWND window, std::string& className, std::string& title);

// True when `window` is a live created window (of any process); sets the owning process's
// account when not null.
bool IsCreatedWindow(HWND window, unsigned* account = nullptr);

// ERROR_SUCCESS, or the Windows error of the delivery.
DWORD PostToWindow(HWND window, RequestKind kind, UINT message, WPARAM wParam, LPARAM lParam);
DWORD SendToWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags,
                   std::optional<DWORD> timeout, LRESULT& result);
// Posts to every live created window this account may reach.
void BroadcastToWindows(UINT message, WPARAM wParam, LPARAM lParam);

// The machine-wide number claimed for an upper-case name, or nullopt when the machine's window
// folder cannot be used (or every number is taken: `full` is then set).
std::optional<UINT> ClaimMessageNumber(const std::string& key, bool& full);

}  // namespace win::windows
