// The program password: its settings, its digest and the gate.
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "Outside/Corekit/Zvregistry.h"
#include "Units/uPassword.h"
#include "tools/testsupport/TestSupport.h"

using namespace zelvo::test;

namespace {

constexpr const char* kSecretDigest = "1e6947ac7fb3a9529a9726eb692c8cc5";

void Protect(bool on, const std::string& digest, const std::string& hint = "") {
  using namespace Zvregistry;
  ASSERT_TRUE(SetProductRegDWORDValue(kProtectionSubKey, kProtectionEnabled, on ? 1 : 0, true, false, false));
  ASSERT_TRUE(SetProductRegStringValue(kProtectionSubKey, kProtectionPasswordHash, digest, true, false, false));
  ASSERT_TRUE(SetProductRegStringValue(kProtectionSubKey, kProtectionPasswordHint, hint, true, false, false));
}

// md5sum of the text's Windows-1252 bytes, as iconv makes them.
std::string Md5sumOfAnsi(const std::string& text) {
  ::setenv("ZELVO_TEST_TEXT", text.c_str(), 1);
  FILE* p = ::popen("printf '%s' \"$ZELVO_TEST_TEXT\" | iconv -f UTF-8 -t CP1252 | md5sum", "r");
  if (!p) return "popen failed";
  char buf[64] = {};
  std::string out = std::fgets(buf, sizeof buf, p) ? std::string(buf, 32) : "";
  ::pclose(p);
  return out;
}

class PasswordTest : public MachineTest {
 protected:
  void TearDown() override {
    uPassword::SetPasswordPrompt(nullptr);
    MachineTest::TearDown();
  }
};

}  // namespace

TEST_F(PasswordTest, LegacyDigestIsMd5OfTheAnsiBytes) {
  for (const std::string text : {"Secret", "secret", "", "Größe €5 — “quoted”", "with space and \\ backslash"}) {
    SCOPED_TRACE(text);
    std::string digest = "sentinel";
    uPassword::LegacyPasswordDigest(text, digest);
    EXPECT_EQ(digest, Md5sumOfAnsi(text));
  }
  std::string digest;
  uPassword::LegacyPasswordDigest("Secret", digest);
  EXPECT_EQ(digest, kSecretDigest);
  uPassword::LegacyPasswordDigest("bad \xC3", digest);
  EXPECT_EQ(digest, "");
}

TEST_F(PasswordTest, StoredFormIsSaltedAndSlowNeverTheMd5) {
  std::string first, second;
  uPassword::HashPassword("Secret", first);
  uPassword::HashPassword("Secret", second);
  EXPECT_TRUE(first.starts_with("pbkdf2-sha256$100000$")) << first;
  EXPECT_NE(first, second);  // a fresh salt each time: one guess never serves two machines
  EXPECT_EQ(first.find(kSecretDigest), std::string::npos);
  uPassword::HashPassword("bad \xC3", first);
  EXPECT_EQ(first, "");

  // Each stored form checks its own password, in whatever case and ANSI text it was given.
  for (const std::string password : {"Secret", "Größe €5 — “quoted”", ""}) {
    SCOPED_TRACE(password);
    std::string stored;
    uPassword::HashPassword(password, stored);
    Protect(true, stored);
    EXPECT_TRUE(uPassword::CheckPassword(password));
    EXPECT_FALSE(uPassword::CheckPassword(password + " "));
    EXPECT_FALSE(uPassword::CheckPassword("secret"));
  }
}

