// zelvo-machine version: a fresh machine becomes XP and back; a machine in use stays as it is.
#include <string>

#include <gtest/gtest.h>

#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/core/Paths.h"
#include "Platform/core/WinError.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/RegistryHelpers.h"
#include "tools/machine/tests/ToolRunner.h"
#include "tools/testsupport/TestSupport.h"

namespace {

using namespace zelvo::machinetool::test;

constexpr const char* kBits = "SYSTEM\\ControlSet001\\Services\\BITS";
constexpr const char* kMarker = "SYSTEM\\ControlSet001\\Control\\ZelvoMachine";
constexpr const char* kPowerSchemes = "SYSTEM\\CurrentControlSet\\Control\\Power\\User\\PowerSchemes";

class VersionToolTest : public zelvo::test::MachineTest {
 protected:
  std::string ServiceSet() { return win::RegGetString(win::HKEY_LOCAL_MACHINE, kMarker, "ServiceSet").value_or(""); }
};

TEST_F(VersionToolTest, AFreshMachineBecomesXpAndBack) {
  EXPECT_EQ(Tool({"version"}).out, "Windows Vista Service Pack 2 (64-bit)\n");
  ToolRun r = Tool({"version", "xp"}, /*standardUser=*/true);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(ServiceSet(), "Vista");

  r = Tool({"version", "xp"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "The machine is now Windows XP Service Pack 3 (32-bit).\n");
  EXPECT_EQ(ServiceSet(), "XP");
  // XP keeps no power schemes where Vista does; Vista gets its three back, Balanced active.
  EXPECT_FALSE(win::RegKeyExists(win::HKEY_LOCAL_MACHINE, kPowerSchemes, win::KEY_WOW64_64KEY));
  // Vista's own scheduled tasks go with it, and come back with it.
  EXPECT_EQ(Tool({"tasks"}).out.find("Consolidator"), std::string::npos);
  EXPECT_EQ(Tool({"version", "xp"}).out, "The machine is already Windows XP Service Pack 3 (32-bit).\n");
  r = Tool({"version", "vista"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "The machine is now Windows Vista Service Pack 2 (64-bit).\n");
  EXPECT_EQ(ServiceSet(), "Vista");
  EXPECT_NE(Tool({"tasks"}).out.find("\\Microsoft\\Windows\\Customer Experience Improvement Program\\Consolidator"),
            std::string::npos);
  EXPECT_EQ(win::RegGetString(win::HKEY_LOCAL_MACHINE, kPowerSchemes, "ActivePowerScheme", win::KEY_WOW64_64KEY),
            "381b4222-f694-41f0-9685-ff5bb260df2e");
  EXPECT_TRUE(win::RegKeyExists(win::HKEY_LOCAL_MACHINE, std::string(kPowerSchemes) + "\\8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c",
                                win::KEY_WOW64_64KEY));
  EXPECT_EQ(Tool({"version", "me"}).code, 2);
}

TEST_F(VersionToolTest, AMachineInUseStaysAsItIs) {
  // A service whose start type was changed would lose the change in the swap.
  const win::DWORD start = win::RegGetDword(win::HKEY_LOCAL_MACHINE, kBits, "Start", win::KEY_WOW64_64KEY).value_or(0);
  ASSERT_EQ(win::RegSetDword(win::HKEY_LOCAL_MACHINE, kBits, "Start", start == 4 ? 3 : 4, win::KEY_WOW64_64KEY), 0);
  ToolRun r = Tool({"version", "xp"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("in use"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("BITS\\Start differs"), std::string::npos) << r.err;
  EXPECT_EQ(Tool({"version"}).out, "Windows Vista Service Pack 2 (64-bit)\n");
  ASSERT_EQ(win::RegSetDword(win::HKEY_LOCAL_MACHINE, kBits, "Start", start, win::KEY_WOW64_64KEY), 0);

  // Backup sessions were recorded on this Windows.
  ASSERT_TRUE(Zvregistry::BackupStart(0, ""));
  Zvregistry::BackupEnd();
  r = Tool({"version", "xp"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("backup session"), std::string::npos) << r.err;
  EXPECT_EQ(ServiceSet(), "Vista");
}

// Whether a Windows path is there on the machine's drive.
bool OnMachine(const std::string& winPath) {
  auto host = win::HostPathFromWinPath(winPath);
  std::error_code ec;
  return host && std::filesystem::exists(*host, ec);
}

// XP lays profiles out in "Documents and Settings": the Default profile, everyone's folders and
// the shortcuts in them move there, the shell folders name them, and a profile made afterwards
// takes XP's layout. Vista puts them all back.
TEST_F(VersionToolTest, XpGetsItsShellFoldersAndProfileLayout) {
  constexpr const char* kShortcut = "Quillpad Notes 3.lnk";
  const std::string sid = win::machine::UserSidForUid(65534);
  const std::string userShell = sid + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
  ASSERT_TRUE(OnMachine(std::string("C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\") + kShortcut));

  ToolRun r = Tool({"version", "xp"});
  ASSERT_EQ(r.code, 0) << r.err;
  win::machine::ResetCaches();
  EXPECT_EQ(Zvregistry::GetFolderLocStr(0x16), "C:\\Documents and Settings\\All Users\\Start Menu");
  EXPECT_EQ(Zvregistry::GetFolderLocStr(0x19), "C:\\Documents and Settings\\All Users\\Desktop");
  EXPECT_EQ(Zvregistry::GetFolderLocStr(0x08), "C:\\Documents and Settings\\Default User\\Recent");
  EXPECT_EQ(Zvregistry::GetFolderLocStr(0x1a), "C:\\Documents and Settings\\Default User\\Application Data");
  EXPECT_TRUE(OnMachine(std::string("C:\\Documents and Settings\\All Users\\Start Menu\\Programs\\") +
                                       kShortcut));
  EXPECT_TRUE(OnMachine("C:\\Documents and Settings\\Default User\\Start Menu\\Programs"));
  EXPECT_FALSE(OnMachine("C:\\Users\\Default"));
  EXPECT_FALSE(OnMachine("C:\\ProgramData"));
  EXPECT_EQ(win::machine::EnsureUserProfile(65534), win::ERROR_SUCCESS);
  const std::string profile = win::machine::ProfileFolderOf(65534);
  EXPECT_EQ(profile.rfind("C:\\Documents and Settings\\", 0), 0u) << profile;
  EXPECT_EQ(win::RegGetString(win::HKEY_USERS, userShell, "Recent"), profile + "\\Recent");
  EXPECT_EQ(win::RegGetString(win::HKEY_USERS, userShell, "Local AppData"),
            profile + "\\Local Settings\\Application Data");
  EXPECT_TRUE(OnMachine(profile + "\\Start Menu\\Programs\\Startup"));
  // Windows Messenger comes with XP, found through its App Paths entry.
  constexpr const char* kMessengerAppPath = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msmsgs.exe";
  EXPECT_TRUE(OnMachine("C:\\Program Files\\Messenger\\msmsgs.exe"));
  EXPECT_EQ(win::RegGetString(win::HKEY_LOCAL_MACHINE, kMessengerAppPath, ""), "C:\\Program Files\\Messenger\\msmsgs.exe");

  r = Tool({"version", "vista"});
  ASSERT_EQ(r.code, 0) << r.err;
  win::machine::ResetCaches();
  EXPECT_EQ(Zvregistry::GetFolderLocStr(0x16), "C:\\ProgramData\\Microsoft\\Windows\\Start Menu");
  EXPECT_EQ(Zvregistry::GetFolderLocStr(0x08), "C:\\Users\\Default\\AppData\\Roaming\\Microsoft\\Windows\\Recent");
  EXPECT_TRUE(OnMachine(std::string("C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\") +
                                       kShortcut));
  EXPECT_TRUE(OnMachine("C:\\Users\\Public\\Desktop\\Tessera Image Viewer.lnk"));
  EXPECT_TRUE(OnMachine("C:\\Users\\Default\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs"));
  EXPECT_FALSE(OnMachine("C:\\Program Files\\Messenger"));
  EXPECT_FALSE(win::RegGetString(win::HKEY_LOCAL_MACHINE, kMessengerAppPath, ""));
}

}  // namespace
