#pragma once
// Self-relative security descriptors of registry keys: building defaults, checking what a
// caller hands in, and picking or merging the parts a SECURITY_INFORMATION names.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/WinTypes.h"

namespace win::reg {

// Binary form of a SID string ("S-1-5-32-544"); nullopt when malformed.
std::optional<std::vector<BYTE>> SidFromString(std::string_view sid);

// The descriptor a key has until someone sets one: owned by `ownerSid`, full control for
// SYSTEM, Administrators and `fullControlSid` (may be empty), read for Users when `usersRead`.
std::vector<BYTE> DefaultKeySecurity(std::string_view ownerSid, std::string_view fullControlSid, bool usersRead);

// True when `sd` is a well-formed self-relative descriptor (every offset and length checked).
bool IsValidSelfRelative(const std::vector<BYTE>& sd);

// The parts of `sd` named by `info` (owner, group, DACL, SACL bits), as a new self-relative
// descriptor. `sd` must be valid.
std::vector<BYTE> SelectSecurity(const std::vector<BYTE>& sd, DWORD info);

// `current` with the parts named by `info` replaced by those of `update`. Both must be valid.
std::vector<BYTE> MergeSecurity(const std::vector<BYTE>& current, const std::vector<BYTE>& update, DWORD info);

}  // namespace win::reg
