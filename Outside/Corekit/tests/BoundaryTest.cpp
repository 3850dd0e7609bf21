// Corekit's files between accounts: sessions and desktop requests of a standard
// user (played by a child that drops to uid 65534) never steer what LocalSystem does.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "Outside/Corekit/BackupInternal.h"
#include "Outside/Corekit/Changesettings.h"
#include "Outside/Corekit/UndoCenter.h"
#include "Outside/Corekit/Zvhelper.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Outside/Corekit/tests/CorekitTestSupport.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/files/Files.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/security/SecurityDescriptor.h"
#include "Platform/ui/SystemParameters.h"

using namespace zelvo::test;
using win::HKEY_CURRENT_USER;
using win::HKEY_LOCAL_MACHINE;
namespace fs = std::filesystem;

namespace {

constexpr const char* kKey = "SOFTWARE\\CorekitTest";
constexpr const char* kUserKey = "Software\\CorekitTest";
constexpr const char* kService = "SYSTEM\\CurrentControlSet\\Services\\ZvTestSvc";
constexpr unsigned kStandardUid = 65534;
constexpr unsigned kMenuDelay = win::SPI_SETMENUSHOWDELAY;
constexpr const char* kDesktop = "Control Panel\\Desktop";

class BoundaryTest : public TuningMachineTest {
 protected:
  static void BecomeStandardUser() {
    if (::setresgid(kStandardUid, kStandardUid, kStandardUid) != 0 ||
        ::setresuid(kStandardUid, kStandardUid, kStandardUid) != 0)
      std::exit(90);
  }
  static fs::path SessionFile(int id) {
    char name[32];
    std::snprintf(name, sizeof name, "%06d.session", id);
    return UndoCenter::SessionsFolder() / name;
  }
  static std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void AppendLine(const fs::path& p, const std::string& line) {
    std::ofstream(p, std::ios::app | std::ios::binary) << line << '\n';
  }
  static bool OwnedRegularFile(const fs::path& p, unsigned uid) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid;
  }
  static bool WaitForFile(const fs::path& p, std::chrono::seconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!fs::exists(p)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // "hex" of a REG_SZ value as a session file keeps it.
  static std::string HexOfText(const std::string& text) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : win::Utf8ToUtf16LEBytes(text, true)) {
      out += digits[b >> 4];
      out += digits[b & 15];
    }
    return out;
  }
  // A record line as a session file holds it.
  static std::string Line(const std::string& kind, const std::vector<std::string>& fields) {
    std::string line = kind;
    for (const auto& f : fields) line += '\t' + UndoCenter::detail::EscapeField(f);
    return line;
  }
  static std::string ImagePath() { return win::RegGetString(HKEY_LOCAL_MACHINE, kService, "ImagePath").value_or(""); }
};

}  // namespace

