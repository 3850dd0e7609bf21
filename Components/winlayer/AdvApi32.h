#pragma once
// Late-bound service, registry and shutdown entry points ("advapi32.dll" on the NT platform,
// "radmin32.dll" otherwise). Each wrapper has the machine function's shape and raises
// ENTException (code 0) when its entry point was not found.
#include <string>
#include <string_view>
#include <vector>

#include "Components/winlayer/LateBinding.h"
#include "Platform/registry/Registry.h"

namespace winlayer {

BindingUnit& AdvApi32Unit();

namespace advapi32 {

using PRegConnectRegistry = win::LONG (*)(std::string_view, win::HKEY, win::HKEY*);
using PRegOpenKeyEx = win::LONG (*)(win::HKEY, std::string_view, win::DWORD, win::REGSAM, win::HKEY*);
using PRegCloseKey = win::LONG (*)(win::HKEY);
using PRegEnumKeyEx = win::LONG (*)(win::HKEY, win::DWORD, std::string*, win::FILETIME*);
using PRegQueryValueEx = win::LONG (*)(win::HKEY, std::string_view, win::DWORD*, win::BYTE*, win::DWORD*);
using PRegEnumValue = win::LONG (*)(win::HKEY, win::DWORD, std::string*, win::DWORD*, std::vector<win::BYTE>*);
using PRegQueryInfoKey = win::LONG (*)(win::HKEY, win::RegKeyInfo*);

inline win::LONG RegConnectRegistry(std::string_view machine, win::HKEY key, win::HKEY* result) {
  return AdvApi32Unit().Entry<PRegConnectRegistry>("RegConnectRegistry")(machine, key, result);
}
inline win::LONG RegOpenKeyEx(win::HKEY key, std::string_view sub, win::DWORD options, win::REGSAM sam,
                              win::HKEY* result) {
  return AdvApi32Unit().Entry<PRegOpenKeyEx>("RegOpenKeyEx")(key, sub, options, sam, result);
}
inline win::LONG RegCloseKey(win::HKEY key) { return AdvApi32Unit().Entry<PRegCloseKey>("RegCloseKey")(key); }
inline win::LONG RegEnumKeyEx(win::HKEY key, win::DWORD index, std::string* name, win::FILETIME* time) {
  return AdvApi32Unit().Entry<PRegEnumKeyEx>("RegEnumKeyEx")(key, index, name, time);
}
inline win::LONG RegQueryValueEx(win::HKEY key, std::string_view name, win::DWORD* type, win::BYTE* data,
                                 win::DWORD* size) {
  return AdvApi32Unit().Entry<PRegQueryValueEx>("RegQueryValueEx")(key, name, type, data, size);
}
inline win::LONG RegEnumValue(win::HKEY key, win::DWORD index, std::string* name, win::DWORD* type,
                              std::vector<win::BYTE>* data) {
  return AdvApi32Unit().Entry<PRegEnumValue>("RegEnumValue")(key, index, name, type, data);
}
inline win::LONG RegQueryInfoKey(win::HKEY key, win::RegKeyInfo* info) {
  return AdvApi32Unit().Entry<PRegQueryInfoKey>("RegQueryInfoKey")(key, info);
}

}  // namespace advapi32
}  // namespace winlayer
