// COM prepared per thread for the library's COM-based components, and the program's start-up
// hook that prepares the main thread.
#include <thread>

#include <gtest/gtest.h>

#include "Components/winlayer/InitComSecurity.h"
#include "Platform/com/Com.h"

using namespace winlayer;

namespace {

TEST(InitComSecurityTest, EachThreadGetsAnApartmentAndTheProcessItsSecurityOnce) {
  std::thread([] {
    EXPECT_FALSE(ComSecurityInitialized());
    DoInitComSecurity();
    EXPECT_TRUE(ComSecurityInitialized());
    EXPECT_EQ(win::CoInitializeEx(nullptr, win::COINIT_MULTITHREADED), win::RPC_E_CHANGED_MODE)
        << "the thread is in a single-threaded apartment";
    EXPECT_EQ(win::CoSecurityImpersonationLevel(), win::RPC_C_IMP_LEVEL_IMPERSONATE);
    DoInitComSecurity();  // a second call changes nothing
    EXPECT_EQ(win::CoInitializeEx(nullptr, win::COINIT_APARTMENTTHREADED), win::S_FALSE)
        << "entered once only, so one more entry is the second";
  }).join();
  // A thread already in the other model is accepted as it is.
  std::thread([] {
    ASSERT_EQ(win::CoInitializeEx(nullptr, win::COINIT_MULTITHREADED), win::S_OK);
    DoInitComSecurity();
    EXPECT_TRUE(ComSecurityInitialized());
    EXPECT_EQ(win::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 3, nullptr, 0, nullptr), win::RPC_E_TOO_LATE);
  }).join();
}

TEST(InitComSecurityTest, TheProgramsStartHookPreparesTheThreadThatStarts) {
  // This program links the unit, so its hook is in place.
  const win::ProgramStartHook hook = win::SetProgramStartHook(nullptr);
  ASSERT_NE(hook, nullptr) << "a program that links the unit has its hook installed";
  win::SetProgramStartHook(hook);
  // A thread of its own stands for the program's main thread, whatever this process did before.
  std::thread([] {
    EXPECT_FALSE(ComSecurityInitialized());
    win::RunProgramStartHook();
    EXPECT_TRUE(ComSecurityInitialized());
    EXPECT_EQ(win::CoInitializeEx(nullptr, win::COINIT_MULTITHREADED), win::RPC_E_CHANGED_MODE);
  }).join();
  EXPECT_EQ(win::CoSecurityImpersonationLevel(), win::RPC_C_IMP_LEVEL_IMPERSONATE);
}

}  // namespace
