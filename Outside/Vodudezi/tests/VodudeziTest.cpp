// Vodudezi stand-in: startup entries collected from the machine, turned off and back in a session.
#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <iterator>

#include <gtest/gtest.h>

#include "Outside/Corekit/UndoCenter.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Outside/Corekit/tests/CorekitTestSupport.h"
#include "Outside/Vodudezi/ProgramKnowledge.h"
#include "Outside/Vodudezi/StartUpManager.h"
#include "Outside/Vodudezi/TaskScheduler.h"
#include "Outside/Vodudezi/Zvverinfo.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/shell/ShellLink.h"
#include "tools/testsupport/TestSupport.h"

using namespace zelvo::test;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
namespace fs = std::filesystem;

namespace {

constexpr const char* kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

class VodudeziTest : public TuningMachineTest {
 protected:
  fs::path MakeFile(const std::string& winPath) {
    auto folder = win::HostPathFromWinPath("C:\\");
    EXPECT_TRUE(folder);
    std::string rel = winPath.substr(3);
    for (auto& c : rel)
      if (c == '\\') c = '/';
    fs::path host = *folder / rel;
    fs::create_directories(host.parent_path());
    std::ofstream(host) << "MZ";
    return host;
  }
  TStartUpEntry* FindEntry(TZVStartUpManager& m, const std::string& name) {
    for (int i = 0; i < m.Entries().Count(); ++i)
      if (m.Entries().Get(i)->Name == name) return m.Entries().Get(i);
    return nullptr;
  }
};

}  // namespace

TEST_F(VodudeziTest, CollectsRunKeysAndStartupFolders) {
  ASSERT_EQ(win::RegSetString(win::HKEY_LOCAL_MACHINE, kRun, "Updater", "\"C:\\Program Files\\Up\\up.exe\" /quiet"), 0);
  ASSERT_EQ(win::RegSetString(win::HKEY_CURRENT_USER, kRun, "Chat", "C:\\Chat\\chat.exe"), 0);
  MakeFile(TZVStartUpManager::CommonStartupFolder() + "\\Tray Tool.lnk");

  TZVStartUpManager m(true);
  EXPECT_FALSE(m.SkipTaskRefresh());  // tasks are read on request
  auto* up = FindEntry(m, "Updater");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->Kind, skRunMachine);
  EXPECT_TRUE(up->Enabled);
  EXPECT_EQ(up->CommandLine, "\"C:\\Program Files\\Up\\up.exe\" /quiet");
  auto* chat = FindEntry(m, "Chat");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->Kind, skRunUser);
  auto* tray = FindEntry(m, "Tray Tool.lnk");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->Kind, skStartupCommon);
  EXPECT_EQ(tray->DisplayName, "Tray Tool");
  EXPECT_EQ(win::Utf16ToUtf8(up->GetUniqueID()), "1:UPDATER");
  EXPECT_EQ(m.Entries().Get(m.Entries().Count()), nullptr);
}

TEST_F(VodudeziTest, TurningOffIsRecordedAndReversible) {
  ASSERT_EQ(win::RegSetString(win::HKEY_CURRENT_USER, kRun, "Chat", "C:\\Chat\\chat.exe -min"), 0);
  const fs::path shortcut = MakeFile(TZVStartUpManager::CommonStartupFolder() + "\\Tray.lnk");
  {
    TZVStartUpManager m(true);
    ASSERT_TRUE(Zvregistry::BackupStart(0, ""));
    ASSERT_TRUE(FindEntry(m, "Chat")->SetEnabled(false));
    ASSERT_TRUE(FindEntry(m, "Tray.lnk")->SetEnabled(false));
    Zvregistry::BackupEnd();
  }
  EXPECT_FALSE(win::RegGetString(win::HKEY_CURRENT_USER, kRun, "Chat"));
  EXPECT_FALSE(fs::exists(shortcut));
  {
    // A new manager sees both as turned off.
    TZVStartUpManager m(true);
    ASSERT_TRUE(FindEntry(m, "Chat"));
    EXPECT_FALSE(FindEntry(m, "Chat")->Enabled);
    ASSERT_TRUE(FindEntry(m, "Tray.lnk"));
    EXPECT_FALSE(FindEntry(m, "Tray.lnk")->Enabled);
  }
  ASSERT_EQ(UndoCenter::ReverseSession(UndoCenter::SessionIds().back()), 0u);
  EXPECT_EQ(win::RegGetString(win::HKEY_CURRENT_USER, kRun, "Chat"), "C:\\Chat\\chat.exe -min");
  EXPECT_TRUE(fs::exists(shortcut));
  TZVStartUpManager m(true);
  EXPECT_TRUE(FindEntry(m, "Chat")->Enabled);
  EXPECT_TRUE(FindEntry(m, "Tray.lnk")->Enabled);
}

