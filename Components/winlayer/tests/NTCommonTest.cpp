#include <cstring>

#include <gtest/gtest.h>
#include <unistd.h>

#include "Components/winlayer/FilSecur.h"
#include "Components/winlayer/NTCommon.h"
#include "Components/winlayer/NetAdapter.h"
#include "Components/winlayer/ObjList.h"
#include "Components/winlayer/PackageInit.h"
#include "Components/winlayer/SidStore.h"
#include "Components/winlayer/tests/WinlayerTestSupport.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/security/Accounts.h"
#include "Platform/security/Lsa.h"
#include "Platform/security/Token.h"
#include "tools/testsupport/TestSupport.h"

using namespace winlayer;
using winlayer::test::Raised;

class NTCommon : public zelvo::test::MachineTest {};

TEST(NTCommonText, SplitWordsAndNames) {
  struct Row { const char* account; const char* domain; const char* name; };
  for (Row r : {Row{"\\\\SERVER\\user", "SERVER", "user"}, Row{"user", "", "user"}, Row{"DOM\\user", "DOM", "user"},
                Row{"DOM\\\\user", "DOM", "user"}, Row{"", "", ""}}) {
    std::string d = "x", n = "x";
    SplitAccountName(r.account, d, n);
    EXPECT_EQ(d, r.domain) << r.account;
    EXPECT_EQ(n, r.name) << r.account;
  }
  EXPECT_TRUE(IsDomainInAccountName("DOM\\user"));
  EXPECT_FALSE(IsDomainInAccountName("\\user"));
  EXPECT_EQ(GetFullName("", "user"), "user");
  EXPECT_EQ(GetFullName("DOM", "user"), "DOM\\user");
  EXPECT_EQ(WordCount("--a-bc--d-", "-"), 3);
  EXPECT_EQ(ExtractWord(2, "--a-bc--d-", "-"), "bc");
  EXPECT_EQ(ExtractWord(4, "--a-bc--d-", "-"), "");
  // A machine account loses its "$" only when it has one.
  EXPECT_EQ(ServerNameFromMachineAccount("PC1$"), "\\\\PC1");
  EXPECT_EQ(ServerNameFromMachineAccount("PC1"), "\\\\PC1");
  EXPECT_EQ(FilterToDWORD(1u << FLT_NORMAL_ACCOUNT | 1u << FLT_INTERDOMAIN_TRUST_ACCOUNT), 0xAu);
  EXPECT_EQ(DWORDToTFilterAccountSet(0x30), (1u << FLT_WORKSTATION_TRUST_ACCOUNT | 1u << FLT_SERVER_TRUST_ACCOUNT));
  EXPECT_EQ(GetSecondsFrom1970(GetDateTimeFrom1970(1234567890)), 1234567890u);
}

