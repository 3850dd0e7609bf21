// zelvo-machine run as a program on a fresh machine: what it prints, what it refuses and with
// which exit code, as root and as a standard user.
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/eventlog/EventLog.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/security/Sid.h"
#include "Platform/services/Services.h"
#include "Platform/shell/ShellLink.h"
#include "tools/machine/tests/ToolRunner.h"
#include "tools/testsupport/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace win;
using namespace zelvo::machinetool::test;

class MachineToolTest : public zelvo::test::MachineTest {
 protected:
  static bool RunningAsRoot() { return geteuid() == 0; }
};

// ------------------------------------------------------------------ the command line

TEST_F(MachineToolTest, UsageTextAndUsageErrors) {
  ToolRun help = Tool({"--help"});
  EXPECT_EQ(help.code, 0);
  for (const char* command : {"info", "service list", "service query", "service config", "service start",
                              "service stop", "eventlog", "--follow", "--since", "volume list", "volume add",
                              "volume remove", "reg query", "import", "export", "restart", "protection", "version",
                              "shortcut"})
    EXPECT_NE(help.out.find(command), std::string::npos) << command;
  EXPECT_EQ(Tool({"/?"}).out, help.out);
  ToolRun bare = Tool({});
  EXPECT_EQ(bare.code, 2);
  EXPECT_EQ(bare.err, help.out);

  const std::vector<std::vector<std::string>> wrong = {
      {"frobnicate"},
      {"service"},
      {"service", "query"},
      {"service", "pause", "BITS"},
      {"eventlog"},
      {"eventlog", "Application", "--since"},
      {"eventlog", "Application", "--since", "2026-02-30"},
      {"eventlog", "Application", "--since", "2026-12-01 24:00"},
      {"eventlog", "Application", "--since", "yesterday"},
      {"eventlog", "Application", "--tail"},
      {"volume", "add", "x.img"},
      {"volume", "add", "x.img", "9:"},
      {"volume", "remove", "EE:"},
      {"reg", "query"},
      {"reg", "query", "HKEY_NOWHERE\\Software"},
      {"export", "HKLM\\SOFTWARE"},
      {"restart", "now"},
  };
  for (const auto& args : wrong) {
    ToolRun r = Tool(args);
    EXPECT_EQ(r.code, 2) << Describe(args, r);
    EXPECT_TRUE(r.out.empty()) << Describe(args, r);
    ExpectOneErrorLine(r, "");
  }
}

// ------------------------------------------------------------------ other computers

// A folder made another computer of the network: a machine of its own, reached by its name.
TEST_F(MachineToolTest, ComputerAddMakesAMachineTheNetworkReaches) {
  zelvo::test::TempDir dir;
  fs::path const folder = dir.path() / "server2";
  ToolRun r = Tool({"computer", "add", "server2", folder.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::is_directory(folder / "drive_c"));
  ToolRun list = Tool({"computer", "list"});
  EXPECT_EQ(list.code, 0);
  EXPECT_NE(list.out.find("SERVER2          WORKGROUP    " + folder.string()), std::string::npos) << list.out;
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelvo\\Machine\\Network\\SERVER2", "Folder", KEY_WOW64_64KEY),
            folder.string());
  EXPECT_EQ(Tool({"computer", "add", "x"}).code, 2);
  EXPECT_EQ(Tool({"computer", "add", "self", MachinePath().string()}).code, 1) << "this machine is no other";
  if (!RunningAsRoot()) return;
  // A standard user names no computer and builds nothing.
  fs::permissions(dir.path(), fs::perms::all);
  EXPECT_EQ(Tool({"computer", "add", "mine", (dir.path() / "mine").string()}, true).code, 1);
  EXPECT_FALSE(fs::exists(dir.path() / "mine"));
}

