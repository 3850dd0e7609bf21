#pragma once
// The machine's restart: what a Windows start does before any program runs.
#include "Platform/core/WinTypes.h"

namespace win::machine {

// Carries out the moves and deletes queued in PendingFileRenameOperations, in order, and removes
// the value. An operation that fails (a missing source, a target in the way without '!') is
// skipped and reported in the System log; the rest go on. Returns ERROR_SUCCESS, or the error
// that kept the queue from being read or removed (ERROR_ACCESS_DENIED for a standard user, who
// then changes nothing).
DWORD RestartMachine();

}  // namespace win::machine
