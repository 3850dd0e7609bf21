#pragma once
// The statistics database's format as the service that writes it and the client that reads it
// share it: the file's name and folder, the key and the setting that holds it, and the named
// objects through which a client asks the service for a fresh aggregation. The time texts are
// in StatisticsTimeTexts.h.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "Platform/core/WinTypes.h"

struct sqlite3;

namespace zvpsapi {

inline constexpr const char* kDatabaseFileName = "ProgramStatistics.zvdb";
// Below the machine's common application data folder.
inline constexpr const char* kDatabaseSubFolder = "Zelvo Software\\Zelvo Utilities\\Program Statistics";

using DatabaseKey = std::array<std::uint8_t, 16>;

// The value the statistics client shares; built at run time, never stored whole.
void BuildDatabaseKey(DatabaseKey& key);

// Keys an open connection of the file with `key` (a raw key) and chooses its cipher, as every
// connection must before the first page is read; an SQLite result code.
int KeyConnection(sqlite3* db, const DatabaseKey& key);

// The key is a machine setting: the binary value "DatabaseKey" (16 bytes) of
// HKLM\SOFTWARE\Zelvo\ProgramStatistics. Only LocalSystem may change that key; every local user
// may read it, as every local user may read the statistics. Without the value the key is the
// built one (BuildDatabaseKey), which the service writes there at its first start.
inline constexpr const char* kSettingsKey = "SOFTWARE\\Zelvo\\ProgramStatistics";
inline constexpr const char* kDatabaseKeyValue = "DatabaseKey";
// SYSTEM may do everything, administrators and users may read.
inline constexpr const char* kSettingsKeySddl = "D:P(A;OICI;KA;;;SY)(A;OICI;KR;;;BA)(A;OICI;KR;;;BU)";

// The key setting: 0 with the key, or an error when the value is there but unusable (the
// database is then not opened, rather than taken for damaged under a wrong key).
win::DWORD ReadDatabaseKey(DatabaseKey& key);

// An outside program sets the event and waits on the semaphore, which the service releases once
// after each aggregation asked for so.
inline constexpr const char* kStartAnalyzeName = "Global\\ZVProgStSvc_StartAnalyze";
inline constexpr const char* kAnalyzedDataReadyName = "Global\\ZVProgStSvc_AnalyzedDataReady";

// A folder of the machine's Shell Folders key (HKLM, native view) by its value name, as
// SHGetFolderPath answers for the common folders; nullopt when unset.
std::optional<std::string> MachineShellFolder(const char* valueName);
std::optional<std::string> CommonAppDataFolder();  // CSIDL_COMMON_APPDATA
std::optional<std::string> WindowsFolder();        // CSIDL_WINDOWS

// Where the database lives on this machine (the Windows path of the "Program Statistics" folder
// of the common application data folder) and the key it is read with. A non-zero result says
// there is none, with `why` filled.
win::DWORD DatabaseLocation(std::string& folder, DatabaseKey& key, std::string& why);

}  // namespace zvpsapi
