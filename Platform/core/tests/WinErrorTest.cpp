#include <cerrno>
#include <string>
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

// Every errno the machine maps, by name, with the number Windows gives for the same failure.
TEST(WinError, ErrnoMapping) {
  struct Row { const char* name; int err; DWORD code; };
#define ROW(e, code) Row{#e, e, code}
  const Row rows[] = {
      ROW(0, 0),
      ROW(ENOENT, 2),        ROW(ENOTDIR, 3),       ROW(EACCES, 5),       ROW(EPERM, 5),
      ROW(ELOOP, 5),         ROW(EISDIR, 5),        ROW(EBADF, 6),        ROW(ENOMEM, 8),
      ROW(EEXIST, 183),      ROW(EINVAL, 87),       ROW(ENOSPC, 112),     ROW(EDQUOT, 112),
      ROW(EFBIG, 112),       ROW(ENOTEMPTY, 145),   ROW(EBUSY, 170),      ROW(ETXTBSY, 170),
      ROW(EAGAIN, 170),      ROW(ENAMETOOLONG, 206), ROW(EROFS, 19),      ROW(EIO, 1117),
      ROW(EMFILE, 4),        ROW(ENFILE, 4),        ROW(EPIPE, 109),      ROW(ETIMEDOUT, 1460),
      ROW(ENOSYS, 50),       ROW(EOPNOTSUPP, 50),   ROW(EXDEV, 17),       ROW(ECONNREFUSED, 2),
      ROW(ENOTCONN, 233),    ROW(ECHILD, 128),      ROW(ESRCH, 87),       ROW(EINTR, 995),
      ROW(ECANCELED, 995),
  };
#undef ROW
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(WinErrorFromErrno(r.err), r.code);
    EXPECT_TRUE(HasSystemMessage(r.code));
  }
  EXPECT_EQ(SetLastErrorFromErrno(ENOTEMPTY), ERROR_DIR_NOT_EMPTY);
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
}

TEST(WinError, AnUnknownErrnoAnswers31AndIsLoggedOnce) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(WinErrorFromErrno(EHWPOISON), ERROR_GEN_FAILURE);
  EXPECT_EQ(SetLastErrorFromErrno(EHWPOISON), ERROR_GEN_FAILURE);
  EXPECT_EQ(WinErrorFromErrno(-7), ERROR_GEN_FAILURE);
  std::string log = testing::internal::GetCapturedStderr();
  const std::string line = "errno " + std::to_string(EHWPOISON) + " ";
  size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
  EXPECT_NE(log.find("errno -7 "), std::string::npos) << log;
}
