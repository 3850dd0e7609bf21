// The server information component on the machine: lazy reads and their failures, writes that
// go straight through, the audit policy's writes, the time of day and shutdown requests.
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Components/winlayer/LanManApi.h"
#include "Components/winlayer/NTServerInfo.h"
#include "Components/winlayer/tests/WinlayerTestSupport.h"
#include "Platform/core/WinError.h"
#include "Platform/netapi/NetApi.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/security/Lsa.h"
#include "tools/testsupport/TestSupport.h"

using namespace winlayer;
using winlayer::test::Raised;

namespace {

constexpr unsigned kStandardUid = 65534;  // nobody

// Calls the component makes, counted, answering as the machine does unless told otherwise.
struct Calls {
  static inline int serverGetInfo = 0, diskEnum = 0, auditWrites = 0, failAuditWrite = 0;
  static inline win::DWORD versionMajor = 0;  // when set, level 101 reports this major version
  static inline std::vector<std::vector<win::DWORD>> written;

  static win::NET_API_STATUS ServerGetInfo(std::string_view server, win::DWORD level, win::LPBYTE* buf) {
    ++serverGetInfo;
    win::NET_API_STATUS status = win::NetServerGetInfo(server, level, buf);
    if (status == 0 && level == 101 && versionMajor)
      reinterpret_cast<win::SERVER_INFO_101*>(*buf)->sv101_version_major = versionMajor;
    return status;
  }
  static win::NET_API_STATUS DiskEnum(std::string_view server, win::DWORD level, win::LPBYTE* buf, win::DWORD pref,
                                      win::DWORD* read, win::DWORD* total, win::DWORD* resume) {
    ++diskEnum;
    return win::NetServerDiskEnum(server, level, buf, pref, read, total, resume);
  }
  static win::NTSTATUS SetPolicy(win::LSA_HANDLE policy, win::POLICY_INFORMATION_CLASS cls, const void* buffer) {
    ++auditWrites;
    if (auditWrites == failAuditWrite) return win::STATUS_ACCESS_DENIED;
    written.push_back(static_cast<const win::POLICY_AUDIT_EVENTS_INFO*>(buffer)->EventAuditingOptions);
    return win::LsaSetInformationPolicy(policy, cls, buffer);
  }
};

// A component as it is while a form designer shows it.
struct DesignedServerInfo : TNTServerInfo {
  DesignedServerInfo() { SetDesigning(true); }
};

class NTServerInfoTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    Calls::serverGetInfo = Calls::diskEnum = Calls::auditWrites = Calls::failAuditWrite = 0;
    Calls::versionMajor = 0;
    Calls::written.clear();
    modules::SetExportOverride("netapi32.dll", "NetServerGetInfo", modules::ToProc(&Calls::ServerGetInfo));
    modules::SetExportOverride("netapi32.dll", "NetServerDiskEnum", modules::ToProc(&Calls::DiskEnum));
    modules::SetExportOverride("advapi32.dll", "LsaSetInformationPolicy", modules::ToProc(&Calls::SetPolicy));
    package_ = std::make_unique<PackageScope>();
  }
  void TearDown() override {
    package_.reset();
    modules::ClearExportOverrides();
    win::SetTimeOfDayForTest(std::nullopt, std::nullopt);
    win::ClearShutdownsForTest();
    MachineTest::TearDown();
  }
  std::unique_ptr<PackageScope> package_;
};

TEST_F(NTServerInfoTest, ConstantsAndTheirNames) {
  EXPECT_EQ(ServerTypeToString(0x8000), "SV_TYPE_SERVER_NT");
  EXPECT_EQ(ServerTypeToString(3), "Unknown");
  EXPECT_EQ(ServerTypeToString(0x4000000), "Unknown") << "bit 26 has no name";
  EXPECT_EQ(ServerTypeToString(0xFFFFFFFFu), "SV_TYPE_ALL");
  EXPECT_EQ(ServerTypeToString(0x80000000u), "SV_TYPE_DOMAIN_ENUM");
  EXPECT_EQ(StringToServerType("SV_TYPE_XENIX_SERVER"), 0x800u);
  EXPECT_EQ(StringToServerType("SV_TYPE_SERVER_UNIX"), 0x800u);
  EXPECT_EQ(StringToServerType("sv_type_nt"), 0u) << "names compare exactly";
  EXPECT_EQ(AuditOptionToString(3), "3");
  EXPECT_EQ(AuditOptionToString(4), "POLICY_AUDIT_EVENT_NONE");
  EXPECT_EQ(PlatformIDToString(500), "PLATFORM_ID_NT");
  EXPECT_EQ(PlatformIDToString(501), "Unknown");
  EXPECT_EQ(StringToPlatformID("PLATFORM_ID_VMS"), 700u);
  EXPECT_EQ(ServerRoleToString(3), "UAS_ROLE_PRIMARY");
  EXPECT_EQ(ServerRoleToString(9), "9");
  EXPECT_EQ(StringToServerRole("UAS_ROLE_MEMBER"), 1u);
  EXPECT_EQ(StringToServerRole("nothing"), 0u);
}

