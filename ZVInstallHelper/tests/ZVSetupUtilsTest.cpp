// The install helper's module registration: which rows apply, the kinds of module files (checked
// against `file` and `objdump`), each attempt's status, regsvr32's result, the failure dialog and
// its answers, and a program folder that is empty.
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/com/Com.h"
#include "Platform/core/WinError.h"
#include "Platform/modules/MachineModules.h"
#include "Platform/process/Process.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/ui/MessageBox.h"
#include "Units/BRMUtils.h"
#include "ZVInstallHelper/ZVInstallHelper.h"
#include "ZVInstallHelper/ZVSetupUtils.h"
#include "ZVInstallHelper/tests/HelperTestSupport.h"
#include "tools/testsupport/ScriptedMessageBoxes.h"

namespace {

using namespace win;
using namespace helpertest;
using ZVSetupUtils::kModules;
using ZVSetupUtils::TImageKind;
using ZVSetupUtils::TModuleStatus;
namespace fs = std::filesystem;

std::string Path(const std::string& file) { return std::string(kFolder) + file; }

const ZVSetupUtils::TModuleEntry& Row(const std::string& file) {
  for (const auto& row : kModules)
    if (file == row.fileName) return row;
  throw std::runtime_error("no row " + file);
}

// Entries with a chosen result, given to a module in place of its own.
std::atomic<int> g_failuresLeft{0};
std::atomic<std::int32_t> g_result{0};
HRESULT FailingEntry() { return g_failuresLeft-- > 0 ? g_result.load() : S_OK; }
HRESULT FixedResult() { return g_result.load(); }
std::vector<std::string> g_unregistered;
template <int N>
HRESULT RecordUnregister() {
  g_unregistered.push_back(kModules[N].fileName);
  return S_OK;
}

void Override(const std::string& file, const char* entry, HRESULT (*proc)()) {
  modules::SetExportOverride(file, entry, modules::ToProc(proc));
}

std::vector<std::string> Applying() {
  std::vector<std::string> rows;
  for (const auto& row : kModules)
    if (ZVSetupUtils::ModuleApplies(row)) rows.push_back(row.fileName);
  return rows;
}

using SetupUtilsTest = HelperTest;
using XpSetupUtilsTest = XpHelperTest;

TEST_F(SetupUtilsTest, RowsApplyByBitnessAndWindowsVersion) {
  const std::vector<std::string> all32 = {"ZVDefrag.dll", "ZVCredUIx86.dll", "ZVThemex86.dll", "ZVShellExt32.dll",
                                          "ZVContextx86.dll", "ZVProgSt.dll"};
  struct Case {
    const char* name;
    machine::WindowsVersion version;
    bool machine64;
    bool program32;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"Vista x64, 32-bit helper (WOW64)", machine::WindowsVersion::Vista, true, true,
       {kModules[0].fileName, kModules[1].fileName, kModules[2].fileName, kModules[3].fileName, kModules[4].fileName,
        kModules[5].fileName, kModules[6].fileName, kModules[7].fileName, kModules[8].fileName, kModules[9].fileName}},
      {"Vista x64, native helper", machine::WindowsVersion::Vista, true, false, all32},
      {"Vista x86", machine::WindowsVersion::Vista, false, true, all32},
      {"XP x86: no row of 6.0", machine::WindowsVersion::XP, false, true,
       {"ZVDefrag.dll", "ZVThemex86.dll", "ZVShellExt32.dll", "ZVContextx86.dll", "ZVProgSt.dll"}},
      {"XP x64 (WOW64): x64 rows, none of 6.0", machine::WindowsVersion::XP, true, true,
       {"ZVDefrag.dll", "ZVThemex86.dll", "ZVThemex64.dll", "ZVShellExt32.dll", "ZVShellExt64.dll",
        "ZVContextx86.dll", "ZVContextx64.dll", "ZVProgSt.dll"}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(machine::SetWindowsVersion(c.version, c.version == machine::WindowsVersion::Vista ? 2 : 3, c.machine64),
              ERROR_SUCCESS)
        << c.name;
    machine::SetProgramIs32Bit(c.program32);
    ZVSetupUtils::ResetModuleEnvironment();
    EXPECT_EQ(Applying(), c.rows) << c.name;
  }
}

TEST_F(SetupUtilsTest, ImageKindsAgreeWithTheHostTools) {
  // Files that are not what their name says, beside the modules.
  const fs::path folder = Folder();
  std::ofstream(folder / "Short.dll", std::ios::binary) << "MZ";
  std::string farHeader(64, '\0');
  farHeader[0] = 'M';
  farHeader[1] = 'Z';
  farHeader[0x3C] = '\x00';
  farHeader[0x3D] = '\x10';  // e_lfanew 0x1000, past the end
  std::ofstream(folder / "Far.dll", std::ios::binary) << farHeader;
  std::string negative = farHeader;
  negative[0x3F] = '\x80';  // e_lfanew below zero
  std::ofstream(folder / "Negative.dll", std::ios::binary) << negative;
  struct Case {
    const char* file;
    DWORD error;
    TImageKind kind;
    const char* fileSays;     // what `file -b` says of it (empty: not asked)
    const char* objdumpSays;  // the magic `objdump -p` shows
  };
  const Case cases[] = {
      {"ZVDefrag.dll", 0, TImageKind::Image32, "PE32 executable", "010b"},
      {"ZVCredUIx64.dll", 0, TImageKind::Image64, "PE32+ executable", "020b"},
      {"ZVProduct.dat", ERROR_BAD_EXE_FORMAT, TImageKind::Other, "", ""},
      {"Short.dll", ERROR_BAD_EXE_FORMAT, TImageKind::Other, "", ""},
      {"Far.dll", 0, TImageKind::Other, "", ""},
      {"Negative.dll", 0, TImageKind::Other, "", ""},
      {"Missing.dll", ERROR_FILE_NOT_FOUND, TImageKind::Other, "", ""},
  };
  for (const Case& c : cases) {
    TImageKind kind = TImageKind::Image32;
    EXPECT_EQ(ZVSetupUtils::GetImageKind(Path(c.file), kind), c.error) << c.file;
    EXPECT_EQ(kind, c.kind) << c.file;
    if (*c.fileSays) {
      const std::string host = (folder / c.file).string();
      const std::string kindText = zelvo::test::HostCommandOutput("file -b '" + host + "'");
      EXPECT_EQ(kindText.rfind(c.fileSays, 0), 0u) << c.file << ": " << kindText;
      EXPECT_NE(kindText.find("(DLL)"), std::string::npos) << c.file << ": " << kindText;
      const std::string headers = zelvo::test::HostCommandOutput("objdump -p '" + host + "'");
      EXPECT_NE(headers.find(std::string("Magic\t\t\t") + c.objdumpSays), std::string::npos) << c.file;
    }
  }
}

TEST_F(SetupUtilsTest, AttemptStatusesName64BitWaysAndResults) {
  fs::remove(Folder() / "ZVShellExt32.dll");
  modules::SetExportOverride("ZVProgSt.dll", "DllUnregisterServer", nullptr);
  g_result = S_FALSE;
  Override("ZVThemex86.dll", "DllRegisterServer", &FixedResult);
  struct Case {
    const char* name;
    const char* file;
    bool registering;
    bool ok;
    BYTE stage;
    DWORD error;
  };
  const Case cases[] = {
      {"a 32-bit module registers in process", "ZVDefrag.dll", true, true, 2, 0},
      {"a missing file fails at stage 0", "ZVShellExt32.dll", true, false, 0, ERROR_FILE_NOT_FOUND},
      {"no unregister entry", "ZVProgSt.dll", false, false, 1, ERROR_PROC_NOT_FOUND},
      {"S_FALSE is a failure with error 1", "ZVThemex86.dll", true, false, 2, 1},
      {"a 64-bit module goes through regsvr32", "ZVCredUIx64.dll", true, true, 2, 0},
  };
  for (const Case& c : cases) {
    TModuleStatus status;
    const bool ok = c.registering ? ZVSetupUtils::RegisterModule(Path(c.file), status)
                                  : ZVSetupUtils::UnregisterModule(Path(c.file), status);
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(status.stage, c.stage) << c.name;
    EXPECT_EQ(status.error, c.error) << c.name;
  }
  EXPECT_TRUE(ClassKeyExists("ZVDefrag", false));
  EXPECT_FALSE(ClassKeyExists("ZVDefrag", true));
  EXPECT_TRUE(ClassKeyExists("ZVCredUIx64", true));
  EXPECT_FALSE(ClassKeyExists("ZVCredUIx64", false));
  auto calls = CallsOf("regsvr32.exe");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].commandLine, "regsvr32.exe /s \"" + Path("ZVCredUIx64.dll") + "\"");
  EXPECT_EQ(calls[0].showCommand, SW_SHOW);
}

