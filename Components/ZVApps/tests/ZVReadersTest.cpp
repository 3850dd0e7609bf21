// The Start-menu, ARP-cache and Prefetch readers: shortcuts as lnkinfo reads them, the filter,
// links that are not followed, cache values of any length, and Prefetch names.
#include <filesystem>
#include <fstream>

#include "Components/ZVApps/ZVARPCache.h"
#include "Components/ZVApps/ZVPrefetch.h"
#include "Components/ZVApps/ZVStartMenu.h"
#include "Components/ZVApps/tests/ZVAppsTestSupport.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/shell/ShellLink.h"

namespace fs = std::filesystem;

namespace zvapps {
namespace {

using test::AppsMachine;

// A shortcut to `target` as the machine writes one, with `description` as its name string.
std::vector<std::uint8_t> Shortcut(const std::string& target, const std::string& description) {
  auto bytes = win::MakeShellLink(target);
  if (description.empty()) return bytes;
  bytes[20] |= 0x04;  // HasName; the string data follows the link info, before the terminal block
  const auto text = win::Utf8ToUtf16LEBytes(description);
  const std::size_t chars = text.size() / 2;
  std::vector<std::uint8_t> counted = {static_cast<std::uint8_t>(chars & 0xFF), static_cast<std::uint8_t>(chars >> 8)};
  counted.insert(counted.end(), text.begin(), text.end());
  bytes.insert(bytes.end() - 4, counted.begin(), counted.end());
  return bytes;
}

void WriteBytes(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}


class Readers : public AppsMachine {
 protected:
  fs::path Host(const std::string& winPath) {
    auto host = win::HostPathFromWinPath(winPath);
    EXPECT_TRUE(host.has_value()) << winPath;
    return host.value_or(fs::path("/nonexistent"));
  }
};

TEST_F(Readers, StartMenuShortcutsAgreeWithLnkinfo) {
  const std::string common = StartMenuFolderAllUsers();
  const std::string user = StartMenuFolderCurrentUser();
  ASSERT_FALSE(common.empty());
  ASSERT_FALSE(user.empty());
  const fs::path commonHost = Host(common);
  const fs::path userHost = Host(user);
  WriteBytes(commonHost / "Programs" / "Lumen" / "Lumen Paint.lnk",
             Shortcut("C:\\Program Files (x86)\\Lumen Paint\\lumenpaint.exe", "Paint with light"));
  WriteBytes(commonHost / "Programs" / "Lumen" / "Read me.lnk",
             Shortcut("C:\\Program Files (x86)\\Lumen Paint\\readme.txt", ""));
  WriteBytes(userHost / "Programs" / "写真.lnk", Shortcut("C:\\Program Files (x86)\\写真ビューア\\shashin.exe", "写真を見る"));
  WriteBytes(userHost / "Programs" / "broken.lnk", {1, 2, 3});
  WriteBytes(userHost / "Programs" / "notes.txt", {1});
  // A link in the menu to a folder elsewhere is not walked into.
  WriteBytes(Drive() / "Elsewhere" / "hidden.lnk", Shortcut("C:\\secret.exe", "secret"));
  fs::create_directory_symlink(Drive() / "Elsewhere", userHost / "Programs" / "Linked");

  TZVStartMenu menu;
  EXPECT_FALSE(menu.Refreshed());
  ASSERT_TRUE(menu.Refresh());
  EXPECT_TRUE(menu.Refreshed());
  int checked = 0;
  std::vector<std::string> seen;
  for (int i = 0; i < menu.GetCount(); ++i) {
    TZVStartMenuEntry* entry = menu.GetEntry(i);
    const std::string file = entry->GetShortCutFilename();
    if (file.empty()) {  // the file that is no shortcut
      EXPECT_EQ(entry->GetFilename(), "");
      EXPECT_EQ(entry->GetInstallLocation(), "");
      EXPECT_EQ(entry->GetDescription(), "");
      continue;
    }
    seen.push_back(file.substr(file.find_last_of('\\') + 1));
    const fs::path host = Host(file);
    const std::string target = entry->GetInstallLocation() + "\\" + entry->GetFilename();
    EXPECT_EQ(target, zelvo::test::LnkInfoField(host, "Local path")) << file;
    EXPECT_EQ(entry->GetDescription(), zelvo::test::LnkInfoField(host, "Description")) << file;
    EXPECT_EQ(entry->AllUsers(), file.rfind(common, 0) == 0) << file;
    ++checked;
  }
  std::sort(seen.begin(), seen.end());
  // The default machine's shortcuts and the ones made here, not the one behind the link.
  EXPECT_EQ(seen, (std::vector<std::string>{"Bastion Antivirus.lnk", "Coupon Pop.lnk", "Lumen Paint Help.lnk",
                                            "Lumen Paint.lnk", "Quillpad Notes 3.lnk", "Quillpad Notes Fast Start.lnk",
                                            "Read me.lnk", "Tessera Image Viewer.lnk", "Uninstall Tessera.lnk",
                                            "写真.lnk"}));
  EXPECT_EQ(checked, 10);
  EXPECT_EQ(menu.GetCount(), 11);
  EXPECT_EQ(menu.GetEntry(menu.GetCount()), nullptr);
  EXPECT_EQ(menu.GetEntry(-1), nullptr);

  menu.SetFilter(".exe");
  EXPECT_EQ(menu.GetCount(), 8);
  // The same filter again reads nothing: a shortcut added since is not seen.
  WriteBytes(commonHost / "Programs" / "Later.lnk", Shortcut("C:\\later.exe", ""));
  menu.SetFilter(".exe");
  EXPECT_EQ(menu.GetCount(), 8);
  menu.SetFilter(".txt");
  EXPECT_EQ(menu.GetCount(), 1);
  EXPECT_TRUE(menu.Clear());
  EXPECT_EQ(menu.GetCount(), 0);
}

// A shortcut without a target answers empty texts, and keeps answering them without reading
// the shortcut again.
TEST_F(Readers, ShortcutWithoutTarget) {
  auto bytes = win::MakeShellLink("C:\\x.exe");
  bytes.resize(0x4C);
  bytes[20] = 0x80;  // Unicode, nothing else: no link info, no strings
  WriteBytes(Drive() / "Links" / "empty.lnk", bytes);
  TZVStartMenuEntry entry("C:\\Links\\empty.lnk", false);
  EXPECT_EQ(entry.GetInstallLocation(), "");
  EXPECT_EQ(entry.GetFilename(), "");
  fs::remove(Drive() / "Links" / "empty.lnk");
  EXPECT_EQ(entry.GetInstallLocation(), "");
  EXPECT_EQ(entry.GetShortCutFilename(), "C:\\Links\\empty.lnk");
}

TEST_F(Readers, StartupFolders) {
  std::string folder;
  GetStartMenuFolder(true, true, folder);
  EXPECT_EQ(folder, StartMenuFolderAutostartCurrentUser());
  GetStartMenuFolder(false, false, folder);
  EXPECT_EQ(folder, StartMenuFolderAllUsers());
  EXPECT_TRUE(IsStartMenuEntry(StartMenuFolderAutostartAllUsers() + "\\tool.lnk"));
  EXPECT_TRUE(IsStartMenuEntry(StartMenuFolderAutostartCurrentUser() + "\\tool.lnk"));
  EXPECT_FALSE(IsStartMenuEntry(StartMenuFolderAllUsers() + "\\Programs\\tool.lnk"));
  EXPECT_FALSE(IsStartMenuEntry(""));
}

TEST_F(Readers, ArpCacheValuesOfAnyLength) {
  const std::string base = "Software\\Microsoft\\Windows\\CurrentVersion\\App Management\\ARPCache\\";
  std::vector<win::BYTE> shortValue(40, 0);
  shortValue[0] = 40;
  std::vector<win::BYTE> unterminated(600, 0x41);  // the path has no end inside the value
  ASSERT_EQ(win::RegSetBinary(win::HKEY_CURRENT_USER, base + "Short", "SlowInfoCache", shortValue), 0);
  ASSERT_EQ(win::RegSetBinary(win::HKEY_CURRENT_USER, base + "Long", "SlowInfoCache", unterminated), 0);
  ASSERT_EQ(win::RegSetString(win::HKEY_CURRENT_USER, base + "Text", "SlowInfoCache", "not binary"), 0);

  TZVARPCache cache;
  ASSERT_TRUE(cache.ReadARPCache(win::HKEY_CURRENT_USER, ""));
  std::map<std::string, TZVARPEntry*> byKey;
  for (int i = 0; i < cache.GetCount(); ++i) {
    TZVARPEntry* e = cache.GetEntry(i);
    byKey[e->Name.empty() ? e->ProductCode : e->Name] = e;
  }
  ASSERT_EQ(byKey.size(), 4u);  // the default machine's two, and the short and long values
  TZVARPEntry* quill = byKey["{6F1C2A40-3B7E-4C55-9A1E-2D4B8C7E9F01}"];
  ASSERT_NE(quill, nullptr);
  EXPECT_EQ(quill->Name, "");
  EXPECT_EQ(quill->GetFilename(), "quillpad.exe");
  EXPECT_EQ(quill->GetInstallLocation(), "C:\\Program Files (x86)\\Quillpad Notes");
  EXPECT_EQ(quill->GetLastAccess(), test::Date(2009, 1, 1));
  TZVARPEntry* kiwi = byKey["Kiwi Sketch"];
  ASSERT_NE(kiwi, nullptr);
  EXPECT_EQ(kiwi->GetLastAccess(), test::Date(2009, 3, 15));
  EXPECT_EQ(kiwi->KeyPath, base + "Kiwi Sketch");

  TZVARPEntry* shortOne = byKey["Short"];
  EXPECT_EQ(shortOne->GetFilename(), "");
  EXPECT_EQ(shortOne->GetLastAccess(), 0);
  EXPECT_EQ(shortOne->Data[39], 0);
  EXPECT_EQ(shortOne->Data[40], 0);  // zero-filled, never read from beyond the value
  EXPECT_EQ(win::Utf8ToUtf16(byKey["Long"]->GetFilename()).size(), 262u);  // bounded by the field

  EXPECT_FALSE(cache.ReadARPCache(win::HKEY_CURRENT_USER, "Nowhere\\"));
  EXPECT_TRUE(cache.Clear());
  EXPECT_EQ(cache.GetCount(), 0);
}

TEST_F(Readers, PrefetchNames) {
  struct Row {
    const char* path;
    bool ok;
    const char* name;
    const char* hash;
  } rows[] = {
      {"NOTEPAD.EXE-1A2B3C4D.pf", true, "NOTEPAD.EXE", "1A2B3C4D"},
      {"MY-TOOL.EXE-0F0F0F0F.pf", true, "MY-TOOL.EXE", "0F0F0F0F"},
      {"NOHASH.pf", false, "", ""},
      {"-1A2B3C4D.pf", false, "", "1A2B3C4D"},
      {"TOOL.EXE-", false, "TOOL.EXE", ""},
  };
  for (const auto& r : rows) {
    std::string name = "x", hash = "x";
    EXPECT_EQ(SplitPrefetchFile(r.path, name, hash), r.ok) << r.path;
    EXPECT_EQ(name, r.name) << r.path;
    EXPECT_EQ(hash, r.hash) << r.path;
  }

  // The default machine's files, one below a folder whose name has a "-", and one without a hash.
  WriteBytes(Drive() / "Windows" / "Prefetch" / "Old-Runs" / "NOHASH.pf", {1});
  WriteBytes(Drive() / "Windows" / "Prefetch" / "Old-Runs" / "CALC.EXE-77777777.pf", {1});
  TZVPrefetch prefetch;
  ASSERT_TRUE(prefetch.Refresh());
  std::vector<std::string> found;
  for (int i = 0; i < prefetch.GetCount(); ++i) {
    const TZVPrefetchEntry* e = prefetch.GetEntry(i);
    found.push_back(e->ProgramName + " " + e->Hash);
    EXPECT_GT(e->Date, test::Date(2009, 1, 1)) << e->FileName;
    EXPECT_EQ(e->FileName.rfind("C:\\", 0), 0u) << e->FileName;
  }
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"CALC.EXE 77777777", "KIWI.EXE 0C9D8E7F", "QUILLPAD.EXE 1A2B3C4D",
                                             "TESSERAVIEWER.EXE 5E6F7A8B"}));
}

}  // namespace
}  // namespace zvapps
