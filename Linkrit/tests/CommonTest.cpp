// The shared problem list, its templates, keys and ignore list, and the plug-in framework's
// counting and cleaning rules.
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "Linkrit/LK_BasePlugin.h"
#include "Linkrit/LK_Common.h"
#include "Linkrit/tests/FreshStateTest.h"
#include "Linkrit/tests/CorpusReplay.h"
#include "Outside/Corekit/Encodedecode.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/registry/RegistryHelpers.h"
#include "tools/testsupport/TestSupport.h"

using namespace Linkrit;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

const std::string kSep(1, '\x1D');

// A plug-in whose fixes succeed or fail as the test says.
class TRQPFake : public TRQPlugin {
 public:
  TRQPFake() : TRQPlugin("TRQPFake") { AreaNames = {"One"}; }
  bool FixProblem(TSweepError& problem) override {
    fixed.push_back(problem.Caption);
    return fixResult;
  }
  void PrepareScan() override { SetScanTotal(0); }
  void ScanArea(int) override {}
  bool fixResult = true;
  std::vector<std::string> fixed;
};

// Every test starts from a process's first state: no problems, no ignore entries, not cancelled.
class CommonTest : public Linkrit::test::FreshStateTest {};

}  // namespace

TEST(TemplateTest, ExpandsPlaceholdersAndModifiers) {
  struct Row {
    const char* name;
    const char* templ;
    std::vector<std::string> params;
    const char* expected;
  };
  const Row rows[] = {
      {"both files", "Open #existingfile# needs #missingfile#.",
       {"existingfile:C:\\a.lnk", "missingfile:C:\\b.exe"}, "Open C:\\a.lnk needs C:\\b.exe."},
      {"no parameter", "#caption#", {"existingfile:x"}, "#caption#"},
      {"empty value", "#caption# and more", {"caption:"}, "#caption# and more"},
      {"unknown then known", "#nope# #caption#", {"caption:Tool"}, "#nope# Tool"},
      {"unpaired at end", "Tool #caption# 50#", {"caption:X"}, "Tool X 50#"},
      {"unpaired only", "a#b", {}, "a#b"},
      {"first parameter wins", "#caption#", {"caption:one", "caption:two"}, "one"},
      {"name is case-sensitive", "#Caption#", {"caption:one"}, "#Caption#"},
      {"quoted folder", "#missingfile#", {"missingfile:\"C:\\Program Files\\Tool\\\""}, "C:\\Program Files\\Tool"},
      {"drive root keeps backslash", "#missingfile#", {"missingfile:C:\\"}, "C:\\"},
      {"short 64-bit", "#existingkey:short#", {"existingkey:64:HKEY_LOCAL_MACHINE\\Software\\X"}, "HKLM\\Software\\X"},
      {"short unknown root", "#k:short#", {"k:HKEY_WHATEVER\\X"}, "HKEY_WHATEVER\\X"},
      {"short without backslash", "#k:short#", {"k:HKEY_LOCAL_MACHINE"}, "HKEY_LOCAL_MACHINE"},
      {"regjump", "#existingkey:regjump#", {"existingkey:64:HKEY_LOCAL_MACHINE\\Software\\X"},
       "<a href=\"regjump:64:HKEY_LOCAL_MACHINE\\Software\\X\">HKEY_LOCAL_MACHINE\\Software\\X</a>"},
      {"regjump escapes", "#k:regjump#", {"k:HKCU\\<b>\"x\"&"},
       "<a href=\"regjump:HK:HKCU\\&lt;b&gt;&quot;x&quot;&amp;\">HKCU\\&lt;b&gt;&quot;x&quot;&amp;</a>"},
      {"32: inside the value", "#k#", {"k:abc:def32:ghi"}, "def32:ghi"},
      {"lastpart", "#k:lastpart#", {"k:A\\B\\C"}, "C"},
      {"nomain", "#k:nomain#", {"k:A\\B\\C"}, "B\\C"},
      {"path", "#f:path#", {"f:C:\\Tools\\a.exe"}, "C:\\Tools"},
      {"path at root", "#f:path#", {"f:C:\\a.exe"}, "C:\\"},
      {"name", "#f:name#", {"f:C:\\Tools\\a.b.exe"}, "a.b.exe"},
      {"namenoext", "#f:namenoext#", {"f:C:\\Tools\\a.b.exe"}, "a.b"},
      {"ext", "#k:ext#", {"k:HKEY_CLASSES_ROOT\\.txt\\ShellNew"}, ".txt"},
      {"unknown modifier", "#f:loud#", {"f:quiet"}, "quiet"},
      {"NUL", "#f#", {std::string("f:a\0b", 5)}, "a?b"},
      {"subfolder", "\\#smsubfolder#", {}, "\\#smsubfolder#"},
  };
  for (const Row& r : rows) EXPECT_EQ(ExpandTemplate(r.templ, r.params), r.expected) << r.name;
}

