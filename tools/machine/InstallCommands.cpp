// zelvo-machine create --system and install: the machine every account shares, and the suite's
// programs laid out in it as Windows setup leaves them.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "Outside/Corekit/UndoCenter.h"
#include "Platform/core/AtomicFile.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/core/OwnedFiles.h"
#include "Platform/core/Paths.h"
#include "Platform/core/WinError.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/services/Services.h"
#include "Platform/storage/Storage.h"
#include "Services/ProgramStatisticsSvc/TimeTexts.h"
#include "Services/ProgramStatisticsSvc/UsageHistory.h"
#include "tools/common/RunProgram.h"
#include "tools/machine/Commands.h"

#ifndef ZELVO_SUITE_MANIFEST
#define ZELVO_SUITE_MANIFEST ""
#endif

namespace fs = std::filesystem;

namespace zelvo::machinetool {

namespace {

constexpr const char* kProgramFolder = "C:\\Program Files\\Zelvo Software\\Zelvo Utilities";
// The answer file the messenger removal hands to Windows' optional-component manager: it turns
// the Windows Messenger component off.
constexpr std::string_view kMessengerAnswerFile = "uninstmsmsg.ini";
constexpr std::string_view kMessengerAnswers =
    "; Answers for the optional-component manager: remove Windows Messenger.\r\n"
    "[Components]\r\n"
    "msmsgs = off\r\n";
// The suite's version as its set-up writes it into ZVProduct.dat, and the older version a machine
// that was updated still has beside it (its programs and its InstallPath).
constexpr const char* kProductVersion = "8.0";
constexpr const char* kOlderVersionKey = "Software\\Zelvo\\Utilities\\7.0";
constexpr const char* kOlderFolder = "C:\\Program Files\\Zelvo Software\\Zelvo Utilities 7";

// Makes every missing folder from the machine's drive down to `folder`, each readable by all.
win::DWORD MakeFolders(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return win::ERROR_SUCCESS;
  if (win::DWORD e = MakeFolders(folder.parent_path())) return e;
  return win::EnsureOwnedFolder(folder, 0755, win::CurrentAccount());
}

// A program is tens of megabytes: it goes over in pieces, never held whole. A small file takes a
// piece of its own size: a fresh megabyte for each of the data folder's hundreds of small files
// cost most of an install's time.
win::DWORD CopyInto(const fs::path& from, const fs::path& to, unsigned mode) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return win::ERROR_FILE_NOT_FOUND;
  constexpr std::uintmax_t kPiece = 1 << 20;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(from, ec);
  const std::size_t pieceSize = static_cast<std::size_t>(ec ? kPiece : std::clamp<std::uintmax_t>(size, 1, kPiece));
  return win::ReplaceFileAtomically(
      to,
      [&in, pieceSize](const win::ContentSink& sink) {
        std::string piece(pieceSize, '\0');
        while (in.read(piece.data(), std::streamsize(piece.size())) || in.gcount() > 0) {
          if (win::DWORD e = sink(std::string_view(piece.data(), std::size_t(in.gcount())))) return e;
          if (in.eof()) break;
        }
        return in.bad() ? win::DWORD(win::ERROR_READ_FAULT) : win::DWORD(win::ERROR_SUCCESS);
      },
      mode);
}

win::DWORD CopyTree(const fs::path& from, const fs::path& to, std::string& failed) {
  if (win::DWORD e = MakeFolders(to)) {
    failed = to.string();
    return e;
  }
  std::error_code ec;
  for (auto const& entry : fs::directory_iterator(from, ec)) {
    fs::path const target = to / entry.path().filename();
    win::DWORD e = win::ERROR_SUCCESS;
    if (entry.is_symlink(ec)) continue;
    if (entry.is_directory(ec)) e = CopyTree(entry.path(), target, failed);
    else if (entry.is_regular_file(ec)) e = CopyInto(entry.path(), target, 0644);
    if (e) {
      if (failed.empty()) failed = target.string();
      return e;
    }
  }
  if (ec) {
    failed = from.string();
    return win::WinErrorFromErrno(ec.value());
  }
  return win::ERROR_SUCCESS;
}

// What a machine every account shares needs from its owner before the others come: the folders
// each account keeps its undo sessions, live settings and desktop requests in (only the owner can
// make them), each account's hive and profile folder, and volume images closed to other
// accounts, as machines made before kept them open.
win::DWORD PrepareForEveryAccount(std::string& failed) {
  if (win::DWORD e = UndoCenter::EnsureStoreFolders()) {
    failed = "the undo centre's folders";
    return e;
  }
  // Each account's hive and profile folder: on a machine every account shares, the profiles
  // folder is root's, so no account could make its own.
  const std::vector<unsigned> accounts =
      win::CurrentAccount() == 0 ? win::machine::HostUserAccounts() : std::vector<unsigned>{win::CurrentAccount()};
  for (unsigned uid : accounts) {
    if (win::DWORD e = win::machine::EnsureUserProfile(uid)) {
      failed = "the profile of account " + std::to_string(uid);
      return e;
    }
  }
  std::vector<win::VolumeEntry> volumes;
  if (!win::GetVolumeTable(volumes)) {
    failed = "the volume table";
    return win::GetLastError();
  }
  for (const auto& v : volumes) {
    if (v.kind != win::VolumeEntry::Kind::Image) continue;
    fs::path const image = fs::path(v.source).is_absolute() ? fs::path(v.source) : win::machine::Folder() / v.source;
    if (win::DWORD e = win::ProtectVolumeImage(image.string())) {
      failed = image.string();
      return e;
    }
  }
  return win::ERROR_SUCCESS;
}

win::DWORD WriteText(const fs::path& to, const std::string& text) {
  return win::ReplaceFileAtomically(to, text, 0644);
}

// What Windows has running before any set-up runs, and the suite's set-up needs: the Task
// Scheduler, which takes the maintenance task. Where the machine runs it with its own program it
// is stopped until someone starts it, as the machine's services are started here.
int StartMachineServices() {
  win::SC_HANDLE scm = win::OpenSCManager("", "", win::SC_MANAGER_CONNECT);
  if (!scm) return Failed("cannot open the service control manager", win::GetLastError());
  win::SERVICE_STATUS status{};
  win::SC_HANDLE schedule = win::OpenService(scm, "Schedule", win::SERVICE_QUERY_STATUS);
  const bool stopped = schedule && win::QueryServiceStatus(schedule, &status) && status.dwCurrentState == win::SERVICE_STOPPED;
  if (schedule) win::CloseServiceHandle(schedule);
  win::CloseServiceHandle(scm);
  if (!stopped) return 0;
  if (win::DWORD e = StartServiceAndWait("Schedule", {})) return Failed("cannot start the Task Scheduler (Schedule)", e);
  std::printf("Started the Task Scheduler (Schedule)\n");
  return 0;
}

// What the suite's set-up leaves besides the programs: the product file with the version, an
// older version's folder with its maintenance program and its InstallPath (in the view the
// suite's 32-bit programs read), and the weekly maintenance task for the installing account,
// written by the installed maintenance program itself.
int CompleteSetUp(const fs::path& folder, const fs::path& drive) {
  if (win::DWORD e = WriteText(folder / "ZVProduct.dat", std::string("[Settings]\r\nVersion=") + kProductVersion + "\r\n"))
    return Failed("cannot write ZVProduct.dat", e);
  std::printf("%s\\ZVProduct.dat (version %s)\n", kProgramFolder, kProductVersion);
  std::error_code ec;
  if (!fs::exists(folder / "Brisko.exe", ec)) return 0;  // a program list without the maintenance program
  fs::path const older = drive / "Program Files" / "Zelvo Software" / "Zelvo Utilities 7";
  if (win::DWORD e = MakeFolders(older)) return Failed("cannot make " + std::string(kOlderFolder), e);
  if (win::DWORD e = CopyInto(folder / "Brisko.exe", older / "Brisko.exe", 0755))
    return Failed("cannot install the older version's Brisko.exe", e);
  if (win::DWORD e = static_cast<win::DWORD>(win::RegSetString(win::HKEY_LOCAL_MACHINE, kOlderVersionKey, "InstallPath",
                                                               std::string(kOlderFolder) + "\\", win::REG_SZ,
                                                               win::KEY_WOW64_32KEY)))
    return Failed("cannot write the older version's InstallPath", e);
  std::printf("%s\\Brisko.exe (an older version, InstallPath under HKLM\\%s)\n", kOlderFolder, kOlderVersionKey);
  const std::string brisko = std::string(kProgramFolder) + "\\Brisko.exe";
  if (win::DWORD e = zelvo::tools::RunAndWait(brisko, "/createtask")) return Failed("Brisko.exe /createtask failed", e);
  std::printf("Task \"Brisko Maintenance\" for this account (Brisko.exe /createtask)\n");
  return 0;
}

}  // namespace

