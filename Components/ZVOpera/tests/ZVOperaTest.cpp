// The Opera facade, its preference file and its speed-dial and search-engine files.
#include "Components/ZVOpera/ZVOpera.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "Components/ZVOpera/tests/OperaFixture.h"
#include "Outside/Corekit/UndoCenter.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "tools/testsupport/HostCallFaults.h"

namespace ZVOpera::test {
namespace {

constexpr win::DWORD kSentinel = 0xDEADBEEF;

std::string Env(const char* variable) {
  std::string out;
  win::ExpandEnvironmentStrings(variable, out);
  return out;
}

TEST_F(OperaTest, PreferenceTable) {
  Put(Prefs(),
      "Opera Preferences version 2.1\r\n"
      "[Install]\r\nNewest Used Version=950\r\n"
      "[Network]\r\nHostName Expansion Prefix=web.\r\nEnable HostName Expansion=0\r\n"
      "[Performance]\r\nMax Connections Server=abc\r\nMax Connections Total=32\r\n"
      "[User Prefs]\r\nCheck For New Opera=true\r\nShow Window Size=1\r\nShow Default Browser Dialog=2\r\n"
      "Opera Local Directory=C:\\Opera Local\r\nFirst Update Delay= 250 \r\nTitle=\r\n");
  TZVOpera opera;
  opera.Init();
  TZVOpera_Prefs& p = *opera.Prefs;
  auto text = [](std::string s) { return s; };
  auto number = [](long long n) { return std::to_string(n); };
  struct Row {
    const char* name;
    std::function<std::string()> read;
    std::string expected;
  } rows[] = {
      {"the version", [&] { return number(opera.GetVersion()); }, "950"},
      {"a text as written", [&] { return text(p.NetworkPrefs->GetHostNameExpansionPrefix()); }, "web."},
      {"a missing text key: its default", [&] { return text(p.NetworkPrefs->GetHostNameExpansionPostfix()); }, ".com"},
      {"a Boolean 0", [&] { return number(p.NetworkPrefs->GetEnableHostNameExpansion()); }, "0"},
      {"an integer that is no number: the default", [&] { return number(p.Performance->GetMaxConnectionsServer()); }, "8"},
      {"an integer as written", [&] { return number(p.Performance->GetMaxConnectionsTotal()); }, "32"},
      {"an integer with blanks around it", [&] { return number(p.UserPrefs->GetFirstUpdateDelay()); }, "250"},
      {"\"true\" is no 1: False", [&] { return number(p.UserPrefs->GetCheckForNewOpera()); }, "0"},
      {"1 is True", [&] { return number(p.UserPrefs->GetShowWindowSize()); }, "1"},
      {"2 is no 1: False", [&] { return number(p.UserPrefs->GetShowDefaultBrowserDialog()); }, "0"},
      {"a missing Boolean: its default", [&] { return number(p.UserPrefs->GetOpenPageNextToCurrent()); }, "0"},
      {"a missing integer: its default", [&] { return number(p.UserPrefs->GetSourceViewerMode()); }, "3"},
      {"the local directory gains its delimiter", [&] { return text(p.UserPrefs->GetOperaLocalDirectory()); },
       "C:\\Opera Local\\"},
      {"an empty value is a value", [&] { return text(p.UserPrefs->GetTitle()); }, ""},
      {"the file that was read", [&] { return text(p.GetPreferencesFileName()); }, Prefs()},
  };
  for (const Row& r : rows) EXPECT_EQ(r.read(), r.expected) << r.name;

  // Without the file every getter gives its default.
  fs::remove(Host(Prefs()));
  EXPECT_EQ(opera.GetVersion(), 0);
  EXPECT_EQ(p.UserPrefs->GetTitle(), "Opera");
  EXPECT_TRUE(p.UserPrefs->GetCheckForNewOpera());
  EXPECT_EQ(p.Performance->GetMaxConnectionsTotal(), 20);
  EXPECT_EQ(p.UserPrefs->GetOperaLocalDirectory(), "");
  EXPECT_EQ(p.FileName, "");
}

TEST_F(OperaTest, ProfileFolders) {
  TZVOpera opera;
  opera.Init();
  const std::string multiUser = Env("%APPDATA%") + "\\Opera\\Opera\\profile\\";
  struct Row {
    const char* name;
    const char* def6;  // null: no OperaDef6.ini
    bool multiUser;
    std::string appData;
  } rows[] = {
      {"Multi User 0: the install folder's profile", "[System]\r\nMulti User=0\r\n", false, kProfile},
      {"no OperaDef6.ini: the user's profile", nullptr, true, multiUser},
      {"an empty value: the user's", "[System]\r\nMulti User=\r\n", true, multiUser},
      {"not a digit reads as 1", "[System]\r\nMulti User=x\r\n", true, multiUser},
      {"only the first character counts", "[System]\r\nMulti User=05\r\n", false, kProfile},
  };
  for (const Row& r : rows) {
    fs::remove(Host(std::string(kInstall) + "OperaDef6.ini"));
    if (r.def6) Put(std::string(kInstall) + "OperaDef6.ini", r.def6);
    EXPECT_EQ(opera.GetIsMultiUser(), r.multiUser) << r.name;
    EXPECT_EQ(opera.Prefs->GetAppDataDir(), r.appData) << r.name;
    EXPECT_EQ(opera.Prefs->GetDefaultPreferencesFileName(), r.appData + "opera6.ini") << r.name;
  }
  fs::remove(Host(std::string(kInstall) + "OperaDef6.ini"));
  EXPECT_EQ(opera.Prefs->GetLocalAppDataDir(), Zvregistry::GetLocalAppDataDir() + "Opera\\Opera\\profile\\");

  // An install folder that is gone is no installation, and there is no profile.
  ASSERT_EQ(win::RegSetString(win::HKEY_CURRENT_USER, "SOFTWARE\\Opera Software", "Last Directory3", "C:\\Gone"), 0);
  EXPECT_FALSE(opera.GetIsInstalled());
  EXPECT_EQ(opera.GetInstallDir(), "");
  EXPECT_EQ(opera.GetOperaDef6Inifile(), "");
}

// Opera runs when a process's image is named Opera.exe, wherever it lies.
TEST_F(OperaTest, RunningIsAProcessNamedOperaExe) {
  TZVOpera opera;
  EXPECT_FALSE(opera.GetIsRunning());
  const fs::path image = Host(std::string(kInstall) + "Opera.exe");
  fs::copy_file("/bin/sleep", image);
  // The pipe closes when the child's exec has replaced its image (close-on-exec), so the child
  // is Opera from then on.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(image.c_str(), "Opera.exe", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  ::close(ready[1]);
  char byte;
  EXPECT_EQ(::read(ready[0], &byte, 1), 0);
  ::close(ready[0]);
  const bool running = opera.GetIsRunning();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(running);
  EXPECT_FALSE(opera.GetIsRunning());
}

// "/settings" names another preference file; it is used only when it is a regular file, reached
// through no link, inside the user's folders or Opera's install folder.
TEST_F(OperaTest, SettingsOnTheCommandLine) {
  Put(Prefs(), "[Install]\r\nNewest Used Version=950\r\n");
  const std::string profile = Env("%USERPROFILE%");
  const std::string mine = profile + "\\Opera Settings\\mine.ini";
  const std::string installed = std::string(kInstall) + "other.ini";
  const std::string foreign = "C:\\Windows\\foreign.ini";
  for (const std::string& f : {mine, installed, foreign}) Put(f, "[Install]\r\nNewest Used Version=960\r\n");
  fs::create_symlink(Host(foreign), Host(profile + "\\Opera Settings\\link.ini"));
  fs::create_directories(Host(profile + "\\Opera Settings\\folder.ini"));
  fs::create_directory_symlink(Host("C:\\Windows"), Host(profile + "\\Opera Settings\\Linked"));
  struct Row {
    const char* name;
    std::string commandLine;
    std::string used;
  } rows[] = {
      {"a quoted path after a blank, in the user's folders", "opera.exe /settings \"" + mine + "\"", mine},
      {"blanks trimmed, no quotes", "opera.exe /settings   " + installed + "  ", installed},
      {"a file that does not exist: the default", "opera.exe /settings \"" + profile + "\\none.ini\"", Prefs()},
      {"a file outside those folders", "opera.exe /settings \"" + foreign + "\"", Prefs()},
      {"a link in the user's folders to a file outside", "opera.exe /settings \"" + profile + "\\Opera Settings\\link.ini\"",
       Prefs()},
      {"a linked folder on the way", "opera.exe /settings \"" + profile + "\\Opera Settings\\Linked\\foreign.ini\"",
       Prefs()},
      {"\"..\" climbing out", "opera.exe /settings \"" + profile + "\\..\\..\\Windows\\foreign.ini\"", Prefs()},
      {"a folder", "opera.exe /settings \"" + profile + "\\Opera Settings\\folder.ini\"", Prefs()},
      {"the option is case-sensitive", "opera.exe /SETTINGS \"" + mine + "\"", Prefs()},
      {"nothing after it", "opera.exe /settings", Prefs()},
  };
  TZVOpera opera;
  opera.Init();
  for (const Row& r : rows) {
    SetCommandLine(r.commandLine);
    EXPECT_EQ(opera.Prefs->GetPreferencesFileName(), r.used) << r.name;
    EXPECT_EQ(opera.GetVersion(), r.used == Prefs() ? 950 : 960) << r.name;
  }
  // The default file missing too: no file at all.
  SetCommandLine("opera.exe");
  fs::remove(Host(Prefs()));
  EXPECT_EQ(opera.Prefs->GetPreferencesFileName(), "");
}

TEST_F(OperaTest, SettersWriteThroughTheSessionAndReportFailures) {
  const std::string original = "; kept\r\n[Performance]\r\nMax Connections Server = 8\r\n[User Prefs]\r\n";
  Put(Prefs(), original);
  TZVOpera opera;
  opera.Init();
  TZVOpera_Prefs& p = *opera.Prefs;

  ASSERT_TRUE(Zvregistry::BackupStart(0, ""));
  const int session = Zvregistry::CurrentBackupSessionId();
  EXPECT_TRUE(p.Performance->SetMaxConnectionsServer(16));
  EXPECT_TRUE(p.UserPrefs->SetCheckForNewOpera(false));
  EXPECT_TRUE(p.NetworkPrefs->SetHostNameExpansionPrefix("web."));
  Zvregistry::BackupEnd();
  EXPECT_EQ(Bytes(Prefs()),
            "; kept\r\n[Performance]\r\nMax Connections Server=16\r\n[User Prefs]\r\nCheck For New Opera=0\r\n"
            "[Network]\r\nHostName Expansion Prefix=web.\r\n");
  EXPECT_EQ(p.Performance->GetMaxConnectionsServer(), 16);
  EXPECT_FALSE(p.UserPrefs->GetCheckForNewOpera());
  UndoCenter::Session s;
  ASSERT_EQ(UndoCenter::ReadSession(session, s), 0u);
  std::vector<std::string> kinds;
  for (const auto& r : s.records) kinds.push_back(r.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"ini", "flag", "ini", "ini", "end"}));
  // The session puts the file back.
  ASSERT_EQ(UndoCenter::ReverseSession(session), 0u);
  EXPECT_EQ(p.Performance->GetMaxConnectionsServer(), 8);
  EXPECT_TRUE(p.UserPrefs->GetCheckForNewOpera());

