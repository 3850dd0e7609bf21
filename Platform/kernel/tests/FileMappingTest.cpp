// Named shared memory between processes.
#include <cstring>

#include "Platform/core/WinError.h"
#include "Platform/kernel/FileMapping.h"
#include "Platform/kernel/tests/KernelFixture.h"

using namespace win;
using zelvo::test::ChildRole;
using zelvo::test::KernelTest;

namespace {
constexpr DWORD kSentinel = 0xDEADBEEF;
constexpr DWORD kSize = 74248;  // not a multiple of the page size
}

using FileMappingTest = KernelTest;

TEST_F(FileMappingTest, TwoProcessesShareTheMemory) {
  if (ChildRole() == "reader") {
    HANDLE mapping = OpenFileMapping(FILE_MAP_ALL_ACCESS, false, "Local\\zk-map");
    ASSERT_NE(mapping, nullptr);
    auto* p = static_cast<unsigned char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::memcmp(p, "hello", 5), 0);
    EXPECT_EQ(p[kSize - 1], 0x5A);
    p[100] = 'R';
    UnmapViewOfFile(p);
    CloseHandle(mapping);
    return;
  }
  HANDLE mapping = CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSize, "Local\\zk-map");
  ASSERT_NE(mapping, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  auto* p = static_cast<unsigned char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(p, nullptr);
  for (DWORD i = 0; i < kSize; ++i) ASSERT_EQ(p[i], 0) << "new memory reads as zeros";
  std::memcpy(p, "hello", 5);
  p[kSize - 1] = 0x5A;
  EXPECT_EQ(StartChild("reader").get(), 0);
  EXPECT_EQ(p[100], 'R');

  // A second create opens the same memory with its first size.
  HANDLE again = CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 10, "Local\\zk-map");
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  auto* q = static_cast<unsigned char*>(MapViewOfFile(again, FILE_MAP_READ, 0, 0, kSize));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q[kSize - 1], 0x5A);
  UnmapViewOfFile(q);
  CloseHandle(again);
  UnmapViewOfFile(p);
  CloseHandle(mapping);
}

TEST_F(FileMappingTest, AViewKeepsTheNameAfterItsHandleIsClosed) {
  HANDLE mapping = CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "Local\\zk-view");
  void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0);
  ASSERT_NE(view, nullptr);
  CloseHandle(mapping);
  HANDLE reopened = OpenFileMapping(FILE_MAP_READ, false, "Local\\zk-view");
  EXPECT_NE(reopened, nullptr);
  CloseHandle(reopened);
  EXPECT_TRUE(UnmapViewOfFile(view));
  SetLastError(kSentinel);
  EXPECT_EQ(OpenFileMapping(FILE_MAP_READ, false, "Local\\zk-view"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(UnmapViewOfFile(view));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
}

TEST_F(FileMappingTest, ViewsOutsideTheMappingAreRefused) {
  HANDLE mapping = CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 3 * 65536, {});
  ASSERT_NE(mapping, nullptr);
  struct Case {
    DWORD offset;
    std::size_t bytes;
    DWORD error;
  } const cases[] = {
      {4096, 0, ERROR_MAPPED_ALIGNMENT},
      {3 * 65536, 0, ERROR_ACCESS_DENIED},
      {2 * 65536, 65537, ERROR_ACCESS_DENIED},
  };
  for (auto const& c : cases) {
    SetLastError(kSentinel);
    EXPECT_EQ(MapViewOfFile(mapping, FILE_MAP_READ, 0, c.offset, c.bytes), nullptr) << c.offset;
    EXPECT_EQ(GetLastError(), c.error) << c.offset;
  }
  void* last = MapViewOfFile(mapping, FILE_MAP_READ, 0, 2 * 65536, 0);
  EXPECT_NE(last, nullptr);
  UnmapViewOfFile(last);
  SetLastError(kSentinel);
  EXPECT_EQ(CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, {}), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  HANDLE readOnly = CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 4096, {});
  EXPECT_EQ(MapViewOfFile(readOnly, FILE_MAP_WRITE, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(readOnly);
  CloseHandle(mapping);
}
