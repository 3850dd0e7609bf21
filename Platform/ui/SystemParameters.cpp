// Shared logic over the registry: SystemParametersInfo's settings, kept in the user's hive.
#include "Platform/ui/SystemParameters.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/core/WinError.h"
#include "Platform/registry/Registry.h"
#include "Platform/registry/RegistryHelpers.h"

namespace win {

namespace {

constexpr const char* kDesktop = "Control Panel\\Desktop";
constexpr const char* kWindowMetrics = "Control Panel\\Desktop\\WindowMetrics";
constexpr const char* kMask = "UserPreferencesMask";
constexpr BYTE kDefaultMask[] = {0x9E, 0x3E, 0x07, 0x80, 0x12, 0x00, 0x00, 0x00};

// The UI effects the machine keeps, by their GET action (the SET action is one more).
constexpr UINT kUiEffects[] = {SPI_GETMENUANIMATION,  SPI_GETCOMBOBOXANIMATION, SPI_GETLISTBOXSMOOTHSCROLLING,
                               SPI_GETGRADIENTCAPTIONS, SPI_GETSELECTIONFADE,    SPI_GETTOOLTIPANIMATION,
                               SPI_GETCURSORSHADOW,   SPI_GETDROPSHADOW};

bool IsUiEffect(UINT getAction) {
  for (UINT a : kUiEffects)
    if (a == getAction) return true;
  return false;
}

// The text settings: each SET action with its GET action, value, default and the text its "on" is.
struct TextSetting {
  UINT get, set;
  const char* key;
  const char* value;
  int defaultValue;
};
constexpr TextSetting kTextSettings[] = {
    {SPI_GETDRAGFULLWINDOWS, SPI_SETDRAGFULLWINDOWS, kDesktop, "DragFullWindows", 1},
    {SPI_GETFONTSMOOTHING, SPI_SETFONTSMOOTHING, kDesktop, "FontSmoothing", 2},
    {SPI_GETANIMATION, SPI_SETANIMATION, kWindowMetrics, "MinAnimate", 1},
    {SPI_GETMENUSHOWDELAY, SPI_SETMENUSHOWDELAY, kDesktop, "MenuShowDelay", 400},
};

const TextSetting* FindText(UINT action) {
  for (const auto& t : kTextSettings)
    if (t.get == action || t.set == action) return &t;
  return nullptr;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return 0;
}

// A text value read as Windows reads it: its leading decimal number; anything else, or a missing
// value, gives the default.
int ReadNumber(const TextSetting& t) {
  auto text = RegGetString(HKEY_CURRENT_USER, t.key, t.value);
  if (!text) return t.defaultValue;
  int v = 0;
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  return ec == std::errc() && p != text->data() ? v : t.defaultValue;
}

BOOL WriteText(const char* key, const char* value, const std::string& text) {
  LONG rc = RegSetString(HKEY_CURRENT_USER, key, value, text);
  return rc == ERROR_SUCCESS ? 1 : Fail(static_cast<DWORD>(rc));
}

// The mask with at least `bytes` bytes: what is stored, lengthened with the default's bytes.
std::vector<BYTE> Mask(std::size_t bytes) {
  std::vector<BYTE> mask = RegGetBinary(HKEY_CURRENT_USER, kDesktop, kMask).value_or(std::vector<BYTE>{});
  for (std::size_t i = mask.size(); i < bytes; ++i) mask.push_back(i < sizeof kDefaultMask ? kDefaultMask[i] : 0);
  return mask;
}

BOOL GetUiEffect(UINT getAction, void* out) {
  const UINT bit = (getAction - 0x1000) / 2;
  auto mask = Mask(bit / 8 + 1);
  *static_cast<BOOL*>(out) = (mask[bit / 8] & (1u << (bit % 8))) != 0 ? 1 : 0;
  return 1;
}

BOOL SetUiEffect(UINT getAction, bool on) {
  const UINT bit = (getAction - 0x1000) / 2;
  // Windows writes the mask at its full length: bits past the one changed keep their defaults
  // rather than leave a mask others (the SmoothScroll effect, in its fifth byte) cannot read.
  auto mask = Mask(std::max<std::size_t>(bit / 8 + 1, sizeof kDefaultMask));
  if (on)
    mask[bit / 8] = static_cast<BYTE>(mask[bit / 8] | (1u << (bit % 8)));
  else
    mask[bit / 8] = static_cast<BYTE>(mask[bit / 8] & ~(1u << (bit % 8)));
  LONG rc = RegSetBinary(HKEY_CURRENT_USER, kDesktop, kMask, mask);
  return rc == ERROR_SUCCESS ? 1 : Fail(static_cast<DWORD>(rc));
}

BOOL Animation(UINT action, UINT uiParam, void* pvParam) {
  auto* info = static_cast<ANIMATIONINFO*>(pvParam);
  if (!info || uiParam != sizeof(ANIMATIONINFO) || info->cbSize != sizeof(ANIMATIONINFO))
    return Fail(ERROR_INVALID_PARAMETER);
  const TextSetting& t = *FindText(action);
  if (action == SPI_GETANIMATION) {
    info->iMinAnimate = ReadNumber(t) != 0 ? 1 : 0;
    return 1;
  }
  return WriteText(t.key, t.value, info->iMinAnimate != 0 ? "1" : "0");
}

}  // namespace

BOOL SystemParametersInfo(UINT uiAction, UINT uiParam, void* pvParam, UINT /*fWinIni*/) {
  if (uiAction == SPI_GETWINDOWSEXTENSION) return uiParam == 1 ? 1 : Fail(ERROR_INVALID_PARAMETER);
  if (uiAction == SPI_GETDESKWALLPAPER) {
    auto* out = static_cast<std::string*>(pvParam);
    if (!out || uiParam == 0) return Fail(ERROR_INVALID_PARAMETER);
    *out = RegGetString(HKEY_CURRENT_USER, kDesktop, "Wallpaper").value_or("");
    if (out->size() > uiParam - 1) out->resize(uiParam - 1);
    return 1;
  }
  if (uiAction == SPI_SETDESKWALLPAPER) {
    const auto* path = static_cast<const std::string*>(pvParam);
    return WriteText(kDesktop, "Wallpaper", path ? *path : std::string());
  }
  if (IsUiEffect(uiAction)) {
    if (!pvParam) return Fail(ERROR_INVALID_PARAMETER);
    return GetUiEffect(uiAction, pvParam);
  }
  if (uiAction % 2 == 1 && IsUiEffect(uiAction - 1))
    return SetUiEffect(uiAction - 1, reinterpret_cast<std::uintptr_t>(pvParam) != 0);
  if (uiAction == SPI_GETANIMATION || uiAction == SPI_SETANIMATION) return Animation(uiAction, uiParam, pvParam);
  const TextSetting* t = FindText(uiAction);
  if (!t) return Fail(ERROR_INVALID_PARAMETER);
  if (uiAction == t->get) {
    if (!pvParam) return Fail(ERROR_INVALID_PARAMETER);
    const int v = ReadNumber(*t);
    if (uiAction == SPI_GETMENUSHOWDELAY)
      *static_cast<UINT*>(pvParam) = static_cast<UINT>(v < 0 ? 0 : v);
    else
      *static_cast<BOOL*>(pvParam) = v != 0 ? 1 : 0;
    return 1;
  }
  if (uiAction == SPI_SETMENUSHOWDELAY) return WriteText(t->key, t->value, std::to_string(uiParam));
  if (uiAction == SPI_SETFONTSMOOTHING) return WriteText(t->key, t->value, uiParam != 0 ? "2" : "0");
  return WriteText(t->key, t->value, uiParam != 0 ? "1" : "0");
}

bool SystemParameterLocationOf(UINT setAction, SystemParameterLocation* location) {
  if (setAction == SPI_SETDESKWALLPAPER) {
    *location = {kDesktop, "Wallpaper"};
    return true;
  }
  if (setAction % 2 == 1 && IsUiEffect(setAction - 1)) {
    *location = {kDesktop, kMask};
    return true;
  }
  const TextSetting* t = FindText(setAction);
  if (!t || t->set != setAction) return false;
  *location = {t->key, t->value};
  return true;
}

}  // namespace win
