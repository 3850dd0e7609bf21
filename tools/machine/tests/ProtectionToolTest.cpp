// zelvo-machine protection: the suite's password, set and cleared as the suite's page does.
#include <gtest/gtest.h>

#include "Units/uPassword.h"
#include "tools/machine/tests/ToolRunner.h"
#include "tools/testsupport/TestSupport.h"

namespace {

using namespace zelvo::machinetool::test;

class ProtectionToolTest : public zelvo::test::MachineTest {};

TEST_F(ProtectionToolTest, OnStoresTheDigestAndHintOffClearsThem) {
  ToolRun on = Tool({"protection", "on", "Secret", "my hint"});
  ASSERT_EQ(on.code, 0) << on.err;
  EXPECT_TRUE(uPassword::IsPasswordProtectionEnabled());
  EXPECT_TRUE(uPassword::CheckPassword("Secret"));
  EXPECT_FALSE(uPassword::CheckPassword("secret"));
  // Salted and slow, never the MD5 every account could look up where HKCU is LocalSystem's.
  std::string stored, md5;
  uPassword::GetPasswordHash(stored);
  uPassword::LegacyPasswordDigest("Secret", md5);
  EXPECT_TRUE(stored.starts_with("pbkdf2-sha256$")) << stored;
  EXPECT_EQ(stored.find(md5), std::string::npos);
  std::string hint;
  uPassword::GetPasswordHint(hint);
  EXPECT_EQ(hint, "my hint");

  ToolRun off = Tool({"protection", "off"});
  ASSERT_EQ(off.code, 0) << off.err;
  EXPECT_FALSE(uPassword::IsPasswordProtectionEnabled());
  EXPECT_FALSE(uPassword::CheckPassword("Secret"));
  EXPECT_TRUE(uPassword::PasswordGate(false));
}

TEST_F(ProtectionToolTest, WrongWordsAreUsageErrorsAndChangeNothing) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"protection"}, {"protection", "on", "Secret"}, {"protection", "maybe"},
                                             {"protection", "off", "x"}, {"protection", "on", "bad \xC3", "h"}}) {
    ToolRun r = Tool(args);
    EXPECT_EQ(r.code, 2) << Describe(args, r);
  }
  EXPECT_FALSE(uPassword::IsPasswordProtectionEnabled());
}

}  // namespace
