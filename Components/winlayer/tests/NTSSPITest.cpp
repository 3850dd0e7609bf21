// The SSPI client and server components and the logon check over the machine's packages.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "Components/winlayer/NTLogon.h"
#include "Components/winlayer/NTSSPIClient.h"
#include "Components/winlayer/NTSSPIServer.h"
#include "Components/winlayer/NtSSPI.h"
#include "Components/winlayer/PackageInit.h"
#include "Components/winlayer/tests/WinlayerTestSupport.h"
#include "Platform/core/LittleEndian.h"
#include "Platform/modules/MachineModules.h"
#include "Platform/security/Accounts.h"
#include "tools/testsupport/TestSupport.h"
#include "tools/testsupport/VerifierDouble.h"

using namespace winlayer;
using winlayer::test::Raised;

namespace {

constexpr win::DWORD kNoCredentials = 0x8009030E;

class NTSSPI : public winlayer::test::BoundMachineTest {
 protected:
  void SetUp() override {
    BoundMachineTest::SetUp();
    store_ = zelvo::test::VerifierDouble::Install(5);
    store_->AddUser("alice", "correct horse", 65534);
  }
  zelvo::test::VerifierStoreReset reset_;
  std::shared_ptr<zelvo::test::VerifierDouble> store_;
};

// Runs the component handshake as a caller carrying the tokens would.
void Handshake(TNTSSPIClient& client, TNTSSPIServer& server) {
  std::vector<win::BYTE> buffer(65536);
  for (int round = 0; round < 10 && server.AuthenticationState == astPending; ++round) {
    win::DWORD size = 65536;
    if (!client.GetClientRequest(buffer.data(), size)) return;
    server.AcceptClientRequest(buffer.data(), size);
    size = 65536;
    if (!server.GetServerResponse(buffer.data(), size)) return;
    if (size) client.AcceptServerResponse(buffer.data(), size);
  }
}

}  // namespace

TEST_F(NTSSPI, FlagNames) {
  struct Row { win::DWORD flag; const char* required; const char* capability; };
  for (Row r : {Row{0x2, "ISC_REQ_MUTUAL_AUTH", "SECPKG_FLAG_PRIVACY"}, Row{0x800, "ISC_REQ_CONNECTION", "SECPKG_FLAG_NEGOTIABLE"},
                Row{0x20000, "ISC_REQ_IDENTIFY", "SECPKG_FLAG_DELEGATION"}, Row{0x2000, "8192", "SECPKG_FLAG_LOGON"},
                Row{0x40000, "262144", "SECPKG_FLAG_READONLY_WITH_CHECKSUM"}, Row{3, "3", "3"}}) {
    EXPECT_EQ(SecurityRequiredToString(r.flag), r.required) << r.flag;
    EXPECT_EQ(SecuriltyPkgCapabilitiesToString(r.flag), r.capability) << r.flag;
  }
}

TEST_F(NTSSPI, ProviderAndPackages) {
  TNTSSPIClient c;
  EXPECT_EQ(DllName(), "security.dll");
  std::vector<std::string> packages;
  c.GetPackages(packages);
  EXPECT_EQ(packages, (std::vector<std::string>{"Negotiate", "NTLM"}));
  EXPECT_EQ(c.SecurityPackage(), "Negotiate");
  EXPECT_EQ(c.SecurityPackageInfo().RpcId(), 9);
  EXPECT_EQ(c.SecurityPackageInfo().MaxToken(), 12000);
  c.SetSecurityPackage("NTLM");
  EXPECT_EQ(c.SecurityPackageInfo().RpcId(), 10);
  EXPECT_EQ(c.SecurityPackageInfo().Comment(), "NTLM Security Package");
  c.SetSecurityPackage("Kerberos");
  EXPECT_EQ(Raised([&] { c.SecurityPackageInfo().MaxToken(); }).ErrorCode, 0x80090305u);
  // The default asks the server to prove itself and every message to be protected.
  EXPECT_EQ(c.ContextRequirements & 0x1000E, 0x1000Eu);

  // Without the provider's entry, the components cannot start a handshake.
  win::modules::SetExportOverride("security.dll", "InitSecurityInterfaceW", nullptr);
  Bind();
  TNTSSPIClient none;
  ENTException e = Raised([&] { none.CheckTablePointer(); });
  EXPECT_EQ(e.Message(), "Cannot initialize security provider. security.dll not found?");
  none.SetDesigning(true);
  EXPECT_FALSE(none.CheckTablePointer());
}

TEST_F(NTSSPI, ClientTokensAndBlankPasswords) {
  TNTSSPIClient c;
  c.UserName = "alice";
  win::BYTE buffer[4096];
  win::DWORD size = sizeof buffer;
  // No password: the first step fails without acquiring credentials.
  EXPECT_FALSE(c.GetClientRequest(buffer, size));
  EXPECT_EQ(c.LastStatus, kNoCredentials);
  EXPECT_FALSE(c.Session().HasCredentials);
  EXPECT_EQ(c.GetLastErrorDescription(), "No credentials are available in the security package");

  c.Reset();
  c.SetPassword("correct horse");
  size = 4;
  EXPECT_FALSE(c.GetClientRequest(buffer, size));
  EXPECT_GT(size, 4u);
  win::DWORD const needed = size;
  EXPECT_TRUE(c.GetClientRequest(buffer, size));
  EXPECT_EQ(size, needed);
  EXPECT_EQ(buffer[0], 1) << "the first token of the handshake";
}

