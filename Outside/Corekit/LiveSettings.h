#pragma once
// The live (running-system) settings that SystemParametersInfo would change, kept per user in
// the machine folder: <machine>/LiveSettings/<user SID>.tsv, one "action<TAB>value" a line.
//
// The machine has no such store yet, so Corekit keeps this one for itself. A setting that was
// never changed reads as Windows loads it at logon: from the user's registry value behind it.
#include <optional>
#include <string>

#include "Platform/core/WinTypes.h"

namespace LiveSettings {

// SystemParametersInfo actions that this store knows.
constexpr unsigned SPI_GETMENUSHOWDELAY = 106;
constexpr unsigned SPI_SETMENUSHOWDELAY = 107;

// The value in force for the current user: the stored one, else the registry value behind the
// setting, else Windows' default. nullopt for an action the store does not know.
std::optional<int> Get(unsigned setAction);
// Whether the current user has a stored value for the action (and which).
std::optional<int> Stored(const std::string& userSid, unsigned setAction);
// Stores a value for the current user.
win::DWORD Set(unsigned setAction, int value);
// Puts a user's stored value back (nullopt removes it, so the registry value counts again).
win::DWORD Restore(const std::string& userSid, unsigned setAction, std::optional<int> value);
bool Known(unsigned setAction);

}  // namespace LiveSettings
