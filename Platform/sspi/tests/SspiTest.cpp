// The machine's SSPI as a caller sees it: the function table and packages, the handshake and
// its refusals, sealed messages, impersonation, and a handshake between two processes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/kernel/Handles.h"
#include "Platform/netapi/NetApi.h"
#include "Platform/pipes/Pipes.h"
#include "Platform/security/AccessCheck.h"
#include "Platform/security/Accounts.h"
#include "Platform/security/Lsa.h"
#include "Platform/security/SecurityDescriptor.h"
#include "Platform/security/Token.h"
#include "Platform/security/Verifiers.h"
#include "Platform/sspi/Scram.h"
#include "Platform/sspi/Sspi.h"
#include "Platform/sspi/tests/SspiSupport.h"
#include "tools/testsupport/TestSupport.h"
#include "tools/testsupport/VerifierDouble.h"

namespace win {
namespace {

using sspi::test::Handshake;
using sspi::test::Open;
using sspi::test::Peer;
using sspi::test::Seal;

std::vector<BYTE> Kind(sspi::TokenKind kind, std::string_view text) {
  std::vector<BYTE> out{static_cast<BYTE>(kind)};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

class Sspi : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    store_ = zelvo::test::VerifierDouble::Install(3);
    store_->AddUser("alice", "correct horse", 65534);
  }
  zelvo::test::VerifierStoreReset reset_;
  std::shared_ptr<zelvo::test::VerifierDouble> store_;
};

TEST(SspiProtocol, KnownAnswerOfTheChallengeResponse) {
  // The exchange of RFC 7677's example, read by our readers and recomputed by our derivations.
  sspi::ClientFirst c1;
  ASSERT_TRUE(sspi::Decode(Kind(sspi::TokenKind::ClientFirst, "n,,n=user,r=rOprNGfwEbeRWgbNEkqO"), &c1));
  sspi::ServerFirst s1;
  ASSERT_TRUE(sspi::Decode(Kind(sspi::TokenKind::ServerFirst,
                                "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,"
                                "i=4096"),
                           &s1));
  sspi::ClientFinal c2;
  c2.nonce = s1.nonce;
  PasswordKeys keys;
  ASSERT_TRUE(DerivePasswordKeys("pencil", s1.salt, s1.iterations, &keys));
  std::string const auth = sspi::AuthMessage(c1, s1, c2);
  auto signature = sspi::Hmac(keys.storedKey, auth);
  for (std::size_t i = 0; i < 32; ++i) c2.proof[i] = keys.clientKey[i] ^ signature[i];
  EXPECT_EQ(sspi::Base64(c2.proof), "dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=");
  EXPECT_EQ(sspi::Base64(sspi::Hmac(keys.serverKey, auth)), "6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=");
  EXPECT_EQ(sspi::Encode(c1), Kind(sspi::TokenKind::ClientFirst, "n,,n=user,r=rOprNGfwEbeRWgbNEkqO"));
}

TEST(SspiProtocol, ReadersRefuseMalformedTokens) {
  struct Row {
    const char* name;
    sspi::TokenKind kind;
    const char* text;
  };
  const Row rows[] = {
      {"channel binding asked", sspi::TokenKind::ClientFirst, "p=tls,,n=user,r=abc"},
      {"no nonce", sspi::TokenKind::ClientFirst, "n,,n=user"},
      {"bad escape", sspi::TokenKind::ClientFirst, "n,,n=us=41er,r=abc"},
      {"empty user", sspi::TokenKind::ClientFirst, "n,,n=,r=abc"},
      {"extra attribute", sspi::TokenKind::ClientFirst, "n,,n=user,r=abc,x=1"},
      {"short salt", sspi::TokenKind::ServerFirst, "r=abcdef,s=AAAA,i=4096"},
      {"salt not base64", sspi::TokenKind::ServerFirst, "r=abcdef,s=!!!!!!!!!!!!,i=4096"},
      {"iterations not a number", sspi::TokenKind::ServerFirst, "r=abcdef,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4k"},
      {"iterations overflow", sspi::TokenKind::ServerFirst, "r=abcdef,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=99999999999"},
      {"proof too short", sspi::TokenKind::ClientFinal, "c=biws,r=abc,p=AAAA"},
      {"other binding", sspi::TokenKind::ClientFinal, "c=eSws,r=abc,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ="},
      {"signature not canonical", sspi::TokenKind::ServerFinal, "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G5="},
      {"error answer", sspi::TokenKind::ServerFinal, "e=invalid-proof"},
  };
  for (const Row& r : rows) {
    auto token = Kind(r.kind, r.text);
    bool decoded = true;
    switch (r.kind) {
      case sspi::TokenKind::ClientFirst: { sspi::ClientFirst m; decoded = sspi::Decode(token, &m); break; }
      case sspi::TokenKind::ServerFirst: { sspi::ServerFirst m; decoded = sspi::Decode(token, &m); break; }
      case sspi::TokenKind::ClientFinal: { sspi::ClientFinal m; decoded = sspi::Decode(token, &m); break; }
      case sspi::TokenKind::ServerFinal: { sspi::ServerFinal m; decoded = sspi::Decode(token, &m); break; }
    }
    EXPECT_FALSE(decoded) << r.name;
  }
  // A token of another kind is not read as this one.
  sspi::ServerFirst s1;
  EXPECT_FALSE(sspi::Decode(Kind(sspi::TokenKind::ClientFinal, "r=abc,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096"), &s1));
  // A user name with the separators of the message travels escaped and comes back whole.
  sspi::ClientFirst c1{"a=b,c", "nonce"}, back;
  ASSERT_TRUE(sspi::Decode(sspi::Encode(c1), &back));
  EXPECT_EQ(back.user, "a=b,c");
}

TEST_F(Sspi, TableAndPackages) {
  SecurityFunctionTable* table = InitSecurityInterface();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table, InitSecurityInterface());
  // Windows' slot order: the table is read by offset by callers built against it.
  EXPECT_EQ(offsetof(SecurityFunctionTable, EnumerateSecurityPackages), sizeof(void*));
  EXPECT_EQ(offsetof(SecurityFunctionTable, InitializeSecurityContext), 6 * sizeof(void*));
  EXPECT_EQ(offsetof(SecurityFunctionTable, QuerySecurityPackageInfo), 17 * sizeof(void*));
  EXPECT_EQ(offsetof(SecurityFunctionTable, EncryptMessage), 25 * sizeof(void*));
  EXPECT_EQ(table->DecryptMessage, &DecryptMessage);

