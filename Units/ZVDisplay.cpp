#include "Units/ZVDisplay.h"

#include <cstdio>
#include <cstdlib>

#include <QImage>
#include <QPixmap>
#include <QWidget>

namespace Units {

namespace {
bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

bool g_choseOffscreen = false;
}  // namespace

bool DrawOffscreenWithoutDisplay() {
  if (Set("DISPLAY") || Set("WAYLAND_DISPLAY") || Set("QT_QPA_PLATFORM")) return false;
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  g_choseOffscreen = true;
  return true;
}

bool NobodyAtTheScreen() { return g_choseOffscreen; }

bool SaveSnapshot(const QImage& picture, const std::string& file, const char* program) {
  if (picture.save(QString::fromStdString(file), "PNG")) return true;
  std::fprintf(stderr, "%s: cannot save the snapshot to %s\n", program, file.c_str());
  return false;
}

bool SaveWindowSnapshot(QWidget& window, const std::string& file, const char* program) {
  return SaveSnapshot(window.grab().toImage(), file, program);
}

}  // namespace Units
