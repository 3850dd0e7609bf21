// The history-list plug-in over the trace cleaner's plug-ins, on a copy of the template machine
// with small histories of the user's hive and office-suite profile: which entries it finds stale,
// what cleaning changes and what reversing the session puts back, and the profile reader's
// refusals.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>

#include "Linkrit/LKP_Links.h"
#include "Linkrit/LKP_MostRecentlyUsed.h"
#include "Linkrit/LK_PluginList.h"
#include "Linkrit/tests/CorpusReplay.h"
#include "Outside/Corekit/UndoCenter.h"
#include "Outside/Corekit/Zvgraphics.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Outside/Ravidoro/OpenOfficeProfile.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/core/Paths.h"
#include "Platform/registry/Registry.h"
#include "tools/testsupport/HostCallFaults.h"
#include "tools/testsupport/TestSupport.h"

extern "C" int ProfileFuzzTestOneInput(const std::uint8_t* data, std::size_t size);

using namespace Linkrit;
namespace fs = std::filesystem;

namespace {

constexpr const char* kWord = "Software\\Microsoft\\Office\\12.0\\Word\\File MRU";
constexpr const char* kExcel = "Software\\Microsoft\\Office\\11.0\\Excel\\File MRU";
constexpr const char* kPlayer = "Software\\Microsoft\\MediaPlayer\\Player\\RecentFileList";
constexpr const char* kBurner = "Software\\Ahead\\Nero - Burning Rom\\Recent File List";
constexpr const char* kHere = "C:\\Docs\\here.doc";

fs::path Host(const std::string& winPath) { return win::HostPathFromWinPath(winPath).value_or(fs::path()); }

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void Set(const char* key, const std::string& name, const std::string& data) {
  ASSERT_TRUE(Zvregistry::SetRegStringValue(win::HKEY_CURRENT_USER, key, name, data)) << key << " " << name;
}

std::map<std::string, std::string> Values(const char* key) {
  std::vector<std::pair<std::string, std::string>> values;
  Zvregistry::EnumRegValuesEx(win::HKEY_CURRENT_USER, key, values);
  return {values.begin(), values.end()};
}

std::string ProfilePath() {
  return Zvregistry::GetFolderLocStr(0x1a) + "\\OpenOffice.org2\\user\\registry\\data\\org\\openoffice\\Office\\Common.xcu";
}

std::string Profile(const std::vector<std::string>& urls) {
  std::string items;
  for (std::size_t i = 0; i < urls.size(); ++i)
    items += "   <node oor:name=\"p" + std::to_string(i) + "\" oor:op=\"replace\">\n"
             "    <prop oor:name=\"URL\" oor:type=\"xs:string\"><value>" + urls[i] + "</value></prop>\n   </node>\n";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<oor:component-data xmlns:oor=\"http://openoffice.org/2001/registry\" "
         "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" oor:name=\"Common\" oor:package=\"org.openoffice.Office\">\n"
         " <node oor:name=\"History\">\n  <node oor:name=\"PickList\">\n" + items + "  </node>\n </node>\n"
         "</oor:component-data>\n";
}

// A problem as the tests compare it.
using Seen = std::tuple<int, std::string, std::string, std::string, std::string>;  // type, app, missing, finish, mode

std::vector<Seen> Scan(TRQPMostRecentlyUsed& mru) {
  mru.PrepareScan();
  for (int area = 0; area < mru.AreaCount(); ++area) mru.ScanArea(area);
  std::vector<Seen> seen;
  for (const auto& p : SweepErrors())
    seen.emplace_back(p->ProblemType, ExpandTemplate("#traceapp#", p->Params), p->MissingFile,
                      ExpandTemplate("#fixhistory#", p->Params), ExpandTemplate("#cleanmode#", p->Params));
  return seen;
}

class MostRecentlyUsedTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ClearSweepErrors();
    Cancelled() = false;
    // Only this test's histories: whatever the machine was made with goes first.
    for (const char* key : {"Software\\Microsoft\\Office", "Software\\Microsoft\\MediaPlayer", "Software\\Ahead"})
      win::RegDeleteTree(win::HKEY_CURRENT_USER, key);
    fs::remove(Host(ProfilePath()));
    std::ofstream(MachinePath() / "drives.tsv") << "N\t4\t" << (MachinePath() / "drive_n").string() << "\n";
    Write(Host(kHere), "x");
  }
  void TearDown() override {
    ClearSweepErrors();
    MachineTest::TearDown();
  }

  // One history of each kind, with entries that are stale, present, on a network drive or a URL.
  void PutHistories() {
    Set(kWord, "Item 1", "[F00000000][T01C8]*C:\\Docs\\gone.doc");
    Set(kWord, "Item 2", std::string("[F00000000][T01C8]*") + kHere);
    Set(kWord, "Max Display", "9");
    Set(kExcel, "Item 1", "[F00000000][T01C8]*N:\\Share\\gone.xls");
    Set(kExcel, "Item 2", "[F00000000][T01C8]*http://intranet/gone.xls");
    Set(kExcel, "Item 3", "[F00000000][T01C8]*C:\\Docs\\gone.doc");
    Set(kPlayer, "File0", "C:\\Music\\gone.mp3");
    Set(kPlayer, "File1", kHere);
    Set(kBurner, "File1", "C:\\Burn\\gone.nrg");
    Set(kBurner, "File2", kHere);
    Write(Host(ProfilePath()), Profile({"file:///C:/Docs/Gone%20Report.odt", "file:///C:/Docs/here.doc",
                                        "file:///N:/Share/far.odt", "http://intranet/page.odt"}));
  }
};

}  // namespace