TEST_F(NTSSPI, MessagesBetweenClientAndServer) {
  TNTSSPIClient c;
  TNTSSPIServer s;
  std::vector<win::BYTE> data{'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(Raised([&] { c.EncryptMessage(data); }).Message(), "Secure context does not exist.");
  c.UserName = "alice";
  c.SetPassword("correct horse");
  Handshake(c, s);
  ASSERT_EQ(s.AuthenticationState, astSuccess);
  EXPECT_EQ(c.LastStatus, 0u);
  EXPECT_EQ(c.GetNegotiatedSecurityPackage(), "NTLM");

  auto message = c.EncryptMessage(data);
  ASSERT_EQ(message.size(), 8 + 24 + data.size());
  EXPECT_EQ(win::ReadLe32(message.data()), message.size());
  EXPECT_EQ(s.DecryptMessage(message), data);
  auto back = s.EncryptMessage(data);
  EXPECT_EQ(c.DecryptMessage(back), data);

  // Messages the format cannot hold, or that are not what the sender sealed, are refused.
  auto next = c.EncryptMessage(data);
  struct Row { const char* name; std::function<std::vector<win::BYTE>()> make; win::DWORD code; };
  const Row rows[] = {
      {"shorter than header and token", [&] { auto m = std::vector<win::BYTE>(next.begin(), next.begin() + 31);
                                               win::WriteLe32(m, 0, 31); return m; }, 0x80090318},
      {"stated length not its size", [&] { auto m = next; m.push_back(0); return m; }, 0x8009030F},
      {"stated length changed", [&] { auto m = next; m[0] ^= 1; return m; }, 0x8009030F},
      {"payload changed", [&] { auto m = next; m.back() ^= 1; return m; }, 0x8009030F},
      {"replayed", [&] { return message; }, 0x80090310},
  };
  for (const Row& r : rows) EXPECT_EQ(Raised([&] { s.DecryptMessage(r.make()); }).ErrorCode, r.code) << r.name;
  EXPECT_EQ(s.DecryptMessage(next), data) << "refusals move nothing";
  std::vector<win::BYTE> big(12001);
  EXPECT_EQ(Raised([&] { c.EncryptMessage(big); }).Message(), "Data buffer is too big.");
}

TEST_F(NTSSPI, VerifyLogon) {
  TNTVerifyLogon v;
  int successes = 0;
  v.OnSuccess = [&](TNTVerifyLogon& sender) {
    EXPECT_EQ(&sender, &v);
    ++successes;
  };
  // A blank password fails at the client's first step.
  v.SetUserName("alice");
  EXPECT_EQ(Raised([&] { v.ValidateLogon("", "alice", ""); }).Message(),
            "No credentials are available in the security package");
  EXPECT_FALSE(v.IsLogonValid());
  EXPECT_EQ(store_->lookups, 0);

  v.SetPassword("correct horse");
  EXPECT_TRUE(v.IsLogonValid());
  EXPECT_TRUE(v.IsLogonValid());
  EXPECT_EQ(successes, 2);
  EXPECT_EQ(store_->lookups, 2) << "each read is a handshake of its own";

  // Impersonation through the server's context, and back.
  std::string before, during, after;
  ASSERT_TRUE(win::GetUserName(&before));
  v.ImpersonateUser();
  ASSERT_TRUE(win::GetUserName(&during));
  v.RevertToSelf();
  ASSERT_TRUE(win::GetUserName(&after));
  EXPECT_EQ(during, "nobody");
  EXPECT_EQ(after, before);

  // A wrong password shows as the server's refusal and counts toward lockout.
  EXPECT_EQ(Raised([&] { v.ValidateLogon("", "alice", "wrong"); }).ErrorCode, 0x8009030Cu);
  EXPECT_EQ(store_->Of("alice").failed, 1);
  v.SetPassword("wrong");
  EXPECT_FALSE(v.IsLogonValid());
  EXPECT_EQ(successes, 2);
  TNTVerifyLogon fresh;
  EXPECT_EQ(Raised([&] { fresh.ImpersonateUser(); }).Message(), "Secure context does not exist.");
}

TEST_F(NTSSPI, LogonCheckHasNoStoredForm) {
  TNTVerifyLogon v;
  v.BeginLoading();
  v.SetUserName("alice");
  v.SetPassword("correct horse");  // a form that holds one is not believed
  v.EndLoading();
  EXPECT_EQ(v.Password(), "");
  v.SetPassword("correct horse");
  // What a form designer reads never runs a logon.
  v.SetDesigning(true);
  EXPECT_FALSE(v.IsLogonValid());
  EXPECT_EQ(store_->lookups, 0);
  v.SetDesigning(false);
  EXPECT_TRUE(v.IsLogonValid());
}
