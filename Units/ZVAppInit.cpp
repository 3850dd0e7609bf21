#include "Units/ZVAppInit.h"

#include <cmath>

#include "Outside/Corekit/CorekitTypes.h"
#include "Outside/Corekit/Zvhelper.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/kernel/Handles.h"
#include "Platform/kernel/Synch.h"
#include "Platform/process/CommandLine.h"
#include "Platform/process/Process.h"
#include "Platform/system/System.h"
#include "Platform/ui/MessageBox.h"
#include "Units/ZVAppCompat.h"
#include "Units/ZVOSVersion.h"
#include "Units/uPassword.h"

namespace Units {

namespace {

win::HANDLE g_passwordMutex = nullptr;

// An owned mutex lives on with its owning thread: let ownership go before the handle.
void CloseMutex(win::HANDLE mutex) {
  win::ReleaseMutex(mutex);
  win::CloseHandle(mutex);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool IsSwitch(std::string_view argument, std::string_view name) {
  return argument.size() == name.size() + 1 && (argument[0] == '-' || argument[0] == '/') &&
         win::NamesEqual(argument.substr(1), name);
}

bool IsRestartMarker(std::string_view argument) { return IsSwitch(argument, kRestartMarker + 1); }

bool AnyArgument(bool (*test)(std::string_view)) {
  for (const std::string& a : OwnArguments())
    if (test(a)) return true;
  return false;
}

constexpr const char* kCompatIntro =
    "The program was started in compatibility mode.\r\n"
    "The compatibility settings should be deactivated, as they can lead to undesirable effects.\r\n\r\n";

int Ask(const std::string& question) {
  return win::MessageBox(nullptr, kCompatIntro + question, Zvregistry::AppNameLong(), win::MB_YESNO | win::MB_ICONQUESTION);
}

void Fix(bool elevated, bool userLayers, bool machineLayers) {
  win::SetEnvironmentVariable("__COMPAT_LAYER", nullptr);
  if (userLayers) SetOwnPermLayers("", false);
  if (machineLayers) SetOwnPermLayers("", true);
  if (RestartSelf(elevated)) win::ExitProcess(win::ERROR_RETRY);
}

}  // namespace

std::string OwnProgramFile() {
  std::string path;
  if (!GetOwnExePath(path)) return {};
  return path.substr(path.find_last_of('\\') + 1);
}

std::vector<std::string> OwnArguments() {
  std::vector<std::string> argv = win::CommandLineToArgv(win::GetCommandLine());
  if (!argv.empty()) argv.erase(argv.begin());
  return argv;
}

std::string ProgramName(std::string_view programFile) {
  std::string name = Lower(programFile);
  if (name.size() > 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

bool TakesPart(std::string_view programFile) {
  const std::string name = ProgramName(programFile);
  if (name.empty()) return false;
  // A "|"-separated list, compared name by name as ProgramName gives them.
  const auto listed = [&name](const std::string& list) {
    for (std::size_t at = 0; at <= list.size();) {
      const std::size_t end = std::min(list.find('|', at), list.size());
      if (ProgramName(std::string_view(list).substr(at, end - at)) == name) return true;
      at = end + 1;
    }
    return false;
  };
  return listed(Zvregistry::SuiteToolList()) && !listed(Zvregistry::SuiteHelperList());
}

bool IsUnattendedStartOf(std::string_view programFile, const std::vector<std::string>& arguments) {
  const std::string program = ProgramName(programFile) + ".exe";
  const std::string first = arguments.empty() ? std::string() : Lower(arguments.front());
  if (program == "pictrix.exe" || program == "sectamo.exe" || program == "zvmessages.exe") return !arguments.empty();
  if (program == "brisko.exe") return first == "/schedulestart" || first == "/createtask" || first == "/remove";
  if (program == "taskaro.exe") return first == "/runwithuac";
  if (program == "hivora.exe") return first == "remotecontrol";
  if (program == "erasio.exe") return first == "--autostart";
  if (program == "gathero.exe") {
    for (const std::string& a : arguments)
      if (IsSwitch(a, "showsettings")) return true;
  }
  return false;
}

bool IsUnattendedStart() { return IsUnattendedStartOf(OwnProgramFile(), OwnArguments()); }

void CheckCompatibilityMode() {
  try {
    if (IsUnattendedStart() || !IsOSVersionShimmed()) return;
    const bool userLayers = HasOwnPermLayers(GPLK_USER);
    const bool machineLayers = HasOwnPermLayers(GPLK_MACHINE);
    if (!userLayers && !machineLayers) {
      // The mode comes from elsewhere (a parent's layer, a shortcut): nothing to remove.
      if (Ask("Do you want to run the application anyway?") == win::IDNO) win::ExitProcess(10);
      return;
    }
    if (machineLayers && Zvregistry::IsUserLimited()) {
      if (Ask("You need administrator permissions for these changes.\r\n\r\n"
              "Do you want to deactivate compatibility settings and restart the application?") == win::IDYES)
        Fix(true, userLayers, machineLayers);
      return;
    }
    if (AnyArgument(&IsRestartMarker) ||
        Ask("Do you want to deactivate compatibility settings and restart the application?") == win::IDYES)
      Fix(false, userLayers, machineLayers);
  } catch (...) {
    // The start goes on whatever failed here.
  }
}

bool RestartSelf(bool elevated) {
  std::string path;
  if (!GetOwnExePath(path)) return false;
  std::string parameters;
  for (const std::string& a : OwnArguments()) {
    if (IsRestartMarker(a)) continue;
    if (!parameters.empty()) parameters += ' ';
    parameters += win::QuoteArgument(a);
  }
  if (elevated) parameters += (parameters.empty() ? "" : " ") + std::string(kRestartMarker);
  win::STARTUPINFO startup;
  win::GetStartupInfo(&startup);
  win::SHELLEXECUTEINFO info;
  info.lpVerb = elevated ? "runas" : "";
  info.lpFile = path;
  info.lpParameters = parameters;
  info.nShow = (startup.dwFlags & win::STARTF_USESHOWWINDOW) ? startup.wShowWindow : win::SW_SHOWDEFAULT;
  return win::ShellExecuteEx(&info) && info.hInstApp > 32;
}

bool IsUpdateCheckDue(int& days) {
  days = -1;
  Corekit::TDateTime last = 0;
  const Corekit::TDateTime now = Corekit::Now();
  if (Zvregistry::GetProductRegDateTimeValue("", "LastUpdateCheck", last) && last < now)
    days = static_cast<int>(std::floor(now - last));
  return days == -1 || days > 20;
}

void ShowUpdateReminder() {
  if (Zvregistry::RunningInIDE()) return;
  if (!Zvregistry::IsAdmin() && Zvregistry::CurrentOS() <= 6) return;
  if (!OwnArguments().empty() || !TakesPart(OwnProgramFile())) return;
  const std::string novamo = Zvregistry::CurAppDir() + "Novamo.exe";
  if (win::GetFileAttributes(novamo) == win::INVALID_FILE_ATTRIBUTES) return;
  Corekit::TDateTime remindAfter = 0;
  if (!Zvregistry::GetProductRegDateTimeValue("", "RemindAgainAfter", remindAfter)) remindAfter = Corekit::Now() - 1;
  int days = 0;
  if (!(Corekit::Now() > remindAfter) || !IsUpdateCheckDue(days)) return;
  Zvregistry::SetProductRegDWORDValue("", "LaunchedNovamo", 0, true, false, false);
  std::string self;
  GetOwnExePath(self);
  Zvhelper::ShellExecuteWait(novamo, "/reminder \"" + self + "\"", win::SW_SHOWNORMAL);
  if (Zvregistry::GetProductRegSetting("", "LaunchedNovamo", false)) win::ExitProcess(0);
}

std::string PasswordMutexName() { return "Local\\" + Zvregistry::AppNameLong() + " Password"; }

void ZVAppInitialize() {
  if (Zvregistry::RunningInIDE()) return;
  // The machine's programs carry no icon resources; a Qt program sets its window icon itself.
  CheckCompatibilityMode();
  if (TakesPart(OwnProgramFile())) {
    const std::string name = PasswordMutexName();
    win::HANDLE mutex = win::CreateMutex(nullptr, true, name);
    if (mutex && win::GetLastError() == win::ERROR_ALREADY_EXISTS) {
      // Another process of this account passed the gate and holds the name.
      g_passwordMutex = mutex;
    } else {
      if (mutex) CloseMutex(mutex);
      if (!IsUnattendedStart()) uPassword::PasswordGate(true);
      g_passwordMutex = win::CreateMutex(nullptr, true, name);
    }
  }
  ShowUpdateReminder();
}

void ZVAppFinalize() {
  if (g_passwordMutex) CloseMutex(g_passwordMutex);
  g_passwordMutex = nullptr;
}

}  // namespace Units
