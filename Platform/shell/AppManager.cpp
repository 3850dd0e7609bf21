// Shared logic: the shell's Add/Remove Programs objects over the Uninstall keys and ARPCache.
#include "Platform/shell/AppManager.h"

#include <filesystem>
#include <memory>
#include <new>
#include <system_error>
#include <vector>

#include "Platform/core/Paths.h"
#include "Platform/core/Registration.h"
#include "Platform/core/WinError.h"
#include "Platform/kernel/Handles.h"
#include "Platform/kernel/Synch.h"
#include "Platform/modules/MachineModules.h"
#include "Platform/process/Process.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/shell/SlowInfoCache.h"

namespace win {

const CLSID CLSID_ShellAppManager = {0x352EC2B7, 0x8B9A, 0x11D1, {0xB8, 0xAE, 0x00, 0x60, 0x08, 0x05, 0x93, 0x82}};
const IID IID_IShellAppManager = {0x352EC2B8, 0x8B9A, 0x11D1, {0xB8, 0xAE, 0x00, 0x60, 0x08, 0x05, 0x93, 0x82}};
const CLSID CLSID_EnumInstalledApps = {0x0B124F8F, 0x91F0, 0x11D1, {0xB8, 0xB5, 0x00, 0x60, 0x08, 0x05, 0x93, 0x82}};
const IID IID_IEnumInstalledApps = {0x1BC752E0, 0x9046, 0x11D1, {0xB8, 0xB3, 0x00, 0x60, 0x08, 0x05, 0x93, 0x82}};
const IID IID_IInstalledApp = {0x1BC752E1, 0x9046, 0x11D1, {0xB8, 0xB3, 0x00, 0x60, 0x08, 0x05, 0x93, 0x82}};
const IID IID_IShellApp = {0xA3E14960, 0x935F, 0x11D1, {0xB8, 0xB8, 0x00, 0x60, 0x08, 0x05, 0x93, 0x82}};

namespace {

constexpr const char* kUninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr const char* kArpCache = "Software\\Microsoft\\Windows\\CurrentVersion\\App Management\\ARPCache\\";

// One Uninstall entry: where it is.
struct Entry {
  HKEY root;
  REGSAM view;
  std::string name;

  std::string Key() const { return std::string(kUninstall) + "\\" + name; }
  std::string Text(const char* value) const { return RegGetString(root, Key(), value, view).value_or(""); }
  bool Flag(const char* value) const { return RegGetDword(root, Key(), value, view).value_or(0) == 1; }
  // An Installer product: its key is its product code and it says so.
  bool Installer() const { return Flag("WindowsInstaller") && name.size() == 38 && name.front() == '{'; }
};

std::vector<Entry> ReadEntries() {
  std::vector<std::pair<HKEY, REGSAM>> roots = {{HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY}};
  if (machine::Is64BitMachine()) roots.push_back({HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY});
  roots.push_back({HKEY_CURRENT_USER, 0});
  std::vector<Entry> entries;
  for (auto [root, view] : roots) {
    RegKey key;
    if (RegOpenKeyEx(root, kUninstall, 0, KEY_READ | view, key.put()) != ERROR_SUCCESS) continue;
    std::string name;
    for (DWORD i = 0; RegEnumKeyEx(key.get(), i, &name) == ERROR_SUCCESS; ++i) {
      Entry e{root, view, name};
      if (e.Text("DisplayName").empty() || e.Flag("SystemComponent") || !e.Text("ParentKeyName").empty()) continue;
      entries.push_back(std::move(e));
    }
  }
  return entries;
}

// The bytes below a folder; links are neither followed nor counted.
ULONGLONG FolderSize(const std::string& winFolder) {
  auto host = HostPathFromWinPath(winFolder);
  if (!host) return 0;
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(*host, ec))) return 0;
  ULONGLONG total = 0;
  for (auto it = fs::recursive_directory_iterator(*host, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    auto status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_regular_file(status)) total += it->file_size(ec);
  }
  return total;
}

