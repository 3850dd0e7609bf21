// The shell's Add/Remove Programs objects: roots and views, info masks, slow and cached
// information, and the commands Modify and Repair run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include <unistd.h>

#include "Platform/com/Com.h"
#include "Platform/core/Paths.h"
#include "Platform/core/WinError.h"
#include "Platform/registry/OutsideCalls.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/shell/AppManager.h"
#include "Platform/shell/SlowInfoCache.h"
#include "tools/testsupport/TestSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

using namespace win;
namespace fs = std::filesystem;

namespace {

constexpr const char* kUninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
constexpr const char* kArpCache = "Software\\Microsoft\\Windows\\CurrentVersion\\App Management\\ARPCache\\";
constexpr const char* kProduct = "{6A1B2C3D-0000-4000-8000-00000000AB01}";

void Set(HKEY root, REGSAM view, const std::string& entry, const char* value, const std::string& text) {
  ASSERT_EQ(RegSetString(root, kUninstall + entry, value, text, REG_SZ, view), 0) << entry << " " << value;
}
void SetDword(HKEY root, REGSAM view, const std::string& entry, const char* value, DWORD data) {
  ASSERT_EQ(RegSetDword(root, kUninstall + entry, value, data, view), 0) << entry << " " << value;
}

class AppManagerTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    // 64-bit view: an Installer product.
    Set(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, kProduct, "DisplayName", "ZT Installer Product");
    SetDword(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, kProduct, "WindowsInstaller", 1);
    Set(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, kProduct, "ModifyPath", std::string("MsiExec.exe /I") + kProduct);
    Set(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, kProduct, "DisplayIcon", "C:\\Windows\\Installer\\zt.ico");
    Set(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, kProduct, "InstallDate", "20080131");
    SetDword(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, kProduct, "EstimatedSize", 5000000);
    // 32-bit view: a plain program in its folder, which cannot be repaired.
    Set(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, "ZT Notes", "DisplayName", "ZT Notes");
    Set(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, "ZT Notes", "InstallLocation", "C:\\Program Files (x86)\\ZT Notes");
    Set(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, "ZT Notes", "UninstallString", "C:\\Windows\\System32\\MsiExec.exe /u");
    // Hidden entries.
    Set(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, "ZT Component", "DisplayName", "ZT Component");
    SetDword(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, "ZT Component", "SystemComponent", 1);
    Set(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, "ZT Child", "DisplayName", "ZT Child");
    Set(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, "ZT Child", "ParentKeyName", "ZT Notes");
    Set(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, "ZT Nameless", "UninstallString", "x.exe");
    // The user's own: modified through its ModifyPath; not to be modified.
    Set(HKEY_CURRENT_USER, 0, "ZT User Tool", "DisplayName", "ZT User Tool");
    Set(HKEY_CURRENT_USER, 0, "ZT User Tool", "ModifyPath", "C:\\Windows\\System32\\MsiExec.exe /custom \"a b\"");
    Set(HKEY_CURRENT_USER, 0, "ZT Locked", "DisplayName", "ZT Locked");
    Set(HKEY_CURRENT_USER, 0, "ZT Locked", "ModifyPath", "C:\\Windows\\System32\\MsiExec.exe /locked");
    SetDword(HKEY_CURRENT_USER, 0, "ZT Locked", "NoModify", 1);
  }
  void TearDown() override {
    CoUninitialize();
    MachineTest::TearDown();
  }

  // The applications the manager lists, by display name, in enumeration order.
  std::vector<std::pair<std::string, ComPtr<IInstalledApp>>> Apps() {
    std::vector<std::pair<std::string, ComPtr<IInstalledApp>>> apps;
    ComPtr<IShellAppManager> manager;
    EXPECT_EQ(CoCreateInstance(CLSID_ShellAppManager, nullptr, CLSCTX_INPROC_SERVER, IID_IShellAppManager,
                               manager.put()),
              S_OK);
    if (!manager) return apps;
    ComPtr<IEnumInstalledApps> apps_enum;
    EXPECT_EQ(manager->EnumInstalledApps(reinterpret_cast<IEnumInstalledApps**>(apps_enum.put())), S_OK);
    ComPtr<IInstalledApp> app;
    for (int guard = 0; guard < 1000 && apps_enum->Next(reinterpret_cast<IInstalledApp**>(app.put())) == S_OK;
         ++guard) {
      APPINFODATA info;
      info.dwMask = AIM_DISPLAYNAME;
      EXPECT_EQ(app->GetAppInfo(&info), S_OK);
      apps.emplace_back(info.pszDisplayName, app);
    }
    return apps;
  }

  ComPtr<IInstalledApp> App(const std::string& name) {
    for (auto& [n, app] : Apps())
      if (n == name) return app;
    ADD_FAILURE() << name << " not listed";
    return {};
  }
};

}  // namespace

