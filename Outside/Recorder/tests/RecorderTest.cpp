// The Recorder under MsiExec.exe and the machine's record of outside calls across accounts.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/core/WinError.h"
#include "Platform/kernel/Synch.h"
#include "Platform/process/Process.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/OutsideCalls.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Outside/Recorder/Uninstaller.h"
#include "tools/testsupport/TestSupport.h"

using namespace win;
using machine::OutsideCall;
namespace fs = std::filesystem;

namespace {

constexpr const char* kMsiExec = "C:\\Windows\\System32\\MsiExec.exe";

// Waits for a started program and gives its exit code as the parent reads it.
DWORD ExitCodeOf(HANDLE process) {
  if (!process) return 0xFFFFFFFFu;
  EXPECT_EQ(WaitForSingleObject(process, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0xFFFFFFFFu;
  EXPECT_TRUE(GetExitCodeProcess(process, &code));
  CloseHandle(process);
  return code;
}

// Runs MsiExec.exe with `parameters` and returns its exit code.
DWORD RunMsiExec(const std::string& parameters, const std::string& verb = "open", int show = SW_SHOWNORMAL) {
  SHELLEXECUTEINFO info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = verb;
  info.lpFile = kMsiExec;
  info.lpParameters = parameters;
  // In the machine's own C:, not the test's folder, which a standard account may not enter.
  info.lpDirectory = "C:\\";
  info.nShow = show;
  EXPECT_TRUE(ShellExecuteEx(&info)) << GetLastError();
  return ExitCodeOf(info.hProcess);
}

std::string FileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void DropToStandardUser() {
  ASSERT_EQ(setresgid(65534, 65534, 65534), 0);
  ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
}

}  // namespace

class RecorderTest : public zelvo::test::MachineTest {};

TEST_F(RecorderTest, AShellCallIsOneRowWhateverItsArgumentsHold) {
  fs::path outside = machine::OutsideFolder();
  struct stat st {};
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((outside / "incoming").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01733u);
  ASSERT_EQ(::stat((outside / "calls.tsv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // An argument that tries to end the row and start a forged one.
  std::string forged = "\"/I{X}\tforged\t1\tS-1-5-18\t2000-01-01T00:00:00Z\nnext\\row\"";
  EXPECT_EQ(RunMsiExec(forged, "open", SW_HIDE), 0u);
  EXPECT_EQ(RunMsiExec("/x {A}", "runas"), 0u);
  auto calls = machine::ReadOutsideCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].commandLine, std::string(kMsiExec) + " " + forged);
  EXPECT_EQ(calls[0].verb, "open");
  EXPECT_EQ(calls[0].showCommand, SW_HIDE);
  EXPECT_EQ(calls[0].user, "S-1-5-18");
  EXPECT_EQ(calls[0].time.size(), 20u);
  EXPECT_EQ(calls[1].verb, "runas");
  EXPECT_EQ(calls[1].commandLine, std::string(kMsiExec) + " /x {A}");
  std::string text = FileText(outside / "calls.tsv");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;

  // Started without the shell: no verb, the default show command.
  PROCESS_INFORMATION pi;
  ASSERT_TRUE(CreateProcess("", std::string(kMsiExec) + " /fa {B}", nullptr, nullptr, false, 0, nullptr, "", nullptr, &pi));
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hProcess);
  calls = machine::ReadOutsideCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].verb, "");
  EXPECT_EQ(calls[2].showCommand, SW_SHOWDEFAULT);
}

TEST_F(RecorderTest, TheExitCodeIsTheMachinesSettingForTheName) {
  EXPECT_EQ(RunMsiExec("/i {C}"), 0u);
  ASSERT_EQ(machine::SetOutsideExitCode("MsiExec.exe", 1603), ERROR_SUCCESS);
  EXPECT_EQ(RunMsiExec("/i {C}"), 1603u);
  EXPECT_EQ(machine::ReadOutsideCalls().size(), 2u);
}

// Whether every folder above `program` lets other accounts through, so a standard account can
// start it (a build tree inside a private folder does not).
bool OthersCanReach(const fs::path& program) {
  for (fs::path p = program.parent_path();; p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
    if (p == p.root_path()) return true;
  }
}