// A computer's folder that another account made (here in a folder every account writes, as the
// shared temporary folder is) is refused when root adds it: root would otherwise follow the links
// that account put in it, here one from the machine's published SID to a file of root's alone.
TEST_F(MachineToolTest, ComputerAddRefusesAFolderAnotherAccountCanWrite) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to play a second account";
  zelvo::test::TempDir dir;
  fs::permissions(dir.path(), fs::perms::all | fs::perms::sticky_bit);
  fs::path const folder = dir.path() / "server2";
  {
    zelvo::test::ScopedEnv theirs("ZELVO_MACHINE", folder.string());
    ToolRun made = Tool({"info"}, true);
    ASSERT_EQ(made.code, 0) << made.err;
  }
  fs::path const secret = MachinePath() / "root-only";
  std::ofstream(secret) << "root's own\n";
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  fs::path const sid = folder / "registry" / "public" / "MachineSid";
  fs::remove(sid);
  fs::create_symlink(secret, sid);
  ASSERT_EQ(::lchown(sid.c_str(), 65534, 65534), 0);

  ToolRun r = Tool({"computer", "add", "server2", folder.string()});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.err.find("cannot add the computer server2: Access is denied. (error 5)"), std::string::npos) << r.err;
  std::ifstream in(secret);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "root's own\n");
  EXPECT_EQ(Tool({"computer", "list"}).out.find("SERVER2"), std::string::npos);
  // Nor one root made that others may write into.
  fs::path const open = dir.path() / "open";
  fs::create_directory(open);
  fs::permissions(open, fs::perms::all);
  EXPECT_EQ(Tool({"computer", "add", "server3", open.string()}).code, 1);
  EXPECT_FALSE(fs::exists(open / "registry"));
}

// ------------------------------------------------------------------ shortcuts

