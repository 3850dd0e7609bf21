#include "Outside/Viewkit/Viewkit.h"

#include <algorithm>

#include <QGuiApplication>
#include <QProgressBar>
#include <QScreen>
#include <QWidget>

#include "Outside/Corekit/Zvregistry.h"

namespace Viewkit {
namespace {

std::string PlacementKey(const std::string& name) { return "Placement\\" + name; }

bool ReadInt(const std::string& key, const char* value, int& out) {
  win::DWORD v = 0;
  if (!Zvregistry::GetProductRegDWORDValue(key, value, v)) return false;
  out = static_cast<int>(static_cast<std::int32_t>(v));
  return true;
}

QRect AvailableArea(const QWidget& form) {
  const QScreen* screen = form.screen() ? form.screen() : QGuiApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}

}  // namespace

void LoadFormPlacement(QWidget& form, const std::string& name, int preferredWidth, int preferredHeight) {
  const QRect area = AvailableArea(form);
  const std::string key = PlacementKey(name);
  int left = 0, top = 0, width = 0, height = 0, maximized = 0;
  const bool saved = ReadInt(key, "Left", left) && ReadInt(key, "Top", top) && ReadInt(key, "Width", width) &&
                     ReadInt(key, "Height", height);
  if (!saved) {
    width = preferredWidth;
    height = preferredHeight;
  }
  ReadInt(key, "Maximized", maximized);
  // Never larger than the screen, never smaller than the form allows.
  width = std::max(std::min(width, area.width()), form.minimumWidth());
  height = std::max(std::min(height, area.height()), form.minimumHeight());
  if (!saved) {
    left = area.left() + (area.width() - width) / 2;
    top = area.top() + (area.height() - height) / 2;
  }
  // A form saved on a screen that is gone comes back onto this one.
  left = std::clamp(left, area.left(), std::max(area.left(), area.right() + 1 - width));
  top = std::clamp(top, area.top(), std::max(area.top(), area.bottom() + 1 - height));
  form.setGeometry(left, top, width, height);
  if (maximized != 0) form.setWindowState(form.windowState() | Qt::WindowMaximized);
}

bool SaveFormPlacement(const QWidget& form, const std::string& name) {
  const QRect r = form.isMaximized() ? form.normalGeometry() : form.geometry();
  const std::string key = PlacementKey(name);
  auto put = [&](const char* value, int v) {
    return Zvregistry::SetProductRegDWORDValue(key, value, static_cast<win::DWORD>(v), true, false, false);
  };
  return put("Left", r.left()) && put("Top", r.top()) && put("Width", r.width()) && put("Height", r.height()) &&
         put("Maximized", form.isMaximized() ? 1 : 0);
}

void SetMarqueeStyle(QProgressBar& bar, int intervalMs) {
  // A range of 0..0 is Qt's busy indicator; the step time is the caller's repaint timer.
  bar.setRange(0, 0);
  bar.setTextVisible(false);
  bar.setProperty("marqueeInterval", intervalMs);
}

std::string CurrentUISchemeName() { return Zvregistry::CurrentOS() < 7 ? "ui2000XP" : "uiVista"; }

}  // namespace Viewkit
