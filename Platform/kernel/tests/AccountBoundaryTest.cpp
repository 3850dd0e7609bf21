// Named kernel objects hold the line between accounts: a standard user (a child that dropped to
// uid 65534) attacks what LocalSystem (the test, as root) creates, and root's work goes on.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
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

void BecomeAccount(unsigned uid) {
  ASSERT_EQ(setresgid(uid, uid, uid), 0);
  ASSERT_EQ(setresuid(uid, uid, uid), 0);
}
void BecomeStandardUser() { BecomeAccount(65534); }

fs::path KernelFolder() { return machine::Folder() / "run" / "kernel"; }

// How long a user's child holds a lock for root's calls to end: one of them that waited on the
// lock would not end while it is held, so the child would give up and fail.
const DWORD kHoldMs = DWORD(std::chrono::milliseconds(zelvo::test::kNotHeldUpWithin).count());

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The live state page of a named object this process holds.
kernel::SyncState& StateOf(HANDLE h) { return *kernel::ReferenceHandle(h, 0)->Sync(); }

// The id of the shared memory segment holding a named object's live state: a System V
// attachment shows in this process's maps with the segment's id as its inode.
int SegmentIdOf(HANDLE h) {
  auto const address = reinterpret_cast<std::uintptr_t>(StateOf(h).live);
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream in(line);
    std::string range, perms, offset, device;
    unsigned long long inode = 0;
    in >> range >> perms >> offset >> device >> inode;
    auto const dash = range.find('-');
    if (dash == std::string::npos) continue;
    std::uintptr_t const from = std::stoull(range.substr(0, dash), nullptr, 16);
    std::uintptr_t const to = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (address >= from && address < to) return static_cast<int>(inode);
  }
  return -1;
}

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
    EXPECT_EQ(WaitForSingleObject(done, 60000), WAIT_OBJECT_0);
    return;  // holding its mutex to the end
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a standard-user child";
  HANDLE mutex = CreateMutex(nullptr, false, "Local\\zk-b");
  HANDLE ready = CreateEvent(&kEverybody, false, false, "Global\\zk-b-ready");
  HANDLE done = CreateEvent(&kEverybody, false, false, "Global\\zk-b-done");
  ASSERT_TRUE(mutex && ready && done);
  auto child = StartChild("squatter");
  ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);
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
    ASSERT_EQ(WaitForSingleObject(next, kHoldMs), WAIT_OBJECT_0) << "root's calls did not end while it was held";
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
  ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);

  // Each call ends while the user keeps the lock (the child holds it for kHoldMs at most).
  EXPECT_EQ(WaitForSingleObject(mutex, 2000), WAIT_TIMEOUT);
  SetLastError(kSentinel);
  EXPECT_FALSE(ReleaseMutex(mutex));
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT) << "a lock kept by another account fails the call";
  HANDLE both[] = {event, mutex};
  EXPECT_EQ(WaitForMultipleObjects(2, both, true, 500), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForMultipleObjects(2, both, false, 500), WAIT_TIMEOUT);
  // The event the user may only wait on is root's to set, and works.
  EXPECT_TRUE(SetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  // A mutex whose lock the user keeps does not hold up a wait on it and a signalled object: held
  // up, a wait without a time-out would not end while the lock is kept.
  HANDLE mutexFirst[] = {mutex, event};
  EXPECT_EQ(WaitForMultipleObjects(2, mutexFirst, false, INFINITE), WAIT_OBJECT_0 + 1);

  SetEvent(next);
  ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);
  auto start = std::chrono::steady_clock::now();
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
    ASSERT_EQ(WaitForSingleObject(go, 60000), WAIT_OBJECT_0);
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
    ASSERT_EQ(WaitForSingleObject(go, kHoldMs), WAIT_OBJECT_0) << "root's creates did not end while it held on";
    return;
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a standard-user child";
  HANDLE ready = CreateEvent(&kEverybody, false, false, "Global\\zk-f-ready");
  HANDLE go = CreateEvent(&kEverybody, false, false, "Global\\zk-f-go");
  HANDLE held = CreateEvent(&kEverybody, false, false, "Global\\zk-f-held");
  HANDLE last = CreateEvent(&kEverybody, false, false, "Global\\zk-f-last");
  ASSERT_TRUE(ready && go && held && last);
  auto child = StartChild("locker");
  ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);
  CloseHandle(last);
  SetEvent(go);
  ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);

  struct Case {
    const char* name;
    DWORD error;  // after a create
  } const cases[] = {
      {"Global\\zk-f-new", ERROR_SUCCESS},
      {"Global\\zk-f-held", ERROR_ALREADY_EXISTS},
      {"Global\\zk-f-last", ERROR_SUCCESS},  // its last holder was the user: the name went with it
      {"Local\\zk-f-local", ERROR_SUCCESS},
  };
  // Each create ends while the user holds on (the child holds for kHoldMs at most).
  for (auto const& c : cases) {
    SetLastError(kSentinel);
    HANDLE h = CreateEvent(&kEverybody, false, false, c.name);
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

// Rights a descriptor grants one other account cannot open the state's shared memory to every
// account: a third account can neither attach it nor change the state; rights granted to a group
// every account belongs to still reach every account, as before.
TEST_F(AccountBoundaryTest, RightsForOneAccountOpenTheStateToNobodyElse) {
  constexpr unsigned kGranted = 65534, kThird = 65533;
  std::string const granted = machine::UserSidForUid(kGranted);
  struct Case {
    const char* leaf;
    std::string sddl;
    bool manualReset;
    mode_t segmentMode;
    DWORD modify[2];  // OpenEvent(EVENT_MODIFY_STATE) for the granted and the third account
    DWORD wait[2];    // OpenEvent(SYNCHRONIZE)
  };
  constexpr DWORD ok = ERROR_SUCCESS, denied = ERROR_ACCESS_DENIED;
  std::vector<Case> const cases = {
      {"zk-g-user", "D:(A;;GA;;;SY)(A;;GA;;;" + granted + ")", false, 0600, {denied, denied}, {denied, denied}},
      // Every account may wait; the one account given more cannot have more than a wait.
      {"zk-g-mixed", "D:(A;;GA;;;SY)(A;;0x00100000;;;WD)(A;;0x00100002;;;" + granted + ")", true, 0644,
       {denied, denied}, {ok, ok}},
      {"zk-g-everyone", "D:(A;;GA;;;SY)(A;;GA;;;WD)", false, 0666, {ok, ok}, {ok, ok}},
      {"zk-g-users", "D:(A;;GA;;;SY)(A;;GA;;;BU)", false, 0666, {ok, ok}, {ok, ok}},
      {"zk-g-authenticated", "D:(A;;GA;;;SY)(A;;GA;;;AU)", false, 0666, {ok, ok}, {ok, ok}},
      {"zk-g-interactive", "D:(A;;GA;;;SY)(A;;GA;;;IU)", false, 0666, {ok, ok}, {ok, ok}},
  };
  fs::path const ids = machine::Folder() / "zk-g-segments";

  for (int who = 0; who < 2; ++who) {
    if (ChildRole() != (who == 0 ? "granted" : "third")) continue;
    BecomeAccount(who == 0 ? kGranted : kThird);
    std::ifstream in(ids);
    for (auto const& c : cases) {
      int id = -1;
      in >> id;
      ASSERT_GE(id, 0) << c.leaf;
      void* p = shmat(id, nullptr, 0);
      EXPECT_EQ(p != reinterpret_cast<void*>(-1), c.segmentMode == 0666) << c.leaf << ": attach to write";
      if (p != reinterpret_cast<void*>(-1)) shmdt(p);
      p = shmat(id, nullptr, SHM_RDONLY);
      EXPECT_EQ(p != reinterpret_cast<void*>(-1), c.segmentMode != 0600) << c.leaf << ": attach to read";
      if (p != reinterpret_cast<void*>(-1)) shmdt(p);

      std::string const name = std::string("Global\\") + c.leaf;
      SetLastError(kSentinel);
      HANDLE h = OpenEvent(EVENT_MODIFY_STATE, false, name);
      EXPECT_EQ(h ? ERROR_SUCCESS : GetLastError(), c.modify[who]) << c.leaf;
      if (h) {
        EXPECT_TRUE(SetEvent(h)) << c.leaf;
        EXPECT_TRUE(ResetEvent(h)) << c.leaf;
        CloseHandle(h);
      }
      SetLastError(kSentinel);
      h = OpenEvent(SYNCHRONIZE, false, name);
      EXPECT_EQ(h ? ERROR_SUCCESS : GetLastError(), c.wait[who]) << c.leaf;
      if (h) {
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT) << c.leaf;
        CloseHandle(h);
      }
    }
    return;
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a standard-user child";
  std::vector<HANDLE> handles;
  {
    std::ofstream out(ids);
    for (auto const& c : cases) {
      ObjectSecurity const security{c.sddl};
      HANDLE h = CreateEvent(&security, c.manualReset, false, std::string("Global\\") + c.leaf);
      ASSERT_NE(h, nullptr) << c.leaf;
      handles.push_back(h);
      int const id = SegmentIdOf(h);
      ASSERT_GE(id, 0) << c.leaf;
      struct shmid_ds ds {};
      ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0) << c.leaf;
      EXPECT_EQ(ds.shm_perm.mode & 0777, c.segmentMode) << c.leaf;
      out << id << "\n";
    }
  }
  fs::permissions(ids, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::others_read);
  EXPECT_EQ(StartChild("granted").get(), 0);
  EXPECT_EQ(StartChild("third").get(), 0);
  for (HANDLE h : handles) CloseHandle(h);
}