  ULONG count = 0;
  SecPkgInfo* packages = nullptr;
  ASSERT_EQ(table->EnumerateSecurityPackages(&count, &packages), SEC_E_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(packages[0].Name, "Negotiate");
  EXPECT_EQ(packages[1].Name, "NTLM");
  EXPECT_EQ(FreeContextBuffer(packages), SEC_E_OK);
  EXPECT_EQ(FreeContextBuffer(packages), SEC_E_INVALID_HANDLE);

  SecPkgInfo* info = nullptr;
  ASSERT_EQ(QuerySecurityPackageInfo("ntlm", &info), SEC_E_OK);
  EXPECT_EQ(info->Name, "NTLM");
  EXPECT_NE(info->fCapabilities & SECPKG_FLAG_MUTUAL_AUTH, 0u);
  FreeContextBuffer(info);
  EXPECT_EQ(QuerySecurityPackageInfo("Kerberos", &info), SEC_E_SECPKG_NOT_FOUND);

  // A client without a password has nothing to prove.
  Peer blank("Negotiate", "alice", "");
  EXPECT_EQ(blank.acquired, SEC_E_NO_CREDENTIALS);
}

TEST_F(Sspi, BothSidesAuthenticateAndSealEachWay) {
  for (const char* package : {"Negotiate", "NTLM"}) {
    Peer client(package, "alice", "correct horse");
    Peer server(package);
    ASSERT_EQ(client.acquired, SEC_E_OK) << package;
    auto r = Handshake(client, server);
    ASSERT_EQ(r.server, SEC_E_OK) << package;
    ASSERT_EQ(r.client, SEC_E_OK) << package;
    EXPECT_EQ(store_->Of("alice").good, 1) << package;
    store_->Of("alice").good = 0;

    SecPkgContext_Sizes sizes;
    ASSERT_EQ(QueryContextAttributes(&server.ctx, SECPKG_ATTR_SIZES, &sizes), SEC_E_OK);
    EXPECT_EQ(sizes.cbMaxSignature, sspi::kSealTokenBytes);
    SecPkgContext_Names names;
    ASSERT_EQ(QueryContextAttributes(&server.ctx, SECPKG_ATTR_NAMES, &names), SEC_E_OK);
    EXPECT_EQ(names.sUserName, "MACHINE\\alice");

    std::string text;
    auto up = Seal(client.ctx, "to the server");
    EXPECT_NE(std::string(up.begin() + 24, up.end()), "to the server") << "sealed data is not the plain text";
    ASSERT_EQ(Open(server.ctx, up, &text), SEC_E_OK) << package;
    EXPECT_EQ(text, "to the server");
    auto down = Seal(server.ctx, "to the client");
    ASSERT_EQ(Open(client.ctx, down, &text), SEC_E_OK) << package;
    EXPECT_EQ(text, "to the client");
    // Each direction has its own key: a side cannot open what it sealed itself.
    auto mine = Seal(client.ctx, "echo");
    EXPECT_EQ(Open(client.ctx, mine), SEC_E_MESSAGE_ALTERED);
    // An empty message is sealed and opened too.
    auto empty = Seal(client.ctx, "");
    EXPECT_EQ(Open(server.ctx, empty), SEC_E_OUT_OF_SEQUENCE) << "the echo took a sequence number";
  }
}

TEST_F(Sspi, ChangedReplayedReorderedOrShortMessagesAreRefused) {
  Peer client("NTLM", "alice", "correct horse");
  Peer server("NTLM");
  ASSERT_EQ(Handshake(client, server).client, SEC_E_OK);

  auto first = Seal(client.ctx, "first");
  auto second = Seal(client.ctx, "second");
  struct Row {
    const char* name;
    std::function<std::vector<BYTE>()> make;
    SECURITY_STATUS expected;
  };
  const Row rows[] = {
      {"payload bit flipped", [&] { auto f = first; f[26] ^= 0x01; return f; }, SEC_E_MESSAGE_ALTERED},
      {"tag changed", [&] { auto f = first; f[20] ^= 0x80; return f; }, SEC_E_MESSAGE_ALTERED},
      {"sequence number changed", [&] { auto f = first; f[0] = 1; return f; }, SEC_E_MESSAGE_ALTERED},
      {"payload cut", [&] { auto f = first; f.pop_back(); return f; }, SEC_E_MESSAGE_ALTERED},
      {"token short", [&] { return std::vector<BYTE>(first.begin(), first.begin() + 23); }, SEC_E_MESSAGE_ALTERED},
      {"nothing", [] { return std::vector<BYTE>(); }, SEC_E_MESSAGE_ALTERED},
      {"reordered", [&] { return second; }, SEC_E_OUT_OF_SEQUENCE},
  };
  for (const Row& r : rows) {
    auto frame = r.make();
    auto const before = frame;
    EXPECT_EQ(Open(server.ctx, frame), r.expected) << r.name;
    EXPECT_EQ(frame, before) << r.name << ": a refused message is left as it came";
  }
  // Nothing refused moved the sequence: the messages still open in their order, once.
  std::string text;
  auto copy = first;
  ASSERT_EQ(Open(server.ctx, first, &text), SEC_E_OK);
  EXPECT_EQ(text, "first");
  EXPECT_EQ(Open(server.ctx, copy), SEC_E_OUT_OF_SEQUENCE) << "replayed";
  ASSERT_EQ(Open(server.ctx, second, &text), SEC_E_OK);
  EXPECT_EQ(text, "second");

  // Signatures share the protection: the data stays clear and any change is found.
  std::string clear = "signed, not sealed";
  std::vector<BYTE> token(24);
  SecBuffer b[2] = {{24, SECBUFFER_TOKEN, token.data()},
                    {static_cast<ULONG>(clear.size()), SECBUFFER_DATA, clear.data()}};
  SecBufferDesc d{SECBUFFER_VERSION, 2, b};
  ASSERT_EQ(MakeSignature(&server.ctx, 0, &d, 0), SEC_E_OK);
  EXPECT_EQ(clear, "signed, not sealed");
  clear[0] = 'S';
  EXPECT_EQ(VerifySignature(&client.ctx, &d, 0, nullptr), SEC_E_MESSAGE_ALTERED);
  clear[0] = 's';
  EXPECT_EQ(VerifySignature(&client.ctx, &d, 0, nullptr), SEC_E_OK);
}

TEST_F(Sspi, AWrongPasswordIsDeniedAndCountsTowardLockout) {
  for (int attempt = 1; attempt <= 3; ++attempt) {
    Peer client("Negotiate", "alice", "wrong horse");
    Peer server("Negotiate");
    auto r = Handshake(client, server);
    EXPECT_EQ(r.server, SEC_E_LOGON_DENIED) << attempt;
    EXPECT_EQ(store_->Of("alice").failed, attempt);
    // The failed context is dead for sealing.
    SECURITY_STATUS sealed = SEC_E_OK;
    Seal(server.ctx, "x", &sealed);
    EXPECT_EQ(sealed, SEC_E_INVALID_HANDLE) << attempt;
  }
  // At the threshold even the right password is refused, and the answer looks the same.
  Peer client("Negotiate", "alice", "correct horse");
  Peer server("Negotiate");
  EXPECT_EQ(Handshake(client, server).server, SEC_E_LOGON_DENIED);

  // An unknown account gets a challenge like any other and is denied at the proof.
  Peer ghostClient("Negotiate", "ghost", "whatever");
  Peer ghostServer("Negotiate");
  std::vector<BYTE> t1, t2;
  ASSERT_EQ(ghostClient.Step({}, &t1), SEC_I_CONTINUE_NEEDED);
  ASSERT_EQ(ghostServer.Step(t1, &t2), SEC_I_CONTINUE_NEEDED);
  sspi::ServerFirst s1;
  ASSERT_TRUE(sspi::Decode(t2, &s1));
  EXPECT_EQ(s1.salt.size(), 16u);
  EXPECT_EQ(s1.iterations, store_->Of("alice").verifier.iterations);
  ASSERT_EQ(ghostClient.Step(t2, &t1), SEC_I_CONTINUE_NEEDED);
  EXPECT_EQ(ghostServer.Step(t1, &t2), SEC_E_LOGON_DENIED);

  // A store this process cannot read gives no answer either way.
  store_->unavailable = true;
  Peer c3("NTLM", "alice", "correct horse");
  Peer s3("NTLM");
  EXPECT_EQ(Handshake(c3, s3).server, SEC_E_NO_AUTHENTICATING_AUTHORITY);
}

TEST_F(Sspi, TheClientChecksTheServer) {
  // Each row changes the server's tokens on the way; the client refuses and ends its context.
  struct Row {
    const char* name;
    std::function<void(std::vector<BYTE>&)> first, final;
    SECURITY_STATUS expected;
  };
  auto replace = [](std::vector<BYTE>& t, std::string_view from, std::string_view to) {
    std::string s(t.begin(), t.end());
    auto at = s.find(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
    t.assign(s.begin(), s.end());
  };
  const Row rows[] = {
      {"signature changed", nullptr, [](std::vector<BYTE>& t) { t[4] = t[4] == 'A' ? 'B' : 'A'; },
       SEC_E_MUTUAL_AUTH_FAILED},
      {"nonce not extending ours", [](std::vector<BYTE>& t) { t[3] ^= 0x01; }, nullptr, SEC_E_INVALID_TOKEN},
      {"work factor too high", [&](std::vector<BYTE>& t) { replace(t, ",i=10000", ",i=2000000"); }, nullptr,
       SEC_E_INVALID_TOKEN},
      {"work factor too low", [&](std::vector<BYTE>& t) { replace(t, ",i=10000", ",i=1"); }, nullptr,
       SEC_E_INVALID_TOKEN},
  };
  for (const Row& r : rows) {
    Peer client("NTLM", "alice", "correct horse");
    Peer server("NTLM");
    std::vector<BYTE> toServer, toClient;
    ASSERT_EQ(client.Step({}, &toServer), SEC_I_CONTINUE_NEEDED) << r.name;
    ASSERT_EQ(server.Step(toServer, &toClient), SEC_I_CONTINUE_NEEDED) << r.name;
    if (r.first) {
      r.first(toClient);
      EXPECT_EQ(client.Step(toClient, &toServer), r.expected) << r.name;
      continue;
    }
    ASSERT_EQ(client.Step(toClient, &toServer), SEC_I_CONTINUE_NEEDED) << r.name;
    ASSERT_EQ(server.Step(toServer, &toClient), SEC_E_OK) << r.name;
    r.final(toClient);
    EXPECT_EQ(client.Step(toClient, &toServer), r.expected) << r.name;
    SECURITY_STATUS sealed;
    Seal(client.ctx, "x", &sealed);
    EXPECT_EQ(sealed, SEC_E_INVALID_HANDLE) << r.name;
  }
}

TEST_F(Sspi, ImpersonationGivesTheThreadTheClientsToken) {
  Peer client("Negotiate", "alice", "correct horse");
  Peer server("Negotiate");
  ASSERT_EQ(Handshake(client, server).server, SEC_E_OK);
  // Only the accepting side impersonates.
  EXPECT_EQ(ImpersonateSecurityContext(&client.ctx), SEC_E_NO_IMPERSONATION);
  std::string before, during, after;
  ASSERT_TRUE(GetUserName(&before));
  ASSERT_EQ(ImpersonateSecurityContext(&server.ctx), SEC_E_OK);
  ASSERT_TRUE(GetUserName(&during));
  ASSERT_EQ(RevertSecurityContext(&server.ctx), SEC_E_OK);
  ASSERT_TRUE(GetUserName(&after));
  EXPECT_EQ(during, "nobody");
  EXPECT_EQ(after, before);
}

// The accounts the machine keeps, with the lockout policy an administrator sets.
class SspiMachineAccounts : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "adding accounts needs an elevated administrator";
    if (zelvo::test::ChildRole().empty()) {
      USER_INFO_1 carol;
      carol.usri1_name = "carol";
      carol.usri1_password = "Pass word 1";
      ASSERT_EQ(NetUserAdd("", 1, reinterpret_cast<const BYTE*>(&carol), nullptr), NERR_Success);
      USER_MODALS_INFO_3 policy{1800, 1800, 3};
      ASSERT_EQ(NetUserModalsSet("", 3, reinterpret_cast<const BYTE*>(&policy), nullptr), NERR_Success);
    }
  }
  zelvo::test::VerifierStoreReset reset_;
};

