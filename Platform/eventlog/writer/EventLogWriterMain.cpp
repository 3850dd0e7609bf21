// Host process: the machine's log writer (EventLogWriter.h). Started by an owner's process as
// `zelvo-eventlog-writer <machine folder> <ready fd>`; it detaches at once and reports its start
// on the ready descriptor.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unistd.h>

#include "Platform/eventlog/EventLogWriter.h"

namespace {

constexpr const char kUsage[] =
    "zelvo-eventlog-writer: the machine's event log writer, through which every other account reports.\n"
    "\n"
    "The machine starts it: a process of the machine's owner starts one from RegisterEventSource or\n"
    "OpenEventLog when none is running. It detaches, takes records on eventlog/writer.sock of the\n"
    "machine folder, and ends when no process of the owner uses it and nobody wrote for 30 s, or at\n"
    "once when its machine folder goes. It is not meant to be run by hand.\n"
    "\n"
    "Usage: zelvo-eventlog-writer <machine folder> <ready fd>\n"
    "  <machine folder>  the machine whose logs it writes\n"
    "  <ready fd>        where the writer reports that it has started\n"
    "  --help, /?        show this text\n";

bool AsksForHelp(std::string_view arg) { return arg == "--help" || arg == "/?"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && AsksForHelp(argv[1])) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  int readyFd = std::atoi(argv[2]);
  // Nothing of the process that started it stays open here: a pipe it kept would never see its
  // end while the writer runs.
  if (readyFd != 3 && ::dup2(readyFd, 3) == 3) readyFd = 3;
  ::close_range(4, ~0u, 0);
  pid_t const child = ::fork();
  if (child < 0) return 1;
  if (child > 0) {
    ::close(readyFd);
    return 0;
  }
  ::setsid();
  if (::chdir("/") != 0) return 1;
  return win::evlog::RunWriter(argv[1], readyFd);
}
