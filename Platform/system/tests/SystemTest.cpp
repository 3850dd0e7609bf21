// Windows' version as a program sees it, GetProductInfo, the environment, apphelp's layers and memory.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <optional>

#include "Platform/core/WinError.h"
#include "Platform/modules/MachineModules.h"
#include "Platform/process/Process.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/system/System.h"
#include "tools/testsupport/TestSupport.h"

using namespace win;

namespace {

constexpr DWORD kSentinel = 0xDEADBEEF;

std::string OwnPath() {
  std::string path;
  EXPECT_GT(GetModuleFileName(nullptr, path), 0u);
  return path;
}

}  // namespace

class SystemTest : public zelvo::test::MachineTest {};

TEST_F(SystemTest, LayersMakeGetVersionExLieDownwardOnly) {
  struct Row {
    const char* name;
    machine::WindowsVersion machine;
    const char* env;   // __COMPAT_LAYER, or null
    const char* user;  // the program's permanent layers, or null
    const char* local; // the machine's, or null
    DWORD platform, major, minor, build;
    const char* csd;
    WORD spMajor;
  } const rows[] = {
      {"vista", machine::WindowsVersion::Vista, nullptr, nullptr, nullptr, 2, 6, 0, 6002, "Service Pack 2", 2},
      {"vista user xpsp2", machine::WindowsVersion::Vista, nullptr, "WINXPSP2", nullptr, 2, 5, 1, 2600, "Service Pack 2", 2},
      {"vista machine xpsp3 with another layer", machine::WindowsVersion::Vista, nullptr, nullptr,
       "RUNASADMIN WINXPSP3", 2, 5, 1, 2600, "Service Pack 3", 3},
      {"user layers before the machine's", machine::WindowsVersion::Vista, nullptr, "VISTASP1", "WIN2000", 2, 6, 0, 6001,
       "Service Pack 1", 1},
      {"environment over the registry", machine::WindowsVersion::Vista, "win2000", "WINXPSP2", nullptr, 2, 5, 0, 2195,
       "Service Pack 3", 3},
      {"vista rtm", machine::WindowsVersion::Vista, "VISTARTM", nullptr, nullptr, 2, 6, 0, 6000, "", 0},
      {"windows 98", machine::WindowsVersion::Vista, "WIN98", nullptr, nullptr, 1, 4, 10, 2222, "", 0},
      {"a newer system's layer is unknown", machine::WindowsVersion::Vista, "WIN7RTM", nullptr, nullptr, 2, 6, 0, 6002,
       "Service Pack 2", 2},
      {"no version layer", machine::WindowsVersion::Vista, "RUNASADMIN DISABLETHEMES", nullptr, nullptr, 2, 6, 0, 6002,
       "Service Pack 2", 2},
      {"xp", machine::WindowsVersion::XP, nullptr, nullptr, nullptr, 2, 5, 1, 2600, "Service Pack 3", 3},
      {"xp knows no vista", machine::WindowsVersion::XP, "VISTASP1", nullptr, nullptr, 2, 5, 1, 2600, "Service Pack 3", 3},
      {"xp as 2000", machine::WindowsVersion::XP, nullptr, "WIN2000", nullptr, 2, 5, 0, 2195, "Service Pack 3", 3},
  };
  const std::string program = OwnPath();
  for (auto const& r : rows) {
    bool xp = r.machine == machine::WindowsVersion::XP;
    ASSERT_EQ(machine::SetWindowsVersion(r.machine, xp ? 3 : 2, !xp), 0u) << r.name;
    std::string env = r.env ? r.env : "";
    ASSERT_TRUE(SetEnvironmentVariable("__COMPAT_LAYER", r.env ? &env : nullptr)) << r.name;
    ASSERT_TRUE(SetPermLayers(program, r.user ? r.user : "", false)) << r.name;
    ASSERT_TRUE(SetPermLayers(program, r.local ? r.local : "", true)) << r.name;
    OSVERSIONINFOEX v;
    ASSERT_TRUE(GetVersionEx(&v)) << r.name;
    EXPECT_EQ(v.dwPlatformId, r.platform) << r.name;
    EXPECT_EQ(v.dwMajorVersion, r.major) << r.name;
    EXPECT_EQ(v.dwMinorVersion, r.minor) << r.name;
    EXPECT_EQ(v.dwBuildNumber, r.build) << r.name;
    EXPECT_EQ(v.szCSDVersion, r.csd) << r.name;
    EXPECT_EQ(v.wServicePackMajor, r.spMajor) << r.name;
    EXPECT_EQ(v.wProductType, VER_NT_WORKSTATION) << r.name;
    EXPECT_EQ(v.wSuiteMask, VER_SUITE_SINGLEUSERTS) << r.name;
    // The machine's own version is what it is.
    auto truth = machine::ReadOsVersion();
    ASSERT_TRUE(truth) << r.name;
    EXPECT_EQ(truth->major, xp ? 5u : 6u) << r.name;
  }
  ASSERT_TRUE(SetEnvironmentVariable("__COMPAT_LAYER", nullptr));
}

