#include "Components/ZVApps/ZVInstalledApp.h"

#include <gtest/gtest.h>

namespace zvapps {
namespace {

TEST(ZVID, ParsesTheIdentifierShapes) {
  struct Case {
    const char* id;
    bool wow64;
    bool ok;
    bool currentUser;
    const char* path;
    bool view64;
  } cases[] = {
      {"M32:", false, true, false, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\", false},
      {"M32:{1234}", false, true, false, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{1234}", false},
      {"M32:X", true, true, false, "Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\X", false},
      {"U64:X", false, true, true, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\X", false},
      {"U64:X", true, true, true, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\X", false},
      {"Uzz:My Tool ", false, true, true, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\My Tool ", false},
      {"M64:X", false, false, false, "", false},
      {"M64:X", true, true, false, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\X", true},
      {"m32:X", false, false, false, "", false},
      {"M32X", false, false, false, "", false},
      {"M3", false, false, false, "", false},
      {"X32:Y", false, false, false, "", false},
  };
  for (const auto& c : cases) {
    win::HKEY root = nullptr;
    std::string path;
    bool view64 = true;
    bool ok = GetRegKeyFromZVID(c.id, root, path, view64, c.wow64);
    EXPECT_EQ(ok, c.ok) << c.id << " wow64=" << c.wow64;
    if (!ok) continue;
    EXPECT_EQ(root, c.currentUser ? win::HKEY_CURRENT_USER : win::HKEY_LOCAL_MACHINE) << c.id;
    EXPECT_EQ(path, c.path) << c.id;
    EXPECT_EQ(view64, c.view64) << c.id;
  }
}

TEST(ZVID, BuiltIdentifiersParseBack) {
  EXPECT_EQ(MakeZVID(false, false, "{AB-CD}"), "M32:{AB-CD}");
  EXPECT_EQ(MakeZVID(true, false, "MyTool"), "U32:MyTool");
  EXPECT_EQ(MakeZVID(false, true, "x"), "M64:x");
  win::HKEY root;
  std::string path;
  bool view64;
  ASSERT_TRUE(GetRegKeyFromZVID(MakeZVID(false, true, "Tool 2"), root, path, view64, true));
  EXPECT_TRUE(view64);
  EXPECT_EQ(path.substr(path.rfind('\\') + 1), "Tool 2");
}

TEST(InstalledApp, FreshRecordCopyAndActions) {
  TInstalledApp app;
  EXPECT_EQ(app.UsageValue, -1);
  EXPECT_EQ(app.StartCount, 0);
  EXPECT_FALSE(app.ModifyAvailable(false));  // not an Installer entry, no ModifyPath
  app.ModifyPath = "setup.exe /modify";
  app.NoModify = true;
  EXPECT_FALSE(app.ModifyAvailable(false));
  EXPECT_TRUE(app.ModifyAvailable(true));
  app.WindowsInstaller = true;
  EXPECT_TRUE(app.UninstallAvaiable(false));
  app.NoRemove = true;
  EXPECT_FALSE(app.UninstallAvaiable(true));  // nothing to run
  EXPECT_TRUE(app.RepairAvailabe());
  app.NoRepair = true;
  EXPECT_FALSE(app.RepairAvailabe());

  app.Name = "Tool";
  app.Icon = "tool.ico";
  app.UsageValue = 7;
  TInstalledApp copy;
  copy.Copy(&app);
  EXPECT_EQ(copy.Name, "Tool");
  EXPECT_TRUE(copy.NoRepair);
  EXPECT_EQ(copy.UsageValue, 7);
  TInstalledApp slow;
  slow.CopySlowData(&app);
  EXPECT_EQ(slow.Icon, "tool.ico");
  EXPECT_EQ(slow.Name, "");
  slow.Copy(nullptr);
  EXPECT_EQ(slow.Icon, "tool.ico");

  TInstalledAppList list;
  list.Add(std::make_unique<TInstalledApp>(copy));
  EXPECT_EQ(list.GetItem(0)->Name, "Tool");
  EXPECT_EQ(list.GetItem(1), nullptr);
  list.FreeAndClearItems();
  EXPECT_EQ(list.Count(), 0u);
}

}  // namespace
}  // namespace zvapps