int CreateCommand(const Args& args) {
  if (args.size() != 1 || args[0] != "--system") return UsageError("create takes --system");
  if (win::CurrentAccount() != 0) return Failed("create --system needs root", win::ERROR_ACCESS_DENIED);
  fs::path const system = win::machine::SystemFolder();
  if (win::DWORD e = MakeFolders(system.parent_path())) return Failed("cannot make " + system.parent_path().string(), e);
  ::setenv("ZELVO_MACHINE", system.c_str(), 1);
  win::machine::ResetFolderCache();
  if (win::DWORD e = win::machine::Ensure()) return Failed("cannot create the machine in " + system.string(), e);
  std::string failed;
  if (win::DWORD e = PrepareForEveryAccount(failed)) return Failed("cannot prepare " + failed, e);
  std::printf("The system machine is %s; every account uses it unless $ZELVO_MACHINE names another.\n",
              system.c_str());
  return 0;
}

int InstallCommand(const Args& args) {
  if (args.size() > 1) return UsageError("install takes at most a program list");
  fs::path const manifest = args.empty() ? fs::path(ZELVO_SUITE_MANIFEST) : fs::path(args[0]);
  if (win::DWORD e = win::machine::Ensure())
    return Failed("cannot create the machine in " + win::machine::Folder().string(), e);
  if (std::string failed; win::DWORD e = PrepareForEveryAccount(failed)) return Failed("cannot prepare " + failed, e);
  std::ifstream list(manifest);
  if (!list) return Failed("cannot read the program list " + manifest.string(), win::ERROR_FILE_NOT_FOUND);
  auto programs = win::HostPathFromWinPath("C:\\");
  if (!programs) return Failed("the machine has no drive C:", win::ERROR_INVALID_DRIVE);
  fs::path const folder = *programs / "Program Files" / "Zelvo Software" / "Zelvo Utilities";
  if (win::DWORD e = MakeFolders(folder)) return Failed("cannot make " + std::string(kProgramFolder), e);
  std::string line;
  int count = 0;
  while (std::getline(list, line)) {
    if (line.empty()) continue;
    auto tab = line.find('\t');
    std::string const name = tab == std::string::npos ? std::string() : line.substr(0, tab);
    // A program's name is one file name in the program folder, never a path out of it.
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos)
      return Failed("a line of " + manifest.string() + " is not <name>\\t<file>", win::ERROR_BAD_FORMAT);
    if (win::DWORD e = CopyInto(line.substr(tab + 1), folder / name, 0755))
      return Failed("cannot install " + name + " from " + line.substr(tab + 1), e);
    std::printf("%s\\%s\n", kProgramFolder, name.c_str());
    ++count;
  }
  std::string failed;
  if (win::DWORD e = CopyTree(win::machine::DataFolder(), folder / "data", failed))
    return Failed("cannot install the data folder (" + failed + ")", e);
  std::printf("%s\\data\n", kProgramFolder);
  if (win::DWORD e = win::ReplaceFileAtomically(folder / kMessengerAnswerFile, kMessengerAnswers, 0644))
    return Failed("cannot write " + std::string(kMessengerAnswerFile), e);
  std::printf("%s\\%s\n", kProgramFolder, std::string(kMessengerAnswerFile).c_str());
  // A machine without statistics gets a year of them, so the unused-programs tips have something
  // to find from the first scan; statistics already there are the machine's own and stay.
  const win::DWORD history =
      zvprogst::WriteUsageHistory(zvprogst::DefaultHistoryPrograms(), zvprogst::kDefaultHistoryDays, zvprogst::Now());
  if (history == win::ERROR_SUCCESS)
    std::printf("Wrote a usage history of %d days into the program statistics\n", zvprogst::kDefaultHistoryDays);
  else if (history != win::ERROR_ALREADY_EXISTS)
    return Failed("cannot write the usage history into the program statistics", history);
  if (int e = StartMachineServices()) return e;
  if (int e = CompleteSetUp(folder, *programs)) return e;
  std::printf("Installed %d program(s) and the data folder in %s\n", count, win::machine::Folder().c_str());
  return 0;
}

}  // namespace zelvo::machinetool