TEST_F(AppManagerTest, BothRootsAndViewsInOrderWithoutHiddenEntries) {
  std::vector<std::string> ours;
  for (auto& [name, app] : Apps())
    if (name.rfind("ZT ", 0) == 0) ours.push_back(name);
  EXPECT_EQ(ours, (std::vector<std::string>{"ZT Installer Product", "ZT Notes", "ZT Locked", "ZT User Tool"}));

  // The enumerator class can be made directly too, and Reset starts again.
  ComPtr<IEnumInstalledApps> direct;
  ASSERT_EQ(CoCreateInstance(CLSID_EnumInstalledApps, nullptr, CLSCTX_INPROC_SERVER, IID_IEnumInstalledApps,
                             direct.put()),
            S_OK);
  ComPtr<IInstalledApp> first;
  ASSERT_EQ(direct->Next(reinterpret_cast<IInstalledApp**>(first.put())), S_OK);
  ASSERT_EQ(direct->Reset(), S_OK);
  ComPtr<IShellApp> asShellApp;
  EXPECT_EQ(first->QueryInterface(IID_IShellApp, asShellApp.put()), S_OK);
  DWORD count = 0;
  ComPtr<IShellAppManager> manager;
  ASSERT_EQ(CoCreateInstance(CLSID_ShellAppManager, nullptr, CLSCTX_ALL, IID_IShellAppManager, manager.put()), S_OK);
  EXPECT_EQ(manager->GetNumberofInstalledApps(&count), E_NOTIMPL);
}

TEST_F(AppManagerTest, InfoMasksAnswerOnlyWhatIsThere) {
  auto app = App("ZT Installer Product");
  ASSERT_TRUE(app);
  APPINFODATA info;
  info.dwMask = AIM_DISPLAYNAME | AIM_INSTALLDATE | AIM_IMAGE | AIM_INSTALLLOCATION | AIM_PUBLISHER;
  ASSERT_EQ(app->GetAppInfo(&info), S_OK);
  EXPECT_EQ(info.dwMask, AIM_DISPLAYNAME | AIM_INSTALLDATE | AIM_IMAGE);
  EXPECT_EQ(info.pszInstallDate, "20080131");
  EXPECT_EQ(info.pszImage, "C:\\Windows\\Installer\\zt.ico");
  EXPECT_EQ(info.pszInstallLocation, "");
  APPINFODATA wrongSize;
  wrongSize.cbSize = 120;
  wrongSize.dwMask = AIM_DISPLAYNAME;
  EXPECT_EQ(app->GetAppInfo(&wrongSize), E_INVALIDARG);

  struct Row {
    const char* name;
    DWORD actions;
  } const rows[] = {
      {"ZT Installer Product", APPACTION_UNINSTALL | APPACTION_MODIFY | APPACTION_REPAIR},
      {"ZT Notes", APPACTION_UNINSTALL},
      {"ZT User Tool", APPACTION_MODIFY},
      {"ZT Locked", 0},
  };
  for (auto const& r : rows) {
    auto a = App(r.name);
    ASSERT_TRUE(a) << r.name;
    DWORD actions = 0xFFFF;
    EXPECT_EQ(a->GetPossibleActions(&actions), S_OK) << r.name;
    EXPECT_EQ(actions, r.actions) << r.name;
  }
}