TEST_F(SetupUtilsTest, Regsvr32sExitCodeArrivesWhole) {
  for (DWORD code : {DWORD(0x80070005), DWORD(256)}) {
    ASSERT_EQ(machine::SetOutsideExitCode("regsvr32.exe", code), ERROR_SUCCESS);
    TModuleStatus status;
    EXPECT_FALSE(ZVSetupUtils::UnregisterModule(Path("ZVThemex64.dll"), status)) << code;
    EXPECT_EQ(status.stage, 2) << code;
    EXPECT_EQ(status.error, code);
  }
  EXPECT_EQ(CallsOf("regsvr32.exe /u /s").size(), 2u);
}

TEST_F(XpSetupUtilsTest, A64BitModuleOutsideWow64IsRefused) {
  TModuleStatus status;
  EXPECT_FALSE(ZVSetupUtils::RegisterModule(Path("ZVCredUIx64.dll"), status));
  EXPECT_EQ(status.stage, 0);
  EXPECT_EQ(status.error, ERROR_BAD_ENVIRONMENT);
  EXPECT_TRUE(CallsOf("regsvr32").empty());
}

TEST_F(XpSetupUtilsTest, FailureDialogAnswersAndTheMarkedForDeleteRule) {
  ZVSetupUtils::SetArguments({"/-setup-install"});
  struct Case {
    const char* name;
    const char* file;
    std::int32_t result;
    int failures;
    std::vector<int> answers;
    bool done;
    std::size_t boxes;
  };
  const Case cases[] = {
      {"Retry runs the entry again", "ZVContextx86.dll", std::int32_t(0x80070005), 1, {IDRETRY}, true, 1},
      {"Ignore counts the row as done", "ZVContextx86.dll", std::int32_t(0x80070005), 5, {IDIGNORE}, true, 1},
      {"Abort ends it", "ZVContextx86.dll", std::int32_t(0x80070005), 5, {IDABORT}, false, 1},
      {"closing the box aborts", "ZVContextx86.dll", std::int32_t(0x80070005), 5, {IDCANCEL}, false, 1},
      {"marked for delete: done without a box", "ZVThemex86.dll", std::int32_t(0x80070430), 5, {}, true, 0},
      {"marked for delete as a plain code", "ZVThemex86.dll", 1072, 5, {}, true, 0},
      {"marked for delete on a row without the rule", "ZVShellExt32.dll", std::int32_t(0x80070430), 5, {IDABORT},
       false, 1},
  };
  for (const Case& c : cases) {
    modules::ClearExportOverrides();
    g_result = c.result;
    g_failuresLeft = c.failures;
    Override(c.file, "DllRegisterServer", &FailingEntry);
    zelvo::test::ScriptedMessageBoxes boxes(c.answers);
    TModuleStatus status;
    EXPECT_EQ(ZVSetupUtils::RegisterModuleWithRetry(Row(c.file), status, false), c.done) << c.name;
    EXPECT_EQ(boxes.Boxes().size(), c.boxes) << c.name;
    for (const auto& box : boxes.Boxes()) {
      EXPECT_EQ(box.caption, "Zelvo Setup") << c.name;
      EXPECT_EQ(box.type, MB_ABORTRETRYIGNORE | MB_ICONERROR) << c.name;
    }
  }
  // Quiet, and "-setup-silent": no box, and the failure stands.
  ZVSetupUtils::SetArguments({"/-setup-install", "--SETUP-SILENT"});
  g_failuresLeft = 5;
  g_result = std::int32_t(0x80070005);
  zelvo::test::ScriptedMessageBoxes none;
  TModuleStatus status;
  EXPECT_FALSE(ZVSetupUtils::RegisterModuleWithRetry(Row("ZVShellExt32.dll"), status, false));
  EXPECT_FALSE(ZVSetupUtils::RegisterModuleWithRetry(Row("ZVShellExt32.dll"), status, true));
  EXPECT_TRUE(none.Boxes().empty());
}