TEST(NTCommonText, NullSeparatedLists) {
  std::vector<std::string> list{"stale"};
  const win::BYTE one[] = {'a', 0, 0};
  LoadListFromNullSeparatedArray(one, sizeof one, &list);
  EXPECT_EQ(list, std::vector<std::string>{"a"});
  const win::BYTE empty[] = {0, 0};
  LoadListFromNullSeparatedArray(empty, sizeof empty, &list);
  EXPECT_EQ(list, std::vector<std::string>{""});
  const win::BYTE two[] = {'a', 'b', 0, 'c', 0, 0, 'x', 0};
  LoadListFromNullSeparatedArray(two, sizeof two, &list);
  EXPECT_EQ(list, (std::vector<std::string>{"ab", "c"}));

  win::BYTE buffer[8];
  UnloadListToNullSeparatedArray(buffer, sizeof buffer, {"ab", "cd"});
  EXPECT_EQ(std::memcmp(buffer, "ab\0cd\0\0\0", 8), 0);
  // A list that does not fit is refused whole rather than written cut.
  std::memset(buffer, 0x77, sizeof buffer);
  ENTException e = Raised([&] { UnloadListToNullSeparatedArray(buffer, sizeof buffer, {"abc", "defg"}); });
  EXPECT_EQ(e.ErrorCode, win::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(buffer[0], 0x77);
}

TEST(NTCommonText, SortedInsertPlacesAnEqualBeforeItsEquals) {
  TObjectList<std::pair<int, int>> list;
  auto byFirst = [](const std::pair<int, int>& a, const std::pair<int, int>& b) { return a.first - b.first; };
  for (auto p : {std::pair{1, 0}, std::pair{3, 0}, std::pair{2, 0}, std::pair{2, 1}}) list.SortedInsert(new std::pair(p), byFirst);
  ASSERT_EQ(list.Count(), 4);
  EXPECT_EQ(*list.Items(1), (std::pair{2, 1}));
  EXPECT_EQ(*list.Items(2), (std::pair{2, 0}));
  EXPECT_EQ(list.IndexOf({2, 9}, byFirst), 1);
  EXPECT_EQ(list.GetListByExample({2, 9}, byFirst)->Count(), 2);
  EXPECT_EQ(list.FindObject({5, 0}, byFirst), nullptr);
}

TEST_F(NTCommon, AccountsAndSids) {
  PackageScope package;
  std::string domain = "kept";
  // A SID in text form is taken as a SID.
  auto admins = AllocSID("", "S-1-5-32-544", domain);
  ASSERT_TRUE(admins);
  EXPECT_EQ(*admins, LOCAL_ALIAS_RID_ADMINS());
  EXPECT_EQ(domain, "kept");

  std::string name, dom;
  ASSERT_TRUE(GetAccountNameBySid("", SECURITY_LOCAL_SYSTEM_SID(), name, dom));
  EXPECT_EQ(dom, "");
  EXPECT_FALSE(name.empty());

  // No authority maps it: its text form, nothing cached.
  std::size_t cached = SidStorage().Count();
  win::Sid unknown(win::SECURITY_NT_AUTHORITY, {21, 1, 2, 3, 9999});
  ASSERT_TRUE(GetAccountNameBySid("", unknown, name, dom));
  EXPECT_EQ(name, "S-1-5-21-1-2-3-9999");
  EXPECT_EQ(dom, "");
  EXPECT_EQ(SidStorage().Count(), cached);

  std::string text;
  ASSERT_TRUE(ConvertSidToStringSid(SECURITY_EVERYONE_SID(), text));
  EXPECT_EQ(text, "S-1-1-0");
  win::Sid sid;
  EXPECT_FALSE(ConvertStringSidToSid("no sid", sid));
  EXPECT_EQ(AllocEveryOneSid(), SECURITY_EVERYONE_SID());
  EXPECT_TRUE(CompareAccountNames("S-1-5-32-544", GetFullName("BUILTIN", [&] {
    std::string n, d;
    GetAccountNameBySid("", LOCAL_ALIAS_RID_ADMINS(), n, d);
    return n;
  }())));
}

// The primary domain comes from the server's LSA policy: the workgroup of a workgroup computer,
// the domain of a domain's controller; a name nobody answers for raises in the LSA form.
TEST_F(NTCommon, DomainNameForServerIsThePolicysPrimaryDomain) {
  MakeSecondMachine("DC1", "contoso");
  PackageScope package;
  std::string computer;
  ASSERT_TRUE(win::GetComputerName(&computer));
  struct Row { const char* what; std::string server; const char* domain; } const rows[] = {
      {"this computer", "", "WORKGROUP"},
      {"this computer by name", "\\\\" + computer, "WORKGROUP"},
      {"a domain's controller", "\\\\DC1", "CONTOSO"},
      {"without backslashes", "dc1", "CONTOSO"},
  };
  for (auto const& r : rows) EXPECT_EQ(GetDomainNameForServer(r.server), r.domain) << r.what;
  EXPECT_EQ(TNTPersistent::GetDomainNameForServer("\\\\DC1"), "CONTOSO");
  // A file's component asks the computer that holds the file.
  TNTFileSecurity local, remote;
  local.SetFileName("C:\\Windows");
  remote.SetFileName("\\\\DC1\\C$\\Windows");
  EXPECT_EQ(local.GetDomainName(), "WORKGROUP");
  EXPECT_EQ(remote.GetDomainName(), "CONTOSO");
  auto e = Raised([] { GetDomainNameForServer("\\\\NOWHERE"); });
  EXPECT_EQ(e.ErrorCode, win::RPC_NT_SERVER_UNAVAILABLE);
  EXPECT_NE(std::string(e.what()).find("The RPC server is unavailable."), std::string::npos) << e.what();
  // A workgroup has no domain controller to ask.
  auto none = Raised([] { GetPrimaryDomainName(); });
  EXPECT_EQ(none.ErrorCode, win::NERR_DCNotFound);
}

TEST(NTCommonCache, KeyedByMachine) {
  TSidStore store;
  win::Sid a(win::SECURITY_NT_AUTHORITY, {21, 7, 7, 7, 1000});
  store.Add("\\\\ALPHA", a, "joe", "ALPHA");
  EXPECT_TRUE(store.FindSid("alpha", "JOE", "alpha"));
  EXPECT_FALSE(store.FindSid("", "joe", "ALPHA"));
  EXPECT_FALSE(store.FindSid("\\\\BETA", "joe", "ALPHA"));
  std::string n, d;
  EXPECT_FALSE(store.FindAccount("BETA", a, n, d));
  EXPECT_TRUE(store.FindAccount("ALPHA", a, n, d));
  EXPECT_EQ(n, "joe");
}

namespace {

struct RecordingNet {
  std::vector<std::string> added, cancelled;
  std::string passwordSeen;
  win::DWORD answer = 0;
  RecordingNet() {
    net::Provider p;
    p.add = [this](const net::NETRESOURCE& r, const std::string& password, const std::string&) {
      added.push_back(r.lpRemoteName);
      passwordSeen = password;
      return answer;
    };
    p.cancel = [this](std::string_view name, bool) {
      cancelled.emplace_back(name);
      return win::DWORD{0};
    };
    net::SetProviderForTests(p);
  }
  ~RecordingNet() { net::SetProviderForTests({}); }
};

}  // namespace

TEST_F(NTCommon, IpcConnectionsAreTheComponentsOwn) {
  PackageScope package;
  RecordingNet net;
  {
    TNTPersistent c;
    // Local machine, or no credentials: no connection.
    EXPECT_EQ(c.ConnectIPC(TNTPersistent::GetLocalComputer()), -1);
    EXPECT_EQ(c.ConnectIPC("\\\\FAR"), -1);
    EXPECT_TRUE(net.added.empty());

    c.LogonAs().UserName = "FAR\\admin";
    c.LogonAs().SetPassword("s3cret");
    c.SetMachineName("\\\\FAR");
    ASSERT_EQ(net.added, std::vector<std::string>{"\\\\FAR\\IPC$"});
    EXPECT_EQ(net.passwordSeen, "s3cret");
    // The password served its connection and is gone.
    EXPECT_EQ(c.LogonAs().Password(), "");

    // A conflicting connection that the user made is left alone.
    net.answer = win::ERROR_SESSION_CREDENTIAL_CONFLICT;
    EXPECT_EQ(c.ConnectIPC("\\\\OTHER"), static_cast<long>(win::ERROR_SESSION_CREDENTIAL_CONFLICT));
    EXPECT_TRUE(net.cancelled.empty());
    c.DisconnectIPC("\\\\OTHER");
    EXPECT_TRUE(net.cancelled.empty());
    net.answer = 0;
    c.SetMachineName("");
    EXPECT_EQ(net.cancelled, std::vector<std::string>{"\\\\FAR\\IPC$"});
  }
}

TEST_F(NTCommon, PrivilegesAreReportedAndSwitchedBack) {
  PackageScope package;
  EXPECT_FALSE(EnablePrivilege("SeNoSuchPrivilege", true));
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  EnablePrivilege(win::SE_SHUTDOWN_NAME, false);
  EXPECT_FALSE(IsPrivilegeEnabled(win::SE_SHUTDOWN_NAME));
  {
    TPrivilegeScope scope(win::SE_SHUTDOWN_NAME);
    EXPECT_TRUE(scope.Enabled());
    EXPECT_TRUE(IsPrivilegeEnabled(win::SE_SHUTDOWN_NAME));
  }
  EXPECT_FALSE(IsPrivilegeEnabled(win::SE_SHUTDOWN_NAME));
  EXPECT_TRUE(EnablePrivilegeSafe(win::SE_SHUTDOWN_NAME));
  auto list = GetProcessPrivilegeList("");
  EXPECT_FALSE(list.empty());
  EXPECT_NE(list.front().find('|'), std::string::npos);
}

TEST_F(NTCommon, AStandardUserIsNotGivenAPrivilegeItDoesNotHold) {
  if (zelvo::test::ChildRole() == "standard") {
    PackageScope package;
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(90);
    _exit(EnablePrivilege(win::SE_SECURITY_NAME, true) ? 1 : (win::GetLastError() == win::ERROR_NOT_ALL_ASSIGNED ? 0 : 2));
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to a standard user";
  EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "standard",
                                        {{"ZELVO_MACHINE", MachinePath().string()}}),
            0);
}

TEST_F(NTCommon, FindRegistryLocation) {
  PackageScope package;
  win::RegSetString(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelvo\\Find\\A\\B\\Target", "", "x");
  EXPECT_EQ(FindRegistryLocation("", win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelvo\\", "target"), "SOFTWARE\\Zelvo\\Find\\A\\B");
  EXPECT_EQ(FindRegistryLocation("", win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelvo", "Nothing"), "");
  EXPECT_EQ(FindRegistryLocation("", win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Missing", "Target"), "");
}
