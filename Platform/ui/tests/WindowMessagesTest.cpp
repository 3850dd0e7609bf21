// Window messages between the processes of one machine: created windows, their numbers, sends
// with and without a time-out, posts, broadcasts, the foreground request, and the account line.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <filesystem>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "Platform/core/WinError.h"
#include "Platform/ui/WindowEndpoints.h"
#include "Platform/ui/WindowMessages.h"
#include "tools/testsupport/LockHolder.h"
#include "tools/testsupport/TestSupport.h"

using namespace win;

namespace {

constexpr UINT kAsk = 0x8001;   // the child asks; the answer is wParam + lParam
constexpr UINT kNote = 0x8002;  // a posted note

struct Received {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

class CrossProcessWindowsTest : public zelvo::test::MachineTest {
 protected:
  // A window of this thread that records what it gets and answers kAsk.
  HWND MakeWindow() {
    HWND w = CreateWindowHandle(
        [this](HWND, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
          received.push_back({m, wp, lp});
          if (onMessage) onMessage(m, wp, lp);
          return m == kAsk ? LRESULT(wp) + lp : m == kNote + 1 ? 1 : 0;
        },
        [this] { ++raised; });
    EXPECT_NE(w, nullptr) << GetLastError();
    return w;
  }
  void TearDown() override {
    for (HWND w : made) DestroyWindow(w);
    MachineTest::TearDown();
  }
  // Runs the child and serves this thread's windows until it ends; gives its exit code.
  int RunChildServing(const std::string& role, const std::map<std::string, std::string>& env) {
    auto child = std::async(std::launch::async, [&] {
      return zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), role, env);
    });
    while (child.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) ServeWindowMessages(20);
    ServeWindowMessages(0);
    return child.get();
  }

  std::vector<Received> received;
  std::function<void(UINT, WPARAM, LPARAM)> onMessage;
  int raised = 0;
  std::vector<HWND> made;
};

HWND HandleFromEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? reinterpret_cast<HWND>(std::uintptr_t(std::strtoull(v, nullptr, 10))) : nullptr;
}
std::string HandleText(HWND w) { return std::to_string(reinterpret_cast<std::uintptr_t>(w)); }

}  // namespace

TEST_F(CrossProcessWindowsTest, AWindowOfThisProcessAnswersOnItsOwnThread) {
  HWND w = MakeWindow();
  made.push_back(w);
  EXPECT_TRUE(IsWindow(w));
  DWORD pid = 0;
  EXPECT_EQ(GetWindowThreadProcessId(w, &pid), DWORD(gettid()));
  EXPECT_EQ(pid, DWORD(getpid()));
  EXPECT_LE(reinterpret_cast<std::uintptr_t>(w), 0xFFFFFFFFu) << "a handle fits 32 bits";

  // From its own thread a send calls the procedure at once.
  DWORD_PTR result = 0;
  EXPECT_NE(SendMessageTimeout(w, kAsk, 40, 2, SMTO_BLOCK, 1000, &result), 0);
  EXPECT_EQ(result, 42u);
  EXPECT_EQ(SendMessage(w, kAsk, 1, 1), 2);

  // From another thread it waits for this thread to serve it.
  auto other = std::async(std::launch::async, [&] {
    DWORD_PTR r = 0;
    return SendMessageTimeout(w, kAsk, 5, 6, SMTO_BLOCK | SMTO_ABORTIFHUNG, 5000, &r) ? r : DWORD_PTR(0);
  });
  while (other.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) ServeWindowMessages(20);
  EXPECT_EQ(other.get(), 11u);

  // A posted message waits until this thread serves.
  received.clear();
  EXPECT_TRUE(PostMessage(w, kNote, 7, 8));
  EXPECT_TRUE(received.empty());
  EXPECT_EQ(ServeWindowMessages(1000), 1u);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].wParam, 7u);
  EXPECT_EQ(received[0].lParam, 8);
}

