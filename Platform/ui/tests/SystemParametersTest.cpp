// SystemParametersInfo's settings in the user's hive, and the theme manager class with its two
// interface sets.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/com/Com.h"
#include "Platform/core/WinError.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/ui/SystemParameters.h"
#include "Platform/ui/ThemeManager.h"
#include "tools/testsupport/TestSupport.h"

namespace win {
namespace {

constexpr const char* kDesktop = "Control Panel\\Desktop";
constexpr const char* kThemes = "Software\\Microsoft\\Windows\\CurrentVersion\\ThemeManager";
const std::vector<BYTE> kDefaultMask = {0x9E, 0x3E, 0x07, 0x80, 0x12, 0x00, 0x00, 0x00};

class SystemParametersTest : public zelvo::test::MachineTest {};

BOOL Get(UINT action) {
  BOOL v = -1;
  EXPECT_TRUE(SystemParametersInfo(action, 0, &v, 0)) << action;
  return v;
}
void* Flag(bool on) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(on ? 1 : 0)); }

// Each UI effect is one bit of the mask; turning it off clears that bit and no other.
TEST_F(SystemParametersTest, UiEffectsAreTheirBitsOfUserPreferencesMask) {
  struct Row {
    const char* name;
    UINT get;
    std::size_t byte;
    BYTE bit;
  } rows[] = {
      {"menu animation", SPI_GETMENUANIMATION, 0, 0x02},      {"combo box", SPI_GETCOMBOBOXANIMATION, 0, 0x04},
      {"list box", SPI_GETLISTBOXSMOOTHSCROLLING, 0, 0x08},    {"gradient", SPI_GETGRADIENTCAPTIONS, 0, 0x10},
      {"selection fade", SPI_GETSELECTIONFADE, 1, 0x04},       {"tooltips", SPI_GETTOOLTIPANIMATION, 1, 0x08},
      {"cursor shadow", SPI_GETCURSORSHADOW, 1, 0x20},         {"drop shadow", SPI_GETDROPSHADOW, 2, 0x04},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(RegSetBinary(HKEY_CURRENT_USER, kDesktop, "UserPreferencesMask", kDefaultMask), ERROR_SUCCESS);
    EXPECT_EQ(Get(r.get), 1);
    ASSERT_TRUE(SystemParametersInfo(r.get + 1, 0, Flag(false), SPIF_UPDATEINIFILE | SPIF_SENDCHANGE));
    auto expected = kDefaultMask;
    expected[r.byte] = static_cast<BYTE>(expected[r.byte] & ~r.bit);
    EXPECT_EQ(RegGetBinary(HKEY_CURRENT_USER, kDesktop, "UserPreferencesMask"), expected);
    EXPECT_EQ(Get(r.get), 0);
    ASSERT_TRUE(SystemParametersInfo(r.get + 1, 0, Flag(true), SPIF_UPDATEINIFILE));
    EXPECT_EQ(RegGetBinary(HKEY_CURRENT_USER, kDesktop, "UserPreferencesMask"), kDefaultMask);
  }
  // A missing or short mask reads as Windows' default and is written at Windows' full length,
  // the bytes it lacked taken from the default, never cut.
  ASSERT_EQ(RegSetBinary(HKEY_CURRENT_USER, kDesktop, "UserPreferencesMask", {0x00, 0x00}), ERROR_SUCCESS);
  EXPECT_EQ(Get(SPI_GETMENUANIMATION), 0);
  EXPECT_EQ(Get(SPI_GETDROPSHADOW), 1);
  ASSERT_TRUE(SystemParametersInfo(SPI_SETDROPSHADOW, 0, Flag(false), 0));
  EXPECT_EQ(RegGetBinary(HKEY_CURRENT_USER, kDesktop, "UserPreferencesMask"),
            (std::vector<BYTE>{0x00, 0x00, 0x03, 0x80, 0x12, 0x00, 0x00, 0x00}));
  {
    RegKey desktop;
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, kDesktop, 0, KEY_SET_VALUE, desktop.put()), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValue(desktop.get(), "UserPreferencesMask"), ERROR_SUCCESS);
  }
  ASSERT_TRUE(SystemParametersInfo(SPI_SETMENUANIMATION, 0, Flag(false), 0));
  auto expected = kDefaultMask;
  expected[0] = static_cast<BYTE>(expected[0] & ~0x02);
  EXPECT_EQ(RegGetBinary(HKEY_CURRENT_USER, kDesktop, "UserPreferencesMask"), expected);
}

