#pragma once
// Corekit's unit for live system settings (SystemParametersInfo's SET actions).
namespace Changesettings {

// Puts a setting in force for the current user and records its former value in the running
// backup session. Refused (False, nothing changed) outside a backup session, while the journal
// discards, and for an action that Corekit does not know; the value stays in force until it is
// changed again or its session is reversed.
bool ChangeSetting(unsigned action, int value);

}  // namespace Changesettings
