#pragma once
// The install helper's test machine: the program folder laid out as set-up leaves it (the ten
// module images with their companions, ZVProduct.dat), the helper's units pointed at it, and the
// test process a 32-bit program as the helper is.
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/core/WinTypes.h"
#include "Platform/kernel/Synch.h"
#include "Platform/registry/OutsideCalls.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/taskscheduler/MsTask.h"
#include "tools/common/RunProgram.h"
#include "tools/testsupport/TestSupport.h"

namespace helpertest {

inline constexpr const char* kFolder = "C:\\Program Files\\Zelvo Software\\Zelvo Utilities\\";

// A program under its Windows name: a hard link where the folders share a file system, else a
// copy. `copy` always copies (a module's companion is one loaded object per file, and a test
// that changes a file's mode must not change the built one).
void PlaceFile(const std::filesystem::path& built, const std::filesystem::path& target, bool copy = false);
using zelvo::tools::RunAndWait;
// Waits for what a started program leaves behind; false when it never comes.
template <typename Condition>
bool Eventually(Condition condition);
// The class key a suite module's registration adds, in the 64-bit or the 32-bit view.
bool ClassKeyExists(const std::string& module, bool view64);
// The calls of the record whose command line holds `text`, in order.
std::vector<win::machine::OutsideCall> CallsOf(const std::string& text);

class HelperTest : public zelvo::test::MachineTest {
 protected:
  explicit HelperTest(zelvo::test::MachineOptions options = {}) : MachineTest(options) {}
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path Folder() const { return folder_; }
  void SetArguments(std::vector<std::string> arguments);

 private:
  std::filesystem::path folder_;
};

class XpHelperTest : public HelperTest {
 protected:
  XpHelperTest() : HelperTest({win::machine::WindowsVersion::XP, false}) {}
};

template <typename Condition>
bool Eventually(Condition condition) {
  for (int i = 0; i < 1200; ++i) {
    if (condition()) return true;
    win::Sleep(50);
  }
  return condition();
}

}  // namespace helpertest