TEST_F(SystemParametersTest, TextSettingsWhereWindowsKeepsThem) {
  EXPECT_EQ(Get(SPI_GETDRAGFULLWINDOWS), 1);
  ASSERT_TRUE(SystemParametersInfo(SPI_SETDRAGFULLWINDOWS, 0, nullptr, SPIF_UPDATEINIFILE));
  EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, kDesktop, "DragFullWindows"), "0");
  EXPECT_EQ(Get(SPI_GETDRAGFULLWINDOWS), 0);

  EXPECT_EQ(Get(SPI_GETFONTSMOOTHING), 1);
  ASSERT_TRUE(SystemParametersInfo(SPI_SETFONTSMOOTHING, 0, nullptr, 0));
  EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, kDesktop, "FontSmoothing"), "0");
  ASSERT_TRUE(SystemParametersInfo(SPI_SETFONTSMOOTHING, 1, nullptr, 0));
  EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, kDesktop, "FontSmoothing"), "2");

  ASSERT_TRUE(SystemParametersInfo(SPI_SETMENUSHOWDELAY, 150, nullptr, 0));
  EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, kDesktop, "MenuShowDelay"), "150");
  UINT delay = 0;
  ASSERT_TRUE(SystemParametersInfo(SPI_GETMENUSHOWDELAY, 0, &delay, 0));
  EXPECT_EQ(delay, 150u);

  // The animation record: cbSize and uiParam must both be its size.
  ANIMATIONINFO info{sizeof(ANIMATIONINFO), 0};
  ASSERT_TRUE(SystemParametersInfo(SPI_SETANIMATION, sizeof info, &info, 0));
  EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, "Control Panel\\Desktop\\WindowMetrics", "MinAnimate"), "0");
  info.iMinAnimate = 7;
  ASSERT_TRUE(SystemParametersInfo(SPI_GETANIMATION, sizeof info, &info, 0));
  EXPECT_EQ(info.iMinAnimate, 0);
  ANIMATIONINFO bad{4, 1};
  SetLastError(0);
  EXPECT_FALSE(SystemParametersInfo(SPI_SETANIMATION, sizeof bad, &bad, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SetLastError(0);
  EXPECT_FALSE(SystemParametersInfo(SPI_GETANIMATION, 0, &info, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  SetLastError(0);
  EXPECT_FALSE(SystemParametersInfo(0x9999, 0, nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(SystemParametersInfo(SPI_GETWINDOWSEXTENSION, 1, nullptr, 0));
}

TEST_F(SystemParametersTest, WallpaperIsTheDesktopValueAndIsCutToTheBuffer) {
  std::string path;
  ASSERT_TRUE(SystemParametersInfo(SPI_GETDESKWALLPAPER, 255, &path, 0));
  EXPECT_EQ(path, "C:\\Windows\\Web\\Wallpaper\\img24.jpg");
  ASSERT_TRUE(SystemParametersInfo(SPI_GETDESKWALLPAPER, 4, &path, 0));
  EXPECT_EQ(path, "C:\\");
  const std::string none;
  ASSERT_TRUE(SystemParametersInfo(SPI_SETDESKWALLPAPER, 0, const_cast<std::string*>(&none), SPIF_SENDCHANGE));
  EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, kDesktop, "Wallpaper"), "");
  SetLastError(0);
  EXPECT_FALSE(SystemParametersInfo(SPI_GETDESKWALLPAPER, 0, &path, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// A standard user's settings and theme are that user's own: they land in its hive, and root's
// stay as they were.
TEST_F(SystemParametersTest, AStandardUserChangesOnlyItsOwnSettings) {
  constexpr unsigned kStandardUid = 65534;
  if (zelvo::test::ChildRole() == "user") {
    if (::setresgid(kStandardUid, kStandardUid, kStandardUid) != 0 ||
        ::setresuid(kStandardUid, kStandardUid, kStandardUid) != 0)
      std::exit(90);
    CoInitialize(nullptr);
    ComPtr<IThemeManagerVista> m;
    VARIANT index;
    index.vt = VT_I4;
    index.lVal = 1;
    void* scheme = nullptr;
    const bool ok = SystemParametersInfo(SPI_SETDROPSHADOW, 0, nullptr, SPIF_UPDATEINIFILE) &&
                    CoCreateInstance(CLSID_ThemeManager, nullptr, CLSCTX_INPROC_SERVER, IID_IThemeManagerVista,
                                     m.put()) == S_OK &&
                    m->get_Scheme(&index, reinterpret_cast<IThemeSchemeVista**>(&scheme)) == S_OK &&
                    m->put_SelectedScheme(static_cast<IThemeSchemeVista*>(scheme)) == S_OK && m->ApplyNow() == S_OK;
    if (scheme) static_cast<IThemeSchemeVista*>(scheme)->Release();
    std::exit(ok ? 0 : 1);
  }
  ASSERT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "user"), 0);
  EXPECT_EQ(Get(SPI_GETDROPSHADOW), 1);
  EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, kThemes, "ThemeActive"), "1");
  const std::string user = machine::UserSidForUid(kStandardUid);
  auto mask = RegGetBinary(HKEY_USERS, user + "\\" + kDesktop, "UserPreferencesMask");
  ASSERT_TRUE(mask && mask->size() > 2);
  EXPECT_EQ((*mask)[2] & 0x04, 0);
  EXPECT_EQ(RegGetString(HKEY_USERS, user + "\\" + kThemes, "ThemeActive"), "0");
}

// ---- the theme manager ------------------------------------------------------------------------

template <typename T>
T** Out(ComPtr<T>& p) {
  return reinterpret_cast<T**>(p.put());
}

HRESULT Create(REFIID riid, void** object) {
  EXPECT_TRUE(ThemeManagerRegistered());
  return CoCreateInstance(CLSID_ThemeManager, nullptr, CLSCTX_INPROC_SERVER, riid, object);
}

class ComThread {
 public:
  ComThread() { CoInitialize(nullptr); }
  ~ComThread() { CoUninitialize(); }
};

TEST_F(SystemParametersTest, EachWindowsOffersItsOwnSetAndTheSettingChoosesOthers) {
  ComThread com;
  struct Row {
    const char* setting;  // nullptr: the machine's own choice
    bool xp, vista;
  } rows[] = {{nullptr, false, true}, {"XP", true, false}, {"XP Vista", true, true}, {"", false, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.setting ? r.setting : "(none)");
    if (r.setting)
      ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelvo\\Machine", "ThemeManagerInterfaces", r.setting, REG_SZ,
                             KEY_WOW64_64KEY),
                ERROR_SUCCESS);
    ComPtr<IThemeManagerWinXP> xp;
    ComPtr<IThemeManagerVista> vista;
    EXPECT_EQ(Create(IID_IThemeManagerWinXP, xp.put()), r.xp ? S_OK : E_NOINTERFACE);
    EXPECT_EQ(Create(IID_IThemeManagerVista, vista.put()), r.vista ? S_OK : E_NOINTERFACE);
    EXPECT_EQ(static_cast<bool>(xp), r.xp);
    EXPECT_EQ(static_cast<bool>(vista), r.vista);
  }
}