  // A write that fails is reported.
  {
    zelvo::test::HostCallFaults faults;
    faults.FailNth(zelvo::test::HostCall::Rename, 1, ENOSPC);
    EXPECT_FALSE(p.Performance->SetMaxConnectionsTotal(30));
  }
  EXPECT_EQ(p.Performance->GetMaxConnectionsTotal(), 20);

  // No preference file: nothing is written, no file made.
  fs::remove(Host(Prefs()));
  win::SetLastError(kSentinel);
  EXPECT_FALSE(p.Performance->SetMaxConnectionsTotal(30));
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(fs::exists(Host(Prefs())));
}

// In the journal's discard mode no setter writes a byte, and no journal flag is set.
TEST_F(OperaTest, DiscardModeLeavesFilesByteIdentical) {
  const std::string prefs = "Opera Preferences version 2.1\n[Install]\nNewest Used Version=950\n[Performance]\n"
                            "Max Connections Total = 20 ; x\n";
  const std::string dials = "[Size]\nColumns=3\n";
  Put(Prefs(), prefs);
  Put(std::string(kProfile) + "speeddial.ini", dials);
  fs::create_directories(Host(std::string(kProfile) + "elsewhere"));
  TZVOpera opera;
  opera.Init();
  ASSERT_TRUE(Zvregistry::BackupStart(0, ""));
  const int session = Zvregistry::CurrentBackupSessionId();
  Zvregistry::SetJournal_Discard(true);
  EXPECT_TRUE(opera.Prefs->Performance->SetMaxConnectionsTotal(30));
  EXPECT_TRUE(opera.Prefs->UserPrefs->SetTitle("x"));
  EXPECT_TRUE(opera.Prefs->NetworkPrefs->SetEnableHostNameExpansion(false));
  EXPECT_TRUE(opera.GetSpeedDial()->SetColumns(5));
  EXPECT_TRUE(opera.GetCache()->SetDirectory(std::string(kProfile) + "elsewhere"));
  Zvregistry::SetJournal_Discard(false);
  Zvregistry::BackupEnd();
  EXPECT_EQ(Bytes(Prefs()), prefs);
  EXPECT_EQ(Bytes(std::string(kProfile) + "speeddial.ini"), dials);
  UndoCenter::Session s;
  ASSERT_EQ(UndoCenter::ReadSession(session, s), 0u);
  ASSERT_EQ(s.records.size(), 1u);
  EXPECT_EQ(s.records[0].kind, "end");
}