TEST_F(MostRecentlyUsedTest, FindsTheStaleEntriesOfEachHistory) {
  PutHistories();
  TRQPMostRecentlyUsed mru;
  const std::vector<Seen> expected = {
      {1, "Microsoft Office Excel", "C:\\Docs\\gone.doc", "2", "1"},  // same file, another value: its own problem
      {1, "Microsoft Office Word", "C:\\Docs\\gone.doc", "1", "1"},
      {2, "OpenOfficeOrg", "C:\\Docs\\Gone%20Report.odt", "#fixhistory#", "1"},
      {3, "Windows Media Player", "C:\\Music\\gone.mp3", "8", "1"},
      {4, "Nero Burning Rom", "C:\\Burn\\gone.nrg", "#fixhistory#", "2"},
  };
  auto found = Scan(mru);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, expected);
  EXPECT_EQ(mru.AreaItemCounts, (std::vector<int>{3, 2, 2, 2})) << "network and URL entries are never collected";
  EXPECT_EQ(mru.Weight, 9 * 4);
  EXPECT_TRUE(mru.Errors.empty());
  for (const auto& p : SweepErrors())
    if (p->ProblemType == 2) EXPECT_EQ(p->Caption, "Gone Report.odt") << "the decoded file's name";
  // The finish number names the trace plug-in by its place in the list, and nothing else does.
  TSweepError word;
  word.Params = {"fixhistory:1"};
  ASSERT_NE(FixHistoryPlugin(word), nullptr);
  EXPECT_EQ(FixHistoryPlugin(word)->Name(), "Microsoft Office Word");
  for (const char* other : {"fixhistory:0", "fixhistory:10", "fixhistory:140737488355328", "fixhistory:x", "nil:nil"}) {
    word.Params = {other};
    EXPECT_EQ(FixHistoryPlugin(word), nullptr) << other;
  }
}

// Entries on the machine's image volumes (D:, E:) lie on fixed drives, as on a PC with a second
// disk, and are reported; a removable drive's never are. Every problem's row and detail pictures
// are in the graphics catalogue.
TEST_F(MostRecentlyUsedTest, EntriesOnEveryFixedDriveWithTheirPictures) {
  std::ofstream(MachinePath() / "drives.tsv") << "F\t2\t" << (MachinePath() / "drive_f").string() << "\n";
  Set(kWord, "Item 1", "[F00000000][T01C8]*D:\\Letters\\gone.doc");
  Set(kWord, "Item 2", "[F00000000][T01C8]*F:\\Letters\\gone.doc");
  Set(kPlayer, "File0", "E:\\Music\\gone.mp3");
  Set(kBurner, "File1", "D:\\Burn\\gone.nrg");
  Write(Host(ProfilePath()), Profile({"file:///E:/Docs/Gone.odt"}));
  TRQPMostRecentlyUsed mru;
  std::set<std::pair<int, std::string>> found;
  for (const auto& seen : Scan(mru)) found.emplace(std::get<0>(seen), std::get<2>(seen));
  const std::set<std::pair<int, std::string>> expected = {
      {1, "D:\\Letters\\gone.doc"}, {2, "E:\\Docs\\Gone.odt"}, {3, "E:\\Music\\gone.mp3"}, {4, "D:\\Burn\\gone.nrg"}};
  EXPECT_EQ(found, expected);
  const std::map<int, std::pair<int, std::string>> pictures = {
      {1, {103, "Graphics/linkrit/office_48.png"}},
      {2, {104, "Graphics/linkrit/officesuite_48.png"}},
      {3, {101, "Graphics/linkrit/recent_48.png"}},
      {4, {102, "Graphics/linkrit/burner_48.png"}}};
  for (const auto& p : SweepErrors()) {
    const auto& [graphic, detail] = pictures.at(p->ProblemType);
    EXPECT_EQ(p->Graphic, graphic) << p->ProblemType;
    EXPECT_EQ(p->IconFile, detail) << p->ProblemType;
    for (const std::string& file : {Zvgraphics::FileNameByID(graphic, 13), p->IconFile})
      EXPECT_TRUE(!file.empty() && fs::is_regular_file(win::machine::DataFolder() / file)) << p->ProblemType << " " << file;
  }
}