TEST_F(AppManagerTest, SlowInformationWorkedOutOrTakenFromTheCache) {
  // The folder holds 1000 bytes and a link to a far bigger file outside it, which is not counted.
  fs::path folder = *HostPathFromWinPath("C:\\Program Files (x86)");
  fs::create_directories(folder / "ZT Notes" / "sub");
  std::ofstream(folder / "ZT Notes" / "a.bin") << std::string(600, 'a');
  std::ofstream(folder / "ZT Notes" / "sub" / "b.bin") << std::string(400, 'b');
  std::ofstream(MachinePath() / "big.bin") << std::string(100000, 'c');
  fs::create_symlink(MachinePath() / "big.bin", folder / "ZT Notes" / "link.bin");
  fs::create_directory_symlink(MachinePath(), folder / "ZT Notes" / "machine");

  SLOWAPPINFO slow;
  ASSERT_EQ(App("ZT Notes")->GetSlowAppInfo(&slow), S_OK);
  EXPECT_EQ(slow.ullSize, 1000u);
  ASSERT_EQ(App("ZT Installer Product")->GetSlowAppInfo(&slow), S_OK);
  EXPECT_EQ(slow.ullSize, 5000000ull * 1024);
  EXPECT_EQ(slow.pszImage, "C:\\Windows\\Installer\\zt.ico");

  shell::SlowInfoCacheRecord cached;
  cached.installSize = 123456;
  cached.lastUsed = {0x11223344, 0x01C86000};
  cached.timesUsed = 7;
  cached.image = "C:\\Program Files (x86)\\ZT Notes\\notes.exe";
  std::vector<BYTE> bytes = shell::FormatSlowInfoCache(cached);
  ASSERT_EQ(bytes.size(), 552u);
  ASSERT_EQ(RegSetBinary(HKEY_CURRENT_USER, std::string(kArpCache) + "ZT Notes", "SlowInfoCache", bytes), 0);
  ASSERT_EQ(App("ZT Notes")->GetCachedSlowAppInfo(&slow), S_OK);
  EXPECT_EQ(slow.ullSize, 123456u);
  EXPECT_EQ(slow.ftLastUsed.dwHighDateTime, 0x01C86000u);
  EXPECT_EQ(slow.iTimesUsed, 7);
  EXPECT_EQ(slow.pszImage, *cached.image);
  EXPECT_EQ(App("ZT User Tool")->GetCachedSlowAppInfo(&slow), E_FAIL);  // nothing cached

  // Values that are cut or claim more than they hold: a short value is refused, and a name is
  // read only as far as both the value and its own size reach (ASan watches the exact buffers).
  struct Row {
    const char* name;
    std::size_t keep;
    DWORD declared;
    bool ok;
    std::string image;
  } const rows[] = {
      {"whole", 552, 552, true, *cached.image},
      {"fixed part only", 28, 28, true, ""},
      {"shorter than the fixed part", 27, 27, false, ""},
      {"claims more than it holds", 100, 552, false, ""},
      {"claims less than the fixed part", 552, 12, false, ""},
      {"name cut after three characters, no terminator", 34, 34, true, "C:\\"},
      {"odd byte after the name's units", 35, 35, true, "C:\\"},
  };
  for (auto const& r : rows) {
    std::vector<BYTE> value(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(r.keep));
    if (value.size() >= 4) {
      value[0] = static_cast<BYTE>(r.declared);
      value[1] = static_cast<BYTE>(r.declared >> 8);
    }
    auto parsed = shell::ParseSlowInfoCache(value.data(), value.size());
    EXPECT_EQ(parsed.has_value(), r.ok) << r.name;
    if (parsed) {
      EXPECT_EQ(parsed->image.value_or(""), r.image) << r.name;
    }
    ASSERT_EQ(RegSetBinary(HKEY_CURRENT_USER, std::string(kArpCache) + "ZT Notes", "SlowInfoCache", value), 0);
    EXPECT_EQ(App("ZT Notes")->GetCachedSlowAppInfo(&slow), r.ok ? S_OK : E_FAIL) << r.name;
  }
}

TEST_F(AppManagerTest, ModifyAndRepairRunThroughTheRecorder) {
  std::string msiExec = "C:\\WINDOWS\\system32\\MsiExec.exe";
  EXPECT_EQ(App("ZT Installer Product")->Modify(nullptr), S_OK);
  EXPECT_EQ(App("ZT Installer Product")->Repair(1), S_OK);
  EXPECT_EQ(App("ZT User Tool")->Modify(nullptr), S_OK);
  EXPECT_EQ(App("ZT Locked")->Modify(nullptr), E_FAIL);
  EXPECT_EQ(App("ZT Notes")->Repair(1), E_NOTIMPL);
  auto calls = machine::ReadOutsideCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].commandLine, msiExec + " /I" + kProduct);
  EXPECT_EQ(calls[1].commandLine, msiExec + " /f" + kProduct);
  EXPECT_EQ(calls[2].commandLine, "C:\\Windows\\System32\\MsiExec.exe /custom \"a b\"");
  // A program that fails makes the call fail.
  ASSERT_EQ(machine::SetOutsideExitCode("MsiExec.exe", 1602), ERROR_SUCCESS);
  EXPECT_EQ(App("ZT Installer Product")->Modify(nullptr), E_FAIL);
}

TEST(SlowInfoCacheFuzzTest, CutAndMutatedValuesNeverReadOutside) {
  shell::SlowInfoCacheRecord r;
  r.image = "C:\\Program Files\\x\\y.exe";
  std::vector<BYTE> whole = shell::FormatSlowInfoCache(r);
  std::mt19937 rng(18);
  for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
    std::vector<BYTE> v(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
    LLVMFuzzerTestOneInput(v.data(), v.size());
  }
  for (int i = 0; i < 2000; ++i) {
    std::vector<BYTE> v = whole;
    v.resize(rng() % (whole.size() + 1));
    for (int k = 0; k < 4 && !v.empty(); ++k) v[rng() % v.size()] = static_cast<BYTE>(rng());
    LLVMFuzzerTestOneInput(v.data(), v.size());
  }
}
