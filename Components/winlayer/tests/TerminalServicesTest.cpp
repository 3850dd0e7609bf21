// The session utilities, the late-bound Terminal Services unit and an account's terminal-server
// settings, over the machine's kernel32, user32 and wtsapi32.
#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Components/winlayer/ModuleExports.h"
#include "Components/winlayer/PackageInit.h"
#include "Components/winlayer/UserTerminalInfo.h"
#include "Components/winlayer/ZVSysUtils.h"
#include "Components/winlayer/tests/WinlayerTestSupport.h"
#include "Components/winlayer/wtsapi32.h"
#include "Platform/core/WinError.h"
#include "Platform/ui/WindowMessages.h"
#include "tools/testsupport/TestSupport.h"

namespace winlayer {
namespace {

using test::Raised;

constexpr win::DWORD kSentinel = 0xDEADBEEF;
constexpr char kMissing[] = "Cannot load library \"wtsapi32.dll\" or linked libraries";

class SessionUtilities : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ResetSessionLookupForTests();
  }
  void TearDown() override {
    modules::ClearExportOverrides();
    win::SetWindowMessageHandler({});
    MachineTest::TearDown();
  }
};

// A standard user works in session 1 on Vista, apart from the services' session 0; on XP the
// console user shares session 0 with the services.
TEST_F(SessionUtilities, StandardUserHasSessionOneAgainstTheServicesZeroOnVista) {
  if (zelvo::test::ChildRole() == "standard-user") {
    ASSERT_EQ(setresgid(65534, 65534, 65534), 0);
    ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
    EXPECT_EQ(GetCurrentSessionId(), std::string(std::getenv("EXPECT_SESSION")) == "1" ? 1u : 0u);
    win::DWORD session = kSentinel;
    EXPECT_TRUE(ProcessIdToSessionId(1, &session));
    EXPECT_EQ(session, 0u) << "services run in session 0";
    return;
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a standard-user child";
  EXPECT_EQ(GetCurrentSessionId(), 0u) << "LocalSystem runs among the services";
  EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "standard-user", {{"EXPECT_SESSION", "1"}}),
            0);
  win::machine::SetWindowsVersion(win::machine::WindowsVersion::XP, 3, false);
  EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "standard-user", {{"EXPECT_SESSION", "0"}}),
            0);
}

TEST_F(SessionUtilities, WithoutTheSystemEntrySessionIsZeroAndTheCallNotImplemented) {
  modules::SetExportOverride("kernel32.dll", "ProcessIdToSessionId", nullptr);
  win::SetLastError(kSentinel);
  EXPECT_EQ(GetCurrentSessionId(), 0u);
  EXPECT_EQ(win::GetLastError(), win::ERROR_CALL_NOT_IMPLEMENTED);
  // The lookup is made once: the entry coming back later is not seen.
  modules::ClearExportOverrides();
  win::DWORD session = kSentinel;
  EXPECT_FALSE(ProcessIdToSessionId(static_cast<win::DWORD>(getpid()), &session));
  EXPECT_EQ(win::GetLastError(), win::ERROR_CALL_NOT_IMPLEMENTED);
  ResetSessionLookupForTests();
  EXPECT_TRUE(ProcessIdToSessionId(static_cast<win::DWORD>(getpid()), &session));
  EXPECT_EQ(session, 0u);
}

TEST_F(SessionUtilities, TheShieldMessageReachesTheButton) {
  std::vector<LPARAM> shown;
  auto* button = reinterpret_cast<win::HWND>(0x1000);
  win::SetWindowMessageHandler([&](win::HWND w, win::UINT msg, win::WPARAM wp, win::LPARAM lp)
                                   -> std::optional<win::LRESULT> {
    if (w != button) return std::nullopt;
    EXPECT_EQ(msg, BCM_SETSHIELD);
    EXPECT_EQ(wp, 0u);
    shown.push_back(lp);
    return 1;
  });
  EXPECT_EQ(Button_SetElevationRequiredState(0x1000, true), 1);
  EXPECT_EQ(Button_SetElevationRequiredState(0x1000, false), 1);
  EXPECT_EQ(shown, (std::vector<LPARAM>{1, 0}));
  // A handle that names no window.
  win::SetLastError(kSentinel);
  EXPECT_EQ(Button_SetElevationRequiredState(0x2000, true), 0);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_WINDOW_HANDLE);
  // A system without the entry says so.
  modules::SetExportOverride("user32.dll", "SendMessageA", nullptr);
  win::SetLastError(kSentinel);
  EXPECT_EQ(Button_SetElevationRequiredState(0x1000, true), 0);
  EXPECT_EQ(win::GetLastError(), win::ERROR_CALL_NOT_IMPLEMENTED);
  EXPECT_EQ(shown.size(), 2u);
  EXPECT_EQ(GetWindowsUserName(), "SYSTEM");
}

