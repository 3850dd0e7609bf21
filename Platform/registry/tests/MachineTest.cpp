// The machine's registry as a whole: views for 32-bit programs, the control-set link, the
// merged classes view, who may write which hive, several processes at once, machine creation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/core/MachineFolder.h"
#include "Platform/registry/Hive.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/Registry.h"
#include "Platform/registry/RegistryHelpers.h"
#include "tools/testsupport/TestSupport.h"

using namespace win;
namespace fs = std::filesystem;

namespace {

class MachineRegistryTest : public zelvo::test::MachineTest {
 protected:
  void TearDown() override {
    machine::SetProgramIs32Bit(false);
    MachineTest::TearDown();
  }
};

class Xp32Test : public zelvo::test::MachineTest {
 public:
  Xp32Test() : MachineTest({machine::WindowsVersion::XP, false}) {}
};

constexpr const char* kVendor = "SOFTWARE\\Vendor";
constexpr const char* kWowVendor = "SOFTWARE\\Wow6432Node\\Vendor";

TEST_F(MachineRegistryTest, ThirtyTwoBitProgramSeesWow6432Node) {
  machine::SetProgramIs32Bit(true);
  ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, kVendor, "bits", 32), ERROR_SUCCESS);
  ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, kVendor, "bits", 64, KEY_WOW64_64KEY), ERROR_SUCCESS);
  struct {
    const char* what;
    bool program32;
    std::string key;
    REGSAM view;
    std::optional<DWORD> want;
  } rows[] = {
      {"32-bit program, default view", true, kVendor, 0, 32},
      {"32-bit program, 64-bit view", true, kVendor, KEY_WOW64_64KEY, 64},
      {"32-bit program names Wow6432Node itself", true, kWowVendor, 0, 32},
      {"64-bit program, default view", false, kVendor, 0, 64},
      {"64-bit program, 32-bit view", false, kVendor, KEY_WOW64_32KEY, 32},
      {"64-bit program, the physical key", false, kWowVendor, 0, 32},
      {"lower case path", true, "software\\vendor", 0, 32},
  };
  for (auto const& r : rows) {
    machine::SetProgramIs32Bit(r.program32);
    EXPECT_EQ(RegGetDword(HKEY_LOCAL_MACHINE, r.key, "bits", r.view), r.want) << r.what;
  }
  machine::SetProgramIs32Bit(true);
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir"),
            "C:\\Program Files (x86)");
  // A handle on Software in the 32-bit view is Wow6432Node: it does not list itself.
  RegKey sw;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, sw.put()), ERROR_SUCCESS);
  std::vector<std::string> names;
  std::string name;
  for (DWORD i = 0; RegEnumKeyEx(sw.get(), i, &name) == ERROR_SUCCESS; ++i) names.push_back(name);
  EXPECT_NE(std::find(names.begin(), names.end(), "Vendor"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "Wow6432Node"), names.end());
  // The user's hive has no 32-bit view.
  ASSERT_EQ(RegSetDword(HKEY_CURRENT_USER, kVendor, "u", 1), ERROR_SUCCESS);
  EXPECT_EQ(RegGetDword(HKEY_CURRENT_USER, kVendor, "u", KEY_WOW64_64KEY), 1u);
}

TEST_F(Xp32Test, ThirtyTwoBitMachineHasOneView) {
  EXPECT_EQ(machine::GetWindowsVersion(), machine::WindowsVersion::XP);
  EXPECT_EQ(machine::ServicePack(), 3u);
  EXPECT_FALSE(machine::Is64BitMachine());
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentVersion"),
            "5.1");
  machine::SetProgramIs32Bit(true);
  ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, kVendor, "bits", 32, KEY_WOW64_32KEY), ERROR_SUCCESS);
  EXPECT_EQ(RegGetDword(HKEY_LOCAL_MACHINE, kVendor, "bits", KEY_WOW64_64KEY), 32u);
  EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, kWowVendor));
  machine::SetProgramIs32Bit(false);
}

