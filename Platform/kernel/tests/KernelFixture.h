#pragma once
// A machine folder of its own for each test; child processes inherit it through the environment.
#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "Platform/core/MachineFolder.h"
#include "tools/testsupport/TestSupport.h"

namespace zelvo::test {

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ChildRole().empty()) {
      dir_ = std::make_unique<TempDir>();
      // Children that drop to a standard user must still reach the machine folder.
      chmod(dir_->path().c_str(), 0755);
      setenv("ZELVO_MACHINE", (dir_->path() / "machine").c_str(), 1);
    }
    win::machine::ResetFolderCache();
  }

  bool IsChild() const { return !ChildRole().empty(); }

  // Runs this test again as a child with the given role, in the background.
  static std::future<int> StartChild(const std::string& role) {
    std::string name = CurrentTestName();
    return std::async(std::launch::async, [name, role] { return RunSelfAsChild(name, role); });
  }

 private:
  std::unique_ptr<TempDir> dir_;
};

}  // namespace zelvo::test
