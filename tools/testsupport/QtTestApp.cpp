// Test support: the Qt application of a test process.
#include "tools/testsupport/QtTestApp.h"

#include <QApplication>

#include "tools/testsupport/TestSupport.h"

namespace zelvo::test {

QApplication& QtTestApp() {
  static int argc = 1;
  static char name[] = "zelvo-test";
  static char* argv[] = {name, nullptr};
  // Calling Headless() keeps the offscreen setting linked into every Qt test.
  static QApplication* app = (static_cast<void>(Headless()), new QApplication(argc, argv));
  return *app;
}

}  // namespace zelvo::test