// A standard user writes a session claiming LocalSystem and links a session number to root's own
// session: LocalSystem refuses both and its own sessions stay its own.
TEST_F(BoundaryTest, PlantedAndLinkedSessionsAreRefused) {
  const std::string hostile =
      Line("reg", {"HKLM", "0", kService, "ImagePath", "1", "1", HexOfText("/bin/sh -c 'touch /tmp/owned'")});
  if (ChildRole() == "plant") {
    BecomeStandardUser();
    std::ofstream(SessionFile(2)) << "ZelvoUndoSession\t1\nsession\t2\t0\t\t0\tS-1-5-18\n"
                                  << hostile << "\nend\t0\n";
    // Root's session can be neither rewritten nor replaced.
    const bool opened = ::open(SessionFile(1).c_str(), O_WRONLY | O_APPEND) >= 0;
    std::ofstream(SessionFile(9)) << "x";
    const bool renamed = ::rename(SessionFile(9).c_str(), SessionFile(1).c_str()) == 0;
    ::unlink(SessionFile(9).c_str());
    // Number 3 leads to root's own session 1, number 4 to a file of root's.
    const bool linked = ::symlink(SessionFile(1).c_str(), SessionFile(3).c_str()) == 0 &&
                        ::symlink((win::machine::Folder() / "victim").c_str(), SessionFile(4).c_str()) == 0;
    std::exit(!opened && !renamed && linked ? 0 : 1);
  }
  ASSERT_EQ(win::RegSetString(HKEY_LOCAL_MACHINE, kService, "ImagePath", "C:\\Service\\good.exe"), 0);
  std::ofstream(win::machine::Folder() / "victim") << "root's own\n";
  ASSERT_TRUE(Zvregistry::BackupStart(0, ""));
  ASSERT_TRUE(Zvregistry::SetRegDWORDValue(HKEY_LOCAL_MACHINE, kKey, "root", 1));
  Zvregistry::BackupEnd();
  ASSERT_EQ(RunSelfAsChild(CurrentTestName(), "plant"), 0);

  EXPECT_EQ(UndoCenter::ReverseSession(2), win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(ImagePath(), "C:\\Service\\good.exe");
  EXPECT_EQ(UndoCenter::ReverseSession(3), win::ERROR_ACCESS_DENIED);
  UndoCenter::Session s;
  ASSERT_EQ(UndoCenter::ReadSession(1, s), 0u);
  EXPECT_FALSE(s.reversed);
  EXPECT_EQ(win::RegGetDword(HKEY_LOCAL_MACHINE, kKey, "root"), 1u);

  // Root's next session is a new file of its own past the numbers the user took.
  ASSERT_TRUE(Zvregistry::BackupStart(0, ""));
  const int next = Zvregistry::CurrentBackupSessionId();
  ASSERT_TRUE(Zvregistry::SetRegDWORDValue(HKEY_LOCAL_MACHINE, kKey, "later", 1));
  Zvregistry::BackupEnd();
  EXPECT_EQ(next, 5);
  EXPECT_TRUE(OwnedRegularFile(SessionFile(next), 0));
  EXPECT_EQ(ReadFile(win::machine::Folder() / "victim"), "root's own\n");

  EXPECT_EQ(UndoCenter::ReverseSession(next), 0u);
  EXPECT_EQ(UndoCenter::ReverseSession(1), 0u);
  EXPECT_FALSE(Zvregistry::RegValueExists(HKEY_LOCAL_MACHINE, kKey, "root"));
  EXPECT_FALSE(Zvregistry::RegValueExists(HKEY_LOCAL_MACHINE, kKey, "later"));
}

// A standard user makes its session file larger than any Corekit writes (valid, but padded with
// blank lines): LocalSystem refuses it without taking it into memory. Its own desktop requests file, grown as large, is ignored too.
TEST_F(BoundaryTest, OversizedSessionSettingsAndRequestsFilesAreNotRead) {
  const std::string blank(UndoCenter::detail::kMaxFileBytes + 1, '\n');
  const fs::path machine = win::machine::Folder();
  if (ChildRole() == "plant") {
    BecomeStandardUser();
    const std::string sid = win::machine::CurrentUserSid();
    std::ofstream(SessionFile(1), std::ios::binary)
        << "ZelvoUndoSession\t1\nsession\t1\t0\t\t0\t" << sid << "\n" << blank << "end\t0\n";
    std::exit(0);
  }
  ASSERT_EQ(UndoCenter::detail::EnsureSharedFolder(UndoCenter::SessionsFolder()), 0u);
  ASSERT_EQ(UndoCenter::detail::EnsureSharedFolder(machine / "Desktop"), 0u);
  ASSERT_EQ(RunSelfAsChild(CurrentTestName(), "plant"), 0);

  UndoCenter::Session s;
  EXPECT_EQ(UndoCenter::ReadSession(1, s), win::ERROR_BAD_FORMAT);
  EXPECT_EQ(UndoCenter::ReverseSession(1), win::ERROR_BAD_FORMAT);

  std::ofstream(machine / "Desktop" / "S-1-5-18.tsv", std::ios::binary) << "website\thttps://example.org/\n" << blank;
  EXPECT_TRUE(Zvhelper::RecordedRequests().empty());
}

// LocalSystem reverses a standard user's own session within that user's hive (live settings too),
// and refuses, changing nothing, a user's session that holds anything beyond them.
TEST_F(BoundaryTest, RootReversesAUsersSessionOnlyWithinThatUser) {
  const std::string userSid = win::machine::UserSidForUid(kStandardUid);
  struct Row {
    const char* name;
    std::string line;
  };
  const Row beyond[] = {
      {"machine value", Line("reg", {"HKLM", "0", kService, "ImagePath", "1", "1", HexOfText("evil")})},
      {"service", Line("service", {"ZvTestSvc", "2", "0", "4", "-"})},
      {"LocalSystem's live setting", Line("live", {"S-1-5-18", "107", "1", "5"})},
      {"another user's hive", Line("reg", {"HKU", "0", "S-1-5-18\\" + std::string(kUserKey), "v", "0", "0", ""})},
      {"private profile file", Line("ini", {"C:\\Windows\\win.ini", "boot", "shell", "1", "evil.exe"})},
      {"moved file", Line("file", {"C:\\Windows\\a.dll", "C:\\Windows\\b.dll"})},
  };
  if (ChildRole() == "user") {
    BecomeStandardUser();
    bool ok = Zvregistry::BackupStart(0, "") && Zvregistry::SetRegDWORDValue(HKEY_CURRENT_USER, kUserKey, "v", 1) &&
              Changesettings::ChangeSetting(kMenuDelay, 77);
    Zvregistry::BackupEnd();
    ok = ok && Zvregistry::SetRegDWORDValue(HKEY_CURRENT_USER, kUserKey, "w", 2);
    // Sessions 3 and on: a change of the user's own, and a record of something beyond it that
    // the user wrote into its own file.
    for (const auto& row : beyond) {
      ok = ok && Zvregistry::BackupStart(0, "") &&
           Zvregistry::SetRegDWORDValue(HKEY_CURRENT_USER, kUserKey, "w", 3);
      const int id = Zvregistry::CurrentBackupSessionId();
      Zvregistry::BackupEnd();
      AppendLine(SessionFile(id), row.line);
      ok = ok && Zvregistry::SetRegDWORDValue(HKEY_CURRENT_USER, kUserKey, "w", 2);
    }
    std::exit(ok ? 0 : 1);
  }
  ASSERT_EQ(win::RegSetString(HKEY_LOCAL_MACHINE, kService, "ImagePath", "C:\\Service\\good.exe"), 0);
  ASSERT_EQ(win::RegSetDword(HKEY_LOCAL_MACHINE, kService, "Start", 2), 0);
  // Root's own session makes the shared folders, and its live setting must stay.
  ASSERT_TRUE(Zvregistry::BackupStart(0, ""));
  ASSERT_TRUE(Changesettings::ChangeSetting(kMenuDelay, 100));
  Zvregistry::BackupEnd();
  ASSERT_EQ(RunSelfAsChild(CurrentTestName(), "user"), 0);
  const std::string userKey = userSid + "\\" + kUserKey;
  // The moved file is there to be moved back: the user's own process, which does a reversal's
  // file work, may not take it out of root's folder.
  const fs::path moved = *win::HostPathFromWinPath("C:\\Windows\\b.dll");
  std::ofstream(moved) << "root's\n";

  int id = 3;
  for (const auto& row : beyond) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(UndoCenter::ReverseSession(id++), win::ERROR_ACCESS_DENIED);
    EXPECT_EQ(win::RegGetDword(win::HKEY_USERS, userKey, "w"), 2u);
  }
  EXPECT_EQ(ReadFile(moved), "root's\n");
  EXPECT_FALSE(fs::exists(moved.parent_path() / "a.dll"));
  EXPECT_EQ(ImagePath(), "C:\\Service\\good.exe");
  EXPECT_EQ(win::RegGetDword(HKEY_LOCAL_MACHINE, kService, "Start"), 2u);
  EXPECT_EQ(win::RegGetString(HKEY_CURRENT_USER, kDesktop, "MenuShowDelay"), "100");

  ASSERT_EQ(win::RegGetString(win::HKEY_USERS, userSid + "\\" + kDesktop, "MenuShowDelay"), "77");
  ASSERT_EQ(UndoCenter::ReverseSession(2), 0u);
  EXPECT_FALSE(Zvregistry::RegValueExists(win::HKEY_USERS, userKey, "v"));
  EXPECT_EQ(win::RegGetString(win::HKEY_USERS, userSid + "\\" + kDesktop, "MenuShowDelay"), "400");
  EXPECT_EQ(win::RegGetString(HKEY_CURRENT_USER, kDesktop, "MenuShowDelay"), "100");
  EXPECT_FALSE(Zvregistry::KeyExist(HKEY_CURRENT_USER, kUserKey));  // root's own HKCU untouched
  // The user's files stay the user's, and the session reads as reversed.
  EXPECT_TRUE(OwnedRegularFile(SessionFile(2), kStandardUid));
  EXPECT_EQ(UndoCenter::ReverseSession(2), win::ERROR_ALREADY_EXISTS);
}

