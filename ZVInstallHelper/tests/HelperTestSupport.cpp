#include "ZVInstallHelper/tests/HelperTestSupport.h"

#include <fstream>

#include <gtest/gtest.h>

#include "Platform/core/Strings.h"
#include "Platform/kernel/Handles.h"
#include "Platform/kernel/Synch.h"
#include "Platform/modules/MachineModules.h"
#include "Platform/process/CommandLine.h"
#include "Platform/process/Process.h"
#include "Platform/registry/OutsideCalls.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/wininet/UserAgent.h"
#include "Units/BRMUtils.h"
#include "ZVInstallHelper/BRMTask.h"
#include "ZVInstallHelper/ZVSetupUtils.h"

namespace fs = std::filesystem;

namespace helpertest {

using namespace win;

void PlaceFile(const fs::path& built, const fs::path& target, bool copy) {
  std::error_code ec;
  fs::remove(target, ec);
  if (!copy) {
    fs::create_hard_link(built, target, ec);
    if (!ec) return;
  }
  fs::copy_file(built, target, fs::copy_options::overwrite_existing);
}

bool ClassKeyExists(const std::string& module, bool view64) {
  return RegKeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\ZelvoUtilities." + module,
                      view64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY);
}

std::vector<machine::OutsideCall> CallsOf(const std::string& text) {
  std::vector<machine::OutsideCall> calls;
  for (auto& c : machine::ReadOutsideCalls())
    if (c.commandLine.find(text) != std::string::npos) calls.push_back(c);
  return calls;
}

// One copy of the companion per module for the whole test program: the module table loads one
// object per file, and a module stays mapped once loaded, so each test's machine gets hard links
// to the same ten files.
fs::path CompanionCopy(const std::string& module) {
  static const zelvo::test::TempDir copies;
  const fs::path copy = copies.path() / (module + ".so");
  std::error_code ec;
  if (!fs::exists(copy, ec)) fs::copy_file(ZELVO_SUITE_MODULE_SO, copy);
  return copy;
}

void HelperTest::SetUp() {
  MachineTest::SetUp();
  folder_ = MachinePath() / "drive_c" / "Program Files" / "Zelvo Software" / "Zelvo Utilities";
  fs::create_directories(folder_);
  for (const auto& row : ZVSetupUtils::kModules) {
    PlaceFile(fs::path(ZELVO_SUITE_MODULE_DIR) / row.fileName, folder_ / row.fileName);
    PlaceFile(CompanionCopy(row.fileName), folder_ / (std::string(row.fileName) + ".so"));
  }
  std::ofstream(folder_ / "ZVProduct.dat", std::ios::binary) << "[Settings]\r\nVersion=9.0\r\n";
  machine::SetProgramIs32Bit(true);
  BRMUtils::InitializeFor(std::string(kFolder) + "ZVInstallHelper.exe");
  ZVSetupUtils::ResetModuleEnvironment();
  ZVSetupUtils::SetArguments({"/-setup-silent"});
}

void HelperTest::TearDown() {
  modules::ClearExportOverrides();
  ZVSetupUtils::SetArguments({});
  ZVSetupUtils::ResetModuleEnvironment();
  SetIgnoredUserAgentTokens({});
  BRMTask::Finalization();
  std::string own;
  GetModuleFileName(nullptr, own);
  BRMUtils::InitializeFor(own);
  machine::SetProgramIs32Bit(false);
  MachineTest::TearDown();
}

void HelperTest::SetArguments(std::vector<std::string> arguments) { ZVSetupUtils::SetArguments(std::move(arguments)); }

}  // namespace helpertest
