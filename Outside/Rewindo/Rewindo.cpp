// Stand-in for the undo centre program. Every start adds a row saying how it was called
// (command line, verb, show command, account and time) to the machine's record of outside calls,
// where tests read it. It then works on the undo store through Corekit's undo centre, which holds
// every program's backup sessions:
//   Rewindo.exe                 lists the sessions, as the undo centre's window would: the status
//                               the programs show, then one row per session (number, state,
//                               start, the program that wrote it, records, text)
//   Rewindo.exe --list          the same
//   Rewindo.exe --reverse <n>   puts back what session n changed, through the reversal every
//                               program of the suite uses, and says so as they do
// Exit codes: 0 done; the Windows error of a failed record or reversal; 87 for a bad command line.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Outside/Corekit/UndoCenter.h"
#include "Platform/core/Time.h"
#include "Platform/core/WinError.h"
#include "Platform/process/CommandLine.h"
#include "Platform/process/Process.h"
#include "Platform/registry/MachineInfo.h"

namespace {

const char* State(const UndoCenter::Session& s) {
  if (s.reversed) return "reversed";
  // A session its writer never ended (the program was killed) is done with all the same.
  return s.ended ? "ended" : s.writerGone ? "cut short" : "open";
}

// A session's start as local time, "-" when its file does not say.
std::string StartText(std::uint64_t start) {
  win::FILETIME local{};
  win::SYSTEMTIME t{};
  if (!start || !win::FileTimeToLocalFileTime(win::UInt64ToFileTime(start), local) ||
      !win::FileTimeToSystemTime(local, t))
    return "-";
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", unsigned{t.wYear}, unsigned{t.wMonth},
                unsigned{t.wDay}, unsigned{t.wHour}, unsigned{t.wMinute}, unsigned{t.wSecond});
  return text;
}

int List() {
  bool running = false;
  const std::string status = UndoCenter::GetUndoStatusByApp(running);
  const std::vector<int> ids = UndoCenter::SessionIds();
  int reversed = 0;
  std::vector<std::string> rows;
  for (int id : ids) {
    UndoCenter::Session s;
    char row[160];
    if (win::DWORD e = UndoCenter::ReadSession(id, s)) {
      std::snprintf(row, sizeof row, "%7d  unreadable (error %u)", id, e);
      rows.emplace_back(row);
      continue;
    }
    reversed += s.reversed ? 1 : 0;
    // The records without the session's own end and reversal lines: what it changed.
    std::size_t changes = 0;
    for (const auto& r : s.records) changes += r.kind != "end" && r.kind != "reversed" ? 1 : 0;
    std::string program = s.program.empty() ? "-" : s.program;
    if (program.size() < 12) program.resize(12, ' ');
    std::snprintf(row, sizeof row, "%7d  %-9s  %-19s  ", id, State(s), StartText(s.start).c_str());
    std::string line = row + program;
    std::snprintf(row, sizeof row, "  %7zu  ", changes);
    rows.push_back(line + row + s.text);
  }
  // The status the programs show counts what can still be undone; the list shows every session.
  std::printf("%s (%zu %s, %d reversed)\n", status.c_str(), ids.size(), ids.size() == 1 ? "session" : "sessions",
              reversed);
  if (!rows.empty()) std::printf("session  state      started              program       records  text\n");
  for (const auto& row : rows) std::printf("%s\n", row.c_str());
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
  const win::DWORD e = UndoCenter::ReverseSession(id, record);
  std::fprintf(e ? stderr : stdout, "%s%s\n", e ? "Rewindo: " : "", UndoCenter::ReversalText(id, e, record).c_str());
  return static_cast<int>(e);
}

}  // namespace

int main() {
  // The undo centre is one of the suite's desktop programs, which run as 32-bit programs.
  win::machine::SetProgramIs32Bit(true);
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
