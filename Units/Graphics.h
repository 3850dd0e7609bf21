#pragma once
// Colours and fonts of the suite's windows and controls: Windows colour values, the system colours
// they use, and the Windows fonts they name, on a host that has none of them.
#include <cstdint>

#include <QColor>

class QFont;

namespace Units {

// A Windows colour value: 0x00BBGGRR, or a system colour (0xFF0000nn).
using TColor = std::uint32_t;
constexpr TColor clBlack = 0x000000;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clBtnFace = 0xFF00000F;
constexpr TColor clBtnShadow = 0xFF000010;
constexpr TColor clWindowText = 0xFF000008;

// The colour as it shows, opaque; system colours take Windows' standard scheme.
QColor ColorToQColor(TColor color);
// The premultiplied 32-bit pixel of the colour, as the controls' surfaces hold it.
std::uint32_t ColorToPixel(TColor color);

// Tahoma, Arial and Wingdings are not on the host: the first two are drawn with the host's sans
// serif faces (the set-up installs DejaVu), and Wingdings is only used for the password mask,
// which draws its filled circle (U+25CF) instead. Safe to call more than once.
void InstallFontSubstitutes();

// A font as Windows names it: a face and a height in pixels (negative: the character height).
QFont WinFont(const char* face, int height, bool bold = false);

}  // namespace Units
