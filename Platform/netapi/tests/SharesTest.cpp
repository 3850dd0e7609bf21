// The server of a workgroup computer: shares, sessions and open files, as Windows answers them.
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/netapi/NetApi.h"
#include "Platform/netapi/tests/Paging.h"
#include "Platform/security/ObjectSecurity.h"
#include "Platform/security/bytes/DescriptorBytes.h"
#include "Platform/security/SecurityDescriptor.h"
#include "tools/testsupport/TestSupport.h"

namespace win {
namespace {

class SharesTest : public zelvo::test::MachineTest {
 protected:
  void TearDown() override {
    NetServerClearForTest();
    MachineTest::TearDown();
  }
  static std::string Sddl(const std::vector<BYTE>& sd) {
    std::string text;
    EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptor(
        sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
        &text));
    return text;
  }
  static NET_API_STATUS Add(const std::string& name, const std::string& path, std::vector<BYTE> sd = {},
                            DWORD* parm = nullptr) {
    SHARE_INFO_502 info;
    info.shi502_netname = name;
    info.shi502_path = path;
    info.shi502_remark = "made by a test";
    info.shi502_security_descriptor = std::move(sd);
    return NetShareAdd("", 502, reinterpret_cast<const BYTE*>(&info), parm);
  }
  static SHARE_INFO_502 Get502(const std::string& name) {
    LPBYTE buf = nullptr;
    EXPECT_EQ(NetShareGetInfo("", name, 502, &buf), NERR_Success) << name;
    SHARE_INFO_502 out = buf ? *reinterpret_cast<SHARE_INFO_502*>(buf) : SHARE_INFO_502{};
    NetApiBufferFree(buf);
    return out;
  }
};

TEST_F(SharesTest, TheDefaultMachineHasTheAdministrativeShares) {
  std::vector<SHARE_INFO_1> shares;
  PageAll<SHARE_INFO_1>(
      [](LPBYTE* b, DWORD p, DWORD* r, DWORD* t, DWORD* h) { return NetShareEnum("", 1, b, p, r, t, h); },
      MAX_PREFERRED_LENGTH, &shares);
  std::vector<std::string> seen;
  for (const auto& s : shares) seen.push_back(s.shi1_netname + ":" + std::to_string(s.shi1_type));
  EXPECT_EQ(seen, (std::vector<std::string>{"ADMIN$:2147483648", "C$:2147483648", "IPC$:2147483651"}));
  SHARE_INFO_502 c = Get502("c$");
  EXPECT_EQ(c.shi502_path, "C:\\");
  EXPECT_EQ(c.shi502_max_uses, SHI_USES_UNLIMITED);
  EXPECT_TRUE(c.shi502_security_descriptor.empty()) << "the server guards its own shares";
  EXPECT_EQ(Get502("ADMIN$").shi502_path, "C:\\Windows");
  DWORD type = 0xDEADBEEF;
  EXPECT_EQ(NetShareCheck("", "C:", &type), NERR_Success);
  EXPECT_EQ(type, STYPE_SPECIAL);
  EXPECT_EQ(NetShareCheck("", "Q:\\", &type), NERR_DeviceNotShared);
  EXPECT_EQ(NetShareCheck("", "C:\\Windows", &type), NERR_DeviceNotShared) << "a folder is no device";
  LPBYTE buf = nullptr;
  EXPECT_EQ(NetShareGetInfo("", "nosuch", 1, &buf), NERR_NetNameNotFound);
  EXPECT_EQ(NetShareGetInfo("\\\\ELSEWHERE", "C$", 1, &buf), ERROR_BAD_NETPATH);
  EXPECT_EQ(buf, nullptr);
}

// Another computer of the network answers with its own shares; an unknown name is unreachable.
TEST_F(SharesTest, AComputerOfTheNetworkKeepsItsOwnShares) {
  MakeSecondMachine("SERVER2");
  SHARE_INFO_2 info;
  info.shi2_netname = "Remote";
  info.shi2_path = "C:\\Users";
  ASSERT_EQ(NetShareAdd("\\\\SERVER2", 2, reinterpret_cast<const BYTE*>(&info), nullptr), NERR_Success);
  LPBYTE buf = nullptr;
  EXPECT_EQ(NetShareGetInfo("SERVER2", "Remote", 1, &buf), NERR_Success);
  NetApiBufferFree(buf);
  EXPECT_EQ(NetShareGetInfo("", "Remote", 1, &buf), NERR_NetNameNotFound) << "not this computer's";
  // Its descriptor by name is kept there too.
  std::vector<BYTE> admins;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptor("D:(A;;FA;;;BA)", SDDL_REVISION_1, &admins));
  SecurityDescriptor sd;
  ASSERT_EQ(secbytes::ReadSelfRelative(admins, &sd), secbytes::Fault::None);
  ASSERT_EQ(SetNamedSecurityInfo("\\\\SERVER2\\Remote", SE_LMSHARE, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                 &*sd.Dacl, nullptr),
            ERROR_SUCCESS);
  std::vector<BYTE> got;
  ASSERT_EQ(GetNamedSecurityInfo("\\\\SERVER2\\Remote", SE_LMSHARE, DACL_SECURITY_INFORMATION, &got), ERROR_SUCCESS);
  EXPECT_EQ(Sddl(got), "D:(A;;FA;;;BA)");
  EXPECT_EQ(GetNamedSecurityInfo("Remote", SE_LMSHARE, DACL_SECURITY_INFORMATION, &got), NERR_NetNameNotFound);
  DWORD read = 0, total = 0;
  EXPECT_EQ(NetShareEnum("\\\\SERVER2", 0, &buf, MAX_PREFERRED_LENGTH, &read, &total, nullptr), NERR_Success);
  EXPECT_EQ(read, 4u);
  NetApiBufferFree(buf);
  EXPECT_EQ(NetShareEnum("\\\\NOSUCH", 0, &buf, MAX_PREFERRED_LENGTH, &read, &total, nullptr), ERROR_BAD_NETPATH);
  EXPECT_EQ(NetSessionEnum("\\\\NOSUCH", "", "", 10, &buf, MAX_PREFERRED_LENGTH, &read, &total, nullptr),
            ERROR_BAD_NETPATH);
}

