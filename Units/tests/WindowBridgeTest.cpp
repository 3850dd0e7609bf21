// A Qt window's handle: another process's send is answered on the Qt main thread while the event
// loop runs, and its foreground request brings the widget up; the handle goes with the widget.
#include <cstdlib>
#include <future>
#include <thread>

#include <QApplication>
#include <QWidget>

#include <gtest/gtest.h>

#include "Units/ZVWindowBridge.h"
#include "tools/testsupport/QtTestApp.h"
#include "tools/testsupport/TestSupport.h"

namespace {

constexpr win::UINT kAsk = 0x8010;

class WindowBridgeTest : public zelvo::test::MachineTest {};

TEST_F(WindowBridgeTest, AnotherProcessIsAnsweredOnTheMainThreadAndRaisesTheWidget) {
  if (zelvo::test::ChildRole() == "sender") {
    auto* w = reinterpret_cast<win::HWND>(std::uintptr_t(std::strtoull(std::getenv("QT_WINDOW"), nullptr, 10)));
    win::DWORD_PTR r = 0;
    if (!win::SendMessageTimeout(w, kAsk, 20, 22, win::SMTO_BLOCK | win::SMTO_ABORTIFHUNG, 5000, &r) || r != 42)
      std::_Exit(10);
    std::_Exit(win::SetForegroundWindow(w) ? 0 : 11);
  }
  zelvo::test::QtTestApp();
  auto* widget = new QWidget;
  widget->resize(100, 80);
  widget->showMinimized();
  std::thread::id servedOn;
  win::HWND const handle = Units::CreateQtWindowHandle(widget, [&](win::HWND, win::UINT m, win::WPARAM wp,
                                                                   win::LPARAM lp) -> win::LRESULT {
    servedOn = std::this_thread::get_id();
    return m == kAsk ? win::LRESULT(wp) + lp : 0;
  });
  ASSERT_NE(handle, nullptr);
  auto child = std::async(std::launch::async, [&] {
    return zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "sender",
                                       {{"QT_WINDOW", std::to_string(reinterpret_cast<std::uintptr_t>(handle))}});
  });
  while (child.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(child.get(), 0);
  // The foreground request may still wait in the loop.
  for (int i = 0; i < 100 && widget->isMinimized(); ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(servedOn, std::this_thread::get_id());
  EXPECT_FALSE(widget->isMinimized());
  EXPECT_TRUE(widget->isVisible());
  EXPECT_TRUE(win::IsWindow(handle));
  delete widget;
  EXPECT_FALSE(win::IsWindow(handle));
}

}  // namespace