TEST_F(XpSetupUtilsTest, FailureTextNamesModuleActionAndError) {
  TModuleStatus status;
  status.stage = 2;
  status.error = 0x80070005;
  EXPECT_EQ(ZVSetupUtils::ModuleFailureText("ZVContextx86.dll", true, status),
            "A module could not be registered.\r\n\r\nModule: ZVContextx86\r\nAction: 2\r\n"
            "Error: 80070005 (-2147024891)\r\n");
  status.stage = 0;
  status.error = ERROR_FILE_NOT_FOUND;
  EXPECT_EQ(ZVSetupUtils::ModuleFailureText("ZVProgSt.dll", false, status),
            "A module could not be unregistered.\r\n\r\nModule: ZVProgSt\r\nAction: 0\r\n"
            "Error: 00000002 (2)\r\nThe system cannot find the file specified.");
}

TEST_F(XpSetupUtilsTest, SwitchesAfterTheirFirstCharacterInAnyCase) {
  struct Case {
    std::vector<std::string> arguments;
    bool install;
  };
  const Case cases[] = {
      {{"/-setup-install"}, true},  {{"--SETUP-INSTALL"}, true}, {{"-setup-install"}, false},
      {{"x-setup-install"}, false}, {{"/-setup-installx"}, false},
  };
  for (const Case& c : cases) {
    ZVSetupUtils::SetArguments(c.arguments);
    EXPECT_EQ(ZVSetupUtils::FindCmdLineSwitch("-setup-install"), c.install) << c.arguments[0];
  }
}

TEST_F(SetupUtilsTest, EmptyProgramFolderLoadsAndStartsNothing) {
  BRMUtils::InitializeFor("ZVInstallHelper.exe");
  ASSERT_EQ(BRMUtils::GetExeFolder(), "");
  TModuleStatus status;
  EXPECT_FALSE(ZVSetupUtils::RegisterModuleWithRetry(kModules[0], status, true));
  EXPECT_EQ(status.stage, 0);
  EXPECT_EQ(status.error, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(modules::LoadCount("ZVDefrag.dll"), 0);
  EXPECT_FALSE(ClassKeyExists("ZVDefrag", false));
  ZVSetupUtils::SetArguments({"/-setup-install", "/-setup-silent"});
  EXPECT_EQ(ZVInstallHelper::Run(), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(CallsOf("regsvr32").empty());
}

}  // namespace
