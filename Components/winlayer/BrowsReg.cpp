#include "Components/winlayer/BrowsReg.h"

#include "Components/winlayer/AdvApi32.h"
#include "Components/winlayer/NTException.h"
#include "Platform/core/LittleEndian.h"
#include "Platform/core/Strings.h"

namespace winlayer {

TBrowseRegistry::TBrowseRegistry() = default;

TBrowseRegistry::~TBrowseRegistry() {
  try {
    RegistryDisconnect();
    CloseKey();
  } catch (...) {
    // A destructor must not raise; the handles are the machine's to reclaim.
  }
}

void TBrowseRegistry::SetRootKey(win::HKEY key) {
  if (key == rootKey_) return;
  RegistryDisconnect();
  rootKey_ = rootConstant_ = key;
}

bool TBrowseRegistry::RegistryConnect(std::string_view machine) {
  RegistryDisconnect();
  win::HKEY remote = nullptr;
  CheckStatus(advapi32::RegConnectRegistry(machine, rootConstant_, &remote));
  rootKey_ = remote;
  connected_ = true;
  return true;
}

void TBrowseRegistry::RegistryDisconnect() {
  if (connected_) {
    advapi32::RegCloseKey(rootKey_);
    rootKey_ = rootConstant_;
    connected_ = false;
  }
  CloseKey();
}

win::LONG TBrowseRegistry::OpenKey(std::string_view path) {
  bool absolute = !path.empty() && path.front() == '\\';
  if (absolute) path.remove_prefix(1);
  bool belowCurrent = !absolute && currentKey_ != nullptr;
  win::HKEY parent = belowCurrent ? currentKey_ : rootKey_;
  win::SetLastError(0);
  win::HKEY key = nullptr;
  win::LONG status = advapi32::RegOpenKeyEx(parent, path, 0, accessMask_, &key);
  if (status != 0) return status;
  std::string newPath = belowCurrent ? currentPath_ + "\\" + std::string(path) : std::string(path);
  ChangeKey(key, newPath);
  return status;
}

void TBrowseRegistry::CloseKey() {
  if (currentKey_) {
    advapi32::RegCloseKey(currentKey_);
    currentKey_ = nullptr;
    currentPath_.clear();
  }
}

void TBrowseRegistry::ChangeKey(win::HKEY key, std::string_view path) {
  CloseKey();
  currentKey_ = key;
  currentPath_ = path;
}

win::HKEY TBrowseRegistry::GetBaseKey(bool relative) const {
  return currentKey_ && relative ? currentKey_ : rootKey_;
}

void TBrowseRegistry::GetKeyNames(std::vector<std::string>& list) {
  list.clear();
  for (win::DWORD index = 0;; ++index) {
    std::string name;
    win::LONG status = advapi32::RegEnumKeyEx(currentKey_, index, &name, nullptr);
    if (status == static_cast<win::LONG>(win::ERROR_NO_MORE_ITEMS)) break;
    CheckStatus(status);
    list.push_back(name);
  }
}

void TBrowseRegistry::GetValueNames(std::vector<std::string>& list) {
  list.clear();
  TRegKeyInfo info;
  if (!GetKeyInfo(info)) return;
  for (win::DWORD index = 0; index < info.NumValues; ++index) {
    std::string name;
    // A value that cannot be enumerated (gone since the count was taken) is left out rather
    // than listed under the previous name.
    if (advapi32::RegEnumValue(currentKey_, index, &name, nullptr, nullptr) == 0) list.push_back(name);
  }
}

bool TBrowseRegistry::GetKeyInfo(TRegKeyInfo& info) {
  info = TRegKeyInfo{};
  win::RegKeyInfo raw;
  if (advapi32::RegQueryInfoKey(currentKey_, &raw) != 0) return false;
  info.NumSubKeys = raw.subKeys;
  info.MaxSubKeyLen = raw.maxSubKeyLen;
  info.NumValues = raw.values;
  info.MaxValueLen = raw.maxValueNameLen;
  info.MaxDataLen = raw.maxValueLen;
  info.FileTime = raw.lastWriteTime;
  return true;
}

std::vector<win::BYTE> TBrowseRegistry::GetData(std::string_view name, win::DWORD& size, win::DWORD& dataType) {
  if (size == 0) size = 255;
  std::vector<win::BYTE> buffer(size);
  win::LONG status = advapi32::RegQueryValueEx(currentKey_, name, &dataType, buffer.data(), &size);
  if (status == static_cast<win::LONG>(win::ERROR_MORE_DATA)) {
    buffer.assign(size, 0);
    status = advapi32::RegQueryValueEx(currentKey_, name, &dataType, buffer.data(), &size);
  }
  CheckStatus(status);
  buffer.resize(size);
  return buffer;
}

std::string TBrowseRegistry::ReadString(std::string_view name) {
  win::DWORD size = 0, type = 0;
  std::vector<win::BYTE> data = GetData(name, size, type);
  if (type == win::REG_SZ || type == win::REG_EXPAND_SZ) {
    std::size_t n = data.size() & ~std::size_t{1};
    // Only a terminating zero that is there is dropped; a value stored without one keeps
    // its last character.
    if (n >= 2 && data[n - 2] == 0 && data[n - 1] == 0) n -= 2;
    return win::Utf16LEBytesToUtf8(data.data(), n).value_or("");
  }
  if (type == win::REG_DWORD && data.size() >= 4) {
    win::DWORD v = win::ReadLe32(data.data());
    return std::to_string(v);
  }
  return {};
}

}  // namespace winlayer