// A standard user links LocalSystem's desktop requests to a file of root's: root's change goes
// on and the file stays as it was.
TEST_F(BoundaryTest, LocksAndLinksOfAnotherAccountDoNotStopOrSteerRoot) {
  const fs::path machine = win::machine::Folder();
  const fs::path signals = machine / "signals";
  const fs::path victim = machine / "victim";
  if (ChildRole() == "squatter") {
    BecomeStandardUser();
    const bool linked = ::symlink(victim.c_str(), (machine / "Desktop" / "S-1-5-18.tsv").c_str()) == 0;
    std::ofstream(signals / "ready") << "1";
    const bool released = WaitForFile(signals / "done", std::chrono::seconds(120));
    std::exit(linked && released ? 0 : 1);
  }
  ASSERT_EQ(UndoCenter::detail::EnsureSharedFolder(machine / "Desktop"), 0u);
  fs::create_directory(signals);
  fs::permissions(signals, fs::perms::all);
  std::ofstream(victim) << "root's own\n";

  std::atomic<int> childResult{-1};
  std::thread child([&] { childResult = RunSelfAsChild(CurrentTestName(), "squatter"); });
  ASSERT_TRUE(WaitForFile(signals / "ready", std::chrono::seconds(60)));
  auto change = std::async(std::launch::async, [] {
    const bool ok = Zvregistry::BackupStart(0, "") && Changesettings::ChangeSetting(kMenuDelay, 123);
    Zvregistry::BackupEnd();
    Zvhelper::OpenWebsite("https://example.org/");
    return ok;
  });
  // The bound is only there so that a wait on the user's lock shows as a failure, not a hang.
  const bool finished = zelvo::test::FinishesWhileHeld(change);
  std::ofstream(signals / "done") << "1";
  child.join();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(change.get());
  EXPECT_EQ(childResult, 0);

  EXPECT_EQ(ReadFile(victim), "root's own\n");
  EXPECT_EQ(win::RegGetString(HKEY_CURRENT_USER, kDesktop, "MenuShowDelay"), "123");
  using Req = std::pair<std::string, std::string>;
  EXPECT_EQ(Zvhelper::RecordedRequests(), (std::vector<Req>{{"website", "https://example.org/"}}));
  EXPECT_TRUE(OwnedRegularFile(machine / "Desktop" / "S-1-5-18.tsv", 0));
}

