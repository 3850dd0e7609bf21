#pragma once
// Crash dumps: a program installs the handler once at start; an unhandled fault (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGABRT) or std::terminate then writes
// `<program name>_YYYYMMDD-HHMMSS.dmp` (UTC; the program's extension, if any, replaced) with the
// signal, the faulting address, a backtrace and the thread list, readable by its owner only,
// and the process ends as it would have without the handler. An existing file is never
// overwritten: the name gets `_2`, `_3`, ... before `.dmp`. The dump holds no memory contents.
#include <filesystem>
#include <string>
#include <string_view>

#include "Platform/core/Time.h"

namespace win {

// `folder` empty: the program's own folder.
void InstallCrashDumpHandler(const std::filesystem::path& folder = {});

// The dump's file name for a program file name and a UTC time ("svc.exe" -> "svc_20261214-091500.dmp").
std::string CrashDumpFileName(std::string_view programFileName, const SYSTEMTIME& utc);

}  // namespace win