// Forty shares come back once each at every level, however small the pages.
TEST_F(SharesTest, FortySharesAreEachListedOnceThroughPaging) {
  ASSERT_TRUE(CreateDirectory("C:\\Data"));
  for (int i = 0; i < 37; ++i) ASSERT_EQ(Add("Share" + std::to_string(i), "C:\\Data"), NERR_Success) << i;
  auto names = [](DWORD level, DWORD prefmaxlen) {
    std::multiset<std::string> out;
    auto call = [level](LPBYTE* b, DWORD p, DWORD* r, DWORD* t, DWORD* h) {
      return NetShareEnum("", level, b, p, r, t, h);
    };
    std::vector<NET_API_STATUS> statuses;
    switch (level) {
      case 0: {
        std::vector<SHARE_INFO_0> v;
        statuses = PageAll<SHARE_INFO_0>(call, prefmaxlen, &v);
        for (auto& s : v) out.insert(s.shi0_netname);
        break;
      }
      case 1: {
        std::vector<SHARE_INFO_1> v;
        statuses = PageAll<SHARE_INFO_1>(call, prefmaxlen, &v);
        for (auto& s : v) out.insert(s.shi1_netname);
        break;
      }
      case 2: {
        std::vector<SHARE_INFO_2> v;
        statuses = PageAll<SHARE_INFO_2>(call, prefmaxlen, &v);
        for (auto& s : v) out.insert(s.shi2_netname);
        break;
      }
      default: {
        std::vector<SHARE_INFO_502> v;
        statuses = PageAll<SHARE_INFO_502>(call, prefmaxlen, &v);
        for (auto& s : v) out.insert(s.shi502_netname);
      }
    }
    return std::make_pair(out, statuses.size());
  };
  for (DWORD level : {0u, 1u, 2u, 502u}) {
    for (DWORD prefmaxlen : {1u, 512u, MAX_PREFERRED_LENGTH}) {
      auto [seen, calls] = names(level, prefmaxlen);
      EXPECT_EQ(seen.size(), 40u) << "level " << level << " pages of " << prefmaxlen;
      EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 40u) << "level " << level;
      if (prefmaxlen == 1) {
        EXPECT_EQ(calls, 40u) << "one record a call at least";
      }
      if (prefmaxlen == MAX_PREFERRED_LENGTH) {
        EXPECT_EQ(calls, 1u);
      }
    }
  }
}

