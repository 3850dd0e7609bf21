#pragma once
// A fresh machine seen by the optimizer, a 32-bit program: on a 64-bit machine it sees the
// registry's 32-bit view and runs under WOW64.
#include "Outside/Corekit/tests/CorekitTestSupport.h"
#include "Platform/registry/MachineInfo.h"

class OptimizerMachineTest : public zelvo::test::TuningMachineTest {
 public:
  explicit OptimizerMachineTest(zelvo::test::MachineOptions options = {}) : TuningMachineTest(options) {}

 protected:
  void SetUp() override {
    TuningMachineTest::SetUp();
    win::machine::SetProgramIs32Bit(true);
  }
  void TearDown() override {
    win::machine::SetProgramIs32Bit(false);
    TuningMachineTest::TearDown();
  }
};
