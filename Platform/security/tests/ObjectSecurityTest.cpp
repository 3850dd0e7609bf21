// Objects by name, and the DACL a registry key keeps: what a standard user is refused, what a
// DACL cannot give beyond the hive file's rights, and the privilege an audit read needs.
#include <gtest/gtest.h>

#include <unistd.h>

#include "Platform/core/WinError.h"
#include "Platform/registry/Registry.h"
#include "Platform/security/Accounts.h"
#include "Platform/security/ObjectSecurity.h"
#include "Platform/security/Token.h"
#include "tools/testsupport/TestSupport.h"

namespace win {
namespace {

constexpr unsigned kStandardUid = 65534;
constexpr const char* kDenied = "SOFTWARE\\ZTestDenied";
constexpr const char* kGranted = "SOFTWARE\\ZTestGranted";

std::vector<BYTE> FromSddl(const std::string& sddl) {
  std::vector<BYTE> bytes;
  EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptor(sddl, SDDL_REVISION_1, &bytes)) << sddl;
  return bytes;
}

std::string ToSddl(const std::vector<BYTE>& bytes, SECURITY_INFORMATION si) {
  std::string text;
  EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptor(bytes, SDDL_REVISION_1, si, &text));
  return text;
}

// Sets a key's DACL by name, as an administration tool does.
DWORD SetKeyDacl(const std::string& name, const std::string& sddl) {
  SecurityDescriptor sd;
  EXPECT_TRUE(MakeAbsoluteSD(FromSddl(sddl), &sd));
  return SetNamedSecurityInfo(name, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              sd.Dacl ? &*sd.Dacl : nullptr, nullptr);
}

bool SetPrivilege(const char* name, bool enable) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(reinterpret_cast<HANDLE>(-1), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
  LUID luid;
  LookupPrivilegeValue("", name, &luid);
  TOKEN_PRIVILEGES state;
  state.Privileges.push_back({luid, enable ? SE_PRIVILEGE_ENABLED : 0u});
  bool ok = AdjustTokenPrivileges(token, false, &state, nullptr) && GetLastError() == ERROR_SUCCESS;
  CloseTokenHandle(token);
  return ok;
}

class ObjectSecurityTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    if (getuid() != 0 && zelvo::test::ChildRole().empty()) GTEST_SKIP() << "needs root";
  }

  static void MakeKey(const std::string& path) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS) << path;
    RegCloseKey(key);
  }

  static std::string StandardUserSid() {
    std::string text;
    ConvertSidToStringSid(SidOfHostUser(kStandardUid), &text);
    return text;
  }
};

TEST_F(ObjectSecurityTest, KeyDaclRefusesAStandardUserAndCannotWidenTheHive) {
  if (zelvo::test::ChildRole() != "user") {
    MakeKey(kDenied);
    MakeKey(kGranted);
    // The denial names the child's own SID; the grant gives every account all rights, which the
    // hive file (the machine owner's alone) must still cap at reading.
    ASSERT_EQ(SetKeyDacl(std::string("MACHINE\\") + kDenied,
                         "D:(D;;KR;;;" + StandardUserSid() + ")(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;BU)"),
              ERROR_SUCCESS);
    ASSERT_EQ(SetKeyDacl(std::string("MACHINE\\") + kGranted, "D:(A;;KA;;;WD)"), ERROR_SUCCESS);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kDenied, 0, KEY_READ, &key), ERROR_SUCCESS) << "root is not denied";
    RegCloseKey(key);
    EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "user"), 0);
    return;
  }
  ASSERT_EQ(setresgid(65534, 65534, 65534), 0);
  ASSERT_EQ(setresuid(kStandardUid, kStandardUid, kStandardUid), 0);
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kDenied, 0, KEY_QUERY_VALUE, &key), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kDenied, 0, MAXIMUM_ALLOWED, &key), ERROR_ACCESS_DENIED);
  std::vector<BYTE> sd;
  EXPECT_EQ(GetNamedSecurityInfo(std::string("MACHINE\\") + kDenied, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, &sd),
            ERROR_ACCESS_DENIED);

  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kGranted, 0, KEY_SET_VALUE, &key), ERROR_ACCESS_DENIED);
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kGranted, 0, MAXIMUM_ALLOWED, &key), ERROR_SUCCESS);
  BYTE one = 1;
  EXPECT_EQ(RegSetValueEx(key, "x", REG_BINARY, &one, 1), ERROR_ACCESS_DENIED);
  RegCloseKey(key);
  EXPECT_EQ(GetNamedSecurityInfo(std::string("MACHINE\\") + kGranted, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, &sd),
            ERROR_SUCCESS);
  EXPECT_EQ(ToSddl(sd, DACL_SECURITY_INFORMATION), "D:(A;;KA;;;WD)");
}

