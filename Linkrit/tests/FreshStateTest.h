#pragma once
// A copy of the template machine and the cleaner's shared state as a new process has it: no
// problems, no ignore entries, not cancelled; put back so after each test.
#include "Linkrit/LK_Common.h"
#include "tools/testsupport/TestSupport.h"

namespace Linkrit::test {

class FreshStateTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    Reset();
  }
  void TearDown() override {
    Reset();
    MachineTest::TearDown();
  }

 private:
  static void Reset() {
    ClearSweepErrors();
    IgnoredProblems().clear();
    Cancelled() = false;
  }
};

}  // namespace Linkrit::test
