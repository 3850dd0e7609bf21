// The Uninstall keys as records: the default machine's roots, order, identifiers and skips, the
// mapping of one key, FindApp, and CreateInstalledAppFromZVID with and without slow data.
#include "Components/ZVApps/ZVInstalledAppsEnumRegApps.h"

#include "Components/ZVApps/tests/ZVAppsTestSupport.h"
#include "Outside/ZVBase/ZVBase.h"

namespace zvapps {
namespace {

using test::AppsMachine;
using test::Date;
using win::HKEY_CURRENT_USER;
using win::HKEY_LOCAL_MACHINE;

constexpr const char* kQuillpad = "{6F1C2A40-3B7E-4C55-9A1E-2D4B8C7E9F01}";

class EnumRegApps : public AppsMachine {};

std::vector<std::string> Ids(const TInstalledAppList& list) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < list.Count(); ++i) ids.push_back(list.GetItem(i)->AppID);
  return ids;
}

const TInstalledApp* ById(const TInstalledAppList& list, const std::string& id) {
  for (std::size_t i = 0; i < list.Count(); ++i)
    if (list.GetItem(i)->AppID == id) return list.GetItem(i);
  return nullptr;
}

// The default 64-bit Vista machine as a 32-bit program sees it: the machine's 32-bit view, the
// user's entries, then the machine's 64-bit view, each from the last subkey to the first; system
// components and updates of other entries left out.
TEST_F(EnumRegApps, DefaultMachineRootsOrderIdsAndSkips) {
  TZVInstalledRegApps reader;
  int finished = 0;
  reader.OnEnumFinish = [&](void* sender, HRESULT error) {
    EXPECT_EQ(sender, &reader);
    EXPECT_EQ(error, 0);
    ++finished;
  };
  TInstalledAppList list;
  ASSERT_TRUE(reader.Enumerate(list));
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(Ids(list), (std::vector<std::string>{"M32:写真ビューア", std::string("M32:") + kQuillpad,
                                                 "M32:{3F7A2C91-6B4E-4D2A-9E15-7C0B8A4D2E63}", "M32:Memorix Booster",
                                                 "M32:Lumen Paint", "M32:Bastion Antivirus", "U32:Kiwi Sketch",
                                                 "M64:Tessera Viewer"}));

  const TInstalledApp* quill = ById(list, std::string("M32:") + kQuillpad);
  ASSERT_NE(quill, nullptr);
  EXPECT_EQ(quill->Name, "Quillpad Notes 3");
  EXPECT_EQ(quill->ProductCode, kQuillpad);
  EXPECT_TRUE(quill->WindowsInstaller);
  EXPECT_EQ(quill->InstallDate, Date(2008, 1, 31));
  EXPECT_EQ(quill->Size, 0x1400 * 1024);
  EXPECT_EQ(quill->InstallLocation, "C:\\Program Files (x86)\\Quillpad Notes");
  EXPECT_EQ(quill->ModifyPath, std::string("MsiExec.exe /I") + kQuillpad);
  EXPECT_FALSE(quill->Is64Bit);

  const TInstalledApp* lumen = ById(list, "M32:Lumen Paint");
  ASSERT_NE(lumen, nullptr);
  EXPECT_EQ(lumen->Publisher, "Lumen Works Ltd.");  // the indirect string of its resource module
  EXPECT_EQ(lumen->Size, 5120000000LL);
  EXPECT_EQ(lumen->InstallDate, Date(2008, 12, 24));
  EXPECT_EQ(lumen->InstallLocation, "C:\\Program Files (x86)\\Lumen Paint");
  EXPECT_EQ(lumen->HelpLink, "http://lumen.example/");
  EXPECT_EQ(lumen->Icon, "C:\\Program Files (x86)\\Lumen Paint\\lumenpaint.exe,0");

  const TInstalledApp* shashin = ById(list, "M32:写真ビューア");
  ASSERT_NE(shashin, nullptr);
  EXPECT_EQ(shashin->Name, "写真ビューア 2");
  EXPECT_EQ(shashin->Publisher, "光ソフト");

  const TInstalledApp* kiwi = ById(list, "U32:Kiwi Sketch");
  ASSERT_NE(kiwi, nullptr);
  EXPECT_EQ(kiwi->InstallDate, Date(2009, 3, 15));

  const TInstalledApp* tessera = ById(list, "M64:Tessera Viewer");
  ASSERT_NE(tessera, nullptr);
  EXPECT_TRUE(tessera->Is64Bit);
  EXPECT_GT(tessera->InstallDate, Date(2008, 1, 1));  // no InstallDate: the key's write time
  EXPECT_TRUE(tessera->NoModify);
  EXPECT_EQ(tessera->StartCount, 0);
  EXPECT_EQ(tessera->UsageValue, -1);

  // Every identifier parses back to its key and rebuilds the same record.
  for (std::size_t i = 0; i < list.Count(); ++i) {
    const TInstalledApp* app = list.GetItem(i);
    auto again = CreateInstalledAppFromZVID(app->AppID, false, 0);
    ASSERT_NE(again, nullptr) << app->AppID;
    EXPECT_EQ(again->AppID, app->AppID);
    EXPECT_EQ(again->Name, app->Name) << app->AppID;
    EXPECT_EQ(again->Is64Bit, app->Is64Bit) << app->AppID;
  }
}