// A standard user plants a folder, or a link to a file of root's, under each of LocalSystem's own
// names in the shared folders (its desktop requests, its folder of file copies) before root's
// first session: root sets each aside, its session records everything, and its reversal puts
// every record back and marks the session reversed.
TEST_F(BoundaryTest, PlantedNamesOfLocalSystemNeitherStopNorHalveItsWork) {
  const fs::path machine = win::machine::Folder();
  const fs::path victim = machine / "victim";
  const fs::path names[] = {machine / "Desktop" / "S-1-5-18.tsv", machine / "UndoCenter" / "Files" / "0"};
  const std::string kinds[] = {"folder", "link"};
  if (ChildRole().rfind("plant-", 0) == 0) {
    BecomeStandardUser();
    bool ok = true;
    for (const auto& name : names) {
      if (ChildRole() == "plant-folder")
        ok = ok && ::mkdir(name.c_str(), 0777) == 0 && ::chmod(name.c_str(), 0777) == 0 &&
             static_cast<bool>(std::ofstream(name / "kept") << "the user's\n");
      else
        ok = ok && ::symlink(victim.c_str(), name.c_str()) == 0;
    }
    std::exit(ok ? 0 : 1);
  }
  ASSERT_EQ(UndoCenter::EnsureStoreFolders(), 0u);
  std::ofstream(victim) << "root's own\n";
  const std::string path = "C:\\ZvBoundary\\kept.txt";
  const fs::path file = *win::HostPathFromWinPath("C:\\") / "ZvBoundary" / "kept.txt";
  fs::create_directories(file.parent_path());
  const auto delay = win::RegGetString(HKEY_CURRENT_USER, kDesktop, "MenuShowDelay");
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind);
    for (const auto& name : names) fs::remove_all(name);  // root's, from the row before
    std::ofstream(file) << "a file root deletes\n";
    ASSERT_EQ(RunSelfAsChild(CurrentTestName(), "plant-" + kind), 0);

    ASSERT_TRUE(Zvregistry::BackupStart(0, ""));
    const int id = Zvregistry::CurrentBackupSessionId();
    EXPECT_TRUE(Zvregistry::SetRegDWORDValue(HKEY_LOCAL_MACHINE, kKey, "planted", 1));
    EXPECT_TRUE(Zvregistry::BackupFile(path));
    EXPECT_TRUE(win::DeleteFile(path));
    EXPECT_TRUE(Changesettings::ChangeSetting(kMenuDelay, 321));
    EXPECT_TRUE(Zvhelper::OpenWebsite("https://example.org/"));
    Zvregistry::BackupEnd();

    std::string record;
    EXPECT_EQ(UndoCenter::ReverseSession(id, record), 0u) << record;
    UndoCenter::Session s;
    ASSERT_EQ(UndoCenter::ReadSession(id, s), 0u);
    EXPECT_TRUE(s.reversed);
    EXPECT_FALSE(Zvregistry::RegValueExists(HKEY_LOCAL_MACHINE, kKey, "planted"));
    EXPECT_EQ(ReadFile(file), "a file root deletes\n");
    EXPECT_EQ(win::RegGetString(HKEY_CURRENT_USER, kDesktop, "MenuShowDelay"), delay);
    using Req = std::pair<std::string, std::string>;
    EXPECT_EQ(Zvhelper::RecordedRequests(), (std::vector<Req>{{"website", "https://example.org/"}}));
    EXPECT_EQ(ReadFile(victim), "root's own\n");
    // Root's names are its own now; what the user planted lies beside them, the user's still.
    EXPECT_TRUE(OwnedRegularFile(names[0], 0));
    struct stat st {};
    ASSERT_EQ(::lstat(names[1].c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == 0);
    for (const auto& name : names) {
      int aside = 0;
      for (const auto& e : fs::directory_iterator(name.parent_path()))
        if (e.path().filename().string().rfind("." + name.filename().string() + ".set-aside.", 0) == 0) {
          ++aside;
          EXPECT_EQ(::lstat(e.path().c_str(), &st), 0);
          EXPECT_EQ(st.st_uid, kStandardUid);
          fs::remove_all(e.path());
        }
      EXPECT_EQ(aside, 1) << name;
    }
  }
}

