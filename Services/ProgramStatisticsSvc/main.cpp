// ZVProgSt: the program statistics service program. "/foreground" (or ZELVO_SERVICE_FOREGROUND=1)
// runs it from a console, where SIGTERM and SIGINT stop it.
#include <cstdlib>
#include <cstring>

#include "Services/ProgramStatisticsSvc/ServiceHost.h"

int main(int argc, char** argv) {
  bool foreground = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "/foreground") == 0 || std::strcmp(argv[i], "--foreground") == 0) foreground = true;
  if (const char* env = std::getenv("ZELVO_SERVICE_FOREGROUND"); env && std::strcmp(env, "1") == 0) foreground = true;
  return zvprogst::ServiceProgramMain(foreground);
}