TEST_F(VodudeziTest, LinkTargetExists) {
  MakeFile("C:\\Program Files\\Up Date\\up.exe");
  MakeFile("C:\\Windows\\System32\\notepad.exe");
  struct Row {
    const char* line;
    bool valid;
    const char* file;
    const char* params;
  };
  const Row rows[] = {
      {"\"C:\\Program Files\\Up Date\\up.exe\" /quiet /x", true, "C:\\Program Files\\Up Date\\up.exe", "/quiet /x"},
      {"C:\\Program Files\\Up Date\\up.exe /quiet", true, "C:\\Program Files\\Up Date\\up.exe", "/quiet"},
      {"%SystemRoot%\\System32\\notepad.exe", true, "C:\\Windows\\System32\\notepad.exe", ""},
      {"C:\\missing.exe /a", false, "", ""},
      {"\"C:\\Program Files\\Up Date\\up.exe", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& r : rows) {
    std::string file, params;
    bool valid = true;
    EXPECT_EQ(TZVStartUpManager::LinkTargetExists(r.line, file, params, valid), r.valid) << r.line;
    EXPECT_EQ(valid, r.valid);
    EXPECT_EQ(file, r.file);
    EXPECT_EQ(params, r.params);
  }
}

TEST_F(VodudeziTest, FileNameWithAbsolutePath) {
  MakeFile("C:\\Windows\\System32\\notepad.exe");
  MakeFile("C:\\Apps\\tool.exe");
  ASSERT_EQ(win::RegSetString(win::HKEY_LOCAL_MACHINE,
                              "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\tool.exe", "",
                              "C:\\Apps\\tool.exe"),
            0);
  EXPECT_EQ(Zvverinfo::GetFileNameWithAbsolutePath("notepad.exe"), "C:\\Windows\\System32\\notepad.exe");
  EXPECT_EQ(Zvverinfo::GetFileNameWithAbsolutePath("tool.exe"), "C:\\Apps\\tool.exe");
  EXPECT_EQ(Zvverinfo::GetFileNameWithAbsolutePath("absent.exe"), "");
  EXPECT_EQ(Zvverinfo::GetFileNameWithAbsolutePath("..\\..\\etc\\passwd"), "");
}

// The browser of the default machine is found by its App Paths entry and read for its version;
// files without a readable version resource give all zero.
TEST_F(VodudeziTest, FileVersionFromTheVersionResource) {
  std::string const browser = Zvverinfo::GetFileNameWithAbsolutePath("IEXPLORE.EXE");
  EXPECT_TRUE(win::NamesEqual(browser, "C:\\Program Files\\Internet Explorer\\IEXPLORE.EXE")) << browser;
  EXPECT_EQ(Zvverinfo::GetFileVersionIdentificationFromFile(browser),
            (Zvverinfo::TVersionIdentification{7, 0, 6002, 18005}));
  MakeFile("C:\\Apps\\fake.exe");  // "MZ" and nothing more
  for (const char* file : {"C:\\Apps\\fake.exe", "C:\\Apps\\missing.exe", ""})
    EXPECT_EQ(Zvverinfo::GetFileVersionIdentificationFromFile(file), Zvverinfo::TVersionIdentification{}) << file;
}

TEST_F(VodudeziTest, KnowledgeAndShortcutTargetsOfTheDefaultMachine) {
  TZVStartUpManager m(true);
  // A shortcut's command line is its target; the knowledge is found by the program's file name.
  auto* quill = FindEntry(m, "Quillpad Notes Fast Start.lnk");
  ASSERT_TRUE(quill);
  EXPECT_EQ(quill->CommandLine, "\"C:\\Program Files (x86)\\Quillpad Notes\\qpfast.exe\"");
  ASSERT_TRUE(quill->HasProgramInfo);
  EXPECT_EQ(quill->ProgramInfo.HelperClass, "helper_preloader");
  EXPECT_EQ(quill->ProgramInfo.ProgramFile, "C:\\Program Files (x86)\\Quillpad Notes\\qpfast.exe");
  EXPECT_EQ(quill->Manufacturer, "Quillpad Software");
  auto* kiwi = FindEntry(m, "Kiwi Sketch Tray");
  ASSERT_TRUE(kiwi && kiwi->HasProgramInfo);
  EXPECT_EQ(kiwi->Kind, skRunUser);
  EXPECT_TRUE(kiwi->ProgramInfo.HasAction);
  EXPECT_EQ(kiwi->ProgramInfo.Action.Action, "suggest_remove");
  // Without details nothing is looked up.
  TZVStartUpManager plain(false);
  EXPECT_FALSE(FindEntry(plain, "Kiwi Sketch Tray")->HasProgramInfo);
  // A file in the Startup folder that is no shortcut keeps its own path.
  MakeFile(TZVStartUpManager::CommonStartupFolder() + "\\broken.lnk");
  TZVStartUpManager again(true);
  EXPECT_EQ(FindEntry(again, "broken.lnk")->CommandLine, TZVStartUpManager::CommonStartupFolder() + "\\broken.lnk");
}

TEST(ProgramKnowledgeTest, MalformedFilesAreRefusedWithTheirReason) {
  struct Row {
    const char* name;
    std::string text;
    const char* error;  // empty: accepted
  } const rows[] = {
      {"empty", "", ""},
      {"comment and crlf", "# x\r\na.exe\thelper_x\tremove\tP\tC\tT\tD\tR\tE\r\n", ""},
      {"eight fields", "a.exe\t\t\t\t\t\t\t\n", "line 1: 8 fields, not 9"},
      {"a folder", "C:\\x\\a.exe\t\t\t\t\t\t\t\t\n", "line 1: no plain program file name"},
      {"no name", "\t\t\t\t\t\t\t\t\n", "line 1: no plain program file name"},
      {"unknown action", "a.exe\tx\tdelete\t\t\t\t\t\t\n", "line 1: unknown action 'delete'"},
      {"advice without action", "a.exe\tx\t\t\t\t\t\tR\t\n", "line 1: a recommendation without an action"},
      {"twice", "a.exe\t\t\t\t\t\t\t\t\nA.EXE\t\t\t\t\t\t\t\t\n", "line 2: 'A.EXE' named twice"},
      {"control character", "a.exe\t\x01\t\t\t\t\t\t\t\n", "line 1: a control character"},
      {"not utf-8", "a.exe\t\xff\t\t\t\t\t\t\t\n", "not UTF-8 text"},
      {"too large", std::string(Vodudezi::kMaxKnowledgeBytes + 1, '#'), "larger than 1048576 bytes"},
  };
  for (const auto& r : rows) {
    std::string error;
    auto table = Vodudezi::ParseProgramKnowledge(r.text, error);
    EXPECT_EQ(table.has_value(), std::string(r.error).empty()) << r.name;
    EXPECT_EQ(error, r.error) << r.name;
  }
  std::string error;
  auto table = Vodudezi::ParseProgramKnowledge("a.exe\thelper_x\tremove\tP\tC\tT\tD\tR\tE\n", error);
  ASSERT_TRUE(table);
  const auto& info = table->at("A.EXE");
  EXPECT_EQ(info.HelperClass + info.Action.Action + info.ProductName + info.CompanyName + info.CompanyText +
                info.Description + info.Action.Recommendation + info.ExtraInformation,
            "helper_xremovePCTDRE");
}

TEST(ProgramKnowledgeTest, TheFuzzCorpusAndMutationsReplay) {
  std::vector<std::string> seeds;
  for (const auto& entry : fs::directory_iterator(ZELVO_KNOWLEDGE_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    seeds.push_back(ss.str());
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(seeds.back().data()), seeds.back().size()), 0);
  }
  ASSERT_GE(seeds.size(), 3u);
  std::mt19937 rng(36);
  for (int i = 0; i < 2000; ++i) {
    std::string bytes = seeds[rng() % seeds.size()];
    for (int k = 0; k < 1 + static_cast<int>(rng() % 4) && !bytes.empty(); ++k) {
      const char alphabet[] = "\t\r\n#:\\/ax\x80\xff";
      bytes[rng() % bytes.size()] = alphabet[rng() % (sizeof alphabet - 1)];
    }
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
  }
}

