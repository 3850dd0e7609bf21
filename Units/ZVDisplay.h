#pragma once
// What the suite's desktop programs share about where they draw: the choice of the offscreen
// platform when the host has no display, and saving a window's picture (ZELVO_SNAPSHOT, --save).
#include <string>

class QImage;
class QWidget;

namespace Units {

// Without a display (no DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM) the program draws offscreen.
// Call before the application object exists. True when it chose to.
bool DrawOffscreenWithoutDisplay();
// True once DrawOffscreenWithoutDisplay chose to draw offscreen: nobody sees the program's windows,
// so a dialog that waits for an answer would wait for ever. (A platform the environment names,
// as the tests' offscreen one, is taken as driven by whoever chose it.)
bool NobodyAtTheScreen();

// Saves the picture as a PNG file; false, with the reason on stderr under `program`'s name, when
// it cannot be written.
bool SaveSnapshot(const QImage& picture, const std::string& file, const char* program);
// The window as it shows now, saved as above.
bool SaveWindowSnapshot(QWidget& window, const std::string& file, const char* program);

}  // namespace Units