TEST_F(SspiMachineAccounts, LogOnAgainstTheVerifiersAndLockOutAtTheThreshold) {
  if (zelvo::test::ChildRole() == "standard") {
    // Only the verifiers' owner can answer for an account.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(90);
    Peer client("NTLM", "carol", "Pass word 1");
    Peer server("NTLM");
    _exit(Handshake(client, server).server == SEC_E_NO_AUTHENTICATING_AUTHORITY ? 0 : 1);
  }
  {
    Peer client("Negotiate", "carol", "Pass word 1");
    Peer server("Negotiate");
    auto r = Handshake(client, server);
    ASSERT_EQ(r.server, SEC_E_OK);
    EXPECT_EQ(r.client, SEC_E_OK);
    std::string computer;
    ASSERT_TRUE(GetComputerName(&computer));
    SecPkgContext_Names names;
    ASSERT_EQ(QueryContextAttributes(&server.ctx, SECPKG_ATTR_NAMES, &names), SEC_E_OK);
    EXPECT_EQ(names.sUserName, computer + "\\carol");
  }
  EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "standard",
                                        {{"ZELVO_MACHINE", MachinePath().string()}}),
            0);
  // Host users' passwords are the host's: the machine has nothing to check them against.
  {
    Peer client("NTLM", "nobody", "anything");
    Peer server("NTLM");
    EXPECT_EQ(Handshake(client, server).server, SEC_E_LOGON_DENIED);
  }
  for (int attempt = 1; attempt <= 3; ++attempt) {
    Peer client("NTLM", "carol", "Pass word 2");
    Peer server("NTLM");
    EXPECT_EQ(Handshake(client, server).server, SEC_E_LOGON_DENIED) << attempt;
  }
  Peer client("NTLM", "carol", "Pass word 1");
  Peer server("NTLM");
  EXPECT_EQ(Handshake(client, server).server, SEC_E_LOGON_DENIED) << "locked out at the threshold";
  ACCOUNT_VERIFIER v;
  EXPECT_EQ(GetAccountVerifier("", "carol", &v), ERROR_ACCOUNT_LOCKED_OUT);
}

