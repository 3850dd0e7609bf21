#pragma once
// Where the service keeps its database and the key it reads it with (the key setting is
// described in Outside/ZVPSAPI/StatisticsFormat.h).
#include "Services/ProgramStatisticsSvc/StatisticsDatabase.h"

namespace zvprogst {

// The key setting is part of the format the statistics client shares.
using zvpsapi::kDatabaseKeyValue;
using zvpsapi::kSettingsKey;
using zvpsapi::kSettingsKeySddl;
using zvpsapi::ReadDatabaseKey;

// Creates the settings key with its access rules when it is missing, and writes the key the
// service uses (BuildDatabaseKey) when the value is missing (the service does this at start,
// as LocalSystem).
win::DWORD EnsureSettingsKey();

// The database folder of the machine's common application data folder, and the key.
CStatisticsDatabase::Location MachineDatabaseLocation();

}  // namespace zvprogst