// A standard user fills the names of every six-digit session number with marks of its own (a
// writer's mark without a session, 999,999 names of a few empty files). Root's session goes on to the numbers
// past them, records, reads and reverses as any other; so does the user's own next session.
// (About 25 s under the sanitizers: the child makes a million names in one folder, which is what
// it takes to use up six digits, and the fixture removes them.)
TEST_F(BoundaryTest, AnotherAccountsNamesNeverUseUpTheSessionNumbers) {
  const fs::path sessions = UndoCenter::SessionsFolder();
  if (!ChildRole().empty()) {
    BecomeStandardUser();
    if (ChildRole() == "session") {
      const bool opened = Zvregistry::BackupStart(0, "");
      const int id = Zvregistry::CurrentBackupSessionId();
      Zvregistry::BackupEnd();
      std::exit(opened && id > 999999 ? 0 : 1);
    }
    // A few empty files and many more names for each (a file takes at most some tens of
    // thousands): each name holds a number as a file of its own would, and costs far less to make.
    const int folder = ::open(sessions.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    char name[32], file[32] = "";
    for (int n = 1; n <= 999999; ++n) {
      std::snprintf(name, sizeof name, "%06d.writer", n);
      if (n % 50000 == 1) {
        const int fd = ::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) std::exit(2);
        ::close(fd);
        std::memcpy(file, name, sizeof name);
      } else if (::linkat(folder, file, folder, name, 0) != 0) {
        std::exit(3);
      }
    }
    std::exit(0);
  }
  ASSERT_EQ(UndoCenter::EnsureStoreFolders(), 0u);
  ASSERT_EQ(RunSelfAsChild(CurrentTestName(), "plant"), 0);

  ASSERT_TRUE(Zvregistry::BackupStart(0, ""));
  const int id = Zvregistry::CurrentBackupSessionId();
  EXPECT_TRUE(Zvregistry::SetRegDWORDValue(HKEY_LOCAL_MACHINE, kKey, "numbered", 1));
  Zvregistry::BackupEnd();
  EXPECT_EQ(id, 1000000);
  EXPECT_TRUE(OwnedRegularFile(sessions / "1000000.session", 0));
  const auto ids = UndoCenter::SessionIds();
  EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end());
  std::string record;
  EXPECT_EQ(UndoCenter::ReverseSession(id, record), 0u) << record;
  EXPECT_FALSE(Zvregistry::RegValueExists(HKEY_LOCAL_MACHINE, kKey, "numbered"));
  EXPECT_EQ(RunSelfAsChild(CurrentTestName(), "session"), 0);
}

// A reversal is all or nothing: when one record cannot be put back (a key the account may not
// write, a moved file that is gone, a service that is gone), nothing is, the error names that
// record and the session stays as it was. A record already as it was needs no write, so a user's
// session holding a machine value its write was refused for still reverses whole.
TEST_F(BoundaryTest, AReversalPutsNothingBackWhenOneRecordCannotBePutBack) {
  struct Row {
    const char* name;
    std::string line;
    win::DWORD error;
    const char* named;
  };
  const Row rows[] = {
      {"a machine key the user may not write",
       Line("reg", {"HKLM", "0", kService, "ImagePath", "1", "1", HexOfText("C:\\Service\\old.exe")}),
       win::ERROR_ACCESS_DENIED, "the value \"ImagePath\" of HKLM\\SYSTEM"},
      {"a moved file that is gone", Line("file", {"C:\\ZvBoundary\\a.txt", "C:\\ZvBoundary\\gone.txt"}),
       win::ERROR_FILE_NOT_FOUND, "the file C:\\ZvBoundary\\a.txt"},
      {"a service that is gone", Line("service", {"ZvGoneSvc", "2", "0", "4", "-"}), win::ERROR_SERVICE_DOES_NOT_EXIST,
       "the start type of the service ZvGoneSvc"},
  };
  const std::string asItWas =
      Line("reg", {"HKLM", "0", kService, "ImagePath", "1", "1", HexOfText("C:\\Service\\good.exe")});
  if (ChildRole() == "user") {
    BecomeStandardUser();
    bool ok = true;
    win::DWORD made = 10;
    for (const auto& row : rows) {
      ++made;  // each session changes both values from what the one before left
      ok = ok && Zvregistry::BackupStart(0, "") &&
           Zvregistry::SetRegDWORDValue(HKEY_CURRENT_USER, kUserKey, "v", made) &&
           Zvregistry::SetRegDWORDValue(HKEY_CURRENT_USER, kUserKey, "w", made);
      const int id = Zvregistry::CurrentBackupSessionId();
      Zvregistry::BackupEnd();
      // The record the session could not put back lies between the user's own two.
      const std::string text = ReadFile(SessionFile(id));
      const std::string view = std::to_string(Corekit::detail::RecordedView(0));  // the view it was written in
      const auto w = text.find("\n" + Line("reg", {"HKCU", view, kUserKey, "w", ""}));
      if (w == std::string::npos) std::exit(2);
      std::ofstream(SessionFile(id), std::ios::binary | std::ios::trunc)
          << text.substr(0, w + 1) << row.line << '\n' << text.substr(w + 1);
      std::string record;
      const win::DWORD rc = UndoCenter::ReverseSession(id, record);
      if (rc != row.error) std::fprintf(stderr, "%s: error %u\n%s", row.name, rc, ReadFile(SessionFile(id)).c_str());
      ok = ok && rc == row.error && record.rfind(row.named, 0) == 0;
      UndoCenter::Session s;
      ok = ok && UndoCenter::ReadSession(id, s) == 0 && !s.reversed &&
           win::RegGetDword(HKEY_CURRENT_USER, kUserKey, "v") == made &&
           win::RegGetDword(HKEY_CURRENT_USER, kUserKey, "w") == made;
      if (!ok) std::fprintf(stderr, "%s: %s\n", row.name, record.c_str());
    }
    // A machine value as the session found it: nothing to write, so the session reverses whole.
    ok = ok && Zvregistry::BackupStart(0, "") && Zvregistry::SetRegDWORDValue(HKEY_CURRENT_USER, kUserKey, "x", 2);
    const int id = Zvregistry::CurrentBackupSessionId();
    Zvregistry::BackupEnd();
    AppendLine(SessionFile(id), asItWas);
    std::string record;
    ok = ok && UndoCenter::ReverseSession(id, record) == 0 && !Zvregistry::RegValueExists(HKEY_CURRENT_USER, kUserKey, "x");
    std::exit(ok ? 0 : 1);
  }
  ASSERT_EQ(UndoCenter::EnsureStoreFolders(), 0u);
  ASSERT_EQ(win::RegSetString(HKEY_LOCAL_MACHINE, kService, "ImagePath", "C:\\Service\\good.exe"), 0);
  fs::create_directories(*win::HostPathFromWinPath("C:\\") / "ZvBoundary");
  ASSERT_EQ(RunSelfAsChild(CurrentTestName(), "user"), 0);
  EXPECT_EQ(ImagePath(), "C:\\Service\\good.exe");
}