// ---- the task scheduler component ----

namespace {

std::string XPath(const fs::path& file, const std::string& expression) {
  return std::string(win::Trim(HostCommandOutput("xmllint --xpath \"" + expression + "\" '" + file.string() + "'")));
}

void WriteWeeklyTask(TTaskScheduler& scheduler, const std::string& name) {
  scheduler.SetFolderPath("\\");
  TTaskItem* item = scheduler.ActivateTask(name);
  if (!item) item = scheduler.CreateNewItem(name);
  TTriggers* triggers = item->GetTriggers();
  triggers->Clear();
  TTrigger* weekly = triggers->Add(ttWeekly);
  weekly->SetBeginDate(2008, 1, 1);
  weekly->SetStartTime(10, 0, 0);
  weekly->SetDayOfTheWeek(2);
  weekly->SetWeeklyTrigger();
  if (item->GetCurrentAction() == 0) item->SetCurrentAction(1);
  item->SetApplicationName("C:\\Program Files\\Updater\\upd.exe");
  item->SetWorkingDirectory("C:\\Program Files\\Updater");
  item->SetParameters("/silent");
  item->SetVistaFlags(item->GetVistaFlags() | tfvStartWhenAvailable);
  item->SetComment("zvident:15E87871");
  item->SetCreator("Zelvo");
  item->Deactivate(true);
}

}  // namespace

