#pragma once
// The shell's cached slow information of an installed application: the "SlowInfoCache" value
// of `Software\Microsoft\Windows\CurrentVersion\App Management\ARPCache\<entry>` (HKCU, else
// HKLM), which the Add/Remove Programs objects answer GetCachedSlowAppInfo from.
//
// Its bytes, little-endian: size of the record (4; 552 as written), whether a name follows (4),
// install size in bytes (8, -1 unknown), last use (FILETIME, 8), times used (4, -1 unknown), and
// the image's name in UTF-16 (up to 262 units, zero-terminated). A value shorter than the fixed
// part, or one whose size field claims more than the value holds or less than the fixed part,
// is refused; the name is read only inside both.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/core/Time.h"
#include "Platform/core/WinTypes.h"

namespace win::shell {

struct SlowInfoCacheRecord {
  std::int64_t installSize = -1;
  FILETIME lastUsed{};
  std::int32_t timesUsed = -1;
  std::optional<std::string> image;  // only when the record says it has a name
};

constexpr std::size_t kSlowInfoCacheFixedSize = 28;
constexpr std::size_t kSlowInfoCacheNameUnits = 262;
constexpr std::size_t kSlowInfoCacheSize = kSlowInfoCacheFixedSize + 2 * kSlowInfoCacheNameUnits;  // 552

std::optional<SlowInfoCacheRecord> ParseSlowInfoCache(const BYTE* data, std::size_t size);
// The bytes as the shell writes them (for the default machine and tests).
std::vector<BYTE> FormatSlowInfoCache(const SlowInfoCacheRecord& record);

}  // namespace win::shell
