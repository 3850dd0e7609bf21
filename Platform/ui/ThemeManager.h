#pragma once
// The shell's theme manager: a class of the machine's COM table (CLSID_ThemeManager) in two
// incompatible interface sets, Windows XP's (dual, derived from IDispatch, indexes passed as a
// VARIANT by value) and Windows Vista's (derived from IUnknown, indexes passed by pointer).
// Each set has the same methods in the same order.
//
// Which set answers: the machine's own Windows offers its own set; the machine setting
// HKLM\SOFTWARE\Zelvo\Machine "ThemeManagerInterfaces" (REG_SZ) overrides that with the sets
// named in it, "XP", "Vista", both ("XP Vista") or neither (""). A set that is withheld answers
// E_NOINTERFACE when its manager interface is asked for.
//
// What it keeps, per user, in HKCU\Software\Microsoft\Windows\CurrentVersion\ThemeManager:
//   Schemes\<n>            one visual-style scheme: "DisplayName", "Path" (the .msstyles file,
//                          empty for the classic look), "Windows" (the Windows that list it: "XP",
//                          "Vista" or both); Schemes\<n>\Styles\<m> its colour styles, each with
//                          "DisplayName" and "Name" (an indirect resource text).
//   "ThemeActive", "DllName"  the scheme in use, as Windows keeps it: "0" is the classic look,
//                          "1" with DllName the scheme of that path. Without DllName the Windows'
//                          own standard style is in use (a new profile's); a DllName no listed
//                          scheme has means no scheme is selected.
// A manager reads the schemes when it is created. put_SelectedScheme chooses within the manager;
// ApplyNow stores the choice for the user.
#include <string>

#include "Platform/com/Com.h"

namespace win {

inline constexpr CLSID CLSID_ThemeManager = {0x2E17C0EF, 0x2851, 0x459B, {0xA3, 0xC8, 0x27, 0xA4, 0x1D, 0x4B, 0xC9, 0xF7}};
inline constexpr IID IID_IThemeManagerWinXP = {0x04D5D56C, 0xEEAF, 0x4419, {0xB7, 0x86, 0x30, 0x02, 0x84, 0xD6, 0xBB, 0x5F}};
inline constexpr IID IID_IThemeManagerVista = {0xDFB93003, 0xA7AA, 0x4778, {0xAC, 0x24, 0xF7, 0xCB, 0x81, 0xC0, 0x4F, 0x3B}};
inline constexpr IID IID_IThemeWinXP = {0xA41C22EB, 0x0F93, 0x40AE, {0xB7, 0xCE, 0x37, 0xA4, 0xC4, 0xC8, 0x1B, 0x01}};
inline constexpr IID IID_IThemeVista = {0x17DFC21D, 0x3477, 0x4464, {0xBF, 0x83, 0xE9, 0xEE, 0x31, 0xC8, 0x5D, 0xED}};
inline constexpr IID IID_IThemeSchemeWinXP = {0xAA49D906, 0x65B2, 0x42D6, {0xA2, 0x6A, 0x2E, 0xE0, 0x3C, 0x83, 0xF8, 0x39}};
inline constexpr IID IID_IThemeSchemeVista = {0xC2533F94, 0xF5F8, 0x4FCD, {0x84, 0x8E, 0x8A, 0x13, 0xCD, 0x7D, 0x5B, 0xDC}};
inline constexpr IID IID_IThemeStyleWinXP = {0x3672E804, 0xD69D, 0x43D8, {0xAF, 0x58, 0xF3, 0x20, 0xB8, 0xD9, 0xAF, 0x32}};
inline constexpr IID IID_IThemeStyleVista = {0x27FA522E, 0x4DA1, 0x42A3, {0xA4, 0x25, 0x84, 0xFE, 0x9E, 0x90, 0xDD, 0x96}};
inline constexpr IID IID_IThemeSizeWinXP = {0x72DD2E7F, 0x21E5, 0x46DC, {0x88, 0x47, 0xCD, 0xDC, 0xF5, 0x8B, 0x67, 0x25}};
inline constexpr IID IID_IThemeSizeVista = {0xF0F32BB2, 0x651A, 0x4F54, {0x85, 0xC8, 0xA8, 0xF3, 0xAD, 0x79, 0x15, 0xE5}};

// One interface set: Base is IDispatch (XP) or IUnknown (Vista), Index the way an index is passed.
// Texts are UTF-8.
template <typename Base, typename Index>
struct ThemeInterfaceSet {
  using IndexType = Index;
  class ISize : public Base {
   public:
    using Set = ThemeInterfaceSet;
    virtual HRESULT get_DisplayName(std::string* name) = 0;
    virtual HRESULT put_DisplayName(const std::string& name) = 0;
    virtual HRESULT get_Name(std::string* name) = 0;
    virtual HRESULT put_Name(const std::string& name) = 0;

