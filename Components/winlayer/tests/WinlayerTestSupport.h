#pragma once
// Helpers shared by the library's tests.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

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
// A self-relative descriptor as an independent reader of the format decodes it: Samba's
// Python bindings (Debian's python3-samba, beside the system's own python3), in Samba's SDDL.
inline std::string SambaSddl(const std::vector<win::BYTE>& descriptor) {
  std::string hex;
  char pair[3];
  for (win::BYTE b : descriptor) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    hex += pair;
  }
  std::string command =
      "/usr/bin/python3 -c \"import sys; from samba.dcerpc import security; from samba.ndr import ndr_unpack; "
      "print(ndr_unpack(security.descriptor, bytes.fromhex(sys.argv[1])).as_sddl())\" " + hex + " 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace winlayer::test
