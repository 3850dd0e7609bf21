// Environment strings as each kind of program on each machine sees them.
#include <grp.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/files/SystemEnvironment.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/security/Accounts.h"
#include "tools/testsupport/TestSupport.h"

namespace {

using namespace win;
using machine::WindowsVersion;

// Names the host might carry that these tests expect from the machine.
void ForgetHostNames() {
  for (const char* name : {"TEMP", "TMP", "USERPROFILE", "USERNAME", "COMPUTERNAME", "ComSpec", "windir",
                           "SystemRoot", "ProgramFiles", "ALLUSERSPROFILE", "ProgramData", "APPDATA"})
    unsetenv(name);
}

std::string Expand(std::string_view text) {
  std::string out;
  ExpandEnvironmentStrings(text, out);
  return out;
}

TEST(Environment, PerMachineAndBitness) {
  struct Row {
    const char* name;
    WindowsVersion version;
    bool machine64;
    bool program32;
    const char* in;
    const char* out;
  } rows[] = {
      {"native program files", WindowsVersion::Vista, true, false, "%ProgramFiles%\\x", "C:\\Program Files\\x"},
      {"a 32-bit program on a 64-bit machine", WindowsVersion::Vista, true, true, "%ProgramFiles%",
       "C:\\Program Files (x86)"},
      {"its common files too", WindowsVersion::Vista, true, true, "%CommonProgramFiles%",
       "C:\\Program Files (x86)\\Common Files"},
      {"and the native folder under its own name", WindowsVersion::Vista, true, true, "%ProgramW6432%",
       "C:\\Program Files"},
      {"a 32-bit program on a 32-bit machine", WindowsVersion::XP, false, true, "%ProgramFiles%", "C:\\Program Files"},
      {"the processor a 32-bit program sees", WindowsVersion::Vista, true, true,
       "%PROCESSOR_ARCHITECTURE% %PROCESSOR_ARCHITEW6432%", "x86 AMD64"},
      {"unknown names, lone and empty percents stay", WindowsVersion::Vista, true, false,
       "%SystemRoot%\\x %unknown% 100% %%", "C:\\Windows\\x %unknown% 100% %%"},
      {"an unknown name does not swallow the next", WindowsVersion::Vista, true, false, "%nope%windir%",
       "%nopeC:\\Windows"},
      {"names in any case; REG_EXPAND_SZ of the system expanded", WindowsVersion::Vista, true, false,
       "%WINDIR%|%comspec%", "C:\\Windows|C:\\Windows\\system32\\cmd.exe"},
      {"LocalSystem's TEMP is the system's", WindowsVersion::Vista, true, false, "%TEMP%", "C:\\Windows\\TEMP"},
      {"Vista's all-users folder", WindowsVersion::Vista, true, false, "%ALLUSERSPROFILE%|%ProgramData%",
       "C:\\ProgramData|C:\\ProgramData"},
      {"LocalSystem's profile", WindowsVersion::Vista, true, false, "%USERPROFILE%|%USERNAME%",
       "C:\\Windows\\system32\\config\\systemprofile|SYSTEM"},
  };
  ForgetHostNames();
  for (const auto& r : rows) {
    zelvo::test::FreshMachine m({r.version, r.machine64});
    machine::SetProgramIs32Bit(r.program32);
    EXPECT_EQ(Expand(r.in), r.out) << r.name;
    machine::SetProgramIs32Bit(false);
  }
}

TEST(Environment, LengthCountsCharactersAndTheZero) {
  zelvo::test::FreshMachine m;
  ForgetHostNames();
  std::string out;
  EXPECT_EQ(ExpandEnvironmentStrings("%SystemRoot%", out), 11u);
  EXPECT_EQ(ExpandEnvironmentStrings("", out), 1u);
  EXPECT_EQ(ExpandEnvironmentStrings("\xC3\xA9\xF0\x9F\x98\x80", out), 4u);  // é and a character of two UTF-16 units
  EXPECT_EQ(Expand("%COMPUTERNAME%"), machine::ComputerName());
}

TEST(Environment, TheProcessEnvironmentComesFirst) {
  zelvo::test::FreshMachine m;
  ASSERT_EQ(setenv("ZELVO_EXPAND_TEST", "from the process", 1), 0);
  ASSERT_EQ(setenv("windir", "Q:\\Elsewhere", 1), 0);
  EXPECT_EQ(Expand("%zelvo_expand_test%|%WINDIR%|%SystemRoot%"), "from the process|Q:\\Elsewhere|C:\\Windows");
  unsetenv("windir");
  unsetenv("ZELVO_EXPAND_TEST");
}

TEST(Environment, TheSystemsProcessesSeeTheSystemsValuesWhoeverAsks) {
  zelvo::test::FreshMachine m;
  ForgetHostNames();
  ASSERT_EQ(setenv("ProgramFiles", "Q:\\Program Files", 1), 0);
  machine::SetProgramIs32Bit(true);
  EXPECT_EQ(machine::ExpandSystemEnvironmentStrings("%ProgramFiles%|%TEMP%|%USERNAME%"),
            "C:\\Program Files|C:\\Windows\\TEMP|SYSTEM");
  machine::SetProgramIs32Bit(false);
  unsetenv("ProgramFiles");
}

class UserEnvironmentTest : public zelvo::test::MachineTest {};

TEST_F(UserEnvironmentTest, AUserSeesTheProfileAndOwnVariables) {
  if (zelvo::test::ChildRole() != "user") {
    EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "user"), 0);
    return;
  }
  ForgetHostNames();
  ASSERT_EQ(setgroups(0, nullptr), 0);
  ASSERT_EQ(setresgid(65534, 65534, 65534), 0);
  ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
  std::string user;
  ASSERT_TRUE(GetUserName(&user));
  ASSERT_EQ(RegSetString(HKEY_CURRENT_USER, "Environment", "ZVTOOLS", "%LOCALAPPDATA%\\Tools", REG_EXPAND_SZ), 0);
  ASSERT_EQ(RegSetString(HKEY_CURRENT_USER, "Environment", "TMP", "D:\\tmp"), 0);
  const std::string profile = "C:\\Users\\" + user;
  EXPECT_EQ(Expand("%USERPROFILE%|%USERNAME%"), profile + "|" + user);
  EXPECT_EQ(Expand("%APPDATA%|%ZVTOOLS%"), profile + "\\AppData\\Roaming|" + profile + "\\AppData\\Local\\Tools");
  // The user's own TMP wins over the profile's; TEMP stays the profile's.
  EXPECT_EQ(Expand("%TEMP%|%TMP%"), profile + "\\AppData\\Local\\Temp|D:\\tmp");
}

}  // namespace