// What the reader takes from a shortcut of the default machine and from a program information
// file; a file that is neither is refused with the reader's reason.
TEST_F(MachineToolTest, ShortcutShowsWhatTheReaderReads) {
  // The value of a "Name: value" line of the output.
  auto field = [](const std::string& out, const std::string& name) {
    const auto at = out.find(name + ":");
    if (at == std::string::npos) return std::string("(missing)");
    const auto end = out.find('\n', at);
    return std::string(win::Trim(out.substr(at + name.size() + 1, end - at - name.size() - 1), " "));
  };
  const std::string link = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Quillpad Notes 3.lnk";
  ToolRun r = Tool({"shortcut", link}, /*standardUser=*/true);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(field(r.out, "Drive type"), "fixed") << r.out;
  const std::string target = field(r.out, "Target");
  EXPECT_EQ(target.rfind("C:\\", 0), 0u) << r.out;
  EXPECT_EQ(field(r.out, "Command line").rfind("\"" + target + "\"", 0), 0u) << r.out;

  const auto folder = *win::HostPathFromWinPath("C:\\Users\\Public");
  const auto pif = win::MakePif({"Editor", "C:\\DOS\\EDIT.COM", "C:\\DOS", "C:\\NOTES.TXT"});
  std::ofstream(folder / "Editor.pif", std::ios::binary)
      .write(reinterpret_cast<const char*>(pif.data()), static_cast<std::streamsize>(pif.size()));
  r = Tool({"shortcut", "C:\\Users\\Public\\Editor.pif"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(field(r.out, "Command line"), "\"C:\\DOS\\EDIT.COM\" C:\\NOTES.TXT") << r.out;

  std::ofstream(folder / "broken.lnk") << std::string(100, 'x');
  r = Tool({"shortcut", "C:\\Users\\Public\\broken.lnk"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "zelvo-machine: C:\\Users\\Public\\broken.lnk: The header size is not 76 bytes.\n");
}

// ------------------------------------------------------------------ scheduled tasks

TEST_F(MachineToolTest, TasksListsEveryFolderWithStateLastRunResultNextRunAndAuthor) {
  ToolRun r = Tool({"tasks"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex(R"(\n\\Microsoft\\Windows\\Customer Experience Improvement Program\\Consolidator +Ready +- +0x41303 +\d{4}-\d\d-\d\d \d\d:\d\d +Microsoft Corporation\n)")))
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\\OptinNotification +Ready +- +0x41303 +- +Microsoft Corporation\n)")))
      << r.out;
  EXPECT_NE(r.out.find("\\KernelCeipTask"), std::string::npos) << "hidden tasks too";
  // One task, and a run the emulated Task Scheduler of a test's machine records.
  r = Tool({"tasks", "run", "\\Microsoft\\Windows\\Defrag\\ScheduledDefrag"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Started \\Microsoft\\Windows\\Defrag\\ScheduledDefrag: Running"), std::string::npos) << r.out;
  r = Tool({"tasks", "end", "\\Microsoft\\Windows\\Defrag\\ScheduledDefrag"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = Tool({"tasks", "--wait", "\\Microsoft\\Windows\\Defrag\\ScheduledDefrag"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\\ScheduledDefrag +Ready +\d{4}-\d\d-\d\d \d\d:\d\d +0x0 )")))
      << r.out;
  EXPECT_EQ(r.out.find("Consolidator"), std::string::npos) << "only the task asked for";
  EXPECT_EQ(Tool({"tasks", "\\NoSuchTask"}).code, 1);
  ToolRun far = Tool({"tasks", "\\\\NOSUCHPC"});
  EXPECT_EQ(far.code, 1);
}

// ------------------------------------------------------------------ services

class MachineToolServiceTest : public MachineToolTest {
 protected:
  void SetUp() override {
    MachineToolTest::SetUp();
    // Its image is there but is no program of ours, so the service is emulated.
    fs::path image = MachinePath() / "drive_c" / "Program Files" / "Zelvo Tool" / "svc.exe";
    fs::create_directories(image.parent_path());
    std::ofstream(image) << "MZ";
    SC_HANDLE scm = OpenSCManager("", "", SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm, nullptr) << GetLastError();
    SC_HANDLE svc = CreateService(scm, "ZToolSvc", "Zelvo Tool Test Service", SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                  "\"C:\\Program Files\\Zelvo Tool\\svc.exe\" /run", "", nullptr,
                                  {"RpcSs", "+NetworkProvider"}, "NT AUTHORITY\\LocalService");
    ASSERT_NE(svc, nullptr) << GetLastError();
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);
  }

  static DWORD State(const std::string& name) {
    SC_HANDLE scm = OpenSCManager("", "", SC_MANAGER_CONNECT);
    SC_HANDLE svc = OpenService(scm, name, SERVICE_QUERY_STATUS);
    SERVICE_STATUS st;
    EXPECT_TRUE(QueryServiceStatus(svc, &st)) << GetLastError();
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    return st.dwCurrentState;
  }
};

TEST_F(MachineToolServiceTest, ListQueryAndConfigShowWhatTheManagerHolds) {
  ToolRun list = Tool({"service", "list"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_TRUE(std::regex_search(list.out, std::regex(R"(\nZToolSvc +STOPPED +Zelvo Tool Test Service\n)"))) << list.out;
  EXPECT_TRUE(std::regex_search(list.out, std::regex(R"(\nRpcSs +RUNNING +Remote Procedure Call \(RPC\)\n)")))
      << list.out;

  ToolRun query = Tool({"service", "query", "ZToolSvc"});
  ASSERT_EQ(query.code, 0) << query.err;
  EXPECT_EQ(query.out,
            "SERVICE_NAME: ZToolSvc\n"
            "DISPLAY_NAME: Zelvo Tool Test Service\n"
            "        TYPE               : 10  WIN32_OWN_PROCESS\n"
            "        STATE              : 1   STOPPED\n"
            "                                (NOT_STOPPABLE, NOT_PAUSABLE, IGNORES_SHUTDOWN)\n"
            "        WIN32_EXIT_CODE    : 1077  (0x435)\n"
            "        SERVICE_EXIT_CODE  : 0  (0x0)\n"
            "        CHECKPOINT         : 0x0\n"
            "        WAIT_HINT          : 0x0\n"
            "        PID                : 0\n"
            "        FLAGS              :\n");

  ToolRun config = Tool({"service", "config", "ztoolsvc"});
  ASSERT_EQ(config.code, 0) << config.err;
  EXPECT_EQ(config.out,
            "SERVICE_NAME: ztoolsvc\n"
            "        TYPE               : 10  WIN32_OWN_PROCESS\n"
            "        START_TYPE         : 3   DEMAND_START\n"
            "        ERROR_CONTROL      : 1   NORMAL\n"
            "        BINARY_PATH_NAME   : \"C:\\Program Files\\Zelvo Tool\\svc.exe\" /run\n"
            "        LOAD_ORDER_GROUP   :\n"
            "        TAG                : 0\n"
            "        DISPLAY_NAME       : Zelvo Tool Test Service\n"
            "        DEPENDENCIES       : RpcSs\n"
            "                           : +NetworkProvider\n"
            "        SERVICE_START_NAME : NT AUTHORITY\\LocalService\n");

  // A standard user may look, as on Windows.
  ToolRun asUser = Tool({"service", "query", "ZToolSvc"}, true);
  EXPECT_EQ(asUser.code, 0) << asUser.err;
  EXPECT_EQ(asUser.out, query.out);

  ToolRun missing = Tool({"service", "config", "ZNoSuchService"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err,
            "zelvo-machine: cannot query the configuration of ZNoSuchService: The specified service does not exist "
            "as an installed service. (error 1060)\n");
}

TEST_F(MachineToolServiceTest, RootStartsAndStopsAnEmulatedServiceAStandardUserMayNot) {
  ASSERT_TRUE(RunningAsRoot()) << "the test runs the tool as root and as a standard user";
  ToolRun denied = Tool({"service", "start", "ZToolSvc"}, true);
  EXPECT_EQ(denied.code, 1);
  EXPECT_EQ(denied.err, "zelvo-machine: cannot start ZToolSvc: Access is denied. (error 5)\n");
  EXPECT_EQ(State("ZToolSvc"), SERVICE_STOPPED);

  ToolRun start = Tool({"service", "start", "ZToolSvc", "--an-argument"});
  ASSERT_EQ(start.code, 0) << start.err;
  EXPECT_NE(start.out.find("        STATE              : 4   RUNNING\n"
                           "                                (STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN)\n"),
            std::string::npos)
      << start.out;
  EXPECT_EQ(State("ZToolSvc"), SERVICE_RUNNING);
  EXPECT_NE(Tool({"service", "query", "ZToolSvc"}).out.find("STATE              : 4   RUNNING"), std::string::npos);

  ToolRun again = Tool({"service", "start", "ZToolSvc"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "zelvo-machine: cannot start ZToolSvc: An instance of the service is already running. (error 1056)\n");

  ToolRun stopDenied = Tool({"service", "stop", "ZToolSvc"}, true);
  EXPECT_EQ(stopDenied.code, 1);
  EXPECT_EQ(stopDenied.err, "zelvo-machine: cannot stop ZToolSvc: Access is denied. (error 5)\n");
  EXPECT_EQ(State("ZToolSvc"), SERVICE_RUNNING);

  ToolRun stop = Tool({"service", "stop", "ZToolSvc"});
  ASSERT_EQ(stop.code, 0) << stop.err;
  EXPECT_NE(stop.out.find("        STATE              : 1   STOPPED\n"), std::string::npos) << stop.out;
  EXPECT_EQ(State("ZToolSvc"), SERVICE_STOPPED);

  ToolRun notActive = Tool({"service", "stop", "ZToolSvc"});
  EXPECT_EQ(notActive.code, 1);
  EXPECT_EQ(notActive.err, "zelvo-machine: cannot stop ZToolSvc: The service has not been started. (error 1062)\n");
}

// ------------------------------------------------------------------ event logs

class MachineToolEventLogTest : public MachineToolTest {
 protected:
  static void Report(WORD type, DWORD id, const std::vector<BYTE>* sid, const std::vector<std::string>& strings) {
    HANDLE h = RegisterEventSource("", "ZTool Source");
    ASSERT_NE(h, nullptr) << GetLastError();
    ASSERT_TRUE(ReportEvent(h, type, 0, id, sid, strings)) << GetLastError();
    DeregisterEventSource(h);
  }

  // The records of the Application log as the API gives them.
  static std::vector<EventLogRecord> Records() {
    std::vector<EventLogRecord> out;
    HANDLE log = OpenEventLog("", "Application");
    std::vector<BYTE> buffer(1 << 16);
    DWORD read = 0, needed = 0;
    while (ReadEventLog(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buffer.data(),
                        DWORD(buffer.size()), &read, &needed))
      EXPECT_EQ(DecodeEventLogRecords(buffer.data(), read, &out), ERROR_SUCCESS);
    CloseEventLog(log);
    return out;
  }

  static std::string LocalTime(DWORD unixSeconds) {
    std::time_t t = unixSeconds;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
  }
};

TEST_F(MachineToolEventLogTest, ShowsReportedRecordsOldestFirstAndKeepsToSince) {
  std::vector<BYTE> system = SidFromString("S-1-5-18")->ToBytes();
  Report(EVENTLOG_INFORMATION_TYPE, 0x40000101, &system, {"first", "with \"quotes\"\nand a second line"});
  Report(EVENTLOG_ERROR_TYPE, 7, nullptr, {"second"});
  std::vector<EventLogRecord> records = Records();
  ASSERT_EQ(records.size(), 2u);

  ToolRun r = Tool({"eventlog", "Application"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, LocalTime(records[0].timeGenerated) +
                       "  Information  ZTool Source  257  S-1-5-18  \"first\"  "
                       "\"with \\\"quotes\\\"\\nand a second line\"\n" +
                       LocalTime(records[1].timeGenerated) + "  Error  ZTool Source  7  -  \"second\"\n");
  // A standard user reads the Application log too.
  EXPECT_EQ(Tool({"eventlog", "Application"}, true).out, r.out);

  // --since keeps records from that local time on, that second included.
  std::string first = LocalTime(records[0].timeGenerated);
  EXPECT_EQ(Tool({"eventlog", "Application", "--since", first}).out, r.out);
  EXPECT_EQ(Tool({"eventlog", "Application", "--since", first.substr(0, 10), first.substr(11, 5)}).out, r.out);
  ToolRun future = Tool({"eventlog", "Application", "--since", "2999-01-01"});
  EXPECT_EQ(future.code, 0) << future.err;
  EXPECT_EQ(future.out, "");
}

TEST_F(MachineToolEventLogTest, FollowPrintsRecordsWrittenLaterUntilInterrupted) {
  Report(EVENTLOG_WARNING_TYPE, 1, nullptr, {"before"});
  Child follow(Command({"eventlog", "Application", "--follow"}, false));
  ASSERT_TRUE(follow.ReadUntil("\"before\"\n", std::chrono::seconds(30))) << follow.out << follow.err;
  Report(EVENTLOG_INFORMATION_TYPE, 2, nullptr, {"after one"});
  Report(EVENTLOG_INFORMATION_TYPE, 3, nullptr, {"after two"});
  ASSERT_TRUE(follow.ReadUntil("\"after two\"\n", std::chrono::seconds(30))) << follow.out << follow.err;
  follow.Signal(SIGINT);
  ToolRun r = follow.Finish();
  EXPECT_EQ(r.code, 128 + SIGINT);
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_NE(lines[0].find("  Warning  ZTool Source  1  -  \"before\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("  Information  ZTool Source  2  -  \"after one\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("  Information  ZTool Source  3  -  \"after two\""), std::string::npos) << lines[2];
}

// ------------------------------------------------------------------ registry

class MachineToolRegistryTest : public MachineToolTest {
 protected:
  static constexpr const char* kKey = "SOFTWARE\\ZTool";

  static void Fill() {
    ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, kKey, "", "default text"), ERROR_SUCCESS);
    ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, kKey, "Name", "Zelvo Grüße"), ERROR_SUCCESS);
    ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, kKey, "Path", "%SystemRoot%\\x", REG_EXPAND_SZ), ERROR_SUCCESS);
    ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, kKey, "Count", 42), ERROR_SUCCESS);
    ASSERT_EQ(RegSetQword(HKEY_LOCAL_MACHINE, kKey, "Big", 0x123456789ull), ERROR_SUCCESS);
    ASSERT_EQ(RegSetMultiString(HKEY_LOCAL_MACHINE, kKey, "List", {"one", "two"}), ERROR_SUCCESS);
    ASSERT_EQ(RegSetBinary(HKEY_LOCAL_MACHINE, kKey, "Bytes", {0xDE, 0xAD, 0x01}), ERROR_SUCCESS);
    ASSERT_EQ(RegSetBinary(HKEY_LOCAL_MACHINE, kKey, "Short", {0x01, 0x02}, REG_DWORD), ERROR_SUCCESS);
    ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, std::string(kKey) + "\\Sub One", "X", 1), ERROR_SUCCESS);
    ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, std::string(kKey) + "\\Sub Two", "X", 1), ERROR_SUCCESS);
  }

  static constexpr const char* kListing =
      "\n"
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\ZTool\n"
      "    (Default)    REG_SZ    default text\n"
      "    Name    REG_SZ    Zelvo Grüße\n"
      "    Path    REG_EXPAND_SZ    %SystemRoot%\\x\n"
      "    Count    REG_DWORD    0x2a\n"
      "    Big    REG_QWORD    0x123456789\n"
      "    List    REG_MULTI_SZ    one\\0two\n"
      "    Bytes    REG_BINARY    DEAD01\n"
      "    Short    REG_DWORD    0102\n"
      "\n"
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\ZTool\\Sub One\n"
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\ZTool\\Sub Two\n";
};