TEST_F(SharesTest, AShareAddedWithoutADescriptorGetsEveryoneRead) {
  ASSERT_TRUE(CreateDirectory("C:\\Public"));
  ASSERT_EQ(Add("Public", "C:\\Public"), NERR_Success);
  SHARE_INFO_502 got = Get502("PUBLIC");
  EXPECT_EQ(got.shi502_netname, "Public");
  EXPECT_EQ(got.shi502_remark, "made by a test");
  EXPECT_EQ(Sddl(got.shi502_security_descriptor), "O:BAG:SYD:(A;;0x1200a9;;;WD)");

  // A descriptor given is kept, and the whole of it is replaced by level 1501.
  std::vector<BYTE> own;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptor("O:BAG:SYD:(A;;FA;;;BA)", SDDL_REVISION_1, &own));
  ASSERT_TRUE(CreateDirectory("C:\\Admins"));
  ASSERT_EQ(Add("Admins", "C:\\Admins", own), NERR_Success);
  EXPECT_EQ(Sddl(Get502("Admins").shi502_security_descriptor), "O:BAG:SYD:(A;;FA;;;BA)");
  SHARE_INFO_1501 sd{0, {}};
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptor("O:BAG:SYD:(A;;0x1301bf;;;AU)", SDDL_REVISION_1,
                                                                  &sd.shi1501_security_descriptor));
  ASSERT_EQ(NetShareSetInfo("", "Admins", 1501, reinterpret_cast<const BYTE*>(&sd), nullptr), NERR_Success);
  EXPECT_EQ(Sddl(Get502("Admins").shi502_security_descriptor), "O:BAG:SYD:(A;;0x1301bf;;;AU)");

  SHARE_INFO_1004 remark{"a new remark"};
  ASSERT_EQ(NetShareSetInfo("", "Admins", 1004, reinterpret_cast<const BYTE*>(&remark), nullptr), NERR_Success);
  SHARE_INFO_1006 uses{5};
  ASSERT_EQ(NetShareSetInfo("", "Admins", 1006, reinterpret_cast<const BYTE*>(&uses), nullptr), NERR_Success);
  got = Get502("Admins");
  EXPECT_EQ(got.shi502_remark, "a new remark");
  EXPECT_EQ(got.shi502_max_uses, 5u);
  EXPECT_EQ(Sddl(got.shi502_security_descriptor), "O:BAG:SYD:(A;;0x1301bf;;;AU)") << "other levels keep it";

  ASSERT_EQ(NetShareDel("", "admins", 0), NERR_Success);
  LPBYTE buf = nullptr;
  EXPECT_EQ(NetShareGetInfo("", "Admins", 0, &buf), NERR_NetNameNotFound);
  EXPECT_EQ(NetShareDel("", "Admins", 0), NERR_NetNameNotFound);
}

