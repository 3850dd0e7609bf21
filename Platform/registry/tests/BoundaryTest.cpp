// Hives hold the line between accounts: a standard user (a child dropped to uid 65534) cannot
// steer root into another file, hold root up, or leave other users without the machine's hives.
#include <sqlcipher/sqlite3.h>

#include <csignal>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/core/HostCalls.h"
#include "Platform/core/Paths.h"
#include "Platform/registry/Hive.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/Registry.h"
#include "Platform/registry/RegistryHelpers.h"
#include "tools/testsupport/HostileHive.h"
#include "tools/testsupport/TestSupport.h"

using namespace win;
namespace fs = std::filesystem;

namespace {

class BoundaryTest : public zelvo::test::MachineTest {};

constexpr unsigned kNobody = 65534;
constexpr const char* kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

void BecomeNobody() {
  ASSERT_EQ(::setgroups(0, nullptr), 0);
  ASSERT_EQ(::setresgid(kNobody, kNobody, kNobody), 0);
  ASSERT_EQ(::setresuid(kNobody, kNobody, kNobody), 0);
}

int RunChild(const std::string& role, const std::map<std::string, std::string>& env = {}) {
  return zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), role, env);
}

void ExitWithResult() { std::exit(::testing::Test::HasFailure() ? 1 : 0); }

struct FileState {
  unsigned uid = 0;
  unsigned mode = 0;
  std::string content;
  bool operator==(const FileState&) const = default;
};

void PrintTo(const FileState& s, std::ostream* os) {
  *os << "owner " << s.uid << ", mode " << std::oct << s.mode << std::dec << ", \"" << s.content << "\"";
}

FileState StateOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  std::ifstream in(p, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return {static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777), content};
}

unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

fs::path Registry(const fs::path& machine) { return machine / "registry"; }

fs::path NobodyHive(const fs::path& machine) {
  return Registry(machine) / "users" / (machine::UserSidForUid(kNobody) + ".db");
}

// A root file a user would like root to hand over or overwrite.
fs::path MakeVictim(const fs::path& machine) {
  fs::path victim = machine / "root-secret";
  std::ofstream(victim) << "root's own\n";
  ::chmod(victim.c_str(), 0644);
  return victim;
}

