#pragma once
// The process's effective uid, asked of the host once and again only after the process changes
// its user ids. The machine asks who it runs as on nearly every call (the registry's hive rights,
// the caller's token), and each asking is a system call; the answer changes only through the
// host's setuid family, which this unit sees (HostIds.cpp), so a cached answer is always the
// kernel's.
#include <cstdint>

namespace win::host {

// geteuid(), cached until the process next changes its user ids.
unsigned EffectiveUid();

// Moves each time this process changes its user ids (setuid, seteuid, setreuid, setresuid),
// whether or not the change succeeded: what was worked out for the old ids is worked out again.
std::uint64_t IdsGeneration();

}  // namespace win::host
