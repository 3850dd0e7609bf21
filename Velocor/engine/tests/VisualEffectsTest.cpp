// The visual effects area on whole machines: the theme manager's wrappers, the visual style's
// scheme search, the wallpaper and the sixteen effects, applied and reversed.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "Outside/Corekit/UndoCenter.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Outside/Corekit/tests/CorekitTestSupport.h"
#include "Platform/com/Com.h"
#include "Platform/core/WinError.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/RegFile.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Velocor/engine/ThemeUI.h"
#include "Velocor/engine/ZVQuestionnaire.h"
#include "Velocor/engine/ZVTuningPossibilityVisualEffects.h"
#include "Velocor/engine/host/HeadlessHost.h"

using namespace zelvo::test;
using TEffect = TZVTuningPossibilityOpticalCustom::TEffect;

namespace {

constexpr const char* kDesktop = "Control Panel\\Desktop";
constexpr const char* kMetrics = "Control Panel\\Desktop\\WindowMetrics";
constexpr const char* kAdvanced = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced";
constexpr const char* kThemes = "Software\\Microsoft\\Windows\\CurrentVersion\\ThemeManager";
constexpr const char* kMachine = "SOFTWARE\\Zelvo\\Machine";

class VisualEffectsTest : public TuningMachineTest {
 public:
  explicit VisualEffectsTest(MachineOptions options = {}) : TuningMachineTest(options) {}
  void Scan(std::uint8_t answer) {
    TZVQuestionnaire().SetVisualEffects(answer);
    host = std::make_unique<THeadlessHost>();
    area = std::make_shared<TZVTuningPossibilityVisualEffectsArea>();
    ASSERT_TRUE(host->Scanner().AddArea(area));
    ASSERT_TRUE(host->ScanAndWait());
    ASSERT_FALSE(host->LastAborted);
  }
  PossibilityPtr Find(const std::string& id) {
    for (auto& p : host->All())
      if (static_cast<TZVTuningPossibilityBase&>(*p).Id() == id) return p;
    return nullptr;
  }
  std::vector<std::string> Ids() {
    std::vector<std::string> ids;
    for (auto& p : host->All()) ids.push_back(static_cast<TZVTuningPossibilityBase&>(*p).Id());
    return ids;
  }
  TZVTuningPossibilityVisualStyle* Style() {
    return static_cast<TZVTuningPossibilityVisualStyle*>(Find("visualstyle").get());
  }
  void TearDown() override {
    host.reset();
    area.reset();
    TuningMachineTest::TearDown();
  }