TEST_F(MostRecentlyUsedTest, CleaningChangesEachHistoryAndReversingPutsItBack) {
  PutHistories();
  const std::string profileBefore = ReadAll(Host(ProfilePath()));
  const auto word = Values(kWord), excel = Values(kExcel), player = Values(kPlayer), burner = Values(kBurner);
  TRQPMostRecentlyUsed mru;
  Scan(mru);
  ASSERT_EQ(SweepErrors().size(), 5u);
  ASSERT_TRUE(Zvregistry::BackupStart(7, "History lists"));
  const int session = Zvregistry::CurrentBackupSessionId();
  mru.PrepareClean();
  mru.Clean();
  Zvregistry::BackupEnd();

  EXPECT_TRUE(mru.Errors.empty()) << mru.Errors.front();
  for (const auto& p : SweepErrors()) EXPECT_TRUE(p->Fixed) << p->Caption;
  EXPECT_EQ(OpenProblemCount(), 0);
  // Deleted values leave no gap: the lists that asked to be finished are numbered from their first slot.
  EXPECT_EQ(Values(kWord), (std::map<std::string, std::string>{{"Item 1", word.at("Item 2")}, {"Max Display", "9"}}));
  EXPECT_EQ(Values(kExcel), (std::map<std::string, std::string>{{"Item 1", excel.at("Item 1")}, {"Item 2", excel.at("Item 2")}}));
  EXPECT_EQ(Values(kPlayer), (std::map<std::string, std::string>{{"File0", kHere}}));
  EXPECT_EQ(Values(kBurner), (std::map<std::string, std::string>{{"File1", ""}, {"File2", kHere}})) << "blanked, kept";
  const std::string profileAfter = ReadAll(Host(ProfilePath()));
  EXPECT_EQ(profileAfter.find("Gone%20Report"), std::string::npos);
  EXPECT_NE(profileAfter.find("file:///C:/Docs/here.doc"), std::string::npos);
  EXPECT_NE(profileAfter.find("http://intranet/page.odt"), std::string::npos);

  ASSERT_EQ(UndoCenter::ReverseSession(session), 0u);
  EXPECT_EQ(Values(kWord), word);
  EXPECT_EQ(Values(kExcel), excel);
  EXPECT_EQ(Values(kPlayer), player);
  EXPECT_EQ(Values(kBurner), burner);
  EXPECT_EQ(ReadAll(Host(ProfilePath())), profileBefore) << "the profile's own bytes come back";
}

// What does not take effect leaves its problem open: an entry whose plug-in names no clean mode,
// a profile entry whose file cannot be written back (no backup session to keep its copy).
TEST_F(MostRecentlyUsedTest, FixesThatDoNotTakeEffectStayOpen) {
  PutHistories();
  TRQPMostRecentlyUsed mru;
  mru.AddProblem(1, 0, 103, "", "#caption#",
                 {"traceapp:Microsoft Office Word", std::string("existingkey:HKEY_CURRENT_USER\\") + kWord,
                  "existingvalue:Item 2", "caption:here.doc", "missingfile:C:\\x.doc", "nil:nil", "cleanmode:0"});
  Scan(mru);
  for (auto& p : SweepErrors()) p->Selected = p->ProblemType == 2 || ExpandTemplate("#cleanmode#", p->Params) == "0";
  const std::string profileBefore = ReadAll(Host(ProfilePath()));
  mru.PrepareClean();
  mru.Clean();  // no backup session is open
  for (const auto& p : SweepErrors())
    if (p->Selected) EXPECT_FALSE(p->Fixed) << p->Caption;
  EXPECT_EQ(Values(kWord).at("Item 2"), std::string("[F00000000][T01C8]*") + kHere);
  EXPECT_EQ(ReadAll(Host(ProfilePath())), profileBefore);
  ASSERT_EQ(mru.Errors.size(), 1u);
  EXPECT_NE(mru.Errors[0].find("left as it is"), std::string::npos) << mru.Errors[0];
}

