// The Recorder: the machine's stand-in for an outside program that the system only starts. It
// adds one row saying how it was called to the machine's record of outside calls and ends with
// the exit code the machine's settings give its Windows name. Under the name regsvr32.exe it goes
// on to do that program's work (Regsvr32.h); started as a product's uninstall command, an
// uninstaller's (Uninstaller.h).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Outside/Recorder/Regsvr32.h"
#include "Outside/Recorder/Uninstaller.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/process/CommandLine.h"
#include "Platform/process/Process.h"
#include "Platform/registry/OutsideCalls.h"

int main(int, char** argv) {
  const char* name = std::getenv("ZELVO_RECORDER_NAME");
  std::string windowsName = name && *name ? name : std::string(argv[0]);
  windowsName = windowsName.substr(windowsName.find_last_of("/\\") + 1);
  if (win::DWORD e = win::RecordThisCall()) {
    // A call that could not be recorded must not look like one that ran.
    std::fprintf(stderr, "%s: the call could not be recorded (error %u)\n", windowsName.c_str(), e);
    win::ExitProcess(e);
  }
  std::vector<std::string> arguments = win::CommandLineToArgv(win::GetCommandLine());
  const std::string program = arguments.empty() ? windowsName : arguments.front();
  if (!arguments.empty()) arguments.erase(arguments.begin());
  if (win::NamesEqual(windowsName, "regsvr32.exe")) zelvo::recorder::RunRegsvr32(arguments);
  // Every other name is an installer or an uninstaller; as a product's uninstall command it
  // removes what it was asked to.
  // An uninstaller the machine's settings make fail removes nothing.
  const win::DWORD exitCode = win::machine::OutsideExitCode(windowsName);
  if (exitCode == 0) zelvo::recorder::RunUninstaller(program, arguments);
  win::ExitProcess(exitCode);
}
