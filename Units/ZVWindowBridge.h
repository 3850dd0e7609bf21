#pragma once
// The Qt programs' side of the machine's window messages: a program's windows are served on the
// Qt main thread, from its event loop, so a window's procedure runs where its widgets live and a
// message another process sends is answered while the loop runs (and during any nested loop,
// such as a modal dialog's).
#include "Platform/ui/WindowMessages.h"

class QWidget;

namespace Units {

// Starts serving this process's windows from the running or coming event loop. Call on the main
// thread once the application object exists; later calls do nothing.
void ServeWindowMessagesFromEventLoop();

// A window handle for `widget`, made on the main thread: `proc` answers its messages there, and a
// foreground request from another process shows the widget normally, raises and activates it.
// The handle goes with the widget. nullptr with the machine's error when it cannot be made.
win::HWND CreateQtWindowHandle(QWidget* widget, win::WindowProc proc);

}  // namespace Units
