// Stand-in for the sibling tool Ramzeno: it records how it was called, holds its mutex
// "Zelvo Ramzeno" and its window (class "TApplication", title "Zelvo Ramzeno") for as long as it
// runs, and quits when told that the Windows session ends (WM_ENDSESSION with wParam non-zero).
// A second start finds the mutex and ends at once. Exit code 0, or the error that stopped it.
#include <cstdio>

#include "Platform/core/WinError.h"
#include "Platform/kernel/Handles.h"
#include "Platform/kernel/Synch.h"
#include "Platform/process/Process.h"
#include "Platform/ui/WindowMessages.h"

namespace {

using namespace win;

constexpr UINT WM_ENDSESSION = 0x0016;

}  // namespace

int main() {
  if (DWORD e = RecordThisCall()) {
    std::fprintf(stderr, "Ramzeno: the call could not be recorded (error %u)\n", e);
    ExitProcess(e);
  }
  HANDLE mutex = CreateMutex(nullptr, true, "Zelvo Ramzeno");
  if (!mutex) ExitProcess(GetLastError());
  if (GetLastError() == ERROR_ALREADY_EXISTS) ExitProcess(ERROR_SUCCESS);  // one Ramzeno at a time
  bool sessionEnds = false;
  HWND window = CreateWindowHandle(
      [&sessionEnds](HWND, UINT message, WPARAM wParam, LPARAM) -> LRESULT {
        if (message == WM_ENDSESSION && wParam != 0) sessionEnds = true;
        return 0;
      },
      {}, "TApplication", "Zelvo Ramzeno");
  if (!window) ExitProcess(GetLastError());
  while (!sessionEnds) ServeWindowMessages(INFINITE);
  DestroyWindow(window);
  CloseHandle(mutex);
  ExitProcess(ERROR_SUCCESS);
}
