// Host code: the fault handler (sigaction) that writes the crash dump.
#include "Services/ProgramStatisticsSvc/CrashDump.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "Platform/registry/MachineInfo.h"

namespace zvprogst {

namespace {

char g_programPath[4096];

void WriteText(int fd, const char* text) {
  ssize_t ignored = write(fd, text, strlen(text));
  (void)ignored;
}

void CrashDumpFilter(int signal, siginfo_t* info, void*) {
  time_t now = time(nullptr);
  struct tm utc {};
  gmtime_r(&now, &utc);
  std::string name = CrashDumpName(g_programPath, utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                                   utc.tm_min, utc.tm_sec);
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    char line[256];
    std::snprintf(line, sizeof line, "ZVProgSt crash dump\nsignal %d (%s) at address %p, process %d\n", signal,
                  strsignal(signal), info ? info->si_addr : nullptr, static_cast<int>(getpid()));
    WriteText(fd, line);
    void* frames[64];
    int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, fd);
    close(fd);
  }
  // The default handling follows, as after an exception filter that continues the search.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(signal, &dfl, nullptr);
  raise(signal);
}

}  // namespace

std::string CrashDumpName(const std::string& programPath, int year, int month, int day, int hour, int minute,
                          int second) {
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, "_%4.4u%2.2u%2.2u-%2.2u%2.2u%2.2u.dmp", static_cast<unsigned>(year),
                static_cast<unsigned>(month), static_cast<unsigned>(day), static_cast<unsigned>(hour),
                static_cast<unsigned>(minute), static_cast<unsigned>(second));
  for (std::size_t i = programPath.size(); i-- > 0;) {
    if (programPath[i] == '.') return programPath.substr(0, i) + suffix;
    if (programPath[i] == '\\' || programPath[i] == '/') break;
  }
  return programPath + suffix;
}

void InstallCrashDumpFilter() {
  ssize_t n = readlink("/proc/self/exe", g_programPath, sizeof g_programPath - 1);
  g_programPath[n > 0 ? n : 0] = 0;
  struct sigaction sa {};
  sa.sa_sigaction = CrashDumpFilter;
  sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(s, &sa, nullptr);
}

bool IsRunningUnderWow64() { return win::machine::ProgramIs32Bit() && win::machine::Is64BitMachine(); }

}  // namespace zvprogst
