#pragma once
// The install helper's module registration and its closing of Ramzeno.
//
// Ten modules of the program folder are registered at installation and unregistered at removal,
// row by row of one constant table. A 32-bit module file runs its self-registration entry in
// this process; a 64-bit one is handed to the system folder's regsvr32.exe, only under WOW64.
// Every attempt fills a status (how far it got, and the Windows error, the entry's HRESULT or
// regsvr32's exit code), which the helper turns into its exit code.
//
// With no program folder nothing is loaded or started: a bare module name would be looked for
// elsewhere, so the attempt fails at once with ERROR_FILE_NOT_FOUND at stage 0.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/WinTypes.h"

namespace ZVSetupUtils {

using win::BYTE;
using win::DWORD;

// A failure is final at once, without the dialog.
inline constexpr BYTE mfNoDialog = 0x01;
// An error whose low word is ERROR_SERVICE_MARKED_FOR_DELETE counts as success.
inline constexpr BYTE mfMarkedForDeleteIsDone = 0x02;

struct TModuleEntry {
  const char* fileName;
  DWORD minMajor;
  DWORD minMinor;
  bool on32BitWindows;
  bool on64BitWindows;
  BYTE flags;
};

inline constexpr std::array<TModuleEntry, 10> kModules{{
    {"ZVDefrag.dll", 5, 0, true, true, 0},
    {"ZVCredUIx86.dll", 6, 0, true, true, 0},
    {"ZVCredUIx64.dll", 6, 0, false, true, 0},
    {"ZVThemex86.dll", 5, 1, true, true, mfMarkedForDeleteIsDone},
    {"ZVThemex64.dll", 5, 1, false, true, mfMarkedForDeleteIsDone},
    {"ZVShellExt32.dll", 4, 0, true, true, 0},
    {"ZVShellExt64.dll", 4, 0, false, true, 0},
    {"ZVContextx86.dll", 4, 0, true, true, 0},
    {"ZVContextx64.dll", 4, 0, false, true, 0},
    {"ZVProgSt.dll", 5, 0, true, true, 0},
}};

// Stage: 0 the file's kind was being found, 1 the module was being loaded or regsvr32 started,
// 2 the entry or regsvr32 ran to its end.
struct TModuleStatus {
  BYTE stage = 0;
  DWORD error = 0;
};

enum class TImageKind { Image32, Image64, Other };
enum class TModuleAnswer { Abort, Ignore, Retry };

// The running Windows (major.minor) and WOW64, read once per process.
bool ModuleApplies(const TModuleEntry& row);
// Forgets what ModuleApplies read, so the next call reads the machine again (tests).
void ResetModuleEnvironment();

DWORD GetImageKind(const std::string& path, TImageKind& kind);
bool CallModuleEntry(const std::string& path, std::string_view entryName, TModuleStatus& status);
bool CallRegsvr32(const std::string& path, std::string_view entryName, TModuleStatus& status);
bool RunModuleEntry(const std::string& path, std::string_view entryName, TModuleStatus& status);
bool RegisterModule(const std::string& path, TModuleStatus& status);
bool UnregisterModule(const std::string& path, TModuleStatus& status);

bool RegisterModuleWithRetry(const TModuleEntry& row, TModuleStatus& status, bool quiet);
bool UnregisterModuleWithRetry(const TModuleEntry& row, TModuleStatus& status, bool quiet);

// The failure dialog (Abort, Retry, Ignore); Abort without a dialog under "-setup-silent".
TModuleAnswer AskModuleFailure(const std::string& fileName, bool registering, const TModuleStatus& status);
// The dialog's text.
std::string ModuleFailureText(const std::string& fileName, bool registering, const TModuleStatus& status);

// The program's arguments, which the switches are read from (the process's command line until
// set; tests set their own).
void SetArguments(std::vector<std::string> arguments);
// True when some argument, after its first character "-" or "/", equals `text` in any case.
bool FindCmdLineSwitch(std::string_view text);

// When Ramzeno runs (its mutex "Zelvo Ramzeno" exists), asks the user to close it and then tells
// its window that the session ends.
void CloseRamzeno();

}  // namespace ZVSetupUtils
