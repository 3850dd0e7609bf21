#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "Components/winlayer/AdvApi32.h"
#include "Components/winlayer/BrowsReg.h"
#include "Components/winlayer/ModuleExports.h"
#include "Components/winlayer/PackageInit.h"
#include "Components/winlayer/tests/WinlayerTestSupport.h"
#include "Platform/registry/MachineInfo.h"
#include "tools/testsupport/TestSupport.h"

using namespace winlayer;
using winlayer::test::Raised;

namespace {

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

class BrowseRegistry : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    const char* key = "SOFTWARE\\Zelvo\\BrowseTest";
    win::RegSetString(win::HKEY_LOCAL_MACHINE, key, "Three", "abc");
    win::RegSetDword(win::HKEY_LOCAL_MACHINE, key, "AllBits", 0xFFFFFFFFu);
    win::RegSetBinary(win::HKEY_LOCAL_MACHINE, key, "Big", std::vector<win::BYTE>(1000, 0x5A));
    // "ab" stored without its terminating zero.
    win::RegSetBinary(win::HKEY_LOCAL_MACHINE, key, "Unterminated", {'a', 0, 'b', 0}, win::REG_SZ);
    win::RegSetMultiString(win::HKEY_LOCAL_MACHINE, key, "Multi", {"x", "y"});
    win::RegSetString(win::HKEY_LOCAL_MACHINE, std::string(key) + "\\Child\\Leaf", "", "leaf");
  }
};

}  // namespace

TEST_F(BrowseRegistry, ListsKeysAndValuesOfTheDefaultMachineWithTheirTypes) {
  TBrowseRegistry reg;
  reg.SetAccessMask(win::KEY_READ);
  ASSERT_EQ(reg.OpenKey("\\SOFTWARE\\Microsoft"), 0);
  std::vector<std::string> keys;
  reg.GetKeyNames(keys);
  EXPECT_TRUE(Contains(keys, "Windows"));
  EXPECT_TRUE(Contains(keys, "Windows NT"));

  ASSERT_EQ(reg.OpenKey("Windows NT\\CurrentVersion"), 0);
  EXPECT_EQ(reg.CurrentPath(), "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
  std::vector<std::string> values;
  reg.GetValueNames(values);
  EXPECT_TRUE(Contains(values, "CurrentVersion"));
  EXPECT_TRUE(Contains(values, "CSDVersion"));
  win::DWORD size = 0, type = 0;
  reg.GetData("CurrentVersion", size, type);
  EXPECT_EQ(type, win::REG_SZ);
  EXPECT_EQ(reg.ReadString("CurrentVersion"), "6.0");
  EXPECT_EQ(reg.ReadString("CSDVersion"), "Service Pack 2");

  ASSERT_EQ(reg.OpenKey("\\SOFTWARE\\Zelvo\\BrowseTest"), 0);
  struct Row { const char* name; win::DWORD type; std::string text; };
  for (const Row& r : {Row{"Three", win::REG_SZ, "abc"}, Row{"AllBits", win::REG_DWORD, "4294967295"},
                       Row{"Big", win::REG_BINARY, ""}, Row{"Unterminated", win::REG_SZ, "ab"},
                       Row{"Multi", win::REG_MULTI_SZ, ""}}) {
    size = 0;
    std::vector<win::BYTE> data = reg.GetData(r.name, size, type);
    EXPECT_EQ(type, r.type) << r.name;
    EXPECT_EQ(data.size(), size) << r.name;
    EXPECT_EQ(reg.ReadString(r.name), r.text) << r.name;
  }
  // Larger than the first 255-byte read.
  size = 0;
  EXPECT_EQ(reg.GetData("Big", size, type), std::vector<win::BYTE>(1000, 0x5A));
  ENTException e = Raised([&] {
    win::DWORD s = 0, t = 0;
    reg.GetData("Missing", s, t);
  });
  EXPECT_EQ(e.ErrorCode, win::ERROR_FILE_NOT_FOUND);
  TRegKeyInfo info;
  ASSERT_TRUE(reg.GetKeyInfo(info));
  EXPECT_EQ(info.NumValues, 5u);
  EXPECT_EQ(info.NumSubKeys, 1u);
}

TEST_F(BrowseRegistry, RelativeAndAbsolutePathsAndAMissingKey) {
  TBrowseRegistry reg;
  ASSERT_EQ(reg.OpenKey("SOFTWARE\\Zelvo"), 0);
  EXPECT_EQ(reg.CurrentPath(), "SOFTWARE\\Zelvo");
  ASSERT_EQ(reg.OpenKey("BrowseTest"), 0);
  EXPECT_EQ(reg.CurrentPath(), "SOFTWARE\\Zelvo\\BrowseTest");
  win::HKEY before = reg.CurrentKey();
  EXPECT_EQ(reg.OpenKey("NoSuchKey"), static_cast<win::LONG>(win::ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(reg.CurrentKey(), before);
  EXPECT_EQ(reg.CurrentPath(), "SOFTWARE\\Zelvo\\BrowseTest");
  ASSERT_EQ(reg.OpenKey("\\SOFTWARE\\Zelvo\\BrowseTest\\Child\\Leaf"), 0);
  EXPECT_EQ(reg.CurrentPath(), "SOFTWARE\\Zelvo\\BrowseTest\\Child\\Leaf");
  std::vector<std::string> keys{"stale"};
  reg.GetKeyNames(keys);
  EXPECT_TRUE(keys.empty());
  EXPECT_EQ(reg.GetBaseKey(true), reg.CurrentKey());
  EXPECT_EQ(reg.GetBaseKey(false), win::HKEY_LOCAL_MACHINE);
}

TEST_F(BrowseRegistry, RefusesARemoteMachineWithTheWindowsError) {
  TBrowseRegistry reg;
  ENTException e = Raised([&] { reg.RegistryConnect("\\\\OTHERPC"); });
  EXPECT_EQ(e.ErrorCode, win::ERROR_BAD_NETPATH);
  EXPECT_EQ(e.Message(), "53: The network path was not found.\r\n");
  EXPECT_FALSE(reg.Connected());
  EXPECT_EQ(reg.RootKey(), win::HKEY_LOCAL_MACHINE);
}

namespace {
std::set<win::HKEY> g_closed;
win::LONG CountingClose(win::HKEY key) {
  g_closed.insert(key);
  return win::RegCloseKey(key);
}
}  // namespace

TEST_F(BrowseRegistry, DestructionDisconnectsAConnectedRoot) {
  modules::SetExportOverride("advapi32.dll", "RegCloseKey",
                             modules::ToProc(static_cast<advapi32::PRegCloseKey>(&CountingClose)));
  PackageScope package;
  win::HKEY remoteRoot = nullptr;
  {
    TBrowseRegistry reg;
    ASSERT_TRUE(reg.RegistryConnect("\\\\" + win::machine::ComputerName()));
    EXPECT_TRUE(reg.Connected());
    remoteRoot = reg.RootKey();
    ASSERT_EQ(reg.OpenKey("SOFTWARE"), 0);
  }
  EXPECT_TRUE(g_closed.count(remoteRoot));
  modules::ClearExportOverrides();
}