TEST_F(MachineToolRegistryTest, QueryListsValuesAndSubkeysOrOneValue) {
  Fill();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"reg", "query", "HKLM\\SOFTWARE\\ZTool"}, 0, kListing, ""},
      {{"reg", "query", "HKEY_LOCAL_MACHINE\\SOFTWARE\\ZTool\\"}, 0, kListing, ""},
      {{"reg", "query", "HKLM\\SOFTWARE\\ZTool", "count"}, 0,
       "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\ZTool\n    Count    REG_DWORD    0x2a\n\n", ""},
      {{"reg", "query", "HKLM\\SOFTWARE\\ZTool", ""}, 0,
       "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\ZTool\n    (Default)    REG_SZ    default text\n\n", ""},
      {{"reg", "query", "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentVersion"}, 0,
       "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\n    CurrentVersion    REG_SZ    6.0\n\n",
       ""},
      {{"reg", "query", "HKLM\\SOFTWARE\\ZTool\\Sub One"}, 0,
       "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\ZTool\\Sub One\n    X    REG_DWORD    0x1\n\n", ""},
      {{"reg", "query", "HKLM\\SOFTWARE\\ZTool\\Missing"}, 1, "",
       "zelvo-machine: HKEY_LOCAL_MACHINE\\SOFTWARE\\ZTool\\Missing: The system cannot find the file specified. (error 2)\n"},
      {{"reg", "query", "HKLM\\SOFTWARE\\ZTool", "Missing"}, 1, "",
       "zelvo-machine: HKEY_LOCAL_MACHINE\\SOFTWARE\\ZTool value \"Missing\": The system cannot find the file "
       "specified. (error 2)\n"},
  };
  for (const auto& c : cases) {
    ToolRun r = Tool(c.args);
    EXPECT_EQ(r.code, c.code) << Describe(c.args, r);
    EXPECT_EQ(r.out, c.out) << Describe(c.args, r);
    EXPECT_EQ(r.err, c.err) << Describe(c.args, r);
  }
  // A standard user reads machine keys as root does.
  EXPECT_EQ(Tool({"reg", "query", "HKLM\\SOFTWARE\\ZTool"}, true).out, kListing);
}

