#pragma once
// Where the service keeps its database and the key it reads it with.
//
// The key is a machine setting: the binary value "DatabaseKey" (16 bytes) of
// HKLM\SOFTWARE\Zelvo\ProgramStatistics. Only LocalSystem may change that key; every local user
// may read it, as every local user may read the statistics. Without the value the key is the
// one the statistics client has always used (BuildDatabaseKey), which the service writes there
// at its first start.
#include "Services/ProgramStatisticsSvc/StatisticsDatabase.h"

namespace zvprogst {

inline constexpr const char* kSettingsKey = "SOFTWARE\\Zelvo\\ProgramStatistics";
inline constexpr const char* kDatabaseKeyValue = "DatabaseKey";
// SYSTEM may do everything, administrators and users may read.
inline constexpr const char* kSettingsKeySddl = "D:P(A;OICI;KA;;;SY)(A;OICI;KR;;;BA)(A;OICI;KR;;;BU)";

// The key setting: 0 with the key, or an error when the value is there but unusable (the
// database is then not opened, rather than taken for damaged under a wrong key).
win::DWORD ReadDatabaseKey(DatabaseKey& key);

// Creates the settings key with its access rules when it is missing, and writes the key the
// service uses (BuildDatabaseKey) when the value is missing (the service does this at start,
// as LocalSystem).
win::DWORD EnsureSettingsKey();

// The database folder of the machine's common application data folder, and the key.
CStatisticsDatabase::Location MachineDatabaseLocation();

}  // namespace zvprogst