  std::unique_ptr<THeadlessHost> host;
  std::shared_ptr<TZVTuningPossibilityVisualEffectsArea> area;
};

class VisualEffectsXpTest : public VisualEffectsTest {
 public:
  VisualEffectsXpTest() : VisualEffectsTest({win::machine::WindowsVersion::XP, false}) {}
};

const TEffect& EffectById(const std::string& id) {
  for (std::size_t i = 0; i < TZVTuningPossibilityOpticalCustom::EffectCount(); ++i)
    if (id == TZVTuningPossibilityOpticalCustom::Effect(i).Id) return TZVTuningPossibilityOpticalCustom::Effect(i);
  throw std::runtime_error("no effect " + id);
}

// Every value of a key, for comparing what a second process sees before and after.
std::map<std::string, std::pair<win::DWORD, std::vector<win::BYTE>>> Values(const std::string& key) {
  std::map<std::string, std::pair<win::DWORD, std::vector<win::BYTE>>> out;
  win::RegKey k;
  if (win::RegOpenKeyEx(win::HKEY_CURRENT_USER, key, 0, win::KEY_READ, k.put()) != 0) return out;
  std::string name;
  for (win::DWORD i = 0; win::RegEnumValue(k.get(), i, &name) == 0; ++i) {
    win::DWORD type = 0;
    std::vector<win::BYTE> data;
    win::RegQueryValueEx(k.get(), name, &type, &data);
    out[name] = {type, data};
  }
  return out;
}

// ---- thresholds, titles and which Windows offers what -----------------------------------------

TEST(VisualEffectsTable, ThresholdsByOsCodeAndAnswer) {
  struct Row {
    const char* id;
    int xp, vista;
  } rows[] = {{"FolderBackgrounds", 6, 6}, {"DragFullWindows", 3, 3}, {"TitleGradient", 3, 3},
              {"CursorShadow", 3, 3},      {"SetSelRect", 6, 6},      {"ShadowBG", 3, 3},
              {"ShadowMenu", 3, 3},        {"SmoothFont", 3, 3},      {"WindowAnimation", 6, 4},
              {"QuickInfo", 5, 5},         {"SmoothScroll", 6, 6},    {"TaskBarAnimation", 4, 4},
              {"FieldAnimation", 5, 5},    {"LBSmoothScroll", 6, 6},  {"MenuFade", 5, 5},
              {"MenuAnimation", 6, 6}};
  ASSERT_EQ(TZVTuningPossibilityOpticalCustom::EffectCount(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& r = rows[i];
    SCOPED_TRACE(r.id);
    const TEffect& e = TZVTuningPossibilityOpticalCustom::Effect(i);
    EXPECT_STREQ(e.Id, r.id);  // the area's order
    EXPECT_EQ(TZVTuningPossibilityOpticalCustom::ThresholdFor(e, 6), r.xp);
    EXPECT_EQ(TZVTuningPossibilityOpticalCustom::ThresholdFor(e, 7), r.vista);
    EXPECT_EQ(TZVTuningPossibilityOpticalCustom::ThresholdFor(e, 8), r.xp);
    // Answer 6 wants every effect on, answer 2 every one off.
    EXPECT_GE(6, r.vista);
    EXPECT_LT(2, r.xp);
  }
  const TEffect& w = EffectById("WindowAnimation");
  EXPECT_STREQ(TZVTuningPossibilityOpticalCustom::TitleFor(w, 7),
               "Animate windows when opening, closing, minimizing and maximizing");
  EXPECT_STREQ(TZVTuningPossibilityOpticalCustom::TitleFor(w, 6), "Animate windows when minimizing and maximizing");
}

TEST_F(VisualEffectsTest, VistaAnswerThreeOffersItsEffectsAndTurnsOnTheThresholdThreeOnes) {
  ASSERT_NO_FATAL_FAILURE(Scan(3));
  EXPECT_EQ(area->Criterion, 3);
  const std::vector<std::string> expected = {
      "visualstyle",     "DesktopBackground", "DragFullWindows",  "TitleGradient",    "CursorShadow",
      "SetSelRect",      "ShadowBG",          "ShadowMenu",       "SmoothFont",       "WindowAnimation",
      "QuickInfo",       "SmoothScroll",      "TaskBarAnimation", "FieldAnimation",   "LBSmoothScroll",
      "MenuFade",        "MenuAnimation"};
  EXPECT_EQ(Ids(), expected);
  ASSERT_TRUE(Style());
  EXPECT_TRUE(Style()->CurrentOn);
  EXPECT_TRUE(Style()->IsRecommendedSelected());  // from answer 3 on Vista
  for (auto& p : host->All()) {
    auto* e = dynamic_cast<TZVTuningPossibilityOpticalCustom*>(p.get());
    if (!e) continue;
    SCOPED_TRACE(e->Id());
    EXPECT_EQ(e->RecommendedOn, e->Threshold == 3);
    EXPECT_EQ(p->GetCategory(), "Performance\\Visual effects");
    EXPECT_EQ(THeadlessHost::StoreName(*p), "visualeffects:" + e->Id() + ":1");
    EXPECT_TRUE(e->GetCurrentState());  // Windows' defaults are all on
  }
  EXPECT_EQ(Find("WindowAnimation")->GetTitle(), "Animate windows when opening, closing, minimizing and maximizing");
  // The page tells the state read now, and the radio list is the effect's.
  const std::string page = host->ShowPossibility(*Find("MenuFade"), false);
  EXPECT_NE(page.find("The visual effect  \"Use soft fade on selected menu entries\" is currently turned on."),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("name=\"MenuFade\""), std::string::npos) << page;
}

TEST_F(VisualEffectsTest, AnswerOneOffersNothingAndAnswerTwoWantsEverythingOff) {
  ASSERT_NO_FATAL_FAILURE(Scan(1));
  EXPECT_TRUE(host->All().empty());
  ASSERT_NO_FATAL_FAILURE(Scan(2));
  for (auto& p : host->All()) {
    SCOPED_TRACE(THeadlessHost::StoreName(*p));
    p->SelectRecommended();
    EXPECT_TRUE(p->IsModified());
  }
  ASSERT_NO_FATAL_FAILURE(Scan(6));
  for (auto& p : host->All()) {
    SCOPED_TRACE(THeadlessHost::StoreName(*p));
    p->SelectRecommended();
    EXPECT_FALSE(p->IsModified());  // everything on, the wallpaper left as it is
  }
  // Unanswered: the style and every effect off, the wallpaper left.
  ASSERT_NO_FATAL_FAILURE(Scan(0));
  EXPECT_FALSE(Style()->IsRecommendedSelected());
  EXPECT_TRUE(Find("DesktopBackground")->IsRecommendedSelected());
}

TEST_F(VisualEffectsXpTest, XpOffersItsOwnEffectsAndWantsTheStyleFromAnswerFour) {
  ASSERT_NO_FATAL_FAILURE(Scan(3));
  const auto list = Ids();
  const std::set<std::string> ids(list.begin(), list.end());
  EXPECT_TRUE(ids.count("FolderBackgrounds"));
  for (const char* vistaOnly : {"SetSelRect", "ShadowBG", "FieldAnimation", "SmoothScroll"})
    EXPECT_FALSE(ids.count(vistaOnly)) << vistaOnly;
  EXPECT_EQ(ids.size(), 2u + 12u);
  ASSERT_TRUE(Style());
  EXPECT_FALSE(Style()->IsRecommendedSelected());  // XP's threshold is 4
  EXPECT_EQ(Style()->StandardScheme->GetDisplayName(), "Windows XP style");
  EXPECT_EQ(Find("WindowAnimation")->GetTitle(), "Animate windows when minimizing and maximizing");
  ASSERT_NO_FATAL_FAILURE(Scan(4));
  EXPECT_TRUE(Style()->IsRecommendedSelected());
}

// ---- the visual style's scheme search ----------------------------------------------------------

TEST_F(VisualEffectsTest, SchemeSearch) {
  const std::string schemes = std::string(kThemes) + "\\Schemes";
  struct Row {
    const char* name;
    std::function<void()> arrange;
    bool offered;
    bool currentOn;
    const char* restore;
  } rows[] = {
      {"standard in use", [] {}, true, true, "Windows Aero"},
      {"classic selected restores the standard style",
       [] { win::RegSetString(win::HKEY_CURRENT_USER, kThemes, "ThemeActive", "0"); }, true, false, "Windows Aero"},
      {"no selection restores the standard style",
       [] { win::RegSetString(win::HKEY_CURRENT_USER, kThemes, "DllName", "C:\\Themes\\gone.msstyles"); }, true, true,
       "Windows Aero"},
      {"no classic scheme", [&] { win::RegDeleteTree(win::HKEY_CURRENT_USER, schemes + "\\1"); }, false, false, ""},
      {"neither a selection nor the standard style",
       [&] {
         win::RegSetString(win::HKEY_CURRENT_USER, kThemes, "DllName", "C:\\Themes\\gone.msstyles");
         win::RegDeleteTree(win::HKEY_CURRENT_USER, schemes + "\\0");
       },
       false, false, ""},
  };
  const auto before = Values(kThemes);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    r.arrange();
    ASSERT_NO_FATAL_FAILURE(Scan(4));
    ASSERT_EQ(Style() != nullptr, r.offered);
    if (r.offered) {
      EXPECT_EQ(Style()->CurrentOn, r.currentOn);
      EXPECT_EQ(Style()->RestoreScheme->GetDisplayName(), r.restore);
    }
    // The next row starts from the default machine's themes.
    win::RegDeleteTree(win::HKEY_CURRENT_USER, kThemes);
    ASSERT_EQ(win::ImportRegFile(win::machine::DataFolder() / "machine" / "registry" / "52-appearance.reg").error, 0u);
  }
}

TEST_F(VisualEffectsTest, TurningTheClassicLookOffSelectsTheStandardStyle) {
  // The classic look is in use after another scheme than the standard one.
  ASSERT_EQ(win::RegSetString(win::HKEY_CURRENT_USER, kThemes, "ThemeActive", "0"), 0);
  ASSERT_NO_FATAL_FAILURE(Scan(6));
  ASSERT_TRUE(Style());
  EXPECT_FALSE(Style()->CurrentOn);
  // Nothing changed: success, and no backup of the theme.
  ASSERT_TRUE(Style()->Apply());
  ASSERT_TRUE(host->PageMessage(*Find("visualstyle"), "#onChange:VisualStyle:Enabled"));
  ASSERT_TRUE(host->Commit(*Find("visualstyle"), false));
  EXPECT_EQ(win::RegGetString(win::HKEY_CURRENT_USER, kThemes, "ThemeActive"), "1");
  EXPECT_EQ(win::RegGetString(win::HKEY_CURRENT_USER, kThemes, "DllName"),
            "%SystemRoot%\\resources\\themes\\Aero\\aero.msstyles");
  EXPECT_TRUE(Style()->CurrentOn);
}

// ---- the theme manager's wrappers ---------------------------------------------------------------

TEST_F(VisualEffectsTest, ManagerModes) {
  win::CoInitialize(nullptr);
  struct Row {
    const char* setting;
    int mode;
  } rows[] = {{nullptr, 2}, {"XP Vista", 1}, {"Vista", 2}, {"XP", 1}, {"", 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.setting ? r.setting : "(own set)");
    if (r.setting)
      ASSERT_EQ(win::RegSetString(win::HKEY_LOCAL_MACHINE, kMachine, "ThemeManagerInterfaces", r.setting, win::REG_SZ,
                                  win::KEY_WOW64_64KEY),
                0);
    win::SetLastError(0);
    auto m = ThemeUI::CreateThemeManager();
    if (r.mode == 0) {
      EXPECT_FALSE(m);
      EXPECT_EQ(win::GetLastError(), static_cast<win::DWORD>(win::E_NOINTERFACE));
      continue;
    }
    ASSERT_TRUE(m);
    EXPECT_EQ(m->GetMode(), r.mode);
    EXPECT_EQ(m->GetSchemeCount(), 2);
    auto scheme = m->GetScheme(1);
    ASSERT_TRUE(scheme);
    EXPECT_EQ(scheme->GetMode(), r.mode);
    EXPECT_EQ(scheme->GetDisplayName(), "Windows Classic");
    EXPECT_FALSE(m->GetScheme(5));
    EXPECT_EQ(m->GetLastResult(), win::E_INVALIDARG);
    EXPECT_EQ(m->GetThemeCount(), 0);
  }
  // A scheme of the other set, or none, is refused before anything is called.
  ASSERT_EQ(win::RegSetString(win::HKEY_LOCAL_MACHINE, kMachine, "ThemeManagerInterfaces", "XP Vista", win::REG_SZ,
                              win::KEY_WOW64_64KEY),
            0);
  auto xp = ThemeUI::CreateThemeManager();
  ASSERT_EQ(win::RegSetString(win::HKEY_LOCAL_MACHINE, kMachine, "ThemeManagerInterfaces", "Vista", win::REG_SZ,
                              win::KEY_WOW64_64KEY),
            0);
  auto vista = ThemeUI::CreateThemeManager();
  ASSERT_TRUE(xp && vista);
  ASSERT_EQ(vista->GetMode(), 2);
  vista->SetSelectedScheme(xp->GetScheme(1));
  EXPECT_EQ(vista->GetLastResult(), win::E_INVALIDARG);
  vista->SetSelectedScheme(nullptr);
  EXPECT_EQ(vista->GetLastResult(), win::E_INVALIDARG);
  vista->SetSelectedScheme(vista->GetScheme(1));
  EXPECT_EQ(vista->GetLastResult(), win::S_OK);
  win::CoUninitialize();
}

// With no theme manager at all the visual style is not offered; the rest of the area is.
TEST_F(VisualEffectsTest, NoThemeManagerNoVisualStyle) {
  ASSERT_EQ(win::RegSetString(win::HKEY_LOCAL_MACHINE, kMachine, "ThemeManagerInterfaces", "", win::REG_SZ,
                              win::KEY_WOW64_64KEY),
            0);
  ASSERT_NO_FATAL_FAILURE(Scan(4));
  EXPECT_FALSE(Style());
  EXPECT_TRUE(Find("DesktopBackground"));
}

// ---- the preferences mask and the page messages -------------------------------------------------

TEST_F(VisualEffectsTest, SmoothScrollIsBitTwoOfByteFourOfTheMask) {
  struct Row {
    const char* name;
    std::vector<win::BYTE> mask;  // empty: no value
    bool applicable, on, applied;
    std::vector<win::BYTE> after;
  } rows[] = {
      {"Windows' default", {0x9E, 0x3E, 0x07, 0x80, 0x12, 0x00, 0x00, 0x00}, true, true, true,
       {0x9E, 0x3E, 0x07, 0x80, 0x10, 0x00, 0x00, 0x00}},
      {"already off", {0x9E, 0x3E, 0x07, 0x80, 0x10, 0x00}, true, false, true, {0x9E, 0x3E, 0x07, 0x80, 0x10, 0x00}},
      {"five bytes read as on and are never rewritten", {0x9E, 0x3E, 0x07, 0x80, 0x00}, true, true, false,
       {0x9E, 0x3E, 0x07, 0x80, 0x00}},
      {"no mask", {}, false, false, false, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    {
      win::RegKey k;
      ASSERT_EQ(win::RegOpenKeyEx(win::HKEY_CURRENT_USER, kDesktop, 0, win::KEY_SET_VALUE, k.put()), 0);
      if (r.mask.empty())
        win::RegDeleteValue(k.get(), "UserPreferencesMask");
      else
        ASSERT_EQ(win::RegSetBinary(win::HKEY_CURRENT_USER, kDesktop, "UserPreferencesMask", r.mask), 0);
    }
    ASSERT_NO_FATAL_FAILURE(Scan(2));
    auto p = Find("SmoothScroll");
    ASSERT_EQ(p != nullptr, r.applicable);
    if (!p) continue;
    auto& e = static_cast<TZVTuningPossibilityOpticalCustom&>(*p);
    EXPECT_EQ(e.GetCurrentState(), r.on);
    e.SelectRecommended();  // off
    EXPECT_EQ(e.Apply(), r.applied);
    EXPECT_EQ(win::RegGetBinary(win::HKEY_CURRENT_USER, kDesktop, "UserPreferencesMask"), r.after);
  }
}

TEST_F(VisualEffectsTest, APageMessageTurnsTheTaskbarAnimationOn) {
  ASSERT_EQ(win::RegSetDword(win::HKEY_CURRENT_USER, kAdvanced, "TaskbarAnimations", 0), 0);
  ASSERT_NO_FATAL_FAILURE(Scan(2));
  auto p = Find("TaskBarAnimation");
  ASSERT_TRUE(p);
  EXPECT_EQ(THeadlessHost::StoreName(*p), "visualeffects:TaskBarAnimation:1");
  EXPECT_FALSE(p->IsModified());
  EXPECT_FALSE(host->PageMessage(*p, "#onChange:TaskBarAnimation:T"));  // the id is not the list's name
  ASSERT_TRUE(host->PageMessage(*p, "#onChange:TaskbarAnimation:T"));
  EXPECT_TRUE(p->IsModified());
  ASSERT_TRUE(host->Commit(*p, false));
  EXPECT_EQ(win::RegGetDword(win::HKEY_CURRENT_USER, kAdvanced, "TaskbarAnimations"), 1u);
  EXPECT_FALSE(p->IsModified());
  // Selecting Windows' default turns it off.
  p->SelectWindowsDefault();
  EXPECT_TRUE(p->IsModified());
}

TEST_F(VisualEffectsTest, WhatCannotBeWrittenIsReportedAsNotApplied) {
  ASSERT_NO_FATAL_FAILURE(Scan(2));
  // A setting of the running system outside a backup session: nothing written, False.
  auto fade = Find("MenuFade");
  fade->SelectRecommended();
  EXPECT_FALSE(fade->Apply());
  EXPECT_TRUE(fade->IsModified());
  // Showing a wallpaper again is not offered; the state stays as it is.
  auto wallpaper = static_cast<TZVTuningPossibilityDesktopBackground*>(Find("DesktopBackground").get());
  wallpaper->CurrentShown = false;
  wallpaper->SelectedShown = true;
  EXPECT_FALSE(wallpaper->Apply());
  EXPECT_FALSE(wallpaper->CurrentShown);
}

// Accepting every recommendation of "maximum performance", then reversing the session in another
// process, gives back the theme, the settings and the wallpaper as that process sees them.
TEST_F(VisualEffectsTest, ReversingEveryEffectRestoresThemeSettingsAndWallpaper) {
  if (ChildRole() == "undo") {
    auto ids = UndoCenter::SessionIds();
    std::exit(ids.size() == 1 && UndoCenter::ReverseSession(ids[0]) == 0 ? 0 : 1);
  }
  const char* keys[] = {kDesktop, kMetrics, kAdvanced, kThemes};
  std::vector<decltype(Values(""))> before;
  for (const char* k : keys) before.push_back(Values(k));

  ASSERT_NO_FATAL_FAILURE(Scan(2));
  std::vector<bool> applied;
  ASSERT_NE(host->CommitAll(host->QuickList, true, applied), 0);
  for (std::size_t i = 0; i < applied.size(); ++i)
    EXPECT_TRUE(applied[i]) << THeadlessHost::StoreName(*host->QuickList[i]);
  EXPECT_EQ(win::RegGetString(win::HKEY_CURRENT_USER, kThemes, "ThemeActive"), "0");
  EXPECT_EQ(win::RegGetString(win::HKEY_CURRENT_USER, kDesktop, "Wallpaper"), "");
  EXPECT_EQ(win::RegGetString(win::HKEY_CURRENT_USER, kMetrics, "MinAnimate"), "0");
  EXPECT_EQ(win::RegGetString(win::HKEY_CURRENT_USER, kDesktop, "DragFullWindows"), "0");
  EXPECT_EQ(win::RegGetBinary(win::HKEY_CURRENT_USER, kDesktop, "UserPreferencesMask"),
            (std::vector<win::BYTE>{0x80, 0x12, 0x03, 0x80, 0x10, 0x00, 0x00, 0x00}));
  for (auto& p : host->QuickList) EXPECT_FALSE(p->IsModified()) << THeadlessHost::StoreName(*p);

  ASSERT_EQ(RunSelfAsChild(CurrentTestName(), "undo"), 0);
  for (std::size_t i = 0; i < std::size(keys); ++i) EXPECT_EQ(Values(keys[i]), before[i]) << keys[i];
  // The manager sees the standard style in use again.
  win::CoInitialize(nullptr);
  auto m = ThemeUI::CreateThemeManager();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->GetSelectedScheme()->GetDisplayName(), "Windows Aero");
  win::CoUninitialize();
}

// A user whose hive holds no "UserPreferencesMask" yet: turning the first effects off writes the
// mask at its full length, so the effect kept in its fifth byte (SmoothScroll), offered once a
// mask is there, is applied as well, and nothing is left open.
TEST_F(VisualEffectsTest, WithoutAMaskEveryEffectCanBeApplied) {
  {
    win::RegKey desktop;
    ASSERT_EQ(win::RegOpenKeyEx(win::HKEY_CURRENT_USER, kDesktop, 0, win::KEY_SET_VALUE, desktop.put()), 0);
    ASSERT_EQ(win::RegDeleteValue(desktop.get(), "UserPreferencesMask"), 0);
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(Scan(2));
    std::vector<PossibilityPtr> open;
    for (auto& p : host->QuickList)
      if (THeadlessHost::NeedsAttention(*p)) open.push_back(p);
    if (round == 1) {
      ASSERT_EQ(open.size(), 1u);
      EXPECT_EQ(static_cast<TZVTuningPossibilityBase&>(*open[0]).Id(), "SmoothScroll");
    }
    std::vector<bool> applied;
    ASSERT_NE(host->CommitAll(open, true, applied), 0);
    for (std::size_t i = 0; i < applied.size(); ++i) EXPECT_TRUE(applied[i]) << THeadlessHost::StoreName(*open[i]);
    EXPECT_EQ(win::RegGetBinary(win::HKEY_CURRENT_USER, kDesktop, "UserPreferencesMask").value_or(std::vector<win::BYTE>{}).size(),
              8u);
  }
  ASSERT_NO_FATAL_FAILURE(Scan(2));
  for (auto& p : host->QuickList) EXPECT_FALSE(THeadlessHost::NeedsAttention(*p)) << THeadlessHost::StoreName(*p);
}

}  // namespace