// An account with no host user behind it acts with a token of its own: its SID, its groups by
// SID from the account store, only the privileges the LSA gives it, and nobody's host identity.
TEST_F(SspiMachineAccounts, ImpersonatingAMachineAccountGivesTheThreadItsToken) {
  if (zelvo::test::ChildRole() == "standard") {
    // A standard account may not take a kept account's token without its password.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(90);
    Sid carol;
    std::string domain;
    SID_NAME_USE use;
    if (!LookupAccountName("", "carol", &carol, &domain, &use)) _exit(91);
    // Not even a token only to identify the account.
    for (SECURITY_IMPERSONATION_LEVEL level : {SecurityImpersonation, SecurityIdentification}) {
      SetLastError(0xDEADBEEF);
      if (ImpersonateKeptAccount(carol, level) || GetLastError() != ERROR_PRIVILEGE_NOT_HELD) _exit(92);
    }
    HANDLE token = nullptr;
    _exit(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, false, &token) ? 93 : 0);
  }
  LOCALGROUP_INFO_1 auditors{"Auditors", ""};
  ASSERT_EQ(NetLocalGroupAdd("", 1, reinterpret_cast<const BYTE*>(&auditors), nullptr), NERR_Success);
  LOCALGROUP_MEMBERS_INFO_3 member{"carol"};
  ASSERT_EQ(NetLocalGroupAddMembers("", "Auditors", 3, reinterpret_cast<const BYTE*>(&member), 1), NERR_Success);
  Sid carol, auditorsSid;
  std::string domain;
  SID_NAME_USE use;
  ASSERT_TRUE(LookupAccountName("", "carol", &carol, &domain, &use));
  ASSERT_TRUE(LookupAccountName("", "Auditors", &auditorsSid, &domain, &use));
  LSA_HANDLE policy = nullptr;
  ASSERT_EQ(LsaOpenPolicy("", POLICY_ALL_ACCESS, &policy), 0);
  EXPECT_EQ(LsaAddAccountRights(policy, auditorsSid, {SE_SECURITY_NAME}), 0);
  LsaClose(policy);

  // Files whose DACLs name the account, its group, or neither.
  std::filesystem::create_directories(MachinePath() / "drive_c" / "imp");
  struct Row {
    const char* name;
    std::string dacl;
    bool granted;
  } const rows[] = {
      {"names-carol.txt", "D:(A;;FR;;;" + SidToString(carol) + ")", true},
      {"names-her-group.txt", "D:(A;;FR;;;" + SidToString(auditorsSid) + ")", true},
      {"denies-her-group.txt", "D:(D;;FR;;;" + SidToString(auditorsSid) + ")(A;;FR;;;" + SidToString(carol) + ")",
       false},
      {"names-administrators.txt", "D:(A;;FR;;;BA)", false},
  };
  for (auto const& row : rows) {
    std::ofstream(MachinePath() / "drive_c" / "imp" / row.name) << "x";
    std::vector<BYTE> sd;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptor(row.dacl, SDDL_REVISION_1, &sd)) << row.name;
    ASSERT_TRUE(SetFileSecurity(std::string("C:\\imp\\") + row.name, DACL_SECURITY_INFORMATION, sd)) << row.name;
  }

  Peer client("Negotiate", "carol", "Pass word 1");
  Peer server("Negotiate");
  ASSERT_EQ(Handshake(client, server).server, SEC_E_OK);
  std::string before;
  ASSERT_TRUE(GetUserName(&before));
  ASSERT_EQ(ImpersonateSecurityContext(&server.ctx), SEC_E_OK);
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, false, &token));
  TOKEN_USER user;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, &user));
  EXPECT_EQ(user.User.Sid, carol);
  std::string during;
  ASSERT_TRUE(GetUserName(&during));
  EXPECT_EQ(during, "carol");

  TOKEN_GROUPS groups;
  ASSERT_TRUE(GetTokenInformation(token, TokenGroups, &groups));
  auto has = [&](const Sid& sid) {
    return std::any_of(groups.Groups.begin(), groups.Groups.end(), [&](auto const& g) { return g.Sid == sid; });
  };
  for (Sid const& sid : {auditorsSid, WellKnownSid(WinBuiltinUsersSid), WellKnownSid(WinWorldSid),
                         WellKnownSid(WinNetworkSid), WellKnownSid(WinAuthenticatedUserSid)})
    EXPECT_TRUE(has(sid)) << SidToString(sid);
  EXPECT_FALSE(has(WellKnownSid(WinBuiltinAdministratorsSid)));
  EXPECT_FALSE(IsUserAnAdmin());

  // Privileges: what the LSA gives her group, and nothing an administrator holds.
  TOKEN_PRIVILEGES privileges;
  ASSERT_TRUE(GetTokenInformation(token, TokenPrivileges, &privileges));
  auto holds = [&](const char* name) {
    LUID luid;
    EXPECT_TRUE(LookupPrivilegeValue("", name, &luid)) << name;
    return std::any_of(privileges.Privileges.begin(), privileges.Privileges.end(),
                       [&](auto const& p) { return p.Luid == luid; });
  };
  EXPECT_TRUE(holds(SE_SECURITY_NAME));
  EXPECT_TRUE(holds(SE_CHANGE_NOTIFY_NAME));
  EXPECT_FALSE(holds(SE_DEBUG_NAME));
  EXPECT_FALSE(holds(SE_BACKUP_NAME));
  EXPECT_FALSE(holds(SE_TCB_NAME));

  // The files' DACLs decide for her, through her SID and her group's.
  constexpr GENERIC_MAPPING kFileMapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                                         FILE_ALL_ACCESS};
  ASSERT_EQ(RevertSecurityContext(&server.ctx), SEC_E_OK);
  std::vector<std::vector<BYTE>> descriptors;
  for (auto const& row : rows) {
    std::vector<BYTE> sd;
    ASSERT_TRUE(GetFileSecurity(std::string("C:\\imp\\") + row.name,
                                OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                &sd))
        << row.name;
    descriptors.push_back(std::move(sd));
  }
  ASSERT_EQ(ImpersonateSecurityContext(&server.ctx), SEC_E_OK);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    ACCESS_MASK granted = 0;
    bool status = false;
    ASSERT_TRUE(AccessCheck(descriptors[i], token, FILE_GENERIC_READ, kFileMapping, &granted, &status)) << rows[i].name;
    EXPECT_EQ(status, rows[i].granted) << rows[i].name;
    // The machine's own reads of the descriptor ask the thread's token too.
    std::vector<BYTE> sd;
    SetLastError(0xDEADBEEF);
    bool const read = GetFileSecurity(std::string("C:\\imp\\") + rows[i].name, DACL_SECURITY_INFORMATION, &sd);
    EXPECT_EQ(read, rows[i].granted) << rows[i].name;
    EXPECT_EQ(GetLastError(), read ? 0xDEADBEEF : ERROR_ACCESS_DENIED) << rows[i].name;
  }
  CloseHandle(token);

  // Reverting ends it: the thread is itself again.
  ASSERT_EQ(RevertSecurityContext(&server.ctx), SEC_E_OK);
  SetLastError(0xDEADBEEF);
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, false, &token));
  EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
  std::string after;
  ASSERT_TRUE(GetUserName(&after));
  EXPECT_EQ(after, before);

  // Only this computer's kept accounts have such a token: not a host user, not a made-up SID.
  Sid madeUp = carol;
  madeUp.SubAuthority.back() += 977;
  for (Sid const& sid : {SidOfHostUser(65534), madeUp, WellKnownSid(WinBuiltinUsersSid)}) {
    SetLastError(0xDEADBEEF);
    EXPECT_FALSE(ImpersonateKeptAccount(sid)) << SidToString(sid);
    EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_USER) << SidToString(sid);
  }
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, false, &token));
  EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "standard",
                                        {{"ZELVO_MACHINE", MachinePath().string()}}),
            0);
}