TEST_F(RecorderTest, AStandardAccountAddsItsOwnRowAndTouchesNoOther) {
  fs::path outside = machine::OutsideFolder();
  if (zelvo::test::ChildRole() != "user") {
    if (!OthersCanReach(ZELVO_RECORDER_BUILT))
      GTEST_SKIP() << "the Recorder's build folder is closed to other accounts: " << ZELVO_RECORDER_BUILT;
    ASSERT_EQ(RunMsiExec("/i {ROOT}"), 0u);
    std::string before = FileText(outside / "calls.tsv");
    ASSERT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "user"), 0);
    EXPECT_EQ(FileText(outside / "calls.tsv"), before);  // the child wrote none of it
    auto calls = machine::ReadOutsideCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].user, "S-1-5-18");
    // Both of the child's rows carry the child's account, whatever their text claimed.
    EXPECT_EQ(calls[1].user, machine::UserSidForUid(65534));
    EXPECT_EQ(calls[2].user, machine::UserSidForUid(65534));
    EXPECT_EQ(calls[2].commandLine, "claims to be root");
    // root's next call folds the waiting rows into calls.tsv, in order, before its own.
    ASSERT_EQ(RunMsiExec("/i {AGAIN}"), 0u);
    EXPECT_EQ(fs::is_empty(outside / "incoming"), true);
    auto folded = machine::ReadOutsideCalls();
    ASSERT_EQ(folded.size(), 4u);
    EXPECT_EQ(folded[1].user, machine::UserSidForUid(65534));
    EXPECT_EQ(folded[2].commandLine, "claims to be root");
    EXPECT_EQ(folded[2].user, machine::UserSidForUid(65534));
    EXPECT_EQ(folded[3].user, "S-1-5-18");
    return;
  }
  DropToStandardUser();
  EXPECT_EQ(RunMsiExec("/i {USER}"), 0u);
  // The record itself and the owner's lock are closed to this account.
  errno = 0;
  EXPECT_LT(::open((outside / "calls.tsv").c_str(), O_WRONLY | O_APPEND), 0);
  EXPECT_EQ(errno, EACCES);
  EXPECT_LT(::open((outside / "calls.lock").c_str(), O_RDONLY), 0);
  EXPECT_LT(::open((outside / "incoming").c_str(), O_RDONLY | O_DIRECTORY), 0);  // cannot even list
  // A row written straight into incoming/ with another user's name.
  OutsideCall fake;
  fake.commandLine = "claims to be root";
  fake.user = "S-1-5-18";
  fake.time = "2000-01-01T00:00:00Z";
  std::ofstream(outside / "incoming" / "call.zz-forged") << machine::FormatOutsideCallRow(fake) << "\n";
}

TEST_F(RecorderTest, APlantedLinkInIncomingIsNeitherFollowedNorKept) {
  fs::path outside = machine::OutsideFolder();
  fs::path target = MachinePath() / "root-only.txt";
  if (zelvo::test::ChildRole() != "user") {
    std::ofstream(target) << "root's own\n";
    ::chmod(target.c_str(), 0644);
    ASSERT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "user"), 0);
    ASSERT_EQ(RunMsiExec("/i {D}"), 0u);
    EXPECT_EQ(FileText(target), "root's own\n");
    std::error_code ec;
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "incoming" / "call.link", ec)));
    auto calls = machine::ReadOutsideCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].commandLine, std::string(kMsiExec) + " /i {D}");
    return;
  }
  DropToStandardUser();
  ASSERT_EQ(::symlink(target.c_str(), (outside / "incoming" / "call.link").c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), (outside / "incoming" / "new.link").c_str()), 0);
}