TEST_F(MachineToolRegistryTest, ExportWritesUtf16AndImportReadsBothEncodings) {
  Fill();
  fs::path file = MachinePath() / "ztool.reg";
  ToolRun exported = Tool({"export", "HKLM\\SOFTWARE\\ZTool", file.string()});
  ASSERT_EQ(exported.code, 0) << exported.err;
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  auto text = Utf16LEBytesToUtf8(reinterpret_cast<const std::uint8_t*>(bytes.data()) + 2, bytes.size() - 2);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rfind("Windows Registry Editor Version 5.00\r\n", 0), 0u) << *text;
  EXPECT_NE(text->find("\"Name\"=\"Zelvo Grüße\"\r\n"), std::string::npos) << *text;

  // The UTF-16 file brings the key back as it was.
  ASSERT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, kKey), ERROR_SUCCESS);
  ToolRun imported = Tool({"import", file.string()});
  ASSERT_EQ(imported.code, 0) << imported.err;
  EXPECT_EQ(Tool({"reg", "query", "HKLM\\SOFTWARE\\ZTool"}).out, kListing);

  // A UTF-8 file, as a person writes one.
  fs::path utf8 = MachinePath() / "utf8.reg";
  std::ofstream(utf8, std::ios::binary) << "Windows Registry Editor Version 5.00\n\n"
                                           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ZTool\\Sub One]\n"
                                           "\"Städte\"=\"Köln\"\n";
  imported = Tool({"import", utf8.string()});
  ASSERT_EQ(imported.code, 0) << imported.err;
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\ZTool\\Sub One", "Städte"), "Köln");

  // A malformed file names its line and changes nothing.
  fs::path bad = MachinePath() / "bad.reg";
  std::ofstream(bad, std::ios::binary) << "Windows Registry Editor Version 5.00\n\n"
                                          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ZTool]\n"
                                          "\"Count\"=dword:00000001\n"
                                          "\"Broken\"=hex:zz\n";
  ToolRun malformed = Tool({"import", bad.string()});
  EXPECT_EQ(malformed.code, 1);
  ExpectOneErrorLine(malformed, "cannot import " + bad.string() + " (line 5");
  EXPECT_NE(malformed.err.find("(error 13)"), std::string::npos) << malformed.err;
  EXPECT_EQ(RegGetDword(HKEY_LOCAL_MACHINE, kKey, "Count"), 42u);

  // A standard user may not write the machine's keys: nothing of the file is applied.
  {
    RegKey sub;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\ZTool\\Sub One", 0, KEY_SET_VALUE, sub.put()), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValue(sub.get(), "Städte"), ERROR_SUCCESS);
  }
  ToolRun denied = Tool({"import", utf8.string()}, true);
  EXPECT_EQ(denied.code, 1);
  ExpectOneErrorLine(denied, "cannot import " + utf8.string() + " (line 3): Access is denied. (error 5)");
  EXPECT_FALSE(RegGetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\ZTool\\Sub One", "Städte"));
}

}  // namespace