// One token or sealed message per pipe message.
constexpr const char* kPipeName = "\\\\.\\pipe\\ZelvoSspiTest";

bool SendFrame(HANDLE pipe, const std::vector<BYTE>& bytes) {
  DWORD written = 0;
  return WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &written) && written == bytes.size();
}
bool ReceiveFrame(HANDLE pipe, std::vector<BYTE>* bytes) {
  bytes->resize(kPipeMessageSize);
  DWORD read = 0;
  if (!ReadFile(pipe, bytes->data(), static_cast<DWORD>(bytes->size()), &read)) return false;
  bytes->resize(read);
  return true;
}

// The client runs in a child process; its exit code is its verdict.
int ClientOverPipe() {
  HANDLE pipe = CreateFile(kPipeName, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0);
  if (pipe == INVALID_HANDLE_VALUE) return 9;
  Peer client("Negotiate", "alice", "correct horse");
  std::vector<BYTE> out, in;
  if (client.Step({}, &out) != SEC_I_CONTINUE_NEEDED || !SendFrame(pipe, out)) return 10;
  if (!ReceiveFrame(pipe, &in) || client.Step(in, &out) != SEC_I_CONTINUE_NEEDED || !SendFrame(pipe, out)) return 11;
  if (!ReceiveFrame(pipe, &in) || client.Step(in, &out) != SEC_E_OK) return 12;
  if (!SendFrame(pipe, Seal(client.ctx, "ping from the child"))) return 13;
  std::string text;
  if (!ReceiveFrame(pipe, &in) || Open(client.ctx, in, &text) != SEC_E_OK || text != "pong from the parent") return 14;
  CloseHandle(pipe);
  return 0;
}