// The profile is replaced only once its old bytes are kept: a write that fails at any step of
// the keeping or the replacing leaves the file whole and its problem open, to be tried again.
TEST_F(MostRecentlyUsedTest, AProfileWriteThatFailsLeavesItWholeAndTheProblemOpen) {
  Write(Host(ProfilePath()), Profile({"file:///C:/Docs/Gone.odt", "file:///C:/Docs/here.doc"}));
  const std::string before = ReadAll(Host(ProfilePath()));
  TRQPMostRecentlyUsed mru;
  Scan(mru);
  ASSERT_EQ(SweepErrors().size(), 1u);
  // The n-th write fails; once n passes the writes a clean makes, the clean takes.
  std::size_t n = 1;
  for (; n < 200; ++n) {
    ASSERT_TRUE(Zvregistry::BackupStart(7, "History lists"));
    {
      zelvo::test::HostCallFaults faults;
      faults.FailNth(zelvo::test::HostCall::Write, n, ENOSPC);
      mru.PrepareClean();
      mru.Clean();
    }
    Zvregistry::BackupEnd();
    if (SweepErrors()[0]->Fixed) break;
    EXPECT_EQ(ReadAll(Host(ProfilePath())), before) << "write " << n;
    ASSERT_EQ(mru.Errors.size(), 1u) << "write " << n;
    EXPECT_NE(mru.Errors[0].find("left as it is"), std::string::npos) << mru.Errors[0];
  }
  EXPECT_GT(n, 2u) << "the copy and the replacement both write";
  EXPECT_EQ(ReadAll(Host(ProfilePath())).find("Gone.odt"), std::string::npos) << "tried again, it takes";
  EXPECT_NE(ReadAll(Host(ProfilePath())).find("here.doc"), std::string::npos);
}

// The profile is the user's file: entities stay unexpanded (an entry made of one is not taken),
// and a damaged file is refused with a sentence and left alone.
TEST_F(MostRecentlyUsedTest, TheProfileIsReadWithoutEntitiesAndADamagedOneIsLeftAlone) {
  Ravidoro::TOpenOfficeProfile profile;
  const std::string withEntities = ReadAll(fs::path(ZELVO_PROFILE_CORPUS) / "entity.xcu");
  ASSERT_TRUE(profile.Parse(withEntities)) << profile.Error();
  ASSERT_EQ(profile.Items().size(), 1u);
  EXPECT_EQ(profile.Items()[0].Url, "file:///D:/a&b.odt");
  EXPECT_EQ(profile.Items()[0].Entry, "D:\\a&b.odt");
  const std::string written = profile.Serialize();
  EXPECT_NE(written.find("&e;"), std::string::npos) << "the reference is kept as written";
  EXPECT_EQ(written.find("Secret"), written.find("Secret.txt\"")) << "only in its declaration";

  const std::string damaged = "<?xml version=\"1.0\"?>\n<oor:component-data xmlns:oor=\"x\" oor:name=\"Common\"><node>";
  Write(Host(ProfilePath()), damaged);
  TRQPMostRecentlyUsed mru;
  Scan(mru);
  EXPECT_TRUE(SweepErrors().empty());
  ASSERT_EQ(mru.Errors.size(), 1u);
  EXPECT_NE(mru.Errors[0].find("not well-formed XML (line"), std::string::npos) << mru.Errors[0];
  EXPECT_EQ(ReadAll(Host(ProfilePath())), damaged);
  for (const char* other : {"<a/>", "<oor:component-data xmlns:oor=\"http://openoffice.org/2001/registry\" oor:name=\"Paths\"/>"}) {
    EXPECT_FALSE(profile.Parse(other)) << other;
    EXPECT_NE(profile.Error().find("not the office suite's Common settings"), std::string::npos) << other;
  }
}

// Names from the hive are shown as text: the one link a problem text builds escapes them.
TEST_F(MostRecentlyUsedTest, HostileNamesStayText) {
  const std::string key = "Software\\Microsoft\\Office\\12.0\\Word\\File MRU";
  Set(kWord, "Item \"1\"<b>", "*C:\\Docs\\<img src=x onerror=alert(1)>.doc");
  Set(kWord, "Item 1", "*C:\\Docs\\a\"b'<i>.doc");
  TRQPMostRecentlyUsed mru;
  Scan(mru);
  ASSERT_EQ(SweepErrors().size(), 1u) << "a value name that is no list slot is no entry";
  const auto& p = *SweepErrors()[0];
  EXPECT_EQ(p.Caption, "a\"b'<i>.doc") << "the caption is the name itself; the window escapes it";
  const std::string link = ExpandTemplate("#existingvalue:regjump#", p.Params);
  EXPECT_EQ(link, "<a href=\"regjump:It:Item 1\">Item 1</a>");
  TSweepError hostile;
  hostile.Params = {"existingkey:HKEY_CURRENT_USER\\" + key + "\\<script>\"x\"</script>"};
  const std::string html = ExpandTemplate("#existingkey:regjump#", hostile.Params);
  EXPECT_EQ(html.find("<script>"), std::string::npos) << html;
  EXPECT_NE(html.find("&lt;script&gt;&quot;x&quot;"), std::string::npos) << html;
}

