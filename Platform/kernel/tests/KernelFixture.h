#pragma once
// A fresh machine for each test; child processes started with StartChild use the parent's.
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Platform/registry/MachineInfo.h"
#include "tools/testsupport/TestSupport.h"

namespace zelvo::test {

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ChildRole().empty()) machine_ = std::make_unique<FreshMachine>();
    else win::machine::ResetCaches();  // $ZELVO_MACHINE came from the parent
  }
  void TearDown() override { machine_.reset(); }

  // Runs this test again as a child with the given role, in the background.
  static std::future<int> StartChild(const std::string& role) {
    std::string name = CurrentTestName();
    return std::async(std::launch::async, [name, role] { return RunSelfAsChild(name, role); });
  }

 private:
  std::unique_ptr<FreshMachine> machine_;
};

}  // namespace zelvo::test
