#include "Outside/Corekit/Changesettings.h"

#include <cstdint>

#include "Outside/Corekit/BackupInternal.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/WinError.h"
#include "Platform/ui/SystemParameters.h"

namespace Changesettings {

namespace {

enum class Shape { InUiParam, InPvParam, AnimationRecord };

struct Known {
  unsigned action;
  Shape shape;
};
// How SystemParametersInfo takes each action's value.
constexpr Known kKnown[] = {
    {win::SPI_SETMENUSHOWDELAY, Shape::InUiParam},         {win::SPI_SETDRAGFULLWINDOWS, Shape::InUiParam},
    {win::SPI_SETFONTSMOOTHING, Shape::InUiParam},         {win::SPI_SETANIMATION, Shape::AnimationRecord},
    {win::SPI_SETMENUANIMATION, Shape::InPvParam},         {win::SPI_SETCOMBOBOXANIMATION, Shape::InPvParam},
    {win::SPI_SETLISTBOXSMOOTHSCROLLING, Shape::InPvParam}, {win::SPI_SETGRADIENTCAPTIONS, Shape::InPvParam},
    {win::SPI_SETSELECTIONFADE, Shape::InPvParam},         {win::SPI_SETTOOLTIPANIMATION, Shape::InPvParam},
    {win::SPI_SETCURSORSHADOW, Shape::InPvParam},          {win::SPI_SETDROPSHADOW, Shape::InPvParam},
};

const Known* Find(unsigned action) {
  for (const auto& k : kKnown)
    if (k.action == action) return &k;
  return nullptr;
}

}  // namespace

bool ChangeSetting(unsigned action, int value) {
  const Known* known = Find(action);
  win::SystemParameterLocation where{};
  if (!known || !win::SystemParameterLocationOf(action, &where)) {
    win::SetLastError(win::ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!Zvregistry::Backup_Running() || Zvregistry::Journal_Discard()) {
    win::SetLastError(win::ERROR_ACCESS_DENIED);
    return false;
  }
  if (win::DWORD rc = Corekit::detail::RecordRegistryValue(win::HKEY_CURRENT_USER, where.key, where.value, 0)) {
    win::SetLastError(rc);
    return false;
  }
  constexpr win::UINT kStore = win::SPIF_UPDATEINIFILE | win::SPIF_SENDCHANGE;
  switch (known->shape) {
    case Shape::InUiParam:
      return win::SystemParametersInfo(action, static_cast<win::UINT>(value), nullptr, kStore) != 0;
    case Shape::InPvParam:
      return win::SystemParametersInfo(action, 0, reinterpret_cast<void*>(static_cast<std::uintptr_t>(value != 0)),
                                       kStore) != 0;
    case Shape::AnimationRecord: {
      win::ANIMATIONINFO info{sizeof(win::ANIMATIONINFO), value};
      return win::SystemParametersInfo(action, sizeof info, &info, kStore) != 0;
    }
  }
  return false;
}

}  // namespace Changesettings
