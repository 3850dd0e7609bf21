// Emulated store: the theme manager's schemes and selection, in the user's hive.
#include "Platform/ui/ThemeManager.h"

#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "Platform/core/Registration.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/Registry.h"
#include "Platform/registry/RegistryHelpers.h"

namespace win {

namespace {

constexpr const char* kStore = "Software\\Microsoft\\Windows\\CurrentVersion\\ThemeManager";

struct StyleData {
  std::string displayName, name;
};
struct SchemeData {
  std::string displayName, path;
  std::vector<StyleData> styles;
};
using SchemeList = std::vector<std::shared_ptr<const SchemeData>>;

bool IsXP() { return machine::GetWindowsVersion() == machine::WindowsVersion::XP; }

std::vector<std::string> SubKeys(const std::string& path) {
  std::vector<std::string> names;
  RegKey key;
  if (RegOpenKeyEx(HKEY_CURRENT_USER, path, 0, KEY_READ, key.put()) != ERROR_SUCCESS) return names;
  std::string name;
  // A hive holds few schemes; the bound only keeps a damaged one from running on.
  for (DWORD i = 0; i < 4096 && RegEnumKeyEx(key.get(), i, &name) == ERROR_SUCCESS; ++i) names.push_back(name);
  return names;
}

std::string FileName(const std::string& path) {
  const auto cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The schemes this Windows lists, in key order.
SchemeList LoadSchemes() {
  SchemeList list;
  const std::string version = IsXP() ? "XP" : "Vista";
  const std::string schemes = std::string(kStore) + "\\Schemes";
  for (const auto& n : SubKeys(schemes)) {
    const std::string key = schemes + "\\" + n;
    bool listed = false;
    for (const auto& w : SplitString(RegGetString(HKEY_CURRENT_USER, key, "Windows").value_or(""), ' '))
      listed = listed || NamesEqual(w, version);
    if (!listed) continue;
    auto s = std::make_shared<SchemeData>();
    s->displayName = RegGetString(HKEY_CURRENT_USER, key, "DisplayName").value_or("");
    s->path = RegGetString(HKEY_CURRENT_USER, key, "Path").value_or("");
    for (const auto& m : SubKeys(key + "\\Styles")) {
      const std::string style = key + "\\Styles\\" + m;
      s->styles.push_back({RegGetString(HKEY_CURRENT_USER, style, "DisplayName").value_or(""),
                           RegGetString(HKEY_CURRENT_USER, style, "Name").value_or("")});
    }
    list.push_back(std::move(s));
  }
  return list;
}

// The scheme in use for the user, or none.
std::shared_ptr<const SchemeData> SelectedOf(const SchemeList& list) {
  const bool active = RegGetString(HKEY_CURRENT_USER, kStore, "ThemeActive").value_or("1") != "0";
  const auto dll = RegGetString(HKEY_CURRENT_USER, kStore, "DllName");
  const char* standard = IsXP() ? "luna.msstyles" : "aero.msstyles";
  for (const auto& s : list) {
    if (!active ? s->path.empty()
                : dll ? !s->path.empty() && NamesEqual(s->path, *dll)
                      : NamesEqual(FileName(s->path), standard))
      return s;
  }
  return nullptr;
}

DWORD StoreSelection(const SchemeData& s) {
  LONG rc = RegSetString(HKEY_CURRENT_USER, kStore, "ThemeActive", s.path.empty() ? "0" : "1");
  if (rc == ERROR_SUCCESS) rc = RegSetString(HKEY_CURRENT_USER, kStore, "DllName", s.path);
  return static_cast<DWORD>(rc);
}

// Which sets answer on this machine.
bool SetOffered(bool xp) {
  if (auto named = RegGetString(HKEY_LOCAL_MACHINE, machine::kMachineSettings, "ThemeManagerInterfaces", KEY_WOW64_64KEY)) {
    for (const auto& w : SplitString(*named, ' '))
      if (NamesEqual(w, xp ? "XP" : "Vista")) return true;
    return false;
  }
  return xp == IsXP();
}

template <typename I>
class Dispatching : public I {
 public:
  HRESULT GetTypeInfoCount(UINT* count) override {
    if (count) *count = 0;
    return E_NOTIMPL;
  }
  HRESULT GetTypeInfo(UINT, DWORD, void**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, const char* const*, UINT, DWORD, LONG*) override { return E_NOTIMPL; }
  HRESULT Invoke(LONG, REFIID, DWORD, WORD, void*, VARIANT*, void*, UINT*) override { return E_NOTIMPL; }
};
template <typename I>
using Implemented = std::conditional_t<std::is_base_of_v<IDispatch, I>, Dispatching<I>, I>;

// The index a caller passed: a VT_I4 VARIANT, by value (XP) or by pointer (Vista).
bool IndexOf(const VARIANT& v, std::size_t count, std::size_t* index) {
  if (v.vt != VT_I4 || v.lVal < 0 || static_cast<std::size_t>(v.lVal) >= count) return false;
  *index = static_cast<std::size_t>(v.lVal);
  return true;
}
bool IndexOf(const VARIANT* v, std::size_t count, std::size_t* index) { return v && IndexOf(*v, count, index); }

HRESULT Text(std::string* out, const std::string& value) {
  if (!out) return E_POINTER;
  *out = value;
  return S_OK;
}

HRESULT Count(LONG* out, std::size_t value) {
  if (!out) return E_POINTER;
  *out = static_cast<LONG>(value);
  return S_OK;
}

template <typename T>
HRESULT NoObject(T** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  return E_NOTIMPL;
}

struct XPIds {
  using Set = ThemeSetWinXP;
  static constexpr const IID& Dispatch = IID_IDispatch;
  static constexpr const IID& Manager = IID_IThemeManagerWinXP;
  static constexpr const IID& Scheme = IID_IThemeSchemeWinXP;
  static constexpr const IID& Style = IID_IThemeStyleWinXP;
};
struct VistaIds {
  using Set = ThemeSetVista;
  static constexpr const IID& Dispatch = IID_IUnknown;  // no IDispatch in this set
  static constexpr const IID& Manager = IID_IThemeManagerVista;
  static constexpr const IID& Scheme = IID_IThemeSchemeVista;
  static constexpr const IID& Style = IID_IThemeStyleVista;
};

// A colour style: read-only, with no sizes of its own.
template <typename Ids>
class Style final : public ComObject<Implemented<typename Ids::Set::IStyle>, Ids::Dispatch, Ids::Style> {
  using Set = typename Ids::Set;

 public:
  explicit Style(StyleData data) : data_(std::move(data)) {}
  HRESULT get_DisplayName(std::string* name) override { return Text(name, data_.displayName); }
  HRESULT put_DisplayName(const std::string&) override { return E_NOTIMPL; }
  HRESULT get_Name(std::string* name) override { return Text(name, data_.name); }
  HRESULT put_Name(const std::string&) override { return E_NOTIMPL; }
  HRESULT get_SizeCount(LONG* count) override { return Count(count, 0); }
  HRESULT get_Size(typename Set::IndexType, typename Set::ISize** size) override {
    if (size) *size = nullptr;
    return E_INVALIDARG;
  }
  HRESULT get_SelectedSize(typename Set::ISize** size) override { return NoObject(size); }
  HRESULT put_SelectedSize(typename Set::ISize*) override { return E_NOTIMPL; }
  HRESULT GetDefaultSize(typename Set::ISize** size) override { return NoObject(size); }

 private:
  StyleData data_;
};

template <typename Ids>
class Scheme final : public ComObject<Implemented<typename Ids::Set::IScheme>, Ids::Dispatch, Ids::Scheme> {
  using Set = typename Ids::Set;

 public:
  explicit Scheme(std::shared_ptr<const SchemeData> data) : data_(std::move(data)) {}
  const std::shared_ptr<const SchemeData>& Data() const { return data_; }

  HRESULT get_DisplayName(std::string* name) override { return Text(name, data_->displayName); }
  HRESULT put_DisplayName(const std::string&) override { return E_NOTIMPL; }
  HRESULT get_Path(std::string* path) override { return Text(path, data_->path); }
  HRESULT put_Path(const std::string&) override { return E_NOTIMPL; }
  HRESULT get_StyleCount(LONG* count) override { return Count(count, data_->styles.size()); }
  HRESULT get_Style(typename Set::IndexType index, typename Set::IStyle** style) override {
    if (!style) return E_POINTER;
    *style = nullptr;
    std::size_t i = 0;
    if (!IndexOf(index, data_->styles.size(), &i)) return E_INVALIDARG;
    *style = new (std::nothrow) Style<Ids>(data_->styles[i]);
    return *style ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT get_SelectedStyle(typename Set::IStyle** style) override { return NoObject(style); }
  HRESULT put_SelectedStyle(typename Set::IStyle*) override { return E_NOTIMPL; }
  HRESULT GetDefaultStyle(typename Set::IStyle** style) override { return NoObject(style); }

 private:
  std::shared_ptr<const SchemeData> data_;
};

template <typename Ids>
class Manager final : public ComObject<Implemented<typename Ids::Set::IManager>, Ids::Dispatch, Ids::Manager> {
  using Set = typename Ids::Set;

 public:
  Manager() : schemes_(LoadSchemes()), selected_(SelectedOf(schemes_)) {}

  HRESULT get_ThemeCount(LONG* count) override { return Count(count, 0); }
  HRESULT get_Theme(typename Set::IndexType, typename Set::ITheme** theme) override {
    if (theme) *theme = nullptr;
    return E_INVALIDARG;
  }
  HRESULT get_SchemeCount(LONG* count) override { return Count(count, schemes_.size()); }
  HRESULT get_Scheme(typename Set::IndexType index, typename Set::IScheme** scheme) override {
    if (!scheme) return E_POINTER;
    *scheme = nullptr;
    std::size_t i = 0;
    if (!IndexOf(index, schemes_.size(), &i)) return E_INVALIDARG;
    return Wrap(schemes_[i], scheme);
  }
  HRESULT get_Description(std::string* text) override { return Text(text, ""); }
  HRESULT get_SelectedTheme(typename Set::ITheme** theme) override { return NoObject(theme); }
  HRESULT put_SelectedTheme(typename Set::ITheme*) override { return E_NOTIMPL; }
  // S_FALSE and no scheme when none is selected.
  HRESULT get_SelectedScheme(typename Set::IScheme** scheme) override {
    if (!scheme) return E_POINTER;
    *scheme = nullptr;
    return selected_ ? Wrap(selected_, scheme) : S_FALSE;
  }
  // Only a scheme this manager handed out (any copy of it) can be selected.
  HRESULT put_SelectedScheme(typename Set::IScheme* scheme) override {
    if (!scheme) return E_POINTER;
    void* raw = nullptr;
    if (FAILED(scheme->QueryInterface(Ids::Scheme, &raw)) || !raw) return E_INVALIDARG;
    auto* held = static_cast<typename Set::IScheme*>(raw);
    std::string path, name;
    held->get_Path(&path);
    held->get_DisplayName(&name);
    held->Release();
    for (const auto& s : schemes_)
      if (s->path == path && s->displayName == name) {
        selected_ = s;
        return S_OK;
      }
    return E_INVALIDARG;
  }
  HRESULT GetSpecialTheme(LONG, typename Set::ITheme** theme) override { return NoObject(theme); }
  HRESULT SetSpecialTheme(LONG, typename Set::ITheme*) override { return E_NOTIMPL; }
  HRESULT GetSpecialScheme(LONG, typename Set::IScheme** scheme, typename Set::IStyle** style,
                           typename Set::ISize** size) override {
    if (scheme) *scheme = nullptr;
    if (style) *style = nullptr;
    if (size) *size = nullptr;
    return E_NOTIMPL;
  }
  HRESULT SetSpecialScheme(LONG, typename Set::IScheme*, typename Set::IStyle*, typename Set::ISize*) override {
    return E_NOTIMPL;
  }
  HRESULT GetSpecialText(LONG, std::string* text) override { return Text(text, ""); }
  HRESULT ApplyNow() override {
    if (!selected_) return E_UNEXPECTED;
    const DWORD rc = StoreSelection(*selected_);
    return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(rc);
  }

 private:
  static HRESULT Wrap(const std::shared_ptr<const SchemeData>& data, typename Set::IScheme** out) {
    *out = new (std::nothrow) Scheme<Ids>(data);
    return *out ? S_OK : E_OUTOFMEMORY;
  }

  SchemeList schemes_;
  std::shared_ptr<const SchemeData> selected_;
};

// The class's factory: the manager of the set asked for, when that set is offered.
class ThemeManagerFactory final : public StaticClassFactory {
 public:
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    const bool xpAsked = riid == IID_IThemeManagerWinXP || riid == IID_IDispatch ||
                         (riid == IID_IUnknown && SetOffered(true));
    if (xpAsked) return SetOffered(true) ? Make<Manager<XPIds>>(riid, object) : E_NOINTERFACE;
    if (riid == IID_IThemeManagerVista || riid == IID_IUnknown)
      return SetOffered(false) ? Make<Manager<VistaIds>>(riid, object) : E_NOINTERFACE;
    return E_NOINTERFACE;
  }
};

HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** object) {
  static ThemeManagerFactory factory;
  if (clsid == CLSID_ThemeManager) return factory.QueryInterface(riid, object);
  *object = nullptr;
  return CLASS_E_CLASSNOTAVAILABLE;
}

}  // namespace

ZELVO_REGISTRATION(zelvo_registration_ui_theme_manager) {
  CoRegisterMachineClass(CLSID_ThemeManager, &GetClassObject);
  return true;
}

bool ThemeManagerRegistered() { return zelvo_registration_ui_theme_manager; }

}  // namespace win
