// zelvo-apps as a newcomer runs it on the default machine, as root and as a standard user.
#include <gtest/gtest.h>

#include "tools/apps/tests/AppsToolFixture.h"

namespace {

using zelvo::test::AppsToolTest;

TEST_F(AppsToolTest, OperaShowsTheDefaultMachinesBrowser) {
  for (bool standardUser : {false, true}) {
    int rc = -1;
    const std::string out = Run("opera", standardUser, rc);
    ASSERT_EQ(rc, 0) << out;
    for (const char* line : {"Opera 9.50 (Newest Used Version 950)", "Install folder:   C:\\Program Files (x86)\\Opera\\",
                             "(one for every user)", "[Performance]", "Max Connections Server           8",
                             "[User Prefs]", "Show Default Browser Dialog      0", "Speed dial: ", "3 columns x 3 rows",
                             "http://my.opera.com/ (reload every 300 s)", "Search engines (4):", "Find on page",
                             "4 files, 3592 bytes"})
      EXPECT_NE(out.find(line), std::string::npos) << (standardUser ? "standard user: " : "root: ") << line << "\n" << out;
  }
  int rc = -1;
  Run("opera extra", false, rc);
  EXPECT_EQ(rc, 2);
  Run("nosuch", false, rc);
  EXPECT_EQ(rc, 2);
}

}  // namespace
