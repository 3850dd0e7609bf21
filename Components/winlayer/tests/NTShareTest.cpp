// TNTShare over the machine's server and workstation: one share's values and access list, the
// machine's shares, sessions, open files and the workstation's connections.
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Components/winlayer/LanManApi.h"
#include "Components/winlayer/ModuleExports.h"
#include "Components/winlayer/NTShare.h"
#include "Components/winlayer/PackageInit.h"
#include "Components/winlayer/tests/WinlayerTestSupport.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/mpr/Mpr.h"
#include "Platform/netapi/NetApi.h"
#include "Platform/security/SecurityDescriptor.h"
#include "tools/testsupport/TestSupport.h"

namespace winlayer {
namespace {

using test::Raised;

TEST(NTShareConversions, ShareTypesAccessAndSessionFlags) {
  struct TypeRow {
    win::DWORD value;
    TShareType type;
  };
  for (TypeRow r : {TypeRow{0, stDisk}, TypeRow{1, stPrint}, TypeRow{2, stDevice}, TypeRow{3, stIPC},
                    TypeRow{0x80000000u, stSpecial}, TypeRow{0x80000003u, stUnknown}, TypeRow{4, stUnknown},
                    TypeRow{0x40000000u, stUnknown}})
    EXPECT_EQ(DWORDToShareType(r.value), r.type) << r.value;
  struct BackRow {
    TShareType type;
    win::DWORD value;
    const char* text;
  };
  for (BackRow r : {BackRow{stUnknown, 0, ""}, BackRow{stDisk, 0, "stDisk"}, BackRow{stPrint, 1, "stPrint"},
                    BackRow{stDevice, 2, "stDevice"}, BackRow{stIPC, 3, "stIPC"}, BackRow{stSpecial, 0x80000000u, ""}}) {
    EXPECT_EQ(ShareTypeToDWORD(r.type), r.value) << r.type;
    EXPECT_EQ(ShareTypeToStr(r.type), r.text) << r.type;
  }
  struct TextRow {
    const char* text;
    TShareType type;
  };
  for (TextRow r : {TextRow{" stdisk ", stDisk}, TextRow{"STIPC", stIPC}, TextRow{"stPrint", stPrint},
                    TextRow{"stSpecial", stUnknown}, TextRow{"", stUnknown}, TextRow{"st Disk", stUnknown}})
    EXPECT_EQ(StringToShareType(r.text), r.type) << r.text;
  EXPECT_EQ(AccessTypesToStr((1u << actRead) | (1u << actGroup)), "actRead,actGroup");
  EXPECT_EQ(AccessTypesToStr(0), "");
  EXPECT_EQ(AccessTypesToStr(0x1FF),
            "actRead,actWrite,actCreate,actExec,actDelete,actAtrib,actPerm,actFindFirst,actGroup");
  EXPECT_EQ(PermissionsToAccessTypes(0x8001), (1u << actRead) | (1u << actGroup));
  EXPECT_EQ(PermissionsToAccessTypes(0x7F00), 0u) << "other bits are dropped";
  EXPECT_EQ(PermissionsToAccessTypes(0x80), 1u << actFindFirst);
  struct FlagRow {
    win::DWORD flags;
    TSessionFlag flag;
    const char* text;
  };
  for (FlagRow r : {FlagRow{0, sessNone, "sessNone"}, FlagRow{1, sessGuest, "sessGuest"},
                    FlagRow{2, sessNoEncryption, "sessNoEncryption"}, FlagRow{3, sessUnknown, "sessUnknown"}}) {
    EXPECT_EQ(UserFlagsToSessionFlag(r.flags), r.flag) << r.flags;
    EXPECT_EQ(SessionFlagToStr(r.flag), r.text) << r.flags;
  }
}

// Counts the LAN Manager calls the component makes, passing each to the machine.
struct Counts {
  static inline int getInfo = 0, setInfo = 0, shareEnum = 0, sessionEnum = 0;
  static win::NET_API_STATUS GetInfo(std::string_view s, std::string_view n, win::DWORD l, win::LPBYTE* b) {
    ++getInfo;
    return win::NetShareGetInfo(s, n, l, b);
  }
  static win::NET_API_STATUS SetInfo(std::string_view s, std::string_view n, win::DWORD l, const win::BYTE* b,
                                     win::DWORD* p) {
    ++setInfo;
    return win::NetShareSetInfo(s, n, l, b, p);
  }
  static win::NET_API_STATUS Enum(std::string_view s, win::DWORD l, win::LPBYTE* b, win::DWORD p, win::DWORD* r,
                                  win::DWORD* t, win::DWORD* h) {
    ++shareEnum;
    return win::NetShareEnum(s, l, b, p, r, t, h);
  }
  static win::NET_API_STATUS Sessions(std::string_view s, std::string_view c, std::string_view u, win::DWORD l,
                                      win::LPBYTE* b, win::DWORD p, win::DWORD* r, win::DWORD* t, win::DWORD* h) {
    ++sessionEnum;
    return win::NetSessionEnum(s, c, u, l, b, p, r, t, h);
  }
};

class NTShareTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    Counts::getInfo = Counts::setInfo = Counts::shareEnum = Counts::sessionEnum = 0;
    using namespace lmapi;
    modules::SetExportOverride("netapi32.dll", "NetShareGetInfo",
                               modules::ToProc(static_cast<PNetGetInfo>(&Counts::GetInfo)));
    modules::SetExportOverride("netapi32.dll", "NetShareSetInfo",
                               modules::ToProc(static_cast<PNetShareSetInfo>(&Counts::SetInfo)));
    modules::SetExportOverride("netapi32.dll", "NetShareEnum", modules::ToProc(static_cast<PNetEnum>(&Counts::Enum)));
    modules::SetExportOverride("netapi32.dll", "NetSessionEnum",
                               modules::ToProc(static_cast<PNetSessionEnum>(&Counts::Sessions)));
    package_ = std::make_unique<PackageScope>();
  }
  void TearDown() override {
    package_.reset();
    modules::ClearExportOverrides();
    win::NetServerClearForTest();
    win::WNetClearSessionForTest();
    MachineTest::TearDown();
  }
  static std::string Sddl(const std::string& share) {
    win::LPBYTE buf = nullptr;
    EXPECT_EQ(win::NetShareGetInfo("", share, 502, &buf), 0u);
    const auto& sd = reinterpret_cast<win::SHARE_INFO_502*>(buf)->shi502_security_descriptor;
    std::string text;
    if (!sd.empty()) {
      EXPECT_TRUE(win::ConvertSecurityDescriptorToStringSecurityDescriptor(sd, win::SDDL_REVISION_1, 0x7, &text));
    }
    win::NetApiBufferFree(buf);
    return text;
  }
  std::unique_ptr<PackageScope> package_;
};

