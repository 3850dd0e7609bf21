// Verifiers and the logon rules of the accounts the machine keeps: what is stored, who may read
// it, lockout by policy, logon hours, and the host's account files left alone.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>

#include "Platform/core/WinError.h"
#include "Platform/security/SamStore.h"
#include "Platform/security/Verifiers.h"
#include "tools/testsupport/TestSupport.h"

void SamStoreFuzzOne(const std::uint8_t* data, std::size_t size);

namespace win {
namespace {

constexpr const char* kHostFiles[] = {"/etc/passwd", "/etc/group", "/etc/shadow"};

std::string Bytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class VerifiersTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    for (const char* f : kHostFiles) hostFiles_.push_back(Bytes(f));
  }
  void TearDown() override {
    sam::SetClockForTest(std::nullopt);
    // Whatever a test did to accounts, the host's own account files are as they were.
    for (std::size_t i = 0; i < std::size(kHostFiles); ++i) EXPECT_EQ(Bytes(kHostFiles[i]), hostFiles_[i]) << kHostFiles[i];
    MachineTest::TearDown();
  }
  // Administrator, enabled, with `password` and the given policy threshold.
  void PrepareAdministrator(const std::string& password, DWORD threshold = 0) {
    ASSERT_EQ(sam::Update(MachinePath().string(),
                          [&](sam::Database& db, sam::VerifierTable&) {
                            sam::StoredUser(db, 500, true).flags &= ~sam::kUfAccountDisable;
                            db.modals.lockoutThreshold = threshold;
                            return ERROR_SUCCESS;
                          }),
              ERROR_SUCCESS);
    ASSERT_EQ(SetAccountPassword("", "Administrator", password), ERROR_SUCCESS);
  }
  std::vector<std::string> hostFiles_;
};

