#include "Units/Graphics.h"

#include <QFont>

namespace Units {

QColor ColorToQColor(TColor color) {
  if ((color & 0xFF000000u) == 0xFF000000u) {
    switch (color & 0xFFu) {
      case 0x0F: return QColor(240, 240, 240);  // clBtnFace
      case 0x10: return QColor(160, 160, 160);  // clBtnShadow
      case 0x05: return QColor(255, 255, 255);  // clWindow
      default: return QColor(0, 0, 0);          // clWindowText and the rest
    }
  }
  return QColor(static_cast<int>(color & 0xFF), static_cast<int>((color >> 8) & 0xFF),
                static_cast<int>((color >> 16) & 0xFF));
}

std::uint32_t ColorToPixel(TColor color) { return ColorToQColor(color).rgba(); }

void InstallFontSubstitutes() {
  // Tahoma is narrow: the condensed face keeps the dialogs' texts inside their labels.
  const struct {
    const char* face;
    const char* host;
  } substitutes[] = {{"Tahoma", "DejaVu Sans Condensed"}, {"Arial", "DejaVu Sans"}, {"Wingdings", "DejaVu Sans"}};
  for (const auto& s : substitutes)
    if (QFont::substitutes(s.face).isEmpty()) QFont::insertSubstitutions(s.face, {s.host, "Sans Serif"});
}

QFont WinFont(const char* face, int height, bool bold) {
  InstallFontSubstitutes();
  QFont font(face);
  // A negative height is the character height alone, which is what a pixel size is.
  font.setPixelSize(height < 0 ? -height : height);
  font.setBold(bold);
  return font;
}

}  // namespace Units
