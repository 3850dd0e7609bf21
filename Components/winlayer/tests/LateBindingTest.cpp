#include <gtest/gtest.h>

#include "Components/winlayer/AdvApi32.h"
#include "Components/winlayer/LateBinding.h"
#include "Components/winlayer/ModuleExports.h"
#include "Components/winlayer/NTException.h"
#include "Components/winlayer/NTSecurity.h"
#include "Components/winlayer/NT_vs_95.h"
#include "Components/winlayer/NetApi32.h"
#include "Components/winlayer/PackageInit.h"
#include "Platform/core/WinError.h"

namespace winlayer {
std::size_t NetApi32NameCountForTests();
}

using namespace winlayer;

TEST(MachineModules, LoadOnlyFromTheSystemFolder) {
  struct Row { const char* name; bool loads; };
  for (Row r : {Row{"advapi32.dll", true}, Row{"ADVAPI32.DLL", true}, Row{"C:\\WINDOWS\\system32\\advapi32.dll", true},
                Row{"c:/windows/SYSTEM32/netapi32.dll", true},
                Row{".\\advapi32.dll", false}, Row{"advapi32.dll\\..\\x.dll", false},
                Row{"C:\\Program Files\\Zelvo\\advapi32.dll", false}, Row{"D:\\advapi32.dll", false},
                Row{"radmin32.dll", false}, Row{"evil.dll", false}}) {
    win::SetLastError(0);
    modules::HMODULE h = modules::LoadLibrary(r.name);
    EXPECT_EQ(h != nullptr, r.loads) << r.name;
    if (h) {
      modules::FreeLibrary(h);
    } else {
      EXPECT_EQ(win::GetLastError(), win::ERROR_MOD_NOT_FOUND) << r.name;
    }
  }
}

TEST(LateBinding, TwoInitializationsLoadOnceAndTheLastFinalizationFrees) {
  // A unit of its own: the package's units may already hold the library from earlier tests.
  BindingUnit unit([] { return std::string("advapi32.dll"); }, {{"RegCloseKey", "RegCloseKey"}}, "");
  const int before = modules::LoadCount("advapi32.dll");
  unit.Initialize();
  unit.Initialize();
  EXPECT_EQ(modules::LoadCount("advapi32.dll"), before + 1);
  EXPECT_EQ(unit.LibraryName(), "advapi32.dll");
  unit.Finalize();
  EXPECT_EQ(modules::LoadCount("advapi32.dll"), before + 1);
  unit.Finalize();
  EXPECT_EQ(modules::LoadCount("advapi32.dll"), before);

  // A call after the last finalization binds again rather than failing on an empty library.
  EXPECT_TRUE(unit.Has("RegCloseKey"));
  EXPECT_EQ(modules::LoadCount("advapi32.dll"), before + 1);
}

TEST(LateBinding, AMissingExportFailsOnlyItsOwnWrapper) {
  modules::SetExportOverride("advapi32.dll", "ChangeServiceConfig2W", nullptr);
  modules::SetExportOverride("advapi32.dll", "CloseServiceHandle",
                             modules::ToProc(+[](int) { return true; }));
  PackageScope package;
  try {
    AdvApi32Unit().Entry<void (*)()>("ChangeServiceConfig2W");
    FAIL() << "no exception";
  } catch (const ENTException& e) {
    EXPECT_EQ(e.ErrorCode, 0u);
    EXPECT_STREQ(e.what(), "Cannot load library \"advapi32.dll\" or linked libraries");
  }
  EXPECT_TRUE(AdvApi32Unit().Has("CloseServiceHandle"));
  modules::ClearExportOverrides();
}

TEST(LateBinding, NetApiHasItsFiftySixNames) {
  EXPECT_EQ(NetApi32NameCountForTests(), 56u);
  PackageScope package;
  EXPECT_EQ(NetApi32Unit().LibraryName(), "netapi32.dll");
  EXPECT_TRUE(NetApi32Unit().Has("NetServerEnum"));
  EXPECT_TRUE(NetApi32Unit().Has("NetApiBufferFree"));
  // What the machine's LAN Manager lacks fails on use, not at load.
  EXPECT_TRUE(NetApi32Unit().Has("NetShareEnum"));
  EXPECT_FALSE(NetApi32Unit().Has("NetMessageNameEnum"));
  EXPECT_THROW(NetApi32Unit().Entry<void (*)()>("NetMessageNameEnum"), ENTException);
}

TEST(NT_vs_95, StringForms) {
  EXPECT_EQ(SomeCharToString(nullptr), "");
  std::vector<win::BYTE> buffer;
  win::BYTE* p = StringToSomeChar("Zelvo", buffer, 3);
  EXPECT_EQ(buffer, (std::vector<win::BYTE>{'Z', 0, 'e', 0, 'l', 0, 0, 0}));
  EXPECT_EQ(SomeCharToString(p), "Zel");
}

TEST(NTSecurity, LsaStrings) {
  LSA_UNICODE_STRING s;
  InitLsaString(s, "Admin");
  EXPECT_EQ(s.Length, 10);
  EXPECT_EQ(s.MaximumLength, 12);
  EXPECT_EQ(s.Buffer.size(), 12u);
  EXPECT_EQ(LsaStringToString(s), "Admin");
  InitLsaString(s, "");
  EXPECT_EQ(s.Length, 0);
  EXPECT_EQ(s.MaximumLength, 0);
  EXPECT_TRUE(s.Buffer.empty());
  EXPECT_EQ(LsaStringToString(s), "");
}
