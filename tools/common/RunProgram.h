#pragma once
// Runs one of the machine's programs and waits for it, for the machine's tools and the tests
// (header only: its users link the machine's process calls themselves).
#include <string>

#include "Platform/core/WinError.h"
#include "Platform/kernel/Handles.h"
#include "Platform/kernel/Synch.h"
#include "Platform/process/CommandLine.h"
#include "Platform/process/Process.h"

namespace zelvo::tools {

// The program's exit code, or the start's error.
inline win::DWORD RunAndWait(const std::string& program, const std::string& arguments) {
  win::PROCESS_INFORMATION pi;
  win::STARTUPINFO si;
  const std::string commandLine = win::QuoteArgument(program) + (arguments.empty() ? "" : " " + arguments);
  if (!win::CreateProcess(program, commandLine, nullptr, nullptr, false, 0, nullptr, "", &si, &pi))
    return win::GetLastError();
  win::WaitForSingleObject(pi.hProcess, win::INFINITE);
  win::DWORD code = 0;
  win::GetExitCodeProcess(pi.hProcess, &code);
  win::CloseHandle(pi.hProcess);
  return code;
}

}  // namespace zelvo::tools