// A standard user leaves 500 rows of 60 KB for the owner's file, each claiming a time of its
// own. An owner's call folds a bounded part of them, each with the time the kernel gave its file,
// and leaves the rest waiting, the user's still: the owner's file never grows by what one account
// piles up at once.
TEST_F(RecorderTest, AnotherAccountsRowsAreFoldedInBoundedPartsAtTheTimeTheyCame) {
  const fs::path outside = machine::OutsideFolder();
  if (zelvo::test::ChildRole() == "user") {
    DropToStandardUser();
    OutsideCall row;
    row.commandLine = std::string(60000, 'x');
    row.time = "2000-01-01T00:00:00Z";
    for (int i = 0; i < 500; ++i)
      std::ofstream(outside / "incoming" / ("call.piled-" + std::to_string(i))) << machine::FormatOutsideCallRow(row) << "\n";
    return;
  }
  ASSERT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "user"), 0);
  const auto before = fs::file_size(outside / "calls.tsv");
  ASSERT_EQ(RunMsiExec("/i {ROOT}"), 0u);
  EXPECT_LT(fs::file_size(outside / "calls.tsv") - before, std::uintmax_t{512} << 10);
  const auto calls = machine::ReadOutsideCalls();
  ASSERT_EQ(calls.size(), 501u) << "every row is still there, folded or waiting";
  std::size_t folded = 0;
  for (const auto& c : calls) {
    if (c.user != machine::UserSidForUid(65534)) continue;
    EXPECT_NE(c.time, "2000-01-01T00:00:00Z");
    ++folded;
  }
  EXPECT_EQ(folded, 500u);
  EXPECT_FALSE(fs::is_empty(outside / "incoming"));
}

TEST(OutsideCallRowTest, EscapedFieldsRoundTripAndBrokenRowsAreRefused) {
  OutsideCall c{"a\tb\nc\\d\re", "open", 5, "S-1-5-18", "2026-01-01T00:00:00Z"};
  std::string row = machine::FormatOutsideCallRow(c);
  EXPECT_EQ(row.find('\n'), std::string::npos);
  EXPECT_EQ(std::count(row.begin(), row.end(), '\t'), 4);
  OutsideCall back;
  ASSERT_TRUE(machine::ParseOutsideCallRow(row, &back));
  EXPECT_EQ(back.commandLine, c.commandLine);
  EXPECT_EQ(back.showCommand, 5);
  for (const char* bad : {"", "a\tb\tc\td", "a\tb\t1\td\te\tf", "a\\\tb\t1\td\te", "a\\x\tb\t1\td\te", "a\tb\t-1\td\te",
                          "a\tb\t99999999999\td\te"})
    EXPECT_FALSE(machine::ParseOutsideCallRow(bad, &back)) << bad;
}

namespace {

// Runs `commandLine` and returns its exit code as the parent reads it.
DWORD RunProgram(const std::string& commandLine) {
  PROCESS_INFORMATION pi;
  EXPECT_TRUE(CreateProcess("", commandLine, nullptr, nullptr, false, 0, nullptr, "C:\\", nullptr, &pi))
      << commandLine << ": " << GetLastError();
  return ExitCodeOf(pi.hProcess);
}

}  // namespace