// The caller's token is kept from one registry call to the next, never past a change of who the
// caller is: a thread that impersonates or reverts, and a process that drops root after using the
// registry as root, are checked as what they are from their next call.
TEST_F(ObjectSecurityTest, KeyChecksFollowImpersonationAndDroppedIdsAtOnce) {
  auto open = [](REGSAM access) {
    HKEY key = nullptr;
    const LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, kDenied, 0, access, &key);
    if (key) RegCloseKey(key);
    return rc;
  };
  if (zelvo::test::ChildRole() != "drop") {
    MakeKey(kDenied);
    ASSERT_EQ(SetKeyDacl(std::string("MACHINE\\") + kDenied,
                         "D:(D;;KR;;;" + StandardUserSid() + ")(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;BU)"),
              ERROR_SUCCESS);
    ASSERT_EQ(open(KEY_QUERY_VALUE), ERROR_SUCCESS);
    ASSERT_TRUE(ImpersonateHostUser(kStandardUid));
    EXPECT_EQ(open(KEY_QUERY_VALUE), ERROR_ACCESS_DENIED);
    ASSERT_TRUE(RevertToSelf());
    EXPECT_EQ(open(KEY_QUERY_VALUE), ERROR_SUCCESS);
    EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "drop"), 0);
    return;
  }
  ASSERT_EQ(open(KEY_QUERY_VALUE), ERROR_SUCCESS) << "root, before it drops";
  ASSERT_EQ(setresgid(65534, 65534, 65534), 0);
  ASSERT_EQ(setresuid(kStandardUid, kStandardUid, kStandardUid), 0);
  EXPECT_EQ(open(KEY_QUERY_VALUE), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(IsUserAnAdmin());
}

TEST_F(ObjectSecurityTest, AuditListNeedsTheSecurityPrivilegeEnabled) {
  MakeKey(kGranted);
  std::string const name = std::string("MACHINE\\") + kGranted;
  std::vector<BYTE> sd;
  ASSERT_TRUE(SetPrivilege(SE_SECURITY_NAME, false));
  EXPECT_EQ(GetNamedSecurityInfo(name, SE_REGISTRY_KEY, SACL_SECURITY_INFORMATION, &sd), ERROR_PRIVILEGE_NOT_HELD);
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kGranted, 0, ACCESS_SYSTEM_SECURITY, &key), ERROR_PRIVILEGE_NOT_HELD);
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kGranted, 0, KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_EQ(RegGetKeySecurity(key, SACL_SECURITY_INFORMATION, &sd), ERROR_PRIVILEGE_NOT_HELD);
  RegCloseKey(key);

  ASSERT_TRUE(SetPrivilege(SE_SECURITY_NAME, true));
  SecurityDescriptor audit;
  ASSERT_TRUE(MakeAbsoluteSD(FromSddl("S:(AU;FA;KA;;;WD)"), &audit));
  ASSERT_EQ(SetNamedSecurityInfo(name, SE_REGISTRY_KEY, SACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                 &*audit.Sacl),
            ERROR_SUCCESS);
  ASSERT_EQ(GetNamedSecurityInfo(name, SE_REGISTRY_KEY, SACL_SECURITY_INFORMATION, &sd), ERROR_SUCCESS);
  EXPECT_EQ(ToSddl(sd, SACL_SECURITY_INFORMATION), "S:(AU;FA;KA;;;WD)");
}

// A key named behind a computer of the network is that computer's own: its descriptor is read and
// written there, and the hive file's rights still cap what a DACL gives a standard user.
TEST_F(ObjectSecurityTest, KeysOfAComputerOfTheNetworkAreReachedThroughItsRegistry) {
  std::string const remoteName = std::string("\\\\SECOND\\MACHINE\\") + kGranted;
  if (zelvo::test::ChildRole() != "user") {
    MakeSecondMachine("SECOND");
    HKEY remote = nullptr, key = nullptr;
    ASSERT_EQ(RegConnectRegistry("\\\\SECOND", HKEY_LOCAL_MACHINE, &remote), ERROR_SUCCESS);
    ASSERT_EQ(RegCreateKeyEx(remote, kGranted, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    RegCloseKey(key);
    RegCloseKey(remote);
    ASSERT_EQ(SetKeyDacl(remoteName, "D:(A;;KA;;;WD)"), ERROR_SUCCESS);
    std::vector<BYTE> sd;
    ASSERT_EQ(GetNamedSecurityInfo(remoteName, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, &sd), ERROR_SUCCESS);
    EXPECT_EQ(ToSddl(sd, DACL_SECURITY_INFORMATION), "D:(A;;KA;;;WD)");
    // This computer has no such key.
    EXPECT_EQ(GetNamedSecurityInfo(std::string("MACHINE\\") + kGranted, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION,
                                   &sd),
              ERROR_FILE_NOT_FOUND);
    // Another computer serves only its machine keys and its users' hives.
    EXPECT_EQ(GetNamedSecurityInfo("\\\\SECOND\\CURRENT_USER\\Software", SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION,
                                   &sd),
              ERROR_INVALID_HANDLE);
    EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "user"), 0);
    return;
  }
  ASSERT_EQ(setresgid(65534, 65534, 65534), 0);
  ASSERT_EQ(setresuid(kStandardUid, kStandardUid, kStandardUid), 0);
  std::vector<BYTE> sd;
  EXPECT_EQ(GetNamedSecurityInfo(remoteName, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, &sd), ERROR_SUCCESS);
  EXPECT_EQ(SetKeyDacl(remoteName, "D:(A;;KR;;;WD)"), ERROR_ACCESS_DENIED);
}