TEST_F(NTServerInfoTest, TheLocalMachineIsReadLazilyAndWrittenStraightThrough) {
  TNTServerInfo info;
  EXPECT_EQ(info.PlatformID(), 500);
  EXPECT_EQ(ServerTypeToString(info.ServerType() & win::SV_TYPE_WORKSTATION), "SV_TYPE_WORKSTATION");
  EXPECT_EQ(info.Comment(), "");
  EXPECT_EQ(info.VersionMinor(), win::machine::GetWindowsVersion() == win::machine::WindowsVersion::Vista ? 0 : 1);
  int const afterReads = Calls::serverGetInfo;
  EXPECT_EQ(afterReads, 1) << "one fetch serves every level-101 value";

  info.SetComment("Front desk");
  info.SetDisconnectTime(45);
  info.SetHidden(true);
  EXPECT_EQ(info.Comment(), "Front desk");
  TNTServerInfo fresh;
  EXPECT_EQ(fresh.Comment(), "Front desk");
  EXPECT_EQ(fresh.DisconnectTime(), 45);
  EXPECT_TRUE(fresh.Hidden());
  EXPECT_EQ(fresh.AnnounceInterval(), 240u) << "the other fields stay";

  // Names over 255 characters are refused before anything is asked.
  int const before = Calls::serverGetInfo;
  EXPECT_EQ(Raised([&] { info.SetComment(std::string(256, 'x')); }).ErrorCode, win::ERROR_INVALID_PARAMETER);
  TNTServerInfo longName;
  longName.SetMachineName("\\\\" + std::string(254, 'M'));
  EXPECT_EQ(Raised([&] { longName.Comment(); }).ErrorCode, win::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Calls::serverGetInfo, before);
}

TEST_F(NTServerInfoTest, AnUnreachableMachineRaisesEachTimeAtRunTimeAndOnceWhileDesigning) {
  TNTServerInfo info;
  info.SetMachineName("\\\\NOWHERE");
  for (int attempt = 0; attempt < 2; ++attempt)
    EXPECT_EQ(Raised([&] { info.Comment(); }).ErrorCode, win::ERROR_BAD_NETPATH) << attempt;
  EXPECT_EQ(Calls::serverGetInfo, 2) << "a second read tries again";

  DesignedServerInfo designed;
  designed.SetMachineName("\\\\NOWHERE");
  int const before = Calls::serverGetInfo;
  EXPECT_EQ(designed.Comment(), "");
  EXPECT_EQ(designed.PlatformID(), 0);
  EXPECT_EQ(Calls::serverGetInfo, before + 1) << "asked once";
  designed.SetMachineName("");
  EXPECT_EQ(designed.PlatformID(), 500) << "a new machine is asked again";
}

TEST_F(NTServerInfoTest, VersionMajorKeepsTheLowFourBitsAndDisksAreListedOnce) {
  Calls::versionMajor = 0x15;
  TNTServerInfo info;
  EXPECT_EQ(info.VersionMajor(), 5);
  std::vector<std::string> const disks = info.Disks();
  EXPECT_EQ(disks.front(), "C:");
  EXPECT_EQ(disks.back(), "Z:");
  info.Disks();
  EXPECT_EQ(Calls::diskEnum, 1);
}

