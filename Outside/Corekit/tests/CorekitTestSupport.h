#pragma once
// A fresh machine per test for the tuning tests, and a capture of Corekit's log.
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Outside/Corekit/CorekitTypes.h"
#include "Outside/Corekit/Zvgraphics.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/registry/MachineInfo.h"
#include "tools/testsupport/TestSupport.h"

namespace zelvo::test {

class TuningMachineTest : public ::testing::Test {
 protected:
  explicit TuningMachineTest(MachineOptions options = {}) : options_(options) {}
  void SetUp() override {
    // A test may point the data folder elsewhere; the next test of the binary gets it back.
    const char* data = std::getenv("ZELVO_DATA");
    data_ = data ? std::optional<std::string>(data) : std::nullopt;
    // A child started by RunSelfAsChild inherits the parent's machine through the environment.
    if (ChildRole().empty()) machine_ = std::make_unique<FreshMachine>(options_);
    win::machine::ResetFolderCache();
    Corekit::SetLogSink([this](const std::string& line) {
      std::lock_guard lock(logMutex_);
      log_.push_back(line);
    });
  }
  void TearDown() override {
    Corekit::SetLogSink({});
    machine_.reset();
    if (data_) ::setenv("ZELVO_DATA", data_->c_str(), 1);
    else ::unsetenv("ZELVO_DATA");
    win::machine::ResetFolderCache();
    // What the process read from the data folder is read again from the one now in force.
    Zvgraphics::Reload();
  }

  std::vector<std::string> Log() {
    std::lock_guard lock(logMutex_);
    return log_;
  }
  bool LogMentions(const std::string& text) {
    for (const auto& l : Log())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  MachineOptions options_;
  std::unique_ptr<FreshMachine> machine_;
  std::optional<std::string> data_;
  std::mutex logMutex_;
  std::vector<std::string> log_;
};

}  // namespace zelvo::test
