// The registry key security component: the root-key names, its mask and view conversions, the
// descriptor it writes as another reader of the format decodes it, and rights asked per call.
#include <gtest/gtest.h>

#include <unistd.h>

#include "Components/winlayer/PackageInit.h"
#include "Components/winlayer/RegSecur.h"
#include "Components/winlayer/tests/WinlayerTestSupport.h"
#include "Platform/core/WinError.h"
#include "Platform/registry/Registry.h"
#include "tools/testsupport/TestSupport.h"

using namespace winlayer;
using winlayer::test::SambaSddl;

namespace {

// The conversions as a descendant sees them.
class TVisibleRegSecurity : public TNTRegSecurity {
 public:
  using TNTRegSecurity::AllowedAccessMasksToDWORD;
  using TNTRegSecurity::DeniedAccessMasksToDWORD;
  using TNTRegSecurity::DWORDToAccessAllowedMasks;
  using TNTRegSecurity::DWORDToAccessAuditMasks;
};

TEST(RegistrySecurityConversions, RootNamesMasksAndViews) {
  auto roots = GetRootKeyList();
  ASSERT_EQ(roots.size(), 7u);
  EXPECT_EQ(roots.front(), std::make_pair(std::string("HKEY_CLASSES_ROOT"), win::DWORD{0x80000000u}));
  EXPECT_EQ(roots.back(), std::make_pair(std::string("HKEY_DYN_DATA"), win::DWORD{0x80000006u}));
  struct NameRow {
    std::string name;
    win::DWORD value;
  } const names[] = {
      {"HKEY_USERS", 0x80000003u}, {"12", 12}, {"hkey_users", 0}, {"12x", 0}, {"", 0}, {"4294967296", 0},
  };
  for (auto const& row : names) EXPECT_EQ(GetRootValue(row.name), row.value) << "'" << row.name << "'";
  EXPECT_EQ(GetRootName(0x80000005u), "HKEY_CURRENT_CONFIG");
  EXPECT_EQ(GetRootName(7), "7");

  TVisibleRegSecurity sec;
  struct ViewRow {
    win::DWORD given, kept;
  } const views[] = {{0x300, 0x100}, {0x1, 0}, {0x200, 0x200}, {0x100, 0x100}, {0x301, 0x100}, {0, 0}};
  for (auto const& row : views) {
    sec.SetWin64Redirect(row.given);
    EXPECT_EQ(sec.Win64Redirect(), row.kept) << std::hex << row.given;
  }
  EXPECT_EQ(sec.DWORDToAccessAllowedMasks(0xF003F), kKeyFullControl);
  EXPECT_EQ(sec.DWORDToAccessAuditMasks(0xF003F), kKeyFullControl);
  EXPECT_EQ(sec.DWORDToAccessAllowedMasks(0x20019), 0x20019u);
  EXPECT_EQ(sec.AllowedAccessMasksToDWORD(kKeyFullControl), 0xF003Fu);
  EXPECT_EQ(sec.DeniedAccessMasksToDWORD(kKeyFullControl), 0xF003Fu);
  EXPECT_EQ(sec.AllowedAccessMasksToDWORD(0x1), 0x1u);
}

class RegistrySecurity : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    if (getuid() != 0) GTEST_SKIP() << "needs root";
    win::HKEY key = nullptr;
    ASSERT_EQ(win::RegCreateKeyEx(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\ZTestRegSec\\Child", 0, win::KEY_ALL_ACCESS, &key),
              0);
    win::RegCloseKey(key);
  }
  PackageScope package_;
};

TEST_F(RegistrySecurity, WritesTheAccessListAsOneDescriptorOtherReadersDecode) {
  TNTRegSecurity sec;
  sec.SetCurrentPath("SOFTWARE\\ZTestRegSec");
  EXPECT_EQ(sec.ObjectName(), "MACHINE\\SOFTWARE\\ZTestRegSec");
  TAccessControlList* list = sec.GetAccessList();
  list->BeginUpdate();
  list->Clear();
  list->Add("Administrators", kKeyFullControl, actAccessAllowed, AceFlag(acfContainer));
  list->Add("Users", win::KEY_READ, actAccessAllowed, 0);
  list->Add("Guests", win::KEY_SET_VALUE, actAccessDenied, 0);
  list->EndUpdate();

  win::HKEY key = nullptr;
  ASSERT_EQ(win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\ZTestRegSec", 0, win::KEY_READ, &key), 0);
  std::vector<win::BYTE> stored;
  ASSERT_EQ(win::RegGetKeySecurity(key, win::DACL_SECURITY_INFORMATION, &stored), 0);
  win::RegCloseKey(key);
  // Full control is written as KEY_ALL_ACCESS (0xF003F), the denial first.
  EXPECT_EQ(SambaSddl(stored), "D:(D;;DC;;;BG)(A;CI;RPWPCCDCLCRCWOWDSDSW;;;BA)(A;;RPCCRCSW;;;BU)");
  TAccessControlList* again = sec.GetAccessList();
  ASSERT_EQ(again->Count(), 3);
  EXPECT_EQ(again->Items(1)->Mask(), kKeyFullControl);
}

// Each call opens the key with the rights it needs: enumerating subkeys after a descriptor
// read does not inherit that read's READ_CONTROL alone.
TEST_F(RegistrySecurity, EachCallAsksForItsOwnRights) {
  TNTRegSecurity sec;
  sec.SetCurrentPath("SOFTWARE\\ZTestRegSec");
  EXPECT_FALSE(sec.KeyOwner().empty());
  EXPECT_EQ(sec.GetSubKeys(), std::vector<std::string>{"Child"});
  sec.SetWin64Redirect(win::KEY_WOW64_64KEY);
  EXPECT_EQ(sec.GetAccessList()->Count() > 0, true);
  EXPECT_EQ(sec.GetSubKeys(), std::vector<std::string>{"Child"});
}

}  // namespace
