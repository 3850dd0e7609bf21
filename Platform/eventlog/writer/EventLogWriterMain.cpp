// Host process: the machine's log writer (EventLogWriter.h). Started by an owner's process as
// `zelvo-eventlog-writer <machine folder> <ready fd>`; it detaches at once and reports its start
// on the ready descriptor.
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "Platform/eventlog/EventLogWriter.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  int const readyFd = std::atoi(argv[2]);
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
