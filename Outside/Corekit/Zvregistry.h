#pragma once
// Corekit's registry unit: product settings, registry access with view sets, the undo centre's
// backup session, the change journal, usage counting, the Windows version code, folders and rights.
//
// Every registry write made through this unit while a backup session runs is first recorded in
// the session (UndoCenter.h) with the value it had, so the session can be reversed. A write whose
// record cannot be made is refused: a change that cannot be undone is not made.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Outside/Corekit/CorekitTypes.h"
#include "Platform/registry/Registry.h"

namespace Zvregistry {

using win::DWORD;
using win::HKEY;

// Registry views. A view set names the views an operation uses; getters read the first view
// (in the order default, 64-bit, native) that holds the value, setters write every view named.
enum TRegView : std::uint8_t { rv64Bit = 0, rvDefault = 1, rvNative = 2 };
using TRegViewSet = std::uint8_t;
constexpr TRegViewSet Views(std::initializer_list<TRegView> views) {
  TRegViewSet s = 0;
  for (TRegView v : views) s = static_cast<TRegViewSet>(s | (1u << v));
  return s;
}
constexpr TRegViewSet kDefaultView = 1u << rvDefault;

// ---- Product settings ----------------------------------------------------------------------
// The product-settings key: HKEY_CURRENT_USER\Software\Zelvo\Utilities for the user's own
// settings, HKEY_LOCAL_MACHINE\SOFTWARE\Zelvo\Utilities for machine-wide defaults. Getters read the
// user's value first and fall back to the machine-wide one; a missing value reads as a failure.
extern const char* const kProductRegKey;

bool GetProductRegDWORDValue(const std::string& subKey, const std::string& name, DWORD& value,
                             TRegViewSet views = kDefaultView);
// A date-time is kept as an 8-byte REG_BINARY value (the little-endian double).
bool GetProductRegDateTimeValue(const std::string& subKey, const std::string& name, Corekit::TDateTime& value,
                                TRegViewSet views = kDefaultView);
bool GetProductRegSetting(const std::string& subKey, const std::string& name, bool defaultValue,
                          TRegViewSet views = kDefaultView);
std::string GetProductRegStringValueDef(const std::string& subKey, const std::string& name,
                                        const std::string& defaultValue, TRegViewSet views = kDefaultView);

// The three flags of the writers: CreateKey (create the subkey when it is missing, else the write
// fails on a missing subkey), AllUsers (write the machine-wide key instead of the user's), and
// Record (record the old value in the running backup session). Failures set the last error.
bool SetProductRegDWORDValue(const std::string& subKey, const std::string& name, DWORD value, bool createKey,
                             bool allUsers, bool record);
bool SetProductRegDateTimeValue(const std::string& subKey, const std::string& name, Corekit::TDateTime value,
                                bool createKey, bool allUsers, bool record);
bool SetProductRegStringValue(const std::string& subKey, const std::string& name, const std::string& value,
                              bool createKey, bool allUsers, bool record);

// The password protection of the suite's programs, subkey "Protection": "Enabled" (a Boolean
// setting, default off), "PasswordHash" (the password's salted digest, uPassword's HashPassword;
// an old MD5 digest of 32 lower-case hexadecimal digits until its next login)
// and "PasswordHint" (shown when the password is asked for).
extern const char* const kProtectionSubKey;
extern const char* const kProtectionEnabled;
extern const char* const kProtectionPasswordHash;
extern const char* const kProtectionPasswordHint;

// ---- Registry --------------------------------------------------------------------------------
bool GetRegDWORDValue(HKEY root, const std::string& path, const std::string& name, DWORD& value,
                      TRegViewSet views = kDefaultView);
// A DWORD value as it is; a text value read as a decimal number; anything else gives the default.
int GetRegIntValue(HKEY root, const std::string& path, const std::string& name, int defaultValue,
                   TRegViewSet views = kDefaultView);
// A text value (REG_SZ or REG_EXPAND_SZ, not expanded); anything else gives the default.
std::string GetRegStringValueDef(HKEY root, const std::string& path, const std::string& name,
                                 const std::string& defaultValue, TRegViewSet views = kDefaultView);
// A text value that may be an indirect string: "@<module>,-<id>" reads string <id> of the module
// (its path may hold %NAME% variables; a bare name is in the system folder) from the machine's
// module strings; any other text is returned as stored. An indirect string whose string cannot
// be found reads as the default.
std::string GetLocalizedStringFromRegistry(HKEY root, const std::string& path, const std::string& name,
                                           const std::string& defaultValue = "", TRegViewSet views = kDefaultView);
bool GetRegBinaryValue(HKEY root, const std::string& path, const std::string& name, std::vector<win::BYTE>& value,
                       TRegViewSet views = kDefaultView);
// Booleans: a DWORD, or a text holding a decimal number, is True when not 0; the texts "true"
// and "yes" are True, "false" and "no" False; anything else gives the default. GetRegSettingEx tells whether the
// value was there and readable.
bool GetRegSetting(HKEY root, const std::string& path, const std::string& name, bool defaultValue,
                   TRegViewSet views = kDefaultView);
bool GetRegSettingEx(HKEY root, const std::string& path, const std::string& name, bool& value,
                     TRegViewSet views = kDefaultView);

// Writers create the key when it is missing and return False on failure (last error set).
bool SetRegDWORDValue(HKEY root, const std::string& path, const std::string& name, DWORD value,
                      TRegViewSet views = kDefaultView);
bool SetRegStringValue(HKEY root, const std::string& path, const std::string& name, const std::string& value,
                       TRegViewSet views = kDefaultView);
bool SetRegBinaryValue(HKEY root, const std::string& path, const std::string& name,
                       const std::vector<win::BYTE>& value, TRegViewSet views = kDefaultView);
bool SetOneIfTrue(HKEY root, const std::string& path, const std::string& name, bool value,
                  TRegViewSet views = kDefaultView);
bool DeleteRegValue(HKEY root, const std::string& path, const std::string& name, TRegViewSet views = kDefaultView);
bool KeyExist(HKEY root, const std::string& path, TRegViewSet views = kDefaultView);
bool RegValueExists(HKEY root, const std::string& path, const std::string& name, TRegViewSet views = kDefaultView);
// Makes a key (created when missing) open to every user of the machine: its DACL, as
// RegGetKeySecurity shows it, gains full control for Users, inherited by its subkeys. Changing a
// machine-wide key's DACL is an administrator's right. A Windows error.
win::LONG ForceRegKeyAccess(HKEY root, const std::string& path);
// Subkey names of every view in the set, without repeats, in enumeration order.
std::vector<std::string> EnumRegKeysEx(HKEY root, const std::string& path, TRegViewSet views = kDefaultView);
// The text values (REG_SZ, REG_EXPAND_SZ, not expanded) of a key in every view of the set, as
// name and data pairs in enumeration order; a name met in an earlier view is not repeated, and
// values of other types are left out. False when the key opens in none of the views.
bool EnumRegValuesEx(HKEY root, const std::string& path, std::vector<std::pair<std::string, std::string>>& values,
                     TRegViewSet views = kDefaultView);
// Root-key names both ways. GetMainKeyFromString takes the long name ("HKEY_LOCAL_MACHINE") or
// its short form ("HKLM"), without regard to case; an empty or unknown name gives null, which no
// call accepts as a root. GetMainKeyString gives the long name, or "" for anything else.
HKEY GetMainKeyFromString(std::string_view name);
std::string GetMainKeyString(HKEY root);

// ---- Backup session (the undo centre) ------------------------------------------------------
// BackupStart opens a session in the undo centre (one per process at a time; a second start
// while one is open is refused); BackupEnd closes it. Backup_Running tells whether one is open
// and recording; SetBackup_Running lets a caller pause the recording for a write that must not
// be undone, and resume it.
bool BackupStart(int kind, const std::string& text);
void BackupEnd();
bool Backup_Running();
void SetBackup_Running(bool running);
// Records a service's start type before it changes (code 1 disabled, 2 manual, 3 automatic,
// 4 automatic delayed) with the service's start values as they are in the registry.
bool BackupService(const std::string& serviceName, int startTypeCode, int action);
// Keeps a file in the open session before the caller deletes it: a copy of its bytes (with their
// SHA-256), its attributes, access and write times and mode, so reversing the session puts it
// back as it was. The copy is readable by the session's account alone. True only once the copy
// and its record are on disk; false (nothing kept) outside a recording session, for anything but
// a regular file (a link is never followed), and when any write fails: the caller then must not
// delete the file. A file kept once in a session is not copied again.
bool BackupFile(const std::string& path);
// The same for a file the caller is about to replace (atomically) rather than delete: reversing
// the session puts the kept bytes back over whatever then stands there, atomically too.
bool BackupFileBeforeReplace(const std::string& path);
// Records, in the open session, a folder about to be removed, so reversing makes it again (with
// its attributes) before the files it held come back.
bool BackupFolderRemoval(const std::string& folder);
// For a file kept with BackupFile (or a folder recorded with BackupFolderRemoval) that the caller
// then could not delete after all: its record leaves the open session again (the file's copy
// goes too), so the session holds only what was changed and its reversal never meets the file
// still standing. False (ERROR_NOT_FOUND) when the session holds no such record.
bool WithdrawBackupFile(const std::string& path);
bool WithdrawFolderRemoval(const std::string& folder);
// Records the display name of the theme in use before it changes.
bool BackupTheme(const std::string& displayName);
// Records the active power scheme before it changes, so reversing the session makes it active
// again. False (last error set) when the active scheme cannot be read or the record not made.
bool BackupPowerScheme();
// Id of the open session, or 0.
int CurrentBackupSessionId();

// ---- Change journal --------------------------------------------------------------------------
// A bracket around a system-setting change: JournalStart gives an id, JournalCommit (id) keeps
// the changes made since, JournalEnd closes the bracket. JournalSetFlag records a marker in the
// running session (4096: browser settings changed). While Journal_Discard is set nothing is
// written through the journal.
int JournalStart();
void JournalCommit(int id);
void JournalEnd();
void JournalSetFlag(DWORD flag);
bool Journal_Discard();
void SetJournal_Discard(bool discard);

// ---- Usage, version, folders, rights -------------------------------------------------------
// Counts one applied change (product setting "UsageData\AppliedChanges" of the user).
void IncreaseUsageData();
DWORD UsageDataCount();

// 6 Windows XP, 7 Windows Vista. Read from the registry each time, except under a
// TCurrentOSScope on the calling thread.
int CurrentOS();

// While one lives, CurrentOS on its thread reads the version once and answers from that: a scan
// whose every visual effect, picture and area asks for it would otherwise open the version key
// each time. Made for one scan and gone at its end, so a version changed between two scans is
// seen by the second. Scopes nest; the innermost serves.
class TCurrentOSScope {
 public:
  TCurrentOSScope();
  ~TCurrentOSScope();
  TCurrentOSScope(const TCurrentOSScope&) = delete;
  TCurrentOSScope& operator=(const TCurrentOSScope&) = delete;