// A 64-bit program sees the native view as its default and makes no 64-bit pass.
TEST_F(EnumRegApps, NativeProgramHasNoSecondView) {
  win::machine::SetProgramIs32Bit(false);
  TZVInstalledRegApps reader;
  TInstalledAppList list;
  ASSERT_TRUE(reader.Enumerate(list));
  EXPECT_EQ(Ids(list), (std::vector<std::string>{"M32:Tessera Viewer", "U32:Kiwi Sketch"}));
  EXPECT_EQ(CreateInstalledAppFromZVID("M64:Tessera Viewer", false, 0), nullptr);
}

TEST_F(EnumRegApps, OneKeyAsARecord) {
  const std::string props =
      "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18\\Products\\";
  // A GUID key with no name of its own: the user's Installer product name before the machine's.
  const std::string bare = "{11111111-2222-3333-4444-555555555555}";
  Entry(HKEY_LOCAL_MACHINE, bare, {});
  ASSERT_EQ(win::RegSetString(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Installer\\Products\\11111111222233334444555555555555",
                              "ProductName", "Machine Name"),
            0);
  ASSERT_EQ(win::RegSetString(HKEY_CURRENT_USER, "Software\\Microsoft\\Installer\\Products\\11111111222233334444555555555555",
                              "ProductName", "User Name"),
            0);
  // Installer entries without an uninstall command take it from the Installer's properties.
  const std::string fromProps = "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";
  const std::string packedProps = "AAAAAAAABBBBCCCCDDDDEEEEEEEEEEEE";
  Entry(HKEY_LOCAL_MACHINE, fromProps, {{"DisplayName", "Props Tool"}, {"UninstallString", ""}});
  ASSERT_EQ(win::RegSetString(HKEY_LOCAL_MACHINE, props + packedProps + "\\InstallProperties", "LocalPackage",
                              "C:\\Tools\\uninst.exe", win::REG_SZ, win::KEY_WOW64_64KEY),
            0);
  Entry(HKEY_LOCAL_MACHINE, "Blanks", {{"DisplayName", " \t Tool\xC2\xA0 "}, {"InstallDate", "2008-1-31"}});
  Entry(HKEY_LOCAL_MACHINE, "AppNameOnly", {{"AppName", "Named Late"}, {"HelpLink", "help"}});
  Entry(HKEY_LOCAL_MACHINE, "NoProgram", {{"DisplayName", "Gone"}, {"UninstallString", "C:\\Nowhere\\un.exe"}});
  Entry(HKEY_LOCAL_MACHINE, "NoCommand", {{"DisplayName", "No Command"}, {"UninstallString", ""}});
  Entry(HKEY_LOCAL_MACHINE, "NoName", {{"DisplayName", "   "}});
  Entry(HKEY_LOCAL_MACHINE, "Child", {{"DisplayName", "Child"}, {"ParentKeyName", "Blanks"}});

  TZVInstalledRegApps reader;
  const auto view = Zvregistry::Views({Zvregistry::rvDefault});
  struct Row {
    const char* key;
    const char* name;  // nullptr: skipped
  } rows[] = {
      {bare.c_str(), "User Name"}, {fromProps.c_str(), "Props Tool"}, {"Blanks", "Tool"},
      {"AppNameOnly", "Named Late"}, {"NoProgram", nullptr}, {"NoCommand", nullptr},
      {"NoName", nullptr}, {"Child", nullptr}, {"", nullptr},
  };
  for (const auto& r : rows) {
    auto app = reader.GetApp(r.key, true, HKEY_LOCAL_MACHINE, view, false);
    if (!r.name) {
      EXPECT_EQ(app, nullptr) << r.key;
      continue;
    }
    ASSERT_NE(app, nullptr) << r.key;
    EXPECT_EQ(app->Name, r.name) << r.key;
    EXPECT_EQ(app->AppID, std::string("M32:") + r.key);
  }
  auto props_ = reader.GetApp(fromProps, true, HKEY_LOCAL_MACHINE, view, false);
  EXPECT_EQ(props_->UninstallString, "C:\\Tools\\uninst.exe");
  auto blanks = reader.GetApp("Blanks", true, HKEY_LOCAL_MACHINE, view, false);
  EXPECT_EQ(blanks->InstallDate, -1.0);  // a date of another shape
  EXPECT_EQ(reader.GetApp("AppNameOnly", true, HKEY_LOCAL_MACHINE, view, false)->HelpLink, "help");

  // FindApp compares the stored name as it is.
  EXPECT_EQ(reader.FindApp("Tool"), nullptr);
  auto found = reader.FindApp(" \t Tool\xC2\xA0 ");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->AppID, "M32:Blanks");

  reader.Cancel();
  EXPECT_EQ(reader.GetApp("Blanks", true, HKEY_LOCAL_MACHINE, view, false), nullptr);
  TInstalledAppList list;
  EXPECT_TRUE(reader.Enumerate(list));
  EXPECT_EQ(list.Count(), 0u);
}

