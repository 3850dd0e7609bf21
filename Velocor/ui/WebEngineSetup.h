#pragma once
// What a process that hosts the web engine settles before its application object exists.

// Without a display (no DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM) the program draws offscreen;
// run as root, the engine's sandbox (which refuses root) is switched off. The zelvo:// scheme is
// registered with the engine.
void PrepareWebEngineProcess();
