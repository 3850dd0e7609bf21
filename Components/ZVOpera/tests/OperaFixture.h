#pragma once
// A machine with Opera installed for one test: the install folder registered for the user, a
// single-user OperaDef6.ini and a profile beside it (files are written only when asked for).
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "Platform/core/Paths.h"
#include "Platform/registry/RegistryHelpers.h"
#include "tools/testsupport/TestSupport.h"

namespace ZVOpera::test {

namespace fs = std::filesystem;

inline constexpr const char* kInstall = "C:\\Program Files\\Opera\\";
inline constexpr const char* kProfile = "C:\\Program Files\\Opera\\profile\\";

class OperaTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    fs::create_directories(Host(kProfile));
    ASSERT_EQ(win::RegSetString(win::HKEY_CURRENT_USER, "SOFTWARE\\Opera Software", "Last Directory3",
                                "C:\\Program Files\\Opera"),
              0);
    Put(std::string(kInstall) + "OperaDef6.ini", "[System]\r\nMulti User=0\r\n");
  }
  static fs::path Host(const std::string& winPath) { return *win::HostPathFromWinPath(winPath); }
  static void Put(const std::string& winPath, const std::string& text) {
    fs::create_directories(Host(winPath).parent_path());
    std::ofstream(Host(winPath), std::ios::binary) << text;
  }
  static std::string Bytes(const std::string& winPath) {
    std::ifstream in(Host(winPath), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void SetCommandLine(const std::string& line) {
    ASSERT_EQ(win::RegSetString(win::HKEY_CURRENT_USER, "SOFTWARE\\Opera Software", "Last CommandLine v2", line), 0);
  }
  static std::string Prefs() { return std::string(kProfile) + "opera6.ini"; }
};

}  // namespace ZVOpera::test
