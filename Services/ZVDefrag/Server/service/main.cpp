// ZelvoDefragService: the defragmentation service program. "/foreground" (or
// ZELVO_SERVICE_FOREGROUND=1) runs it from a console, where SIGTERM and SIGINT stop it.
#include <cstdio>

#include "Platform/services/Services.h"
#include "Services/ZVDefrag/Server/engine/BackendLive.h"
#include "Services/ZVDefrag/Server/service/ServiceHost.h"

namespace {

void PrintUsage() {
  std::printf(
      "Usage: ZelvoDefragService [/foreground | --foreground]\n"
      "       ZelvoDefragService --help | /?\n"
      "\n"
      "The defragmentation service (%s). It serves the named pipe \\\\.\\pipe\\ZelvoDefrag, through\n"
      "which administrators' programs list the machine's volumes, analyse and optimize them and\n"
      "follow their progress.\n"
      "\n"
      "Modes:\n"
      "  (none)         run under the machine's service manager, which starts the program\n"
      "  /foreground    run from a console until SIGTERM or Ctrl+C (also ZELVO_SERVICE_FOREGROUND=1)\n"
      "  --help, /?     print this text\n"
      "\n"
      "It must run as root (LocalSystem on the machine).\n"
      "\n"
      "Exit codes: 0 stopped normally, 5 not LocalSystem, 10 not started by the service manager\n"
      "(or a 32-bit copy on a 64-bit machine); in foreground mode also 11 when another copy serves\n"
      "the pipe and 12 when the service could not start or stopped on a failure.\n",
      zvdefrag::kServiceName);
}

}  // namespace

int main(int argc, char** argv) {
  zvdefrag::PrepareEngineHeap();
  win::ServiceCommandLine const line = win::ParseServiceCommandLine(argc, argv);
  if (line.help) {
    PrintUsage();
    return zvdefrag::kExitNormal;
  }
  return zvdefrag::ServiceProgramMain(line.foreground);
}