TEST_F(VerifiersTest, AVerifierChecksThePasswordAndKeepsNoFormOfIt) {
  PrepareAdministrator("Correct horse 1");
  ACCOUNT_VERIFIER v;
  ASSERT_EQ(GetAccountVerifier("", "administrator", &v), ERROR_SUCCESS);
  EXPECT_EQ(v.name, "Administrator");
  EXPECT_EQ(v.sid.SubAuthority.back(), 500u);
  EXPECT_GE(v.salt.size(), 16u);
  EXPECT_GE(v.iterations, 4096u);
  auto right = sam::DeriveVerifier("Correct horse 1", v.salt, v.iterations);
  auto wrong = sam::DeriveVerifier("correct horse 1", v.salt, v.iterations);
  EXPECT_EQ(right.storedKey, v.storedKey);
  EXPECT_EQ(right.serverKey, v.serverKey);
  EXPECT_NE(wrong.storedKey, v.storedKey);
  // A new password gets a new salt.
  ASSERT_EQ(SetAccountPassword("", "Administrator", "Correct horse 1"), ERROR_SUCCESS);
  ACCOUNT_VERIFIER again;
  ASSERT_EQ(GetAccountVerifier("", "Administrator", &again), ERROR_SUCCESS);
  EXPECT_NE(again.salt, v.salt);
  // Neither file holds the password.
  for (const char* name : {"SamVerifiers", "SamAccounts"})
    EXPECT_EQ(Bytes((MachinePath() / "security" / name).c_str()).find("horse"), std::string::npos) << name;

  struct stat st {};
  ASSERT_EQ(::stat((MachinePath() / "security" / "SamVerifiers").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(VerifiersTest, RefusalsNameTheReason) {
  ACCOUNT_VERIFIER v;
  struct Row {
    const char* what;
    DWORD got, want;
  } const rows[] = {
      {"no such account", GetAccountVerifier("", "nobody-here", &v), ERROR_NO_SUCH_USER},
      {"disabled Guest", GetAccountVerifier("", "Guest", &v), ERROR_ACCOUNT_DISABLED},
      {"host user", GetAccountVerifier("", "nobody", &v), ERROR_NOT_SUPPORTED},
      {"host user's password", SetAccountPassword("", "nobody", "x"), ERROR_NOT_SUPPORTED},
      {"unknown computer", GetAccountVerifier("\\\\ELSEWHERE", "Administrator", &v), ERROR_BAD_NETPATH},
  };
  for (auto const& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
  PrepareAdministrator("pw");
  // An account with logon hours logs on only in them; the hour is counted from Sunday 00:00 UTC.
  DWORD const sunday = 3 * 86400;  // 4 January 1970, a Sunday
  ASSERT_EQ(sam::Update(MachinePath().string(),
                        [](sam::Database& db, sam::VerifierTable&) {
                          std::array<BYTE, 21> hours{};
                          hours[0] = 0x02;  // Sunday 01:00 to 02:00 only
                          sam::StoredUser(db, 500, true).logonHours = hours;
                          return ERROR_SUCCESS;
                        }),
            ERROR_SUCCESS);
  sam::SetClockForTest(sunday + 1 * 3600 + 5);
  EXPECT_EQ(GetAccountVerifier("", "Administrator", &v), ERROR_SUCCESS);
  sam::SetClockForTest(sunday + 2 * 3600 + 5);
  EXPECT_EQ(GetAccountVerifier("", "Administrator", &v), ERROR_INVALID_LOGON_HOURS);
}

TEST_F(VerifiersTest, LockoutAtTheThresholdEndsAfterItsDuration) {
  PrepareAdministrator("pw", 3);
  DWORD const start = 1700000000;
  sam::SetClockForTest(start);
  ACCOUNT_VERIFIER v;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(RecordLogonAttempt("", "Administrator", false), ERROR_SUCCESS);
    EXPECT_EQ(GetAccountVerifier("", "Administrator", &v), ERROR_SUCCESS) << "after " << i + 1 << " failures";
  }
  // A good logon clears the count: two more failures still do not lock.
  ASSERT_EQ(RecordLogonAttempt("", "Administrator", true), ERROR_SUCCESS);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(RecordLogonAttempt("", "Administrator", false), ERROR_SUCCESS);
  EXPECT_EQ(GetAccountVerifier("", "Administrator", &v), ERROR_SUCCESS);
  ASSERT_EQ(RecordLogonAttempt("", "Administrator", false), ERROR_SUCCESS);
  EXPECT_EQ(GetAccountVerifier("", "Administrator", &v), ERROR_ACCOUNT_LOCKED_OUT);
  sam::SetClockForTest(start + 30 * 60 - 1);
  EXPECT_EQ(GetAccountVerifier("", "Administrator", &v), ERROR_ACCOUNT_LOCKED_OUT);
  sam::SetClockForTest(start + 30 * 60);
  EXPECT_EQ(GetAccountVerifier("", "Administrator", &v), ERROR_SUCCESS);
}

TEST_F(VerifiersTest, AStandardUserCanNeitherReadNorMakeVerifiers) {
  if (zelvo::test::ChildRole() != "user") {
    ASSERT_EQ(geteuid(), 0u) << "the test drops root in a child";
    PrepareAdministrator("secret");
    EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "user"), 0);
    ACCOUNT_VERIFIER v;
    EXPECT_EQ(GetAccountVerifier("", "Administrator", &v), ERROR_SUCCESS);
    return;
  }
  ASSERT_EQ(setresgid(65534, 65534, 65534), 0);
  ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
  int fd = ::open((MachinePath() / "security" / "SamVerifiers").c_str(), O_RDONLY);
  EXPECT_LT(fd, 0);
  EXPECT_EQ(errno, EACCES);
  ACCOUNT_VERIFIER v;
  EXPECT_EQ(GetAccountVerifier("", "Administrator", &v), ERROR_ACCESS_DENIED);
  EXPECT_EQ(SetAccountPassword("", "Administrator", "mine"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RecordLogonAttempt("", "Administrator", false), ERROR_ACCESS_DENIED);
  if (testing::Test::HasFailure()) std::_Exit(1);
  std::_Exit(0);
}

TEST_F(VerifiersTest, StoreParsersSurviveCutAndMutatedFiles) {
  sam::Database db;
  db.users.push_back({});
  db.users.back().rid = 100001;
  db.users.back().name = "alice\tx%";
  db.users.back().logonHours = std::array<BYTE, 21>{0xFF, 0x01};
  db.users.back().terminal[13] = "555-0100";
  db.groups.push_back({100002, false, "Team", "the team", {"S-1-5-21-1-2-3-100001"}});
  db.aliasMembers["S-1-5-32-544"] = {"S-1-5-21-1-2-3-100001"};
  db.modals.lockoutThreshold = 5;
  sam::VerifierTable verifiers;
  verifiers[500] = sam::MakeVerifier("pw");
  std::vector<std::string> seeds = {sam::FormatDatabase(db), sam::FormatVerifiers(verifiers)};
  sam::Database parsed;
  ASSERT_TRUE(sam::ParseDatabase(seeds[0], &parsed));
  EXPECT_EQ(sam::FormatDatabase(parsed), seeds[0]);
  std::mt19937 rng(20261215);
  for (auto const& seed : seeds) {
    for (std::size_t cut = 0; cut <= seed.size(); ++cut) {
      std::vector<std::uint8_t> bytes(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(cut));
      SamStoreFuzzOne(bytes.data(), bytes.size());
    }
    for (int round = 0; round < 2000; ++round) {
      std::vector<std::uint8_t> bytes(seed.begin(), seed.end());
      for (int flips = 0; flips < 3; ++flips)
        bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
      SamStoreFuzzOne(bytes.data(), bytes.size());
    }
  }
  // A damaged file is reported, not read as empty, and stays as it was.
  std::filesystem::create_directories(MachinePath() / "security");
  std::ofstream(MachinePath() / "security" / "SamAccounts") << "ZelvoSam 1\n[user x]\n";
  sam::Database loaded;
  EXPECT_EQ(sam::LoadDatabase(MachinePath().string(), &loaded), ERROR_FILE_CORRUPT);
  EXPECT_EQ(SetAccountPassword("", "Administrator", "pw"), ERROR_FILE_CORRUPT);
  EXPECT_EQ(Bytes((MachinePath() / "security" / "SamAccounts").c_str()), "ZelvoSam 1\n[user x]\n");
}

}  // namespace
}  // namespace win
