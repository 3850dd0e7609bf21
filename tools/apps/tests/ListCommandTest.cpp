// zelvo-apps list on the default machine, as root and as a standard user.
#include <gtest/gtest.h>

#include "tools/apps/tests/AppsToolFixture.h"

namespace {

class ListCommandTest : public zelvo::test::AppsToolTest {};

TEST_F(ListCommandTest, ListsTheDefaultMachinesApplications) {
  for (bool standardUser : {false, true}) {
    SCOPED_TRACE(standardUser ? "standard user" : "root");
    int rc = -1;
    const std::string out = Run("list", standardUser, rc);
    ASSERT_EQ(rc, 0) << out;
    for (const char* line :
         {"M32:Lumen Paint\tLumen Paint 2\t2.1\tLumen Works Ltd.\t2008-12-24\t5120000000\n",
          "M32:{6F1C2A40-3B7E-4C55-9A1E-2D4B8C7E9F01}\tQuillpad Notes 3\t3.0.4\tQuillpad Software\t2008-01-31\t5242880\n",
          "U32:Kiwi Sketch\tKiwi Sketch\t0.9\t\t2009-03-15\t0\n", "M32:写真ビューア\t写真ビューア 2\t\t光ソフト\t2009-07-04\t0\n",
          "6 applications, 0 without an uninstall command"})
      EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  int rc = -1;
  const std::string slow = Run("list --slow", false, rc);
  ASSERT_EQ(rc, 0) << slow;
  // The Installer's icon, and a size from the shell's cache of the user's programs.
  EXPECT_NE(slow.find("quillpad.ico"), std::string::npos) << slow;
  EXPECT_NE(slow.find("U32:Kiwi Sketch\tKiwi Sketch\t0.9\t\t2009-03-15\t1048576\t0\t-\t-1\t"), std::string::npos) << slow;
  Run("list --fast", false, rc);
  EXPECT_EQ(rc, 2);
}

}  // namespace
