// Crash dumps beside the program (here: in a folder the test names).
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/process/CrashDump.h"
#include "tools/testsupport/TestSupport.h"

using namespace win;
using zelvo::test::ChildRole;
using zelvo::test::CurrentTestName;
using zelvo::test::RunSelfAsChild;
namespace fs = std::filesystem;

namespace {

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

SYSTEMTIME Utc(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(tm.tm_year + 1900);
  st.wMonth = static_cast<WORD>(tm.tm_mon + 1);
  st.wDay = static_cast<WORD>(tm.tm_mday);
  st.wHour = static_cast<WORD>(tm.tm_hour);
  st.wMinute = static_cast<WORD>(tm.tm_min);
  st.wSecond = static_cast<WORD>(tm.tm_sec);
  return st;
}

void CrashAs(const std::string& role) {
  InstallCrashDumpHandler(std::getenv("ZK_DUMP_DIR"));
  if (role == "segv") raise(SIGSEGV);
  // Thrown on a thread of its own: the test framework would catch it on the test's thread.
  if (role == "terminate") std::thread([] { throw std::runtime_error("nobody caught this"); }).join();
}

}  // namespace

TEST(CrashDumpTest, NameIsTheProgramAndTheUtcTime) {
  SYSTEMTIME st{};
  st.wYear = 2026, st.wMonth = 3, st.wDay = 7, st.wHour = 9, st.wMinute = 5, st.wSecond = 1;
  EXPECT_EQ(CrashDumpFileName("svc.exe", st), "svc_20260307-090501.dmp");
  EXPECT_EQ(CrashDumpFileName("ZelvoDefragService", st), "ZelvoDefragService_20260307-090501.dmp");
  EXPECT_EQ(CrashDumpFileName(R"(C:\x.y\prog.exe)", st), "prog_20260307-090501.dmp");
}

TEST(CrashDumpTest, ACrashLeavesADumpWithItsNameAndTime) {
  if (!ChildRole().empty()) return CrashAs(ChildRole());
  zelvo::test::TempDir dir;
  std::string program = fs::read_symlink("/proc/self/exe").filename().string();
  struct Case {
    const char* role;
    int exit;
    const char* mark;
  } const cases[] = {
      {"segv", 128 + SIGSEGV, "Signal: 11 (SIGSEGV)"},
      {"terminate", 128 + SIGABRT, "Exception: nobody caught this"},
  };
  for (auto const& c : cases) {
    fs::path folder = dir.path() / c.role;
    fs::create_directories(folder);
    // Earlier dumps with the names this crash could take stay as they are.
    std::time_t before = std::time(nullptr);
    for (std::time_t t = before; t < before + 5; ++t) std::ofstream(folder / CrashDumpFileName(program, Utc(t))) << "earlier";
    EXPECT_EQ(RunSelfAsChild(CurrentTestName(), c.role, {{"ZK_DUMP_DIR", folder.string()}}), c.exit) << c.role;
    std::time_t after = std::time(nullptr);

    int dumps = 0;
    for (auto const& entry : fs::directory_iterator(folder)) {
      std::string name = entry.path().filename().string();
      std::string text = Read(entry.path());
      if (text == "earlier") continue;
      ++dumps;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(name, m, std::regex(program + R"(_(\d{8}-\d{6})_2\.dmp)"))) << name;
      bool inTime = false;
      for (std::time_t t = before; t <= after; ++t) inTime |= CrashDumpFileName(program, Utc(t)) == program + "_" + m[1].str() + ".dmp";
      EXPECT_TRUE(inTime) << name;
      struct stat st {};
      stat(entry.path().c_str(), &st);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
      EXPECT_NE(text.find(c.mark), std::string::npos) << text;
      EXPECT_NE(text.find("Backtrace:"), std::string::npos);
      EXPECT_NE(text.find("Threads:"), std::string::npos);
    }
    EXPECT_EQ(dumps, 1) << c.role;
  }
}