TEST_F(CrossProcessWindowsTest, ASendNobodyServesTimesOut) {
  HWND w = MakeWindow();
  made.push_back(w);
  auto other = std::async(std::launch::async, [&] {
    DWORD_PTR r = 0;
    SetLastError(0);
    LRESULT ok = SendMessageTimeout(w, kAsk, 1, 1, SMTO_ABORTIFHUNG, 50, &r);
    return std::make_pair(ok, GetLastError());
  });
  auto [ok, error] = other.get();  // this thread never serves
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(error, ERROR_TIMEOUT);
}

TEST_F(CrossProcessWindowsTest, ADestroyedWindowOrAHandleOfNoWindowTakesNothing) {
  HWND w = MakeWindow();
  ASSERT_TRUE(DestroyWindow(w));
  HWND const none = windows::MakeWindowHandle(0x3FFFF0, 1);
  for (HWND h : {w, none}) {
    EXPECT_FALSE(IsWindow(h));
    SetLastError(0);
    EXPECT_EQ(GetWindowThreadProcessId(h, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(PostMessage(h, kNote, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    DWORD_PTR r = 0;
    EXPECT_EQ(SendMessageTimeout(h, kAsk, 0, 0, SMTO_BLOCK, 100, &r), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(SetForegroundWindow(h));
  }
  EXPECT_FALSE(DestroyWindow(w));
}

// The child (same account) registers the same names, sends, posts, broadcasts and asks for the
// foreground; then makes a window of its own, which dies with it.
TEST_F(CrossProcessWindowsTest, AnotherProcessOfTheAccountReachesTheWindow) {
  if (zelvo::test::ChildRole() == "peer") {
    HWND parent = HandleFromEnv("PARENT_WINDOW");
    if (RegisterWindowMessage("VelocorUpdate") != UINT(std::stoul(std::getenv("UPDATE_NUMBER")))) std::_Exit(10);
    if (RegisterWindowMessage("velocorupdate") != RegisterWindowMessage("VELOCORUPDATE")) std::_Exit(11);
    if (!IsWindow(parent)) std::_Exit(12);
    DWORD pid = 0;
    if (GetWindowThreadProcessId(parent, &pid) != DWORD(getppid()) || pid != DWORD(getppid())) std::_Exit(13);
    DWORD_PTR r = 0;
    if (!SendMessageTimeout(parent, kAsk, 30, 12, SMTO_BLOCK | SMTO_ABORTIFHUNG, 5000, &r) || r != 42) std::_Exit(14);
    if (!PostMessage(parent, kNote, 1, 2)) std::_Exit(15);
    if (!PostMessage(HWND_BROADCAST, RegisterWindowMessage("VelocorUpdate"), 0, 1)) std::_Exit(16);
    if (!SetForegroundWindow(parent)) std::_Exit(17);
    // Its own window: the parent checks it while this send waits.
    HWND mine = CreateWindowHandle([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
    if (!mine) std::_Exit(18);
    if (!SendMessageTimeout(parent, kNote + 1, WPARAM(reinterpret_cast<std::uintptr_t>(mine)), 0, SMTO_NORMAL, 5000,
                            &r) ||
        r != 1)
      std::_Exit(19);
    std::_Exit(0);
  }
  UINT const update = RegisterWindowMessage("VelocorUpdate");
  ASSERT_GE(update, 0xC000u);
  EXPECT_NE(RegisterWindowMessage("ZelvoCounts"), update);
  HWND w = MakeWindow();
  made.push_back(w);
  HWND childWindow = nullptr;
  bool childWindowLive = false;
  DWORD childPid = 0;
  onMessage = [&](UINT m, WPARAM wp, LPARAM) {
    if (m != kNote + 1) return;
    childWindow = reinterpret_cast<HWND>(wp);
    childWindowLive = IsWindow(childWindow);
    GetWindowThreadProcessId(childWindow, &childPid);
  };
  ASSERT_EQ(RunChildServing("peer", {{"PARENT_WINDOW", HandleText(w)}, {"UPDATE_NUMBER", std::to_string(update)}}),
            0);
  std::vector<UINT> got;
  for (auto const& r : received) got.push_back(r.message);
  EXPECT_EQ(got, (std::vector<UINT>{kAsk, kNote, update, kNote + 1}));
  EXPECT_EQ(received[2].lParam, 1);
  EXPECT_EQ(raised, 1);
  EXPECT_TRUE(childWindowLive);
  EXPECT_NE(childPid, 0u);
  EXPECT_NE(childPid, DWORD(getpid()));
  // The child has ended: its handle is gone with it.
  EXPECT_FALSE(IsWindow(childWindow));
  EXPECT_FALSE(PostMessage(childWindow, kNote, 0, 0));
}

// A standard account's messages to root's window are dropped, and its sends learn so.
TEST_F(CrossProcessWindowsTest, AnotherAccountsMessagesAreDropped) {
  if (zelvo::test::ChildRole() == "standard") {
    zelvo::test::DropToStandardUser();
    HWND parent = HandleFromEnv("PARENT_WINDOW");
    if (!IsWindow(parent)) std::_Exit(10);
    DWORD_PTR r = 0;
    SetLastError(0);
    if (SendMessageTimeout(parent, kAsk, 1, 1, SMTO_BLOCK, 5000, &r) != 0) std::_Exit(11);
    if (GetLastError() != ERROR_ACCESS_DENIED) std::_Exit(12);
    PostMessage(parent, kNote, 0, 0);
    PostMessage(HWND_BROADCAST, kNote, 0, 0);
    SetForegroundWindow(parent);
    // The last word: a send that must be refused too, after everything above was taken.
    if (SendMessageTimeout(parent, kAsk, 2, 2, SMTO_BLOCK, 5000, &r) != 0) std::_Exit(13);
    std::_Exit(0);
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a standard account";
  HWND w = MakeWindow();
  made.push_back(w);
  EXPECT_EQ(RunChildServing("standard", {{"PARENT_WINDOW", HandleText(w)}}), 0);
  EXPECT_TRUE(received.empty());
  EXPECT_EQ(raised, 0);
}

// Class names and titles: FindWindow finds a window by either, in any letter case, from another
// process and another account, and not once the window is gone.
TEST_F(CrossProcessWindowsTest, FindWindowFindsWindowsOfOtherProcessesByClassAndTitle) {
  if (zelvo::test::ChildRole() == "finder") {
    if (geteuid() == 0 && std::getenv("AS_STANDARD")) zelvo::test::DropToStandardUser();
    HWND parent = HandleFromEnv("PARENT_WINDOW");
    if (FindWindow("Zelvo Ramzeno Window", std::nullopt) != parent) std::_Exit(10);
    if (FindWindow(std::nullopt, "zelvo ramzeno") != parent) std::_Exit(11);
    if (FindWindow("ZELVO RAMZENO WINDOW", "Zelvo Ramzeno") != parent) std::_Exit(12);
    if (FindWindow("Zelvo Ramzeno Window", "Another title") != nullptr) std::_Exit(13);
    if (FindWindow("No such class", std::nullopt) != nullptr) std::_Exit(14);
    std::string text;
    if (GetWindowText(parent, text) != 13 || text != "Zelvo Ramzeno") std::_Exit(15);
    if (GetClassName(parent, text) != 20 || text != "Zelvo Ramzeno Window") std::_Exit(16);
    std::_Exit(0);
  }
  HWND w = CreateWindowHandle([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; }, {}, "Zelvo Ramzeno Window",
                              "Zelvo Ramzeno");
  ASSERT_NE(w, nullptr) << GetLastError();
  made.push_back(w);
  HWND unnamed = MakeWindow();
  made.push_back(unnamed);
  EXPECT_EQ(RunChildServing("finder", {{"PARENT_WINDOW", HandleText(w)}}), 0);
  if (geteuid() == 0)
    EXPECT_EQ(RunChildServing("finder", {{"PARENT_WINDOW", HandleText(w)}, {"AS_STANDARD", "1"}}), 0);

  std::string text = "left over";
  EXPECT_EQ(GetWindowText(unnamed, text), 0);
  EXPECT_EQ(text, "");
  SetLastError(0);
  EXPECT_EQ(CreateWindowHandle({}, {}, std::string(1025, 'c')), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(DestroyWindow(w));
  made.erase(made.begin());
  EXPECT_EQ(FindWindow("Zelvo Ramzeno Window", std::nullopt), nullptr);
  SetLastError(0);
  EXPECT_EQ(GetClassName(w, text), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

// A standard account holding many silent connections to root's window is told "busy" beyond its
// few, while a second standard account is still answered (refused, as every other account is).
TEST_F(CrossProcessWindowsTest, AnotherAccountHoldsOnlyAFewConnectionsToAWindow) {
  constexpr unsigned kSecondUser = 2;
  auto send = [](HWND parent) {
    DWORD_PTR r = 0;
    SetLastError(0);
    return SendMessageTimeout(parent, kAsk, 1, 1, SMTO_BLOCK, 30000, &r) != 0 ? ERROR_SUCCESS : GetLastError();
  };
  if (zelvo::test::ChildRole() == "filler") {
    std::string const endpoint = std::getenv("PARENT_ENDPOINT");
    zelvo::test::DropToStandardUser();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    endpoint.copy(addr.sun_path, sizeof addr.sun_path - 1);
    std::vector<int> held;
    // Its idle ones may just have been closed for their time: it fills its share again and asks.
    for (int attempt = 0; attempt < 5; ++attempt) {
      for (int i = 0; i < 200; ++i) {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) held.push_back(fd);
        else if (fd >= 0) close(fd);
      }
      if (held.empty()) std::_Exit(10);
      if (send(HandleFromEnv("PARENT_WINDOW")) == ERROR_BUSY) zelvo::test::ReportAndStay(1);
    }
    std::_Exit(11);
  }
  if (zelvo::test::ChildRole() == "second") {
    zelvo::test::DropToHostUser(kSecondUser);
    std::_Exit(send(HandleFromEnv("PARENT_WINDOW")) == ERROR_ACCESS_DENIED ? 0 : 20);
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a standard account";
  HWND w = MakeWindow();
  made.push_back(w);
  std::string endpoint;
  for (const auto& e : std::filesystem::directory_iterator(MachinePath() / "run" / "windows"))
    if (e.path().filename().string().rfind("w.0." + std::to_string(getpid()) + ".", 0) == 0) endpoint = e.path();
  ASSERT_FALSE(endpoint.empty());
  zelvo::test::ScopedEnv window("PARENT_WINDOW", HandleText(w)), socketPath("PARENT_ENDPOINT", endpoint);
  // This thread's window is served on another thread while the children run.
  std::atomic<bool> stop{false};
  std::thread server([&] {
    while (!stop) ServeWindowMessages(20);
  });
  {
    zelvo::test::StayingChild filler("filler");
    EXPECT_EQ(filler.reported(), 1) << "the standard account was never told busy";
    EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "second"), 0);
    EXPECT_EQ(filler.Release(), 0);
  }
  stop = true;
  server.join();
  EXPECT_TRUE(received.empty());
}

TEST(WindowRequestTest, OnlyAWholeWellFormedRequestIsRead) {
  windows::Request const good{windows::RequestKind::Send, 3, 0xC001, 7, -1};
  std::vector<std::uint8_t> const bytes = windows::EncodeRequest(good);
  auto parsed = windows::ParseRequest(bytes.data(), bytes.size());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->index, 3u);
  EXPECT_EQ(parsed->lParam, -1);
  struct Row {
    const char* name;
    std::size_t at;  // byte changed (or size when `size` is set)
    std::uint8_t value;
    std::size_t size;
  } const rows[] = {
      {"short", 0, 0, 31},         {"long", 0, 0, 33},          {"empty", 0, 0, 0},
      {"magic", 0, 0x00, 32},      {"kind 0", 4, 0, 32},        {"kind 4", 4, 4, 32},
      {"window 0", 8, 0, 32},      {"window 1024", 9, 4, 32},
  };
  for (auto const& r : rows) {
    std::vector<std::uint8_t> b = bytes;
    b.resize(r.size);
    if (r.size == 32) b[r.at] = r.value;
    if (r.size == 32 && r.at == 9) b[8] = 0;
    EXPECT_FALSE(windows::ParseRequest(b.data(), b.size())) << r.name;
  }
}
