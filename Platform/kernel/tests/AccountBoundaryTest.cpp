// Named kernel objects hold the line between accounts: a standard user (a child that dropped to
// uid 65534) attacks what LocalSystem (the test, as root) creates, and root's work goes on.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "Platform/core/MachineFolder.h"
#include "Platform/core/WinError.h"
#include "Platform/kernel/Handles.h"
#include "Platform/kernel/KernelInternal.h"
#include "Platform/kernel/Synch.h"
#include "Platform/kernel/tests/KernelFixture.h"

using namespace win;
using zelvo::test::ChildRole;
using zelvo::test::KernelTest;
namespace fs = std::filesystem;

namespace {

constexpr DWORD kSentinel = 0xDEADBEEF;
const ObjectSecurity kEverybody{"D:(A;;GA;;;WD)"};
// Everybody may wait, nothing more; LocalSystem may do everything.
const ObjectSecurity kEverybodyWaits{"D:(A;;GA;;;SY)(A;;0x00100000;;;WD)"};

void BecomeStandardUser() {
  ASSERT_EQ(setresgid(65534, 65534, 65534), 0);
  ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
}

fs::path KernelFolder() { return machine::Folder() / "run" / "kernel"; }

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The live state page of a named object this process holds.
kernel::SyncState& StateOf(HANDLE h) { return *kernel::ReferenceHandle(h, 0)->Sync(); }

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A file and a folder only root may touch, which links planted by the user point at.
struct RootOnly {
  fs::path file = machine::Folder() / "root-only.txt";
  fs::path folder = machine::Folder() / "root-only";
  void Make() {
    std::ofstream(file) << "root's own";
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
  }
  void ExpectUntouched(const std::string& round) const {
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0) << round;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << round;
    EXPECT_EQ(ReadAll(file), "root's own") << round;
    EXPECT_TRUE(fs::is_empty(folder)) << round << ": nothing may be made through a planted link";
  }
};

}  // namespace

using AccountBoundaryTest = KernelTest;

