#pragma once
// The security descriptor of one registry key, local or on another machine, in either view of
// the registry, and the names of the root keys.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Components/winlayer/AbstrSec.h"
#include "Components/winlayer/BrowsReg.h"

namespace winlayer {

// The seven root keys by name, each with its handle value, in Windows' order.
std::vector<std::pair<std::string, win::DWORD>> GetRootKeyList();
// A root handle's name; any other value as its decimal digits.
std::string GetRootName(win::DWORD key);
// An exact root name's handle; any other text read as a decimal number, 0 when it is not one.
win::DWORD GetRootValue(const std::string& name);

// The library's full-control value for keys, shown in place of KEY_ALL_ACCESS.
constexpr win::DWORD kKeyFullControl = 0x8000000;

class TNTRegSecurity : public TNTAbstractSecurity {
 public:
  explicit TNTRegSecurity(TComponent* owner = nullptr);
  ~TNTRegSecurity() override;

  win::DWORD GetObjectType() const override { return 4; }  // SE_REGISTRY_KEY

  win::DWORD RootKey() const { return rootKey_; }
  void SetRootKey(win::DWORD value);
  const std::string& CurrentPath() const { return currentPath_; }
  void SetCurrentPath(const std::string& value);
  void SetMachineName(const std::string& value) override;
  win::DWORD Win64Redirect() const { return win64Redirect_; }
  // KEY_WOW64_64KEY wins when both views are given; other bits are dropped.
  void SetWin64Redirect(win::DWORD value);
  std::string KeyOwner() { return GetObjectOwner(); }
  void SetKeyOwner(const std::string& name) { SetObjectOwner(name); }

  // The key's subkey names, refilled on each call (the component owns the list).
  const std::vector<std::string>& GetSubKeys();
  void ReconnectToRegistry();
  void SetRegObjectName();

 protected:
  void GetObjectSecurityDescriptor95(win::DWORD si) override;
  void SetObjectSecurityDescriptor95(win::DWORD si) override;
  win::DWORD DWORDToAccessDeniedMasks(win::DWORD m) override { return DWORDToAccessAllowedMasks(m); }
  win::DWORD DWORDToAccessAllowedMasks(win::DWORD m) override;
  win::DWORD DWORDToAccessAuditMasks(win::DWORD m) override { return DWORDToAccessAllowedMasks(m); }
  win::DWORD DeniedAccessMasksToDWORD(win::DWORD m) override { return AllowedAccessMasksToDWORD(m); }
  win::DWORD AllowedAccessMasksToDWORD(win::DWORD m) override;
  win::DWORD AuditAccessMasksToDWORD(win::DWORD m) override { return AllowedAccessMasksToDWORD(m); }

 private:
  // Opens CurrentPath with exactly `access` (plus the view), runs `use` on the key and closes
  // it, also when `use` raises.
  template <typename F>
  void WithKey(win::REGSAM access, F&& use);

  win::DWORD rootKey_ = 0x80000002u;
  std::string currentPath_;
  std::vector<std::string> subKeys_;
  std::unique_ptr<TBrowseRegistry> browser_;
  bool reconnect_ = false;
  win::DWORD win64Redirect_ = 0;
};

}  // namespace winlayer