HRESULT RunAndWait(const std::string& commandLine) {
  if (commandLine.empty()) return E_FAIL;
  PROCESS_INFORMATION pi;
  if (!CreateProcess("", commandLine, nullptr, nullptr, false, 0, nullptr, "", nullptr, &pi))
    return HRESULT_FROM_WIN32(GetLastError());
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return code == 0 ? S_OK : E_FAIL;
}

std::string MsiExec(const std::string& switches) { return modules::SystemDirectory() + "\\MsiExec.exe " + switches; }

class InstalledApp final : public ComObject<IInstalledApp, IID_IShellApp, IID_IInstalledApp> {
 public:
  explicit InstalledApp(Entry e) : entry_(std::move(e)) {}


  HRESULT GetAppInfo(APPINFODATA* info) override {
    if (!info) return E_POINTER;
    if (info->cbSize != kAppInfoDataSize) return E_INVALIDARG;
    struct Field {
      DWORD bit;
      const char* value;
      std::string APPINFODATA::*member;
    };
    static const Field kFields[] = {
        {AIM_DISPLAYNAME, "DisplayName", &APPINFODATA::pszDisplayName},
        {AIM_VERSION, "DisplayVersion", &APPINFODATA::pszVersion},
        {AIM_PUBLISHER, "Publisher", &APPINFODATA::pszPublisher},
        {AIM_PRODUCTID, "ProductID", &APPINFODATA::pszProductID},
        {AIM_REGISTEREDOWNER, "RegOwner", &APPINFODATA::pszRegisteredOwner},
        {AIM_REGISTEREDCOMPANY, "RegCompany", &APPINFODATA::pszRegisteredCompany},
        {AIM_LANGUAGE, "Language", &APPINFODATA::pszLanguage},
        {AIM_SUPPORTURL, "URLInfoAbout", &APPINFODATA::pszSupportUrl},
        {AIM_SUPPORTTELEPHONE, "HelpTelephone", &APPINFODATA::pszSupportTelephone},
        {AIM_HELPLINK, "HelpLink", &APPINFODATA::pszHelpLink},
        {AIM_INSTALLLOCATION, "InstallLocation", &APPINFODATA::pszInstallLocation},
        {AIM_INSTALLSOURCE, "InstallSource", &APPINFODATA::pszInstallSource},
        {AIM_INSTALLDATE, "InstallDate", &APPINFODATA::pszInstallDate},
        {AIM_CONTACT, "Contact", &APPINFODATA::pszContact},
        {AIM_COMMENTS, "Comments", &APPINFODATA::pszComments},
        {AIM_IMAGE, "DisplayIcon", &APPINFODATA::pszImage},
        {AIM_READMEURL, "Readme", &APPINFODATA::pszReadmeUrl},
        {AIM_UPDATEINFOURL, "URLUpdateInfo", &APPINFODATA::pszUpdateInfoUrl},
    };
    DWORD asked = info->dwMask;
    info->dwMask = 0;
    for (auto const& f : kFields) {
      if (!(asked & f.bit)) continue;
      std::string text = entry_.Text(f.value);
      if (text.empty()) continue;
      info->*f.member = std::move(text);
      info->dwMask |= f.bit;
    }
    return S_OK;
  }

  HRESULT GetPossibleActions(DWORD* actions) override {
    if (!actions) return E_POINTER;
    bool installer = entry_.Installer();
    *actions = 0;
    if (!entry_.Flag("NoRemove") && (installer || !entry_.Text("UninstallString").empty())) *actions |= APPACTION_UNINSTALL;
    if (!entry_.Flag("NoModify") && (installer || !entry_.Text("ModifyPath").empty())) *actions |= APPACTION_MODIFY;
    if (!entry_.Flag("NoRepair") && installer) *actions |= APPACTION_REPAIR;
    return S_OK;
  }

  HRESULT GetSlowAppInfo(SLOWAPPINFO* info) override {
    if (!info) return E_POINTER;
    *info = SLOWAPPINFO{};
    if (auto kb = RegGetDword(entry_.root, entry_.Key(), "EstimatedSize", entry_.view)) {
      info->ullSize = static_cast<ULONGLONG>(*kb) * 1024;
    } else {
      std::string folder = entry_.Text("InstallLocation");
      info->ullSize = folder.empty() ? ~0ULL : FolderSize(folder);
    }
    info->pszImage = entry_.Text("DisplayIcon");
    return S_OK;
  }