TEST_F(ObjectSecurityTest, NamesAndTheirErrors) {
  std::string computer;
  ASSERT_TRUE(GetComputerName(&computer));
  struct Row {
    const char* what;
    std::string name;
    SE_OBJECT_TYPE type;
    DWORD expected;
  } const rows[] = {
      {"local key", "MACHINE\\SOFTWARE", SE_REGISTRY_KEY, ERROR_SUCCESS},
      {"this computer by name", "\\\\" + computer + "\\MACHINE\\SOFTWARE", SE_REGISTRY_KEY, ERROR_SUCCESS},
      {"users root word", "USERS\\.DEFAULT", SE_REGISTRY_KEY, ERROR_SUCCESS},
      {"another computer", "\\\\NOSUCHPC\\MACHINE\\SOFTWARE", SE_REGISTRY_KEY, ERROR_BAD_NETPATH},
      {"unknown root word", "HKLM\\SOFTWARE", SE_REGISTRY_KEY, ERROR_INVALID_PARAMETER},
      {"missing key", "MACHINE\\SOFTWARE\\NoSuchKeyHere", SE_REGISTRY_KEY, ERROR_FILE_NOT_FOUND},
      {"type nobody serves", "printer", SE_PRINTER, ERROR_INVALID_PARAMETER},
  };
  for (auto const& row : rows) {
    std::vector<BYTE> sd;
    EXPECT_EQ(GetNamedSecurityInfo(row.name, row.type, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &sd),
              row.expected)
        << row.what;
    if (row.expected == ERROR_SUCCESS) {
      EXPECT_TRUE(IsValidSecurityDescriptor(sd)) << row.what;
    }
  }
}

// Key opens are answered from what was read of a hive while no commit has come since. Another
// process's commit (here one that renames a key and gives it a DACL denying everyone, published
// or not) shows at the very next open: the old name is gone, the new one found and refused, for
// this process's own checks and for a standard user's.
TEST_F(ObjectSecurityTest, AnotherProcessesKeyChangesShowAtTheNextOpen) {
  const std::string child = std::string(kGranted) + "\\Child", later = std::string(kGranted) + "\\Later";
  auto open = [](const std::string& path) {
    HKEY key = nullptr;
    const LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &key);
    if (key) RegCloseKey(key);
    return rc;
  };
  if (zelvo::test::ChildRole() == "user") {
    ASSERT_EQ(setresgid(65534, 65534, 65534), 0);
    ASSERT_EQ(setresuid(kStandardUid, kStandardUid, kStandardUid), 0);
    EXPECT_EQ(open(child), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(open(later), ERROR_ACCESS_DENIED);
    return;
  }
  MakeKey(child);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(open(child), ERROR_SUCCESS);
    ASSERT_EQ(open(later), ERROR_FILE_NOT_FOUND);
  }
  std::string hex;
  for (BYTE b : FromSddl("O:BAG:SYD:(D;;KA;;;WD)")) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  const std::string hive = (MachinePath() / "registry" / "SOFTWARE.db").string();
  int rc = -1;
  const std::string out = zelvo::test::HostCommandOutput(
      "sqlcipher '" + hive + "' \"UPDATE keys SET name='Later', uname='LATER', sd=X'" + hex +
          "' WHERE uname='CHILD' AND parent=(SELECT id FROM keys WHERE uname='ZTESTGRANTED');\" 2>&1",
      &rc);
  ASSERT_EQ(rc, 0) << out;
  // Committed and not yet published, then published by this process's next commit.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(open(child), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(open(later), ERROR_ACCESS_DENIED);
    HKEY probe = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\ZTestProbe", 0, KEY_ALL_ACCESS, &probe), ERROR_SUCCESS);
    RegCloseKey(probe);
  }
  EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "user"), 0);
}

}  // namespace
}  // namespace win
