// The task store as Windows' Task Scheduler answers: 2.0's objects, 1.0's COM classes over the
// same documents, and the line between accounts.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "Platform/core/Strings.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/OutsideCalls.h"
#include "Platform/services/Services.h"
#include "Platform/taskscheduler/TaskScheduler.h"
#include "tools/testsupport/TestSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;
using namespace win;

std::string ReadBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TaskSchedulerTest : public zelvo::test::MachineTest {
 protected:
  fs::path TasksFolder() const { return MachinePath() / "drive_c" / "Windows" / "System32" / "Tasks"; }

  std::shared_ptr<ITaskFolder> Root() {
    std::shared_ptr<ITaskService> service;
    EXPECT_EQ(CreateTaskService(&service), S_OK);
    EXPECT_EQ(service->Connect(), S_OK);
    std::shared_ptr<ITaskFolder> root;
    EXPECT_EQ(service->GetFolder("\\", &root), S_OK);
    return root;
  }

  static TaskDefinitionData WeeklyTask(const std::string& program) {
    TaskDefinitionData d;
    d.registrationInfo.author = "Zelvo";
    d.registrationInfo.description = "zvident:15E87871";
    TaskTriggerData t;
    t.type = TASK_TRIGGER_WEEKLY;
    t.startBoundary = "2008-01-01T10:00:00";
    t.daysOfWeek = TASK_MONDAY;
    d.triggers.push_back(t);
    d.actions.push_back({program, "/check", "C:\\Program Files\\Updater"});
    d.settings.startWhenAvailable = true;
    return d;
  }
};

TEST_F(TaskSchedulerTest, ARegisteredTaskIsOneDocumentThatReadsBackAndRewritesByteForByte) {
  auto root = Root();
  std::shared_ptr<IRegisteredTask> task;
  ASSERT_EQ(root->RegisterTaskDefinition("Updater Weekly", WeeklyTask("C:\\Program Files\\Updater\\upd.exe"),
                                         TASK_CREATE_OR_UPDATE, "", "", TASK_LOGON_INTERACTIVE_TOKEN, &task),
            S_OK);
  EXPECT_EQ(task->Path(), "\\Updater Weekly");
  const fs::path file = TasksFolder() / "Updater Weekly";
  const std::string bytes = ReadBytes(file);
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), std::string("\xFF\xFE", 2)) << "stored as Windows stores it: UTF-16LE with a BOM";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());

  // xmllint reads the stored document as any XML tool would.
  const std::string q = "xmllint --xpath \"string(//*[local-name()='StartBoundary'])\" '" + file.string() + "'";
  EXPECT_EQ(Trim(zelvo::test::HostCommandOutput(q)), "2008-01-01T10:00:00");

  std::shared_ptr<IRegisteredTask> again;
  ASSERT_EQ(root->GetTask("\\updater weekly", &again), S_OK) << "names compare without case";
  EXPECT_EQ(again->Definition(), task->Definition());
  EXPECT_EQ(again->Name(), "Updater Weekly");
  ASSERT_EQ(root->RegisterTaskDefinition("Updater Weekly", again->Definition(), TASK_UPDATE, "", "", TASK_LOGON_NONE,
                                         nullptr),
            S_OK);
  EXPECT_EQ(ReadBytes(file), bytes) << "an unchanged definition is rewritten byte for byte";

  ASSERT_EQ(again->put_Enabled(false), S_OK);
  ASSERT_EQ(root->GetTask("Updater Weekly", &again), S_OK);
  EXPECT_FALSE(again->Enabled());
  EXPECT_EQ(again->State(), TASK_STATE_DISABLED);
  SYSTEMTIME next;
  EXPECT_EQ(again->GetNextRunTime(&next), S_FALSE) << "a disabled task has no next run";
  ASSERT_EQ(again->put_Enabled(true), S_OK);
  ASSERT_EQ(root->GetTask("Updater Weekly", &again), S_OK);
  ASSERT_EQ(again->GetNextRunTime(&next), S_OK);
  EXPECT_EQ(next.wDayOfWeek, 1) << "the weekly Monday trigger";
  EXPECT_EQ(next.wHour, 10);

  ASSERT_EQ(root->DeleteTask("Updater Weekly"), S_OK);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(TaskSchedulerTest, TheDefaultMachineHasVistasTasksInTheirFolders) {
  std::shared_ptr<ITaskService> service;
  ASSERT_EQ(CreateTaskService(&service), S_OK);
  ASSERT_EQ(service->Connect(), S_OK);
  std::shared_ptr<ITaskFolder> ceip;
  ASSERT_EQ(service->GetFolder("\\Microsoft\\Windows\\Customer Experience Improvement Program", &ceip), S_OK);
  std::vector<std::shared_ptr<IRegisteredTask>> tasks;
  ASSERT_EQ(ceip->GetTasks(0, &tasks), S_OK);
  std::vector<std::string> names;
  for (auto& t : tasks) {
    names.push_back(t->Name());
    EXPECT_TRUE(t->Enabled()) << t->Name();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Consolidator", "OptinNotification"})) << "the hidden one is left out";
  ASSERT_EQ(ceip->GetTasks(TASK_ENUM_HIDDEN, &tasks), S_OK);
  EXPECT_EQ(tasks.size(), 3u);
  std::shared_ptr<ITaskFolder> root;
  ASSERT_EQ(service->GetFolder("\\", &root), S_OK);
  std::vector<std::shared_ptr<ITaskFolder>> folders;
  ASSERT_EQ(root->GetFolders(&folders), S_OK);
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0]->Path(), "\\Microsoft");
}