TEST(PluginListTest, TheShortcutPluginComesFirstThenTheHistories) {
  const auto plugins = CreateAllPlugins();
  ASSERT_EQ(plugins.size(), 2u);
  EXPECT_EQ(plugins[0]->PluginKey, "Links");
  EXPECT_EQ(plugins[1]->PluginKey, "MostRecentlyUsed");
  EXPECT_EQ(PluginList(), (std::vector<TRQPlugin*>{plugins[0].get(), plugins[1].get()}));
  std::vector<std::string> names;
  for (const auto* t : Ravidoro::Plugins()) names.push_back(t->Name());
  EXPECT_EQ(names.size(), 9u);
  EXPECT_EQ(names[6], "OpenOfficeOrg");
}

TEST(ProfileFuzzTest, TheCorpusAndMutationsReplay) {
  static constexpr char kAlphabet[] = "<>&;\"/:%\0a";
  linkrit_test::ReplayCorpus(ZELVO_PROFILE_CORPUS, ProfileFuzzTestOneInput,
                             std::string_view(kAlphabet, sizeof kAlphabet - 1), 500);
}

// What a newcomer sees: the scan command over the default machine as it was made lists exactly
// the broken shortcuts and stale history entries the machine was made with, and no working one.
class DefaultMachineScanTest : public zelvo::test::MachineTest {};

TEST_F(DefaultMachineScanTest, ListsExactlyTheDefaultMachinesBrokenShortcutsAndStaleEntries) {
  const std::string desktop = Zvregistry::GetFolderLocStr(0x00) + "\\";
  const std::string programs = Zvregistry::GetFolderLocStr(0x02) + "\\";
  const std::string quickLaunch = Zvregistry::GetFolderLocStr(0x1a) + "\\Microsoft\\Internet Explorer\\Quick Launch\\";
  const std::string recent = Zvregistry::GetFolderLocStr(0x08) + "\\";
  const std::string docs = "C:\\Users\\Default\\Documents\\";
  const std::multiset<std::string> expected = {
      "shortcut: " + desktop + "Starfall.lnk", "missing:  C:\\Games\\Starfall\\starfall.exe",
      "shortcut: " + desktop + "Budget 2007.lnk", "missing:  " + docs + "Budget 2007.txt",
      "shortcut: " + desktop + "Old Editor.pif", "missing:  C:\\DOS\\EDIT.COM",
      "shortcut: " + programs + "Lumen Software\\Lumen Paint Help.lnk",
      "missing:  C:\\Program Files (x86)\\Lumen Paint\\help\\lumen.chm",
      "shortcut: " + quickLaunch + "Chartwell.lnk", "missing:  C:\\Program Files (x86)\\Chartwell\\chartwell.exe",
      "shortcut: " + recent + "Quarterly Report.lnk", "missing:  " + docs + "Quarterly Report.doc",
      "list:     Microsoft Office Word", "missing:  " + docs + "Quarterly Report.doc",
      "list:     Microsoft Office Excel", "missing:  " + docs + "Budget 2007.xls",
      "list:     OpenOfficeOrg", "missing:  " + docs + "Garden%20Plan.odt",
      "list:     Windows Media Player", "missing:  C:\\Users\\Default\\Music\\Road Trip.mp3",
      "list:     Nero Burning Rom", "missing:  " + docs + "Backup 2006.nrg",
  };
  int code = -1;
  const std::string out = zelvo::test::HostCommandOutput(std::string(ZELVO_LINKRIT_TOOL) + " scan", &code);
  EXPECT_EQ(code, 0) << out;
  std::multiset<std::string> listed;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("    ", 0) == 0) listed.insert(line.substr(4));
  EXPECT_EQ(listed, expected) << out;
  EXPECT_NE(out.find(", 6 broken."), std::string::npos) << out;
  EXPECT_NE(out.find("9 history entries checked, 5 stale."), std::string::npos) << out;
}
