// zelvo-machine windows / message: the machine's live windows, and a registered message posted to
// one of them or to all, as a program of the account that runs the tool would post it.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Platform/core/WinError.h"
#include "Platform/ui/WindowMessages.h"
#include "tools/machine/Commands.h"

namespace zelvo::machinetool {

namespace {

bool Number(const std::string& text, unsigned long long& value) {
  char* end = nullptr;
  value = std::strtoull(text.c_str(), &end, 0);
  return !text.empty() && end && *end == 0;
}

}  // namespace

int WindowsCommand(const Args& args) {
  if (!args.empty()) return UsageError("windows takes no arguments");
  win::EnumWindows([](win::HWND w) {
    win::DWORD pid = 0;
    win::DWORD const thread = win::GetWindowThreadProcessId(w, &pid);
    std::string className, title;
    win::GetClassName(w, className);
    win::GetWindowText(w, title);
    std::printf("%lu\tprocess %u\tthread %u\tclass \"%s\"\ttitle \"%s\"\n",
                static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(w)), pid, thread, className.c_str(),
                title.c_str());
    return true;
  });
  return 0;
}

int MessageCommand(const Args& args) {
  unsigned long long target = 0, wParam = 0, lParam = 0;
  bool const broadcast = !args.empty() && args[0] == "broadcast";
  if (args.size() != 4 || (!broadcast && !Number(args[0], target)) || !Number(args[2], wParam) ||
      !Number(args[3], lParam))
    return UsageError("message takes <window handle|broadcast> <message name> <wParam> <lParam>");
  win::UINT const message = win::RegisterWindowMessage(args[1]);
  if (message == 0) return Failed("message " + args[1], win::GetLastError());
  win::HWND const window = broadcast ? win::HWND_BROADCAST : reinterpret_cast<win::HWND>(std::uintptr_t(target));
  if (!win::PostMessage(window, message, win::WPARAM(wParam), win::LPARAM(lParam)))
    return Failed("message " + args[1], win::GetLastError());
  std::printf("Posted %s (0x%04X) to %s.\n", args[1].c_str(), message, broadcast ? "every window" : args[0].c_str());
  return 0;
}

}  // namespace zelvo::machinetool
