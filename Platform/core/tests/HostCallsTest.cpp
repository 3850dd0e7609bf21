#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/core/HostCalls.h"
#include "tools/testsupport/HostCallFaults.h"
#include "tools/testsupport/TestSupport.h"

using zelvo::test::HostCall;
using zelvo::test::HostCallFaults;
namespace fs = std::filesystem;

// The one write loop, at the file's position and at an offset: an interrupted write is
// retried, a failed one is reported with its errno.
TEST(HostCalls, WriteAllRetriesInterruptionsAndReportsFailures) {
  zelvo::test::TempDir dir;
  struct Row {
    const char* name;
    HostCall kind;
    int err;
    bool written;
  };
  Row const rows[] = {
      {"write interrupted", HostCall::Write, EINTR, true},
      {"write fails", HostCall::Write, ENOSPC, false},
      {"pwrite interrupted", HostCall::Pwrite, EINTR, true},
      {"pwrite fails", HostCall::Pwrite, EIO, false},
  };
  std::string const text = "twelve bytes";
  for (auto const& row : rows) {
    fs::path const file = dir.path() / "f";
    fs::remove(file);
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << row.name;
    bool ok;
    {
      HostCallFaults faults;
      faults.FailNth(row.kind, 1, row.err);
      errno = 0;
      ok = row.kind == HostCall::Write ? win::host::WriteAll(fd, text.data(), text.size())
                                       : win::host::PwriteAll(fd, text.data(), text.size(), 4);
      EXPECT_EQ(faults.Calls(row.kind), row.written ? 2u : 1u) << row.name;
    }
    int const err = errno;
    ::close(fd);
    EXPECT_EQ(ok, row.written) << row.name;
    if (!row.written) {
      EXPECT_EQ(err, row.err) << row.name;
    }
    std::ifstream in(file, std::ios::binary);
    std::string const left(std::istreambuf_iterator<char>(in), {});
    std::string const expected = !row.written ? "" : row.kind == HostCall::Write ? text : std::string(4, '\0') + text;
    EXPECT_EQ(left, expected) << row.name;
  }
}