TEST_F(TaskSchedulerTest, TwoPointZeroAnswersWindowsHResults) {
  std::shared_ptr<ITaskService> service;
  ASSERT_EQ(CreateTaskService(&service), S_OK);
  std::shared_ptr<ITaskFolder> folder;
  EXPECT_EQ(service->GetFolder("\\", &folder), static_cast<HRESULT>(0x800704E3)) << "before Connect";
  EXPECT_EQ(service->Connect("\\\\NOSUCHPC"), static_cast<HRESULT>(0x80070035));
  auto root = Root();
  const auto task = WeeklyTask("C:\\upd.exe");
  std::shared_ptr<IRegisteredTask> t;
  struct Row {
    const char* name;
    HRESULT got;
    HRESULT expected;
  };
  const HRESULT created = root->RegisterTaskDefinition("Job", task, TASK_CREATE, "", "", TASK_LOGON_NONE, nullptr);
  TaskDefinitionData noActions = task;
  noActions.actions.clear();
  TaskDefinitionData badDuration = task;
  badDuration.settings.executionTimeLimit = "72 hours";
  const Row rows[] = {
      {"create", created, S_OK},
      {"create again", root->RegisterTaskDefinition("job", task, TASK_CREATE, "", "", TASK_LOGON_NONE, nullptr),
       static_cast<HRESULT>(0x800700B7)},
      {"update a missing task", root->RegisterTaskDefinition("Other", task, TASK_UPDATE, "", "", TASK_LOGON_NONE, nullptr),
       static_cast<HRESULT>(0x80070002)},
      {"a forbidden character", root->RegisterTaskDefinition("a:b", task, TASK_CREATE, "", "", TASK_LOGON_NONE, nullptr),
       static_cast<HRESULT>(0x8007007B)},
      {"into a missing folder", root->RegisterTaskDefinition("\\No\\Job", task, TASK_CREATE, "", "", TASK_LOGON_NONE, nullptr),
       static_cast<HRESULT>(0x80070003)},
      {"no action", root->RegisterTaskDefinition("X", noActions, TASK_CREATE, "", "", TASK_LOGON_NONE, nullptr),
       SCHED_E_MISSINGNODE},
      {"a duration that is none", root->RegisterTaskDefinition("X", badDuration, TASK_CREATE, "", "", TASK_LOGON_NONE, nullptr),
       SCHED_E_INVALIDVALUE},
      {"get a missing task", root->GetTask("Nothing", &t), static_cast<HRESULT>(0x80070002)},
      {"get a missing folder", root->GetFolder("\\Nothing", &folder), static_cast<HRESULT>(0x80070002)},
      {"delete a missing task", root->DeleteTask("Nothing"), static_cast<HRESULT>(0x80070002)},
      {"delete a folder with tasks", root->DeleteFolder("\\Microsoft\\Windows\\Defrag"), static_cast<HRESULT>(0x80070091)},
      {"malformed XML", root->RegisterTask("X", "<Task>", TASK_CREATE, "", "", TASK_LOGON_NONE, nullptr), SCHED_E_MALFORMEDXML},
  };
  for (const auto& row : rows) EXPECT_EQ(row.got, row.expected) << row.name;
  EXPECT_FALSE(fs::exists(TasksFolder() / "X"));
}

