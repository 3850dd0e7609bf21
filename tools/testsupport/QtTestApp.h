#pragma once
// The one Qt application object of a test process, on the offscreen platform.
class QApplication;

namespace zelvo::test {

// Made on first use and kept until the process ends.
QApplication& QtTestApp();

}  // namespace zelvo::test
