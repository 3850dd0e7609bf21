// TNTPrivilege over the machine's LSA: the name tables, the live lists and their refusals.
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

#include "Components/winlayer/LanManApi.h"
#include "Components/winlayer/PackageInit.h"
#include "Components/winlayer/Privileg.h"
#include "Components/winlayer/tests/WinlayerTestSupport.h"
#include "Platform/core/WinError.h"
#include "Platform/netapi/NetApi.h"
#include "Platform/security/Accounts.h"
#include "Platform/security/Token.h"
#include "tools/testsupport/TestSupport.h"

using namespace winlayer;
using winlayer::test::Raised;

namespace {

class Privileg : public winlayer::test::BoundMachineTest {};

bool Holds(const std::vector<std::string>& list, const std::string& entry) {
  return std::find(list.begin(), list.end(), entry) != list.end();
}

// A domain whose controller is \\DC1: the calls record what they were asked.
std::vector<std::string> g_dcAsked;
std::string g_dcName = "\\\\DC1";
win::NET_API_STATUS DomainController(std::string_view server, std::string_view domain, win::LPBYTE* buffer) {
  g_dcAsked.push_back(std::string(server) + "|" + std::string(domain));
  *buffer = reinterpret_cast<win::LPBYTE>(&g_dcName);
  return 0;
}
win::NET_API_STATUS FreeBuffer(void* buffer) { return buffer == &g_dcName ? 0 : win::NetApiBufferFree(buffer); }

}  // namespace

TEST_F(Privileg, NamesAndDisplayNames) {
  auto names = TNTPrivilege::GetPrivileges();
  ASSERT_EQ(names.size(), 28u);
  EXPECT_EQ(names.front(), "SeCreateTokenPrivilege");
  EXPECT_EQ(names[22], "SeRemoteShutdownPrivilege");
  EXPECT_EQ(names.back(), "SeImpersonatePrivilege");
  EXPECT_FALSE(Holds(names, "SePrivilegeUndock"));

  struct Row { const char* name; const char* display; };
  TNTPrivilege p;
  for (Row r : {Row{"SeServiceLogonRight", "Log on as a service"}, Row{"seservicelogonright", "Log on as a service"},
                Row{"SeNetworkLogonRight", "Access this computer from network"},
                Row{"SeImpersonatePrivilege", "Impersonate a client after authentication"},
                Row{"SeShutdownPrivilege", "Shut down the system"}, Row{"", ""}}) {
    p.SetPrivilege(r.name);
    EXPECT_EQ(p.DisplayName(), r.display) << r.name;
  }
  // Rights come from the table without asking the system; a privilege the system does not
  // know raises with its error.
  win::modules::SetExportOverride("advapi32.dll", "LookupPrivilegeDisplayNameW", nullptr);
  Bind();
  EXPECT_EQ(p.GetPrivilegeDisplayName("SeBatchLogonRight"), "Log on as batch job");
  win::modules::ClearExportOverrides();
  Bind();
  EXPECT_EQ(Raised([&] { p.GetPrivilegeDisplayName("SePrivilegeUndock"); }).ErrorCode, win::ERROR_NO_SUCH_PRIVILEGE);
  EXPECT_TRUE(IsNameOfRight("SEBATCHLOGONRIGHT"));
  EXPECT_FALSE(IsNameOfRight("SeRemoteInteractiveLogonRight"));
}