 private:
  friend int CurrentOS();
  TCurrentOSScope* outer_;
  int os_ = 0;  // 0 until read
};
inline constexpr int kOsWindowsXP = 6;
inline constexpr int kOsWindowsVista = 7;

// The suite's tool lists, a machine-wide product setting (subkey "Suite"): "Tools" names the
// desktop tools that take part in the password gate and the update reminder, "Helpers" the
// helper programs that never do; each a text of lower-case program file names, each enclosed in
// "|". The update reminder's own values are product settings of the user: "RemindAgainAfter"
// and "LastUpdateCheck" (date-times) and "LaunchedNovamo" (DWORD flag the update program sets).
std::string SuiteToolList();
std::string SuiteHelperList();

// The suite's data folder as a Windows path ending in a backslash.
std::string CurAppDataDir();
// The program folder as a Windows path ending in a backslash.
std::string CurAppDir();
std::string AppNameLong();
std::string AppNameShort();
// C:\Windows\Temp\ (created on demand).
std::string GetTempDir();
// Expands %NAME% from the machine's environment (SystemRoot, windir, ProgramFiles, ...);
// unknown names stay as they are.
std::string ZVExpandEnvStrings(const std::string& text);

// The user's local application-data folder, ending in a backslash (Shell Folders "Local AppData",
// else the version's usual folder).
std::string GetLocalAppDataDir();
// The path of a shell special folder by its CSIDL number (from the Shell Folders keys of the user
// or, for the common folders, of the machine); empty for a number it does not know.
std::string GetFolderLocStr(int csidl);

// ---- Files -----------------------------------------------------------------------------------
// Windows paths. None of these follows a symbolic link out of the folder it works on.
// Deletes the files matching a mask ("C:\x\*.log"; '*' and '?' in the last part only); True when
// every match was deleted.
bool DeleteFiles(const std::string& mask);
// Deletes everything inside a folder, with subfolders when `recursive`; the folder stays.
bool EmptyDirectory(const std::string& folder, bool recursive);
// Deletes a folder and everything in it.
bool DeleteDirectory(const std::string& folder);
// Splits a command line into an existing program file and its arguments (a quoted first part, or
// the shortest unquoted prefix that names an existing file; %NAME% expanded first). A program
// named without a folder is looked for in the system folder, then the Windows folder, and
// `programFile` is its full path. False when no program file exists.
bool FindFileAndVerifyArguments(const std::string& commandLine, std::string& programFile, std::string& arguments);
// The result-code form, which also looks at the arguments: 0 a program file and, when the
// arguments are plainly one absolute local file path (a drive path, quoted or without blanks), an
// existing file or folder there; 1 no program file; 2 the program exists but that argument file
// does not (`arguments` is then the path, without its quotation marks). Any other argument
// (switches, several words, a relative name, a URL) is never taken for a missing file, nor is a
// path on a drive that is not fixed (a network or removable drive may simply be away), nor one
// whose existence cannot be told.
enum FileVerifyResult { fvOk = 0, fvNoProgram = 1, fvMissingArgument = 2 };
FileVerifyResult FindFileAndVerifyArguments(const std::string& commandLine, std::string& programFile,
                                            std::string& arguments, bool checkArguments);

// Whether `path` names an existing file (a folder is not one).
bool ZVFileExists(const std::string& path);
// Whether `path` names something: 0 an existing file or folder, 1 nothing there (the folder it
// would lie in exists or is missing too), 2 it cannot be told (an empty or relative path, a drive
// the machine does not have, or a folder on the way that may not be read). With
// `expandEnvironment`, %NAME% is expanded first.
unsigned char FileOrDirExists(const std::string& path, bool expandEnvironment);
// Whether `path` lies on a fixed drive, as GetDriveType answers for its drive (the machine's one
// answer, its image volumes included); a network path (UNC or a remote drive) counts only with
// `networkIsFixed`; removable and CD drives never count.
bool FileIsOnFixedDrive(const std::string& path, bool networkIsFixed);
// Whether `folder` exists and holds nothing.
bool IsDirectoryEmpty(const std::string& folder);

// Private-profile (ini) files through the machine's GetPrivateProfileString /
// WritePrivateProfileString: section and key names compare case-insensitively, values are trimmed
// and lose one pair of enclosing double quotes. A write replaces the key's value, adds the key at
// the end of its section, or adds the section at the end of the file; every other line stays as it
// was. The file is named by its full path, and inside a backup session the key's former value is
// recorded. Files above 16 MB are refused.
std::string GetPPString(const std::string& iniFile, const std::string& section, const std::string& key,
                        const std::string& defaultValue);
bool WritePPString(const std::string& iniFile, const std::string& section, const std::string& key,
                   const std::string& value);
// The same on a file's text (nullopt: no such key; a null value removes the key's line).
std::optional<std::string> IniValue(const std::string& text, const std::string& section, const std::string& key);
std::string IniWithValue(const std::string& text, const std::string& section, const std::string& key,
                         const std::optional<std::string>& value);

// Asks the user to restart Windows. Headless: the request is recorded (Zvhelper::RecordedRequests).
void ShowRebootPrompt();

// The caller's token decides: LocalSystem and an elevated administrator are admins; a sudo
// member's filtered token and everyone else are limited users.
bool IsAdmin();
// An administrator, or a member of Power Users.
bool IsPowerUser();
bool IsUserLimited();
bool RunningInIDE();

// The state a service reports (1 stopped, 2 start pending, 3 stop pending, 4 running, 5-7 the
// continue, pause and paused states); 0 when there is no such service or it cannot be asked.
DWORD GetServiceState(const std::string& serviceName);

// Corekit's service start types and actions (its own numbering; the start types are Windows').
enum TServiceStartType { sstBoot = 0, sstSystem = 1, sstAutomatic = 2, sstManual = 3, sstDisabled = 4 };
enum TServiceAction { saNone = 0, saStart = 1, saStop = 2 };
// Sets a service's start type and then starts or stops it (an administrator's right: anybody
// else fails with ERROR_ACCESS_DENIED). A service already in the state asked for counts as done;
// with `wait` the call returns once the start or stop is complete. False with the last error set.
bool ConfigureService(const std::string& serviceName, TServiceStartType startType, TServiceAction action, bool wait);

}  // namespace Zvregistry