// regsvr32.exe sits in System32 at the machine's bitness and, on a 64-bit machine, in SysWOW64
// at 32 bits; each registers the modules of its own bitness, records its call, and ends with
// Windows' codes, or with the code a test double was given, in full.
TEST_F(RecorderTest, Regsvr32RegistersModulesOfItsOwnBitness) {
  fs::path const drive = MachinePath() / "drive_c";
  ASSERT_TRUE(fs::exists(drive / "Windows" / "System32" / "regsvr32.exe"));
  ASSERT_TRUE(fs::exists(drive / "Windows" / "SysWOW64" / "regsvr32.exe"));
  fs::create_directories(drive / "Mods");
  for (const char* image : {"Reg32.dll", "Reg64.dll"}) {
    fs::copy_file(fs::path(ZELVO_TEST_REG_IMAGES) / image, drive / "Mods" / image);
    fs::copy_file(ZELVO_TEST_REG_MODULE, drive / "Mods" / (std::string(image) + ".so"));
  }
  fs::path const marks = MachinePath() / "marks";
  fs::create_directories(marks);
  zelvo::test::ScopedEnv markEnv("ZELVO_REG_MARKS", marks.string());
  std::string const native = "C:\\Windows\\System32\\regsvr32.exe";
  std::string const wow = "C:\\Windows\\SysWOW64\\regsvr32.exe";
  struct Row {
    const char* name;
    std::string program;
    std::string arguments;
    const char* result;  // the entry's HRESULT
    DWORD code;
    const char* mark;  // the bitness the entry ran at; empty: it did not run
  } const rows[] = {
      {"64-bit module, native regsvr32", native, "/s \"C:\\Mods\\Reg64.dll\"", "0", 0, "64"},
      {"32-bit module, SysWOW64's regsvr32", wow, "/s \"C:\\Mods\\Reg32.dll\"", "0", 0, "32"},
      {"32-bit module, native regsvr32", native, "/s \"C:\\Mods\\Reg32.dll\"", "0", 3, ""},
      {"missing module", native, "/s \"C:\\Mods\\None.dll\"", "0", 3, ""},
      {"no DllUnregisterServer", native, "/u /s \"C:\\Mods\\Reg64.dll\"", "0", 4, ""},
      {"the entry fails", native, "/s \"C:\\Mods\\Reg64.dll\"", "0x80070005", 5, "64"},
      {"no module named", native, "/s", "0", 1, ""},
  };
  for (const Row& row : rows) {
    fs::remove(marks / "registered");
    zelvo::test::ScopedEnv result("ZELVO_REG_RESULT", row.result);
    EXPECT_EQ(RunProgram(row.program + " " + row.arguments), row.code) << row.name;
    std::ifstream mark(marks / "registered");
    std::string bitness;
    mark >> bitness;
    EXPECT_EQ(bitness, row.mark) << row.name;
  }
  auto const calls = machine::ReadOutsideCalls();
  ASSERT_EQ(calls.size(), std::size(rows));
  EXPECT_EQ(calls[1].commandLine, wow + " /s \"C:\\Mods\\Reg32.dll\"");

  // A double with a chosen result: the parent reads it whole, a shell sees a failure.
  for (DWORD chosen : {DWORD(0x80070005), DWORD(256)}) {
    fs::remove(marks / "registered");
    ASSERT_EQ(machine::SetOutsideExitCode("regsvr32.exe", chosen), ERROR_SUCCESS);
    EXPECT_EQ(RunProgram(native + " /s \"C:\\Mods\\Reg64.dll\""), chosen);
    EXPECT_FALSE(fs::exists(marks / "registered")) << "a double registers nothing";
    std::string const status = zelvo::test::HostCommandOutput(
        "'" + (drive / "Windows" / "System32" / "regsvr32.exe").string() + "' /s x >/dev/null 2>&1; echo $?");
    EXPECT_NE(status, "0\n") << chosen;
  }
}

// A 32-bit machine has no SysWOW64 programs; they come back with the 64-bit machine.
TEST_F(RecorderTest, SysWow64ProgramsFollowTheMachinesBitness) {
  fs::path const wow = MachinePath() / "drive_c" / "Windows" / "SysWOW64" / "regsvr32.exe";
  ASSERT_EQ(machine::SetWindowsVersion(machine::WindowsVersion::XP, 3, false), ERROR_SUCCESS);
  EXPECT_FALSE(fs::exists(wow));
  EXPECT_TRUE(fs::exists(MachinePath() / "drive_c" / "Windows" / "System32" / "regsvr32.exe"));
  ASSERT_EQ(machine::SetWindowsVersion(machine::WindowsVersion::Vista, 2, true), ERROR_SUCCESS);
  EXPECT_TRUE(fs::exists(wow));
}