TEST_F(NTServerInfoTest, AccountPolicyWritesKeepTheOtherValuesOfTheirLevel) {
  TNTServerInfo info;
  TUserModals& m = info.UserModals();
  m.SetLockoutDuration(1800);
  m.SetLockoutObservation(600);
  m.SetLockoutThreshold(5);
  m.SetMinPasswordLen(7);
  TNTServerInfo fresh;
  EXPECT_EQ(fresh.UserModals().LockoutDuration(), 1800);
  EXPECT_EQ(fresh.UserModals().LockoutObservation(), 600u);
  EXPECT_EQ(fresh.UserModals().LockoutThreshold(), 5u);
  EXPECT_EQ(fresh.UserModals().MinPasswordLen(), 7u);
  EXPECT_EQ(fresh.UserModals().MaxPasswordAge(), 42 * 86400) << "Windows' default";
  EXPECT_EQ(fresh.UserModals().Role(), win::UAS_ROLE_STANDALONE);
  EXPECT_EQ(fresh.UserModals().SAM_DomainSID_Str(), win::machine::MachineSid());
  ASSERT_NE(fresh.UserModals().SAM_DomainSID(), nullptr);
  // The account domain is the computer's own: a malformed SID is refused before any write,
  // a well-formed one by the machine.
  EXPECT_NE(Raised([&] { m.ChangeSAM_Domain("OTHER", "S-1-bogus"); }).ErrorCode, 0u);
  EXPECT_EQ(Raised([&] { m.ChangeSAM_Domain("OTHER", "S-1-5-21-1-2-3"); }).ErrorCode, win::ERROR_NOT_SUPPORTED);
  EXPECT_EQ(Raised([&] { m.SetMinPasswordLen(15); }).ErrorCode, win::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(m.MinPasswordLen(), 7u) << "the cache follows only a successful write";
}

// Setting one category clears it first and then sets it: two writes. A failed second write puts
// back what the category had and raises.
TEST_F(NTServerInfoTest, OneAuditCategoryIsWrittenTwiceAndUndoneWhenTheSecondWriteFails) {
  TNTServerInfo info;
  TAuditCategory& audit = info.AuditCategory();
  audit.SetLogon(win::POLICY_AUDIT_EVENT_SUCCESS | win::POLICY_AUDIT_EVENT_FAILURE);
  Calls::written.clear();
  audit.SetLogon(win::POLICY_AUDIT_EVENT_SUCCESS);
  ASSERT_EQ(Calls::written.size(), 2u);
  EXPECT_EQ(Calls::written[0][win::AuditCategoryLogon], win::POLICY_AUDIT_EVENT_NONE);
  EXPECT_EQ(Calls::written[1][win::AuditCategoryLogon], win::POLICY_AUDIT_EVENT_SUCCESS);
  EXPECT_EQ(TNTServerInfo().AuditCategory().Logon(), win::POLICY_AUDIT_EVENT_SUCCESS);

  // The second write of the next change fails.
  Calls::failAuditWrite = Calls::auditWrites + 2;
  EXPECT_EQ(Raised([&] { audit.SetLogon(win::POLICY_AUDIT_EVENT_FAILURE); }).ErrorCode, win::STATUS_ACCESS_DENIED);
  EXPECT_EQ(TNTServerInfo().AuditCategory().Logon(), win::POLICY_AUDIT_EVENT_SUCCESS) << "undone";
  EXPECT_EQ(audit.Logon(), win::POLICY_AUDIT_EVENT_SUCCESS);

  // The first write fails: nothing changed, the failure raised.
  Calls::failAuditWrite = Calls::auditWrites + 1;
  EXPECT_EQ(Raised([&] { audit.SetLogon(win::POLICY_AUDIT_EVENT_FAILURE); }).ErrorCode, win::STATUS_ACCESS_DENIED);
  EXPECT_EQ(TNTServerInfo().AuditCategory().Logon(), win::POLICY_AUDIT_EVENT_SUCCESS);
}

TEST_F(NTServerInfoTest, ChangesWithinAnUpdateAreOneWriteAtItsEnd) {
  TNTServerInfo info;
  TAuditCategory& audit = info.AuditCategory();
  audit.SetSystem(win::POLICY_AUDIT_EVENT_SUCCESS | win::POLICY_AUDIT_EVENT_FAILURE);
  Calls::written.clear();
  audit.BeginUpdate();
  audit.BeginUpdate();
  audit.SetObjectAccess(win::POLICY_AUDIT_EVENT_FAILURE);
  audit.SetPrivilegeUse(win::POLICY_AUDIT_EVENT_SUCCESS);
  audit.SetSystem(win::POLICY_AUDIT_EVENT_FAILURE);
  EXPECT_EQ(audit.EndUpdate(), 1);
  EXPECT_TRUE(Calls::written.empty());
  EXPECT_EQ(audit.EndUpdate(), 0);
  EXPECT_EQ(Calls::written.size(), 1u);
  EXPECT_EQ(audit.EndUpdate(), 0) << "never below 0";
  TNTServerInfo fresh;
  EXPECT_EQ(fresh.AuditCategory().ObjectAccess(), win::POLICY_AUDIT_EVENT_FAILURE);
  EXPECT_EQ(fresh.AuditCategory().PrivilegeUse(), win::POLICY_AUDIT_EVENT_SUCCESS);
  EXPECT_EQ(fresh.AuditCategory().System(), win::POLICY_AUDIT_EVENT_FAILURE) << "a removed bit is removed";

  info.SetAuditEnabled(!fresh.AuditEnabled());
  EXPECT_EQ(TNTServerInfo().AuditEnabled(), !fresh.AuditEnabled());
}

// The local time is the UTC time moved by the zone's full minutes, crossing midnight.
TEST_F(NTServerInfoTest, TheTimeOfDayMovesByTheWholeZone) {
  struct Row {
    win::LONG zone;
    int day, hour, minute;
  };
  // 2024-02-29 23:30:00 UTC.
  constexpr std::int64_t kUtc = 1709249400;
  const Row rows[] = {{-120, 1, 1, 30}, {-330, 1, 5, 0}, {0, 0, 23, 30}, {60, 0, 22, 30}, {1440, -1, 23, 30}};
  for (const Row& row : rows) {
    win::SetTimeOfDayForTest(kUtc, row.zone);
    TNTServerInfo info;
    TTimeOfDayInfo& tod = info.TimeOfDayInfo();
    EXPECT_EQ(tod.Hours(), 23u);
    EXPECT_EQ(tod.TimeZone(), row.zone);
    double const utcDays = 45351.0 + 23.5 / 24.0;  // 29 February 2024, 23:30
    double const expected = std::floor(utcDays) + row.day + (row.hour * 60 + row.minute) / 1440.0;
    EXPECT_NEAR(tod.DateTime(), expected, 1e-9) << row.zone;
  }
  EXPECT_EQ(TTimeOfDayInfo::CheckHours(-2), 22);
  EXPECT_EQ(TTimeOfDayInfo::CheckHours(5), 5);
}

TEST_F(NTServerInfoTest, ShutdownUsesTheReasonOnlyWhereTheSystemTakesOne) {
  TNTServerInfo info;
  info.ShutdownOptions().Message = "maintenance";
  info.ShutdownOptions().TimeOut = 60;
  info.ShutdownOptions().Reason = 0x80020003;
  // Vista: the call without a reason.
  winlayer::test::SetNtVersion("6.0");
  package_.reset();
  package_ = std::make_unique<PackageScope>();
  info.Shutdown();
  info.AbortShutdown();
  EXPECT_EQ(Raised([&] { info.AbortShutdown(); }).ErrorCode, win::ERROR_NO_SHUTDOWN_IN_PROGRESS);
  // XP: the reason goes with the request.
  winlayer::test::SetNtVersion("5.1");
  package_.reset();
  package_ = std::make_unique<PackageScope>();
  info.Shutdown();
  EXPECT_EQ(Raised([&] { info.Shutdown(); }).ErrorCode, win::ERROR_SHUTDOWN_IN_PROGRESS);
  auto recorded = win::RecordedShutdowns();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].reason, 0u);
  EXPECT_EQ(recorded[1].reason, 0x80020003u);
  EXPECT_EQ(recorded[1].message, "maintenance");
}

