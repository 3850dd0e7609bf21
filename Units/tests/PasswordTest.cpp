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

TEST_F(PasswordTest, DigestIsMd5OfTheAnsiBytes) {
  for (const std::string text : {"Secret", "secret", "", "Größe €5 — “quoted”", "with space and \\ backslash"}) {
    SCOPED_TRACE(text);
    std::string digest = "sentinel";
    uPassword::HashPassword(text, digest);
    EXPECT_EQ(digest, Md5sumOfAnsi(text));
  }
  std::string digest;
  uPassword::HashPassword("Secret", digest);
  EXPECT_EQ(digest, kSecretDigest);
  uPassword::HashPassword("bad \xC3", digest);
  EXPECT_EQ(digest, "");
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

TEST_F(PasswordTest, CheckMatchesOnlyTheExactStoredDigest) {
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
