#pragma once
// A small registry reader for the local or a remote machine: one root key, possibly
// connected to another machine, and one open current key with its path.
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/Time.h"
#include "Platform/registry/Registry.h"

namespace winlayer {

struct TRegKeyInfo {
  win::DWORD NumSubKeys = 0;
  win::DWORD MaxSubKeyLen = 0;
  win::DWORD NumValues = 0;
  win::DWORD MaxValueLen = 0;
  win::DWORD MaxDataLen = 0;
  win::FILETIME FileTime{};
};

class TBrowseRegistry {
 public:
  TBrowseRegistry();
  // Closes the current key and a connected remote root.
  ~TBrowseRegistry();
  TBrowseRegistry(const TBrowseRegistry&) = delete;
  TBrowseRegistry& operator=(const TBrowseRegistry&) = delete;

  void SetRootKey(win::HKEY key);
  win::HKEY RootKey() const { return rootKey_; }
  void SetAccessMask(win::REGSAM mask) { accessMask_ = mask; }
  win::REGSAM AccessMask() const { return accessMask_; }

  // Raises ENTException with the status the connection returned.
  bool RegistryConnect(std::string_view machine);
  void RegistryDisconnect();
  bool Connected() const { return connected_; }

  // Returns the registry status; never raises. A path with a leading backslash is below the
  // root, any other below the current key when one is open.
  win::LONG OpenKey(std::string_view path);
  void CloseKey();
  void ChangeKey(win::HKEY key, std::string_view path);
  void SetCurrentKey(win::HKEY key) { currentKey_ = key; }
  win::HKEY CurrentKey() const { return currentKey_; }
  const std::string& CurrentPath() const { return currentPath_; }
  win::HKEY GetBaseKey(bool relative) const;

  void GetKeyNames(std::vector<std::string>& list);
  void GetValueNames(std::vector<std::string>& list);
  bool GetKeyInfo(TRegKeyInfo& info);
  // The value's bytes; `size` 0 on entry asks for 255 first. Raises on a failed read.
  std::vector<win::BYTE> GetData(std::string_view name, win::DWORD& size, win::DWORD& dataType);
  // Strings without their terminating zero, 32-bit numbers in unsigned decimal, else empty.
  std::string ReadString(std::string_view name);

 private:
  win::HKEY currentKey_ = nullptr;
  win::HKEY rootKey_ = win::HKEY_LOCAL_MACHINE;
  win::HKEY rootConstant_ = win::HKEY_LOCAL_MACHINE;
  std::string currentPath_;
  win::REGSAM accessMask_ = win::KEY_ENUMERATE_SUB_KEYS;
  bool connected_ = false;
};

}  // namespace winlayer