// The object-security calls reach a share by its name, on this computer or behind "\\server\":
// the parts asked for, and a change of one part that keeps the others.
TEST_F(SharesTest, ObjectSecurityByNameReadsAndChangesOneShare) {
  ASSERT_TRUE(CreateDirectory("C:\\Public"));
  ASSERT_EQ(Add("Public", "C:\\Public"), NERR_Success);
  std::vector<BYTE> got;
  ASSERT_EQ(GetNamedSecurityInfo("Public", SE_LMSHARE, DACL_SECURITY_INFORMATION, &got), ERROR_SUCCESS);
  EXPECT_EQ(Sddl(got), "D:(A;;0x1200a9;;;WD)");
  ASSERT_EQ(GetNamedSecurityInfo("C$", SE_LMSHARE, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &got),
            ERROR_SUCCESS)
      << "a share that keeps no descriptor shows Everyone read";
  EXPECT_EQ(Sddl(got), "O:BAD:(A;;0x1200a9;;;WD)");

  std::vector<BYTE> owner;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptor("O:SY", SDDL_REVISION_1, &owner));
  SecurityDescriptor sd;
  ASSERT_EQ(secbytes::ReadSelfRelative(owner, &sd), secbytes::Fault::None);
  ASSERT_EQ(SetNamedSecurityInfo("\\\\localhost\\Public", SE_LMSHARE, OWNER_SECURITY_INFORMATION, &*sd.Owner, nullptr,
                                 nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(Sddl(Get502("Public").shi502_security_descriptor), "O:SYG:SYD:(A;;0x1200a9;;;WD)")
      << "a new owner keeps the access list";
  EXPECT_EQ(GetNamedSecurityInfo("Nowhere", SE_LMSHARE, DACL_SECURITY_INFORMATION, &got), NERR_NetNameNotFound);
  EXPECT_EQ(GetNamedSecurityInfo("\\\\ELSEWHERE\\Public", SE_LMSHARE, DACL_SECURITY_INFORMATION, &got),
            ERROR_BAD_NETPATH);
}

TEST_F(SharesTest, BadSharesAreRefusedAndChangeNothing) {
  ASSERT_TRUE(CreateDirectory("C:\\Data"));
  ASSERT_EQ(Add("Data", "C:\\Data"), NERR_Success);
  std::vector<BYTE> good;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptor("O:BAG:SYD:(A;;FA;;;BA)", SDDL_REVISION_1, &good));
  std::vector<BYTE> cut(good.begin(), good.begin() + static_cast<long>(good.size()) - 3);
  struct Row {
    const char* name;
    std::string share, path;
    std::vector<BYTE> sd;
    NET_API_STATUS status;
    DWORD parm;
  };
  const Row rows[] = {
      {"empty name", "", "C:\\Data", {}, ERROR_INVALID_NAME, SHARE_NETNAME_PARMNUM},
      {"name with a slash", "a/b", "C:\\Data", {}, ERROR_INVALID_NAME, SHARE_NETNAME_PARMNUM},
      {"name over 80 characters", std::string(81, 'n'), "C:\\Data", {}, ERROR_INVALID_NAME, SHARE_NETNAME_PARMNUM},
      {"name over 255 characters", std::string(300, 'n'), "C:\\Data", {}, ERROR_INVALID_NAME, SHARE_NETNAME_PARMNUM},
      {"missing folder", "Gone", "C:\\Nowhere", {}, NERR_UnknownDevDir, SHARE_PATH_PARMNUM},
      {"a file, not a folder", "File", "C:\\Program Files\\Tessera Viewer\\uninstall.exe", {}, NERR_UnknownDevDir, SHARE_PATH_PARMNUM},
      {"cut descriptor", "Cut", "C:\\Data", cut, ERROR_INVALID_PARAMETER, SHARE_FILE_SD_PARMNUM},
      {"taken name", "DATA", "C:\\Data", {}, NERR_DuplicateShare, 0xDEADBEEF},
  };
  for (const Row& row : rows) {
    DWORD parm = 0xDEADBEEF;
    EXPECT_EQ(Add(row.share, row.path, row.sd, &parm), row.status) << row.name;
    EXPECT_EQ(parm, row.parm) << row.name;
  }
  SHARE_INFO_2 info2;
  info2.shi2_netname = "Typed";
  info2.shi2_type = 7;
  info2.shi2_path = "C:\\Data";
  DWORD parm = 0;
  EXPECT_EQ(NetShareAdd("", 2, reinterpret_cast<const BYTE*>(&info2), &parm), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(parm, SHARE_TYPE_PARMNUM);
  EXPECT_EQ(NetShareAdd("", 1, reinterpret_cast<const BYTE*>(&info2), &parm), ERROR_INVALID_LEVEL);
  SHARE_INFO_1006 none{0};
  EXPECT_EQ(NetShareSetInfo("", "Data", 1006, reinterpret_cast<const BYTE*>(&none), &parm), ERROR_INVALID_PARAMETER);
  SHARE_INFO_1501 badSd{0, cut};
  EXPECT_EQ(NetShareSetInfo("", "Data", 1501, reinterpret_cast<const BYTE*>(&badSd), &parm), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(parm, SHARE_FILE_SD_PARMNUM);
  SHARE_INFO_1004 longRemark{std::string(257, 'r')};
  EXPECT_EQ(NetShareSetInfo("", "Data", 1004, reinterpret_cast<const BYTE*>(&longRemark), &parm),
            ERROR_INVALID_PARAMETER);
  SHARE_INFO_502 kept = Get502("Data");
  EXPECT_EQ(kept.shi502_max_uses, SHI_USES_UNLIMITED);
  EXPECT_EQ(kept.shi502_remark, "made by a test");
  EXPECT_EQ(Sddl(kept.shi502_security_descriptor), "O:BAG:SYD:(A;;0x1200a9;;;WD)");
}

// A standard user lists shares and sessions at the open levels and changes nothing.
TEST_F(SharesTest, StandardUserReadsTheOpenLevelsAndChangesNothing) {
  if (zelvo::test::ChildRole() == "standard-user") {
    ASSERT_EQ(setresgid(65534, 65534, 65534), 0);
    ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
    LPBYTE buf = nullptr;
    DWORD read = 0, total = 0;
    EXPECT_EQ(NetShareEnum("", 1, &buf, MAX_PREFERRED_LENGTH, &read, &total, nullptr), NERR_Success);
    EXPECT_EQ(read, 4u);
    NetApiBufferFree(buf);
    EXPECT_EQ(NetSessionEnum("", "", "", 10, &buf, MAX_PREFERRED_LENGTH, &read, &total, nullptr), NERR_Success);
    NetApiBufferFree(buf);
    SHARE_INFO_2 add;
    add.shi2_netname = "Mine";
    add.shi2_path = "C:\\Users";
    SHARE_INFO_1004 remark{"mine now"};
    struct Row {
      const char* name;
      std::function<NET_API_STATUS()> call;
    };
    const Row rows[] = {
        {"enum 2", [&] { return NetShareEnum("", 2, &buf, MAX_PREFERRED_LENGTH, &read, &total, nullptr); }},
        {"enum 502", [&] { return NetShareEnum("", 502, &buf, MAX_PREFERRED_LENGTH, &read, &total, nullptr); }},
        {"get 502", [&] { return NetShareGetInfo("", "Data", 502, &buf); }},
        {"add", [&] { return NetShareAdd("", 2, reinterpret_cast<const BYTE*>(&add), nullptr); }},
        {"set", [&] { return NetShareSetInfo("", "Data", 1004, reinterpret_cast<const BYTE*>(&remark), nullptr); }},
        {"delete", [&] { return NetShareDel("", "Data", 0); }},
        {"sessions 502",
         [&] { return NetSessionEnum("", "", "", 502, &buf, MAX_PREFERRED_LENGTH, &read, &total, nullptr); }},
        {"end a session", [&] { return NetSessionDel("", "\\\\PC1", ""); }},
        {"open files", [&] { return NetFileEnum("", "", "", 3, &buf, MAX_PREFERRED_LENGTH, &read, &total, nullptr); }},
        {"close a file", [&] { return NetFileClose("", 1); }},
    };
    for (const Row& row : rows) EXPECT_EQ(row.call(), ERROR_ACCESS_DENIED) << row.name;
    return;
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a standard-user child";
  ASSERT_TRUE(CreateDirectory("C:\\Data"));
  ASSERT_EQ(Add("Data", "C:\\Data"), NERR_Success);
  EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "standard-user"), 0);
  EXPECT_EQ(Get502("Data").shi502_remark, "made by a test");
}

TEST_F(SharesTest, ThreeSessionsAreEachListedOnceAndEndWithTheirFiles) {
  NetServerAddSessionForTest({"PC1", "alice", 60, 5, 0});
  NetServerAddSessionForTest({"\\\\PC2", "bob", 120, 0, SESS_GUEST});
  NetServerAddSessionForTest({"PC3", "alice", 30, 30, SESS_NOENCRYPTION});
  DWORD f1 = NetServerAddOpenFileForTest("PC1", "alice", "C:\\Data\\a.txt", PERM_FILE_READ, 0);
  NetServerAddOpenFileForTest("PC1", "alice", "C:\\Data\\sub\\b.txt", PERM_FILE_READ | PERM_FILE_WRITE, 2);
  NetServerAddOpenFileForTest("PC2", "bob", "C:\\Database\\c.db", PERM_FILE_WRITE, 1);

  for (DWORD prefmaxlen : {1u, 100u, MAX_PREFERRED_LENGTH}) {
    std::vector<SESSION_INFO_502> sessions;
    PageAll<SESSION_INFO_502>(
        [](LPBYTE* b, DWORD p, DWORD* r, DWORD* t, DWORD* h) { return NetSessionEnum("", "", "", 502, b, p, r, t, h); },
        prefmaxlen, &sessions);
    ASSERT_EQ(sessions.size(), 3u) << prefmaxlen;
    EXPECT_EQ(sessions[0].sesi502_cname, "\\\\PC1");
    EXPECT_EQ(sessions[0].sesi502_num_opens, 2u);
    EXPECT_EQ(sessions[1].sesi502_cname, "\\\\PC2");
    EXPECT_EQ(sessions[1].sesi502_user_flags, SESS_GUEST);
    EXPECT_EQ(sessions[2].sesi502_username, "alice");
    std::vector<SESSION_INFO_10> tens;
    PageAll<SESSION_INFO_10>(
        [](LPBYTE* b, DWORD p, DWORD* r, DWORD* t, DWORD* h) { return NetSessionEnum("", "", "", 10, b, p, r, t, h); },
        prefmaxlen, &tens);
    ASSERT_EQ(tens.size(), 3u);
    EXPECT_EQ(tens[1].sesi10_time, 120u);
  }
  // Narrowed by client and user.
  LPBYTE buf = nullptr;
  DWORD read = 0, total = 0;
  ASSERT_EQ(NetSessionEnum("", "", "ALICE", 10, &buf, MAX_PREFERRED_LENGTH, &read, &total, nullptr), NERR_Success);
  EXPECT_EQ(read, 2u);
  NetApiBufferFree(buf);
  EXPECT_EQ(NetSessionEnum("", "\\\\PC9", "", 10, &buf, MAX_PREFERRED_LENGTH, &read, &total, nullptr),
            NERR_ClientNameNotFound);
  EXPECT_EQ(NetSessionEnum("", "\\\\PC1", "bob", 10, &buf, MAX_PREFERRED_LENGTH, &read, &total, nullptr),
            NERR_UserNotFound);

  // Open files under a path, the path's own sibling left out.
  std::vector<FILE_INFO_3> files;
  PageAll<FILE_INFO_3>(
      [](LPBYTE* b, DWORD p, DWORD* r, DWORD* t, DWORD* h) { return NetFileEnum("", "C:\\Data", "", 3, b, p, r, t, h); },
      1, &files);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].fi3_id, f1);
  EXPECT_EQ(files[1].fi3_num_locks, 2u);
  EXPECT_EQ(files[1].fi3_permissions, PERM_FILE_READ | PERM_FILE_WRITE);

  EXPECT_EQ(NetFileClose("", f1), NERR_Success);
  EXPECT_EQ(NetFileClose("", f1), NERR_FileIdNotFound);
  EXPECT_EQ(NetSessionDel("", "\\\\PC1", "alice"), NERR_Success);
  EXPECT_EQ(NetSessionDel("", "\\\\PC1", "alice"), NERR_ClientNameNotFound);
  files.clear();
  PageAll<FILE_INFO_3>(
      [](LPBYTE* b, DWORD p, DWORD* r, DWORD* t, DWORD* h) { return NetFileEnum("", "", "", 3, b, p, r, t, h); },
      MAX_PREFERRED_LENGTH, &files);
  ASSERT_EQ(files.size(), 1u) << "the ended session's files went with it";
  EXPECT_EQ(files[0].fi3_username, "bob");
}

}  // namespace
}  // namespace win
