// Host process: the machine's log writer (EventLogWriter.h). Started by an owner's process as
// `zelvo-eventlog-writer <machine folder> <ready fd>`; it detaches at once and reports its start
// on the ready descriptor.
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "Platform/eventlog/EventLogWriter.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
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