// A child that tells its parent when it is ready, then waits until the parent lets it go.
class Handshake {
 public:
  Handshake() {
    // The child gets only its own ends, so it sees the parent's end close.
    EXPECT_EQ(::pipe2(ready_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(release_, O_CLOEXEC), 0);
    ::fcntl(ready_[1], F_SETFD, 0);
    ::fcntl(release_[0], F_SETFD, 0);
  }
  ~Handshake() {
    for (int fd : {ready_[0], ready_[1], release_[0], release_[1]})
      if (fd >= 0) ::close(fd);
  }
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;
  std::map<std::string, std::string> Env() const {
    return {{"HANDSHAKE_READY_FD", std::to_string(ready_[1])}, {"HANDSHAKE_RELEASE_FD", std::to_string(release_[0])}};
  }
  bool WaitReady() {
    pollfd p{ready_[0], POLLIN, 0};
    char c = 0;
    return ::poll(&p, 1, 60000) == 1 && ::read(ready_[0], &c, 1) == 1;
  }
  void Release() {
    if (release_[1] >= 0) ::close(release_[1]);
    release_[1] = -1;
  }
  // In the child.
  static void Ready() {
    char c = 1;
    EXPECT_EQ(::write(std::stoi(std::getenv("HANDSHAKE_READY_FD")), &c, 1), 1);
  }
  static void AwaitRelease() {
    char c = 0;
    EXPECT_EQ(::read(std::stoi(std::getenv("HANDSHAKE_RELEASE_FD")), &c, 1), 0);
  }

 private:
  int ready_[2] = {-1, -1}, release_[2] = {-1, -1};
};

TEST_F(BoundaryTest, UsersJournalLinkedToARootFileIsNeitherFollowedNorHandedOver) {
  std::string role = zelvo::test::ChildRole();
  if (role == "make-hive" || role == "plant-symlink" || role == "plant-fifo") {
    BecomeNobody();
    EXPECT_EQ(RegSetDword(HKEY_CURRENT_USER, "Software\\Zelvo", "mine", 7), ERROR_SUCCESS);
    fs::path journal = NobodyHive(MachinePath()).string() + "-journal";
    if (role != "make-hive") ::unlink(journal.c_str());
    if (role == "plant-symlink") {
      EXPECT_EQ(::symlink((MachinePath() / "root-secret").c_str(), journal.c_str()), 0);
    } else if (role == "plant-fifo") {
      // A FIFO would keep an open for reading waiting for a writer that never comes.
      EXPECT_EQ(::mkfifo(journal.c_str(), 0600), 0);
    }
    ExitWithResult();
  }
  fs::path victim = MakeVictim(MachinePath());
  std::string sid = machine::UserSidForUid(kNobody);
  for (std::string how : {"symlink", "fifo", "hard link"}) {
    SCOPED_TRACE(how);
    machine::ResetCaches();
    fs::path journal = NobodyHive(MachinePath()).string() + "-journal";
    ::unlink(journal.c_str());
    if (how != "hard link") {
      ASSERT_EQ(RunChild("plant-" + how), 0);
    } else {
      // Where fs.protected_hardlinks is off, a user can link a root file into its folder.
      ASSERT_EQ(RunChild("make-hive"), 0);
      ::unlink(journal.c_str());
      ASSERT_EQ(::link(victim.c_str(), journal.c_str()), 0);
    }
    FileState before = StateOf(victim);
    // The statistics service walks HKEY_USERS as LocalSystem.
    std::string name;
    bool listed = false;
    for (DWORD i = 0; RegEnumKeyEx(HKEY_USERS, i, &name) == ERROR_SUCCESS; ++i) listed |= name == sid;
    EXPECT_TRUE(listed);
    // Root reads the hive's last committed state from a copy of its own and never looks at the
    // journal; its write goes through the user's own process, which refuses the planted journal.
    EXPECT_EQ(RegGetDword(HKEY_USERS, sid + "\\Software\\Zelvo", "mine"), 7u);
    EXPECT_EQ(RegSetString(HKEY_USERS, sid + "\\" + kRun, "x", "y"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(StateOf(victim), before);
    // Root's own work goes on.
    EXPECT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelvo", "after", 1), ERROR_SUCCESS);
    EXPECT_TRUE(RegKeyExists(HKEY_USERS, ".DEFAULT\\Control Panel\\Desktop"));
  }
}

// What root copies of a user's hive is bounded: a hive made long by a hole (a few kilobytes of
// data, hundreds of megabytes of length) is refused at once with a clear error, and one under
// the limit costs root's copy no more than the data the hive holds.
TEST_F(BoundaryTest, ALongSparseHiveCostsRootNoMoreThanItsData) {
  const fs::path hive = NobodyHive(MachinePath());
  const std::string role = zelvo::test::ChildRole();
  if (!role.empty()) {
    BecomeNobody();
    EXPECT_EQ(RegSetDword(HKEY_CURRENT_USER, "Software\\Zelvo", "mine", 7), ERROR_SUCCESS);
    machine::ResetCaches();
    EXPECT_EQ(::truncate(hive.c_str(), off_t{role == "long" ? 200 : 48} << 20), 0);
    ExitWithResult();
  }
  const std::string sid = machine::UserSidForUid(kNobody);
  ASSERT_EQ(RunChild("long"), 0);
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyEx(HKEY_USERS, sid + "\\Software\\Zelvo", 0, KEY_READ, &key), ERROR_FILE_TOO_LARGE);
  if (key) RegCloseKey(key);

  machine::ResetCaches();
  ASSERT_EQ(RunChild("shorter"), 0);
  EXPECT_EQ(RegGetDword(HKEY_USERS, sid + "\\Software\\Zelvo", "mine"), 7u);
  // Root's copy is a file of its own without a name, held open while the hive is in use.
  std::uint64_t copied = 0;
  int copies = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (target.find("zelvo-hive-") == std::string::npos) continue;
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    ++copies;
    copied += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  EXPECT_EQ(copies, 1);
  EXPECT_LT(copied, std::uint64_t{1} << 20) << "the copy holds the hive's data, not its length";
}

// Root reads a user's hive from a copy of its own: a hot journal whose tail names a root file
// is never rolled back in root's process (the file stays; root sees the last commit), and a
// table turned into a view over an endless query is refused at once, not run.
TEST_F(BoundaryTest, UsersHiveNeitherDeletesRootsFilesNorHoldsRootUp) {
  const std::string role = zelvo::test::ChildRole();
  const fs::path hive = NobodyHive(MachinePath());
  const fs::path victim = MachinePath() / "root-secret";
  if (role == "journal" || role == "view") {
    BecomeNobody();
    EXPECT_EQ(RegSetDword(HKEY_CURRENT_USER, "Software\\Zelvo", "mine", 7), ERROR_SUCCESS);
    machine::ResetCaches();
    if (role == "journal") EXPECT_TRUE(zelvo::test::PlantHotJournal(hive, victim));
    if (role == "view") EXPECT_TRUE(zelvo::test::MakeKeysAnEndlessView(hive));
    ExitWithResult();
  }
  const std::string sid = machine::UserSidForUid(kNobody);
  struct Row {
    const char* role;
    DWORD open;  // what root's RegOpenKeyEx of the user's Software key answers
  };
  for (const Row& row : {Row{"journal", ERROR_SUCCESS}, Row{"view", ERROR_BADDB}}) {
    SCOPED_TRACE(row.role);
    machine::ResetCaches();
    ::unlink((hive.string() + "-journal").c_str());
    MakeVictim(MachinePath());
    FileState before = StateOf(victim);
    ASSERT_EQ(RunChild(row.role), 0);
    RegKey k;
    EXPECT_EQ(RegOpenKeyEx(HKEY_USERS, sid + "\\Software", 0, KEY_READ, k.put()), row.open);
    if (row.open == ERROR_SUCCESS) EXPECT_EQ(RegGetDword(HKEY_USERS, sid + "\\Software\\Zelvo", "mine"), 7u);
    EXPECT_EQ(StateOf(victim), before);
    // Root's own work goes on.
    EXPECT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelvo", "after", 1), ERROR_SUCCESS);
    EXPECT_TRUE(RegKeyExists(HKEY_USERS, ".DEFAULT\\Control Panel\\Desktop"));
  }
}

TEST_F(BoundaryTest, UsersHiveLinkedToAMachineHiveIsNotWrittenThrough) {
  if (zelvo::test::ChildRole() == "link-hive") {
    BecomeNobody();
    EXPECT_EQ(RegSetDword(HKEY_CURRENT_USER, "Software\\Zelvo", "mine", 7), ERROR_SUCCESS);
    machine::ResetCaches();
    fs::path hive = NobodyHive(MachinePath());
    ::unlink((hive.string() + "-journal").c_str());
    ASSERT_EQ(::unlink(hive.c_str()), 0);
    EXPECT_EQ(::symlink("../SOFTWARE.db", hive.c_str()), 0);
    ExitWithResult();
  }
  std::string sid = machine::UserSidForUid(kNobody);
  fs::path software = Registry(MachinePath()) / "SOFTWARE.db";
  for (std::string how : {"symlink", "hard link"}) {
    SCOPED_TRACE(how);
    machine::ResetCaches();
    if (how == "symlink") {
      ASSERT_EQ(RunChild("link-hive"), 0);
    } else {
      fs::path hive = NobodyHive(MachinePath());
      ::unlink(hive.c_str());
      ASSERT_EQ(::link(software.c_str(), hive.c_str()), 0);
    }
    EXPECT_EQ(RegSetString(HKEY_USERS, sid + "\\" + kRun, "evil", "C:\\evil.exe"), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, std::string("SOFTWARE\\") + kRun));
    EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", "evil"),
              std::nullopt);
    // The machine hive itself still serves root, a second link to it or not.
    EXPECT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelvo", "after", 1), ERROR_SUCCESS);
    EXPECT_EQ(RegGetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelvo", "after"), 1u);
  }
}

TEST_F(BoundaryTest, JournalRootMakesForAUsersHiveIsThatUsers) {
  std::string role = zelvo::test::ChildRole();
  if (role == "make-hive" || role == "use-hive") {
    BecomeNobody();
    EXPECT_EQ(RegSetDword(HKEY_CURRENT_USER, "Software\\Zelvo", "mine", 7), ERROR_SUCCESS);
    if (role == "make-hive") {
      machine::ResetCaches();
      EXPECT_EQ(::unlink((NobodyHive(MachinePath()).string() + "-journal").c_str()), 0);
    } else {
      EXPECT_EQ(RegGetDword(HKEY_CURRENT_USER, "Software\\Zelvo", "fromRoot"), 1u);
    }
    ExitWithResult();
  }
  ASSERT_EQ(RunChild("make-hive"), 0);
  std::string sid = machine::UserSidForUid(kNobody);
  ASSERT_EQ(RegSetDword(HKEY_USERS, sid + "\\Software\\Zelvo", "fromRoot", 1), ERROR_SUCCESS);
  struct stat st {};
  ASSERT_EQ(::lstat((NobodyHive(MachinePath()).string() + "-journal").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(RunChild("use-hive"), 0);
}

// One standard user takes another's hive name (and its journal's) first, in the folder every
// account writes. The other still gets a working HKEY_CURRENT_USER, kept under a name of its own
// that its later processes and root find again; what the first planted stays as it was.
TEST_F(BoundaryTest, AHiveNameAnotherUserTookFirstLeavesTheUserAWorkingHive) {
  constexpr unsigned kSquatter = 65533;
  const fs::path hive = NobodyHive(MachinePath());
  const std::string role = zelvo::test::ChildRole();
  if (role == "squatter") {
    ASSERT_EQ(::setgroups(0, nullptr), 0);
    ASSERT_EQ(::setresgid(kSquatter, kSquatter, kSquatter), 0);
    ASSERT_EQ(::setresuid(kSquatter, kSquatter, kSquatter), 0);
    EXPECT_TRUE(static_cast<bool>(std::ofstream(hive) << "taken first\n"));
    EXPECT_TRUE(static_cast<bool>(std::ofstream(hive.string() + "-journal") << "taken first\n"));
    ExitWithResult();
  }
  if (role == "user" || role == "user-again") {
    BecomeNobody();
    if (role == "user") EXPECT_EQ(RegSetDword(HKEY_CURRENT_USER, "Software\\Zelvo", "mine", 7), ERROR_SUCCESS);
    EXPECT_EQ(RegGetDword(HKEY_CURRENT_USER, "Software\\Zelvo", "mine"), 7u);
    ExitWithResult();
  }
  ASSERT_EQ(RunChild("squatter"), 0);
  const FileState planted = StateOf(hive);
  EXPECT_EQ(RunChild("user"), 0);
  EXPECT_EQ(RunChild("user-again"), 0);
  const std::string sid = machine::UserSidForUid(kNobody);
  machine::ResetCaches();
  EXPECT_EQ(RegGetDword(HKEY_USERS, sid + "\\Software\\Zelvo", "mine"), 7u);
  int listed = 0;
  std::string name;
  for (DWORD i = 0; RegEnumKeyEx(HKEY_USERS, i, &name) == ERROR_SUCCESS; ++i) listed += name == sid;
  EXPECT_EQ(listed, 1);
  EXPECT_EQ(StateOf(hive), planted);
  EXPECT_EQ(StateOf(hive.string() + "-journal").uid, kSquatter);
}

// A user owns its hive, so it can switch it to WAL or put a -wal and -shm beside it; root's
// connection would then map a wal-index the user rewrites while root reads. Root refuses such a
// hive (and makes no -wal or -shm for it), and reads it again once it is back in rollback mode.
TEST_F(BoundaryTest, UsersHiveInWalModeOrWithWalFilesIsRefusedToRoot) {
  std::string role = zelvo::test::ChildRole();
  fs::path hive = NobodyHive(MachinePath());
  fs::path wal = hive.string() + "-wal", shm = hive.string() + "-shm";
  if (role == "make-hive" || role == "plant-wal header" || role == "plant-wal files") {
    BecomeNobody();
    if (role == "make-hive") {
      EXPECT_EQ(RegSetDword(HKEY_CURRENT_USER, "Software\\Zelvo", "mine", 7), ERROR_SUCCESS);
    } else if (role == "plant-wal header") {
      // The file format bytes that put a database in WAL mode.
      int fd = ::open(hive.c_str(), O_WRONLY | O_CLOEXEC);
      EXPECT_EQ(::pwrite(fd, "\2\2", 2, 18), 2);
      ::close(fd);
    } else {
      std::ofstream(wal, std::ios::binary) << std::string(64, 'w');
      std::ofstream(shm, std::ios::binary) << std::string(32768, '\0');
    }
    ExitWithResult();
  }
  ASSERT_EQ(RunChild("make-hive"), 0);
  std::string sid = machine::UserSidForUid(kNobody);
  for (std::string how : {"wal header", "wal files"}) {
    SCOPED_TRACE(how);
    machine::ResetCaches();
    ASSERT_EQ(RunChild("plant-" + how), 0);
    RegKey k;
    EXPECT_EQ(RegOpenKeyEx(HKEY_USERS, sid + "\\Software\\Zelvo", 0, KEY_READ, k.put()), ERROR_ACCESS_DENIED);
    if (how == "wal header") {
      EXPECT_FALSE(fs::exists(wal));
      EXPECT_FALSE(fs::exists(shm));
    }
    EXPECT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelvo", "after", 1), ERROR_SUCCESS);

    // Back in rollback mode, the hive is read again.
    int fd = ::open(hive.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, "\1\1", 2, 18), 2);
    ::close(fd);
    ::unlink(wal.c_str());
    ::unlink(shm.c_str());
    machine::ResetCaches();
    EXPECT_EQ(RegGetDword(HKEY_USERS, sid + "\\Software\\Zelvo", "mine"), 7u);
  }
}

// The guard knows a hive file's name only while the file is in use: making a user's hive leaves
// none of its temporary names behind, and closing every hive leaves no name at all.
TEST_F(BoundaryTest, HiveFileNamesAreForgottenOnceTheFilesAreDoneWith) {
  if (zelvo::test::ChildRole() == "user") {
    BecomeNobody();
    EXPECT_EQ(RegSetDword(HKEY_CURRENT_USER, "Software\\Zelvo", "mine", 7), ERROR_SUCCESS);
    std::vector<std::string> names = reg::Hive::GuardedFiles();
    EXPECT_FALSE(names.empty());
    for (const auto& name : names) EXPECT_EQ(name.find(".new."), std::string::npos) << name;
    machine::ResetCaches();
    EXPECT_EQ(reg::Hive::GuardedFiles(), std::vector<std::string>{});
    ExitWithResult();
  }
  EXPECT_EQ(RunChild("user"), 0);
  EXPECT_EQ(RegGetDword(HKEY_USERS, machine::UserSidForUid(kNobody) + "\\Software\\Zelvo", "mine"), 7u);
  machine::ResetCaches();
  EXPECT_EQ(reg::Hive::GuardedFiles(), std::vector<std::string>{});
}

// Every file below `folder` this process can open, each held with an open read transaction of
// its own SQLite connection, a POSIX read lock over the whole file and a shared flock.
struct HeldFiles {
  std::vector<sqlite3*> connections;
  std::vector<int> fds;
  int count = 0;
  explicit HeldFiles(const fs::path& folder) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      struct flock fl {};
      fl.l_type = F_RDLCK;
      fl.l_whence = SEEK_SET;
      ::fcntl(fd, F_SETLK, &fl);
      ::flock(fd, LOCK_SH | LOCK_NB);
      fds.push_back(fd);
      sqlite3* db = nullptr;
      if (sqlite3_open_v2(it->path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
          sqlite3_exec(db, "BEGIN; SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr) == SQLITE_OK)
        ++count;
      connections.push_back(db);
    }
  }
  ~HeldFiles() {
    for (sqlite3* db : connections) sqlite3_close(db);
    for (int fd : fds) ::close(fd);
  }
};

TEST_F(BoundaryTest, NothingAUserHoldsKeepsRootWaiting) {
  if (zelvo::test::ChildRole() == "hold") {
    BecomeNobody();
    EXPECT_EQ(RegSetDword(HKEY_CURRENT_USER, "Software\\Zelvo", "mine", 7), ERROR_SUCCESS);
    RegKey open;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelvo", 0, KEY_READ, open.put()), ERROR_SUCCESS);
    EXPECT_EQ(RegGetDword(open.get(), "", "busy"), std::nullopt);
    {
      HeldFiles held(Registry(MachinePath()));
      EXPECT_GE(held.count, 6);  // the published hives and the user's own
      Handshake::Ready();
      Handshake::AwaitRelease();
    }
    // A key opened before root's commit reads it afterwards.
    EXPECT_EQ(RegGetDword(open.get(), "", "busy"), 1u);
    ExitWithResult();
  }
  Handshake handshake;
  int result = -1;
  std::thread child([&] { result = RunChild("hold", handshake.Env()); });
  ASSERT_TRUE(handshake.WaitReady());

  std::string sid = machine::UserSidForUid(kNobody);
  struct {
    HKEY root;
    std::string key;
  } machineKeys[] = {{HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelvo"},
                     {HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Zelvo"},
                     {HKEY_LOCAL_MACHINE, "HARDWARE\\Zelvo"},
                     {HKEY_LOCAL_MACHINE, "SAM\\Zelvo"},
                     {HKEY_USERS, ".DEFAULT\\Software\\Zelvo"}};
  // Each write runs while the user holds on; one that waited on the user would never finish.
  auto whileHeld = [&](HKEY root, const std::string& key) {
    auto set = std::async(std::launch::async, [root, key] { return RegSetDword(root, key, "busy", 1); });
    bool const finished = zelvo::test::FinishesWhileHeld(set);
    if (!finished) handshake.Release();  // lets a stuck write go
    EXPECT_TRUE(finished) << key << ": root waited on what the user holds";
    return set.get();
  };
  for (auto const& k : machineKeys) EXPECT_EQ(whileHeld(k.root, k.key), ERROR_SUCCESS) << k.key;
  // The user's own hive is the user's to hold: root gives up after a bounded wait.
  EXPECT_NE(whileHeld(HKEY_USERS, sid + "\\Software\\Zelvo"), ERROR_SUCCESS);

  handshake.Release();
  child.join();
  EXPECT_EQ(result, 0);
}

// Kills this process on its first write to the main file of the SOFTWARE hive, right after the
// write: the commit is torn, its journal hot.
using WriteCall = ssize_t (*)(int, const void*, size_t);
using PwriteCall = ssize_t (*)(int, const void*, size_t, off_t);
WriteCall g_write = nullptr;
PwriteCall g_pwrite = nullptr, g_pwrite64 = nullptr;

bool IsSoftwareHive(int fd) {
  char buf[4096];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  std::string path(buf, static_cast<std::size_t>(n));
  return path.size() > 21 && path.compare(path.size() - 21, 21, "/registry/SOFTWARE.db") == 0;
}

ssize_t DieAfterWrite(int fd, const void* p, size_t n) {
  ssize_t r = g_write(fd, p, n);
  if (IsSoftwareHive(fd)) ::raise(SIGKILL);
  return r;
}
ssize_t DieAfterPwrite(int fd, const void* p, size_t n, off_t off) {
  ssize_t r = g_pwrite(fd, p, n, off);
  if (IsSoftwareHive(fd)) ::raise(SIGKILL);
  return r;
}
ssize_t DieAfterPwrite64(int fd, const void* p, size_t n, off_t off) {
  ssize_t r = g_pwrite64(fd, p, n, off);
  if (IsSoftwareHive(fd)) ::raise(SIGKILL);
  return r;
}

void DieInTheNextCommitOfSoftware() {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  g_write = reinterpret_cast<WriteCall>(vfs->xGetSystemCall(vfs, "write"));
  g_pwrite = reinterpret_cast<PwriteCall>(vfs->xGetSystemCall(vfs, "pwrite"));
  g_pwrite64 = reinterpret_cast<PwriteCall>(vfs->xGetSystemCall(vfs, "pwrite64"));
  if (g_write) vfs->xSetSystemCall(vfs, "write", reinterpret_cast<sqlite3_syscall_ptr>(&DieAfterWrite));
  if (g_pwrite) vfs->xSetSystemCall(vfs, "pwrite", reinterpret_cast<sqlite3_syscall_ptr>(&DieAfterPwrite));
  if (g_pwrite64) vfs->xSetSystemCall(vfs, "pwrite64", reinterpret_cast<sqlite3_syscall_ptr>(&DieAfterPwrite64));
}

TEST_F(BoundaryTest, UsersReadTheLastCommitAfterRootDiedMidCommit) {
  std::string role = zelvo::test::ChildRole();
  if (role == "die") {
    ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelvo\\Killed", "v", 1), ERROR_SUCCESS);
    DieInTheNextCommitOfSoftware();
    RegSetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelvo\\Killed", "v", 2);
    std::exit(3);  // not reached
  }
  if (role.rfind("read-", 0) == 0) {
    BecomeNobody();
    DWORD want = static_cast<DWORD>(std::stoul(role.substr(5)));
    EXPECT_EQ(RegGetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelvo\\Killed", "v"), want);
    EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "ProductName"),
              "Windows Vista (TM) Ultimate");
    RegKey k;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, k.put()), ERROR_SUCCESS);
    RegKeyInfo info;
    EXPECT_EQ(RegQueryInfoKey(k.get(), &info), ERROR_SUCCESS);
    ExitWithResult();
  }
  ASSERT_EQ(RunChild("die"), 128 + SIGKILL);
  struct stat st {};
  ASSERT_EQ(::stat((Registry(MachinePath()) / "SOFTWARE.db-journal").c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0) << "the commit was not cut short";
  EXPECT_EQ(RunChild("read-1"), 0);
  // Root's next use of the hive rolls the torn commit back, and commits go on.
  EXPECT_EQ(RegGetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelvo\\Killed", "v"), 1u);
  ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelvo\\Killed", "v", 3), ERROR_SUCCESS);
  EXPECT_EQ(RunChild("read-3"), 0);
}

// A series of commits to a hive of several MiB: values of every size set, rewritten and deleted.
constexpr const char* kBigKey = "SOFTWARE\\Zelvo\\Big";
constexpr int kBigValues = 8, kSeries = 40;

std::vector<BYTE> Pattern(std::size_t size, unsigned seed) {
  std::vector<BYTE> out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<BYTE>(x >> 16);
  }
  return out;
}

// What the series leaves: (subkey, value name) -> bytes.
std::map<std::pair<std::string, std::string>, std::vector<BYTE>> BigSeriesResult() {
  std::map<std::pair<std::string, std::string>, std::vector<BYTE>> want;
  for (int j = 0; j < kBigValues; ++j) want[{"", "big" + std::to_string(j)}] = Pattern(512 << 10, j);
  for (int i = 0; i < kSeries; ++i) {
    DWORD v = static_cast<DWORD>(i);
    want[{"Sub" + std::to_string(i % 4), "v" + std::to_string(i)}] =
        std::vector<BYTE>(reinterpret_cast<BYTE*>(&v), reinterpret_cast<BYTE*>(&v) + 4);
    if (i % 8 == 3) want[{"", "big" + std::to_string(i / 8 % kBigValues)}] = Pattern(300 << 10, 100 + i);
    if (i % 10 == 9) want.erase({"Sub" + std::to_string((i - 5) % 4), "v" + std::to_string(i - 5)});
  }
  return want;
}

std::string IntegrityOf(const fs::path& copy) {
  int rc = -1;
  std::string out = zelvo::test::HostCommandOutput("sqlcipher '" + copy.string() + "' 'PRAGMA integrity_check;' 2>&1", &rc);
  return rc == 0 ? out : "exit " + std::to_string(rc) + ": " + out;
}

std::string FileBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// About 10 s under the sanitizers on a loaded machine: the hive must be large beside what one
// commit changes, and a standard user reads all of it back.
TEST_F(BoundaryTest, UsersReadEveryCommitOfABigHiveFromAWholeCopy) {
  if (zelvo::test::ChildRole() == "read") {
    BecomeNobody();
    // Holds the copy of before the series open all through it.
    RegKey big;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kBigKey, 0, KEY_READ, big.put()), ERROR_SUCCESS);
    EXPECT_EQ(RegGetBinary(big.get(), "", "big0"), Pattern(512 << 10, 0));
    Handshake::Ready();
    Handshake::AwaitRelease();
    for (const auto& [where, bytes] : BigSeriesResult())
      EXPECT_EQ(RegGetBinary(big.get(), where.first, where.second), bytes) << where.first << "\\" << where.second;
    for (int i = 9; i < kSeries; i += 10)
      EXPECT_FALSE(RegGetBinary(big.get(), "Sub" + std::to_string((i - 5) % 4), "v" + std::to_string(i - 5)));
    ExitWithResult();
  }
  for (int j = 0; j < kBigValues; ++j)
    ASSERT_EQ(RegSetBinary(HKEY_LOCAL_MACHINE, kBigKey, "big" + std::to_string(j), Pattern(512 << 10, j)),
              ERROR_SUCCESS);
  Handshake handshake;
  int result = -1;
  std::thread child([&] { result = RunChild("read", handshake.Env()); });
  ASSERT_TRUE(handshake.WaitReady());
  const fs::path copy = Registry(MachinePath()) / "public" / "SOFTWARE.db";
  std::set<ino_t> copies;
  for (int i = 0; i < kSeries; ++i) {
    std::string sub = std::string(kBigKey) + "\\Sub" + std::to_string(i % 4);
    ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, sub, "v" + std::to_string(i), static_cast<DWORD>(i)), ERROR_SUCCESS);
    if (i % 8 == 3)
      ASSERT_EQ(RegSetBinary(HKEY_LOCAL_MACHINE, kBigKey, "big" + std::to_string(i / 8 % kBigValues),
                             Pattern(300 << 10, 100 + i)),
                ERROR_SUCCESS);
    if (i % 10 == 9) {
      RegKey k;
      ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, std::string(kBigKey) + "\\Sub" + std::to_string((i - 5) % 4), 0,
                             KEY_SET_VALUE, k.put()),
                ERROR_SUCCESS);
      ASSERT_EQ(RegDeleteValue(k.get(), "v" + std::to_string(i - 5)), ERROR_SUCCESS);
    }
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    copies.insert(st.st_ino);
  }
  handshake.Release();
  child.join();
  EXPECT_EQ(result, 0);
  // The copy is the hive, byte for byte, and a sound database.
  std::string hive = FileBytes(Registry(MachinePath()) / "SOFTWARE.db"), published = FileBytes(copy);
  EXPECT_GT(hive.size(), 2u << 20);
  EXPECT_EQ(hive.size(), published.size());
  EXPECT_TRUE(hive == published);
  EXPECT_EQ(IntegrityOf(copy), "ok\n");
  // Files a reader had left were brought up to date rather than made anew for every commit.
  EXPECT_LT(copies.size(), static_cast<std::size_t>(kSeries));
}