TEST_F(MachineRegistryTest, CurrentControlSetFollowsSelect) {
  constexpr const char* kCcs = "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName";
  ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Probe", "Start", 3), ERROR_SUCCESS);
  EXPECT_EQ(RegGetDword(HKEY_LOCAL_MACHINE, "SYSTEM\\ControlSet001\\Services\\Probe", "Start"), 3u);
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, kCcs, "ComputerName"), machine::ComputerName());

  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, "SYSTEM\\ControlSet002\\Control\\ComputerName\\ComputerName",
                         "ComputerName", "SECOND"),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, "SYSTEM\\Select", "Current", 2), ERROR_SUCCESS);
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, kCcs, "ComputerName"), "SECOND");
  EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Probe"));
  ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Probe", "Start", 4), ERROR_SUCCESS);
  EXPECT_EQ(RegGetDword(HKEY_LOCAL_MACHINE, "SYSTEM\\ControlSet002\\Services\\Probe", "Start"), 4u);
  EXPECT_EQ(RegGetDword(HKEY_LOCAL_MACHINE, "SYSTEM\\ControlSet001\\Services\\Probe", "Start"), 3u);

  // The link itself is a key of SYSTEM, as the registry editor lists it.
  RegKey sys;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM", 0, KEY_READ, sys.put()), ERROR_SUCCESS);
  std::string name;
  bool listed = false;
  for (DWORD i = 0; RegEnumKeyEx(sys.get(), i, &name) == ERROR_SUCCESS; ++i) listed |= name == "CurrentControlSet";
  EXPECT_TRUE(listed);
}

TEST_F(MachineRegistryTest, ClassesRootMergesMachineAndUser) {
  EXPECT_EQ(RegGetString(HKEY_CLASSES_ROOT, ".txt", ""), "txtfile");
  ASSERT_EQ(RegSetString(HKEY_CURRENT_USER, "Software\\Classes\\.txt", "", "userfile"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(HKEY_CURRENT_USER, "Software\\Classes\\.mine", "", "minefile"), ERROR_SUCCESS);
  EXPECT_EQ(RegGetString(HKEY_CLASSES_ROOT, ".txt", ""), "userfile");
  EXPECT_EQ(RegGetString(HKEY_CLASSES_ROOT, ".mine", ""), "minefile");
  std::vector<std::string> names;
  std::string name;
  for (DWORD i = 0; RegEnumKeyEx(HKEY_CLASSES_ROOT, i, &name) == ERROR_SUCCESS; ++i) names.push_back(name);
  EXPECT_EQ(std::count(names.begin(), names.end(), ".txt"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), ".mine"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "txtfile"), 1);
  // A new class key goes to the machine's classes.
  ASSERT_EQ(RegSetString(HKEY_CLASSES_ROOT, ".new", "", "newfile"), ERROR_SUCCESS);
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\.new", ""), "newfile");
}