TEST_F(SystemTest, TheStructureSizeDecidesWhatIsFilled) {
  OSVERSIONINFOEX plain;
  plain.dwOSVersionInfoSize = OSVERSIONINFO_SIZE;
  plain.wSuiteMask = 0x7777;
  ASSERT_TRUE(GetVersionEx(&plain));
  EXPECT_EQ(plain.dwMajorVersion, 6u);
  EXPECT_EQ(plain.szCSDVersion, "Service Pack 2");
  EXPECT_EQ(plain.wServicePackMajor, 0);
  EXPECT_EQ(plain.wSuiteMask, 0);
  EXPECT_EQ(plain.wProductType, 0);
  for (DWORD size : {0u, 100u, 152u, 157u}) {
    OSVERSIONINFOEX v;
    v.dwOSVersionInfoSize = size;
    SetLastError(kSentinel);
    EXPECT_FALSE(GetVersionEx(&v)) << size;
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER) << size;
  }
}

TEST_F(SystemTest, GetProductInfoIsAVistaExportOfKernel32) {
  auto lookup = [] {
    modules::HMODULE kernel = modules::LoadLibrary("kernel32.dll");
    EXPECT_NE(kernel, nullptr);
    SetLastError(kSentinel);
    auto proc = modules::GetProcAddress(kernel, "GetProductInfo");
    modules::FreeLibrary(kernel);
    return reinterpret_cast<bool (*)(DWORD, DWORD, DWORD, DWORD, DWORD*)>(proc);
  };
  auto getProductInfo = lookup();
  ASSERT_NE(getProductInfo, nullptr);
  DWORD sku = 0;
  EXPECT_TRUE(getProductInfo(6, 0, 0, 0, &sku));
  EXPECT_EQ(sku, PRODUCT_ULTIMATE);
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "EditionID",
                         "Business", REG_SZ, KEY_WOW64_64KEY),
            0);
  EXPECT_TRUE(getProductInfo(6, 0, 0, 0, &sku));
  EXPECT_EQ(sku, PRODUCT_BUSINESS);
  // Not even a layer hides it: it is the machine's Windows that has it or not.
  ASSERT_EQ(machine::SetWindowsVersion(machine::WindowsVersion::XP, 3, false), 0u);
  EXPECT_EQ(lookup(), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
}

TEST_F(SystemTest, PermanentLayersPerScope) {
  const std::string program = "C:\\Program Files\\Zelvo\\tool.exe";
  DWORD bytes = 0;
  SetLastError(kSentinel);
  EXPECT_FALSE(GetPermLayers(program, nullptr, &bytes, GPLK_USER | GPLK_MACHINE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(SetPermLayers(program, "WINXPSP2", false));
  ASSERT_TRUE(SetPermLayers(program, "RUNASADMIN", true));
  // The value is named by the path, which Windows compares without case.
  EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, machine::kLayersKey, "c:\\program files\\zelvo\\TOOL.EXE"), "WINXPSP2");
  bytes = 0;
  EXPECT_TRUE(GetPermLayers(program, nullptr, &bytes, GPLK_USER));
  EXPECT_EQ(bytes, 18u);  // UTF-16 with its zero
  std::string layers;
  bytes = 4;
  SetLastError(kSentinel);
  EXPECT_FALSE(GetPermLayers(program, &layers, &bytes, GPLK_USER | GPLK_MACHINE));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(bytes, 40u);
  EXPECT_TRUE(GetPermLayers(program, &layers, &bytes, GPLK_USER | GPLK_MACHINE));
  EXPECT_EQ(layers, "WINXPSP2 RUNASADMIN");
  EXPECT_TRUE(GetPermLayers(program, &layers, &bytes, GPLK_MACHINE));
  EXPECT_EQ(layers, "RUNASADMIN");
  ASSERT_TRUE(SetPermLayers(program, "", false));
  ASSERT_TRUE(SetPermLayers(program, "", false));  // removing what is gone is no failure
  bytes = 0;
  EXPECT_FALSE(GetPermLayers(program, nullptr, &bytes, GPLK_USER));
  SetLastError(kSentinel);
  EXPECT_FALSE(GetPermLayers(program, nullptr, &bytes, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(SystemTest, AStandardUserSetsOnlyItsOwnLayers) {
  const std::string program = "C:\\Program Files\\Zelvo\\tool.exe";
  if (zelvo::test::ChildRole() != "user") {
    ASSERT_TRUE(SetPermLayers(program, "WINXPSP3", true));
    EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "user"), 0);
    return;
  }
  ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
  SetLastError(kSentinel);
  EXPECT_FALSE(SetPermLayers(program, "", true));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(SetPermLayers(program, "WIN2000", false));
  std::string layers;
  DWORD bytes = 100;
  EXPECT_TRUE(GetPermLayers(program, &layers, &bytes, GPLK_USER | GPLK_MACHINE));
  EXPECT_EQ(layers, "WIN2000 WINXPSP3");
}

TEST_F(SystemTest, ApphelpLoadsFromTheSystemFolderOnly) {
  for (std::string name : {std::string("apphelp.dll"), modules::SystemDirectory() + "\\APPHELP.DLL"}) {
    modules::HMODULE h = modules::LoadLibrary(name);
    ASSERT_NE(h, nullptr) << name;
    EXPECT_EQ(modules::GetProcAddress(h, "GetPermLayers"), modules::ToProc(&GetPermLayers)) << name;
    EXPECT_EQ(modules::GetProcAddress(h, "SetPermLayers"), modules::ToProc(&SetPermLayers)) << name;
    modules::FreeLibrary(h);
  }
  for (const char* name : {"C:\\Program Files\\Zelvo Software\\Zelvo Utilities\\apphelp.dll", ".\\apphelp.dll"}) {
    SetLastError(kSentinel);
    EXPECT_EQ(modules::LoadLibrary(name), nullptr) << name;
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND) << name;
  }
}

