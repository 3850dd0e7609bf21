#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/core/WinError.h"

using namespace win;

TEST(WinError, SystemTextsAreWindowsOwn) {
  struct Row { DWORD code; const char* text; };
  for (auto r : {Row{0, "The operation completed successfully."}, Row{5, "Access is denied."},
                 Row{87, "The parameter is incorrect."}, Row{298, "Too many posts were made to a semaphore."},
                 Row{1060, "The specified service does not exist as an installed service."},
                 Row{1502, "The event log file is full."}}) {
    EXPECT_EQ(FormatSystemMessage(r.code), r.text);
  }
  EXPECT_EQ(FormatSystemMessage(0xDEADu), "");
}

TEST(WinError, LastErrorIsPerThread) {
  SetLastError(1237);
  std::thread t([] {
    EXPECT_EQ(GetLastError(), 0u);
    SetLastError(5);
  });
  t.join();
  EXPECT_EQ(GetLastError(), 1237u);
}

TEST(WinError, ErrnoMapping) {
  EXPECT_EQ(WinErrorFromErrno(ENOENT), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(WinErrorFromErrno(EACCES), ERROR_ACCESS_DENIED);
  EXPECT_EQ(WinErrorFromErrno(ENOSPC), ERROR_DISK_FULL);
  EXPECT_EQ(WinErrorFromErrno(EEXIST), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(SetLastErrorFromErrno(ENOTEMPTY), ERROR_DIR_NOT_EMPTY);
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
}
