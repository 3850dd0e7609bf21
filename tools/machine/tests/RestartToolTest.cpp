// zelvo-machine restart: the queued moves and deletes are carried out and the queue is gone.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "Platform/core/Paths.h"
#include "Platform/files/FilesInternal.h"
#include "Platform/registry/RegistryHelpers.h"
#include "tools/machine/tests/ToolRunner.h"
#include "tools/testsupport/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace win;
using namespace zelvo::machinetool::test;

constexpr const char* kSessionManager = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";

class RestartToolTest : public zelvo::test::MachineTest {};

TEST_F(RestartToolTest, CarriesOutAQueuedMoveAndDelete) {
  const fs::path folder = *HostPathFromWinPath("C:\\Users\\Public");
  std::ofstream(folder / "update.new") << "new";
  std::ofstream(folder / "stale.log") << "old";
  ASSERT_TRUE(MoveFileOnRestart("C:\\Users\\Public\\update.new", "C:\\Users\\Public\\update.dll"));
  ASSERT_TRUE(MoveFileOnRestart("C:\\Users\\Public\\stale.log", ""));

  // A standard user may not restart the machine, and nothing happens.
  ToolRun refused = Tool({"restart"}, true);
  EXPECT_EQ(refused.code, 1) << Describe({"restart"}, refused);
  ExpectOneErrorLine(refused, "(error 5)");
  EXPECT_TRUE(fs::exists(folder / "stale.log"));

  ToolRun run = Tool({"restart"});
  ASSERT_EQ(run.code, 0) << Describe({"restart"}, run);
  std::ifstream moved(folder / "update.dll");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(moved), {}), "new");
  EXPECT_FALSE(fs::exists(folder / "update.new"));
  EXPECT_FALSE(fs::exists(folder / "stale.log"));
  EXPECT_FALSE(RegGetBinary(HKEY_LOCAL_MACHINE, kSessionManager, "PendingFileRenameOperations"));
}

}  // namespace
