#pragma once
// One interface to the shell's theme manager, whichever of its two interface sets the system
// has: Windows XP's (mode 1) or Windows Vista's (mode 2). Each wrapper holds one native object
// and forwards every call to the native method of its set. A failed native call raises nothing:
// texts come back empty, counts 0, objects null, and the HRESULT stays in GetLastResult. A
// wrapper without a native object (mode 0) answers every call so, with E_NOINTERFACE.
//
// Wrappers are made only from a native object (CreateFromWinXP, CreateFromVista); there is no
// wrapper of nothing.
#include <memory>
#include <string>

#include "Platform/com/Com.h"
#include "Platform/ui/ThemeManager.h"

class IThemeInterface {
 public:
  virtual ~IThemeInterface() = default;
  virtual win::HRESULT GetLastResult() const = 0;
  // 0 no native object, 1 the XP set, 2 the Vista set.
  virtual int GetMode() const = 0;
  // The native object of the wrapper's set; null in mode 0.
  virtual win::IUnknown* GetNativeInterface() const = 0;
};

class IThemeSize : public virtual IThemeInterface {
 public:
  virtual std::string GetDisplayName() = 0;
  virtual std::string GetName() = 0;
};

class IThemeStyle : public virtual IThemeInterface {
 public:
  virtual std::string GetDisplayName() = 0;
  virtual void SetDisplayName(const std::string& Value) = 0;
  // The style's name, an indirect resource text such as "@themeui.dll,-880".
  virtual std::string GetName() = 0;
  virtual void SetName(const std::string& Value) = 0;
  virtual int GetSizeCount() = 0;
  virtual std::shared_ptr<IThemeSize> GetSize(int Index) = 0;
  virtual std::shared_ptr<IThemeSize> GetSelectedSize() = 0;
  virtual void SetSelectedSize(const std::shared_ptr<IThemeSize>& Size) = 0;
  virtual std::shared_ptr<IThemeSize> GetDefaultSize() = 0;
};

class IThemeScheme : public virtual IThemeInterface {
 public:
  virtual std::string GetDisplayName() = 0;
  virtual void SetDisplayName(const std::string& Value) = 0;
  virtual std::string GetPath() = 0;
  virtual void SetPath(const std::string& Value) = 0;
  virtual int GetStyleCount() = 0;
  virtual std::shared_ptr<IThemeStyle> GetStyle(int Index) = 0;
  virtual std::shared_ptr<IThemeStyle> GetSelectedStyle() = 0;
  virtual void SetSelectedStyle(const std::shared_ptr<IThemeStyle>& Style) = 0;
  virtual std::shared_ptr<IThemeStyle> GetDefaultStyle() = 0;
};

class ITheme : public virtual IThemeInterface {
 public:
  virtual std::string GetDisplayName() = 0;
  virtual std::string GetPath() = 0;
};

class IThemeManager : public virtual IThemeInterface {
 public:
  virtual int GetThemeCount() = 0;
  virtual std::shared_ptr<ITheme> GetTheme(int Index) = 0;
  virtual int GetSchemeCount() = 0;
  virtual std::shared_ptr<IThemeScheme> GetScheme(int Index) = 0;
  virtual std::shared_ptr<ITheme> GetSelectedTheme() = 0;
  virtual void SetSelectedTheme(const std::shared_ptr<ITheme>& Theme) = 0;
  virtual std::shared_ptr<IThemeScheme> GetSelectedScheme() = 0;
  virtual void SetSelectedScheme(const std::shared_ptr<IThemeScheme>& Scheme) = 0;
  virtual void ApplyNow() = 0;
};

namespace ThemeUI {

// The theme manager of the system: XP's set when it answers, else Vista's. Null when neither
// does, with the reason in the thread's last error (the manager's HRESULT, or 1359 when making
// it failed otherwise). The caller has COM initialised on its thread.
std::shared_ptr<IThemeManager> CreateThemeManager();

}  // namespace ThemeUI