// A standard user holds no right to shut another computer down: the request is refused.
TEST_F(NTServerInfoTest, AShutdownWithoutThePrivilegeIsRefused) {
  if (zelvo::test::ChildRole() == "standard-user") {
    ASSERT_EQ(setresgid(kStandardUid, kStandardUid, kStandardUid), 0);
    ASSERT_EQ(setresuid(kStandardUid, kStandardUid, kStandardUid), 0);
    TNTServerInfo info;
    info.SetMachineName("\\\\SERVER2");
    EXPECT_EQ(Raised([&] { info.Shutdown(); }).ErrorCode, win::ERROR_PRIVILEGE_NOT_HELD);
    EXPECT_EQ(Raised([&] { info.AbortShutdown(); }).ErrorCode, win::ERROR_PRIVILEGE_NOT_HELD);
    EXPECT_EQ(Raised([&] { info.SetComment("mine"); }).ErrorCode, win::ERROR_ACCESS_DENIED);
    return;
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a standard-user child";
  MakeSecondMachine("SERVER2");
  EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "standard-user"), 0);
  EXPECT_EQ(TNTServerInfo().Comment(), "");
}

TEST_F(NTServerInfoTest, JoiningAndLeavingADomain) {
  TNTServerInfo info;
  info.JoinDomain("contoso", "CONTOSO\\admin", "secret", win::NETSETUP_JOIN_DOMAIN | win::NETSETUP_ACCT_CREATE);
  EXPECT_EQ(win::machine::JoinedDomain(), "CONTOSO");
  EXPECT_EQ(Raised([&] { info.JoinDomain("fabrikam", "", "", win::NETSETUP_JOIN_DOMAIN); }).ErrorCode,
            win::NERR_SetupAlreadyJoined);
  info.UnjoinDomain("", "", 0);
  EXPECT_EQ(win::machine::JoinedDomain(), "");
}

}  // namespace