// Of two machine keys with one display name the later decides; a system component there sends
// FindApp to the user's keys, never to the other machine key.
TEST_F(EnumRegApps, FindAppTakesTheLaterKey) {
  Entry(HKEY_LOCAL_MACHINE, "Dup A", {{"DisplayName", "Duplicate"}});
  Entry(HKEY_LOCAL_MACHINE, "Dup B", {{"DisplayName", "Duplicate"}});
  TZVInstalledRegApps reader;
  auto app = reader.FindApp("Duplicate");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->AppID, "M32:Dup B");

  ASSERT_EQ(win::RegSetDword(HKEY_LOCAL_MACHINE, std::string(test::kUninstall) + "Dup B", "SystemComponent", 1), 0);
  EXPECT_EQ(reader.FindApp("Duplicate"), nullptr);
  Entry(HKEY_CURRENT_USER, "Dup U", {{"DisplayName", "Duplicate"}});
  app = reader.FindApp("Duplicate");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->AppID, "U32:Dup U");
}

TEST_F(EnumRegApps, FindAppTakesWhatTheShellKnows) {
  Entry(HKEY_LOCAL_MACHINE, "Shelled", {{"DisplayName", "Shelled"}, {"InstallDate", "nonsense"}});
  test::ScopedShellApps shell({{"Other", "20010101", "other.ico", "C:\\Other", 5},
                               {"Shelled", "20070203", "shelled.ico", "C:\\Shelled", 4096}});
  TZVInstalledRegApps reader;
  auto app = reader.FindApp("Shelled");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->Icon, "shelled.ico");
  EXPECT_EQ(app->InstallLocation, "C:\\Shelled");
  EXPECT_EQ(app->Size, 4096);
  EXPECT_EQ(app->InstallDate, -1.0);  // only an unknown date of 0 takes the shell's
}

