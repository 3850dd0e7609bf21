#include "Components/winlayer/Windows2000.h"

#include "Components/winlayer/DetectWinOS.h"

namespace winlayer {

BindingUnit& Windows2000Unit() {
  static BindingUnit unit([] { return std::string(IsWindows2000orHigher() ? "advapi32.dll" : "radmin32.dll"); },
                          {
                              {"FileEncryptionStatusW", "FileEncryptionStatusW"},
                              {"EncryptFileW", "EncryptFileW"},
                              {"DecryptFileW", "DecryptFileW"},
                              {"ConvertSidToStringSidW", "ConvertSidToStringSidW"},
                              {"ConvertStringSidToSidW", "ConvertStringSidToSidW"},
                          },
                          " or linked libraries. Not Windows 2000?");
  return unit;
}

}  // namespace winlayer