TEST_F(OperaTest, VersionGatesTheSpeedDial) {
  TZVOpera opera;
  EXPECT_EQ(opera.GetVersion(), 0);  // before Init
  EXPECT_THROW(opera.GetCache(), EAssertionFailed);
  EXPECT_EQ(opera.GetLastError(), toe_Success);

  Put(Prefs(), "[Install]\r\nNewest Used Version=949\r\n");
  opera.Init();
  EXPECT_EQ(opera.GetSpeedDial(), nullptr);
  EXPECT_EQ(opera.GetLastError(), toe_SpeedDialNotAvailable);
  EXPECT_NE(opera.GetCache(), nullptr);

  // The version is read anew, but the parts are made by Init.
  Put(Prefs(), "[Install]\r\nNewest Used Version=950\r\n");
  try {
    opera.GetSpeedDial();
    ADD_FAILURE() << "no assertion failure";
  } catch (const EAssertionFailed& e) {
    EXPECT_STREQ(e.what(), "SpeedDial must not be nil! Did you call Opera.Init()?");
  }
  opera.Init();
  EXPECT_NE(opera.GetSpeedDial(), nullptr);
  EXPECT_EQ(opera.GetLastError(), toe_SpeedDialNotAvailable);  // never reset
}

TEST_F(OperaTest, SpeedDial) {
  Put(Prefs(), "[Install]\r\nNewest Used Version=950\r\n");
  const std::string dials = std::string(kProfile) + "speeddial.ini";
  Put(dials,
      "[Speed Dial 1]\r\nTitle=Caf\xC3\xA9\r\nUrl=http://example.com/\r\nReload Enabled=1\r\nReload Interval=60\r\n"
      "[Size]\r\nColumns=4\r\nRows=x\r\n"
      "[Speed Dial 2]\r\nTitle=Two\r\nReload Only If Expired=2\r\nReload Enabled=true\r\n"
      "[Speed Dial 3]\r\n");
  TZVOpera opera;
  opera.Init();
  TZVOpera_SpeedDial& sd = *opera.GetSpeedDial();
  EXPECT_TRUE(sd.Entries.empty());  // read only by Load
  sd.Load();
  ASSERT_EQ(sd.Entries.size(), 4u);
  EXPECT_EQ(sd.Entries[0].Number, 1);
  EXPECT_EQ(sd.Entries[0].Title, u"Caf\u00e9");
  EXPECT_EQ(sd.Entries[0].Url, u"http://example.com/");
  EXPECT_TRUE(sd.Entries[0].ReloadEnabled);
  EXPECT_EQ(sd.Entries[0].ReloadInterval, 60);
  EXPECT_EQ(sd.Entries[1].Number, 2);  // the "Size" section counts
  EXPECT_EQ(sd.Entries[1].Title, u"");
  EXPECT_TRUE(sd.Entries[2].ReloadOnlyIfExpired);  // any number but 0
  EXPECT_FALSE(sd.Entries[2].ReloadEnabled);       // "true" is no number
  EXPECT_EQ(sd.Entries[3].Number, 4);
  EXPECT_EQ(sd.GetColumns(), 4);
  EXPECT_EQ(sd.GetRows(), 3);

  struct Row {
    int n;
    const char* written;
  } rows[] = {{0, "3"}, {51, "3"}, {50, "50"}, {1, "1"}, {-7, "3"}};
  for (const Row& r : rows) {
    EXPECT_TRUE(sd.SetColumns(r.n)) << r.n;
    std::string value;
    win::GetPrivateProfileString("Size", "Columns", "", value, 100, dials);
    EXPECT_EQ(value, r.written) << r.n;
  }

  // "Speed Dial File" names the file when it exists.
  const std::string other = std::string(kProfile) + "dials\\other.ini";
  Put(other, "[Size]\r\nRows=7\r\n");
  ASSERT_TRUE(sd.SetFileName(other));
  EXPECT_EQ(sd.GetRows(), 7);
  fs::remove(Host(other));
  EXPECT_EQ(sd.GetRows(), 3);  // back to the profile's, which has "x"

  // No file: no entries, and setters write nothing.
  fs::remove(Host(dials));
  sd.Load();
  EXPECT_TRUE(sd.Entries.empty());
  EXPECT_FALSE(sd.SetRows(5));
  EXPECT_FALSE(fs::exists(Host(dials)));
}

