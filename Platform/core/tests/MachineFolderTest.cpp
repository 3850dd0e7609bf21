#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "Platform/core/MachineFolder.h"
#include "tools/testsupport/TestSupport.h"

namespace fs = std::filesystem;
using namespace win;

namespace {
void Set(const char* name, const std::string& value) {
  if (value.empty()) ::unsetenv(name);
  else ::setenv(name, value.c_str(), 1);
}
}  // namespace

// Which machine a process works on: its own choice first, then the one every account shares,
// then the account's own.
TEST(MachineFolder, ChoiceOfMachine) {
  zelvo::test::TempDir dir;
  fs::path const own = dir.path() / "own";
  fs::path const system = dir.path() / "system";
  fs::path const xdg = dir.path() / "xdg";
  struct Row {
    const char* name;
    std::string zelvoMachine;
    bool systemExists;
    fs::path expected;
  };
  Row const rows[] = {
      {"chosen machine wins", own.string(), true, own},
      {"system machine when it exists", "", true, system},
      {"account's own machine otherwise", "", false, xdg / "zelvo" / "machine"},
  };
  for (auto const& row : rows) {
    fs::remove_all(system);
    if (row.systemExists) fs::create_directories(system / "registry");
    else fs::create_directories(system);  // a folder without a registry is no machine yet
    Set("ZELVO_MACHINE", row.zelvoMachine);
    Set("ZELVO_SYSTEM_MACHINE", system.string());
    Set("XDG_DATA_HOME", xdg.string());
    machine::ResetFolderCache();
    EXPECT_EQ(machine::Folder(), row.expected) << row.name;
  }
  ::unsetenv("ZELVO_SYSTEM_MACHINE");
  machine::ResetFolderCache();
}