// LocalSystem puts a standard user's records back with that user's rights: a key of the user's
// hive that only LocalSystem may write (its DACL grants the user nothing) makes root refuse the
// session, changing nothing; once the user may write it again, root reverses the session whole.
TEST_F(BoundaryTest, RootPutsAUsersRecordsBackWithThatUsersRights) {
  const std::string userSid = win::machine::UserSidForUid(kStandardUid);
  const std::string locked = std::string(kUserKey) + "\\Locked";
  if (ChildRole() == "user") {
    BecomeStandardUser();
    const bool ok = Zvregistry::BackupStart(0, "") &&
                    Zvregistry::SetRegDWORDValue(HKEY_CURRENT_USER, kUserKey, "v", 1) &&
                    Zvregistry::SetRegDWORDValue(HKEY_CURRENT_USER, locked, "v", 1);
    Zvregistry::BackupEnd();
    std::exit(ok ? 0 : 1);
  }
  ASSERT_EQ(UndoCenter::EnsureStoreFolders(), 0u);
  ASSERT_EQ(RunSelfAsChild(CurrentTestName(), "user"), 0);
  const int id = UndoCenter::SessionIds().back();
  auto setDacl = [&](const std::string& sddl) {
    std::vector<win::BYTE> descriptor;
    ASSERT_TRUE(win::ConvertStringSecurityDescriptorToSecurityDescriptor(sddl, win::SDDL_REVISION_1, &descriptor));
    win::RegKey k;
    ASSERT_EQ(win::RegOpenKeyEx(win::HKEY_USERS, userSid + "\\" + locked, 0, win::WRITE_DAC, k.put()), 0);
    ASSERT_EQ(win::RegSetKeySecurity(k.get(), win::DACL_SECURITY_INFORMATION, descriptor), 0);
  };
  setDacl("D:P(A;;KA;;;SY)");
  std::string record;
  EXPECT_EQ(UndoCenter::ReverseSession(id, record), win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(record, "the value \"v\" of HKU\\" + userSid + "\\" + locked);
  EXPECT_EQ(win::RegGetDword(win::HKEY_USERS, userSid + "\\" + kUserKey, "v"), 1u);
  UndoCenter::Session s;
  ASSERT_EQ(UndoCenter::ReadSession(id, s), 0u);
  EXPECT_FALSE(s.reversed);

  setDacl("D:P(A;;KA;;;SY)(A;;KA;;;" + userSid + ")");
  EXPECT_EQ(UndoCenter::ReverseSession(id, record), 0u) << record;
  EXPECT_FALSE(Zvregistry::RegValueExists(win::HKEY_USERS, userSid + "\\" + kUserKey, "v"));
  EXPECT_FALSE(Zvregistry::RegValueExists(win::HKEY_USERS, userSid + "\\" + locked, "v"));
  EXPECT_TRUE(OwnedRegularFile(win::machine::Folder() / "registry" / "users" / (userSid + ".db"), kStandardUid));
  ASSERT_EQ(UndoCenter::ReadSession(id, s), 0u);
  EXPECT_TRUE(s.reversed);
}

namespace {

// A folder of the standard user's on C: (its files are the user's to change), a file of root's
// beside it, and what a profile file of the user's holds before and after a session.
struct UsersFiles {
  fs::path user, root, secret;
  std::string userWin = "C:\\ZvUsersOwn";
  static constexpr const char* kBefore = "[S]\nK=as the user had it\n";
  static constexpr const char* kAfter = "[S]\nK=changed\n";
  static constexpr const char* kSecret = "root's own\n";
  UsersFiles() {
    const fs::path c = *win::HostPathFromWinPath("C:\\");
    user = c / "ZvUsersOwn";
    root = c / "ZvRootsOwn";
    secret = root / "secret.txt";
  }
  // Made by root, before the user's sessions.
  void Make(unsigned uid) const {
    fs::create_directories(user);
    fs::create_directories(root);
    std::ofstream(secret) << kSecret;
    ASSERT_EQ(::chown(user.c_str(), uid, uid), 0);
  }
  std::string Win(const std::string& name) const { return userWin + "\\" + name; }
  // The profile file's record as a session keeps it: what was there before the session changed it.
  std::string GoodIniRecord(const std::string& name) const {
    return "ini\t" + UndoCenter::detail::EscapeField(Win(name)) + "\tS\tK\t1\tas the user had it";
  }
};

}  // namespace

// A standard user's session whose file records point, through links the user planted after it,
// at root's own file or folder: root checks every file record in a process of the user's before
// it puts anything back, so it refuses the whole session, root's file stays as it was, and the
// user's values (a profile file, a value of its hive) keep what the session left.
TEST_F(BoundaryTest, LinksAUserPlantedAtItsRecordsNeitherReachRootsFilesNorHalveAReversal) {
  const UsersFiles files;
  struct Row {
    const char* name;
    std::string line;   // the record whose path the user linked
    std::string link;   // the name in the user's folder made a link
    fs::path target;    // to root's file or folder
  };
  const Row rows[] = {
      {"a profile file linked to root's file",
       "ini\t" + UndoCenter::detail::EscapeField(files.Win("linked.ini")) + "\tS\tK\t0\t", "linked.ini", files.secret},
      {"preferences linked to root's file",
       "pref\t" + UndoCenter::detail::EscapeField(files.Win("prefs.js")) + "\tbrowser.cache\t1\tfalse", "prefs.js",
       files.secret},
      {"a moved file's folder linked to root's folder",
       "file\t" + UndoCenter::detail::EscapeField(files.Win("Moved\\a.txt")) + "\t" +
           UndoCenter::detail::EscapeField(files.Win("aside.txt")),
       "Moved", files.root},
  };
  if (ChildRole() == "user") {
    BecomeStandardUser();
    bool ok = true;
    win::DWORD made = 10;
    for (const auto& row : rows) {
      ++made;
      ok = ok && Zvregistry::BackupStart(0, "") &&
           Zvregistry::SetRegDWORDValue(HKEY_CURRENT_USER, kUserKey, "v" + std::to_string(made), made);
      const int id = Zvregistry::CurrentBackupSessionId();
      Zvregistry::BackupEnd();
      // The linked record, then (newer, so put back first) a good one of a file of the user's.
      const std::string good = std::string("good") + std::to_string(made) + ".ini";
      AppendLine(SessionFile(id), row.line);
      AppendLine(SessionFile(id), files.GoodIniRecord(good));
      std::ofstream(files.user / good) << UsersFiles::kAfter;
      std::ofstream(files.user / "aside.txt") << "moved aside\n";
      ok = ok && ::symlink(row.target.c_str(), (files.user / row.link).c_str()) == 0;
      // The user's own reversal meets the same refusal.
      std::string record;
      ok = ok && UndoCenter::ReverseSession(id, record) == win::ERROR_ACCESS_DENIED;
    }
    std::exit(ok ? 0 : 1);
  }
  ASSERT_EQ(UndoCenter::EnsureStoreFolders(), 0u);
  files.Make(kStandardUid);
  const int first = UndoCenter::SessionIds().empty() ? 1 : UndoCenter::SessionIds().back() + 1;
  ASSERT_EQ(RunSelfAsChild(CurrentTestName(), "user"), 0);
  const std::string userKey = win::machine::UserSidForUid(kStandardUid) + "\\" + kUserKey;
  int id = first;
  win::DWORD made = 10;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ++made;
    std::string record;
    EXPECT_EQ(UndoCenter::ReverseSession(id, record), win::ERROR_ACCESS_DENIED);
    EXPECT_NE(record.find(row.link), std::string::npos) << record;
    EXPECT_EQ(ReadFile(files.secret), UsersFiles::kSecret);
    EXPECT_EQ(ReadFile(files.user / ("good" + std::to_string(made) + ".ini")), UsersFiles::kAfter);
    EXPECT_EQ(win::RegGetDword(win::HKEY_USERS, userKey, "v" + std::to_string(made)), made);
    UndoCenter::Session s;
    ASSERT_EQ(UndoCenter::ReadSession(id, s), 0u);
    EXPECT_FALSE(s.reversed);
    ++id;
  }
  // Nothing was made in root's folder, nothing of root's was moved.
  EXPECT_EQ(std::distance(fs::directory_iterator(files.root), fs::directory_iterator()), 1);
}

