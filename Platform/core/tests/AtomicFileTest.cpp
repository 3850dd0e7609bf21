#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>

#include <gtest/gtest.h>

#include "Platform/core/AtomicFile.h"
#include "Platform/core/HostCalls.h"
#include "Platform/core/WinError.h"
#include "tools/testsupport/HostCallFaults.h"
#include "tools/testsupport/TestSupport.h"

using namespace win;
using zelvo::test::HostCall;
using zelvo::test::HostCallFaults;
namespace fs = std::filesystem;

namespace {

const std::string kOld(48 * 1024, 'o');
const std::string kNew = std::string(40 * 1024, 'n') + std::string(40 * 1024, 'N');

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The target with its old content, and nothing else in its folder.
void Reset(const fs::path& target) {
  for (auto const& e : fs::directory_iterator(target.parent_path())) fs::remove(e.path());
  std::ofstream(target, std::ios::binary) << kOld;
}

std::vector<fs::path> Others(const fs::path& target) {
  std::vector<fs::path> out;
  for (auto const& e : fs::directory_iterator(target.parent_path()))
    if (e.path() != target) out.push_back(e.path());
  return out;
}

struct Form {
  const char* name;
  std::function<DWORD(const fs::path&)> replace;
};

// The whole content at once, and in pieces, each its own write.
const Form kForms[] = {
    {"whole", [](const fs::path& t) { return ReplaceFileAtomically(t, kNew, 0644); }},
    {"in pieces",
     [](const fs::path& t) {
       return ReplaceFileAtomically(
           t,
           [](const ContentSink& sink) {
             for (std::size_t at = 0; at < kNew.size(); at += 30 * 1024)
               if (DWORD e = sink(std::string_view(kNew).substr(at, 30 * 1024))) return e;
             return ERROR_SUCCESS;
           },
           0644);
     }},
};

}  // namespace

// Power lost after any host call of a replace, or in the middle of one of its writes: the
// target reads old or whole new, never a mix, never missing, whatever was not flushed.
TEST(AtomicFile, ACrashAtAnyStepLeavesTheOldOrTheNewContent) {
  zelvo::test::TempDir dir;
  fs::path const target = dir.path() / "store.tsv";
  for (auto const& form : kForms) {
    Reset(target);
    std::size_t total = 0, writes = 0;
    {
      HostCallFaults count;
      ASSERT_EQ(form.replace(target), ERROR_SUCCESS) << form.name;
      total = count.Calls();
      writes = count.Calls(HostCall::Write);
      // Flushed before the rename, the folder synced after it.
      EXPECT_EQ(count.Calls(HostCall::Fsync), 1u) << form.name;
      EXPECT_EQ(count.Calls(HostCall::Rename), 1u) << form.name;
      EXPECT_EQ(count.Calls(HostCall::FsyncFolder), 1u) << form.name;
    }
    EXPECT_EQ(Read(target), kNew) << form.name;
    ASSERT_GE(writes, 1u) << form.name;

    for (std::size_t k = 1; k <= total; ++k) {
      Reset(target);
      {
        HostCallFaults crash;
        crash.CrashAfter(k);
        form.replace(target);
        EXPECT_TRUE(crash.Crashed()) << form.name << ", crash after call " << k;
      }
      std::string const left = Read(target);
      EXPECT_TRUE(left == kOld || left == kNew)
          << form.name << ", crash after call " << k << " of " << total << ": " << left.size() << " bytes";
    }
    for (std::size_t n = 1; n <= writes; ++n) {
      Reset(target);
      {
        HostCallFaults tear;
        tear.TearWrite(n);
        EXPECT_NE(form.replace(target), ERROR_SUCCESS) << form.name << ", write " << n << " torn";
      }
      EXPECT_EQ(Read(target), kOld) << form.name << ", write " << n << " torn";
    }
  }
}

// The harness itself: a replace that renames without flushing first is caught, because a
// crash drops what never reached the disk.
TEST(AtomicFile, ACrashDropsWhatWasNotFlushed) {
  zelvo::test::TempDir dir;
  fs::path const target = dir.path() / "store.tsv";
  Reset(target);
  std::string const tmp = target.string() + ".new";
  HostCallFaults crash;
  auto& calls = host::Calls();
  int fd = calls.open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(host::WriteAll(fd, kNew.data(), kNew.size()));
  ASSERT_EQ(calls.close(fd), 0);
  crash.CrashAfter(crash.Calls() + 1);
  ASSERT_EQ(calls.rename(tmp.c_str(), target.c_str()), 0);
  EXPECT_TRUE(crash.Crashed());
  EXPECT_EQ(Read(target), "") << "the unflushed pages were not dropped";
}

TEST(AtomicFile, AFailedStepReportsItsErrorAndKeepsTheOldContent) {
  zelvo::test::TempDir dir;
  fs::path const target = dir.path() / "store.tsv";
  struct Row {
    const char* name;
    HostCall kind;
    int err;
    DWORD expected;
  };
  Row const rows[] = {
      {"temporary file not made", HostCall::Open, EACCES, ERROR_ACCESS_DENIED},
      {"disk full", HostCall::Write, ENOSPC, ERROR_DISK_FULL},
      {"flush fails", HostCall::Fsync, EIO, ERROR_IO_DEVICE},
      {"close fails", HostCall::Close, EIO, ERROR_IO_DEVICE},
      {"rename refused", HostCall::Rename, EACCES, ERROR_ACCESS_DENIED},
  };
  for (auto const& row : rows) {
    Reset(target);
    DWORD rc;
    {
      HostCallFaults faults;
      faults.FailNth(row.kind, 1, row.err);
      rc = ReplaceFileAtomically(target, kNew, 0644);
    }
    EXPECT_EQ(rc, row.expected) << row.name;
    EXPECT_EQ(Read(target), kOld) << row.name;
    EXPECT_TRUE(Others(target).empty()) << row.name << ": the temporary file was left behind";
  }
  // The producer's own error ends the replace the same way.
  Reset(target);
  DWORD const rc = ReplaceFileAtomically(
      target,
      [](const ContentSink& sink) {
        if (DWORD e = sink("part of it")) return e;
        return ERROR_READ_FAULT;
      },
      0644);
  EXPECT_EQ(rc, ERROR_READ_FAULT);
  EXPECT_EQ(Read(target), kOld);
  EXPECT_TRUE(Others(target).empty());
}

// Two threads rewriting one file at once: each replace writes a temporary file no other one
// uses, and the file ends as one writer's whole content.
TEST(AtomicFile, ConcurrentWritersNeverShareATemporaryFile) {
  zelvo::test::TempDir dir;
  fs::path const target = dir.path() / "store.tsv";
  std::string const contents[2] = {std::string(64 * 1024, 'a'), std::string(96 * 1024, 'b')};
  constexpr int kRounds = 25;
  HostCallFaults watch;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) EXPECT_EQ(ReplaceFileAtomically(target, contents[t], 0644), ERROR_SUCCESS);
    });
  for (auto& th : threads) th.join();
  auto const created = watch.Created();
  EXPECT_EQ(created.size(), 2u * kRounds);
  EXPECT_EQ(std::set<fs::path>(created.begin(), created.end()).size(), created.size()) << "a temporary file was shared";
  std::string const last = Read(target);
  EXPECT_TRUE(last == contents[0] || last == contents[1]) << "a mix of writers: " << last.size() << " bytes";
  EXPECT_TRUE(Others(target).empty());
}