// A scan's lookups share one walk of the entries' names and one shell list: each lookup answers
// as it does alone (the later key, a skipped decider sending it on to the user's keys, what the
// shell knows, a name nobody has), the record found is read when found, and the shell's list is
// made once for all of them.
TEST_F(EnumRegApps, LookupsInOneScopeAnswerAsAlone) {
  Entry(HKEY_LOCAL_MACHINE, "Dup A", {{"DisplayName", "Duplicate"}});
  Entry(HKEY_LOCAL_MACHINE, "Dup B", {{"DisplayName", "Duplicate"}});
  ASSERT_EQ(win::RegSetDword(HKEY_LOCAL_MACHINE, std::string(test::kUninstall) + "Dup B", "SystemComponent", 1), 0);
  Entry(HKEY_CURRENT_USER, "Dup U", {{"DisplayName", "Duplicate"}});
  Entry(HKEY_LOCAL_MACHINE, "Shelled", {{"DisplayName", "Shelled"}, {"DisplayVersion", "1.0"}});
  Entry(HKEY_LOCAL_MACHINE, "Later", {{"DisplayName", "Twice"}, {"DisplayVersion", "later"}});
  Entry(HKEY_LOCAL_MACHINE, "Earlier", {{"DisplayName", "Twice"}, {"DisplayVersion", "earlier"}});
  const std::vector<test::ShellApp> shellApps = {{"Other", "20010101", "other.ico", "C:\\Other", 5},
                                                 {"Shelled", "20070203", "shelled.ico", "C:\\Shelled", 4096}};
  int shellLists = 0;
  struct CountedShellApps {
    ShellAppsFactory previous;
    ~CountedShellApps() { SetShellAppsFactoryForTest(previous); }
  } counted{SetShellAppsFactoryForTest([&] {
    ++shellLists;
    return std::make_unique<test::ScriptedShellApps>(shellApps);
  })};
  struct Answer {
    std::string id, icon, location, version;
    std::int64_t size = 0;
    bool operator==(const Answer&) const = default;
  };
  auto answer = [](const std::unique_ptr<TInstalledApp>& app) {
    return app ? Answer{app->AppID, app->Icon, app->InstallLocation, app->Version, app->Size} : Answer{"none"};
  };
  const char* const names[] = {"Duplicate", "Shelled", "Twice", "Nobody", "Memorix Booster"};
  std::vector<Answer> alone;
  for (const char* name : names) alone.push_back(answer(TZVInstalledRegApps().FindApp(name)));
  EXPECT_EQ(alone[0].id, "U32:Dup U");
  EXPECT_EQ(alone[1], (Answer{"M32:Shelled", "shelled.ico", "C:\\Shelled", "1.0", 4096}));
  EXPECT_EQ(alone[3].id, "none");
  {
    TInstalledAppsLookupScope scope;
    EXPECT_EQ(TInstalledAppsLookupScope::Current(), &scope);
    shellLists = 0;
    TZVInstalledRegApps reader;
    for (std::size_t i = 0; i < std::size(names); ++i) EXPECT_EQ(answer(reader.FindApp(names[i])), alone[i]) << names[i];
    EXPECT_EQ(shellLists, 1);
    // What a found entry holds is read when it is found.
    ASSERT_EQ(win::RegSetString(HKEY_LOCAL_MACHINE, std::string(test::kUninstall) + "Shelled", "DisplayVersion", "2.0"), 0);
    EXPECT_EQ(reader.FindApp("Shelled")->Version, "2.0");
    // A cancelled reader finds nothing, in the scope as outside it.
    reader.Cancel();
    EXPECT_EQ(reader.FindApp("Shelled"), nullptr);
  }
  EXPECT_EQ(TInstalledAppsLookupScope::Current(), nullptr);
}