// A: links planted where root's Local\ names live steer none of root's opens.
TEST_F(AccountBoundaryTest, PlantedLinksAndFoldersNeverSteerRootsLocalNames) {
  RootOnly rootOnly;
  fs::path const local = KernelFolder() / "Local";
  if (ChildRole() == "plant-links") {
    BecomeStandardUser();
    // Every name root ever used for its Local\ namespace, and root's own folder's name.
    EXPECT_EQ(symlink(rootOnly.file.c_str(), (local / ".lock").c_str()), 0);
    EXPECT_EQ(symlink(rootOnly.file.c_str(), (local / ".namespace.lock").c_str()), 0);
    EXPECT_EQ(symlink(rootOnly.folder.c_str(), (local / "0").c_str()), 0);
    EXPECT_NE(symlink(rootOnly.file.c_str(), (KernelFolder() / "Global" / ".namespace.lock").c_str()), 0);
    return;
  }
  if (ChildRole() == "plant-folder") {
    BecomeStandardUser();
    ASSERT_EQ(mkdir((local / "0").c_str(), 0777), 0);
    chmod((local / "0").c_str(), 0777);
    EXPECT_EQ(symlink(rootOnly.file.c_str(), (local / "0" / ".namespace.lock").c_str()), 0);
    EXPECT_EQ(symlink((rootOnly.folder / "made").c_str(), (local / "0" / "zk-a").c_str()), 0);
    EXPECT_EQ(mkdir((local / "0" / "deeper").c_str(), 0777), 0);
    EXPECT_EQ(symlink(rootOnly.folder.c_str(), (local / "0" / "deeper" / "link").c_str()), 0);
    return;
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a standard-user child";
  rootOnly.Make();
  // Root's first object makes the namespaces (Local\ sticky and shared), not yet its own folder.
  HANDLE global = CreateEvent(nullptr, false, false, "Global\\zk-a");
  ASSERT_NE(global, nullptr);
  struct stat st {};
  ASSERT_EQ(lstat(local.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);

  for (const char* round : {"plant-links", "plant-folder"}) {
    ASSERT_EQ(StartChild(round).get(), 0) << round;
    SetLastError(kSentinel);
    HANDLE mutex = CreateMutex(nullptr, true, "Local\\zk-a");
    ASSERT_NE(mutex, nullptr) << round;
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << round << ": a new object of root's own";
    ASSERT_EQ(lstat((local / "0").c_str(), &st), 0) << round;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << round;
    EXPECT_EQ(st.st_uid, 0u) << round;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << round;
    rootOnly.ExpectUntouched(round);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0) << round;
    ASSERT_TRUE(ReleaseMutex(mutex));
    ASSERT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
    // What the user planted went; only root's own folder is left under its name.
    for (auto const& e : fs::directory_iterator(local))
      EXPECT_FALSE(e.path().filename().string().rfind(".reclaim", 0) == 0) << round << ": " << e.path();
    fs::remove_all(local / "0");  // the next round plants again
  }
  CloseHandle(global);
}

// B: the user cannot take a name of root's Local\ namespace; its own Local\ is another object.
TEST_F(AccountBoundaryTest, UsersLocalNamesAreNotRoots) {
  if (ChildRole() == "squatter") {
    BecomeStandardUser();
    fs::path const rootsFolder = KernelFolder() / "Local" / "0";
    struct stat st {};
    for (const char* leaf : {"zk-b", ".namespace.lock"}) {
      EXPECT_NE(unlink((rootsFolder / leaf).c_str()), 0) << leaf;
      EXPECT_EQ(errno, EACCES) << leaf;
      EXPECT_NE(stat((rootsFolder / leaf).c_str(), &st), 0) << leaf << ": cannot even look";
    }
    SetLastError(kSentinel);
    HANDLE mine = CreateMutex(&kEverybody, true, "Local\\zk-b");
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "the user's own, new object";
    HANDLE ready = OpenEvent(EVENT_MODIFY_STATE, false, "Global\\zk-b-ready");
    HANDLE done = OpenEvent(SYNCHRONIZE, false, "Global\\zk-b-done");
    ASSERT_TRUE(ready && done);
    SetEvent(ready);
    EXPECT_EQ(WaitForSingleObject(done, 20000), WAIT_OBJECT_0);
    return;  // holding its mutex to the end
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a standard-user child";
  HANDLE mutex = CreateMutex(nullptr, false, "Local\\zk-b");
  HANDLE ready = CreateEvent(&kEverybody, false, false, "Global\\zk-b-ready");
  HANDLE done = CreateEvent(&kEverybody, false, false, "Global\\zk-b-done");
  ASSERT_TRUE(mutex && ready && done);
  auto child = StartChild("squatter");
  ASSERT_EQ(WaitForSingleObject(ready, 20000), WAIT_OBJECT_0);
  SetLastError(kSentinel);
  HANDLE again = CreateMutex(nullptr, false, "Local\\zk-b");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(WaitForSingleObject(again, 2000), WAIT_OBJECT_0) << "root's own mutex, free";
  EXPECT_TRUE(ReleaseMutex(again));
  SetEvent(done);
  EXPECT_EQ(child.get(), 0);
  for (HANDLE h : {mutex, again, ready, done}) CloseHandle(h);
}

// E: the descriptor is out of the user's reach, and whatever the user does to the state it may
// change, root's waits keep their time-outs and root reads and writes nothing out of bounds.
TEST_F(AccountBoundaryTest, GarbledSharedStateNeverHangsOrBreaksRoot) {
  if (ChildRole() == "garbler") {
    BecomeStandardUser();
    SetLastError(kSentinel);
    EXPECT_EQ(OpenEvent(EVENT_MODIFY_STATE, false, "Global\\zk-e-event"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    fs::path const header = KernelFolder() / "Global" / "zk-e-event";
    EXPECT_LT(open(header.c_str(), O_RDWR), 0) << "the descriptor is root's alone to write";
    EXPECT_EQ(errno, EACCES);
    HANDLE event = OpenEvent(SYNCHRONIZE, false, "Global\\zk-e-event");
    ASSERT_NE(event, nullptr);
    EXPECT_FALSE(StateOf(event).writable) << "waiting on a manual-reset event changes nothing";
    EXPECT_FALSE(SetEvent(event));

    HANDLE mutex = OpenMutex(SYNCHRONIZE, false, "Global\\zk-e-mutex");
    ASSERT_NE(mutex, nullptr);
    ASSERT_TRUE(StateOf(mutex).writable) << "a wait takes a mutex";
    kernel::LiveState* live = StateOf(mutex).live;
    auto* page = reinterpret_cast<unsigned char*>(live);
    HANDLE ready = OpenEvent(EVENT_MODIFY_STATE, false, "Global\\zk-e-ready");
    HANDLE next = OpenEvent(SYNCHRONIZE, false, "Global\\zk-e-next");
    ASSERT_TRUE(ready && next);

    // Round 1: hold the state's lock and claim the mutex for a live process, and keep them.
    std::memset(page, 0xA5, 4096);
    live->lock.store(static_cast<std::uint32_t>(gettid()));
    live->count.store(1);
    live->ownerPid.store(static_cast<std::uint32_t>(getpid()));
    live->ownerStart.store(kernel::ProcessStartTime(static_cast<std::uint32_t>(getpid())));
    SetEvent(ready);
    ASSERT_EQ(WaitForSingleObject(next, 30000), WAIT_OBJECT_0);
    // Round 2: any bytes, over and over, until root is done.
    std::mt19937 random(7);
    SetEvent(ready);
    while (WaitForSingleObject(next, 0) != WAIT_OBJECT_0)
      for (int i = 0; i < 4096; ++i) page[i] = static_cast<unsigned char>(random());
    return;
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a standard-user child";
  HANDLE event = CreateEvent(&kEverybodyWaits, true, false, "Global\\zk-e-event");
  HANDLE mutex = CreateMutex(&kEverybodyWaits, false, "Global\\zk-e-mutex");
  HANDLE ready = CreateEvent(&kEverybody, false, false, "Global\\zk-e-ready");
  HANDLE next = CreateEvent(&kEverybody, false, false, "Global\\zk-e-next");
  ASSERT_TRUE(event && mutex && ready && next);
  auto child = StartChild("garbler");
  ASSERT_EQ(WaitForSingleObject(ready, 20000), WAIT_OBJECT_0);

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(mutex, 2000), WAIT_TIMEOUT);
  EXPECT_LT(SecondsSince(start), 5.0);
  start = std::chrono::steady_clock::now();
  SetLastError(kSentinel);
  EXPECT_FALSE(ReleaseMutex(mutex));
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT) << "a lock kept by another account fails the call";
  EXPECT_LT(SecondsSince(start), 5.0);
  HANDLE both[] = {event, mutex};
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForMultipleObjects(2, both, true, 500), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForMultipleObjects(2, both, false, 500), WAIT_TIMEOUT);
  EXPECT_LT(SecondsSince(start), 5.0);
  // The event the user may only wait on is root's to set, and works.
  EXPECT_TRUE(SetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  // A mutex whose lock the user keeps does not hold up a wait on it and a signalled object.
  HANDLE mutexFirst[] = {mutex, event};
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForMultipleObjects(2, mutexFirst, false, 10000), WAIT_OBJECT_0 + 1);
  EXPECT_LT(SecondsSince(start), 2.0);

  SetEvent(next);
  ASSERT_EQ(WaitForSingleObject(ready, 20000), WAIT_OBJECT_0);
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) {
    DWORD r = WaitForSingleObject(mutex, 5);
    EXPECT_TRUE(r == WAIT_OBJECT_0 || r == WAIT_ABANDONED || r == WAIT_TIMEOUT) << r;
    if (r != WAIT_TIMEOUT) ReleaseMutex(mutex);
    r = WaitForMultipleObjects(2, both, i % 2 == 0, 5);
    EXPECT_TRUE(r == WAIT_OBJECT_0 || r == WAIT_OBJECT_0 + 1 || r == WAIT_ABANDONED + 1 || r == WAIT_TIMEOUT) << r;
  }
  EXPECT_LT(SecondsSince(start), 60.0);
  SetEvent(next);
  EXPECT_EQ(child.get(), 0);
  for (HANDLE h : {event, mutex, ready, next}) CloseHandle(h);
}

// F: no lock root waits on can be held by another account: with the user holding every lock it
// can take on anything of the kernel's, root still creates, opens and reuses Global\ names.
TEST_F(AccountBoundaryTest, LocksAUserHoldsNeverDelayRoot) {
  if (ChildRole() == "locker") {
    BecomeStandardUser();
    HANDLE ready = OpenEvent(EVENT_MODIFY_STATE, false, "Global\\zk-f-ready");
    HANDLE go = OpenEvent(SYNCHRONIZE, false, "Global\\zk-f-go");
    HANDLE held = OpenEvent(EVENT_MODIFY_STATE, false, "Global\\zk-f-held");
    HANDLE last = OpenEvent(SYNCHRONIZE, false, "Global\\zk-f-last");
    ASSERT_TRUE(ready && go && held && last);
    SetEvent(ready);
    ASSERT_EQ(WaitForSingleObject(go, 20000), WAIT_OBJECT_0);
    CloseHandle(last);  // the last holder, and it cannot remove the name: root will

    EXPECT_LT(open((KernelFolder() / "Global" / ".namespace.lock").c_str(), O_RDONLY), 0);
    EXPECT_EQ(errno, EACCES);
    std::vector<int> fds;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(KernelFolder(), ec); !ec && it != fs::end(it); it.increment(ec))
      if (int fd = open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK); fd >= 0) fds.push_back(fd);
    for (const fs::path& p : {KernelFolder(), KernelFolder() / "Global", KernelFolder() / "Local"})
      if (int fd = open(p.c_str(), O_RDONLY); fd >= 0) fds.push_back(fd);
    EXPECT_GE(fds.size(), 5u);
    for (int fd : fds)
      if (flock(fd, LOCK_EX | LOCK_NB) != 0) flock(fd, LOCK_SH | LOCK_NB);
    StateOf(held).live->lock.store(static_cast<std::uint32_t>(gettid()));  // and the state's lock
    SetEvent(ready);
    ASSERT_EQ(WaitForSingleObject(go, 20000), WAIT_OBJECT_0);
    return;
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a standard-user child";
  HANDLE ready = CreateEvent(&kEverybody, false, false, "Global\\zk-f-ready");
  HANDLE go = CreateEvent(&kEverybody, false, false, "Global\\zk-f-go");
  HANDLE held = CreateEvent(&kEverybody, false, false, "Global\\zk-f-held");
  HANDLE last = CreateEvent(&kEverybody, false, false, "Global\\zk-f-last");
  ASSERT_TRUE(ready && go && held && last);
  auto child = StartChild("locker");
  ASSERT_EQ(WaitForSingleObject(ready, 20000), WAIT_OBJECT_0);
  CloseHandle(last);
  SetEvent(go);
  ASSERT_EQ(WaitForSingleObject(ready, 20000), WAIT_OBJECT_0);

  struct Case {
    const char* name;
    DWORD error;  // after a create
  } const cases[] = {
      {"Global\\zk-f-new", ERROR_SUCCESS},
      {"Global\\zk-f-held", ERROR_ALREADY_EXISTS},
      {"Global\\zk-f-last", ERROR_SUCCESS},  // its last holder was the user: the name went with it
      {"Local\\zk-f-local", ERROR_SUCCESS},
  };
  for (auto const& c : cases) {
    auto start = std::chrono::steady_clock::now();
    SetLastError(kSentinel);
    HANDLE h = CreateEvent(&kEverybody, false, false, c.name);
    EXPECT_LT(SecondsSince(start), 2.0) << c.name;
    ASSERT_NE(h, nullptr) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
    CloseHandle(h);
  }
  SetEvent(go);
  EXPECT_EQ(child.get(), 0);
  for (HANDLE h : {ready, go, held}) CloseHandle(h);
}