TEST_F(BoundaryTest, ACrashBeforeANewCopyIsSwappedInLeavesTheOldCopyWhole) {
  const char* key = "SOFTWARE\\Zelvo\\Swap";
  std::string role = zelvo::test::ChildRole();
  if (role == "crash") {
    // Enough commits that the next copy is an earlier one brought up to date in place.
    for (DWORD v = 1; v <= 3; ++v) ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, key, "v", v), ERROR_SUCCESS);
    host::Calls().exchange = [](const char* from, const char*) -> int {
      // Killed with the new copy written and flushed, before the swap; any other way is a failure.
      if (std::string_view(from).ends_with(".spare")) ::raise(SIGKILL);
      std::_Exit(5);
    };
    RegSetDword(HKEY_LOCAL_MACHINE, key, "v", 4);
    std::exit(3);  // not reached
  }
  if (role.rfind("read-", 0) == 0) {
    BecomeNobody();
    EXPECT_EQ(RegGetDword(HKEY_LOCAL_MACHINE, key, "v"), static_cast<DWORD>(std::stoul(role.substr(5))));
    ExitWithResult();
  }
  const fs::path copy = Registry(MachinePath()) / "public" / "SOFTWARE.db";
  ASSERT_EQ(RunChild("crash"), 128 + SIGKILL);
  EXPECT_EQ(IntegrityOf(copy), "ok\n");
  EXPECT_EQ(RunChild("read-3"), 0);
  // The commit itself stands; the owner's next open publishes it.
  EXPECT_EQ(RegGetDword(HKEY_LOCAL_MACHINE, key, "v"), 4u);
  EXPECT_EQ(RunChild("read-4"), 0);
  EXPECT_EQ(IntegrityOf(copy), "ok\n");
}