TEST_F(VodudeziTest, TheTaskSchedulerWritesAWeeklyTaskAndListsEveryFolder) {
  TTaskScheduler scheduler;
  scheduler.Refresh();
  std::vector<std::string> names;
  for (int i = 0; i < scheduler.GetCount(); ++i) names.push_back(scheduler.GetItem(i)->GetName());
  EXPECT_NE(std::find(names.begin(), names.end(), "Consolidator"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "OptinNotification"), names.end());

  WriteWeeklyTask(scheduler, "Updater Weekly");
  const fs::path file = win::machine::Folder() / "drive_c" / "Windows" / "System32" / "Tasks" / "Updater Weekly";
  EXPECT_EQ(XPath(file, "string(//*[local-name()='CalendarTrigger']/*[local-name()='StartBoundary'])"), "2008-01-01T10:00:00");
  EXPECT_EQ(XPath(file, "count(//*[local-name()='ScheduleByWeek']/*[local-name()='DaysOfWeek']/*[local-name()='Monday'])"), "1");
  EXPECT_EQ(XPath(file, "string(//*[local-name()='Exec']/*[local-name()='Command'])"), "C:\\Program Files\\Updater\\upd.exe");
  EXPECT_EQ(XPath(file, "string(//*[local-name()='StartWhenAvailable'])"), "true");
  EXPECT_EQ(XPath(file, "string(//*[local-name()='Author'])"), "Zelvo");
  EXPECT_EQ(XPath(file, "string(//*[local-name()='Description'])"), "zvident:15E87871");

  std::ifstream in(file, std::ios::binary);
  const std::string before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  WriteWeeklyTask(scheduler, "Updater Weekly");
  std::ifstream again(file, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), before)
      << "the same task written again is the same bytes";

  // A working copy dropped changes nothing.
  TTaskItem* item = scheduler.ActivateTask("Updater Weekly");
  ASSERT_NE(item, nullptr);
  item->SetComment("changed");
  item->Deactivate(false);
  EXPECT_EQ(scheduler.ActivateTask("Updater Weekly")->GetComment(), "zvident:15E87871");

  scheduler.DeleteTask("Updater Weekly");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(scheduler.ActivateTask("Updater Weekly"), nullptr);
  try {
    scheduler.DeleteTask("Updater Weekly");
    ADD_FAILURE() << "deleting a missing task raises";
  } catch (const ESchedulerError& e) {
    EXPECT_EQ(e.Code(), win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND));
  }
  try {
    TTaskItem* bad = scheduler.CreateNewItem("a|b");
    bad->SetApplicationName("C:\\x.exe");
    bad->Deactivate(true);
    ADD_FAILURE() << "a name task names forbid raises";
  } catch (const ESchedulerError& e) {
    EXPECT_EQ(e.Code(), win::HRESULT_FROM_WIN32(win::ERROR_INVALID_NAME));
  }
}

TEST(VodudeziTaskSchedulerTest, BeforeVistaRefreshRaisesTheSchedulerError) {
  FreshMachine machine({win::machine::WindowsVersion::XP, false});
  win::machine::ResetCaches();
  TTaskScheduler scheduler;
  try {
    scheduler.Refresh();
    ADD_FAILURE() << "no Task Scheduler 2.0 on XP";
  } catch (const ESchedulerError& e) {
    EXPECT_EQ(e.Code(), win::REGDB_E_CLASSNOTREG);
  }
  EXPECT_EQ(scheduler.GetCount(), 0);
  win::machine::ResetCaches();
}
