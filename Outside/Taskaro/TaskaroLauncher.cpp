// Stand-in for the sibling tool Taskaro's launcher. It records how it was called. With
// "/removetaskmgr" it deletes the task manager's "Debugger" value under Image File Execution
// Options (native view) when that value names this launcher, so the system's own task manager
// comes back; a value naming another program is kept. Exit code 0, or the registry's error.
#include <cstdio>
#include <string>
#include <vector>

#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/process/CommandLine.h"
#include "Platform/process/Process.h"
#include "Platform/registry/Registry.h"
#include "Platform/registry/RegistryHelpers.h"

namespace {

using namespace win;

constexpr const char* kKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\taskmgr.exe";

DWORD RemoveTaskManagerReplacement() {
  auto debugger = RegGetString(HKEY_LOCAL_MACHINE, kKey, "Debugger", KEY_WOW64_64KEY);
  if (!debugger || AsciiLower(*debugger).find("taskarolauncher") == std::string::npos) return ERROR_SUCCESS;
  HKEY key = nullptr;
  LONG e = RegOpenKeyEx(HKEY_LOCAL_MACHINE, kKey, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &key);
  if (e == ERROR_SUCCESS) {
    e = RegDeleteValue(key, "Debugger");
    RegCloseKey(key);
  }
  return static_cast<DWORD>(e);
}

}  // namespace

int main() {
  if (DWORD e = RecordThisCall()) {
    std::fprintf(stderr, "TaskaroLauncher.exe: the call could not be recorded (error %u)\n", e);
    ExitProcess(e);
  }
  const std::vector<std::string> argv = CommandLineToArgv(GetCommandLine());
  for (std::size_t i = 1; i < argv.size(); ++i)
    if (NamesEqual(argv[i], "/removetaskmgr")) {
      const DWORD e = RemoveTaskManagerReplacement();
      if (e) std::fprintf(stderr, "TaskaroLauncher.exe: the task manager's setting could not be removed (error %u)\n", e);
      ExitProcess(e);
    }
  ExitProcess(ERROR_SUCCESS);
}
