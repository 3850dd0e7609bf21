// The module table: the project's own shared objects by full path, system modules by name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "Platform/core/Paths.h"
#include "Platform/core/WinError.h"
#include "Platform/modules/MachineModules.h"
#include "Platform/registry/RegistryHelpers.h"
#include "tools/testsupport/TestSupport.h"

using namespace win;
namespace fs = std::filesystem;

namespace {

constexpr DWORD kSentinel = 0xDEADBEEF;
const std::string kServer = ZELVO_TEST_COM_SERVER;

int CallCounter(modules::HMODULE h) {
  auto proc = modules::GetProcAddress(h, "ZelvoTestCalls");
  EXPECT_NE(proc, nullptr);
  return proc ? reinterpret_cast<int (*)()>(proc)() : -1;
}

}  // namespace

class ModulesTest : public zelvo::test::MachineTest {};

TEST_F(ModulesTest, AFullPathLoadsOnceCountsAndUnloadsAtZero) {
  // The host path and the drive path name one file: one module, two counts.
  modules::HMODULE a = modules::LoadLibrary(kServer);
  ASSERT_NE(a, nullptr) << GetLastError();
  std::string winPath = WinPathFromHostPath(kServer);
  modules::HMODULE b = modules::LoadLibrary(winPath);
  ASSERT_EQ(b, a) << winPath;
  EXPECT_EQ(modules::LoadCount(kServer), 2);
  EXPECT_EQ(modules::GetModuleHandle(winPath), a);
  EXPECT_EQ(CallCounter(a), 1);
  EXPECT_EQ(CallCounter(b), 2);

  SetLastError(kSentinel);
  EXPECT_EQ(modules::GetProcAddress(a, "NoSuchExport"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

  EXPECT_TRUE(modules::FreeLibrary(b));
  EXPECT_EQ(modules::LoadCount(kServer), 1);
  EXPECT_EQ(CallCounter(a), 3);  // still the same loaded object
  EXPECT_TRUE(modules::FreeLibrary(a));
  EXPECT_EQ(modules::LoadCount(kServer), 0);
  EXPECT_EQ(modules::GetModuleHandle(kServer), nullptr);
  SetLastError(kSentinel);
  EXPECT_FALSE(modules::FreeLibrary(a));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  // Unloaded for real: a new load starts with fresh state.
  modules::HMODULE c = modules::LoadLibrary(kServer);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(CallCounter(c), 1);
  modules::FreeLibrary(c);
}

TEST_F(ModulesTest, NamesThatAreNotAFullPathToALoadableFileAreRefused) {
  fs::path dir = MachinePath() / "modules";
  fs::create_directories(dir);
  std::ofstream(dir / "text.dll") << "not a shared object";
  fs::copy_file(kServer, dir / "shared.dll");
  fs::copy_file(kServer, dir / "open.dll");
  ::chmod((dir / "open.dll").c_str(), 0666);
  fs::copy_file(kServer, dir / "theirs.dll");
  ASSERT_EQ(::chown((dir / "theirs.dll").c_str(), 65534, 65534), 0);
  std::string serverName = fs::path(kServer).filename().string();
  std::string serverFolder = fs::path(kServer).parent_path().string();

  struct Row {
    const char* name;
    std::string path;
    DWORD error;
  } const rows[] = {
      {"bare name of a shared object", serverName, ERROR_MOD_NOT_FOUND},
      {"relative with a folder", "sub\\" + serverName, ERROR_MOD_NOT_FOUND},
      {"dot component", serverFolder + "/./" + serverName, ERROR_MOD_NOT_FOUND},
      {"climbs back into its folder", serverFolder + "/../" + fs::path(serverFolder).filename().string() + "/" + serverName,
       ERROR_MOD_NOT_FOUND},
      {"drive path that climbs", WinPathFromHostPath(dir) + "\\..\\modules\\shared.dll", ERROR_MOD_NOT_FOUND},
      {"missing file", (dir / "missing.dll").string(), ERROR_MOD_NOT_FOUND},
      {"a folder", dir.string(), ERROR_MOD_NOT_FOUND},
      {"not a shared object", (dir / "text.dll").string(), ERROR_BAD_EXE_FORMAT},
      {"writable by others", (dir / "open.dll").string(), ERROR_ACCESS_DENIED},
      {"another account's", (dir / "theirs.dll").string(), ERROR_ACCESS_DENIED},
  };
  for (auto const& r : rows) {
    SetLastError(kSentinel);
    modules::HMODULE h = modules::LoadLibrary(r.path);
    EXPECT_EQ(h, nullptr) << r.name;
    EXPECT_EQ(GetLastError(), r.error) << r.name << ": " << r.path;
    if (h) modules::FreeLibrary(h);
  }
  // The same bytes, owned by this account and closed to others, load.
  modules::HMODULE h = modules::LoadLibrary(WinPathFromHostPath(dir / "shared.dll"));
  ASSERT_NE(h, nullptr) << GetLastError();
  EXPECT_NE(modules::GetProcAddress(h, "DllGetClassObject"), nullptr);
  modules::FreeLibrary(h);
}

TEST_F(ModulesTest, BareNamesStillFindOnlySystemModules) {
  modules::HMODULE k = modules::LoadLibrary("KERNEL32.DLL");
  ASSERT_NE(k, nullptr);
  EXPECT_NE(modules::GetProcAddress(k, "GetVersionExA"), nullptr);
  modules::FreeLibrary(k);
  SetLastError(kSentinel);
  EXPECT_EQ(modules::LoadLibrary(modules::SystemDirectory() + "\\evil.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

namespace {
int VersionedExport() { return 7; }
void AddVersionedExports(std::vector<modules::ExportEntry>& out) {
  out.push_back({"kernel32.dll", "ZelvoVistaOnly", modules::ToProc(&VersionedExport), 6, true});
}
}  // namespace

// The version bindings depend on is kept between bindings, yet a change of it in this process
// is seen by the very next binding, both ways.
TEST_F(ModulesTest, AVersionedExportFollowsTheVersionThisProcessWrites) {
  modules::AddExportSource(&AddVersionedExports);
  modules::HMODULE k = modules::LoadLibrary("kernel32.dll");
  ASSERT_NE(k, nullptr);
  auto setVersion = [](const char* v) {
    ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentVersion", v,
                           REG_SZ),
              ERROR_SUCCESS);
  };
  struct Step {
    const char* version;
    bool bound;
  };
  for (Step s : {Step{"6.0", true}, Step{"6.0", true}, Step{"5.1", false}, Step{"5.1", false}, Step{"6.1", true}}) {
    setVersion(s.version);
    for (int again = 0; again < 2; ++again) {
      SetLastError(0);
      auto proc = modules::GetProcAddress(k, "ZelvoVistaOnly");
      EXPECT_EQ(proc != nullptr, s.bound) << s.version;
      if (!proc) EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    }
  }
  setVersion("6.0");
  modules::FreeLibrary(k);
}
