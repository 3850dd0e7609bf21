#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/core/ProcessHeap.h"

// The sanitizers' allocators take none of the heap's settings.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZELVO_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define ZELVO_OWN_ALLOCATOR 1
#endif
#endif

// In a child: the settings are the whole process's and stay for its life.
TEST(ProcessHeap, BuffersComeFromTheHeapGrownAheadInOneStep) {
#ifdef ZELVO_OWN_ALLOCATOR
  GTEST_SKIP() << "the sanitizers' allocator takes no advice";
#endif
  pid_t const child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    win::host::PrepareHeap(8 << 20, 1 << 20);
    auto const top = reinterpret_cast<std::uintptr_t>(::sbrk(0));
    int failed = 0;
    {
      // A megabyte buffer would be a mapping of its own on a heap as it comes.
      std::unique_ptr<char[]> large(new char[1 << 20]);
      if (reinterpret_cast<std::uintptr_t>(large.get()) >= top) failed |= 1;
      std::vector<std::unique_ptr<char[]>> small;
      for (int i = 0; i < 2000; ++i) small.emplace_back(new char[1024]);
      // Two megabytes and more taken without the heap growing again.
      if (reinterpret_cast<std::uintptr_t>(::sbrk(0)) != top) failed |= 2;
    }
    ::_exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the buffer was not taken from the heap; 2: the heap grew again";
}
