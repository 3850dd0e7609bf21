#pragma once
// Stand-in for the outside package Tethkit: the remote-access entry points, bound at run time
// from the system's rasapi32.dll as a program must that runs where remote access may be absent.
#include <string_view>
#include <vector>

#include "Platform/ras/RasApi.h"

namespace Tethkit {

using TRasEnumEntriesA = win::DWORD (*)(std::string_view reserved, std::string_view phonebook,
                                        std::vector<win::RASENTRYNAME>* entries, win::DWORD* lpcb,
                                        win::DWORD* lpcEntries);
using TRasGetEntryPropertiesA = win::DWORD (*)(std::string_view phonebook, std::string_view entry,
                                               win::RASENTRY* rasEntry, win::DWORD* lpcb);

// The bound entry points; null when the module or the export is missing (bound on first use and
// kept for the process).
TRasEnumEntriesA RasEnumEntriesA();
TRasGetEntryPropertiesA RasGetEntryPropertiesA();

}  // namespace Tethkit