class WtsApiUnit : public SessionUtilities {};

TEST_F(WtsApiUnit, BoundWrappersCallTheMachineAndMissingOnesRaise) {
  PackageScope package;
  win::WTS_SESSION_INFO* sessions = nullptr;
  win::DWORD count = 0;
  ASSERT_TRUE(WTSEnumerateSessionsW(win::WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count));
  ASSERT_GE(count, 2u);
  EXPECT_EQ(sessions[0].pWinStationName, "Services");
  winlayer::WTSFreeMemory(sessions);
  win::DWORD session = kSentinel;
  EXPECT_TRUE(wtsapi::ProcessIdToSessionId(static_cast<win::DWORD>(getpid()), &session));
  EXPECT_EQ(session, 0u);
  // The machine does not wait for session events.
  win::DWORD flags = 0;
  ENTException e = Raised([&] { WTSWaitSystemEvent(win::WTS_CURRENT_SERVER_HANDLE, 1, &flags); });
  EXPECT_STREQ(e.what(), kMissing);
  EXPECT_EQ(e.ErrorCode, 0u);
}

TEST_F(WtsApiUnit, ASystemWithoutTerminalServicesRaisesOnUseOnly) {
  test::SetNtVersion("4.0");
  modules::SetExportOverride("kernel32.dll", "ProcessIdToSessionId", nullptr);
  PackageScope package;  // binding finds nothing, and says nothing yet
  win::DWORD count = 0, session = 0;
  win::WTS_SESSION_INFO* sessions = nullptr;
  EXPECT_STREQ(Raised([&] { WTSEnumerateSessionsW(nullptr, 0, 1, &sessions, &count); }).what(), kMissing);
  EXPECT_STREQ(Raised([&] { wtsapi::ProcessIdToSessionId(1, &session); }).what(), kMissing);
}

// --- An account's terminal-server settings ------------------------------------------------

struct CallLog {
  static inline std::vector<win::DWORD> queries;
  static inline std::vector<std::pair<win::DWORD, std::string>> writes;  // class, bytes
  static inline bool failWrites = false;
  static bool Query(std::string_view server, std::string_view user, win::WTS_CONFIG_CLASS c, char** buffer,
                    win::DWORD* bytes) {
    queries.push_back(c);
    return win::WTSQueryUserConfig(server, user, c, buffer, bytes);
  }
  static bool Set(std::string_view server, std::string_view user, win::WTS_CONFIG_CLASS c, const char* data,
                  win::DWORD size) {
    writes.emplace_back(c, std::string(data, size));
    if (failWrites) {
      win::SetLastError(win::ERROR_ACCESS_DENIED);
      return false;
    }
    return win::WTSSetUserConfig(server, user, c, data, size);
  }
};

class TerminalInfo : public SessionUtilities {
 protected:
  void SetUp() override {
    SessionUtilities::SetUp();
    CallLog::queries.clear();
    CallLog::writes.clear();
    CallLog::failWrites = false;
    modules::SetExportOverride("wtsapi32.dll", "WTSQueryUserConfigW",
                               modules::ToProc(static_cast<wtsapi::PWTSQueryUserConfig>(&CallLog::Query)));
    modules::SetExportOverride("wtsapi32.dll", "WTSSetUserConfigW",
                               modules::ToProc(static_cast<wtsapi::PWTSSetUserConfig>(&CallLog::Set)));
    package_ = std::make_unique<PackageScope>();
  }
  void TearDown() override {
    package_.reset();
    SessionUtilities::TearDown();
  }
  std::unique_ptr<PackageScope> package_;
  TNTPersistent owner_;
  std::string user_ = "Administrator";
  TNTUserTerminalInfo info_{&owner_, [this] { return user_; }};
};