TEST_F(Privileg, ListsMirrorTheSystem) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing rights needs an administrator";
  TNTPrivilege p;
  // Nobody holds it on a fresh machine, and nobody has rights of his own: empty, no exception.
  p.SetPrivilege("SeServiceLogonRight");
  EXPECT_EQ(p.Accounts().Count(), 0);
  p.SetAccount("nobody");
  EXPECT_EQ(p.Privileges().Count(), 0);

  std::string computer;
  ASSERT_TRUE(win::GetComputerName(&computer));
  const std::string nobody = computer + "\\nobody";
  p.Accounts().Add("nobody");
  TNTPrivilege other;
  other.SetAccount("nobody");
  EXPECT_EQ(other.Privileges().Strings(), std::vector<std::string>{"SeServiceLogonRight"});
  other.Privileges().Add("SeBatchLogonRight");
  other.SetPrivilege("SeBatchLogonRight");
  EXPECT_TRUE(Holds(other.Accounts().Strings(), nobody));
  // Well-known holders are named without the NT AUTHORITY domain; aliases with theirs.
  EXPECT_TRUE(Holds(other.Accounts().Strings(), "BUILTIN\\Administrators"));

  // Assigning applies only the difference: the batch right stays, the service right goes.
  other.SetPrivileges({"SeBatchLogonRight", "SeInteractiveLogonRight"});
  EXPECT_EQ(p.Accounts().Count(), 0);
  auto rights = p.Privileges().Strings();
  std::sort(rights.begin(), rights.end());
  EXPECT_EQ(rights, (std::vector<std::string>{"SeBatchLogonRight", "SeInteractiveLogonRight"}));

  // Deleting re-reads first, then revokes what the fresh list holds at that place.
  TLSAPrivilegeList& list = p.Privileges();
  EXPECT_EQ(Raised([&] { list.Delete(5); }).Message(), "List index out of bounds (5)");
  list.Delete(0);
  EXPECT_EQ(p.Privileges().Count(), 1);
  p.Privileges().Assign({});
  EXPECT_EQ(p.Privileges().Count(), 0);
}

TEST_F(Privileg, AnUnresolvedAccountIsLookedForInItsDomain) {
  g_dcAsked.clear();
  win::modules::SetExportOverride("netapi32.dll", "NetGetDCName", win::modules::ToProc(&DomainController));
  win::modules::SetExportOverride("netapi32.dll", "NetApiBufferFree", win::modules::ToProc(&FreeBuffer));
  Bind();
  TNTPrivilege p;
  p.SetPrivilege("SeServiceLogonRight");
  // First the primary domain's server, then the controller of the account's own domain; when
  // neither knows it, the local lookup's error is what the caller sees.
  ENTException e = Raised([&] { p.Accounts().Add("FARDOM\\someone"); });
  EXPECT_EQ(e.ErrorCode, win::ERROR_NONE_MAPPED);
  EXPECT_EQ(g_dcAsked, (std::vector<std::string>{"|", "|", "\\\\DC1|FARDOM"}));
  EXPECT_EQ(p.Accounts().Count(), 0);
}

TEST_F(Privileg, EnabledFollowsTheProcessToken) {
  TNTPrivilege p;
  EXPECT_FALSE(p.Enabled());
  p.SetPrivilege("SeServiceLogonRight");
  EXPECT_TRUE(p.Enabled());
  p.SetEnabled(false);  // a right has no state in a token
  EXPECT_TRUE(p.Enabled());
  if (::geteuid() != 0) GTEST_SKIP() << "needs root's token";
  p.SetPrivilege(win::SE_SHUTDOWN_NAME);
  p.SetEnabled(true);
  EXPECT_TRUE(p.Enabled());
  p.SetEnabled(false);
  EXPECT_FALSE(p.Enabled());
}

TEST_F(Privileg, AStandardUserReadsButCannotGrant) {
  if (zelvo::test::ChildRole() == "standard") {
    PackageScope package;
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(90);
    TNTPrivilege p;
    p.SetPrivilege(win::SE_DEBUG_NAME);
    if (!Holds(p.Accounts().Strings(), "BUILTIN\\Administrators")) _exit(2);
    try {
      p.Accounts().Add("nobody");
      _exit(3);
    } catch (const ENTException& e) {
      if (e.ErrorCode != 0xC0000022) _exit(4);
    }
    // A privilege the token does not hold cannot be switched on.
    try {
      p.SetEnabled(true);
      _exit(5);
    } catch (const ENTException& e) {
      _exit(e.Message() == "Cannot change privilege state" ? 0 : 6);
    }
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to a standard user";
  EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "standard",
                                        {{"ZELVO_MACHINE", MachinePath().string()}}),
            0);
  TNTPrivilege p;
  p.SetPrivilege(win::SE_DEBUG_NAME);
  EXPECT_FALSE(Holds(p.Accounts().Strings(), "nobody"));
}
