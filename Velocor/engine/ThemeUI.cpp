#include "Velocor/engine/ThemeUI.h"

#include <type_traits>

#include "Platform/core/WinError.h"

namespace {

using win::HRESULT;

// The native interface of a set standing for each wrapper interface.
template <typename I, typename Set>
struct NativeFor;
template <typename Set>
struct NativeFor<IThemeSize, Set> {
  using type = typename Set::ISize;
};
template <typename Set>
struct NativeFor<IThemeStyle, Set> {
  using type = typename Set::IStyle;
};
template <typename Set>
struct NativeFor<IThemeScheme, Set> {
  using type = typename Set::IScheme;
};
template <typename Set>
struct NativeFor<ITheme, Set> {
  using type = typename Set::ITheme;
};
template <typename Set>
struct NativeFor<IThemeManager, Set> {
  using type = typename Set::IManager;
};

// An index as the native method takes it: a VARIANT by value (XP) or by pointer (Vista).
template <typename N>
auto Idx(N*, win::VARIANT& v) {
  if constexpr (std::is_same_v<typename N::Set::IndexType, win::VARIANT>)
    return v;
  else
    return &v;
}

win::VARIANT IndexVariant(int i) {
  win::VARIANT v;
  v.vt = win::VT_I4;
  v.lVal = i;
  return v;
}

// The wrapper of the public interface I: one native object of either set.
template <typename I>
class TThemeInterface : public I {
 public:
  using XPNative = typename NativeFor<I, win::ThemeSetWinXP>::type;
  using VistaNative = typename NativeFor<I, win::ThemeSetVista>::type;

  ~TThemeInterface() override {
    Mode = 0;
    if (xp_) xp_->Release();
    if (vista_) vista_->Release();
  }
  HRESULT GetLastResult() const override { return LastResult; }
  int GetMode() const override { return Mode; }
  win::IUnknown* GetNativeInterface() const override {
    return Mode == 1 ? static_cast<win::IUnknown*>(xp_) : Mode == 2 ? static_cast<win::IUnknown*>(vista_) : nullptr;
  }

 protected:
  TThemeInterface() = default;
  // Takes over the reference it is given (CreateFromWinXP, CreateFromVista).
  void Hold(XPNative* native) {
    xp_ = native;
    Mode = native ? 1 : 0;
  }
  void Hold(VistaNative* native) {
    vista_ = native;
    Mode = native ? 2 : 0;
  }

  template <typename F>
  void Call(F f) {
    if (Mode == 1)
      LastResult = f(xp_);
    else if (Mode == 2)
      LastResult = f(vista_);
    else
      LastResult = win::E_NOINTERFACE;
  }
  template <typename G>
  std::string TextOf(G g) {
    std::string s;
    Call([&](auto* n) { return g(n, &s); });
    if (win::FAILED(LastResult)) s.clear();
    return s;
  }
  template <typename G>
  void SetText(const std::string& value, G g) {
    Call([&](auto* n) { return g(n, value); });
  }
  template <typename G>
  int CountOf(G g) {
    win::LONG n = 0;
    Call([&](auto* native) { return g(native, &n); });
    return win::FAILED(LastResult) ? 0 : static_cast<int>(n);
  }
  // A native object result, wrapped in a wrapper of the same mode; null on failure.
  template <typename W, typename G>
  std::shared_ptr<W> ObjectOf(G g) {
    std::shared_ptr<W> out;
    Call([&](auto* n) -> HRESULT {
      using Set = typename std::remove_pointer_t<decltype(n)>::Set;
      typename NativeFor<W, Set>::type* p = nullptr;
      const HRESULT hr = g(n, &p);
      if (win::SUCCEEDED(hr) && p) {
        out = Wrap<W>(p);
      } else if (p) {
        p->Release();
      }
      return hr;
    });
    return out;
  }
  // A wrapper argument: only one of this wrapper's own set is passed on.
  template <typename W, typename G>
  void SetObject(const std::shared_ptr<W>& arg, G g) {
    if (!arg || arg->GetMode() != Mode || Mode == 0 || !arg->GetNativeInterface()) {
      LastResult = win::E_INVALIDARG;
      return;
    }
    Call([&](auto* n) -> HRESULT {
      using Set = typename std::remove_pointer_t<decltype(n)>::Set;
      return g(n, static_cast<typename NativeFor<W, Set>::type*>(arg->GetNativeInterface()));
    });
  }

