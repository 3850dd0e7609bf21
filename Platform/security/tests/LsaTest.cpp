// LSA account rights as Windows reports them: defaults, grants and revocations, refusals.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "Platform/core/MachineFolder.h"
#include "Platform/core/WinError.h"
#include "Platform/security/Accounts.h"
#include "Platform/security/Lsa.h"
#include "Platform/security/Token.h"
#include "tools/testsupport/LockHolder.h"
#include "tools/testsupport/TestSupport.h"

namespace win {
namespace {

class LsaTest : public zelvo::test::MachineTest {
 protected:
  void TearDown() override {
    RevertToSelf();
    if (policy_) LsaClose(policy_);
    MachineTest::TearDown();
  }
  LSA_HANDLE Open(ACCESS_MASK access = POLICY_ALL_ACCESS) {
    EXPECT_EQ(LsaOpenPolicy("", access, &policy_), STATUS_SUCCESS);
    return policy_;
  }
  std::vector<std::string> RightsOf(const Sid& sid, NTSTATUS expected = STATUS_SUCCESS) {
    std::vector<std::string> rights;
    EXPECT_EQ(LsaEnumerateAccountRights(policy_, sid, &rights), expected);
    return rights;
  }
  std::vector<Sid> HoldersOf(std::string_view right, NTSTATUS expected = STATUS_SUCCESS) {
    std::vector<Sid> holders;
    EXPECT_EQ(LsaEnumerateAccountsWithUserRight(policy_, right, &holders), expected) << right;
    return holders;
  }
  LSA_HANDLE policy_ = nullptr;
};

bool Contains(const std::vector<Sid>& sids, WELL_KNOWN_SID_TYPE type) {
  return std::find(sids.begin(), sids.end(), WellKnownSid(type)) != sids.end();
}

TEST_F(LsaTest, AFreshMachineHasWindowsAssignments) {
  Open(POLICY_LOOKUP_NAMES | POLICY_VIEW_LOCAL_INFORMATION);
  EXPECT_TRUE(Contains(HoldersOf(SE_DEBUG_NAME), WinBuiltinAdministratorsSid));
  EXPECT_FALSE(Contains(HoldersOf(SE_DEBUG_NAME), WinBuiltinUsersSid));
  auto const network = HoldersOf("SeNetworkLogonRight");
  EXPECT_TRUE(Contains(network, WinWorldSid));
  EXPECT_TRUE(Contains(HoldersOf("sebackupprivilege"), WinBuiltinBackupOperatorsSid));
  // Nobody holds the service logon right on a fresh machine.
  HoldersOf("SeServiceLogonRight", STATUS_NO_MORE_ENTRIES);
  EXPECT_EQ(LsaNtStatusToWinError(STATUS_NO_MORE_ENTRIES), ERROR_NO_MORE_ITEMS);
  HoldersOf("SeNoSuchRight", STATUS_NO_SUCH_PRIVILEGE);
  auto const users = RightsOf(WellKnownSid(WinBuiltinUsersSid));
  EXPECT_NE(std::find(users.begin(), users.end(), "SeShutdownPrivilege"), users.end());
  // An account without rights.
  RightsOf(SidOfHostUser(65534), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(LsaNtStatusToWinError(STATUS_OBJECT_NAME_NOT_FOUND), ERROR_FILE_NOT_FOUND);
}

TEST_F(LsaTest, GrantsAndRevocationsPersist) {
  Open();
  Sid const nobody = SidOfHostUser(65534);
  ASSERT_EQ(LsaAddAccountRights(policy_, nobody, {"seservicelogonright", SE_BACKUP_NAME}), STATUS_SUCCESS);
  EXPECT_EQ(RightsOf(nobody), (std::vector<std::string>{"SeServiceLogonRight", "SeBackupPrivilege"}));
  EXPECT_EQ(HoldersOf("SeServiceLogonRight"), std::vector<Sid>{nobody});

  // Another policy handle (as another process would) sees the grant: it is in the machine folder.
  LSA_HANDLE other = nullptr;
  ASSERT_EQ(LsaOpenPolicy(".", POLICY_LOOKUP_NAMES, &other), STATUS_SUCCESS);
  std::vector<std::string> rights;
  ASSERT_EQ(LsaEnumerateAccountRights(other, nobody, &rights), STATUS_SUCCESS);
  EXPECT_EQ(rights.size(), 2u);
  // A handle opened for looking up only cannot grant.
  EXPECT_EQ(LsaAddAccountRights(other, nobody, {SE_DEBUG_NAME}), STATUS_ACCESS_DENIED);
  EXPECT_EQ(LsaClose(other), STATUS_SUCCESS);
  EXPECT_EQ(LsaClose(other), STATUS_INVALID_HANDLE);

  // An unknown name changes nothing.
  EXPECT_EQ(LsaAddAccountRights(policy_, nobody, {SE_DEBUG_NAME, "SeBogusPrivilege"}), STATUS_NO_SUCH_PRIVILEGE);
  EXPECT_EQ(RightsOf(nobody).size(), 2u);

  ASSERT_EQ(LsaRemoveAccountRights(policy_, nobody, false, {SE_BACKUP_NAME}), STATUS_SUCCESS);
  EXPECT_EQ(RightsOf(nobody), std::vector<std::string>{"SeServiceLogonRight"});
  EXPECT_EQ(LsaRemoveAccountRights(policy_, nobody, true, {SE_BACKUP_NAME}), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(LsaRemoveAccountRights(policy_, nobody, true, {}), STATUS_SUCCESS);
  RightsOf(nobody, STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(LsaRemoveAccountRights(policy_, nobody, true, {}), STATUS_OBJECT_NAME_NOT_FOUND);
  // The defaults of others are untouched.
  EXPECT_TRUE(Contains(HoldersOf(SE_DEBUG_NAME), WinBuiltinAdministratorsSid));
}

TEST_F(LsaTest, StandardUsersMayLookUpButNotChange) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_TRUE(ImpersonateHostUser(65534));
  LSA_HANDLE policy = nullptr;
  EXPECT_EQ(LsaOpenPolicy("", POLICY_LOOKUP_NAMES | POLICY_CREATE_ACCOUNT, &policy), STATUS_ACCESS_DENIED);
  EXPECT_EQ(LsaOpenPolicy("", POLICY_LOOKUP_NAMES | POLICY_VIEW_LOCAL_INFORMATION, &policy), STATUS_SUCCESS);
  std::vector<Sid> holders;
  EXPECT_EQ(LsaEnumerateAccountsWithUserRight(policy, SE_DEBUG_NAME, &holders), STATUS_SUCCESS);
  EXPECT_EQ(LsaAddAccountRights(policy, SidOfHostUser(65534), {SE_DEBUG_NAME}), STATUS_ACCESS_DENIED);
  LsaClose(policy);
  EXPECT_EQ(LsaOpenPolicy("\\\\ELSEWHERE", POLICY_LOOKUP_NAMES, &policy), RPC_NT_SERVER_UNAVAILABLE);
  EXPECT_EQ(LsaNtStatusToWinError(RPC_NT_SERVER_UNAVAILABLE), RPC_S_SERVER_UNAVAILABLE);
}

// The store's lock is its owner's alone: a standard user holding every lock it can open does not
// keep root from granting a right.
TEST_F(LsaTest, AnotherAccountHoldingEveryLockItCanOpenDoesNotHoldUpAGrant) {
  if (zelvo::test::ChildRole() == zelvo::test::kLockHolderRole) zelvo::test::HoldEveryLockItCanOpen(MachinePath());
  if (getuid() != 0) GTEST_SKIP() << "needs root to drop to a standard user";
  namespace fs = std::filesystem;
  Open();
  Sid const nobody = SidOfHostUser(65534);
  ASSERT_EQ(LsaAddAccountRights(policy_, nobody, {SE_BACKUP_NAME}), STATUS_SUCCESS);  // the lock exists from here on
  EXPECT_EQ(fs::status(MachinePath() / "security" / "AccountRights.lock").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  zelvo::test::LockHolder holder;
  ASSERT_GE(holder.held(), 0) << "the standard user's child did not report";
  auto granted = std::async(std::launch::async, [&] { return LsaAddAccountRights(policy_, nobody, {SE_DEBUG_NAME}); });
  bool const finished = zelvo::test::FinishesWhileHeld(granted);
  EXPECT_EQ(holder.Release(), 0);
  EXPECT_TRUE(finished) << "the grant waited on a lock another account holds";
  EXPECT_EQ(granted.get(), STATUS_SUCCESS);
  EXPECT_EQ(RightsOf(nobody), (std::vector<std::string>{SE_BACKUP_NAME, SE_DEBUG_NAME}));
}

TEST_F(LsaTest, ADamagedStoreIsReportedAndKept) {
  Open();
  ASSERT_EQ(LsaAddAccountRights(policy_, SidOfHostUser(65534), {SE_BACKUP_NAME}), STATUS_SUCCESS);
  auto const file = win::machine::Folder() / "security" / "AccountRights";
  for (std::string damaged : {std::string("ZelvoAccountRights 1\nS-1-5-32-544 SeDebugPrivilege\n"),
                              std::string("ZelvoAccountRights 1\nS-1-5-xx\tSeDebugPrivilege\n"),
                              std::string("ZelvoAccountRights 1\nS-1-5-32-544\tSeDebugPrivilege,Nonsense\n"),
                              std::string("something else\n"), std::string("\0\xff", 2)}) {
    { std::ofstream(file, std::ios::binary | std::ios::trunc) << damaged; }
    std::vector<Sid> holders;
    EXPECT_EQ(LsaEnumerateAccountsWithUserRight(policy_, SE_DEBUG_NAME, &holders), STATUS_INTERNAL_DB_CORRUPTION);
    EXPECT_EQ(LsaAddAccountRights(policy_, SidOfHostUser(65534), {SE_DEBUG_NAME}), STATUS_INTERNAL_DB_CORRUPTION);
    std::ifstream in(file, std::ios::binary);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, damaged);
  }
}

// The primary-domain query answers the workgroup for a workgroup computer and the domain, with
// the controller's SID, for a domain's controller.
TEST_F(LsaTest, PrimaryDomainIsTheWorkgroupOrTheControllersDomain) {
  MakeSecondMachine("DC1", "Contoso");
  MakeSecondMachine("MEMBER");
  struct Row {
    const char* server;
    const char* primary;
    const char* dns;
    bool hasSid;
  } const rows[] = {
      {"", "WORKGROUP", "", false},
      {"\\\\MEMBER", "WORKGROUP", "", false},
      {"\\\\DC1", "CONTOSO", "contoso", true},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.server);
    LSA_HANDLE policy = nullptr;
    ASSERT_EQ(LsaOpenPolicy(row.server, POLICY_VIEW_LOCAL_INFORMATION, &policy), STATUS_SUCCESS);
    void* buffer = nullptr;
    ASSERT_EQ(LsaQueryInformationPolicy(policy, PolicyPrimaryDomainInformation, &buffer), STATUS_SUCCESS);
    auto* primary = static_cast<POLICY_PRIMARY_DOMAIN_INFO*>(buffer);
    EXPECT_EQ(primary->Name, row.primary);
    EXPECT_EQ(primary->Sid.has_value(), row.hasSid);
    EXPECT_EQ(LsaFreeMemory(buffer), STATUS_SUCCESS);
    EXPECT_EQ(LsaFreeMemory(buffer), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(LsaQueryInformationPolicy(policy, PolicyDnsDomainInformation, &buffer), STATUS_SUCCESS);
    auto* dns = static_cast<POLICY_DNS_DOMAIN_INFO*>(buffer);
    EXPECT_EQ(dns->Name, row.primary);
    EXPECT_EQ(dns->DnsDomainName, row.dns);
    LsaFreeMemory(buffer);
    ASSERT_EQ(LsaQueryInformationPolicy(policy, PolicyAccountDomainInformation, &buffer), STATUS_SUCCESS);
    Sid admin;
    std::string domain;
    SID_NAME_USE use{};
    ASSERT_TRUE(LookupAccountName(row.server, "Administrator", &admin, &domain, &use));
    admin.SubAuthority.pop_back();
    EXPECT_EQ(static_cast<POLICY_ACCOUNT_DOMAIN_INFO*>(buffer)->DomainSid, admin);
    LsaFreeMemory(buffer);
    EXPECT_EQ(LsaQueryInformationPolicy(policy, static_cast<POLICY_INFORMATION_CLASS>(1), &buffer),
              STATUS_INVALID_PARAMETER);
    LsaClose(policy);
  }
  LSA_HANDLE lookupOnly = nullptr;
  ASSERT_EQ(LsaOpenPolicy("", POLICY_LOOKUP_NAMES, &lookupOnly), STATUS_SUCCESS);
  void* buffer = nullptr;
  EXPECT_EQ(LsaQueryInformationPolicy(lookupOnly, PolicyPrimaryDomainInformation, &buffer), STATUS_ACCESS_DENIED);
  LsaClose(lookupOnly);
  // Rights are kept per computer: a grant on one is not held on the other.
  Open();
  LSA_HANDLE other = nullptr;
  ASSERT_EQ(LsaOpenPolicy("\\\\MEMBER", POLICY_ALL_ACCESS, &other), STATUS_SUCCESS);
  ASSERT_EQ(LsaAddAccountRights(other, SidOfHostUser(65534), {SE_DEBUG_NAME}), STATUS_SUCCESS);
  std::vector<std::string> rights;
  EXPECT_EQ(LsaEnumerateAccountRights(other, SidOfHostUser(65534), &rights), STATUS_SUCCESS);
  RightsOf(SidOfHostUser(65534), STATUS_OBJECT_NAME_NOT_FOUND);
  LsaClose(other);
}

}  // namespace
}  // namespace win
