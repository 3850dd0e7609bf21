#include "ZVInstallHelper/ZVSetupUtils.h"

#include <cstdio>
#include <mutex>
#include <optional>

#include "Outside/ZVBase/ZVBase.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/kernel/Handles.h"
#include "Platform/kernel/Synch.h"
#include "Platform/modules/MachineModules.h"
#include "Platform/modules/PeImage.h"
#include "Platform/process/CommandLine.h"
#include "Platform/process/Process.h"
#include "Platform/system/System.h"
#include "Platform/ui/MessageBox.h"
#include "Platform/ui/WindowMessages.h"
#include "Units/BRMUtils.h"

namespace ZVSetupUtils {

namespace {

using namespace win;

constexpr UINT WM_ENDSESSION = 0x0016;
constexpr DWORD kNoInitRoutine = 1154;  // ERROR_INVALID_DLL, when the loader gave no error
constexpr DWORD kProcessGone = 1067;    // ERROR_PROCESS_ABORTED

struct Environment {
  bool known = false;
  bool wow64 = false;
  DWORD major = 0;
  DWORD minor = 0;
};

std::mutex g_lock;
Environment g_environment;
std::optional<std::vector<std::string>> g_arguments;

Environment ReadEnvironment() {
  std::lock_guard guard(g_lock);
  if (!g_environment.known) {
    g_environment.known = true;
    g_environment.wow64 = ZVBase::IsCurrentProcessWow64();
    OSVERSIONINFOEX info;
    info.dwOSVersionInfoSize = OSVERSIONINFO_SIZE;
    if (GetVersionEx(&info)) {
      g_environment.major = info.dwMajorVersion;
      g_environment.minor = info.dwMinorVersion;
    }
  }
  return g_environment;
}

std::uint32_t Le32(const BYTE* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
WORD Le16(const BYTE* p) { return static_cast<WORD>(p[0] | p[1] << 8); }

std::string WithoutExtension(const std::string& fileName) {
  const std::size_t dot = fileName.find_last_of('.');
  return dot == std::string::npos ? fileName : fileName.substr(0, dot);
}

bool WithRetry(const TModuleEntry& row, TModuleStatus& status, bool quiet, bool registering) {
  const std::string folder = BRMUtils::GetExeFolder();
  for (;;) {
    status = {};
    if (folder.empty()) {
      // No folder: a bare name would be looked for wherever the loader looks.
      status.error = ERROR_FILE_NOT_FOUND;
    } else {
      const std::string path = folder + row.fileName;
      if (registering ? RegisterModule(path, status) : UnregisterModule(path, status)) return true;
    }
    if (quiet || (row.flags & mfNoDialog)) return false;
    if ((status.error & 0xFFFF) == ERROR_SERVICE_MARKED_FOR_DELETE && (row.flags & mfMarkedForDeleteIsDone)) return true;
    switch (AskModuleFailure(row.fileName, registering, status)) {
      case TModuleAnswer::Abort:
        return false;
      case TModuleAnswer::Ignore:
        return true;
      case TModuleAnswer::Retry:
        break;
    }
  }
}

}  // namespace

bool ModuleApplies(const TModuleEntry& row) {
  const Environment e = ReadEnvironment();
  if (!(e.wow64 ? row.on64BitWindows : row.on32BitWindows)) return false;
  return e.major > row.minMajor || (e.major == row.minMajor && e.minor >= row.minMinor);
}

void ResetModuleEnvironment() {
  std::lock_guard guard(g_lock);
  g_environment = {};
}

DWORD GetImageKind(const std::string& path, TImageKind& kind) {
  kind = TImageKind::Other;
  DWORD error = ERROR_SUCCESS;
  std::unique_ptr<modules::PeSource> file = modules::OpenPeFile(path, &error);
  if (!file) return error ? error : ERROR_BAD_EXE_FORMAT;
  BYTE dos[64];
  if (!file->Read(0, sizeof dos, dos) || Le16(dos) != 0x5A4D) return ERROR_BAD_EXE_FORMAT;
  const auto newHeader = static_cast<std::int32_t>(Le32(dos + 0x3C));
  BYTE nt[248];
  if (newHeader > 0 && file->Read(std::uint64_t(newHeader), sizeof nt, nt) && Le32(nt) == 0x00004550 &&
      Le16(nt + 20) >= 2) {
    const WORD magic = Le16(nt + 24);
    if (magic == modules::IMAGE_NT_OPTIONAL_HDR32_MAGIC) kind = TImageKind::Image32;
    if (magic == modules::IMAGE_NT_OPTIONAL_HDR64_MAGIC) kind = TImageKind::Image64;
  }
  return ERROR_SUCCESS;
}

bool CallModuleEntry(const std::string& path, std::string_view entryName, TModuleStatus& status) {
  status.stage = 1;
  modules::HMODULE module = modules::LoadLibrary(path);
  if (!module) {
    const DWORD e = GetLastError();
    status.error = e ? e : kNoInitRoutine;
    return false;
  }
  bool ok = false;
  if (modules::FARPROC proc = modules::GetProcAddress(module, entryName)) {
    status.stage = 2;
    using Entry = HRESULT (*)();
    status.error = static_cast<DWORD>(reinterpret_cast<Entry>(proc)());
    ok = status.error == 0;
  } else {
    status.error = ERROR_PROC_NOT_FOUND;
  }
  modules::FreeLibrary(module);
  return ok;
}

bool CallRegsvr32(const std::string& path, std::string_view entryName, TModuleStatus& status) {
  if (!ZVBase::IsCurrentProcessWow64()) {
    status.stage = 0;
    status.error = ERROR_BAD_ENVIRONMENT;
    return false;
  }
  std::string commandLine = "regsvr32.exe ";
  if (entryName == "DllUnregisterServer") commandLine += "/u ";
  commandLine += "/s \"" + path + "\"";
  const std::string program = modules::SystemDirectory() + "\\regsvr32.exe";

  status.stage = 1;
  ZVBase::TZVFsRedirection* redirection = ZVBase::TZVFsRedirection::GetInstance();
  const bool wasEnabled = redirection->IsRedirectionEnabled();
  redirection->DisableRedirection();
  STARTUPINFO startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_SHOW;
  PROCESS_INFORMATION process;
  const bool started = CreateProcess(program, commandLine, nullptr, nullptr, false, 0, nullptr, "", &startup, &process);
  const DWORD startError = GetLastError();
  if (wasEnabled) redirection->EnableRedirection();
  if (!started) {
    status.error = startError ? startError : ERROR_FILE_NOT_FOUND;
    return false;
  }
  status.stage = 2;
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  if (GetExitCodeProcess(process.hProcess, &code)) {
    status.error = code;
  } else {
    const DWORD e = GetLastError();
    status.error = e ? e : kProcessGone;
  }
  CloseHandle(process.hProcess);
  if (process.hThread) CloseHandle(process.hThread);
  return status.error == 0;
}

bool RunModuleEntry(const std::string& path, std::string_view entryName, TModuleStatus& status) {
  status.stage = 0;
  TImageKind kind = TImageKind::Other;
  if (DWORD e = GetImageKind(path, kind)) {
    status.error = e;
    return false;
  }
  switch (kind) {
    case TImageKind::Image32:
      return CallModuleEntry(path, entryName, status);
    case TImageKind::Image64:
      return CallRegsvr32(path, entryName, status);
    case TImageKind::Other:
      break;
  }
  status.error = ERROR_BAD_EXE_FORMAT;
  return false;
}

bool RegisterModule(const std::string& path, TModuleStatus& status) {
  return RunModuleEntry(path, "DllRegisterServer", status);
}

bool UnregisterModule(const std::string& path, TModuleStatus& status) {
  return RunModuleEntry(path, "DllUnregisterServer", status);
}

bool RegisterModuleWithRetry(const TModuleEntry& row, TModuleStatus& status, bool quiet) {
  return WithRetry(row, status, quiet, true);
}

bool UnregisterModuleWithRetry(const TModuleEntry& row, TModuleStatus& status, bool quiet) {
  return WithRetry(row, status, quiet, false);
}

std::string ModuleFailureText(const std::string& fileName, bool registering, const TModuleStatus& status) {
  char numbers[64];
  std::snprintf(numbers, sizeof numbers, "%d\r\nError: %08X (%d)\r\n", int(status.stage), unsigned(status.error),
                static_cast<int>(status.error));
  return std::string(registering ? "A module could not be registered." : "A module could not be unregistered.") +
         "\r\n\r\nModule: " + WithoutExtension(fileName) + "\r\nAction: " + numbers + FormatSystemMessage(status.error);
}

TModuleAnswer AskModuleFailure(const std::string& fileName, bool registering, const TModuleStatus& status) {
  if (FindCmdLineSwitch("-setup-silent")) return TModuleAnswer::Abort;
  const int answer = MessageBox(nullptr, ModuleFailureText(fileName, registering, status), "Zelvo Setup",
                                MB_ABORTRETRYIGNORE | MB_ICONERROR);
  if (answer == IDRETRY) return TModuleAnswer::Retry;
  if (answer == IDIGNORE) return TModuleAnswer::Ignore;
  return TModuleAnswer::Abort;
}

void SetArguments(std::vector<std::string> arguments) {
  std::lock_guard guard(g_lock);
  g_arguments = std::move(arguments);
}

bool FindCmdLineSwitch(std::string_view text) {
  std::vector<std::string> arguments;
  {
    std::lock_guard guard(g_lock);
    if (g_arguments) arguments = *g_arguments;
  }
  if (arguments.empty()) {
    arguments = CommandLineToArgv(GetCommandLine());
    if (!arguments.empty()) arguments.erase(arguments.begin());  // the program itself
  }
  for (const auto& a : arguments)
    if (a.size() > 1 && (a[0] == '-' || a[0] == '/') && NamesEqual(std::string_view(a).substr(1), text)) return true;
  return false;
}

void CloseRamzeno() {
  HANDLE mutex = CreateMutex(nullptr, true, "Zelvo Ramzeno");
  if (mutex && GetLastError() == ERROR_ALREADY_EXISTS) {
    MessageBox(nullptr,
               "You must first close the Zelvo Ramzeno before uninstalling it!\r\nConfirm with OK.",
               "Please note:", MB_OK | MB_ICONWARNING);
    if (HWND window = FindWindow(std::string_view("TApplication"), std::string_view("Zelvo Ramzeno")))
      SendMessage(window, WM_ENDSESSION, 1, 0);
  }
  if (mutex) CloseHandle(mutex);
}

}  // namespace ZVSetupUtils
