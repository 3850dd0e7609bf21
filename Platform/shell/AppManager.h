#pragma once
// The shell's Add/Remove Programs objects: the application manager, its enumerator of installed
// applications and each application, made through CoCreateInstance as machine classes
// (CLSID_ShellAppManager, CLSID_EnumInstalledApps).
//
// The applications are the Uninstall entries
// (`Software\Microsoft\Windows\CurrentVersion\Uninstall\<entry>`) of HKEY_LOCAL_MACHINE in its
// 64-bit view, then its 32-bit view (on a 64-bit machine), then HKEY_CURRENT_USER, each in the
// order the keys enumerate; an entry without a display name, a system component and a child
// entry (ParentKeyName) are not shown. The enumerator takes its list when made and at Reset.
//
// GetAppInfo needs cbSize 80 (the structure's size for the 32-bit callers of this system) and
// answers in dwMask the fields it filled. GetCachedSlowAppInfo reads the entry's ARPCache value
// (HKCU, else HKLM); GetSlowAppInfo works the information out: the estimated size, else the
// install folder's size (no link followed), and the display icon. Modify runs the entry's
// ModifyPath or, for an Installer product, `MsiExec.exe /I{code}`; Repair of an Installer
// product runs `MsiExec.exe /f{code}`; Uninstall runs the uninstall command. Each waits for
// the program and answers S_OK when it ended with 0, E_FAIL otherwise.
#include <string>

#include "Platform/com/Com.h"
#include "Platform/core/Time.h"

namespace win {

extern const CLSID CLSID_ShellAppManager;
extern const CLSID CLSID_EnumInstalledApps;
extern const IID IID_IShellAppManager;
extern const IID IID_IEnumInstalledApps;
extern const IID IID_IShellApp;
extern const IID IID_IInstalledApp;

// APPINFODATA's mask.
constexpr DWORD AIM_DISPLAYNAME = 0x00000001;
constexpr DWORD AIM_VERSION = 0x00000002;
constexpr DWORD AIM_PUBLISHER = 0x00000004;
constexpr DWORD AIM_PRODUCTID = 0x00000008;
constexpr DWORD AIM_REGISTEREDOWNER = 0x00000010;
constexpr DWORD AIM_REGISTEREDCOMPANY = 0x00000020;
constexpr DWORD AIM_LANGUAGE = 0x00000040;
constexpr DWORD AIM_SUPPORTURL = 0x00000080;
constexpr DWORD AIM_SUPPORTTELEPHONE = 0x00000100;
constexpr DWORD AIM_HELPLINK = 0x00000200;
constexpr DWORD AIM_INSTALLLOCATION = 0x00000400;
constexpr DWORD AIM_INSTALLSOURCE = 0x00000800;
constexpr DWORD AIM_INSTALLDATE = 0x00001000;
constexpr DWORD AIM_CONTACT = 0x00004000;
constexpr DWORD AIM_COMMENTS = 0x00008000;
constexpr DWORD AIM_IMAGE = 0x00020000;
constexpr DWORD AIM_READMEURL = 0x00040000;
constexpr DWORD AIM_UPDATEINFOURL = 0x00080000;

constexpr DWORD kAppInfoDataSize = 80;

struct APPINFODATA {
  DWORD cbSize = kAppInfoDataSize;
  DWORD dwMask = 0;
  std::string pszDisplayName, pszVersion, pszPublisher, pszProductID, pszRegisteredOwner, pszRegisteredCompany,
      pszLanguage, pszSupportUrl, pszSupportTelephone, pszHelpLink, pszInstallLocation, pszInstallSource,
      pszInstallDate, pszContact, pszComments, pszImage, pszReadmeUrl, pszUpdateInfoUrl;
};

struct SLOWAPPINFO {
  ULONGLONG ullSize = 0;  // 0xFFFFFFFFFFFFFFFF: unknown
  FILETIME ftLastUsed{};
  int iTimesUsed = -1;
  std::string pszImage;
};

// GetPossibleActions.
constexpr DWORD APPACTION_INSTALL = 0x0001;
constexpr DWORD APPACTION_UNINSTALL = 0x0002;
constexpr DWORD APPACTION_MODIFY = 0x0004;
constexpr DWORD APPACTION_REPAIR = 0x0008;
constexpr DWORD APPACTION_UPGRADE = 0x0010;

class IShellApp : public IUnknown {
 public:
  virtual HRESULT GetAppInfo(APPINFODATA* info) = 0;
  virtual HRESULT GetPossibleActions(DWORD* actions) = 0;
  virtual HRESULT GetSlowAppInfo(SLOWAPPINFO* info) = 0;
  virtual HRESULT GetCachedSlowAppInfo(SLOWAPPINFO* info) = 0;
  virtual HRESULT IsInstalled() = 0;

 protected:
  ~IShellApp() = default;
};

class IInstalledApp : public IShellApp {
 public:
  virtual HRESULT Uninstall(void* window) = 0;
  virtual HRESULT Modify(void* parentWindow) = 0;
  virtual HRESULT Repair(int reinstall) = 0;
  virtual HRESULT Upgrade() = 0;

 protected:
  ~IInstalledApp() = default;
};

class IEnumInstalledApps : public IUnknown {
 public:
  // S_OK with the next application, S_FALSE at the end.
  virtual HRESULT Next(IInstalledApp** app) = 0;
  virtual HRESULT Reset() = 0;

 protected:
  ~IEnumInstalledApps() = default;
};

class IShellAppManager : public IUnknown {
 public:
  virtual HRESULT GetNumberofInstalledApps(DWORD* count) = 0;  // E_NOTIMPL, as on Windows
  virtual HRESULT EnumInstalledApps(IEnumInstalledApps** apps) = 0;
  virtual HRESULT GetPublishedAppCategories(void* categories) = 0;
  virtual HRESULT EnumPublishedApps(const char* category, void** apps) = 0;
  virtual HRESULT InstallFromFloppyOrCDROM(void* window) = 0;

 protected:
  ~IShellAppManager() = default;
};

}  // namespace win