// The user's process doing a reversal's file work never answers (the user stopped it, as it may
// any process of its own): root kills it at its time limit and fails the reversal, which leaves the
// session not reversed and the user's values as the session left them; reversed again, the
// session goes back whole, the profile file the user's own.
TEST_F(BoundaryTest, RootKillsAUsersProcessThatDoesNotAnswerAndMarksNothing) {
  const UsersFiles files;
  if (ChildRole() == "user") {
    BecomeStandardUser();
    bool ok = Zvregistry::BackupStart(0, "") && Zvregistry::SetRegDWORDValue(HKEY_CURRENT_USER, kUserKey, "v", 7);
    const int id = Zvregistry::CurrentBackupSessionId();
    Zvregistry::BackupEnd();
    AppendLine(SessionFile(id), files.GoodIniRecord("profile.ini"));
    ok = ok && static_cast<bool>(std::ofstream(files.user / "profile.ini") << UsersFiles::kAfter);
    std::exit(ok ? 0 : 1);
  }
  ASSERT_EQ(UndoCenter::EnsureStoreFolders(), 0u);
  files.Make(kStandardUid);
  ASSERT_EQ(RunSelfAsChild(CurrentTestName(), "user"), 0);
  const int id = UndoCenter::SessionIds().back();
  const std::string userKey = win::machine::UserSidForUid(kStandardUid) + "\\" + kUserKey;

  UndoCenter::detail::SetFileWorkForTest(std::chrono::milliseconds(500), [] { ::raise(SIGSTOP); });
  std::string record;
  const win::DWORD stopped = UndoCenter::ReverseSession(id, record);
  UndoCenter::detail::SetFileWorkForTest(std::chrono::milliseconds(0), {});
  EXPECT_EQ(stopped, win::ERROR_TIMEOUT);
  EXPECT_EQ(win::RegGetDword(win::HKEY_USERS, userKey, "v"), 7u);
  EXPECT_EQ(ReadFile(files.user / "profile.ini"), UsersFiles::kAfter);
  UndoCenter::Session s;
  ASSERT_EQ(UndoCenter::ReadSession(id, s), 0u);
  EXPECT_FALSE(s.reversed);

  EXPECT_EQ(UndoCenter::ReverseSession(id, record), 0u) << record;
  EXPECT_FALSE(Zvregistry::RegValueExists(win::HKEY_USERS, userKey, "v"));
  EXPECT_EQ(ReadFile(files.user / "profile.ini"), UsersFiles::kBefore);
  EXPECT_TRUE(OwnedRegularFile(files.user / "profile.ini", kStandardUid));
  ASSERT_EQ(UndoCenter::ReadSession(id, s), 0u);
  EXPECT_TRUE(s.reversed);
}