  HRESULT GetCachedSlowAppInfo(SLOWAPPINFO* info) override {
    if (!info) return E_POINTER;
    std::string key = kArpCache + entry_.name;
    auto value = RegGetBinary(HKEY_CURRENT_USER, key, "SlowInfoCache");
    if (!value) value = RegGetBinary(HKEY_LOCAL_MACHINE, key, "SlowInfoCache", KEY_WOW64_64KEY);
    if (!value) return E_FAIL;
    auto record = shell::ParseSlowInfoCache(value->data(), value->size());
    if (!record) return E_FAIL;
    *info = SLOWAPPINFO{};
    info->ullSize = static_cast<ULONGLONG>(record->installSize);
    info->ftLastUsed = record->lastUsed;
    info->iTimesUsed = record->timesUsed;
    info->pszImage = record->image.value_or("");
    return S_OK;
  }

  HRESULT IsInstalled() override { return S_OK; }

  HRESULT Uninstall(void*) override {
    if (entry_.Flag("NoRemove")) return E_FAIL;
    return RunAndWait(entry_.Installer() ? MsiExec("/X" + entry_.name) : entry_.Text("UninstallString"));
  }

  HRESULT Modify(void*) override {
    if (entry_.Flag("NoModify")) return E_FAIL;
    // An Installer product is changed through the Installer, whatever its ModifyPath says.
    return RunAndWait(entry_.Installer() ? MsiExec("/I" + entry_.name) : entry_.Text("ModifyPath"));
  }

  HRESULT Repair(int) override {
    if (!entry_.Installer()) return E_NOTIMPL;
    if (entry_.Flag("NoRepair")) return E_FAIL;
    return RunAndWait(MsiExec("/f" + entry_.name));
  }

  HRESULT Upgrade() override { return E_NOTIMPL; }

 private:
  ~InstalledApp() override = default;
  Entry entry_;
};

class EnumInstalledApps final : public ComObject<IEnumInstalledApps, IID_IEnumInstalledApps> {
 public:
  EnumInstalledApps() : entries_(ReadEntries()) {}


  HRESULT Next(IInstalledApp** app) override {
    if (!app) return E_POINTER;
    *app = nullptr;
    if (next_ >= entries_.size()) return S_FALSE;
    *app = new (std::nothrow) InstalledApp(entries_[next_++]);
    return *app ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT Reset() override {
    entries_ = ReadEntries();
    next_ = 0;
    return S_OK;
  }

 private:
  ~EnumInstalledApps() override = default;
  std::vector<Entry> entries_;
  std::size_t next_ = 0;
};

class ShellAppManager final : public ComObject<IShellAppManager, IID_IShellAppManager> {
 public:
  HRESULT GetNumberofInstalledApps(DWORD*) override { return E_NOTIMPL; }
  HRESULT EnumInstalledApps(IEnumInstalledApps** apps) override {
    if (!apps) return E_POINTER;
    *apps = new (std::nothrow) class EnumInstalledApps;
    return *apps ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetPublishedAppCategories(void*) override { return E_NOTIMPL; }
  HRESULT EnumPublishedApps(const char*, void**) override { return E_NOTIMPL; }
  HRESULT InstallFromFloppyOrCDROM(void*) override { return E_NOTIMPL; }

 private:
  ~ShellAppManager() override = default;
};

HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** object) {
  static ClassFactory<ShellAppManager> managers;
  static ClassFactory<class EnumInstalledApps> enumerators;
  if (clsid == CLSID_ShellAppManager) return managers.QueryInterface(riid, object);
  if (clsid == CLSID_EnumInstalledApps) return enumerators.QueryInterface(riid, object);
  *object = nullptr;
  return CLASS_E_CLASSNOTAVAILABLE;
}

// Linked in with the identifiers above, which every caller of these classes names.
}  // namespace

ZELVO_REGISTRATION(zelvo_registration_shell_app_manager) {
  CoRegisterMachineClass(CLSID_ShellAppManager, &GetClassObject);
  CoRegisterMachineClass(CLSID_EnumInstalledApps, &GetClassObject);
  return true;
}

}  // namespace win