  HRESULT LastResult = win::S_OK;
  int Mode = 0;

 private:
  template <typename W, typename Native>
  static std::shared_ptr<W> Wrap(Native* p);

  XPNative* xp_ = nullptr;
  VistaNative* vista_ = nullptr;
};

class TThemeSize final : public TThemeInterface<IThemeSize> {
 public:
  template <typename Native>
  explicit TThemeSize(Native* native) {
    Hold(native);
  }
  std::string GetDisplayName() override {
    return TextOf([](auto* n, std::string* s) { return n->get_DisplayName(s); });
  }
  std::string GetName() override {
    return TextOf([](auto* n, std::string* s) { return n->get_Name(s); });
  }
};

class TThemeStyle final : public TThemeInterface<IThemeStyle> {
 public:
  template <typename Native>
  explicit TThemeStyle(Native* native) {
    Hold(native);
  }
  std::string GetDisplayName() override {
    return TextOf([](auto* n, std::string* s) { return n->get_DisplayName(s); });
  }
  void SetDisplayName(const std::string& v) override {
    SetText(v, [](auto* n, const std::string& s) { return n->put_DisplayName(s); });
  }
  std::string GetName() override {
    return TextOf([](auto* n, std::string* s) { return n->get_Name(s); });
  }
  void SetName(const std::string& v) override {
    SetText(v, [](auto* n, const std::string& s) { return n->put_Name(s); });
  }
  int GetSizeCount() override {
    return CountOf([](auto* n, win::LONG* c) { return n->get_SizeCount(c); });
  }
  std::shared_ptr<IThemeSize> GetSize(int Index) override {
    win::VARIANT v = IndexVariant(Index);
    return ObjectOf<IThemeSize>([&](auto* n, auto** out) { return n->get_Size(Idx(n, v), out); });
  }
  std::shared_ptr<IThemeSize> GetSelectedSize() override {
    return ObjectOf<IThemeSize>([](auto* n, auto** out) { return n->get_SelectedSize(out); });
  }
  void SetSelectedSize(const std::shared_ptr<IThemeSize>& Size) override {
    SetObject(Size, [](auto* n, auto* s) { return n->put_SelectedSize(s); });
  }
  std::shared_ptr<IThemeSize> GetDefaultSize() override {
    return ObjectOf<IThemeSize>([](auto* n, auto** out) { return n->GetDefaultSize(out); });
  }
};

class TThemeScheme final : public TThemeInterface<IThemeScheme> {
 public:
  template <typename Native>
  explicit TThemeScheme(Native* native) {
    Hold(native);
  }
  std::string GetDisplayName() override {
    return TextOf([](auto* n, std::string* s) { return n->get_DisplayName(s); });
  }
  void SetDisplayName(const std::string& v) override {
    SetText(v, [](auto* n, const std::string& s) { return n->put_DisplayName(s); });
  }
  std::string GetPath() override {
    return TextOf([](auto* n, std::string* s) { return n->get_Path(s); });
  }
  void SetPath(const std::string& v) override {
    SetText(v, [](auto* n, const std::string& s) { return n->put_Path(s); });
  }
  int GetStyleCount() override {
    return CountOf([](auto* n, win::LONG* c) { return n->get_StyleCount(c); });
  }
  std::shared_ptr<IThemeStyle> GetStyle(int Index) override {
    win::VARIANT v = IndexVariant(Index);
    return ObjectOf<IThemeStyle>([&](auto* n, auto** out) { return n->get_Style(Idx(n, v), out); });
  }
  std::shared_ptr<IThemeStyle> GetSelectedStyle() override {
    return ObjectOf<IThemeStyle>([](auto* n, auto** out) { return n->get_SelectedStyle(out); });
  }
  void SetSelectedStyle(const std::shared_ptr<IThemeStyle>& Style) override {
    SetObject(Style, [](auto* n, auto* s) { return n->put_SelectedStyle(s); });
  }
  std::shared_ptr<IThemeStyle> GetDefaultStyle() override {
    return ObjectOf<IThemeStyle>([](auto* n, auto** out) { return n->GetDefaultStyle(out); });
  }
};

class TTheme final : public TThemeInterface<ITheme> {
 public:
  template <typename Native>
  explicit TTheme(Native* native) {
    Hold(native);
  }
  std::string GetDisplayName() override {
    return TextOf([](auto* n, std::string* s) { return n->get_DisplayName(s); });
  }
  std::string GetPath() override {
    return TextOf([](auto* n, std::string* s) { return n->get_Path(s); });
  }
};

template <typename I>
template <typename W, typename Native>
std::shared_ptr<W> TThemeInterface<I>::Wrap(Native* p) {
  if constexpr (std::is_same_v<W, IThemeSize>)
    return std::make_shared<TThemeSize>(p);
  else if constexpr (std::is_same_v<W, IThemeStyle>)
    return std::make_shared<TThemeStyle>(p);
  else if constexpr (std::is_same_v<W, IThemeScheme>)
    return std::make_shared<TThemeScheme>(p);
  else
    return std::make_shared<TTheme>(p);
}

class TThemeManager final : public TThemeInterface<IThemeManager> {
 public:
  // The XP set is asked for first; Vista's only when XP's manager cannot be had.
  TThemeManager() {
    (void)win::ThemeManagerRegistered();
    void* object = nullptr;
    if (win::SUCCEEDED(win::CoCreateInstance(win::CLSID_ThemeManager, nullptr, win::CLSCTX_INPROC_SERVER,
                                             win::IID_IThemeManagerWinXP, &object)) &&
        object) {
      Hold(static_cast<win::IThemeManagerWinXP*>(object));
      return;
    }
    object = nullptr;
    if (win::SUCCEEDED(win::CoCreateInstance(win::CLSID_ThemeManager, nullptr, win::CLSCTX_INPROC_SERVER,
                                             win::IID_IThemeManagerVista, &object)) &&
        object) {
      Hold(static_cast<win::IThemeManagerVista*>(object));
      return;
    }
    LastResult = win::E_NOINTERFACE;
  }
  int GetThemeCount() override {
    return CountOf([](auto* n, win::LONG* c) { return n->get_ThemeCount(c); });
  }
  std::shared_ptr<ITheme> GetTheme(int Index) override {
    win::VARIANT v = IndexVariant(Index);
    return ObjectOf<ITheme>([&](auto* n, auto** out) { return n->get_Theme(Idx(n, v), out); });
  }
  int GetSchemeCount() override {
    return CountOf([](auto* n, win::LONG* c) { return n->get_SchemeCount(c); });
  }
  std::shared_ptr<IThemeScheme> GetScheme(int Index) override {
    win::VARIANT v = IndexVariant(Index);
    return ObjectOf<IThemeScheme>([&](auto* n, auto** out) { return n->get_Scheme(Idx(n, v), out); });
  }
  std::shared_ptr<ITheme> GetSelectedTheme() override {
    return ObjectOf<ITheme>([](auto* n, auto** out) { return n->get_SelectedTheme(out); });
  }
  void SetSelectedTheme(const std::shared_ptr<ITheme>& Theme) override {
    SetObject(Theme, [](auto* n, auto* t) { return n->put_SelectedTheme(t); });
  }
  std::shared_ptr<IThemeScheme> GetSelectedScheme() override {
    return ObjectOf<IThemeScheme>([](auto* n, auto** out) { return n->get_SelectedScheme(out); });
  }
  void SetSelectedScheme(const std::shared_ptr<IThemeScheme>& Scheme) override {
    SetObject(Scheme, [](auto* n, auto* s) { return n->put_SelectedScheme(s); });
  }
  void ApplyNow() override {
    Call([](auto* n) { return n->ApplyNow(); });
  }
};

}  // namespace

namespace ThemeUI {

std::shared_ptr<IThemeManager> CreateThemeManager() {
  try {
    auto manager = std::make_shared<TThemeManager>();
    if (manager->GetMode() != 0) return manager;
    win::SetLastError(static_cast<win::DWORD>(manager->GetLastResult()));
  } catch (...) {
    win::SetLastError(1359);  // ERROR_INTERNAL_ERROR
  }
  return nullptr;
}

}  // namespace ThemeUI
