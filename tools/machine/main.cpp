// zelvo-machine: the machine's own tool. It shows and changes the machine through the machine's
// Windows-shaped calls, as the account that runs it, so a standard user sees what Windows would
// let that user see.
#include <cstdio>
#include <string>

#include "Platform/core/WinError.h"
#include "tools/machine/Commands.h"

namespace zelvo::machinetool {

namespace {

constexpr const char* kUsageText =
    "usage: zelvo-machine <command> ...\n"
    "  info                                   create the default machine when needed and show it\n"
    "  create --system                        make the machine every account shares (root)\n"
    "  install [<program list>]               copy the built programs and the data folder into\n"
    "                                         C:\\Program Files\\Zelvo Software\\Zelvo Utilities\n"
    "  restart                                carry out the moves and deletes queued for the restart\n"
    "                                         (PendingFileRenameOperations; administrators)\n"
    "  service list                           every service with its state and display name\n"
    "  service query <name>                   state, process id and exit codes\n"
    "  service config <name>                  type, start type, image path, account, dependencies\n"
    "  service start <name> [args...]         start a service and wait until it runs\n"
    "  service stop <name>                    stop a service and wait until it has stopped\n"
    "  eventlog <log> [--since <time>] [--follow]\n"
    "                                         records, newest last; <time> is local, YYYY-MM-DD[ HH:MM[:SS]];\n"
    "                                         --follow prints new records until interrupted\n"
    "  volume list                            letter, label, file system, size and free space\n"
    "  volume add <image> <letter>: [--partition N] [--writable]\n"
    "                                         attach a FAT or NTFS disk image, or a partition of one: the\n"
    "                                         first holding such a volume, or number N (administrators)\n"
    "  volume remove <letter>:                detach a volume (administrators)\n"
    "  protection on <password> <hint>        ask for this password before the suite's programs start\n"
    "  protection off                         start them without a password\n"
    "  user add <name>                        add an account the machine keeps, its password read from\n"
    "                                         standard input (elevated administrators)\n"
    "  user password <name>                   set such an account's password (or Administrator's, Guest's)\n"
    "  computer add <name> <folder> [<domain>] make a machine in <folder> another computer of the network,\n"
    "                                         the controller of <domain> when given (administrators)\n"
    "  computer list                          the other computers: name, workgroup or domain, folder\n"
    "  version [xp|vista]                     the machine's Windows; xp makes a fresh machine Windows XP\n"
    "                                         SP3 (32-bit), vista Windows Vista SP2 (64-bit) (root)\n"
    "  tasks [--wait] [<task>|\\\\<computer>]   the scheduled tasks of every task folder (or one): path,\n"
    "                                         state, last run, last result, next run (local) and author;\n"
    "                                         --wait first waits until none of them runs (5 minutes)\n"
    "  tasks run|end <task>                   have the Task Scheduler run a task now, or end its runs\n"
    "  windows                                the machine's live windows: handle, process, thread,\n"
    "                                         class name and title\n"
    "  image <file>                           a program or module file's kind, sections and version\n"
    "  message <handle|broadcast> <name> <wParam> <lParam>\n"
    "                                         post a registered window message to a window or to all\n"
    "  shortcut <file.lnk|file.pif>           what a shortcut holds, its target and command line\n"
    "  reg query <key> [<value>]              a key's values and subkeys, or one value\n"
    "  import <file.reg>                      apply a .reg file (UTF-16 or UTF-8)\n"
    "  export <key> <file.reg>                write a key and everything below it as a UTF-16 .reg file\n"
    "Keys are written like HKEY_LOCAL_MACHINE\\SOFTWARE\\Zelvo or HKLM\\SOFTWARE\\Zelvo.\n"
    "The machine folder is $ZELVO_MACHINE, else the system machine (/var/lib/zelvo/machine) when it\n"
    "exists, else $XDG_DATA_HOME/zelvo/machine (~/.local/share/zelvo/machine).\n";

}  // namespace

int Failed(const std::string& what, win::DWORD error) {
  std::string text = win::FormatSystemMessage(error);
  if (text.empty()) text = "Windows error";
  std::fprintf(stderr, "zelvo-machine: %s: %s (error %u)\n", what.c_str(), text.c_str(), error);
  return kFailed;
}

int UsageError(const std::string& what) {
  std::fprintf(stderr, "zelvo-machine: %s (zelvo-machine --help lists the commands)\n", what.c_str());
  return kUsage;
}

}  // namespace zelvo::machinetool

int main(int argc, char** argv) {
  using namespace zelvo::machinetool;
  if (argc < 2) {
    std::fputs(kUsageText, stderr);
    return kUsage;
  }
  std::string cmd = argv[1];
  Args args(argv + 2, argv + argc);
  if (cmd == "--help" || cmd == "-h" || cmd == "/?" || cmd == "help") {
    std::fputs(kUsageText, stdout);
    return 0;
  }
  if (cmd == "info") return args.empty() ? InfoCommand() : UsageError("info takes no arguments");
  if (cmd == "service") return ServiceCommand(args);
  if (cmd == "eventlog") return EventLogCommand(args);
  if (cmd == "volume") return VolumeCommand(args);
  if (cmd == "reg") return RegCommand(args);
  if (cmd == "import") return ImportCommand(args);
  if (cmd == "create") return CreateCommand(args);
  if (cmd == "install") return InstallCommand(args);
  if (cmd == "restart") return RestartCommand(args);
  if (cmd == "export") return ExportCommand(args);
  if (cmd == "protection") return ProtectionCommand(args);
  if (cmd == "version") return VersionCommand(args);
  if (cmd == "windows") return WindowsCommand(args);
  if (cmd == "image") return ImageCommand(args);
  if (cmd == "message") return MessageCommand(args);
  if (cmd == "user") return UserCommand(args);
  if (cmd == "computer") return ComputerCommand(args);
  if (cmd == "shortcut") return ShortcutCommand(args);
  if (cmd == "tasks") return TasksCommand(args);
  return UsageError("unknown command '" + cmd + "'");
}
