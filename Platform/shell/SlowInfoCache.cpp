// Shared logic: the byte form of the shell's cached slow application information.
#include "Platform/shell/SlowInfoCache.h"

#include "Platform/core/LittleEndian.h"
#include "Platform/core/Strings.h"

namespace win::shell {

std::optional<SlowInfoCacheRecord> ParseSlowInfoCache(const BYTE* data, std::size_t size) {
  if (!data || size < kSlowInfoCacheFixedSize) return std::nullopt;
  DWORD declared = ReadLe32(data);
  if (declared < kSlowInfoCacheFixedSize || declared > size) return std::nullopt;
  SlowInfoCacheRecord r;
  bool hasName = ReadLe32(data + 4) != 0;
  r.installSize = static_cast<std::int64_t>(ReadLe64(data + 8));
  r.lastUsed.dwLowDateTime = ReadLe32(data + 16);
  r.lastUsed.dwHighDateTime = ReadLe32(data + 20);
  r.timesUsed = static_cast<std::int32_t>(ReadLe32(data + 24));
  if (hasName) {
    std::size_t room = (declared - kSlowInfoCacheFixedSize) / 2;
    if (room > kSlowInfoCacheNameUnits) room = kSlowInfoCacheNameUnits;
    std::u16string name;
    for (std::size_t i = 0; i < room; ++i) {
      char16_t unit = ReadLe16(data + kSlowInfoCacheFixedSize + 2 * i);
      if (unit == 0) break;
      name.push_back(unit);
    }
    r.image = Utf16ToUtf8(name);
  }
  return r;
}

std::vector<BYTE> FormatSlowInfoCache(const SlowInfoCacheRecord& record) {
  std::vector<BYTE> out;
  AppendLe32(out, static_cast<DWORD>(kSlowInfoCacheSize));
  AppendLe32(out, record.image ? 1 : 0);
  AppendLe64(out, static_cast<ULONGLONG>(record.installSize));
  AppendLe32(out, record.lastUsed.dwLowDateTime);
  AppendLe32(out, record.lastUsed.dwHighDateTime);
  AppendLe32(out, static_cast<DWORD>(record.timesUsed));
  std::u16string name = record.image ? Utf8ToUtf16(*record.image) : std::u16string();
  if (name.size() > kSlowInfoCacheNameUnits - 1) name.resize(kSlowInfoCacheNameUnits - 1);
  for (std::size_t i = 0; i < kSlowInfoCacheNameUnits; ++i) AppendLe16(out, i < name.size() ? name[i] : 0);
  return out;
}

}  // namespace win::shell