TEST_F(SystemParametersTest, VistaListsItsSchemesSelectsAndApplies) {
  ComThread com;
  ComPtr<IThemeManagerVista> m;
  ASSERT_EQ(Create(IID_IThemeManagerVista, m.put()), S_OK);
  LONG n = 0;
  ASSERT_EQ(m->get_SchemeCount(&n), S_OK);
  ASSERT_EQ(n, 2);
  VARIANT index;
  index.vt = VT_I4;
  index.lVal = 1;
  ComPtr<IThemeSchemeVista> classic;
  ASSERT_EQ(m->get_Scheme(&index, Out(classic)), S_OK);
  std::string name, path;
  classic->get_DisplayName(&name);
  classic->get_Path(&path);
  EXPECT_EQ(name, "Windows Classic");
  EXPECT_EQ(path, "");
  LONG styles = 0;
  ASSERT_EQ(classic->get_StyleCount(&styles), S_OK);
  ASSERT_EQ(styles, 2);
  index.lVal = 0;
  ComPtr<IThemeStyleVista> style;
  ASSERT_EQ(classic->get_Style(&index, Out(style)), S_OK);
  style->get_Name(&name);
  EXPECT_EQ(name, "@themeui.dll,-854");
  index.lVal = 2;
  EXPECT_EQ(m->get_Scheme(&index, Out(classic)), E_INVALIDARG);
  EXPECT_EQ(m->get_Scheme(nullptr, Out(classic)), E_INVALIDARG);

  // The standard style is in use on a new profile.
  ComPtr<IThemeSchemeVista> selected;
  ASSERT_EQ(m->get_SelectedScheme(Out(selected)), S_OK);
  selected->get_DisplayName(&name);
  EXPECT_EQ(name, "Windows Aero");

  index.lVal = 1;
  ASSERT_EQ(m->get_Scheme(&index, Out(classic)), S_OK);
  ASSERT_EQ(m->put_SelectedScheme(classic.get()), S_OK);
  // Choosing changes nothing stored until it is applied.
  EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, kThemes, "ThemeActive"), "1");
  ASSERT_EQ(m->ApplyNow(), S_OK);
  EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, kThemes, "ThemeActive"), "0");
  ComPtr<IThemeManagerVista> again;
  ASSERT_EQ(Create(IID_IThemeManagerVista, again.put()), S_OK);
  ASSERT_EQ(again->get_SelectedScheme(Out(selected)), S_OK);
  selected->get_DisplayName(&name);
  EXPECT_EQ(name, "Windows Classic");

  // A DllName that no listed scheme has: nothing is selected.
  ASSERT_EQ(RegSetString(HKEY_CURRENT_USER, kThemes, "ThemeActive", "1"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(HKEY_CURRENT_USER, kThemes, "DllName", "C:\\Themes\\gone.msstyles"), ERROR_SUCCESS);
  ASSERT_EQ(Create(IID_IThemeManagerVista, again.put()), S_OK);
  EXPECT_EQ(again->get_SelectedScheme(Out(selected)), S_FALSE);
  EXPECT_FALSE(selected);
}