// A wait for all of root's objects, one of them shared with a lock word the user keeps, holds
// none of root's other locks while it waits: root's changes to those objects go on, and the wait
// still ends at its time-out.
TEST_F(AccountBoundaryTest, WaitAllNeverHoldsRootsLocksWhileAnotherIsBusy) {
  if (ChildRole() == "jammer") {
    BecomeStandardUser();
    HANDLE shared = OpenEvent(EVENT_MODIFY_STATE, false, "Global\\zk-h-shared");
    HANDLE ready = OpenEvent(EVENT_MODIFY_STATE, false, "Global\\zk-h-ready");
    HANDLE done = OpenEvent(SYNCHRONIZE, false, "Global\\zk-h-done");
    ASSERT_TRUE(shared && ready && done);
    StateOf(shared).live->lock.store(static_cast<std::uint32_t>(gettid()));  // a live thread's id
    SetEvent(ready);
    EXPECT_EQ(WaitForSingleObject(done, kHoldMs), WAIT_OBJECT_0) << "root's wait did not end while it held on";
    return;
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a standard-user child";
  // The wait locks root's own object first: it is made first, and segment ids grow (a wrap of
  // the ids is made good by making both again).
  HANDLE own = nullptr, shared = nullptr;
  for (int attempt = 0; attempt < 4; ++attempt) {
    own = CreateEvent(nullptr, true, false, "Global\\zk-h-own");
    shared = CreateEvent(&kEverybody, false, false, "Global\\zk-h-shared");
    ASSERT_TRUE(own && shared);
    if (StateOf(own).orderKey < StateOf(shared).orderKey) break;
    CloseHandle(own);
    CloseHandle(shared);
    own = shared = nullptr;
  }
  ASSERT_TRUE(own && shared) << "root's object is locked first";
  HANDLE ready = CreateEvent(&kEverybody, false, false, "Global\\zk-h-ready");
  HANDLE done = CreateEvent(&kEverybody, false, false, "Global\\zk-h-done");
  ASSERT_TRUE(ready && done);
  auto child = StartChild("jammer");
  ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);

  std::atomic<bool> waiting{true};
  DWORD result = 0;
  double seconds = 0;
  std::thread waiter([&] {
    HANDLE both[] = {own, shared};
    auto const start = std::chrono::steady_clock::now();
    result = WaitForMultipleObjects(2, both, true, 3000);
    seconds = SecondsSince(start);
    waiting = false;
  });
  // Longer than any change waits for a lock: a wait that kept root's lock would fail these.
  int changes = 0;
  while (waiting) {
    SetLastError(kSentinel);
    EXPECT_TRUE(changes % 2 == 0 ? SetEvent(own) : ResetEvent(own)) << GetLastError();
    ++changes;
    Sleep(50);
  }
  waiter.join();
  EXPECT_GE(changes, 10);
  EXPECT_EQ(result, WAIT_TIMEOUT);
  EXPECT_GE(seconds, 2.9);  // not before its time; that it ended at all, the child sees
  SetEvent(done);
  EXPECT_EQ(child.get(), 0);
  for (HANDLE h : {own, shared, ready, done}) CloseHandle(h);
}
