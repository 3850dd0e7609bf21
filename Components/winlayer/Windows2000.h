#pragma once
// Late-bound entry points that exist from Windows 2000 on ("advapi32.dll" there,
// "radmin32.dll" on Windows NT 4 and 9x, which lack them).
#include "Components/winlayer/LateBinding.h"

namespace winlayer {

BindingUnit& Windows2000Unit();

}  // namespace winlayer
