#include "Components/winlayer/RegSecur.h"

#include <charconv>

#include "Components/winlayer/NTException.h"
#include "Components/winlayer/SecurityApi.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"

namespace winlayer {

namespace {

constexpr win::DWORD kKeyAllAccess = 0xF003F;

const std::pair<const char*, win::DWORD> kRoots[] = {
    {"HKEY_CLASSES_ROOT", 0x80000000u},     {"HKEY_CURRENT_USER", 0x80000001u}, {"HKEY_LOCAL_MACHINE", 0x80000002u},
    {"HKEY_USERS", 0x80000003u},            {"HKEY_PERFORMANCE_DATA", 0x80000004u},
    {"HKEY_CURRENT_CONFIG", 0x80000005u},   {"HKEY_DYN_DATA", 0x80000006u},
};

// The root's word in the names the security functions by object name take.
std::string RootWord(win::DWORD root) {
  switch (root) {
    case 0x80000000u: return "CLASSES_ROOT";
    case 0x80000001u: return "CURRENT_USER";
    case 0x80000002u: return "MACHINE";
    case 0x80000003u: return "USERS";
    default: return {};
  }
}

win::HKEY RootHandle(win::DWORD root) {
  return reinterpret_cast<win::HKEY>(static_cast<std::uintptr_t>(root));
}

}  // namespace

std::vector<std::pair<std::string, win::DWORD>> GetRootKeyList() {
  std::vector<std::pair<std::string, win::DWORD>> list;
  for (auto const& [name, value] : kRoots) list.emplace_back(name, value);
  return list;
}

std::string GetRootName(win::DWORD key) {
  for (auto const& [name, value] : kRoots)
    if (value == key) return name;
  return std::to_string(key);
}

win::DWORD GetRootValue(const std::string& name) {
  for (auto const& [root, value] : kRoots)
    if (name == root) return value;
  // Any other text is a number in decimal, or nothing.
  win::DWORD value = 0;
  auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), value);
  if (error != std::errc() || end != name.data() + name.size()) return 0;
  return value;
}

TNTRegSecurity::TNTRegSecurity(TComponent* owner)
    : TNTAbstractSecurity(owner), browser_(std::make_unique<TBrowseRegistry>()) {
  SetRegObjectName();
}

TNTRegSecurity::~TNTRegSecurity() = default;

void TNTRegSecurity::SetRootKey(win::DWORD value) {
  if (value == rootKey_) return;
  rootKey_ = value;
  reconnect_ = true;
  SetRegObjectName();
}

void TNTRegSecurity::SetCurrentPath(const std::string& value) {
  if (value == currentPath_) return;
  currentPath_ = value;
  SetRegObjectName();
}

void TNTRegSecurity::SetMachineName(const std::string& value) {
  if (value != GetMachineName()) reconnect_ = true;
  TNTAbstractSecurity::SetMachineName(value);
}

void TNTRegSecurity::SetWin64Redirect(win::DWORD value) {
  win64Redirect_ = (value & win::KEY_WOW64_64KEY) ? win::KEY_WOW64_64KEY : (value & win::KEY_WOW64_32KEY);
}

void TNTRegSecurity::SetRegObjectName() {
  objectName_ = CreateObjectName(CreateObjectName(GetMachineName(), RootWord(rootKey_)), currentPath_);
}

void TNTRegSecurity::ReconnectToRegistry() {
  if (!reconnect_) return;
  browser_->SetRootKey(RootHandle(rootKey_));
  if (!win::Trim(GetMachineName()).empty()) browser_->RegistryConnect(GetMachineName());
  reconnect_ = false;
}

template <typename F>
void TNTRegSecurity::WithKey(win::REGSAM access, F&& use) {
  ReconnectToRegistry();
  // Every call opens with exactly the rights it needs: what an earlier call asked for is never
  // carried into the next one.
  browser_->SetAccessMask(access | win64Redirect_);
  CheckStatus(browser_->OpenKey("\\" + currentPath_));
  try {
    use(browser_->CurrentKey());
  } catch (...) {
    browser_->CloseKey();
    throw;
  }
  browser_->CloseKey();
}

const std::vector<std::string>& TNTRegSecurity::GetSubKeys() {
  subKeys_.clear();
  WithKey(win::KEY_ENUMERATE_SUB_KEYS, [&](win::HKEY) { browser_->GetKeyNames(subKeys_); });
  return subKeys_;
}

void TNTRegSecurity::GetObjectSecurityDescriptor95(win::DWORD si) {
  ClearAllocatedMemory();
  win::REGSAM access = 0;
  if (si & 8) access |= win::ACCESS_SYSTEM_SECURITY;
  if (si & 7) access |= win::READ_CONTROL;
  std::vector<win::BYTE> bytes;
  WithKey(access, [&](win::HKEY key) { CheckStatus(secapi::RegGetKeySecurity(key, si, &bytes)); });
  descriptorBufferSize_ = static_cast<win::DWORD>(bytes.size());
  AdoptSelfRelative(std::move(bytes));
}

void TNTRegSecurity::SetObjectSecurityDescriptor95(win::DWORD si) {
  MakeRelativeSD();
  win::REGSAM access = 0;
  if (si & 3) access |= win::WRITE_OWNER;
  if (si & 4) access |= win::WRITE_DAC;
  if (si & 8) access |= win::ACCESS_SYSTEM_SECURITY;
  WithKey(access, [&](win::HKEY key) { CheckStatus(secapi::RegSetKeySecurity(key, si, selfRelative_)); });
}

win::DWORD TNTRegSecurity::DWORDToAccessAllowedMasks(win::DWORD m) { return m == kKeyAllAccess ? kKeyFullControl : m; }
win::DWORD TNTRegSecurity::AllowedAccessMasksToDWORD(win::DWORD m) { return m == kKeyFullControl ? kKeyAllAccess : m; }

}  // namespace winlayer