TEST(SystemEnvironmentTest, SetReadAndRemove) {
  std::string value = "a b";
  ASSERT_TRUE(SetEnvironmentVariable("ZELVO_SYSTEM_TEST", &value));
  std::string read;
  EXPECT_EQ(GetEnvironmentVariable("ZELVO_SYSTEM_TEST", read), 3u);
  EXPECT_EQ(read, "a b");
  ASSERT_TRUE(SetEnvironmentVariable("ZELVO_SYSTEM_TEST", nullptr));
  SetLastError(kSentinel);
  EXPECT_EQ(GetEnvironmentVariable("ZELVO_SYSTEM_TEST", read), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
  EXPECT_FALSE(SetEnvironmentVariable("A=B", &value));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

namespace {
// `free -b`'s total of physical memory (procps), as a user would read it.
std::optional<std::uint64_t> FreeTotal() {
  FILE* pipe = ::popen("free -b", "r");
  if (!pipe) return std::nullopt;
  char line[512];
  std::optional<std::uint64_t> total;
  while (std::fgets(line, sizeof line, pipe)) {
    unsigned long long value = 0;
    if (std::sscanf(line, "Mem: %llu", &value) == 1) total = value;
  }
  ::pclose(pipe);
  return total;
}
}  // namespace

TEST_F(SystemTest, MemoryIsTheHostsUnlessTheMachineSaysOtherwise) {
  // The default machine is a PC of Vista's day: 1 GiB.
  MEMORYSTATUSEX ex;
  ASSERT_TRUE(GlobalMemoryStatusEx(&ex));
  EXPECT_EQ(ex.ullTotalPhys, 1ull << 30);
  EXPECT_LE(ex.ullAvailPhys, ex.ullTotalPhys);
  EXPECT_LE(ex.dwMemoryLoad, 100u);

  ASSERT_EQ(SetTotalPhysicalMemorySetting(std::nullopt), ERROR_SUCCESS);
  ASSERT_EQ(SetTotalPhysicalMemorySetting(std::nullopt), ERROR_SUCCESS);  // nothing left to remove
  auto free = FreeTotal();
  ASSERT_TRUE(free) << "free -b gave no total";
  ASSERT_TRUE(GlobalMemoryStatusEx(&ex));
  EXPECT_EQ(ex.ullTotalPhys, *free);

  // Above 4 GB the old call's 32-bit count has every bit set.
  ASSERT_EQ(SetTotalPhysicalMemorySetting(6ull << 30), ERROR_SUCCESS);
  MEMORYSTATUS old;
  GlobalMemoryStatus(&old);
  EXPECT_EQ(old.dwLength, MEMORYSTATUS_SIZE);
  EXPECT_EQ(old.dwTotalPhys, 0xFFFFFFFFu);
  ASSERT_TRUE(GlobalMemoryStatusEx(&ex));
  EXPECT_EQ(ex.ullTotalPhys, 6ull << 30);
  // A DWORD setting counts as well.
  ASSERT_EQ(SetTotalPhysicalMemorySetting(std::nullopt), ERROR_SUCCESS);
  ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelvo\\Machine", "TotalPhysicalMemory", 511999999, KEY_WOW64_64KEY),
            ERROR_SUCCESS);
  GlobalMemoryStatus(&old);
  EXPECT_EQ(old.dwTotalPhys, 511999999u);

  ex.dwLength = 32;
  SetLastError(kSentinel);
  EXPECT_FALSE(GlobalMemoryStatusEx(&ex));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(GlobalMemoryStatusEx(nullptr));
}
