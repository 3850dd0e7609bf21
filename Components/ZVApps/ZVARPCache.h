#pragma once
// The shell's Add/Remove Programs cache of every user: one entry per cache key that holds a
// "SlowInfoCache" value.
//
// The value as this package reads it (little-endian): size (4), a field (4), a 64-bit size (8),
// last use as a FILETIME (8), a count (4), the program path in 262 UTF-16 characters, zero
// terminated (524): 552 bytes. A shorter value is taken with the rest zero-filled, so nothing
// past what it holds is read; a longer one is cut at 552 bytes.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Outside/Corekit/CorekitTypes.h"
#include "Platform/registry/Registry.h"

namespace zvapps {

constexpr std::size_t kSlowInfoCacheSize = 552;

class TZVARPEntry {
 public:
  std::string Name;         // the cache key's name when it is not a braced GUID
  std::string ProductCode;  // the key's name when it is a braced GUID
  std::array<std::uint8_t, kSlowInfoCacheSize> Data{};
  std::string KeyPath;

  void SetName(const std::string& keyName);
  // The file name and the folder of the program path in Data, each worked out once.
  std::string GetFilename();
  std::string GetInstallLocation();
  // The last use in Data (UTC) as a date-time; 0 when there is none.
  Corekit::TDateTime GetLastAccess();

 private:
  std::string ProgramPath() const;
  std::string fileName_, installLocation_;
  bool pathRead_ = false;
  Corekit::TDateTime lastAccess_ = 0;
};

class TZVARPCache {
 public:
  bool Clear();
  int GetCount() const { return static_cast<int>(entries_.size()); }
  TZVARPEntry* GetEntry(int index) const;
  // Adds an entry per cache key below Prefix + "Software\...\App Management\ARPCache\" of RootKey;
  // True when at least one was made.
  bool ReadARPCache(win::HKEY rootKey, const std::string& prefix);
  // Reads the cache of every user, loading the hives of users who are not logged on.
  bool Refresh();

 private:
  std::vector<std::unique_ptr<TZVARPEntry>> entries_;
};

}  // namespace zvapps
