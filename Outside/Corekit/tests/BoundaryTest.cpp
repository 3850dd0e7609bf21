// Corekit's files between accounts: sessions and desktop requests of a standard
// user (played by a child that drops to uid 65534) never steer what LocalSystem does.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "Outside/Corekit/Changesettings.h"
#include "Outside/Corekit/UndoCenter.h"
#include "Outside/Corekit/Zvhelper.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Outside/Corekit/tests/CorekitTestSupport.h"
#include "Platform/core/Strings.h"
#include "Platform/registry/RegistryHelpers.h"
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

  int id = 3;
  for (const auto& row : beyond) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(UndoCenter::ReverseSession(id++), win::ERROR_ACCESS_DENIED);
    EXPECT_EQ(win::RegGetDword(win::HKEY_USERS, userKey, "w"), 2u);
  }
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