TEST_F(OperaTest, SearchEngines) {
  Put(std::string(kProfile) + "search.ini",
      "[Options]\r\nVersion=1\r\n"
      "[Search Engine 1]\r\nName=Web &Search\r\nUrl=http://search.example/?q=%s\r\nSearch Type=0\r\nID=7\r\n"
      "Key=w\r\nIs post=1\r\nHas endseparator=1\r\nPosition=2\r\n"
      "[Search Engine 12]\r\nName=Skipped\r\nSearch Type=2\r\n"
      "[Search Engine 3]\r\nName=Anything\r\nNameid=17171\r\nSearch Type=1\r\n"
      "[Search Engine 4]\r\nName=Unknown\r\nNameid=123\r\nUrl=http://x.example/&q\r\nSearch Type=3\r\n"
      "[Search Engine 5]\r\nName=&Find\r\nSearch Type=10\r\n"
      "[search engine 6]\r\nName=lower case\r\nSearch Type=0\r\n"
      "[Search Engine 7]\r\nName=Y\r\nNameid=-1752296930\r\nSearch Type=1\r\n"
      "[Search Engine 8]\r\nName=no type\r\n");
  Put(std::string(kInstall) + "search.ini", "[Search Engine 1]\r\nName=Installed\r\nSearch Type=1\r\n");
  TZVOpera opera;
  opera.Init();
  TZVOpera_Search& search = *opera.Search;
  search.Load();
  // The single-user profile is both profiles: its file is named once.
  EXPECT_EQ(search.FileNames,
            (std::vector<std::string>{std::string(kProfile) + "search.ini", std::string(kInstall) + "search.ini"}));
  struct Row {
    const char* name;
    int searchType;
    int id;
    std::int64_t nameId;
  } expected[] = {
      {"Web Search", 0, 7, 0},       {"Google", 1, -1, 17171}, {"http://x.example/q", 3, -1, 123},
      {"Find", 10, -1, 0},           {"Yahoo", 1, -1, -1752296930},
      {"Installed", 1, -1, 0},
  };
  ASSERT_EQ(search.Entries.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(search.Entries[i].Name, expected[i].name) << i;
    EXPECT_EQ(search.Entries[i].SearchType, expected[i].searchType) << expected[i].name;
    EXPECT_EQ(search.Entries[i].ID, expected[i].id) << expected[i].name;
    EXPECT_EQ(search.Entries[i].NameId, expected[i].nameId) << expected[i].name;
  }
  const TZVOpera_Search_Entry& first = search.Entries[0];
  EXPECT_EQ(first.Url, "http://search.example/?q=%s");
  EXPECT_EQ(first.Key, "w");
  EXPECT_TRUE(first.IsPost);
  EXPECT_TRUE(first.HasEndSeparator);
  EXPECT_EQ(first.Position, 2);
  EXPECT_EQ(search.Entries[1].Position, -1);
}

}  // namespace
}  // namespace ZVOpera::test

