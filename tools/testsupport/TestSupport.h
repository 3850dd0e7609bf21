#pragma once
// Test support shared by every module's tests.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::test {

// A temporary folder removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs this test binary again as a child with only `testName` selected and `ZELVO_CHILD_ROLE`
// set to `role`, plus any extra environment; returns the child's exit code (or 128+signal).
// A child test reads its role with ChildRole().
int RunSelfAsChild(const std::string& testName, const std::string& role,
                   const std::map<std::string, std::string>& env = {});
std::string ChildRole();

// Full name of the running test ("Suite.Name"), for RunSelfAsChild.
std::string CurrentTestName();

}  // namespace zelvo::test
