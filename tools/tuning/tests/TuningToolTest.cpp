// zelvo-tuning as a newcomer runs it on a fresh default machine: answers, scan, show, send,
// accept and reverse, each in a process of its own.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Outside/Corekit/UndoCenter.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/HostCalls.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/RegFile.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Velocor/engine/ZVInternetOptimization.h"
#include "Velocor/engine/ZVTuningPossibilityRegister.h"
#include "Velocor/engine/host/HeadlessHost.h"
#include "tools/testsupport/TestSupport.h"

namespace {

class TuningToolTest : public zelvo::test::MachineTest {
 protected:
  std::string Env() const { return env_.empty() ? "ZELVO_MACHINE='" + MachinePath().string() + "' " : env_; }
  // The tool's output (stdout and stderr); `rc` gets its exit code.
  std::string Run(const std::string& args, int& rc, bool standardUser = false) {
    return RunProgram(ZELVO_TUNING_TOOL, args, rc, standardUser);
  }
  // The same for another program of the build: zelvo-machine, the undo centre's Rewindo.exe.
  std::string RunProgram(const std::string& program, const std::string& args, int& rc, bool standardUser = false) {
    const std::string user = standardUser ? "/usr/bin/setpriv --reuid 65534 --regid 65534 --clear-groups " : "";
    return zelvo::test::HostCommandOutput(Env() + user + program + " " + args + " 2>&1", &rc);
  }
  // The environment the programs run in; empty: the fixture's machine.
  std::string env_;
  // What `zelvo-machine export` writes of the keys the system settings, services and autostart
  // areas change (the Run keys of both views and the user's).
  static std::string ExportTouchedKeys() {
    std::string control, desktop, services, run64, run32, runUser;
    EXPECT_EQ(win::ExportRegText(win::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control", &control), 0);
    EXPECT_EQ(win::ExportRegText(win::HKEY_CURRENT_USER, "Control Panel\\Desktop", &desktop), 0);
    EXPECT_EQ(win::ExportRegText(win::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services", &services), 0);
    EXPECT_EQ(win::ExportRegText(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", &run64), 0);
    EXPECT_EQ(win::ExportRegText(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Run",
                                 &run32),
              0);
    EXPECT_EQ(win::ExportRegText(win::HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", &runUser), 0);
    return control + desktop + services + run64 + run32 + runUser;
  }
  // Every file of the task store and of the common Start menu (with its Startup folder), byte for
  // byte, and every folder there (an empty one shows in the Start menu).
  std::string StoreFiles() const { return StoreFilesOf(MachinePath()); }
  static std::string StoreFilesOf(const std::filesystem::path& machine) {
    std::string files;
    for (const char* folder : {"Windows/System32/Tasks", "ProgramData/Microsoft/Windows/Start Menu"}) {
      std::vector<std::filesystem::path> paths;
      for (const auto& e : std::filesystem::recursive_directory_iterator(machine / "drive_c" / folder))
        if (e.is_regular_file() || e.is_directory()) paths.push_back(e.path());
      std::sort(paths.begin(), paths.end());
      for (const auto& p : paths) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream text;
        if (std::filesystem::is_regular_file(p)) text << in.rdbuf();
        files += p.string() + "\n" + text.str() + "\n";
      }
    }
    return files;
  }
  // Every key an `accept all` can touch, as `zelvo-machine export` writes them: the machine's
  // software (both views), its control set and services, and the user's whole hive. The usage
  // count is left out: it counts applied changes and is no setting of the user's.
  static std::string EveryKey() {
    std::string all;
    for (const auto& [root, key] : {std::pair{win::HKEY_LOCAL_MACHINE, "SOFTWARE"},
                                    std::pair{win::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet"},
                                    std::pair{win::HKEY_CURRENT_USER, ""}}) {
      std::string text;
      EXPECT_EQ(win::ExportRegText(root, key, &text, /*utf8=*/true), 0) << key;
      all += text;
    }
    return WithoutUsageCount(all);
  }
  // Where two exports part, for a failure message a person can read.
  static std::string FirstDifference(const std::string& before, const std::string& after) {
    std::istringstream a(before), b(after);
    std::string la, lb;
    for (int line = 1;; ++line) {
      const bool moreA = static_cast<bool>(std::getline(a, la)), moreB = static_cast<bool>(std::getline(b, lb));
      if (!moreA && !moreB) return "no difference";
      if (!moreA || !moreB || la != lb)
        return "line " + std::to_string(line) + ":\n  before: " + (moreA ? la : "(end)") + "\n  after:  " + (moreB ? lb : "(end)");
    }
  }
  static std::string WithoutUsageCount(std::string text) {
    const std::string usage = "\\Software\\Zelvo\\Utilities\\UsageData]\r\n";
    for (std::size_t at; (at = text.find(usage)) != std::string::npos;) {
      const std::size_t begin = text.rfind('[', at), end = text.find("\r\n\r\n", at);
      text.erase(begin, end == std::string::npos ? std::string::npos : end + 4 - begin);
    }
    return text;
  }
  // Everything `accept all` may change: those keys, the browsers' settings in the registry and
  // every file of the users' folders (Firefox's prefs.js, Opera's ini file), byte for byte.
  std::string Snapshot() const {
    std::string software;
    EXPECT_EQ(win::ExportRegText(win::HKEY_CURRENT_USER, "Software\\Microsoft", &software), 0);
    std::string files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(MachinePath() / "drive_c" / "Users")) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      files += e.path().string() + "\n" + text.str() + "\n";
    }
    return ExportTouchedKeys() + software + files + StoreFiles();
  }
  // The Control Panel settings of the account `sid`, as `zelvo-machine export` writes them.
  static std::string ControlPanelOf(const std::string& sid) {
    std::string text;
    EXPECT_EQ(win::ExportRegText(win::HKEY_USERS, sid + "\\Control Panel", &text), 0);
    return text;
  }
  // The number in the tool's "backup session N" line, or 0.
  static int SessionOf(const std::string& out) {
    std::smatch m;
    return std::regex_search(out, m, std::regex("backup session (\\d+)\n")) ? std::stoi(m[1]) : 0;
  }
};

bool Has(const std::string& out, const std::string& part) { return out.find(part) != std::string::npos; }

TEST_F(TuningToolTest, AnswersAreStoredThroughTheProductSettings) {
  int rc = -1;
  std::string out = Run("answers typical", rc);
  ASSERT_EQ(rc, 0) << out;
  Zvregistry::DWORD printers = 0, corporate = 0;
  ASSERT_TRUE(Zvregistry::GetProductRegDWORDValue("Pacemoor\\Questionnaire", "Printers", printers));
  ASSERT_TRUE(Zvregistry::GetProductRegDWORDValue("Pacemoor\\Questionnaire", "CorporateUse", corporate));
  EXPECT_EQ(printers, 1u);
  EXPECT_EQ(corporate, 3u);
  // The typical connection is a DSL line of the shipped profiles.
  Zvregistry::DWORD profile = 0;
  ASSERT_TRUE(Zvregistry::GetProductRegDWORDValue("Pacemoor\\Questionnaire", "Internet_Profile", profile));
  TZVInternetOptimization profiles(1500);
  ASSERT_LT(static_cast<int>(profile), profiles.GetProfileCount());
  EXPECT_EQ(profiles.GetProfile(static_cast<int>(profile)).Id.rfind("csDSL", 0), 0u)
      << profiles.GetProfile(static_cast<int>(profile)).Id;
  // A wrong answer among right ones stores none of them.
  for (const char* bad : {"Printers=1 VisualEffects=7", "PenInput=1 Nope=1", "Printers=x", "Printers"}) {
    out = Run(std::string("answers ") + bad, rc);
    EXPECT_EQ(rc, 2) << bad << "\n" << out;
  }
  out = Run("answers UnusedProgramsDayLimit=-1 PenInput=1", rc);
  ASSERT_EQ(rc, 0) << out;
  out = Run("answers", rc);
  EXPECT_TRUE(std::regex_search(out, std::regex("UnusedProgramsDayLimit +-1\n"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("PenInput +1\n"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("VisualEffects +3\n"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("MultipleUsers +\\(not answered\\)\n"))) << out;
}

TEST_F(TuningToolTest, ScanAcceptAllAndReverse) {
  int rc = -1;
  std::string out = Run("scan", rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("\nsystemsettings +systemsettings:menuresponsiveness:1 +quick +open "))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("\nsystemsettings +systemsettings:clearpagefile:1 +advisor +optimal "))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("\nsearchindex +searchindex:windowssearch:1 +advisor +open "))) << out;

  // The autostart area's finds of every kind, the hardware a PC of Vista's day has, and the
  // memory-freeing program that starts with Windows.
  for (const char* find : {"autostart:autostartupdater_Lumen Paint Update:1", "autostart:autostartpreload_Tessera QuickStart:1",
                           "autostart:autostartremove_Kiwi Sketch Tray:1", "autostart:autostarttaskremove_Consolidator:1",
                           "upgrade:memoryupgrade:1", "upgrade:graphiccardupgrade:1", "ramzeno:ramzeno_Memorix Booster:1"})
    EXPECT_TRUE(Has(out, find)) << find << "\n" << out;

  // A start entry that is not the last of its key: turned off and back on, it comes back in its
  // place. The values after them start nothing the areas know.
  constexpr const char* kRun = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
  for (win::REGSAM view : {win::KEY_WOW64_64KEY, win::KEY_WOW64_32KEY})
    ASSERT_EQ(win::RegSetString(win::HKEY_LOCAL_MACHINE, kRun, "Zz Later", "C:\\Windows\\notepad.exe", win::REG_SZ, view), 0);
  ASSERT_EQ(win::RegSetString(win::HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", "Zz Later",
                              "C:\\Windows\\notepad.exe"),
            0);
  const std::string before = ExportTouchedKeys(), every = EveryKey();
  const std::string storeBefore = StoreFiles();
  out = Run("accept all", rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_TRUE(Has(out, "applied  autostart:autostartupdater_Lumen Paint Update:1")) << out;
  EXPECT_TRUE(std::filesystem::exists(MachinePath() / "drive_c/Windows/System32/Tasks/Lumen Paint Update"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("backup session (\\d+)\n"))) << out;
  const std::string session = m[1];
  EXPECT_TRUE(Has(out, "applied  systemsettings:menuresponsiveness:1")) << out;
  EXPECT_TRUE(Has(out, "applied  systemsettings:killservicetimeout:1")) << out;
  // Web folders are always answered "No", so their service is disabled.
  EXPECT_TRUE(Has(out, "applied  services:unneededservices_WebClient:WebClient")) << out;
  EXPECT_FALSE(Has(out, "clearpagefile")) << out;  // already optimal
  ASSERT_NE(ExportTouchedKeys(), before);
  out = Run("accept all", rc);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(Has(out, "nothing needs attention")) << out;

  // A standard account may not undo root's session.
  out = Run("reverse " + session, rc, /*standardUser=*/true);
  EXPECT_EQ(rc, 1) << out;
  out = Run("reverse " + session, rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(ExportTouchedKeys(), before);
  // Every key as it was, byte for byte: its values in their order, none the session made, and
  // no key it made (the startup manager's place for entries turned off).
  const std::string everyAfter = EveryKey();
  EXPECT_TRUE(everyAfter == every) << FirstDifference(every, everyAfter);
  EXPECT_EQ(StoreFiles(), storeBefore);
  out = Run("reverse " + session, rc);
  EXPECT_EQ(rc, 1) << out;
  EXPECT_TRUE(Has(out, "backup session " + session + " was already reversed")) << out;
}

// The update checker's Run value lives in the 32-bit view (Wow6432Node), where the optimizer, a
// 32-bit program, reads it. "Once a week" takes it out of there; the undo centre puts it back in
// that same view, as the optimizer's own reversal does, and says so in the same words.
TEST_F(TuningToolTest, TheUndoCentrePutsAValueBackInTheViewItCameFrom) {
  const std::string before = ExportTouchedKeys();
  int rc = -1;
  std::string out = Run("send 'autostart:autostartupdater_Lumen Paint Update:1' '#onChange:autostartupdater:2' --apply", rc);
  ASSERT_EQ(rc, 0) << out;
  const int session = SessionOf(out);
  ASSERT_NE(session, 0) << out;
  ASSERT_NE(ExportTouchedKeys(), before);
  out = RunProgram(ZELVO_REWINDO, "--reverse " + std::to_string(session), rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "backup session " + std::to_string(session) + " reversed\n");
  EXPECT_EQ(ExportTouchedKeys(), before);
  out = Run("reverse " + std::to_string(session), rc);
  EXPECT_EQ(rc, 1) << out;
  EXPECT_EQ(out, "zelvo-tuning: backup session " + std::to_string(session) + " was already reversed\n");
}

// The machine every account shares, as its owner makes it (create --system). Root accepts and
// reverses first, which leaves neither a folder nor a key behind; then a standard user accepts
// everything: what only an administrator may change is left, and said so row by row, and the
// user's session holds only what the user changed, so the user reverses it, and root reverses
// another such session through the undo centre. Each `accept all` scans every area: with the
// machine made and a dozen exports, some 30 s under the sanitizers on an idle machine.
TEST_F(TuningToolTest, OnTheSharedMachineRootsSessionThenAStandardUsersAreReversed) {
  zelvo::test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::filesystem::path system = dir.path() / "machine", exports = dir.path() / "exports";
  std::filesystem::create_directory(exports);
  ::chmod(exports.c_str(), 0777);
  zelvo::test::CopyMachineFolder(zelvo::test::MachineTemplate(), system);
  env_ = "env -u ZELVO_MACHINE ZELVO_SYSTEM_MACHINE='" + system.string() + "' ";
  int rc = -1;
  std::string out = RunProgram(ZELVO_MACHINE_TOOL, "create --system", rc);
  ASSERT_EQ(rc, 0) << out;
  // A key as `zelvo-machine export` writes it for root or the user, without the usage count.
  auto exported = [&](const std::string& key, bool user) {
    const std::filesystem::path file = exports / "key.reg";
    std::filesystem::remove(file);
    const std::string said = RunProgram(ZELVO_MACHINE_TOOL, "export '" + key + "' '" + file.string() + "'", rc, user);
    EXPECT_EQ(rc, 0) << key << "\n" << said;
    std::ifstream in(file, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return WithoutUsageCount(
        win::Utf16LEBytesToUtf8(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()).value_or(""));
  };
  auto machineKeys = [&] {
    return exported("HKLM\\SOFTWARE", false) + exported("HKLM\\SYSTEM\\CurrentControlSet", false);
  };
  auto sessionOf = [&](int id) {
    char name[32];
    std::snprintf(name, sizeof name, "%06d.session", id);
    std::ifstream in(system / "UndoCenter" / "Sessions" / name, std::ios::binary);
    UndoCenter::Session read;
    EXPECT_EQ(UndoCenter::ParseSession({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}, read), 0u);
    return read;
  };

  // Root's session: everything as it was afterwards, and no "Startup (disabled)" folder left in the
  // Start menu for the user's session to find.
  out = Run("answers typical", rc);
  ASSERT_EQ(rc, 0) << out;
  const std::string rootBefore = exported("HKCU", false) + machineKeys(), startMenu = StoreFilesOf(system);
  out = Run("accept all", rc);
  ASSERT_EQ(rc, 0) << out;
  out = Run("reverse " + std::to_string(SessionOf(out)), rc);
  ASSERT_EQ(rc, 0) << out;
  const std::string rootAfter = exported("HKCU", false) + machineKeys();
  EXPECT_TRUE(rootAfter == rootBefore) << FirstDifference(rootBefore, rootAfter);
  EXPECT_EQ(StoreFilesOf(system), startMenu);

  // The user's: the common Startup shortcut, the machine's Run values and settings are left.
  out = Run("answers typical", rc, true);
  ASSERT_EQ(rc, 0) << out;
  const std::string userBefore = exported("HKCU", true), machineBefore = machineKeys();
  out = Run("accept all", rc, true);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_TRUE(Has(out, "left     autostart:autostartpreload_Quillpad Notes Fast Start.lnk:1  (needs an administrator)")) << out;
  EXPECT_TRUE(Has(out, "left     systemsettings:killservicetimeout:1  (needs an administrator)")) << out;
  EXPECT_TRUE(Has(out, "applied  systemsettings:menuresponsiveness:1")) << out;
  EXPECT_TRUE(Has(out, "applied  autostart:autostartremove_Kiwi Sketch Tray:1")) << out;
  for (const char* bare : {"failed", "Access is denied", "error 5"}) EXPECT_FALSE(Has(out, bare)) << bare << "\n" << out;
  int session = SessionOf(out);
  for (const auto& r : sessionOf(session).records) {
    EXPECT_NE(r.kind, "file") << "a move the user could not make is recorded";
    EXPECT_NE(r.kind, "service");
    if (r.kind == "reg" || r.kind == "order" || r.kind == "newkey") EXPECT_EQ(r.fields.at(0), "HKCU") << r.fields.at(2);
  }
  const std::string machineAfter = machineKeys();
  EXPECT_TRUE(machineAfter == machineBefore) << FirstDifference(machineBefore, machineAfter);
  EXPECT_EQ(StoreFilesOf(system), startMenu);
  out = Run("reverse " + std::to_string(session), rc, true);
  ASSERT_EQ(rc, 0) << out;
  std::string userAfter = exported("HKCU", true);
  EXPECT_TRUE(userAfter == userBefore) << FirstDifference(userBefore, userAfter);

  // Another, reversed by root through the undo centre; then every door says it is done.
  out = Run("accept all", rc, true);
  session = SessionOf(out);
  ASSERT_NE(session, 0) << out;
  out = RunProgram(ZELVO_REWINDO, "--reverse " + std::to_string(session), rc);
  EXPECT_EQ(rc, 0) << out;
  userAfter = exported("HKCU", true);
  EXPECT_TRUE(userAfter == userBefore) << FirstDifference(userBefore, userAfter);
  out = Run("reverse " + std::to_string(session), rc, true);
  EXPECT_EQ(rc, 1) << out;
  EXPECT_TRUE(Has(out, "backup session " + std::to_string(session) + " was already reversed")) << out;
  out = RunProgram(ZELVO_REWINDO, "--list", rc, true);
  EXPECT_TRUE(Has(out, "Rewindo: no backups (3 sessions, 3 reversed)")) << out;
}

// A link that acts at once (the power plan's) makes its change in a session of its own, and says
// which, so it can be reversed like any other.
TEST_F(TuningToolTest, ALinkThatChangesSomethingNamesItsSession) {
  int rc = -1;
  std::string out = Run("send performance:powerplan:1 '#onClick:highperformance'", rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("taken +#onClick:highperformance\nbackup session \\d+\n"))) << out;
  out = Run("reverse " + std::to_string(SessionOf(out)), rc);
  EXPECT_EQ(rc, 0) << out;
}

// Windows Search as a newcomer switches it off: "disable" stops and disables WSearch and empties
// the index folder in a session of its own, and reversing that session brings the start type back.
TEST_F(TuningToolTest, SearchIndexDisableAndReverse) {
  int rc = -1;
  std::string out;
  const auto start = [] {
    return win::RegGetDword(win::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\WSearch", "Start");
  };
  const auto data = MachinePath() / "drive_c/ProgramData/Microsoft/Search/Data";
  ASSERT_FALSE(std::filesystem::is_empty(data));
  out = Run("send searchindex:windowssearch:1 '#onClick:winsearchindexer:disable'", rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("taken +#onClick:winsearchindexer:disable\nbackup session \\d+\n"))) << out;
  EXPECT_EQ(Zvregistry::GetServiceState("WSearch"), 1u);
  EXPECT_EQ(start(), 4u);
  EXPECT_TRUE(std::filesystem::is_directory(data));
  EXPECT_TRUE(std::filesystem::is_empty(data));
  out = Run("reverse " + std::to_string(SessionOf(out)), rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(start(), 2u);
}

// "Optimize all" killed at a random record of its session: the session has no end line, its
// writer is gone, and reversing it puts every value back. Each run names its kill point. Four
// scans of every area under the sanitizers take some 20 s.
TEST_F(TuningToolTest, AcceptAllKilledAtARandomRecordIsReversed) {
  if (zelvo::test::ChildRole() == "accept-killed") {
    // The child: "accept all" as the tool does it, killed before its k-th write of the session.
    static int killAt = std::atoi(std::getenv("ZELVO_KILL_AT_WRITE"));
    static int writes = 0;
    win::host::Calls().write = [](int fd, const void* data, std::size_t size) -> long {
      char target[4096];
      const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
      const std::string path(target, n > 0 ? static_cast<std::size_t>(n) : 0);
      if (path.find("/UndoCenter/Sessions/") != std::string::npos && path.find(".session") != std::string::npos &&
          ++writes == killAt)
        ::raise(SIGKILL);
      return win::host::HostCalls().write(fd, data, size);
    };
    win::machine::SetProgramIs32Bit(true);
    THeadlessHost host;
    ZVTuningPossibilityRegister::RegisterAreas(host.Scanner());
    if (!host.ScanAndWait()) std::_Exit(1);
    std::vector<PossibilityPtr> list;
    for (auto& p : host.QuickList)
      if (THeadlessHost::NeedsAttention(*p)) list.push_back(p);
    std::vector<bool> applied;
    host.CommitAll(list, true, applied);
    std::_Exit(2);  // not killed
  }
  const std::string before = Snapshot();
  int rc = -1;
  // A whole run first: how many records the session holds.
  std::string out = Run("accept all", rc);
  ASSERT_EQ(rc, 0) << out;
  UndoCenter::Session whole;
  ASSERT_EQ(UndoCenter::ReadSession(SessionOf(out), whole), 0u) << out;
  out = Run("reverse " + std::to_string(SessionOf(out)), rc);
  ASSERT_EQ(rc, 0) << out;
  ASSERT_EQ(Snapshot(), before);

  // Write 1 is the session's start, write k its (k-1)-th record; the last is its end line.
  std::mt19937 random(std::random_device{}());
  const int killAt = std::uniform_int_distribution<int>(2, static_cast<int>(whole.records.size()) + 1)(random);
  SCOPED_TRACE("killed before the session's write " + std::to_string(killAt));
  ASSERT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "accept-killed", {{"ZELVO_KILL_AT_WRITE", std::to_string(killAt)}}),
            128 + SIGKILL);
  const int killed = UndoCenter::SessionIds().back();
  UndoCenter::Session s;
  ASSERT_EQ(UndoCenter::ReadSession(killed, s), 0u);
  EXPECT_FALSE(s.ended);
  EXPECT_EQ(s.records.size(), static_cast<std::size_t>(killAt - 2));
  out = Run("reverse " + std::to_string(killed), rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(Snapshot(), before);
}

// Two "accept all" at once: the second waits for the first's session to end, so the two never
// mix their records, and reversing both, in either order, gives back what was there before.
// Eight runs of the tool, each scanning every area under the sanitizers, take some 40 s.
TEST_F(TuningToolTest, TwoConcurrentAcceptAllAreReversedInEitherOrder) {
  const std::string before = Snapshot();
  for (bool oldestFirst : {true, false}) {
    SCOPED_TRACE(oldestFirst ? "oldest first" : "newest first");
    // A session of this process holds the account's writer lock until both have scanned and wait.
    ASSERT_TRUE(Zvregistry::BackupStart(0, ""));
    const std::string command = Env() + ZELVO_TUNING_TOOL + " accept all 2>&1";
    FILE* runs[2] = {::popen(command.c_str(), "r"), ::popen(command.c_str(), "r")};
    std::string out[2];
    for (int i = 0; i < 2; ++i) {
      ASSERT_NE(runs[i], nullptr);
      char line[4096];
      while (out[i].find("waiting for another backup session") == std::string::npos &&
             std::fgets(line, sizeof line, runs[i]))
        out[i] += line;
    }
    Zvregistry::BackupEnd();
    std::vector<int> sessions;
    for (int i = 0; i < 2; ++i) {
      char line[4096];
      while (std::fgets(line, sizeof line, runs[i])) out[i] += line;
      EXPECT_EQ(::pclose(runs[i]), 0) << out[i];
      EXPECT_TRUE(Has(out[i], "applied  systemsettings:menuresponsiveness:1")) << out[i];
      sessions.push_back(SessionOf(out[i]));
    }
    std::sort(sessions.begin(), sessions.end());
    if (!oldestFirst) std::reverse(sessions.begin(), sessions.end());
    ASSERT_NE(sessions[0], sessions[1]);
    for (int id : sessions) {
      int rc = -1;
      const std::string reversed = Run("reverse " + std::to_string(id), rc);
      EXPECT_EQ(rc, 0) << reversed;
    }
    EXPECT_EQ(Snapshot(), before);
  }
}

// A fresh shared machine as its owner sets it up (create --system, install): no backup session yet.
// A standard user accepts everything; what it may not change (the machine's keys, services) is
// refused and left out of its session, so the user reverses the session whole.
TEST_F(TuningToolTest, StandardUserAcceptsAndReversesOnAFreshSharedMachine) {
  ASSERT_EQ(UndoCenter::EnsureStoreFolders(), 0u);
  ASSERT_TRUE(UndoCenter::SessionIds().empty());
  const std::string sid = win::machine::UserSidForUid(65534);
  auto userSettings = [&] { return ControlPanelOf(sid); };
  int rc = -1;
  std::string out = Run("answers typical", rc, /*standardUser=*/true);
  ASSERT_EQ(rc, 0) << out;
  const std::string before = userSettings(), machineBefore = ExportTouchedKeys();
  out = Run("accept all", rc, /*standardUser=*/true);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("backup session (\\d+)\n"))) << out;
  const std::string session = m[1];
  EXPECT_TRUE(Has(out, "applied  systemsettings:menuresponsiveness:1")) << out;
  ASSERT_NE(userSettings(), before);

  UndoCenter::Session read;
  ASSERT_EQ(UndoCenter::ReadSession(std::stoi(session), read), 0u);
  EXPECT_EQ(read.user, sid);
  for (const auto& r : read.records) {
    EXPECT_NE(r.kind, "service") << "a service change the user may not make is recorded";
    if (r.kind == "reg") {
      EXPECT_TRUE(r.fields.at(0) == "HKCU" || r.fields.at(0) == "HKCR") << r.fields.at(2);
    }
  }

  out = Run("reverse " + session, rc, /*standardUser=*/true);
  ASSERT_EQ(rc, 0) << out << zelvo::test::HostCommandOutput("cat " + (UndoCenter::SessionsFolder() / "*").string());
  EXPECT_EQ(userSettings(), before);
  EXPECT_EQ(ExportTouchedKeys(), machineBefore);  // the user's refused writes changed nothing of root's
  ASSERT_EQ(UndoCenter::ReadSession(std::stoi(session), read), 0u);
  EXPECT_TRUE(read.reversed);
}

// Root reverses a standard user's session through the program, with that user's rights: the
// user's settings are as they were and the session stays the user's file. The user has a profile
// folder of its own, as `create --system` makes for every account, with Firefox's preferences,
// Opera's settings (Opera set up for each user on its own) and a shortcut in its Startup folder,
// so the session holds file, profile-file and preference records too: root has them put back by a
// process of the user's, and every file of the profile is as it was, byte for byte, and the user's.
TEST_F(TuningToolTest, RootReversesAStandardUsersSession) {
  ASSERT_EQ(UndoCenter::EnsureStoreFolders(), 0u);
  constexpr unsigned kUser = 65534;
  const std::string sid = win::machine::UserSidForUid(kUser);
  ASSERT_EQ(win::machine::EnsureUserProfile(kUser), 0u);
  const auto profile = win::HostPathFromWinPath(win::machine::ProfileFolderOf(kUser));
  ASSERT_TRUE(profile);
  const auto opera = win::HostPathFromWinPath("C:\\Program Files (x86)\\Opera");
  ASSERT_TRUE(opera);
  std::ofstream(*opera / "OperaDef6.ini") << "[System]\nMulti User=1\n";
  const std::filesystem::path operaProfile = *profile / "AppData" / "Roaming" / "Opera" / "Opera" / "profile";
  std::filesystem::create_directories(operaProfile);
  std::filesystem::copy_file(*opera / "profile" / "opera6.ini", operaProfile / "opera6.ini");
  for (auto p = operaProfile; p != *profile; p = p.parent_path()) ASSERT_EQ(::chown(p.c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chown((operaProfile / "opera6.ini").c_str(), kUser, kUser), 0);
  // Every file of the profile with its owner, byte for byte.
  auto profileFiles = [&] {
    std::vector<std::filesystem::path> paths;
    for (const auto& e : std::filesystem::recursive_directory_iterator(*profile))
      if (e.is_regular_file()) paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    std::string files;
    for (const auto& p : paths) {
      struct stat st {};
      ::lstat(p.c_str(), &st);
      std::ifstream in(p, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      files += p.string() + " " + std::to_string(st.st_uid) + "\n" + text.str() + "\n";
    }
    return files;
  };
  int rc = -1;
  std::string out = Run("answers typical", rc, /*standardUser=*/true);
  ASSERT_EQ(rc, 0) << out;
  auto userSettings = [&] { return ControlPanelOf(sid); };
  const std::string before = userSettings(), filesBefore = profileFiles();
  out = Run("accept all", rc, /*standardUser=*/true);
  const int session = SessionOf(out);
  ASSERT_NE(session, 0) << out;
  ASSERT_NE(userSettings(), before);
  ASSERT_NE(profileFiles(), filesBefore);
  UndoCenter::Session read;
  ASSERT_EQ(UndoCenter::ReadSession(session, read), 0u);
  std::set<std::string> kinds;
  for (const auto& r : read.records) kinds.insert(r.kind);
  for (const char* kind : {"file", "ini", "pref"}) EXPECT_TRUE(kinds.count(kind)) << kind;

  out = Run("reverse " + std::to_string(session), rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(userSettings(), before);
  EXPECT_EQ(profileFiles(), filesBefore);
  ASSERT_EQ(UndoCenter::ReadSession(session, read), 0u);
  EXPECT_TRUE(read.reversed);
  struct stat st {};
  char name[32];
  std::snprintf(name, sizeof name, "%06d.session", session);
  ASSERT_EQ(::lstat((UndoCenter::SessionsFolder() / name).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
}

TEST_F(TuningToolTest, ShowAndSendGoThroughThePage) {
  int rc = -1;
  std::string out = Run("show systemsettings:menuresponsiveness:1", rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_TRUE(Has(out, "name=\"MenuResponsiveness\"")) << out;
  out = Run("send systemsettings:menuresponsiveness:1 '#onChange:MenuResponsiveness_:150' '#onChange:nosuch:1' --apply",
            rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_TRUE(Has(out, "taken     #onChange:MenuResponsiveness_:150")) << out;
  EXPECT_TRUE(Has(out, "not taken #onChange:nosuch:1")) << out;
  EXPECT_TRUE(Has(out, "value=\"150\"")) << out;
  EXPECT_TRUE(Has(out, "applied  systemsettings:menuresponsiveness:1")) << out;
  EXPECT_EQ(Zvregistry::GetRegStringValueDef(win::HKEY_CURRENT_USER, "Control Panel\\Desktop", "MenuShowDelay", ""),
            "150");
}

// One scan (the overview's counts): several seconds under the sanitizers, as the other scans here.
TEST_F(TuningToolTest, TheOverviewTabsPagesAndResources) {
  int rc = -1;
  std::string out = Run("page zelvo://res/components.XSLT", rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_TRUE(Has(out, "<xsl:template name=\"resourceString\">")) << out;
  out = Run("page zelvo://res/OverviewResourceStrings.xml", rc);
  EXPECT_EQ(out.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?><resourceStrings>", 0), 0u) << out;
  out = Run("page zelvo://res/Nothing.xml", rc);
  EXPECT_EQ(rc, 1);
  EXPECT_TRUE(Has(out, "not found")) << out;
  out = Run("overview progress", rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_TRUE(Has(out, "<div class=\"progressHeader\">Zelvo Velocor is starting up</div>")) << out;
  // The overview counts this scan: the default machine leaves recommendations open.
  out = Run("overview", rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_TRUE(Has(out, "<table id=\"QuickOptSummary\"")) << out;
  EXPECT_TRUE(Has(out, "The performance of your system can be optimized")) << out;
}

TEST_F(TuningToolTest, BadCommandsAreRefusedAndChangeNothing) {
  struct Case {
    const char* args;
    int rc;
    const char* says;
  };
  const std::string before = ExportTouchedKeys();
  for (const Case& c : {Case{"show systemsettings:nosuch:1", 1, "no possibility is named"},
                        Case{"accept systemsettings:menuresponsiveness:1 nosuch", 1, "no possibility is named"},
                        Case{"send systemsettings:menuresponsiveness:1", 2, "at least one message"},
                        Case{"reverse 12x", 2, "number of a backup session"},
                        Case{"answers Internet_Profile=999", 2, "not an answer (a profile index from 0 to"},
                        Case{"answers Printers=1 Printers=3", 2, "Printers is answered twice"},
                        Case{"reverse 999", 1, "was not reversed"},
                        Case{"overview quick", 2, "overview takes nothing or 'progress'"}}) {
    int rc = -1;
    const std::string out = Run(c.args, rc);
    EXPECT_EQ(rc, c.rc) << c.args << "\n" << out;
    EXPECT_TRUE(Has(out, c.says)) << c.args << "\n" << out;
  }
  EXPECT_EQ(ExportTouchedKeys(), before);
}

}  // namespace
