// The shell's Add/Remove Programs cache of every user.
#include "Components/ZVApps/ZVARPCache.h"

#include "Components/ZVApps/ZVOwnedList.h"

#include <algorithm>

#include "Components/ZVApps/ZVInstallerTools.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/LittleEndian.h"
#include "Platform/core/Strings.h"

namespace zvapps {

namespace {
constexpr const char* kARPCache = "Software\\Microsoft\\Windows\\CurrentVersion\\App Management\\ARPCache\\";
constexpr std::size_t kLastUseOffset = 16;
constexpr std::size_t kPathOffset = 28;
constexpr std::size_t kPathChars = 262;
}  // namespace

void TZVARPEntry::SetName(const std::string& keyName) {
  if (IsGUID(keyName)) ProductCode = keyName;
  else Name = keyName;
}

std::string TZVARPEntry::ProgramPath() const {
  std::size_t chars = 0;
  while (chars < kPathChars && win::ReadLe16(Data.data() + kPathOffset + 2 * chars) != 0) ++chars;
  return win::Utf16LEBytesToUtf8(Data.data() + kPathOffset, 2 * chars).value_or("");
}

std::string TZVARPEntry::GetFilename() {
  if (!pathRead_) {
    const std::string path = ProgramPath();
    const auto slash = path.find_last_of('\\');
    fileName_ = slash == std::string::npos ? path : path.substr(slash + 1);
    installLocation_ = slash == std::string::npos ? std::string() : path.substr(0, slash);
    pathRead_ = true;
  }
  return fileName_;
}

std::string TZVARPEntry::GetInstallLocation() {
  GetFilename();
  return installLocation_;
}

Corekit::TDateTime TZVARPEntry::GetLastAccess() {
  if (lastAccess_ <= 0) {
    win::FILETIME ft = win::UInt64ToFileTime(win::ReadLe64(Data.data() + kLastUseOffset));
    win::SYSTEMTIME st{};
    if (win::FileTimeToUInt64(ft) != 0 && win::FileTimeToSystemTime(ft, st))
      lastAccess_ = Corekit::SystemTimeToDateTime(st);
  }
  return lastAccess_;
}

bool TZVARPCache::Clear() {
  entries_.clear();
  return true;
}

TZVARPEntry* TZVARPCache::GetEntry(int index) const { return EntryAt(entries_, index); }

bool TZVARPCache::ReadARPCache(win::HKEY rootKey, const std::string& prefix) {
  const std::string base = prefix + kARPCache;
  bool made = false;
  for (const auto& name : Zvregistry::EnumRegKeysEx(rootKey, base)) {
    std::vector<win::BYTE> value;
    if (!Zvregistry::GetRegBinaryValue(rootKey, base + name, "SlowInfoCache", value)) continue;
    auto entry = std::make_unique<TZVARPEntry>();
    entry->SetName(name);
    entry->KeyPath = base + name;
    std::copy_n(value.begin(), std::min(value.size(), kSlowInfoCacheSize), entry->Data.begin());
    entries_.push_back(std::move(entry));
    made = true;
  }
  return made;
}

bool TZVARPCache::Refresh() {
  Clear();
  try {
    return ReadUserReg(true, [this](win::HKEY root, const std::string& path) { return ReadARPCache(root, path); });
  } catch (...) {
    return false;
  }
}

}  // namespace zvapps
