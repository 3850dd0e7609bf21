// The tablet metric, registered window messages and the record of posted messages.
#include <gtest/gtest.h>

#include <fstream>

#include "Platform/core/WinError.h"
#include "Platform/ui/SystemMetrics.h"
#include "Platform/ui/WindowMessages.h"
#include "tools/testsupport/TestSupport.h"

namespace win {
namespace {

class SystemMetricsTest : public zelvo::test::MachineTest {};

TEST_F(SystemMetricsTest, TabletFromTheMachineSettingElseFromUdevsRecords) {
  zelvo::test::TempDir udev;
  SetUdevDataFolderForTest(udev.path());
  std::ofstream(udev.path() / "c13:64") << "E:ID_INPUT=1\nE:ID_INPUT_MOUSE=1\n";
  std::ofstream(udev.path() / "b8:0") << "E:ID_INPUT_TABLET=1\n";  // no input device
  EXPECT_EQ(GetSystemMetrics(SM_TABLETPC), 0);
  std::ofstream(udev.path() / "c13:65") << "E:ID_INPUT=1\nE:ID_INPUT_TABLET=1\n";
  EXPECT_EQ(GetSystemMetrics(SM_TABLETPC), 1);
  EXPECT_EQ(GetSystemMetrics(0), 0);
  // The machine's own setting decides over the host.
  ASSERT_EQ(SetTabletPCSetting(false), ERROR_SUCCESS);
  EXPECT_EQ(GetSystemMetrics(SM_TABLETPC), 0);
  ASSERT_EQ(SetTabletPCSetting(true), ERROR_SUCCESS);
  SetUdevDataFolderForTest(udev.path() / "missing");
  EXPECT_EQ(GetSystemMetrics(SM_TABLETPC), 1);
  SetUdevDataFolderForTest(std::nullopt);
}

TEST(WindowMessagesTest, RegisteredNumbersAndPostedMessages) {
  const UINT a = RegisterWindowMessage("ZelvoUpdate");
  EXPECT_GE(a, 0xC000u);
  EXPECT_EQ(RegisterWindowMessage("ZELVOUPDATE"), a);
  EXPECT_NE(RegisterWindowMessage("Other"), a);
  SetLastError(0);
  EXPECT_EQ(RegisterWindowMessage(""), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  ClearRecordedPostedMessages();
  std::vector<UINT> seen;
  auto* known = reinterpret_cast<HWND>(std::uintptr_t{0x1234});
  SetWindowMessageHandler([&](HWND w, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
    seen.push_back(m);
    return w == known || w == HWND_BROADCAST ? std::optional<LRESULT>(0) : std::nullopt;
  });
  EXPECT_TRUE(PostMessage(HWND_BROADCAST, a, 1, 5));
  EXPECT_TRUE(PostMessage(known, 0x400, 0, 0));
  SetLastError(0);
  EXPECT_FALSE(PostMessage(reinterpret_cast<HWND>(std::uintptr_t{0x99}), 0x401, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  SetWindowMessageHandler({});
  const auto posted = RecordedPostedMessages();
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[0].window, HWND_BROADCAST);
  EXPECT_EQ(posted[0].message, a);
  EXPECT_EQ(posted[0].wParam, 1u);
  EXPECT_EQ(posted[0].lParam, 5);
  EXPECT_EQ(seen, (std::vector<UINT>{a, 0x400, 0x401}));
  EXPECT_TRUE(PostMessage(HWND_BROADCAST, a, 0, 0));  // without a handler a broadcast still succeeds
}

}  // namespace
}  // namespace win
