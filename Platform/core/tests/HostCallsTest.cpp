#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/uio.h>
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
    bool pieces = false;  // PwritevAll of the text in three buffers
  };
  Row const rows[] = {
      {"write interrupted", HostCall::Write, EINTR, true},
      {"write fails", HostCall::Write, ENOSPC, false},
      {"pwrite interrupted", HostCall::Pwrite, EINTR, true},
      {"pwrite fails", HostCall::Pwrite, EIO, false},
      {"pwritev interrupted", HostCall::Pwrite, EINTR, true, true},
      {"pwritev fails", HostCall::Pwrite, EIO, false, true},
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
      std::string pieces = text;
      ::iovec parts[] = {{pieces.data(), 3}, {pieces.data() + 3, 0}, {pieces.data() + 3, pieces.size() - 3}};
      ok = row.kind == HostCall::Write ? win::host::WriteAll(fd, text.data(), text.size())
           : row.pieces                ? win::host::PwritevAll(fd, parts, 3, 4)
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

// More buffers than one call takes go in several, in order; the harness cuts off and tears a
// write of several buffers as one write of their bytes.
TEST(HostCalls, PwritevAllWritesEveryBufferAndIsCutAsOneWrite) {
  zelvo::test::TempDir dir;
  fs::path const file = dir.path() / "f";
  auto content = [&] {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::string expected;
  for (int i = 0; i < 3000; ++i) expected += static_cast<char>('a' + i % 26) + std::string("xy");
  std::vector<::iovec> parts;
  for (std::size_t i = 0; i < expected.size(); i += 3) parts.push_back({expected.data() + i, 3});
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  {
    HostCallFaults count;
    ASSERT_TRUE(win::host::PwritevAll(fd, parts.data(), parts.size(), 0));
    EXPECT_GT(count.Calls(HostCall::Pwrite), 1u);
  }
  ::close(fd);
  EXPECT_EQ(content(), expected);

  struct Row {
    const char* name;
    bool tear;           // else the power goes after the write, before any sync
    const char* after;  // what the file holds then
  };
  Row const rows[] = {
      {"torn", true, "AAABefgh"},  // the first half of its eight bytes
      {"unsynced", false, "abcdefgh"},
  };
  for (auto const& row : rows) {
    { std::ofstream(file, std::ios::binary | std::ios::trunc) << "abcdefgh"; }
    std::string bytes = "AAABBBCCDD";
    ::iovec two[] = {{bytes.data(), 6}, {bytes.data() + 6, 2}};
    {
      HostCallFaults faults;
      if (row.tear) faults.TearWrite(1);
      else faults.CrashAfter(2);  // the open, the write
      fd = win::host::Calls().open(file.c_str(), O_RDWR | O_CLOEXEC, 0);
      ASSERT_GE(fd, 0) << row.name;
      (void)win::host::PwritevAll(fd, two, 2, 0);
      EXPECT_TRUE(faults.Crashed()) << row.name;
      win::host::Calls().close(fd);
    }
    EXPECT_EQ(content(), row.after) << row.name;
  }
}