// A standard user's session kept a copy of a file it deleted and removed the file's folder: root
// reverses it, and the folder and the file (its bytes, its mode) come back the user's, written by
// a process of the user's from the user's own copy.
TEST_F(BoundaryTest, RootPutsBackAUsersDeletedFileAndFolderAsTheUsers) {
  const UsersFiles files;
  const fs::path folder = files.user / "Kept";
  if (ChildRole() == "user") {
    BecomeStandardUser();
    bool ok = ::mkdir(folder.c_str(), 0755) == 0 &&
              static_cast<bool>(std::ofstream(folder / "notes.txt") << "the user's notes\n") &&
              ::chmod((folder / "notes.txt").c_str(), 0640) == 0;
    ok = ok && Zvregistry::BackupStart(0, "") && Zvregistry::BackupFile(files.Win("Kept\\notes.txt")) &&
         win::DeleteFile(files.Win("Kept\\notes.txt")) && Zvregistry::BackupFolderRemoval(files.Win("Kept")) &&
         win::RemoveDirectory(files.Win("Kept"));
    Zvregistry::BackupEnd();
    std::exit(ok ? 0 : 1);
  }
  ASSERT_EQ(UndoCenter::EnsureStoreFolders(), 0u);
  files.Make(kStandardUid);
  ASSERT_EQ(RunSelfAsChild(CurrentTestName(), "user"), 0);
  ASSERT_FALSE(fs::exists(folder));
  const int id = UndoCenter::SessionIds().back();
  std::string record;
  ASSERT_EQ(UndoCenter::ReverseSession(id, record), 0u) << record;
  EXPECT_EQ(ReadFile(folder / "notes.txt"), "the user's notes\n");
  EXPECT_TRUE(OwnedRegularFile(folder / "notes.txt", kStandardUid));
  struct stat st {};
  ASSERT_EQ(::lstat((folder / "notes.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == kStandardUid);
  UndoCenter::Session s;
  ASSERT_EQ(UndoCenter::ReadSession(id, s), 0u);
  EXPECT_TRUE(s.reversed);
}
