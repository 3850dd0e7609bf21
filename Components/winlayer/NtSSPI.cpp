#include "Components/winlayer/NtSSPI.h"

#include "Components/winlayer/DetectWinOS.h"

namespace winlayer {

BindingUnit& NtSSPIUnit() {
  static BindingUnit unit([] { return std::string(IsWindowsNt() ? "security.dll" : "secur32.dll"); },
                          {{"InitSecurityInterfaceW", "InitSecurityInterfaceW"},
                           {"InitSecurityInterfaceA", "InitSecurityInterfaceA"}},
                          "");
  return unit;
}

std::string DllName() { return NtSSPIUnit().Loaded() ? NtSSPIUnit().LibraryName() : std::string(); }

PInitSecurityInterface InitSecurityInterface() {
  const char* entry = IsWindowsNt() ? "InitSecurityInterfaceW" : "InitSecurityInterfaceA";
  if (!NtSSPIUnit().Has(entry)) return nullptr;
  return NtSSPIUnit().Entry<PInitSecurityInterface>(entry);
}

}  // namespace winlayer