   protected:
    ~ISize() = default;
  };
  class IStyle : public Base {
   public:
    using Set = ThemeInterfaceSet;
    virtual HRESULT get_DisplayName(std::string* name) = 0;
    virtual HRESULT put_DisplayName(const std::string& name) = 0;
    virtual HRESULT get_Name(std::string* name) = 0;
    virtual HRESULT put_Name(const std::string& name) = 0;
    virtual HRESULT get_SizeCount(LONG* count) = 0;
    virtual HRESULT get_Size(Index index, ISize** size) = 0;
    virtual HRESULT get_SelectedSize(ISize** size) = 0;
    virtual HRESULT put_SelectedSize(ISize* size) = 0;
    virtual HRESULT GetDefaultSize(ISize** size) = 0;

   protected:
    ~IStyle() = default;
  };
  class IScheme : public Base {
   public:
    using Set = ThemeInterfaceSet;
    virtual HRESULT get_DisplayName(std::string* name) = 0;
    virtual HRESULT put_DisplayName(const std::string& name) = 0;
    virtual HRESULT get_Path(std::string* path) = 0;
    virtual HRESULT put_Path(const std::string& path) = 0;
    virtual HRESULT get_StyleCount(LONG* count) = 0;
    virtual HRESULT get_Style(Index index, IStyle** style) = 0;
    virtual HRESULT get_SelectedStyle(IStyle** style) = 0;
    virtual HRESULT put_SelectedStyle(IStyle* style) = 0;
    virtual HRESULT GetDefaultStyle(IStyle** style) = 0;

   protected:
    ~IScheme() = default;
  };
  class ITheme : public Base {
   public:
    using Set = ThemeInterfaceSet;
    virtual HRESULT get_DisplayName(std::string* name) = 0;
    virtual HRESULT put_DisplayName(const std::string& name) = 0;
    virtual HRESULT get_Path(std::string* path) = 0;
    virtual HRESULT put_Path(const std::string& path) = 0;

   protected:
    ~ITheme() = default;
  };
  class IManager : public Base {
   public:
    using Set = ThemeInterfaceSet;
    virtual HRESULT get_ThemeCount(LONG* count) = 0;
    virtual HRESULT get_Theme(Index index, ITheme** theme) = 0;
    virtual HRESULT get_SchemeCount(LONG* count) = 0;
    virtual HRESULT get_Scheme(Index index, IScheme** scheme) = 0;
    virtual HRESULT get_Description(std::string* text) = 0;
    virtual HRESULT get_SelectedTheme(ITheme** theme) = 0;
    virtual HRESULT put_SelectedTheme(ITheme* theme) = 0;
    virtual HRESULT get_SelectedScheme(IScheme** scheme) = 0;
    virtual HRESULT put_SelectedScheme(IScheme* scheme) = 0;
    virtual HRESULT GetSpecialTheme(LONG number, ITheme** theme) = 0;
    virtual HRESULT SetSpecialTheme(LONG number, ITheme* theme) = 0;
    virtual HRESULT GetSpecialScheme(LONG number, IScheme** scheme, IStyle** style, ISize** size) = 0;
    virtual HRESULT SetSpecialScheme(LONG number, IScheme* scheme, IStyle* style, ISize* size) = 0;
    virtual HRESULT GetSpecialText(LONG number, std::string* text) = 0;
    virtual HRESULT ApplyNow() = 0;

   protected:
    ~IManager() = default;
  };
};

using ThemeSetWinXP = ThemeInterfaceSet<IDispatch, VARIANT>;
using ThemeSetVista = ThemeInterfaceSet<IUnknown, VARIANT*>;
using IThemeManagerWinXP = ThemeSetWinXP::IManager;
using IThemeWinXP = ThemeSetWinXP::ITheme;
using IThemeSchemeWinXP = ThemeSetWinXP::IScheme;
using IThemeStyleWinXP = ThemeSetWinXP::IStyle;
using IThemeSizeWinXP = ThemeSetWinXP::ISize;
using IThemeManagerVista = ThemeSetVista::IManager;
using IThemeVista = ThemeSetVista::ITheme;
using IThemeSchemeVista = ThemeSetVista::IScheme;
using IThemeStyleVista = ThemeSetVista::IStyle;
using IThemeSizeVista = ThemeSetVista::ISize;

// The machine's theme manager class is in the COM table once this unit is linked; a caller that
// names CLSID_ThemeManager links it.
bool ThemeManagerRegistered();

}  // namespace win