namespace ZVOpera::test {
namespace {

class DefaultMachineOperaTest : public zelvo::test::MachineTest {};

// The default machine has Opera 9.5 for every user, with one profile beside the program.
TEST_F(DefaultMachineOperaTest, Opera95IsInstalled) {
  win::machine::SetProgramIs32Bit(true);
  TZVOpera opera;
  opera.Init();
  EXPECT_EQ(opera.GetInstallDir(), "C:\\Program Files (x86)\\Opera\\");
  EXPECT_EQ(opera.GetOperaDef6Inifile(), "C:\\Program Files (x86)\\Opera\\OperaDef6.ini");
  EXPECT_FALSE(opera.GetIsMultiUser());
  EXPECT_EQ(opera.GetVersion(), 950);
  EXPECT_EQ(opera.Prefs->GetPreferencesFileName(), "C:\\Program Files (x86)\\Opera\\profile\\opera6.ini");
  EXPECT_EQ(opera.Prefs->Performance->GetMaxConnectionsServer(), 8);
  EXPECT_FALSE(opera.Prefs->UserPrefs->GetShowDefaultBrowserDialog());
  opera.GetSpeedDial()->Load();
  EXPECT_EQ(opera.GetSpeedDial()->Entries.size(), 4u);  // "Size" and three dials
  opera.Search->Load();
  ASSERT_EQ(opera.Search->Entries.size(), 4u);
  EXPECT_EQ(opera.Search->Entries[0].Name, "Google");
  EXPECT_EQ(opera.Search->Entries[2].Name, "Find on page");
  opera.GetCache()->Load();
  EXPECT_EQ(opera.GetCache()->GetFileCount(), 4);
  EXPECT_EQ(opera.GetCache()->GetSize(), 2048 + 512 + 1024 + 8);
}

}  // namespace
}  // namespace ZVOpera::test
