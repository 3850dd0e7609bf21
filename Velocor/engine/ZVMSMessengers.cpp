#include "Velocor/engine/ZVMSMessengers.h"

#include <cctype>

#include "Outside/Corekit/CorekitTypes.h"
#include "Outside/Corekit/Zvhelper.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Outside/Vodudezi/Zvverinfo.h"
#include "Outside/ZVBase/ZVBase.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"

namespace {

constexpr int kMessengerShowNormal = 1;  // SW_SHOWNORMAL
constexpr const char* kMessengerCurrentVersion = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
constexpr const char* kMessengerNtCurrentVersion = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr const char* kMessengerFolder = "Messenger";

std::string MessengerNativeValue(const char* key, const char* name) {
  return Zvregistry::GetRegStringValueDef(win::HKEY_LOCAL_MACHINE, key, name, "",
                                          Zvregistry::Views({Zvregistry::rvNative}));
}

// `Folder` + "\Messenger" when `Folder` is an absolute drive path that reads as it normalises
// (no "..", no variable left); empty otherwise, so nothing is deleted from an unknown place.
std::string MessengerIn(std::string Folder) {
  while (Folder.size() > 3 && Folder.back() == '\\') Folder.pop_back();
  if (Folder.empty() || Folder.find('%') != std::string::npos ||
      win::GetPathKind(Folder) != win::PathKind::DriveAbsolute)
    return {};
  std::string norm = win::NormalizeWinPath(Folder);
  while (norm.size() > 3 && norm.back() == '\\') norm.pop_back();
  if (!win::NamesEqual(norm, Folder)) return {};
  return (norm.back() == '\\' ? norm : norm + "\\") + kMessengerFolder;
}

std::string MessengerWithBackslash(std::string Path) {
  if (Path.empty() || Path.back() != '\\') Path += '\\';
  return Path;
}

// The Windows folder as the machine's registry names it, with a trailing backslash.
std::string MessengerWindowsFolder() {
  const std::string windows = MessengerNativeValue(kMessengerNtCurrentVersion, "SystemRoot");
  return MessengerWithBackslash(windows.empty() ? "C:\\Windows" : windows);
}

std::string MessengerSystemProgram(const std::string& File) { return MessengerWindowsFolder() + "System32\\" + File; }

}  // namespace

// ---- Windows Messenger -----------------------------------------------------------------------

void TZVWindowsMessenger::Detect() {
  FileName = Zvverinfo::GetFileNameWithAbsolutePath("MSMSGS.EXE");
  Installed = !FileName.empty();
}

std::string TZVWindowsMessenger::ComponentManagerProgram() { return MessengerSystemProgram("sysocmgr.exe"); }

std::string TZVWindowsMessenger::ComponentManagerParameters() {
  return "/i:" + MessengerWindowsFolder() + "inf\\sysoc.inf /u:\"" + Zvregistry::CurAppDir() + "uninstmsmsg.ini\"";
}

void TZVWindowsMessenger::GetMessengerFolders(std::string& DeleteNow, std::string& DeleteAtRestart) {
  const std::string native = MessengerIn(MessengerNativeValue(kMessengerCurrentVersion, "ProgramFilesDir"));
  if (ZVBase::IsCurrentProcessWow64()) {
    DeleteNow = MessengerIn(MessengerNativeValue(kMessengerCurrentVersion, "ProgramFilesDir (x86)"));
    DeleteAtRestart = native;
  } else {
    DeleteNow = native;
    DeleteAtRestart = native;
  }
}

bool TZVWindowsMessenger::Remove(bool ShowRestartPrompt) {
  const std::string program = ComponentManagerProgram();
  win::DWORD code = 0;
  if (!Zvhelper::ShellExecuteWait(program, ComponentManagerParameters(), kMessengerShowNormal, &code)) {
    Corekit::Log("messenger: " + Name + " was not removed: " + program + " failed (error " +
                 std::to_string(win::GetLastError()) + ", exit code " + std::to_string(code) + ")");
    return false;
  }
  std::string now, atRestart;
  GetMessengerFolders(now, atRestart);
  if (now.empty() || !Zvregistry::DeleteDirectory(now))
    Corekit::Log("messenger: the folder \"" + now + "\" was not deleted");
  if (atRestart.empty() || !Zvhelper::DeleteFileOnReboot(atRestart))
    Corekit::Log("messenger: the folder \"" + atRestart + "\" was not scheduled for deletion");
  if (ShowRestartPrompt) Zvregistry::ShowRebootPrompt();
  return true;
}

// ---- Windows Live Messenger ------------------------------------------------------------------

TZVLiveMessenger::TZVLiveMessenger() : reader_(std::make_unique<zvapps::TZVInstalledRegApps>()) {}
TZVLiveMessenger::~TZVLiveMessenger() = default;

void TZVLiveMessenger::Detect() {
  FileName = Zvverinfo::GetFileNameWithAbsolutePath(ProgramFile);
  App = reader_->FindApp(Name);
  Installed = !FileName.empty() || App != nullptr;
}

bool TZVLiveMessenger::IsProductCode(const std::string& Code) {
  if (Code.size() != 38 || Code.front() != '{' || Code.back() != '}') return false;
  for (std::size_t i = 1; i < 37; ++i) {
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? Code[i] != '-' : !std::isxdigit(static_cast<unsigned char>(Code[i]))) return false;
  }
  return true;
}

bool TZVLiveMessenger::Remove(bool ShowRestartPrompt) {
  if (!App) return false;
  // The code becomes part of a command line: anything but one product code could add switches
  // or a second product to it.
  if (!IsProductCode(App->ProductCode)) {
    Corekit::Log("messenger: " + Name + " was not removed: its product code \"" + App->ProductCode +
                 "\" is no {GUID}");
    return false;
  }
  const std::string program = MessengerSystemProgram("MsiExec.exe");
  win::DWORD code = 0;
  if (!Zvhelper::ShellExecuteWait(program, "/X" + App->ProductCode + " /quiet", kMessengerShowNormal, &code)) {
    Corekit::Log("messenger: " + Name + " was not removed: " + program + " failed (error " +
                 std::to_string(win::GetLastError()) + ", exit code " + std::to_string(code) + ")");
    return false;
  }
  if (ShowRestartPrompt) Zvregistry::ShowRebootPrompt();
  return true;
}
