// Names of kernel objects: sharing between processes, lifetime and security.
#include <signal.h>
#include <unistd.h>

#include "Platform/core/WinError.h"
#include "Platform/kernel/FileMapping.h"
#include "Platform/kernel/Synch.h"
#include "Platform/kernel/tests/KernelFixture.h"

using namespace win;
using zelvo::test::ChildRole;
using zelvo::test::KernelTest;

namespace {
constexpr DWORD kSentinel = 0xDEADBEEF;
}

using NamedObjectTest = KernelTest;

TEST_F(NamedObjectTest, CreateOpensAnExistingNameAndOpenNeedsOne) {
  SetLastError(kSentinel);
  HANDLE first = CreateEvent(nullptr, true, false, "Local\\zk-name");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HANDLE second = CreateEvent(nullptr, false, true, "zk-name");  // no prefix is Local\, the state is kept
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);
  SetEvent(first);
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);  // still manual-reset

  struct Case {
    const char* name;
    DWORD error;
  } const cases[] = {
      {"Local\\zk-missing", ERROR_FILE_NOT_FOUND},
      {"Local\\ZK-NAME", ERROR_FILE_NOT_FOUND},  // names are case-sensitive
      {"Local\\zk\\sub", ERROR_PATH_NOT_FOUND},
      {"Local\\", ERROR_INVALID_NAME},
  };
  for (auto const& c : cases) {
    SetLastError(kSentinel);
    EXPECT_EQ(OpenEvent(SYNCHRONIZE, false, c.name), nullptr) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
  HANDLE prefixCase = OpenEvent(SYNCHRONIZE, false, "LOCAL\\zk-name");  // prefixes are not
  EXPECT_NE(prefixCase, nullptr);

  // The name is taken by an event: a mutex or a mapping of that name is refused.
  SetLastError(kSentinel);
  EXPECT_EQ(CreateMutex(nullptr, false, "Local\\zk-name"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(OpenSemaphore(SYNCHRONIZE, false, "Local\\zk-name"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "Local\\zk-name"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  for (HANDLE h : {first, second, prefixCase}) CloseHandle(h);
}

TEST_F(NamedObjectTest, NameLivesWhileEitherProcessHoldsIt) {
  if (ChildRole() == "holder") {
    HANDLE event = OpenEvent(SYNCHRONIZE, false, "Local\\zk-life");
    HANDLE ready = OpenEvent(EVENT_MODIFY_STATE, false, "Local\\zk-life-ready");
    HANDLE quit = OpenEvent(SYNCHRONIZE, false, "Local\\zk-life-quit");
    ASSERT_TRUE(event && ready && quit);
    SetEvent(ready);
    ASSERT_EQ(WaitForSingleObject(quit, 60000), WAIT_OBJECT_0);
    return;  // exits holding every handle
  }
  HANDLE event = CreateEvent(nullptr, false, false, "Local\\zk-life");
  HANDLE ready = CreateEvent(nullptr, false, false, "Local\\zk-life-ready");
  HANDLE quit = CreateEvent(nullptr, false, false, "Local\\zk-life-quit");
  auto child = StartChild("holder");
  ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);
  CloseHandle(event);
  HANDLE again = OpenEvent(SYNCHRONIZE, false, "Local\\zk-life");
  EXPECT_NE(again, nullptr) << "the child still holds the name";
  CloseHandle(again);
  SetEvent(quit);
  EXPECT_EQ(child.get(), 0);
  SetLastError(kSentinel);
  EXPECT_EQ(OpenEvent(SYNCHRONIZE, false, "Local\\zk-life"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  CloseHandle(ready);
  CloseHandle(quit);
}

TEST_F(NamedObjectTest, NameSurvivesAKilledHolderAndGoesWithTheLast) {
  if (ChildRole() == "opener") {
    HANDLE sem = OpenSemaphore(SEMAPHORE_MODIFY_STATE, false, "Local\\zk-killed");
    ASSERT_NE(sem, nullptr);
    ASSERT_TRUE(ReleaseSemaphore(sem, 1, nullptr));
    raise(SIGKILL);
  }
  if (ChildRole() == "creator") {
    HANDLE sem = CreateSemaphore(nullptr, 1, 1, "Local\\zk-killed");
    ASSERT_NE(sem, nullptr);
    ASSERT_EQ(GetLastError(), ERROR_SUCCESS);
    raise(SIGKILL);
  }
  HANDLE sem = CreateSemaphore(nullptr, 0, 1, "Local\\zk-killed");
  ASSERT_NE(sem, nullptr);
  EXPECT_EQ(StartChild("opener").get(), 128 + SIGKILL);
  // The killed holder's release stands and the name stays with the parent.
  EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
  CloseHandle(sem);
  SetLastError(kSentinel);
  EXPECT_EQ(OpenSemaphore(SYNCHRONIZE, false, "Local\\zk-killed"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // Its only holder killed, the name is free: a restart creates it anew, as a crashed service's
  // objects must never block that service's next start.
  EXPECT_EQ(StartChild("creator").get(), 128 + SIGKILL);
  SetLastError(kSentinel);
  EXPECT_EQ(OpenSemaphore(SYNCHRONIZE, false, "Local\\zk-killed"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(StartChild("creator").get(), 128 + SIGKILL);
  HANDLE fresh = CreateSemaphore(nullptr, 0, 1, "Local\\zk-killed");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT) << "a new object, not the dead one's";
  CloseHandle(fresh);
}

TEST_F(NamedObjectTest, StandardUserIsRefusedWhereOnlyAdministratorsMay) {
  if (ChildRole() == "standard-user") {
    ASSERT_EQ(setresgid(65534, 65534, 65534), 0);
    ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
    SetLastError(kSentinel);
    HANDLE open = OpenEvent(EVENT_MODIFY_STATE, false, "Global\\zk-admin");
    EXPECT_EQ(open, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    SetLastError(kSentinel);
    EXPECT_EQ(CreateEvent(nullptr, false, false, "Global\\zk-admin"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    SetLastError(kSentinel);
    EXPECT_EQ(CreateEvent(nullptr, false, false, "Global\\zk-new"), nullptr) << "only LocalSystem creates Global names";
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    SetLastError(kSentinel);
    EXPECT_EQ(OpenEvent(SYNCHRONIZE, false, "Global\\zk-default"), nullptr) << "LocalSystem's default DACL";
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    SetLastError(kSentinel);
    EXPECT_EQ(OpenEvent(SYNCHRONIZE, false, "Local\\zk-everyone"), nullptr) << "LocalSystem's Local\\ is its own";
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    HANDLE everyone = OpenEvent(EVENT_MODIFY_STATE, false, "Global\\zk-everyone");
    ASSERT_NE(everyone, nullptr);
    EXPECT_TRUE(SetEvent(everyone));
    HANDLE mine = CreateEvent(nullptr, false, false, "Local\\zk-mine");
    EXPECT_NE(mine, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    return;
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a standard-user child";
  ObjectSecurity adminsOnly{"D:(A;OICI;GA;;;BA)"};
  ObjectSecurity everybody{"D:(A;;GA;;;WD)"};
  HANDLE admin = CreateEvent(&adminsOnly, false, false, "Global\\zk-admin");
  HANDLE open = CreateEvent(&everybody, false, false, "Global\\zk-everyone");
  HANDLE local = CreateEvent(&everybody, false, false, "Local\\zk-everyone");
  HANDLE byDefault = CreateEvent(nullptr, false, false, "Global\\zk-default");
  ASSERT_TRUE(admin && open && local && byDefault);
  EXPECT_EQ(StartChild("standard-user").get(), 0);
  EXPECT_EQ(WaitForSingleObject(admin, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(open, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(local, 0), WAIT_TIMEOUT);
  // Root is an Administrator: the descriptor admits it.
  HANDLE again = OpenEvent(EVENT_MODIFY_STATE, false, "Global\\zk-admin");
  EXPECT_NE(again, nullptr);

  ObjectSecurity broken{"D:(X;;GA;;;BA)"};
  SetLastError(kSentinel);
  EXPECT_EQ(CreateEvent(&broken, false, false, "Local\\zk-broken"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SECURITY_DESCR);
  for (HANDLE h : {admin, open, local, again, byDefault}) CloseHandle(h);
}