TEST_F(NTShareTest, WithoutAShareNameValuesAreEmptyAndNothingIsAsked) {
  TNTShare share;
  EXPECT_EQ(share.ShareType(), stUnknown);
  EXPECT_EQ(share.ShareComment(), "");
  EXPECT_EQ(share.Path(), "");
  EXPECT_EQ(share.MaxUsers(), 0);
  EXPECT_EQ(share.CurrentUsers(), 0);
  EXPECT_EQ(Counts::getInfo, 0);

  share.SetShareName("C$");
  EXPECT_EQ(share.ShareType(), stSpecial);
  EXPECT_EQ(share.Path(), "C:\\");
  EXPECT_EQ(share.MaxUsers(), -1) << "no limit";
  share.SetMachineName("\\\\localhost");
  EXPECT_EQ(share.ShareName(), "") << "another machine forgets the share";
  EXPECT_EQ(share.ObjectName(), "");
}

TEST_F(NTShareTest, ValuesWriteThroughAndLongNamesAreRefused) {
  ASSERT_TRUE(win::CreateDirectory("C:\\Data"));
  TNTShare share;
  share.Resources()->Add("Data", "C:\\Data", stDisk);
  share.SetShareName("Data");
  share.SetShareComment("team files");
  share.SetMaxUsers(10);
  EXPECT_EQ(share.ShareComment(), "team files");
  EXPECT_EQ(share.MaxUsers(), 10);
  TShareType type = stUnknown;
  EXPECT_TRUE(share.IfDeviceShared("C:", type));
  EXPECT_EQ(type, stSpecial) << "C$ comes first";
  EXPECT_FALSE(share.IfDeviceShared("Q:", type));

  std::string longName(256, 'n');
  EXPECT_EQ(Raised([&] { share.SetShareName(longName); }).ErrorCode, win::ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(share.ShareName(), "Data") << "never cut to another name";
  EXPECT_EQ(Raised([&] { share.Connections()->Add("", "\\\\localhost\\" + longName, stDisk); }).ErrorCode,
            win::ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(Raised([&] { share.ChangeShareComment("", longName, "x"); }).ErrorCode, win::ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(Raised([&] { share.Resources()->Add("Twice", "C:\\Nowhere", stDisk); }).ErrorCode,
            win::NERR_UnknownDevDir);
}

// The share list is read again in a doubled buffer until it fits, and holds each share once.
TEST_F(NTShareTest, FortySharesAreListedOnceEach) {
  ASSERT_TRUE(win::CreateDirectory("C:\\Data"));
  TNTShare share;
  for (int i = 0; i < 37; ++i) share.Resources()->Add("Share" + std::to_string(i), "C:\\Data", stDisk);
  Counts::shareEnum = 0;
  TResourceList* list = share.Resources();
  ASSERT_EQ(list->Count(), 40);
  EXPECT_GT(Counts::shareEnum, 1) << "512 bytes hold no forty shares";
  std::set<std::string> names;
  for (int i = 0; i < list->Count(); ++i) names.insert(list->Items(i)->ShareName);
  EXPECT_EQ(names.size(), 40u);
  EXPECT_EQ(list->Items(0)->ShareName, "ADMIN$");
  EXPECT_EQ(list->Items(0)->Path, "C:\\Windows");
  share.Name = "Share1";
  EXPECT_EQ(list->Items(39)->GetNamePath(), "Share1.Resources[39]");
  list->Items(5)->SetShareComment("changed through the list");
  share.SetShareName(list->Items(5)->ShareName);
  EXPECT_EQ(share.ShareComment(), "changed through the list");
  list->Delete(5);
  EXPECT_EQ(share.Resources()->Count(), 39);
}

// Reading a share's access list writes nothing; the Everyone entry a share without a descriptor
// implies is written with the first edit, and a new owner keeps the access list.
TEST_F(NTShareTest, ReadingTheAccessListWritesNothingAndANewOwnerKeepsIt) {
  TNTShare share;
  share.SetShareName("C$");
  TAccessControlList* list = share.GetAccessList();
  ASSERT_EQ(list->Count(), 1);
  EXPECT_EQ(list->Items(0)->Mask(), 0x1F01FFu);
  EXPECT_EQ(Counts::setInfo, 0);
  EXPECT_EQ(Sddl("C$"), "") << "still without a descriptor";

  list->Add("S-1-5-32-545", 0x1200A9, actAccessAllowed, 0);
  EXPECT_EQ(Counts::setInfo, 1);
  EXPECT_EQ(Sddl("C$"), "D:(A;;FA;;;WD)(A;;0x1200a9;;;BU)");

  share.SetObjectOwner("S-1-5-32-544");
  EXPECT_EQ(Sddl("C$"), "O:BAD:(A;;FA;;;WD)(A;;0x1200a9;;;BU)");
  EXPECT_EQ(share.GetAccessList()->Count(), 2);
}

TEST_F(NTShareTest, SessionsAreListedOnceAndOpenFilesUnderThePath) {
  win::NetServerAddSessionForTest({"PC1", "alice", 3600, 60, 0});
  win::NetServerAddSessionForTest({"PC2", "bob", 60, 0, win::SESS_GUEST});
  win::NetServerAddSessionForTest({"PC3", "carol", 86400, 0, 3});
  win::NetServerAddOpenFileForTest("PC1", "alice", "C:\\Windows\\notes.txt", 0x8003, 1);
  win::NetServerAddOpenFileForTest("PC2", "bob", "C:\\Other\\x.txt", 1, 0);
  TNTShare share;
  share.Name = "Share1";
  TSessionList* sessions = share.Sessions();
  ASSERT_EQ(sessions->Count(), 3);
  EXPECT_EQ(Counts::sessionEnum, 1) << "a whole answer is not asked for again";
  EXPECT_EQ(sessions->Items(0)->ClientName, "PC1");
  EXPECT_DOUBLE_EQ(sessions->Items(0)->SessionTime, 3600 / 86400.0);
  EXPECT_EQ(sessions->Items(0)->OpenResourses, 1);
  EXPECT_EQ(sessions->Items(1)->UserFlags, sessGuest);
  EXPECT_EQ(sessions->Items(2)->UserFlags, sessUnknown);
  EXPECT_EQ(sessions->Items(2)->GetNamePath(), "Share1.Sessions[2]");

  share.SetShareName("ADMIN$");
  TUsageList* usages = share.Usages();
  ASSERT_EQ(usages->Count(), 1);
  EXPECT_EQ(usages->Items(0)->Permissions, (1u << actRead) | (1u << actWrite) | (1u << actGroup));
  EXPECT_EQ(usages->Items(0)->UserName, "alice");
  usages->Delete(0);
  EXPECT_EQ(share.Usages()->Count(), 0);
  sessions->Delete(0);
  EXPECT_EQ(share.Sessions()->Count(), 2);
}

TEST_F(NTShareTest, ConnectionsAreAddedListedAndCancelledByTheirName) {
  TNTShare share;
  share.Connections()->Add("X:", "\\\\localhost\\C$", stDisk);
  share.Connections()->AddEx("", "\\\\localhost\\IPC$", stUnknown, "alice", "pw");
  TConnectionList* list = share.Connections();
  ASSERT_EQ(list->Count(), 2);
  EXPECT_EQ(list->Items(0)->RemoteName, "\\\\localhost\\IPC$");
  EXPECT_EQ(list->Items(0)->UserName, "alice");
  EXPECT_EQ(list->Items(1)->LocalName, "X:");
  EXPECT_EQ(list->Items(1)->ConnectionType, stDisk);
  EXPECT_EQ(list->Items(1)->Provider, win::kWindowsNetworkProvider);
  list->Delete(0);  // no local name: cancelled by its remote name
  ASSERT_EQ(share.Connections()->Count(), 1);
  EXPECT_EQ(Raised([&] { share.Connections()->Add("Y:", "\\\\NOSUCH\\C$", stDisk); }).ErrorCode,
            win::ERROR_BAD_NETPATH);
}

// A standard user reads what it may and is refused changes with 5.
TEST_F(NTShareTest, StandardUserGetsFiveOnShareChanges) {
  if (zelvo::test::ChildRole() == "standard-user") {
    ASSERT_EQ(setresgid(65534, 65534, 65534), 0);
    ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
    TNTShare share;
    TResourceList* list = share.Resources();
    ASSERT_EQ(list->Count(), 3) << "names and types, from the open level";
    EXPECT_EQ(list->Items(1)->ShareType, stSpecial);
    EXPECT_EQ(list->Items(1)->Path, "");
    share.SetShareName("C$");
    EXPECT_EQ(share.ShareType(), stSpecial);
    EXPECT_EQ(Raised([&] { share.SetShareComment("mine"); }).ErrorCode, win::ERROR_ACCESS_DENIED);
    EXPECT_EQ(Raised([&] { share.SetMaxUsers(1); }).ErrorCode, win::ERROR_ACCESS_DENIED);
    EXPECT_EQ(Raised([&] { share.Resources()->Add("Mine", "C:\\Users", stDisk); }).ErrorCode,
              win::ERROR_ACCESS_DENIED);
    EXPECT_EQ(Raised([&] { share.Resources()->Delete(0); }).ErrorCode, win::ERROR_ACCESS_DENIED);
    EXPECT_EQ(Raised([&] { share.GetAccessList(); }).ErrorCode, win::ERROR_ACCESS_DENIED);
    EXPECT_EQ(share.Sessions()->Count(), 0) << "level 10 after 502 is refused";
    return;
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a standard-user child";
  EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "standard-user"), 0);
  EXPECT_EQ(Sddl("C$"), "");
}

}  // namespace
}  // namespace winlayer