TEST_F(TerminalInfo, EachPropertyIsReadOnceWithItsOwnClass) {
  struct Row {
    const char* name;
    std::function<void(TNTUserTerminalInfo&)> read;
    win::DWORD cls;
  };
  const Row rows[] = {
      {"InitialProgram", [](auto& i) { i.InitialProgram(); }, 0},
      {"WorkingDirectory", [](auto& i) { i.WorkingDirectory(); }, 1},
      {"InheritInitialProgram", [](auto& i) { i.InheritInitialProgram(); }, 2},
      {"AllowLogon", [](auto& i) { i.AllowLogon(); }, 3},
      {"TimeLimitConnect", [](auto& i) { i.TimeLimitConnect(); }, 4},
      {"TimeLimitDisconnect", [](auto& i) { i.TimeLimitDisconnect(); }, 5},
      {"TimeLimitIdle", [](auto& i) { i.TimeLimitIdle(); }, 6},
      {"PreserveDriveMapping", [](auto& i) { i.PreserveDriveMapping(); }, 7},
      {"PreservePrinterMapping", [](auto& i) { i.PreservePrinterMapping(); }, 8},
      {"IsDefaultPrinter", [](auto& i) { i.IsDefaultPrinter(); }, 9},
      {"TimeLimitAction", [](auto& i) { i.TimeLimitAction(); }, 10},
      {"ReconnectMode", [](auto& i) { i.ReconnectMode(); }, 11},
      {"CallBackMode", [](auto& i) { i.CallBackMode(); }, 12},
      {"CallBackPhone", [](auto& i) { i.CallBackPhone(); }, 13},
      {"ShadowMode", [](auto& i) { i.ShadowMode(); }, 14},
      {"ProfilePath", [](auto& i) { i.ProfilePath(); }, 15},
      {"HomeDir", [](auto& i) { i.HomeDir(); }, 16},
      {"HomeDirDrive", [](auto& i) { i.HomeDirDrive(); }, 17},
  };
  for (const Row& row : rows) {
    CallLog::queries.clear();
    row.read(info_);
    row.read(info_);
    EXPECT_EQ(CallLog::queries, (std::vector<win::DWORD>{row.cls})) << row.name;
  }
  EXPECT_TRUE(info_.AllowLogon()) << "Windows allows a logon until told otherwise";
  info_.Refresh();
  CallLog::queries.clear();
  info_.AllowLogon();
  info_.AllowLogon();
  EXPECT_EQ(CallLog::queries.size(), 1u) << "read again once after Refresh";
}

TEST_F(TerminalInfo, WritesGoAtOnceEvenUnchangedAndKeepTheOldValueWhenRefused) {
  info_.SetTimeLimitIdle(600000);
  info_.SetTimeLimitIdle(600000);
  ASSERT_EQ(CallLog::writes.size(), 2u);
  EXPECT_EQ(CallLog::writes[0].first, 6u);
  EXPECT_EQ(CallLog::writes[0].second.size(), 4u);
  EXPECT_TRUE(CallLog::queries.empty());
  // The setter does not mark the value read: the getter still asks the system.
  EXPECT_EQ(info_.TimeLimitIdle(), 600000u);
  EXPECT_EQ(CallLog::queries.size(), 1u);
  info_.SetCallBackPhone("");
  EXPECT_EQ(CallLog::writes.back().second, std::string(1, '\0')) << "the terminating zero alone";
  info_.SetAllowLogon(false);
  EXPECT_EQ(CallLog::writes.back().second, std::string("\0\0\0\0", 4));
  EXPECT_FALSE(info_.AllowLogon());

  CallLog::failWrites = true;
  ENTException e = Raised([&] { info_.SetTimeLimitIdle(5); });
  EXPECT_EQ(e.ErrorCode, win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(info_.TimeLimitIdle(), 600000u);
}

TEST_F(TerminalInfo, BlankUserReadsNothingAndAFailedReadRaisesOnlyAtRunTime) {
  user_ = "  ";
  EXPECT_EQ(info_.HomeDir(), "");
  EXPECT_EQ(info_.TimeLimitIdle(), 0u);
  EXPECT_FALSE(info_.AllowLogon());
  EXPECT_TRUE(CallLog::queries.empty());

  user_ = "nosuchuser";
  EXPECT_EQ(Raised([&] { info_.HomeDir(); }).ErrorCode, win::NERR_UserNotFound);
  owner_.SetDesigning(true);
  EXPECT_EQ(info_.ProfilePath(), "");
  EXPECT_EQ(info_.ProfilePath(), "");
  EXPECT_EQ(CallLog::queries.size(), 2u) << "a failed read at design time is not repeated";
}

}  // namespace
}  // namespace winlayer
