#pragma once
// Test support shared by every module's tests.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/registry/MachineInfo.h"

namespace zelvo::test {

// True once QT_QPA_PLATFORM=offscreen is set for this process and the processes it starts (done
// before main; a Qt test calls it so this file is always linked in).
bool Headless();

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

// Sets (or, with no value, removes) one environment variable while the object lives; its
// destruction puts back what was there before, an unset variable staying unset.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);
  ScopedEnv(std::string name, const std::string& value) : ScopedEnv(std::move(name), value.c_str()) {}
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string previous_;
  bool hadPrevious_ = false;
};

// Runs this test binary again as a child with only `testName` selected and `ZELVO_CHILD_ROLE`
// set to `role`, plus any extra environment; returns the child's exit code (or 128+signal).
// A child test reads its role with ChildRole().
int RunSelfAsChild(const std::string& testName, const std::string& role,
                   const std::map<std::string, std::string>& env = {});
std::string ChildRole();

// Starts this program again with `args` and its environment changed by `env`, without waiting;
// returns the child's pid, or -1.
int SpawnSelf(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});

// Every byte of `file` (empty when it cannot be read), read in one piece: a disk image read a
// character at a time through a stream iterator costs seconds under the sanitizers.
std::string WholeFileBytes(const std::filesystem::path& file);

// Runs `command` through the host's shell (an oracle tool such as lnkinfo or python3) and gives
// its standard output; `exitCode` (when not null) gets its exit status, -1 when it did not run.
std::string HostCommandOutput(const std::string& command, int* exitCode = nullptr);

// Replays a fuzz target's kept seeds (every file of `corpus`, at least `minSeeds` of them) through
// `one`: each seed whole, every cut of it, and `mutations` random changes of a few bytes (some
// also cut short), drawn from `randomSeed`. The sanitizers of the CI build watch each call.
void ReplayCorpus(const std::filesystem::path& corpus, std::size_t minSeeds, unsigned randomSeed,
                  const std::function<void(const std::uint8_t*, std::size_t)>& one, int mutations = 400);

// What lnkinfo prints for `field` ("Local path", "Description", ...) of a shortcut file; empty
// when the line is missing or lnkinfo refuses the file.
std::string LnkInfoField(const std::filesystem::path& file, const std::string& field);

// How long a test lets an operation run that must not wait on what another account holds, while
// that account goes on holding it. Blocked, the operation would never finish while the hold
// lasts, so this only turns a hang into a failure; it is far beyond what a busy machine takes.
inline constexpr std::chrono::seconds kNotHeldUpWithin{60};

// Whether `operation` (started with std::async) finished within kNotHeldUpWithin. The caller
// keeps the other account's hold until this returns.
template <class T>
bool FinishesWhileHeld(std::future<T>& operation) {
  return operation.wait_for(kNotHeldUpWithin) == std::future_status::ready;
}

// Full name of the running test ("Suite.Name"), for RunSelfAsChild.
std::string CurrentTestName();

// Which Windows a fresh machine is.
struct MachineOptions {
  win::machine::WindowsVersion version = win::machine::WindowsVersion::Vista;
  bool is64Bit = true;
};

// A fresh machine in a temporary folder, made the process's machine ($ZELVO_MACHINE) while the
// object lives. Cheap: a copy of a template built once per test run (per data/machine content
// and options) in $ZELVO_TEST_TEMPLATE_DIR; test processes racing to build it end with one.
// The folder is open to other users, so a child that drops root can use the machine.
class FreshMachine {
 public:
  explicit FreshMachine(MachineOptions options = {});
  ~FreshMachine();
  FreshMachine(const FreshMachine&) = delete;
  FreshMachine& operator=(const FreshMachine&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  TempDir dir_;
  std::filesystem::path path_;
  std::string previous_;
  bool hadPrevious_ = false;
};

// The template folder for `options`, built when missing.
std::filesystem::path MachineTemplate(MachineOptions options = {});

// Copies a machine folder keeping modes (and owners, when run as root).
void CopyMachineFolder(const std::filesystem::path& from, const std::filesystem::path& to);

// Fixture: every test gets a fresh machine; a child started by RunSelfAsChild keeps the
// machine its parent handed down in $ZELVO_MACHINE, so both work on the same one. A suite that wants another Windows passes options:
//   class XpTest : public zelvo::test::MachineTest {
//    public: XpTest() : MachineTest({win::machine::WindowsVersion::XP, false}) {} };
class MachineTest : public ::testing::Test {
 protected:
  explicit MachineTest(MachineOptions options = {}) : options_(options) {}
  void SetUp() override;
  // Also puts back the data folder ($ZELVO_DATA) a test may have pointed elsewhere.
  void TearDown() override;
  std::filesystem::path MachinePath() const;
  // Another computer of the network: a fresh machine of its own named `name` (its own computer
  // name and machine SID), which this test's machine names in its settings; with a `domain`, the
  // controller of that domain. A child started by RunSelfAsChild gets the same folder back
  // without making anything.
  std::filesystem::path MakeSecondMachine(const std::string& name, const std::string& domain = "");

 private:
  MachineOptions options_;
  std::unique_ptr<FreshMachine> machine_;
  std::unique_ptr<ScopedEnv> data_;
};

}  // namespace zelvo::test
