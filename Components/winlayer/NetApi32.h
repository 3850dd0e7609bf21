#pragma once
// Late-bound LAN Manager entry points ("netapi32.dll" on the NT platform, "radmin32.dll"
// otherwise, where every name but NetApiBufferFree carries the letter A).
#include "Components/winlayer/LateBinding.h"

namespace winlayer {

BindingUnit& NetApi32Unit();

}  // namespace winlayer