namespace {

// What the image reader makes of the default machine's browser, and its refusals.
TEST_F(MachineToolTest, ImageShowsAProgramFilesKindAndVersion) {
  ToolRun const browser = Tool({"image", "C:\\Program Files\\Internet Explorer\\IEXPLORE.EXE"});
  ASSERT_EQ(browser.code, 0) << browser.err;
  EXPECT_NE(browser.out.find("PE32 (32-bit) program, machine 0x014C\n"), std::string::npos) << browser.out;
  EXPECT_NE(browser.out.find("sections: .text .idata .rsrc\n"), std::string::npos) << browser.out;
  EXPECT_NE(browser.out.find("file version 7.0.6002.18005\n"), std::string::npos) << browser.out;
  EXPECT_NE(browser.out.find("ProductName: Windows Internet Explorer\n"), std::string::npos) << browser.out;

  fs::path const text = MachinePath() / "drive_c" / "readme.txt";
  std::ofstream(text) << std::string(100, '-') << " not an image";
  ToolRun const refused = Tool({"image", "C:\\readme.txt"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("does not start with \"MZ\""), std::string::npos) << refused.err;
  EXPECT_EQ(Tool({"image", "C:\\missing.exe"}).code, 1);
  EXPECT_EQ(Tool({"image"}).code, 2);
}

}  // namespace
