// zelvo-machine windows / message: the tool lists this test's window and posts to it, a message
// number the same in both processes.
#include <gtest/gtest.h>

#include <vector>

#include <unistd.h>

#include "Platform/ui/WindowMessages.h"
#include "tools/machine/tests/ToolRunner.h"
#include "tools/testsupport/TestSupport.h"

namespace {

using namespace zelvo::machinetool::test;

class WindowToolTest : public zelvo::test::MachineTest {};

TEST_F(WindowToolTest, ListsTheWindowAndPostsToItAndToAll) {
  std::vector<std::pair<win::UINT, win::LPARAM>> got;
  win::HWND w = win::CreateWindowHandle([&](win::HWND, win::UINT m, win::WPARAM, win::LPARAM lp) -> win::LRESULT {
    got.emplace_back(m, lp);
    return 0;
  }, {}, "ZelvoToolClass", "Tool window");
  ASSERT_NE(w, nullptr);
  std::string const handle = std::to_string(reinterpret_cast<std::uintptr_t>(w));
  ToolRun list = Tool({"windows"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_NE(list.out.find(handle + "\tprocess " + std::to_string(getpid())), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\tclass \"ZelvoToolClass\"\ttitle \"Tool window\"\n"), std::string::npos) << list.out;

  ASSERT_EQ(Tool({"message", handle, "ZelvoToolNote", "1", "7"}).code, 0);
  ASSERT_EQ(Tool({"message", "broadcast", "ZelvoToolNote", "0", "8"}).code, 0);
  while (got.size() < 2 && win::ServeWindowMessages(2000) > 0) {
  }
  win::UINT const number = win::RegisterWindowMessage("ZelvoToolNote");
  EXPECT_EQ(got, (std::vector<std::pair<win::UINT, win::LPARAM>>{{number, 7}, {number, 8}}));
  EXPECT_EQ(Tool({"message", handle, "ZelvoToolNote", "x", "7"}).code, 2);
  win::DestroyWindow(w);
  EXPECT_EQ(Tool({"message", handle, "ZelvoToolNote", "1", "7"}).code, 1) << "no such window now";
}

}  // namespace