TEST_F(BoundaryTest, SamAndSecurityAreLocalSystemsAlone) {
  if (zelvo::test::ChildRole() == "user") {
    BecomeNobody();
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SAM\\SAM", 0, KEY_READ, &k), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SECURITY\\Policy", 0, KEY_READ, &k), ERROR_ACCESS_DENIED);
    for (const char* f : {"SAM.db", "SECURITY.db", "SOFTWARE.db"})
      EXPECT_LT(::open((Registry(MachinePath()) / f).c_str(), O_RDONLY), 0) << f;
    // What users need of SAM, the machine SID, root publishes.
    EXPECT_EQ(machine::MachineSid(), std::getenv("EXPECT_MACHINE_SID"));
    EXPECT_EQ(machine::CurrentUserSid(), machine::MachineSid() + "-" + std::to_string(1000 + kNobody));
    EXPECT_EQ(RegGetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelvo", "ExceptionHandling"), 0u);
    ExitWithResult();
  }
  fs::path reg = Registry(MachinePath());
  struct {
    fs::path file;
    unsigned mode;
  } modes[] = {
      {reg, 0755},
      {reg / "users", 01777},
      {reg / "public", 0755},
      {reg / "SAM.db", 0600},
      {reg / "SECURITY.db", 0600},
      {reg / "SOFTWARE.db", 0600},
      {reg / "SOFTWARE.db-journal", 0600},
      {reg / "DefaultUser.db", 0600},
      {reg / "public" / "SOFTWARE.db", 0644},
      {reg / "public" / "DefaultUser.db", 0644},
      {reg / "public" / "MachineSid", 0644},
  };
  for (auto const& m : modes) EXPECT_EQ(ModeOf(m.file), m.mode) << m.file;
  for (const char* f : {"SAM.db", "SECURITY.db"}) EXPECT_FALSE(fs::exists(reg / "public" / f)) << f;
  EXPECT_EQ(RunChild("user", {{"EXPECT_MACHINE_SID", machine::MachineSid()}}), 0);
}

