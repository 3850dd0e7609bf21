// Stand-in for the undo centre program. Every start adds a row saying how it was called
// (command line, verb, show command, account and time) to the machine's record of outside calls,
// where tests read it. It then works on the undo store through Corekit's undo centre, which holds
// every program's backup sessions:
//   Rewindo.exe                 lists the sessions, as the undo centre's window would
//   Rewindo.exe --list          the same
//   Rewindo.exe --reverse <n>   puts back what session n changed
// Exit codes: 0 done; the Windows error of a failed record or reversal; 87 for a bad command line.
#include <cstdio>
#include <string>
#include <vector>

#include "Outside/Corekit/UndoCenter.h"
#include "Platform/core/WinError.h"
#include "Platform/process/CommandLine.h"
#include "Platform/process/Process.h"

namespace {

const char* State(const UndoCenter::Session& s) {
  if (s.reversed) return "reversed";
  // A session its writer never ended (the program was killed) is done with all the same.
  return s.ended ? "ended" : s.writerGone ? "cut short" : "open";
}

int List() {
  bool running = false;
  std::printf("%s\n", UndoCenter::GetUndoStatusByApp(running).c_str());
  for (int id : UndoCenter::SessionIds()) {
    UndoCenter::Session s;
    if (win::DWORD e = UndoCenter::ReadSession(id, s)) {
      std::printf("%6d  unreadable (error %u)\n", id, e);
      continue;
    }
    const std::string by = s.program.empty() ? std::string() : "  (" + s.program + ")";
    std::printf("%6d  %-8s  kind %d  %zu records  %s%s\n", id, State(s), s.kind, s.records.size(), s.text.c_str(),
                by.c_str());
  }
  return 0;
}

int Reverse(const std::string& number) {
  if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(number) <= 0) {
    std::fprintf(stderr, "Rewindo: --reverse takes the number of a backup session\n");
    return static_cast<int>(win::ERROR_INVALID_PARAMETER);
  }
  const int id = std::stoi(number);
  std::string record;
  if (win::DWORD e = UndoCenter::ReverseSession(id, record)) {
    std::fprintf(stderr, "Rewindo: session %d was not reversed: %s%s (error %u)\n", id,
                 record.empty() ? "" : (record + ": ").c_str(), win::FormatSystemMessage(e).c_str(), e);
    return static_cast<int>(e);
  }
  std::printf("session %d reversed\n", id);
  return 0;
}

}  // namespace

int main() {
  if (win::DWORD e = win::RecordThisCall()) {
    std::fprintf(stderr, "Rewindo: the call could not be recorded (error %u)\n", e);
    return static_cast<int>(e);
  }
  const std::vector<std::string> argv = win::CommandLineToArgv(win::GetCommandLine());
  if (argv.size() <= 1 || (argv.size() == 2 && argv[1] == "--list")) return List();
  if (argv.size() == 3 && argv[1] == "--reverse") return Reverse(argv[2]);
  std::fprintf(stderr, "usage: Rewindo.exe [--list | --reverse <session number>]\n");
  return static_cast<int>(win::ERROR_INVALID_PARAMETER);
}
