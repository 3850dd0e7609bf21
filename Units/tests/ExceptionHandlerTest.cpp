// The exception policy, each case in a child process with its own application object: an
// exception thrown in an event handler is swallowed and logged, or ends the process with SIGTRAP
// (after an assertion's message); an access violation ends it with SIGSEGV under either setting.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <QTimer>

#include <gtest/gtest.h>

#include "Components/winlayer/SysAssert.h"
#include "Outside/Corekit/CorekitTypes.h"
#include "Platform/registry/Registry.h"
#include "Platform/ui/MessageBox.h"
#include "Units/ZVExceptionHandler.h"
#include "tools/testsupport/TestSupport.h"

namespace {

enum class Setting { Missing, Dword0, Dword1, String1 };

void Store(Setting s) {
  win::HKEY key = nullptr;
  ASSERT_EQ(win::RegCreateKeyEx(win::HKEY_LOCAL_MACHINE, "Software\\Zelvo", 0, win::KEY_ALL_ACCESS, &key, nullptr), 0);
  win::RegDeleteValue(key, "ExceptionHandling");
  win::BYTE dword[4] = {s == Setting::Dword1 ? win::BYTE(1) : win::BYTE(0), 0, 0, 0};
  win::BYTE const text[] = {'1', 0, 0, 0};  // "1" as REG_SZ (UTF-16 with its 0)
  if (s == Setting::Dword0 || s == Setting::Dword1) {
    ASSERT_EQ(win::RegSetValueEx(key, "ExceptionHandling", win::REG_DWORD, dword, 4), 0);
  }
  if (s == Setting::String1) {
    ASSERT_EQ(win::RegSetValueEx(key, "ExceptionHandling", win::REG_SZ, text, 4), 0);
  }
  win::RegCloseKey(key);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The child: an application whose first event handler throws `what`; a later one ends the loop
// with 0, so the child ends 0 only when the program went on. Notes and boxes go to NOTES_FILE.
[[noreturn]] void RunChild(const std::string& what) {
  std::string const notes = std::getenv("NOTES_FILE");
  Corekit::SetLogSink([notes](const std::string& line) { std::ofstream(notes, std::ios::app) << "log: " << line << "\n"; });
  win::SetMessageBoxHandler([notes](win::HWND, const std::string& text, const std::string&, win::UINT) {
    std::ofstream(notes, std::ios::app) << "box: " << text << "\n";
    return win::IDOK;
  });
  int argc = 1;
  char name[] = "policy-child";
  char* argv[] = {name, nullptr};
  Units::TZVApplication app(argc, argv);
  QTimer::singleShot(0, [what] {
    if (what == "convert") throw std::invalid_argument("'x1' is not a valid integer value");
    if (what == "assert") winlayer::Assert(false, "uMain.pas", 77);
    if (what == "violation") *reinterpret_cast<volatile int*>(std::uintptr_t(16)) = 1;
  });
  QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
  std::_Exit(app.exec());
}

struct Row {
  const char* name;
  Setting setting;
  const char* thrown;
  int exit;
  const char* note;  // in the notes file
};

class ExceptionHandlerTest : public zelvo::test::MachineTest {
 protected:
  void RunRows(std::initializer_list<Row> rows) {
    zelvo::test::TempDir dir;
    // The host's default action decides a segmentation fault, not the sanitizer's reporter.
    const auto withoutSegvHandler = [](const char* variable) {
      std::string options = std::getenv(variable) ? std::getenv(variable) : "";
      return options + (options.empty() ? "" : ":") + "handle_segv=0";
    };
    const std::string asan = withoutSegvHandler("ASAN_OPTIONS"), tsan = withoutSegvHandler("TSAN_OPTIONS");
    int n = 0;
    for (auto const& r : rows) {
      ASSERT_NO_FATAL_FAILURE(Store(r.setting));
      std::string const notes = (dir.path() / ("notes" + std::to_string(n++))).string();
      int const code = zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), r.thrown,
                                                   {{"NOTES_FILE", notes}, {"ASAN_OPTIONS", asan}, {"TSAN_OPTIONS", tsan}});
      EXPECT_EQ(code, r.exit) << r.name;
      std::string const written = ReadFile(notes);
      if (*r.note) {
        EXPECT_NE(written.find(r.note), std::string::npos) << r.name << ": " << written;
      }
      if (r.exit != 0) {
        EXPECT_EQ(written.find("log:"), std::string::npos) << r.name << ": nothing swallowed";
      }
    }
  }
};

TEST_F(ExceptionHandlerTest, WithoutTheDwordTheProgramGoesOnAndLogs) {
  if (std::string role = zelvo::test::ChildRole(); !role.empty()) RunChild(role);
  RunRows({
      {"missing", Setting::Missing, "convert", 0,
       "log: exception swallowed in the event loop: std::invalid_argument: 'x1' is not a valid integer value"},
      {"REG_SZ 1 counts as missing", Setting::String1, "convert", 0, "log: exception swallowed"},
      {"DWORD 0, an assertion", Setting::Dword0, "assert", 0, "log: exception swallowed"},
  });
}

TEST_F(ExceptionHandlerTest, DwordOneEndsWithTheBreakpoint) {
  if (std::string role = zelvo::test::ChildRole(); !role.empty()) RunChild(role);
  RunRows({
      {"any exception", Setting::Dword1, "convert", 128 + SIGTRAP, ""},
      {"an assertion is shown first", Setting::Dword1, "assert", 128 + SIGTRAP,
       "box: Assertion fehlges (uMain.pas, line 77)."},
  });
}

TEST_F(ExceptionHandlerTest, AnAccessViolationEndsWithSigsegvEitherWay) {
  if (std::string role = zelvo::test::ChildRole(); !role.empty()) RunChild(role);
  RunRows({
      {"missing", Setting::Missing, "violation", 128 + SIGSEGV, ""},
      {"DWORD 1", Setting::Dword1, "violation", 128 + SIGSEGV, ""},
  });
}

}  // namespace