// Whether this process has the hive file itself (not its published copy) open.
bool HoldsHiveFile(const fs::path& machine, const char* name) {
  for (auto const& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == Registry(machine) / name) return true;
  }
  return false;
}

TEST_F(BoundaryTest, MachineMadeBeforeHivesWerePrivateIsSealedByRootsFirstOpen) {
  if (zelvo::test::ChildRole() == "user") {
    BecomeNobody();
    RegKey zelvo;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelvo", 0, KEY_READ, zelvo.put()), ERROR_SUCCESS);
    EXPECT_EQ(RegGetDword(zelvo.get(), "", "ExceptionHandling"), 0u);
    EXPECT_EQ(machine::MachineSid(), std::getenv("EXPECT_MACHINE_SID"));
    EXPECT_EQ(RegSetDword(HKEY_CURRENT_USER, "Software\\Zelvo", "mine", 7), ERROR_SUCCESS);
    if (std::getenv("HANDSHAKE_READY_FD")) {
      // Reading the hive file itself, as before; once root has published, the copy.
      EXPECT_TRUE(HoldsHiveFile(MachinePath(), "SOFTWARE.db"));
      Handshake::Ready();
      Handshake::AwaitRelease();
      EXPECT_EQ(RegGetDword(zelvo.get(), "", "sealed"), 1u);
      EXPECT_FALSE(HoldsHiveFile(MachinePath(), "SOFTWARE.db"));
    }
    ExitWithResult();
  }
  std::string sid = machine::MachineSid();
  machine::ResetCaches();
  // The layout machines had before: every hive 0644, nothing published.
  fs::path reg = Registry(MachinePath());
  fs::remove_all(reg / "public");
  for (auto const& e : fs::directory_iterator(reg))
    if (e.is_regular_file()) ::chmod(e.path().c_str(), 0644);
  Handshake handshake;
  auto env = handshake.Env();
  env["EXPECT_MACHINE_SID"] = sid;
  int result = -1;
  std::thread child([&] { result = RunChild("user", env); });
  ASSERT_TRUE(handshake.WaitReady());
  EXPECT_EQ(ModeOf(reg / "SAM.db"), 0644u);

  EXPECT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelvo", "sealed", 1), ERROR_SUCCESS);
  handshake.Release();
  child.join();
  EXPECT_EQ(result, 0);
  for (const char* f : {"SAM.db", "SECURITY.db", "SOFTWARE.db", "SYSTEM.db", "DEFAULT.db", "SAM.db-journal"})
    EXPECT_EQ(ModeOf(reg / f), 0600u) << f;
  for (const char* f : {"SOFTWARE.db", "SYSTEM.db", "HARDWARE.db", "DEFAULT.db", "DefaultUser.db", "MachineSid"})
    EXPECT_EQ(ModeOf(reg / "public" / f), 0644u) << f;
  EXPECT_EQ(RunChild("user", {{"EXPECT_MACHINE_SID", sid}}), 0);
}