class ThemeManagerXpTest : public zelvo::test::MachineTest {
 public:
  ThemeManagerXpTest() : MachineTest({machine::WindowsVersion::XP, false}) {}
};

TEST_F(ThemeManagerXpTest, XpListsItsOwnSchemesAndTakesIndexesByValue) {
  ComThread com;
  ComPtr<IThemeManagerWinXP> m;
  ASSERT_EQ(Create(IID_IThemeManagerWinXP, m.put()), S_OK);
  ComPtr<IThemeManagerVista> vista;
  EXPECT_EQ(Create(IID_IThemeManagerVista, vista.put()), E_NOINTERFACE);
  LONG n = 0;
  ASSERT_EQ(m->get_SchemeCount(&n), S_OK);
  ASSERT_EQ(n, 2);
  ComPtr<IThemeSchemeWinXP> selected;
  ASSERT_EQ(m->get_SelectedScheme(Out(selected)), S_OK);
  std::string path;
  selected->get_Path(&path);
  EXPECT_EQ(path, "%SystemRoot%\\resources\\Themes\\Luna\\Luna.msstyles");
  VARIANT index;
  index.vt = VT_I4;
  index.lVal = 1;
  ComPtr<IThemeSchemeWinXP> classic;
  ASSERT_EQ(m->get_Scheme(index, Out(classic)), S_OK);
  std::string name;
  classic->get_DisplayName(&name);
  EXPECT_EQ(name, "Windows Classic style");
  // An XP object is a dual interface.
  void* dispatch = nullptr;
  ASSERT_EQ(m->QueryInterface(IID_IDispatch, &dispatch), S_OK);
  static_cast<IUnknown*>(dispatch)->Release();
}

}  // namespace
}  // namespace win