TEST_F(TaskSchedulerTest, WhileScheduleIsStoppedNothingConnects) {
  SC_HANDLE manager = OpenSCManager("", "", SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  SC_HANDLE schedule = OpenService(manager, "Schedule", SERVICE_ALL_ACCESS);
  ASSERT_NE(schedule, nullptr);
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(schedule, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  for (int i = 0; i < 600 && QueryServiceStatus(schedule, &status) && status.dwCurrentState != SERVICE_STOPPED; ++i)
    ::usleep(50000);  // an emulated service passes through its pending state by time stamps
  ASSERT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  std::shared_ptr<ITaskService> service;
  ASSERT_EQ(CreateTaskService(&service), S_OK);
  EXPECT_EQ(service->Connect(), SCHED_E_SERVICE_NOT_RUNNING);
  CloseServiceHandle(schedule);
  CloseServiceHandle(manager);
}

TEST_F(TaskSchedulerTest, EachComputerOfTheNetworkHasItsOwnStore) {
  const fs::path other = MakeSecondMachine("BUREAU");
  std::shared_ptr<ITaskService> service;
  ASSERT_EQ(CreateTaskService(&service), S_OK);
  ASSERT_EQ(service->Connect("\\\\BUREAU"), S_OK);
  EXPECT_EQ(service->TargetServer(), "BUREAU");
  std::shared_ptr<ITaskFolder> root;
  ASSERT_EQ(service->GetFolder("\\", &root), S_OK);
  ASSERT_EQ(root->RegisterTaskDefinition("Remote", WeeklyTask("C:\\r.exe"), TASK_CREATE, "", "", TASK_LOGON_NONE, nullptr), S_OK);
  EXPECT_TRUE(fs::exists(other / "drive_c" / "Windows" / "System32" / "Tasks" / "Remote"));
  std::shared_ptr<IRegisteredTask> task;
  EXPECT_EQ(Root()->GetTask("Remote", &task), static_cast<HRESULT>(0x80070002)) << "not on this computer";
}

TEST_F(TaskSchedulerTest, BeforeVistaThereIsNoTwoPointZero) {
  ASSERT_EQ(machine::SetWindowsVersion(machine::WindowsVersion::XP, 3, false), ERROR_SUCCESS);
  std::shared_ptr<ITaskService> service;
  EXPECT_EQ(CreateTaskService(&service), REGDB_E_CLASSNOTREG);
  EXPECT_FALSE(service);
}

// ---- the line between accounts ----

TEST_F(TaskSchedulerTest, AStandardUserChangesOnlyTheirOwnTasks) {
  const std::string role = zelvo::test::ChildRole();
  if (role.empty()) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to play a second account";
    auto root = Root();
    ASSERT_EQ(root->RegisterTaskDefinition("RootJob", WeeklyTask("C:\\root.exe"), TASK_CREATE, "S-1-5-18", "",
                                           TASK_LOGON_SERVICE_ACCOUNT, nullptr),
              S_OK);
    const std::string before = ReadBytes(TasksFolder() / "RootJob");
    EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "user"), 0);
    EXPECT_EQ(ReadBytes(TasksFolder() / "RootJob"), before) << "root's task is as it was";

    // What the user registered is theirs; a file of theirs that claims to run as LocalSystem is
    // not believed, even by root.
    std::shared_ptr<IRegisteredTask> mine;
    ASSERT_EQ(root->GetTask("UserJob", &mine), S_OK);
    EXPECT_EQ(mine->FileOwner(), 65534u);
    std::shared_ptr<IRegisteredTask> planted;
    EXPECT_EQ(root->GetTask("Planted", &planted), E_ACCESSDENIED);
    std::vector<std::shared_ptr<IRegisteredTask>> all;
    ASSERT_EQ(root->GetTasks(TASK_ENUM_HIDDEN, &all), S_OK);
    for (auto& t : all) EXPECT_NE(t->Name(), "Planted");
    // An administrator may change any task.
    ASSERT_EQ(mine->put_Enabled(false), S_OK);
    return;
  }
  ASSERT_EQ(::setresgid(65534, 65534, 65534), 0);
  ASSERT_EQ(::setresuid(65534, 65534, 65534), 0);
  machine::ResetCaches();
  auto root = Root();
  std::shared_ptr<IRegisteredTask> rootJob;
  ASSERT_EQ(root->GetTask("RootJob", &rootJob), S_OK) << "others' tasks can be read";
  EXPECT_EQ(rootJob->put_Enabled(false), E_ACCESSDENIED);
  EXPECT_EQ(root->DeleteTask("RootJob"), E_ACCESSDENIED);
  EXPECT_EQ(root->RegisterTaskDefinition("RootJob", WeeklyTask("C:\\evil.exe"), TASK_CREATE_OR_UPDATE, "", "",
                                         TASK_LOGON_NONE, nullptr),
            E_ACCESSDENIED);
  EXPECT_EQ(rootJob->Run(), E_ACCESSDENIED);
  EXPECT_EQ(root->RegisterTaskDefinition("Sys", WeeklyTask("C:\\evil.exe"), TASK_CREATE, "S-1-5-18", "",
                                         TASK_LOGON_SERVICE_ACCOUNT, nullptr),
            E_ACCESSDENIED)
      << "a standard user plants no task that runs as LocalSystem";
  EXPECT_EQ(root->CreateFolder("\\Mine", nullptr), E_ACCESSDENIED);
  std::shared_ptr<ITaskFolder> windows;
  ASSERT_EQ(root->GetFolder("\\Microsoft\\Windows\\Defrag", &windows), S_OK);
  EXPECT_EQ(windows->DeleteTask("ScheduledDefrag"), E_ACCESSDENIED);
  EXPECT_EQ(root->RegisterTaskDefinition("UserJob", WeeklyTask("C:\\mine.exe"), TASK_CREATE, "", "", TASK_LOGON_NONE,
                                         nullptr),
            S_OK);
  // Bypassing the API: a document written straight into the folder that says LocalSystem.
  auto planted = WeeklyTask("C:\\evil.exe");
  planted.principal.userId = "S-1-5-18";
  std::ofstream(TasksFolder() / "Planted", std::ios::binary) << TaskXmlBytes(planted);
  std::shared_ptr<IRegisteredTask> t;
  EXPECT_EQ(root->GetTask("Planted", &t), E_ACCESSDENIED);
}