TEST(UninstallerTest, ProductCodesAndRemovableFolders) {
  using zelvo::recorder::IsRemovableProgramFolder;
  using zelvo::recorder::RemovalProductCode;
  const std::string code = "{6F1C2A40-3B7E-4C55-9A1E-2D4B8C7E9F01}";
  const struct {
    std::vector<std::string> arguments;
    std::string code;
  } codes[] = {
      {{"/X" + code}, code},          {{"/x", code}, code},      {{"-X" + code, "/qn"}, code},
      {{"/I" + code}, ""},            {{"/X" + code + "x"}, ""}, {{"/X{6F1C2A40}"}, ""},
      {{"/X" + code + " /qn"}, ""},   {{}, ""},
  };
  for (const auto& row : codes)
    EXPECT_EQ(RemovalProductCode(row.arguments), row.code) << ::testing::PrintToString(row.arguments);

  const std::vector<std::string> programs = {"C:\\Program Files", "C:\\Program Files (x86)"};
  const struct {
    const char* folder;
    bool removable;
  } folders[] = {
      {"C:\\Program Files\\Tessera Viewer", true},   {"c:\\program files (x86)\\Lumen Paint\\", true},
      {"C:\\Program Files", false},                   {"C:\\Program Files\\", false},
      {"C:\\Program Files (x86)", false},             {"C:\\Windows\\System32", false},
      {"C:\\Program Files\\..\\Windows", false},     {"C:\\Program Files\\.\\Tessera", false},
      {"Program Files\\Tessera Viewer", false},       {"\\\\server\\Program Files\\x", false},
      {"C:\\Program FilesX\\Tessera", false},       {"", false},
  };
  for (const auto& row : folders)
    EXPECT_EQ(IsRemovableProgramFolder(row.folder, programs), row.removable) << row.folder;
}

// Started as a product's uninstall command, the Recorder takes that product's entry and folder
// away and nothing of any other product; set to fail, it removes nothing.
TEST_F(RecorderTest, AnUninstallerRemovesItsOwnProductOnly) {
  const std::string uninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
  const fs::path tessera = MachinePath() / "drive_c" / "Program Files" / "Tessera Viewer";
  const fs::path quillpad = MachinePath() / "drive_c" / "Program Files (x86)" / "Quillpad Notes";
  auto run = [](const std::string& commandLine) {
    PROCESS_INFORMATION pi;
    EXPECT_TRUE(CreateProcess("", commandLine, nullptr, nullptr, false, 0, nullptr, "C:\\", nullptr, &pi)) << commandLine;
    return ExitCodeOf(pi.hProcess);
  };
  ASSERT_EQ(machine::SetOutsideExitCode("MsiExec.exe", 1603), ERROR_SUCCESS);
  EXPECT_EQ(run("MsiExec.exe /X{6F1C2A40-3B7E-4C55-9A1E-2D4B8C7E9F01}"), 1603u);
  EXPECT_TRUE(RegKeyExists(HKEY_LOCAL_MACHINE, uninstall + "{6F1C2A40-3B7E-4C55-9A1E-2D4B8C7E9F01}", KEY_WOW64_32KEY));
  EXPECT_TRUE(fs::exists(quillpad));

  EXPECT_EQ(run("\"C:\\Program Files\\Tessera Viewer\\uninstall.exe\""), 0u);
  EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, uninstall + "Tessera Viewer", KEY_WOW64_64KEY));
  EXPECT_FALSE(fs::exists(tessera));
  EXPECT_TRUE(RegKeyExists(HKEY_LOCAL_MACHINE, uninstall + "{6F1C2A40-3B7E-4C55-9A1E-2D4B8C7E9F01}", KEY_WOW64_32KEY));
  EXPECT_TRUE(RegKeyExists(HKEY_LOCAL_MACHINE, uninstall + "Lumen Paint", KEY_WOW64_32KEY));
  EXPECT_TRUE(fs::exists(quillpad));

  ASSERT_EQ(machine::SetOutsideExitCode("MsiExec.exe", 0), ERROR_SUCCESS);
  EXPECT_EQ(run("MsiExec.exe /X{6F1C2A40-3B7E-4C55-9A1E-2D4B8C7E9F01}"), 0u);
  EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, uninstall + "{6F1C2A40-3B7E-4C55-9A1E-2D4B8C7E9F01}", KEY_WOW64_32KEY));
  EXPECT_FALSE(fs::exists(quillpad));
  EXPECT_TRUE(RegKeyExists(HKEY_LOCAL_MACHINE, uninstall + "Lumen Paint", KEY_WOW64_32KEY));
}