TEST(MachineCreationBoundary, MachineMadeUnderUmask077IsOpenToEveryAccount) {
  std::string role = zelvo::test::ChildRole();
  if (role == "create") {
    ::umask(077);
    std::exit(machine::Ensure() == ERROR_SUCCESS ? 0 : 1);
  }
  if (role == "user") {
    BecomeNobody();
    EXPECT_EQ(RegGetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelvo", "ExceptionHandling"), 0u);
    EXPECT_EQ(RegSetDword(HKEY_CURRENT_USER, "Software\\Zelvo", "mine", 7), ERROR_SUCCESS);
    fs::path programData = fs::path(std::getenv("ZELVO_MACHINE")) / "drive_c" / "ProgramData";
    DIR* d = ::opendir(programData.c_str());
    EXPECT_NE(d, nullptr);
    if (d) ::closedir(d);
    ExitWithResult();
  }
  zelvo::test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  fs::path folder = dir.path() / "zelvo" / "machine";
  ASSERT_EQ(RunChild("create", {{"ZELVO_MACHINE", folder.string()}}), 0);
  struct {
    fs::path file;
    unsigned mode;
  } modes[] = {
      {dir.path() / "zelvo", 0755},
      {folder, 0755},
      {folder / "drive_c", 0755},
      {folder / "drive_c" / "ProgramData", 0755},
      {folder / "drive_c" / "Users" / "Public", 0755},
      {folder / "registry", 0755},
      {folder / "registry" / "users", 01777},
      {folder / "registry" / "public", 0755},
      {folder / "registry" / "public" / "SOFTWARE.db", 0644},
      {folder / "registry" / "public" / "MachineSid", 0644},
      {folder / "registry" / "SOFTWARE.db", 0600},
      {folder / "registry" / "SAM.db", 0600},
  };
  for (auto const& m : modes) EXPECT_EQ(ModeOf(m.file), m.mode) << m.file;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder / "drive_c", ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    EXPECT_EQ(ModeOf(it->path()) & 0044, 0044u) << it->path();
  EXPECT_EQ(RunChild("user", {{"ZELVO_MACHINE", folder.string()}}), 0);
}

// A profile folder is its account's alone: root makes it from the Default profile with the
// account's hive (as set-up does on a machine every account shares), the account's shell folders
// name it, and no other account can look inside.
TEST_F(BoundaryTest, RootMakesAnAccountsProfileFromTheDefaultProfile) {
  const std::string profile = machine::ProfileFolderOf(kNobody);
  const std::string shellFolders = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
  const std::string role = zelvo::test::ChildRole();
  if (role == "owner") {
    BecomeNobody();
    EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, shellFolders, "Desktop"), profile + "\\Desktop");
    EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, shellFolders, "Recent"),
              profile + "\\AppData\\Roaming\\Microsoft\\Windows\\Recent");
    std::ofstream(*HostPathFromWinPath(profile + "\\Desktop") / "mine.txt") << "mine";
    EXPECT_TRUE(fs::exists(*HostPathFromWinPath(profile + "\\Desktop\\mine.txt")));
    EXPECT_EQ(machine::EnsureUserProfile(kNobody), ERROR_SUCCESS) << "its own, already there";
    EXPECT_EQ(machine::EnsureUserProfile(4242), ERROR_ACCESS_DENIED) << "another account's";
    ExitWithResult();
  }
  if (role == "stranger") {
    ASSERT_EQ(::setgroups(0, nullptr), 0);
    ASSERT_EQ(::setresgid(4242, 4242, 4242), 0);
    ASSERT_EQ(::setresuid(4242, 4242, 4242), 0);
    const fs::path host = MachinePath() / "drive_c" / "Users" / profile.substr(profile.rfind('\\') + 1);
    errno = 0;
    EXPECT_LT(::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), 0);
    EXPECT_EQ(errno, EACCES);
    ExitWithResult();
  }
  ASSERT_EQ(profile, "C:\\Users\\" + std::string(::getpwuid(kNobody)->pw_name));
  // What the Default profile holds goes along, its attributes too; a link in it does not.
  const fs::path defaults = *HostPathFromWinPath("C:\\Users\\Default\\Desktop");
  std::ofstream(defaults / "Welcome.lnk", std::ios::binary) << "shortcut bytes";
  ASSERT_EQ(::setxattr((defaults / "Welcome.lnk").c_str(), "user.DOSATTRIB", "0x1", 3, 0), 0);
  fs::create_directory_symlink("/etc", defaults / "escape");

  ASSERT_EQ(machine::EnsureUserProfile(kNobody), ERROR_SUCCESS);
  const fs::path host = *HostPathFromWinPath(profile);
  struct stat st {};
  ASSERT_EQ(::lstat(host.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat((host / "Desktop" / "Welcome.lnk").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  char attributes[8] = {};
  EXPECT_EQ(::getxattr((host / "Desktop" / "Welcome.lnk").c_str(), "user.DOSATTRIB", attributes, sizeof attributes), 3);
  EXPECT_FALSE(fs::exists(fs::symlink_status(host / "Desktop" / "escape")));
  EXPECT_TRUE(fs::is_directory(host / "AppData" / "Roaming"));
  const fs::path hive = MachinePath() / "registry" / "users" / (machine::UserSidForUid(kNobody) + ".db");
  ASSERT_EQ(::lstat(hive.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(RegGetString(HKEY_USERS, machine::UserSidForUid(kNobody) + "\\" + shellFolders, "Start Menu"),
            profile + "\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu");

  EXPECT_EQ(RunChild("owner"), 0);
  EXPECT_EQ(RunChild("stranger"), 0);
  // Made again: what the account keeps there stays.
  EXPECT_EQ(machine::EnsureUserProfile(kNobody), ERROR_SUCCESS);
  EXPECT_TRUE(fs::exists(host / "Desktop" / "mine.txt"));
}

// An account makes its own profile folder with its hive where it may write the profiles folder
// (a machine of its own); where it may not (a machine every account shares), it gets its hive
// all the same and root makes the folder.
TEST_F(BoundaryTest, AnAccountMakesItsOwnProfileWhereItMayWriteTheProfilesFolder) {
  if (zelvo::test::ChildRole() == "user") {
    BecomeNobody();
    EXPECT_EQ(RegSetDword(HKEY_CURRENT_USER, "Software\\Zelvo", "mine", 7), ERROR_SUCCESS);
    ExitWithResult();
  }
  const fs::path users = *HostPathFromWinPath("C:\\Users");
  const std::string profile = machine::ProfileFolderOf(kNobody);
  const fs::path host = users / profile.substr(profile.rfind('\\') + 1);
  const fs::path hive = MachinePath() / "registry" / "users" / (machine::UserSidForUid(kNobody) + ".db");
  EXPECT_EQ(RunChild("user"), 0);
  EXPECT_TRUE(fs::exists(hive));
  EXPECT_FALSE(fs::exists(host)) << "the profiles folder is root's";

  machine::ResetCaches();
  fs::remove(hive);
  ASSERT_EQ(::chown(users.c_str(), kNobody, kNobody), 0);
  // Root copies into no folder another account could change under it.
  EXPECT_EQ(machine::MakeProfileFolder(4242), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RunChild("user"), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(host.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_TRUE(fs::is_directory(host / "Desktop"));
}

}  // namespace