// ---- the reader ----

TEST(TaskXmlTest, DocumentsThatAreNoTasksAreRefusedWithTheirReason) {
  const std::string ns = "xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\"";
  const std::string actions = "<Actions><Exec><Command>a.exe</Command></Exec></Actions>";
  struct Row {
    const char* name;
    std::string xml;
    HRESULT expected;
  } rows[] = {
      {"empty", "", SCHED_E_MALFORMEDXML},
      {"not closed", "<Task " + ns + ">", SCHED_E_MALFORMEDXML},
      {"a DTD", "<!DOCTYPE Task [<!ENTITY a \"b\">]><Task " + ns + ">" + actions + "</Task>", SCHED_E_MALFORMEDXML},
      {"another root", "<Job " + ns + "/>", SCHED_E_UNEXPECTEDNODE},
      {"no namespace", "<Task>" + actions + "</Task>", SCHED_E_NAMESPACE},
      {"no actions", "<Task " + ns + "/>", SCHED_E_MISSINGNODE},
      {"a bad Boolean", "<Task " + ns + "><Settings><Enabled>yes</Enabled></Settings>" + actions + "</Task>",
       SCHED_E_INVALIDVALUE},
      {"a priority out of range", "<Task " + ns + "><Settings><Priority>11</Priority></Settings>" + actions + "</Task>",
       SCHED_E_INVALIDVALUE},
      {"a bad start", "<Task " + ns + "><Triggers><TimeTrigger><StartBoundary>2008-02-30T10:00:00</StartBoundary></TimeTrigger></Triggers>" + actions + "</Task>",
       SCHED_E_INVALIDVALUE},
      {"a calendar without schedule", "<Task " + ns + "><Triggers><CalendarTrigger/></Triggers>" + actions + "</Task>",
       SCHED_E_MISSINGNODE},
      {"an unknown element", "<Task " + ns + "><Wobble/>" + actions + "</Task>", SCHED_E_UNEXPECTEDNODE},
      {"too large", "<Task " + ns + ">" + std::string(kMaxTaskDocumentBytes, ' ') + actions + "</Task>",
       SCHED_E_MALFORMEDXML},
  };
  std::string many = "<Task " + ns + "><Triggers>";
  for (int i = 0; i < 49; ++i) many += "<BootTrigger/>";
  many += "</Triggers>" + actions + "</Task>";
  for (const auto& row : rows) {
    std::string reason;
    EXPECT_EQ(ParseTaskXml(row.xml, nullptr, &reason), row.expected) << row.name;
    EXPECT_FALSE(reason.empty()) << row.name;
  }
  EXPECT_EQ(ParseTaskXml(many, nullptr), SCHED_E_TOO_MANY_NODES);
}

TEST(TaskXmlTest, TheFuzzCorpusReplays) {
  int files = 0;
  for (const auto& entry : fs::directory_iterator(ZELVO_TASK_XML_CORPUS)) {
    const std::string bytes = ReadBytes(entry.path());
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
    for (std::size_t n = 0; n < bytes.size(); n += 97)  // every cut of a document fails cleanly
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), n);
    ++files;
  }
  EXPECT_GE(files, 3);
}

}  // namespace