// The first record a test of its name accepts is Enumerate's first such record, found without
// reading the others whole: an entry named only by AppName or blanks around its name included.
TEST_F(EnumRegApps, FirstAppByNameIsEnumeratesFirst) {
  Entry(HKEY_LOCAL_MACHINE, "Blank Named", {{"DisplayName", "  Pick me later  "}});
  Entry(HKEY_LOCAL_MACHINE, "Skipped", {{"DisplayName", "Pick me never"}, {"ParentKeyName", "Other"}});
  Entry(HKEY_CURRENT_USER, "By AppName", {{"AppName", "Pick me too"}});
  const std::function<bool(const std::string&)> tests[] = {
      [](const std::string& n) { return n.rfind("Pick me", 0) == 0; },
      [](const std::string& n) { return n == "Pick me too"; },
      [](const std::string& n) { return n == "Pick me never"; },
      [](const std::string& n) { return n.find("Booster") != std::string::npos; },
  };
  TInstalledAppList all;
  ASSERT_TRUE(TZVInstalledRegApps().Enumerate(all));
  for (std::size_t t = 0; t < std::size(tests); ++t) {
    std::string expected = "none";
    for (std::size_t i = 0; i < all.Count(); ++i)
      if (tests[t](all.GetItem(i)->Name)) {
        expected = all.GetItem(i)->AppID;
        break;
      }
    auto found = TZVInstalledRegApps().FindFirstApp(tests[t]);
    EXPECT_EQ(found ? found->AppID : "none", expected) << t;
    TInstalledAppsLookupScope scope;
    found = TZVInstalledRegApps().FindFirstApp(tests[t]);
    EXPECT_EQ(found ? found->AppID : "none", expected) << t << " in a scope";
  }
  EXPECT_EQ(TZVInstalledRegApps().FindFirstApp(tests[0])->AppID, "M32:Blank Named");
}

// With slow data the record gets the shell's date and size, the folder size when the shell has
// none, and its start count and last use from the statistics client.
TEST_F(EnumRegApps, RecordByIdentifierWithSlowData) {
  WriteFile(Drive() / "Program Files (x86)" / "Kiwi Sketch" / "data.bin", std::string(3000, 'k'));
  auto statistics = std::make_shared<test::RecordingStatistics>();
  win::FILETIME now = win::GetSystemTimeAsFileTime();
  statistics->answers["U32:Kiwi Sketch"] = {3, now, 9};
  test::ScopedStatistics scoped(statistics);
  test::ScopedShellApps shell({{"Kiwi Sketch", "bad date", "kiwi.ico", "", 0}});

  auto app = CreateInstalledAppFromZVID("U32:Kiwi Sketch", true, 0);
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->StartCount, 3);
  EXPECT_EQ(static_cast<long>(app->LastUsed), static_cast<long>(Corekit::Now()));  // today
  EXPECT_EQ(app->UsageValue, -1);                                                   // not asked for here
  EXPECT_EQ(app->InstallDate, Date(2009, 3, 15));  // a shell date that does not parse changes nothing
  EXPECT_EQ(app->Icon, "kiwi.ico");
  // The folder: the two programs, the uninstaller (the machine's recorded one) and the data.
  const auto uninstaller = std::filesystem::file_size(Drive() / "Program Files (x86)" / "Kiwi Sketch" / "unins.exe");
  EXPECT_EQ(app->Size, static_cast<std::int64_t>(2 + 2 + uninstaller + 3000));
  EXPECT_EQ(statistics->Calls(), (std::vector<std::string>{"create 1", "get 77 7 U32:Kiwi Sketch", "close 77"}));

  // A manager handed in is used and left open.
  auto again = CreateInstalledAppFromZVID("U32:Kiwi Sketch", true, 5);
  EXPECT_EQ(statistics->Calls().back(), "get 5 7 U32:Kiwi Sketch");
}

TEST_F(EnumRegApps, IdentifiersThatYieldNothing) {
  ZVBase::TZVFsRedirection::ReleaseInstance();  // this thread's switch as a 32-bit program starts it
  auto* redirection = ZVBase::TZVFsRedirection::GetInstance();
  ASSERT_TRUE(redirection->IsRedirectionEnabled());
  for (const char* id : {"m32:Lumen Paint", "M32Lumen Paint", "M3", "M32:No Such Key", "X32:Lumen Paint"}) {
    EXPECT_EQ(CreateInstalledAppFromZVID(id, true, 0), nullptr) << id;
    EXPECT_TRUE(redirection->IsRedirectionEnabled()) << id;
  }
}

}  // namespace
}  // namespace zvapps