// A user who takes another user's folder name under Local first only denies that user its
// Local names (error 5); the other user never uses a folder that is not its own.
TEST_F(AccountBoundaryTest, AFolderSquattedByAnotherUserIsRefusedNotUsed) {
  fs::path const theirs = KernelFolder() / "Local" / "65533";
  if (ChildRole() == "squatter") {
    BecomeStandardUser();
    ASSERT_EQ(mkdir(theirs.c_str(), 0777), 0);
    chmod(theirs.c_str(), 0777);
    return;
  }
  if (ChildRole() == "victim") {
    ASSERT_EQ(setresgid(65533, 65533, 65533), 0);
    ASSERT_EQ(setresuid(65533, 65533, 65533), 0);
    SetLastError(kSentinel);
    EXPECT_EQ(CreateEvent(nullptr, false, false, "Local\\zk-sq"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    return;
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a standard-user child";
  HANDLE global = CreateEvent(nullptr, false, false, "Global\\zk-sq");
  ASSERT_NE(global, nullptr);
  ASSERT_EQ(StartChild("squatter").get(), 0);
  EXPECT_EQ(StartChild("victim").get(), 0);
  EXPECT_TRUE(fs::is_empty(theirs)) << "nothing of the victim's went into the squatter's folder";
  CloseHandle(global);
}
