#pragma once
// SystemParametersInfo: the appearance and menu settings of the calling thread's user.
//
// Each setting lives where Windows keeps it in the user's hive (HKEY_CURRENT_USER), so a program
// reading the registry and one calling SystemParametersInfo see the same thing, in this process
// and any other:
//   drag full windows        Control Panel\Desktop "DragFullWindows" ("1"/"0", default "1")
//   font smoothing           Control Panel\Desktop "FontSmoothing" ("2" on, "0" off; default "2")
//   menu show delay          Control Panel\Desktop "MenuShowDelay" (milliseconds as text, default 400)
//   wallpaper                Control Panel\Desktop "Wallpaper" (a path, "" for none)
//   minimize animation       Control Panel\Desktop\WindowMetrics "MinAnimate" ("1"/"0", default "1")
//   UI effects (0x1000-0x103F) bits of Control Panel\Desktop "UserPreferencesMask" (binary): the
//                            effect whose GET action is g is bit (g - 0x1000) / 2, counted from bit 0
//                            of byte 0. A missing or too short mask reads as Windows' default mask
//                            (9E 3E 07 80 12 00 00 00); a write keeps every other bit and byte.
// The machine keeps no running session apart from the hive, so a SET is in force and stored at
// once, whatever `winIni` says.
//
// Arguments as Windows takes them: a GET writes a BOOL (or a UINT for the delay) to *pvParam; the
// UI-effect SETs take their Boolean in pvParam itself, the others in uiParam. SPI_GETANIMATION and
// SPI_SETANIMATION take an ANIMATIONINFO whose cbSize and uiParam must both be 8. The wallpaper
// is text: SPI_GETDESKWALLPAPER writes at most uiParam - 1 characters into the std::string
// *pvParam; SPI_SETDESKWALLPAPER takes a const std::string* (null or "" for none).
//
// Failures return FALSE with the last error: ERROR_INVALID_PARAMETER for an action the machine
// does not keep or arguments of the wrong shape, the registry's error for a failed write.
#include "Platform/core/WinTypes.h"

namespace win {

using BOOL = int;

constexpr UINT SPI_SETDESKWALLPAPER = 20;
constexpr UINT SPI_SETDRAGFULLWINDOWS = 37;
constexpr UINT SPI_GETDRAGFULLWINDOWS = 38;
constexpr UINT SPI_GETANIMATION = 72;
constexpr UINT SPI_SETANIMATION = 73;
constexpr UINT SPI_GETFONTSMOOTHING = 74;
constexpr UINT SPI_SETFONTSMOOTHING = 75;
constexpr UINT SPI_GETWINDOWSEXTENSION = 92;
constexpr UINT SPI_GETMENUSHOWDELAY = 106;
constexpr UINT SPI_SETMENUSHOWDELAY = 107;
constexpr UINT SPI_GETDESKWALLPAPER = 115;
constexpr UINT SPI_GETMENUANIMATION = 0x1002;
constexpr UINT SPI_SETMENUANIMATION = 0x1003;
constexpr UINT SPI_GETCOMBOBOXANIMATION = 0x1004;
constexpr UINT SPI_SETCOMBOBOXANIMATION = 0x1005;
constexpr UINT SPI_GETLISTBOXSMOOTHSCROLLING = 0x1006;
constexpr UINT SPI_SETLISTBOXSMOOTHSCROLLING = 0x1007;
constexpr UINT SPI_GETGRADIENTCAPTIONS = 0x1008;
constexpr UINT SPI_SETGRADIENTCAPTIONS = 0x1009;
constexpr UINT SPI_GETSELECTIONFADE = 0x1014;
constexpr UINT SPI_SETSELECTIONFADE = 0x1015;
constexpr UINT SPI_GETTOOLTIPANIMATION = 0x1016;
constexpr UINT SPI_SETTOOLTIPANIMATION = 0x1017;
constexpr UINT SPI_GETCURSORSHADOW = 0x101A;
constexpr UINT SPI_SETCURSORSHADOW = 0x101B;
constexpr UINT SPI_GETDROPSHADOW = 0x1024;
constexpr UINT SPI_SETDROPSHADOW = 0x1025;

constexpr UINT SPIF_UPDATEINIFILE = 0x1;
constexpr UINT SPIF_SENDCHANGE = 0x2;

struct ANIMATIONINFO {
  UINT cbSize = sizeof(ANIMATIONINFO);
  int iMinAnimate = 0;
};

BOOL SystemParametersInfo(UINT uiAction, UINT uiParam, void* pvParam, UINT fWinIni);

// Where a SET action keeps its value in the user's hive (below HKEY_CURRENT_USER), for code that
// records the value before changing it. False for an action the machine does not keep.
struct SystemParameterLocation {
  const char* key;
  const char* value;
};
bool SystemParameterLocationOf(UINT setAction, SystemParameterLocation* location);

}  // namespace win