TEST_F(MachineRegistryTest, KeySecurityIsKeptWithTheKey) {
  RegKey k;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Secured", 0, KEY_ALL_ACCESS, k.put()), ERROR_SUCCESS);
  std::vector<BYTE> sd;
  ASSERT_EQ(RegGetKeySecurity(k.get(), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &sd), ERROR_SUCCESS);
  ASSERT_GE(sd.size(), 20u);
  EXPECT_EQ(sd[0], 1);
  EXPECT_TRUE(sd[3] & 0x80);  // self-relative
  // A descriptor with an empty DACL (owner Administrators) replaces only the DACL.
  std::vector<BYTE> update = {1, 0, 0x04, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0,
                              2, 0, 8, 0, 0, 0, 0, 0};
  ASSERT_EQ(RegSetKeySecurity(k.get(), DACL_SECURITY_INFORMATION, update), ERROR_SUCCESS);
  std::vector<BYTE> dacl;
  ASSERT_EQ(RegGetKeySecurity(k.get(), DACL_SECURITY_INFORMATION, &dacl), ERROR_SUCCESS);
  EXPECT_EQ(dacl, update);
  std::vector<BYTE> owner;
  ASSERT_EQ(RegGetKeySecurity(k.get(), OWNER_SECURITY_INFORMATION, &owner), ERROR_SUCCESS);
  EXPECT_EQ(owner.size(), 20u + 16u);  // S-1-5-32-544 kept
  // New subkeys start with their parent's descriptor.
  RegKey child;
  ASSERT_EQ(RegCreateKeyEx(k.get(), "child", 0, KEY_ALL_ACCESS, child.put()), ERROR_SUCCESS);
  ASSERT_EQ(RegGetKeySecurity(child.get(), DACL_SECURITY_INFORMATION, &dacl), ERROR_SUCCESS);
  EXPECT_EQ(dacl, update);
  // Bad descriptors are refused.
  std::vector<BYTE> bad = update;
  bad[16] = 200;  // DACL offset outside the descriptor
  EXPECT_EQ(RegSetKeySecurity(k.get(), DACL_SECURITY_INFORMATION, bad), ERROR_INVALID_SECURITY_DESCR);
  EXPECT_EQ(RegSetKeySecurity(k.get(), DACL_SECURITY_INFORMATION, {1, 0}), ERROR_INVALID_SECURITY_DESCR);
  // A protected DACL stays protected, also when another part changes later.
  std::vector<BYTE> prot = update;
  prot[3] |= 0x10;  // SE_DACL_PROTECTED
  ASSERT_EQ(RegSetKeySecurity(k.get(), DACL_SECURITY_INFORMATION, prot), ERROR_SUCCESS);
  ASSERT_EQ(RegSetKeySecurity(k.get(), OWNER_SECURITY_INFORMATION, owner), ERROR_SUCCESS);
  ASSERT_EQ(RegGetKeySecurity(k.get(), DACL_SECURITY_INFORMATION, &dacl), ERROR_SUCCESS);
  EXPECT_EQ(dacl, prot);
}

TEST_F(MachineRegistryTest, UserSids) {
  std::string sid = machine::MachineSid();
  EXPECT_EQ(sid.rfind("S-1-5-21-", 0), 0u);
  EXPECT_EQ(std::count(sid.begin(), sid.end(), '-'), 6);
  EXPECT_EQ(machine::UserSidForUid(0), "S-1-5-18");
  EXPECT_EQ(machine::UserSidForUid(1000), sid + "-2000");
  EXPECT_EQ(machine::CurrentUserSid(), "S-1-5-18");
}

// Drops root for good, as a standard user's process.
void BecomeNobody() {
  ASSERT_EQ(::setgroups(0, nullptr), 0);
  ASSERT_EQ(::setresgid(65534, 65534, 65534), 0);
  ASSERT_EQ(::setresuid(65534, 65534, 65534), 0);
}

