#pragma once
// Helpers shared by the library's tests.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Components/winlayer/NTException.h"
#include "Components/winlayer/PackageInit.h"
#include "Platform/modules/MachineModules.h"
#include "Platform/registry/RegistryHelpers.h"
#include "tools/testsupport/TestSupport.h"

namespace winlayer::test {

// Runs `f` and returns the ENTException it raised (a failure when it raised none).
template <typename F>
ENTException Raised(F&& f) {
  try {
    f();
  } catch (const ENTException& e) {
    return e;
  }
  ADD_FAILURE() << "no ENTException raised";
  return ENTException("", 0xDEADBEEF);
}

// Makes the machine report another Windows NT version ("4.0" for NT 4), in both registry views.
inline void SetNtVersion(const std::string& version) {
  for (win::REGSAM view : {win::REGSAM{0}, win::KEY_WOW64_32KEY})
    ASSERT_EQ(win::RegSetString(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                "CurrentVersion", version, win::REG_SZ, view),
              0);
}

// Makes the machine a Windows 9x one: no NT version key, a 9x version number.
inline void MakeWindows9x() {
  for (win::REGSAM view : {win::REGSAM{0}, win::KEY_WOW64_32KEY}) {
    win::HKEY key = nullptr;
    ASSERT_EQ(win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft", 0, win::KEY_ALL_ACCESS | view, &key), 0);
    win::RegDeleteTree(key, "Windows NT");
    win::RegCloseKey(key);
    ASSERT_EQ(win::RegSetString(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion",
                                "VersionNumber", "4.10.2222", win::REG_SZ, view),
              0);
  }
}

// A fresh machine with the package bound; a test that overrides exports binds again after.
class BoundMachineTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    Bind();
  }
  void TearDown() override {
    package_.reset();
    win::modules::ClearExportOverrides();
    MachineTest::TearDown();
  }
  void Bind() {
    package_.reset();
    package_ = std::make_unique<PackageScope>();
  }

 private:
  std::unique_ptr<PackageScope> package_;
};

}  // namespace winlayer::test
