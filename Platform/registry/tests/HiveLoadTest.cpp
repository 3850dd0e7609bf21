// RegLoadKey and RegUnLoadKey: root with SeRestorePrivilege only, root's own hive files only.
#include <gtest/gtest.h>

#include <filesystem>

#include <unistd.h>

#include "Platform/core/Paths.h"
#include "Platform/core/WinError.h"
#include "Platform/kernel/Handles.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/security/Token.h"
#include "tools/testsupport/TestSupport.h"

using namespace win;
namespace fs = std::filesystem;

namespace {

// Enables or disables SeRestorePrivilege in the process token; false when it cannot be held.
bool SetRestorePrivilege(bool enable) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
  LUID luid;
  bool ok = LookupPrivilegeValue("", SE_RESTORE_NAME, &luid);
  TOKEN_PRIVILEGES change{{{luid, enable ? SE_PRIVILEGE_ENABLED : 0}}};
  ok = ok && AdjustTokenPrivileges(token, false, &change, nullptr) && GetLastError() == ERROR_SUCCESS;
  CloseTokenHandle(token);
  return ok;
}

}  // namespace

class HiveLoadTest : public zelvo::test::MachineTest {
 protected:
  // A copy of LocalSystem's hive holding one value of its own, owned by root.
  fs::path MakeHiveFile() {
    EXPECT_EQ(RegSetString(HKEY_USERS, ".DEFAULT\\Software\\ZTLoad", "v", "from the file"), 0);
    fs::path file = MachinePath() / "hive.db";
    fs::copy_file(MachinePath() / "registry" / "DEFAULT.db", file);
    return file;
  }
};

TEST_F(HiveLoadTest, RootWithThePrivilegeLoadsReadsAndUnloads) {
  fs::path file = MakeHiveFile();
  ASSERT_EQ(RegLoadKey(HKEY_USERS, "ZVAppMan-Test", file.string()), ERROR_PRIVILEGE_NOT_HELD);  // not enabled yet
  ASSERT_TRUE(SetRestorePrivilege(true));
  ASSERT_EQ(RegLoadKey(HKEY_USERS, "ZVAppMan-Test", WinPathFromHostPath(file)), ERROR_SUCCESS);
  EXPECT_EQ(RegGetString(HKEY_USERS, "ZVAppMan-Test\\Software\\ZTLoad", "v"), "from the file");
  EXPECT_EQ(RegLoadKey(HKEY_USERS, "zvappman-test", file.string()), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(RegLoadKey(HKEY_LOCAL_MACHINE, "SOFTWARE", file.string()), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(RegLoadKey(HKEY_USERS, "A\\B", file.string()), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegLoadKey(HKEY_CURRENT_USER, "X", file.string()), ERROR_INVALID_PARAMETER);
  bool listed = false;
  RegKey users;
  ASSERT_EQ(RegOpenKeyEx(HKEY_USERS, "", 0, KEY_READ, users.put()), 0);
  std::string name;
  for (DWORD i = 0; RegEnumKeyEx(users.get(), i, &name) == ERROR_SUCCESS; ++i) listed = listed || name == "ZVAppMan-Test";
  EXPECT_TRUE(listed);

  // An open key keeps the hive; once closed it unloads, and the name is gone.
  RegKey open;
  ASSERT_EQ(RegOpenKeyEx(HKEY_USERS, "ZVAppMan-Test\\Software", 0, KEY_READ, open.put()), 0);
  EXPECT_EQ(RegUnLoadKey(HKEY_USERS, "ZVAppMan-Test"), ERROR_ACCESS_DENIED);
  open = RegKey();
  EXPECT_EQ(RegUnLoadKey(HKEY_USERS, "ZVAppMan-Test"), ERROR_SUCCESS);
  EXPECT_FALSE(RegKeyExists(HKEY_USERS, "ZVAppMan-Test"));
  EXPECT_EQ(RegUnLoadKey(HKEY_USERS, "ZVAppMan-Test"), ERROR_INVALID_PARAMETER);

  // The same under HKEY_LOCAL_MACHINE.
  ASSERT_EQ(RegLoadKey(HKEY_LOCAL_MACHINE, "ZTMachine", file.string()), ERROR_SUCCESS);
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, "ZTMachine\\Software\\ZTLoad", "v", KEY_WOW64_64KEY), "from the file");
  EXPECT_EQ(RegUnLoadKey(HKEY_LOCAL_MACHINE, "ZTMachine"), ERROR_SUCCESS);

  ASSERT_TRUE(SetRestorePrivilege(false));
  EXPECT_EQ(RegUnLoadKey(HKEY_USERS, "ZVAppMan-Test"), ERROR_PRIVILEGE_NOT_HELD);
}

TEST_F(HiveLoadTest, FilesThatAreNotRootsOwnAreRefused) {
  fs::path file = MakeHiveFile();
  fs::path theirs = MachinePath() / "theirs.db";
  fs::copy_file(file, theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  fs::create_symlink(file, MachinePath() / "link.db");
  ASSERT_TRUE(SetRestorePrivilege(true));
  struct Row {
    const char* name;
    fs::path path;
    LONG error;
  } const rows[] = {
      {"a link to root's hive", MachinePath() / "link.db", ERROR_ACCESS_DENIED},
      {"another account's file", theirs, ERROR_ACCESS_DENIED},
      {"a folder", MachinePath(), ERROR_ACCESS_DENIED},
      {"missing", MachinePath() / "none.db", ERROR_FILE_NOT_FOUND},
  };
  for (auto const& r : rows) {
    EXPECT_EQ(RegLoadKey(HKEY_USERS, "ZTRefused", r.path.string()), r.error) << r.name;
    EXPECT_FALSE(RegKeyExists(HKEY_USERS, "ZTRefused")) << r.name;
  }
}

TEST_F(HiveLoadTest, AStandardAccountCannotLoadAHive) {
  if (zelvo::test::ChildRole() != "user") {
    MakeHiveFile();
    ASSERT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "user"), 0);
    return;
  }
  ASSERT_EQ(setresgid(65534, 65534, 65534), 0);
  ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
  SetRestorePrivilege(true);  // not held: nothing to enable
  EXPECT_EQ(RegLoadKey(HKEY_USERS, "ZTUser", (MachinePath() / "hive.db").string()), ERROR_PRIVILEGE_NOT_HELD);
  EXPECT_EQ(RegUnLoadKey(HKEY_USERS, "ZTUser"), ERROR_PRIVILEGE_NOT_HELD);
}
