#pragma once
// A fresh machine with an empty folder C:\ft for each files test, and short ways to reach it from
// both sides: Win("x") is its Windows name, Host("x") the host file behind it.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Platform/core/WinTypes.h"
#include "tools/testsupport/TestSupport.h"

constexpr win::DWORD kSentinel = 0xDEADBEEF;

class FilesTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    std::filesystem::create_directories(Host(""));
  }
  static std::string Win(const std::string& name) { return "C:\\ft\\" + name; }
  std::filesystem::path Host(const std::string& name) const {
    std::string relative = name;
    for (char& c : relative) c = c == '\\' ? '/' : c;
    return MachinePath() / "drive_c" / "ft" / relative;
  }
  void WriteHost(const std::string& name, const std::string& content) const {
    std::ofstream(Host(name), std::ios::binary) << content;
  }
  std::string ReadHost(const std::string& name) const {
    std::ifstream in(Host(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};
