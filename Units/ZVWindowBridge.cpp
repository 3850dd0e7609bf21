#include "Units/ZVWindowBridge.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QWidget>

namespace Units {

void ServeWindowMessagesFromEventLoop() {
  static QSocketNotifier* notifier = nullptr;
  if (notifier || !QCoreApplication::instance()) return;
  int const fd = win::WindowMessageWaitHandle();
  if (fd < 0) return;
  // The descriptor stays readable while anything waits, so one pass per wake-up is enough.
  notifier = new QSocketNotifier(fd, QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, [] { win::ServeWindowMessages(0); });
}

win::HWND CreateQtWindowHandle(QWidget* widget, win::WindowProc proc) {
  ServeWindowMessagesFromEventLoop();
  QPointer<QWidget> target(widget);
  win::HWND const handle = win::CreateWindowHandle(std::move(proc), [target] {
    if (!target) return;
    if (target->isMinimized()) target->showNormal();
    target->show();
    target->raise();
    target->activateWindow();
  });
  if (handle && widget) QObject::connect(widget, &QObject::destroyed, [handle] { win::DestroyWindow(handle); });
  return handle;
}

}  // namespace Units