TEST_F(PasswordTest, DamagedSaltedValuesNeverMatch) {
  std::string good;
  uPassword::HashPassword("Secret", good);
  const std::string rest = good.substr(good.find('$', 14));  // "$<salt>$<key>"
  const std::string salt = rest.substr(1, 32), key = rest.substr(34);
  const struct {
    const char* name;
    std::string stored;
  } rows[] = {
      {"no count", "pbkdf2-sha256$" + rest},
      {"count 0", "pbkdf2-sha256$0" + rest},
      {"count past the bound", "pbkdf2-sha256$10000001" + rest},
      {"other count", "pbkdf2-sha256$99999" + rest},
      {"upper-case key", "pbkdf2-sha256$100000$" + salt + "$" + std::string(key.size(), 'A')},
      {"short key", "pbkdf2-sha256$100000$" + salt + "$" + key.substr(2)},
      {"no salt", "pbkdf2-sha256$100000$$" + key},
      {"other scheme", "scrypt$100000" + rest},
      {"missing fields", "pbkdf2-sha256$100000"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Protect(true, r.stored);
    EXPECT_FALSE(uPassword::CheckPassword("Secret"));
  }
  Protect(true, good);
  EXPECT_TRUE(uPassword::CheckPassword("Secret"));
}

TEST_F(PasswordTest, OldMd5IsAcceptedOnceAndReplacedBySaltedForm) {
  Protect(true, kSecretDigest);
  std::string stored;
  EXPECT_FALSE(uPassword::CheckPassword("secret"));  // a wrong password changes nothing
  uPassword::GetPasswordHash(stored);
  EXPECT_EQ(stored, kSecretDigest);

  EXPECT_TRUE(uPassword::CheckPassword("Secret"));
  uPassword::GetPasswordHash(stored);
  EXPECT_TRUE(stored.starts_with("pbkdf2-sha256$")) << stored;
  EXPECT_TRUE(uPassword::CheckPassword("Secret"));
  EXPECT_FALSE(uPassword::CheckPassword("secret"));
  std::string again;
  uPassword::GetPasswordHash(again);
  EXPECT_EQ(again, stored);  // replaced once, not at every login
}

TEST_F(PasswordTest, DefaultMachineIsUnprotectedAndTheGateAsksNothing) {
  EXPECT_FALSE(uPassword::IsPasswordProtectionEnabled());
  std::string hash = "x", hint = "x";
  uPassword::GetPasswordHash(hash);
  uPassword::GetPasswordHint(hint);
  EXPECT_EQ(hash, "");
  EXPECT_EQ(hint, "");
  int asked = 0;
  uPassword::SetPasswordPrompt([&] { return ++asked, false; });
  EXPECT_TRUE(uPassword::PasswordGate(true));
  EXPECT_EQ(asked, 0);
}

TEST_F(PasswordTest, CheckMatchesOnlyTheExactOldDigest) {
  struct Row {
    const char* name;
    std::string stored;
    std::string entered;
    bool matches;
  };
  const Row rows[] = {
      {"right", kSecretDigest, "Secret", true},
      {"other case", kSecretDigest, "secret", false},
      {"trailing space", kSecretDigest, "Secret ", false},
      {"upper-case digest", "1E6947AC7FB3A9529A9726EB692C8CC5", "Secret", false},
      {"empty stored, empty entered", "", "", false},
      {"empty stored, failed hash", "", "bad \xC3", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Protect(true, r.stored);
    EXPECT_EQ(uPassword::CheckPassword(r.entered), r.matches);
  }
}

TEST_F(PasswordTest, GateShowsThePromptOnceAtATimeAndReturnsItsAnswer) {
  Protect(true, kSecretDigest, "my hint");
  std::string hint;
  uPassword::GetPasswordHint(hint);
  EXPECT_EQ(hint, "my hint");
  EXPECT_TRUE(uPassword::IsPasswordProtectionEnabled());

  int asked = 0;
  bool answer = true;
  bool nested = true;
  uPassword::SetPasswordPrompt([&] {
    ++asked;
    EXPECT_TRUE(uPassword::PasswordPromptShown());
    nested = uPassword::PasswordGate(false);  // a second gate while this one is open
    return answer;
  });
  EXPECT_TRUE(uPassword::PasswordGate(false));
  EXPECT_FALSE(nested);
  answer = false;
  EXPECT_FALSE(uPassword::PasswordGate(false));
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(uPassword::PasswordPromptShown());
}

TEST_F(PasswordTest, PasswordNotGivenEndsTheProcessWithZero) {
  if (ChildRole() == "cancel") {
    uPassword::SetPasswordPrompt([] { return false; });
    uPassword::PasswordGate(true);
    std::exit(7);  // the gate returned: the test fails
  }
  Protect(true, kSecretDigest);
  EXPECT_EQ(RunSelfAsChild(CurrentTestName(), "cancel"), 0);
}