TEST_F(CommonTest, ActionModifierReadsTheVerbsText) {
  ASSERT_EQ(win::RegSetString(win::HKEY_CLASSES_ROOT, "tfile\\shell\\printto", "MUIVerb", "&Print to"), 0);
  ASSERT_EQ(win::RegSetString(win::HKEY_CLASSES_ROOT, "tfile\\shell\\go", "", "&Go there"), 0);
  struct Row {
    const char* value;
    const char* expected;
  } rows[] = {
      {"HKEY_CLASSES_ROOT\\tfile\\shell\\printto\\command", "Print to"},
      {"HKEY_CLASSES_ROOT\\tfile\\shell\\go", "Go there"},
      {"HKEY_CLASSES_ROOT\\tfile\\shell\\openas\\command", "Open With..."},
      {"HKEY_CLASSES_ROOT\\tfile\\shell\\Custom", "Custom"},
      {"HKEY_CURRENT_USER\\tfile\\shell\\open", "HKEY_CURRENT_USER\\tfile\\shell\\open"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(ExpandTemplate("#k:action#", {std::string("k:") + r.value}), r.expected) << r.value;
}

TEST_F(CommonTest, AddProblemSkipsExcludedKeysAndDuplicatesAndHidesIgnoredOnes) {
  TRQPFake plugin;
  plugin.AddProblem(1, 0, 3, "", "#caption#", {"existingkey:32: hkey_classes_root\\MAPI\\shell ", "caption:x"});
  EXPECT_TRUE(SweepErrors().empty()) << "excluded key, any case, prefix and blanks dropped";

  const std::vector<std::string> params = {"existingfile:C:\\a.lnk", "caption:a"};
  plugin.AddProblem(1, 0, 3, "", "#caption#", params);
  plugin.AddProblem(1, 2, 7, "other", "other", params);
  ASSERT_EQ(SweepErrors().size(), 1u) << "area, picture and texts play no part";
  plugin.AddProblem(2, 0, 3, "", "#caption#", params);
  plugin.AddProblem(1, 0, 3, "", "#caption#", {"existingfile:C:\\A.lnk", "caption:a"});
  EXPECT_EQ(SweepErrors().size(), 3u) << "another type, or a parameter differing in case, is another problem";
  EXPECT_EQ(OpenProblemCount(), 3);
  SetFixed(0, true);
  EXPECT_EQ(OpenProblemCount(), 2);
  plugin.AddProblem(1, 0, 3, "", "#caption#", params);
  EXPECT_EQ(SweepErrors().size(), 4u) << "a fixed problem does not block an equal new one";

  const auto& first = *SweepErrors()[0];
  EXPECT_EQ(first.Caption, "a");
  EXPECT_EQ(first.ExistingFile, "C:\\a.lnk");
  EXPECT_EQ(first.MissingFile, "#missingfile#");
  EXPECT_EQ(first.StartMenuSubfolder, "\\#smsubfolder#");

  TSweepError probe;
  probe.Params = {"existingfile:C:\\hidden.lnk"};
  IgnoredProblems()[ProblemKey(probe)] = {};
  plugin.AddProblem(1, 0, 3, "", "#caption#", probe.Params);
  ASSERT_EQ(SweepErrors().size(), 5u);
  EXPECT_FALSE(SweepErrors()[4]->Visible);
  EXPECT_EQ(OpenProblemCount(), 3) << "an ignored problem is not counted";
  plugin.PrepareClean();
  EXPECT_EQ(plugin.CleanTotal, 3);
  plugin.Clean();
  EXPECT_EQ(plugin.fixed, (std::vector<std::string>{"a", "a", "a"})) << "the ignored problem is not cleaned";
}

TEST_F(CommonTest, ProblemKeysAndRegistryTargets) {
  TSweepError p;
  p.Params = {"existingkey:64:HKEY_LOCAL_MACHINE\\Software\\A b", "existingvalue:N=1", "existingfile:C:\\x.lnk"};
  EXPECT_EQ(ProblemKey(p), "64:2147483650" + kSep + "Software\\A=20b" + kSep + "N=3D1" + kSep + "C:\\x.lnk" + kSep +
                               "\"-\"");
  const TRegistryTarget t = GetRegistryTarget(p, "existingkey", "existingvalue");
  EXPECT_EQ(t.View, Zvregistry::Views({Zvregistry::rv64Bit}));
  EXPECT_EQ(t.Root, win::HKEY_LOCAL_MACHINE);
  EXPECT_EQ(t.KeyPath, "Software\\A b");
  EXPECT_EQ(t.ValueName, "N=1");

  TSweepError none;
  none.Params = {"url:http://x/"};
  EXPECT_EQ(ProblemKey(none), "32:0" + kSep + "\"-\"" + kSep + "\"-\"" + kSep + "\"-\"" + kSep + "http://x/");
  TSweepError bare;
  bare.Params = {"existingkey:32:HKCU", "existingkey:HKLM\\ignored"};
  const TRegistryTarget b = GetRegistryTarget(bare, "existingkey", "existingvalue");
  EXPECT_EQ(b.View, Zvregistry::Views({Zvregistry::rvDefault}));
  EXPECT_EQ(b.Root, win::HKEY_CURRENT_USER);
  EXPECT_EQ(b.KeyPath, "");
  EXPECT_EQ(GetRegistryTarget(none, "existingkey", "v").View, Zvregistry::Views({Zvregistry::rvNative}));

  EXPECT_EQ(Zvregistry::GetMainKeyFromString("hkcr"), win::HKEY_CLASSES_ROOT);
  EXPECT_EQ(Zvregistry::GetMainKeyFromString("HKEY_CURRENT_CONFIG"), win::HKEY_CURRENT_CONFIG);
  EXPECT_EQ(Zvregistry::GetMainKeyFromString("HKEY_NOWHERE"), nullptr);
  EXPECT_EQ(Zvregistry::GetMainKeyString(win::HKEY_USERS), "HKEY_USERS");
  for (const char* name : {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKEY_USERS"})
    EXPECT_EQ(Zvregistry::GetMainKeyString(Zvregistry::GetMainKeyFromString(name)), name);
}

// The ignore list as another program of the suite writes it, machine-wide and per user, with
// entries of every malformed shape beside good ones.
TEST_F(CommonTest, LoadsTheIgnoreListAndSkipsMalformedEntries) {
  const std::string path = std::string(Zvregistry::kProductRegKey) + "\\Linkrit\\IgnoredProblems";
  TSweepError p;
  p.Params = {"existingfile:C:\\Users\\Public\\Desktop\\Gone.lnk"};
  const std::string key = ProblemKey(p);
  const std::string good = key + kSep + kSep + kSep + "Links" + kSep +
                           Encodedecode::EncodeQuotedPrintable("Gone ä", true) + kSep +
                           Encodedecode::EncodeQuotedPrintable("tail" + kSep, true);
  ASSERT_EQ(win::RegSetString(win::HKEY_LOCAL_MACHINE, path, "good", good), 0);
  ASSERT_EQ(win::RegSetString(win::HKEY_CURRENT_USER, path, "user", "U" + kSep + kSep + kSep + "P" + kSep + "a" + kSep + "b"), 0);
  ASSERT_EQ(win::RegSetDword(win::HKEY_CURRENT_USER, path, "number", 1), 0);
  const struct {
    const char* name;
    std::string data;
  } bad[] = {
      {"two separators", "K" + kSep + kSep + "P" + kSep + "a" + kSep + "b"},
      {"empty plug-in", "K" + kSep + kSep + kSep + kSep + "a" + kSep + "b"},
      {"no texts", "K" + kSep + kSep + kSep + "P"},
      {"one text", "K" + kSep + kSep + kSep + "P" + kSep + "a"},
      {"empty", ""},
  };
  for (const auto& b : bad) ASSERT_EQ(win::RegSetString(win::HKEY_CURRENT_USER, path, b.name, b.data), 0) << b.name;

  LoadIgnoredProblems();
  ASSERT_EQ(IgnoredProblems().size(), 2u);
  const TIgnoredProblem& entry = IgnoredProblems().at(key);
  EXPECT_EQ(entry.EntryName, "good");
  EXPECT_EQ(entry.EntryPlugin, "Links");
  EXPECT_EQ(entry.EntryTextA, "Gone ä");
  EXPECT_EQ(entry.EntryTextB, "tail" + kSep);
  EXPECT_EQ(IgnoredProblems().count("U"), 1u);

  std::vector<std::pair<std::string, std::string>> values;
  ASSERT_TRUE(Zvregistry::EnumRegValuesEx(win::HKEY_CURRENT_USER, path, values));
  EXPECT_EQ(values.size(), 6u) << "text values only";
  EXPECT_FALSE(Zvregistry::EnumRegValuesEx(win::HKEY_CURRENT_USER, path + "\\Missing", values));
  EXPECT_TRUE(values.empty());
}

TEST_F(CommonTest, ProgressCountsAndCleaningRules) {
  TRQPFake plugin;
  std::vector<int> progress;
  plugin.OnScanProgress = [&](TRQPlugin&, int p) { progress.push_back(p); };
  plugin.SetScanTotal(0);
  EXPECT_EQ(plugin.StepFactor, 0);
  EXPECT_TRUE(plugin.ScanStep());
  plugin.SetScanTotal(3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(plugin.ScanStep());
  EXPECT_EQ(progress, (std::vector<int>{0, 333, 667, 1000}));
  EXPECT_EQ(plugin.AreaItemCount(5), 0);
  EXPECT_EQ(plugin.AreaWeight(-1), 0);

  plugin.Clean();
  EXPECT_EQ(plugin.CleanDone, 0) << "nothing selected and open";

  plugin.AddProblem(1, 0, 3, "", "#caption#", {"caption:fails"});
  plugin.AddProblem(1, 0, 3, "", "#caption#", {"caption:unselected"});
  SweepErrors()[1]->Selected = false;
  plugin.fixResult = false;
  plugin.PrepareClean();
  EXPECT_EQ(plugin.CleanTotal, 1);
  plugin.Clean();
  EXPECT_EQ(plugin.CleanDone, 1);
  EXPECT_FALSE(SweepErrors()[0]->Fixed) << "a fix that did not take effect leaves the problem open";
  EXPECT_EQ(OpenProblemCount(), 2);
  plugin.fixResult = true;
  plugin.Clean();
  EXPECT_TRUE(SweepErrors()[0]->Fixed);
  EXPECT_EQ(OpenProblemCount(), 1);

  int reported = 0;
  plugin.OnCleanProgress = [&](TRQPlugin&, int, const std::string&, const std::string&) { ++reported; };
  SweepErrors()[1]->Selected = true;
  Cancelled() = true;
  EXPECT_FALSE(plugin.CleanStep("Delete shortcut:", "x"));
  EXPECT_FALSE(plugin.ScanStep());
  plugin.Clean();
  EXPECT_EQ(reported, 0);
  EXPECT_EQ(plugin.fixed.size(), 2u) << "cancelled before the problem";
}

TEST(ProblemTextTest, TheFuzzCorpusAndMutationsReplay) {
  static constexpr char kAlphabet[] = "#:\\\x1D=\"\n\0a3264";
  linkrit_test::ReplayCorpus(ZELVO_PROBLEM_TEXT_CORPUS, LLVMFuzzerTestOneInput,
                             std::string_view(kAlphabet, sizeof kAlphabet - 1), 2000);
}