TEST_F(Sspi, TwoProcessesOverANamedPipe) {
  HANDLE pipe = CreateNamedPipe(kPipeName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                                0, 0, 0);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
  pid_t const pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(ClientOverPipe());
  bool const connected = ConnectNamedPipe(pipe) || GetLastError() == ERROR_PIPE_CONNECTED;
  EXPECT_TRUE(connected) << GetLastError();
  Peer server("Negotiate");
  std::vector<BYTE> in, out;
  std::string text;
  bool ok = connected && ReceiveFrame(pipe, &in) && server.Step(in, &out) == SEC_I_CONTINUE_NEEDED &&
            SendFrame(pipe, out) && ReceiveFrame(pipe, &in) && server.Step(in, &out) == SEC_E_OK &&
            SendFrame(pipe, out) && ReceiveFrame(pipe, &in) && Open(server.ctx, in, &text) == SEC_E_OK;
  EXPECT_TRUE(ok);
  EXPECT_EQ(text, "ping from the child");
  if (ok) {
    EXPECT_TRUE(SendFrame(pipe, Seal(server.ctx, "pong from the parent")));
  }
  int status = 0;
  if (!ok) ::kill(pid, SIGKILL);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  CloseHandle(pipe);
  ASSERT_TRUE(WIFEXITED(status));
  // The child's code names the step it failed at.
  EXPECT_TRUE(!ok || WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
}

}  // namespace
}  // namespace win