TEST_F(MachineRegistryTest, StandardUserReadsMachineAndWritesOnlyOwnHive) {
  if (zelvo::test::ChildRole() == "standard-user") {
    BecomeNobody();
    EXPECT_EQ(RegGetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelvo", "ExceptionHandling"), 0u);
    HKEY k = nullptr;
    struct {
      const char* what;
      LONG got;
    } refused[] = {
        {"open HKLM for writing", RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelvo", 0, KEY_WRITE, &k)},
        {"create below HKLM", RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", 0, KEY_READ, &k)},
        {"set a value in HKLM", RegSetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelvo", "ExceptionHandling", 1)},
        {"write LocalSystem's hive", RegSetDword(HKEY_USERS, ".DEFAULT\\Software", "x", 1)},
        {"delete in HKLM", RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelvo")},
    };
    for (auto const& r : refused) EXPECT_EQ(r.got, ERROR_ACCESS_DENIED) << r.what;
    EXPECT_EQ(RegSetDword(HKEY_CURRENT_USER, "Software\\Zelvo", "mine", 7), ERROR_SUCCESS);
    EXPECT_EQ(RegGetDword(HKEY_CURRENT_USER, "Software\\Zelvo", "mine"), 7u);
    EXPECT_TRUE(RegKeyExists(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Run"));
    // The new hive names this user's profile.
    std::string profile = std::string("C:\\Users\\") + ::getpwuid(65534)->pw_name;
    EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                           "Personal"),
              profile + "\\Documents");
    std::exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  ASSERT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "standard-user"), 0);
  std::string sid = machine::UserSidForUid(65534);
  fs::path hive = MachinePath() / "registry" / "users" / (sid + ".db");
  struct stat st {};
  ASSERT_EQ(::stat(hive.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing of the hive's making is left beside it.
  for (auto const& e : fs::directory_iterator(hive.parent_path())) {
    std::string name = e.path().filename().string();
    EXPECT_TRUE(name == sid + ".db" || name == sid + ".db-journal") << name;
  }
  EXPECT_EQ(RegGetDword(HKEY_USERS, sid + "\\Software\\Zelvo", "mine"), 7u);
  EXPECT_EQ(RegGetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelvo", "ExceptionHandling"), 0u);
}

TEST_F(MachineRegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
  constexpr int kWrites = 150;
  std::string role = zelvo::test::ChildRole();
  if (!role.empty()) {
    for (int i = 0; i < kWrites; ++i) {
      std::string name = role + "-" + std::to_string(i);
      if (RegSetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Race", name, static_cast<DWORD>(i))) std::exit(1);
      if (RegSetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Race\\" + name, "i", static_cast<DWORD>(i))) std::exit(1);
    }
    std::exit(0);
  }
  int results[2] = {-1, -1};
  std::thread a([&] { results[0] = zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "a"); });
  std::thread b([&] { results[1] = zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "b"); });
  a.join();
  b.join();
  ASSERT_EQ(results[0], 0);
  ASSERT_EQ(results[1], 0);
  RegKey race;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Race", 0, KEY_READ, race.put()), ERROR_SUCCESS);
  RegKeyInfo info;
  ASSERT_EQ(RegQueryInfoKey(race.get(), &info), ERROR_SUCCESS);
  EXPECT_EQ(info.values, 2u * kWrites);
  EXPECT_EQ(info.subKeys, 2u * kWrites);
  for (std::string r : {"a", "b"})
    for (int i = 0; i < kWrites; ++i)
      ASSERT_EQ(RegGetDword(race.get(), r + "-" + std::to_string(i), "i"), static_cast<DWORD>(i));
}

TEST_F(MachineRegistryTest, ForkedChildOpensItsOwnHives) {
  ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Forked", "parent", 1), ERROR_SUCCESS);
  pid_t pid = ::fork();
  if (pid == 0) {
    bool ok = RegGetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Forked", "parent") == 1u &&
              RegSetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Forked", "child", 2) == ERROR_SUCCESS;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(RegGetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Forked", "child"), 2u);
}

// A program's first registry use opens only what its reads need, and an owner whose reads go to
// its published copy never waits on the hive's locks. Writes still set up the hive as before:
// its journal is truncated, not deleted, after a commit.
TEST_F(MachineRegistryTest, FirstUseOpensOnlyWhatItReads) {
  const fs::path registry = MachinePath() / "registry";
  auto opened = [] {
    std::vector<std::string> names;
    for (const std::string& name : reg::Hive::GuardedFiles())
      if (name.ends_with(".db")) names.push_back(fs::path(name).filename().string());
    return names;
  };
  auto has = [](const std::vector<std::string>& names, const char* name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  struct {
    const char* what;
    bool program32;
    REGSAM view;
    bool system;  // whether the machine's bitness (in SYSTEM) had to be read
  } rows[] = {
      {"64-bit program, default view", false, 0, false},
      {"64-bit program, 64-bit view", false, KEY_WOW64_64KEY, false},
      {"32-bit program, 64-bit view", true, KEY_WOW64_64KEY, false},
      {"32-bit program, default view", true, 0, true},
      {"64-bit program, 32-bit view", false, KEY_WOW64_32KEY, true},
  };
  for (auto const& r : rows) {
    machine::ResetCaches();
    machine::SetProgramIs32Bit(r.program32);
    EXPECT_EQ(RegGetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelvo", "ExceptionHandling", r.view), 0u) << r.what;
    const std::vector<std::string> names = opened();
    EXPECT_TRUE(has(names, "SOFTWARE.db")) << r.what;
    EXPECT_EQ(has(names, "SYSTEM.db"), r.system) << r.what;
  }
  machine::SetProgramIs32Bit(false);

  // Another process holds the hive's lock bytes as a writer in the middle of its commit does.
  const fs::path software = registry / "SOFTWARE.db";
  int ready[2] = {-1, -1}, release[2] = {-1, -1};
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    ::close(ready[0]);
    ::close(release[1]);  // else its own copy of the end would keep the read below waiting
    int fd = ::open(software.c_str(), O_RDWR | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0x40000000;  // the lock bytes: pending, reserved and the shared range
    lock.l_len = 512;
    char c = fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? '1' : '0';
    if (::write(ready[1], &c, 1) != 1) ::_exit(1);
    ::read(release[0], &c, 1);  // until the test closes its end
    ::_exit(0);
  }
  ASSERT_GT(holder, 0);
  ::close(ready[1]);
  ::close(release[0]);
  char held = 0;
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  EXPECT_EQ(held, '1');
  machine::ResetCaches();
  // The copy holds the hive's last commit, so the read goes there and not through the lock.
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "ProductName"),
            "Windows Vista (TM) Ultimate");
  ::close(release[1]);
  ::close(ready[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);

  // The first write of a process sets the rollback journal up: kept, emptied, after the commit.
  const fs::path journal = registry / "SOFTWARE.db-journal";
  machine::ResetCaches();
  std::error_code ec;
  fs::remove(journal, ec);
  ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelvo\\Probe", "v", 1), ERROR_SUCCESS);
  EXPECT_TRUE(fs::exists(journal));
  EXPECT_EQ(fs::file_size(journal, ec), 0u);
  EXPECT_EQ(RegGetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelvo\\Probe", "v"), 1u);
}

TEST(MachineCreation, TwoProcessesCreatingOneMachineEndWithOneWholeMachine) {
  if (zelvo::test::ChildRole() == "create") {
    std::exit(machine::Ensure() == ERROR_SUCCESS &&
                      RegGetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelvo", "ExceptionHandling") == 0u
                  ? 0
                  : 1);
  }
  zelvo::test::TempDir dir;
  fs::path folder = dir.path() / "machine";
  // run/ made first, as a program asking for its run folder before any registry call does.
  fs::path early = dir.path() / "early";
  fs::create_directories(early / "run");
  for (const fs::path& target : {folder, early}) {
    int results[2] = {-1, -1};
    std::thread a([&] { results[0] = zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "create", {{"ZELVO_MACHINE", target.string()}}); });
    std::thread b([&] { results[1] = zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "create", {{"ZELVO_MACHINE", target.string()}}); });
    a.join();
    b.join();
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], 0);
    for (const char* f : {"registry/SOFTWARE.db", "registry/SYSTEM.db", "registry/DefaultUser.db", "drive_c/Users/Public"})
      EXPECT_TRUE(fs::exists(target / f)) << target << " " << f;
    EXPECT_FALSE(fs::exists(target / "drive_c" / "Windows" / ".keep"));
  }
  for (auto const& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".new-"), std::string::npos) << e.path();
}

}  // namespace
