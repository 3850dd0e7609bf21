// ZVProgSt: the program statistics service program. "/foreground" (or ZELVO_SERVICE_FOREGROUND=1)
// runs it from a console, where SIGTERM and SIGINT stop it.
#include <cstdio>

#include "Platform/core/MachineFolder.h"
#include "Platform/services/Services.h"
#include "Services/ProgramStatisticsSvc/ServiceHost.h"

namespace {

void PrintUsage() {
  std::printf(
      "Usage: ZVProgSt [/foreground | --foreground]\n"
      "       ZVProgSt --help | /?\n"
      "\n"
      "The program statistics service (%s).\n"
      "It notes which programs run on this machine (it reads the process list every 5 seconds, so\n"
      "a program that starts and ends between two reads is not seen), sums their use per product\n"
      "and day every hour and when a client asks, and keeps the figures in an encrypted database\n"
      "that every local user may read.\n"
      "\n"
      "Modes:\n"
      "  (none)         run under the machine's service manager, which starts the program\n"
      "  /foreground    run from a console until SIGTERM or Ctrl+C; what the service logs and why\n"
      "                 it cannot start are printed on stderr (also ZELVO_SERVICE_FOREGROUND=1)\n"
      "  --help, /?     print this text\n"
      "\n"
      "Start parameter, for tests (zelvo-machine service start %s /pollms:500):\n"
      "  /pollms:<n>    read the process list every n milliseconds, 100 to 5000\n"
      "\n"
      "It must run as root (LocalSystem on the machine). Its database is\n"
      "  C:\\ProgramData\\Zelvo Software\\Zelvo Utilities\\Program Statistics\\ProgramStatistics.zvdb\n"
      "(the machine's common application data folder), that is, for the account running this,\n"
      "  %s/drive_c/ProgramData/Zelvo Software/Zelvo Utilities/Program Statistics/ProgramStatistics.zvdb\n"
      "read with the key in HKEY_LOCAL_MACHINE\\SOFTWARE\\Zelvo\\ProgramStatistics \"DatabaseKey\".\n"
      "A damaged file, or one made with another key, is renamed aside (.corrupted.<time>) and a\n"
      "new one is made. Messages also go to the Application event log (source \"%s\").\n"
      "\n"
      "Exit codes: 0 stopped normally, 5 not LocalSystem, 10 not started by the service manager\n"
      "(or a 32-bit copy on a 64-bit machine), 11 another copy is running, 12 could not start or\n"
      "stopped on a failure.\n",
      zvprogst::kServiceName, zvprogst::kServiceName, win::machine::Folder().c_str(), zvprogst::kEventSource);
}

}  // namespace

int main(int argc, char** argv) {
  win::ServiceCommandLine const line = win::ParseServiceCommandLine(argc, argv);
  if (line.help) {
    PrintUsage();
    return zvprogst::kExitNormal;
  }
  return zvprogst::ServiceProgramMain(line.foreground);
}
