// The Uninstall keys as installed-application records.
#include "Components/ZVApps/ZVInstalledAppsEnumRegApps.h"

#include <optional>

#include "Components/ZVApps/Msi.h"
#include "Components/ZVApps/ZVAppSources.h"
#include "Components/ZVApps/ZVInstalledApps.h"
#include "Outside/Corekit/Stringhelper.h"
#include "Outside/Corekit/Zvfileutils.h"
#include "Outside/ZVBase/ZVBase.h"
#include "Platform/registry/RegistryHelpers.h"

namespace zvapps {

namespace {

using Zvregistry::TRegViewSet;

constexpr const char* kUninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr const char* kInstallProperties = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18\\Products\\";

const TRegViewSet kDefault = Zvregistry::Views({Zvregistry::rvDefault});
const TRegViewSet k64 = Zvregistry::Views({Zvregistry::rv64Bit});
const TRegViewSet kNative = Zvregistry::Views({Zvregistry::rvNative});

win::REGSAM SamOf(TRegViewSet view) { return (view & (1u << Zvregistry::rv64Bit)) ? win::KEY_WOW64_64KEY : 0; }

std::string Text(win::HKEY root, const std::string& path, const char* name, TRegViewSet view) {
  return Zvregistry::GetRegStringValueDef(root, path, name, "", view);
}

bool Flag(win::HKEY root, const std::string& path, const char* name, TRegViewSet view) {
  return Zvregistry::GetRegSetting(root, path, name, false, view);
}

// The entry key's last write time as a date-time; -1.0 when the key cannot be read.
Corekit::TDateTime KeyWriteTime(win::HKEY root, const std::string& path, TRegViewSet view) {
  win::RegKey key;
  if (win::RegOpenKeyEx(root, path, 0, win::KEY_READ | SamOf(view), key.put()) != win::ERROR_SUCCESS) return -1.0;
  win::RegKeyInfo info;
  if (win::RegQueryInfoKey(key.get(), &info) != win::ERROR_SUCCESS) return -1.0;
  return FileTimeToDateTime(info.lastWriteTime);
}

std::string WithoutTrailingDelimiter(std::string path) {
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  return path;
}

// The "ProductIcon" the Installer keeps for a product code.
std::string InstallerIcon(const std::string& productCode) {
  std::string icon;
  Msi::MsiGetProductInfo(productCode, "ProductIcon", icon);
  return icon;
}

// Puts the thread's redirection back on when it leaves, if it was on when it came.
class RedirectionOff {
 public:
  RedirectionOff() : switch_(ZVBase::TZVFsRedirection::GetInstance()) {
    if (switch_->IsRedirectionEnabled()) restore_ = switch_->DisableRedirection();
  }
  ~RedirectionOff() {
    if (restore_) switch_->EnableRedirection();
  }
  RedirectionOff(const RedirectionOff&) = delete;
  RedirectionOff& operator=(const RedirectionOff&) = delete;

 private:
  ZVBase::TZVFsRedirection* switch_;
  bool restore_ = false;
};

bool SlowInfo(IShellInstalledApp& app, TShellSlowAppInfo& info) {
  return app.GetCachedSlowAppInfo(info) || app.GetSlowAppInfo(info);
}

}  // namespace

std::string TrimAppText(std::string_view text) {
  auto blankAt = [&](std::size_t i, bool fromEnd) -> std::size_t {
    // The length of a blank at i (or ending at i, fromEnd), 0 when none.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c <= 32) return 1;
    if (!fromEnd && c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xA0) return 2;
    if (fromEnd && c == 0xA0 && i >= 1 && static_cast<unsigned char>(text[i - 1]) == 0xC2) return 2;
    return 0;
  };
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    const std::size_t n = blankAt(begin, false);
    if (!n) break;
    begin += n;
  }
  while (end > begin) {
    const std::size_t n = blankAt(end - 1, true);
    if (!n || end - begin < n) break;
    end -= n;
  }
  return std::string(text.substr(begin, end - begin));
}

Corekit::TDateTime FileTimeToDateTime(const win::FILETIME& ft) {
  constexpr Corekit::TDateTime kJan1st1900 = 2.0;
  win::FILETIME local{};
  win::SYSTEMTIME st{};
  if (!win::FileTimeToLocalFileTime(ft, local) || !win::FileTimeToSystemTime(local, st)) return kJan1st1900;
  Corekit::TDateTime date = Corekit::SystemTimeToDateTime(st);
  return date == 0 ? kJan1st1900 : date;
}

std::unique_ptr<TInstalledApp> TZVInstalledRegApps::GetApp(const std::string& keyName, bool isMachine,
                                                           win::HKEY rootKey, TRegViewSet view, bool is64) {
  if (keyName.empty() || Cancelled()) return nullptr;
  const std::string key = std::string(kUninstall) + "\\" + keyName;

  std::string properties;
  if (keyName.front() == '{') {
    const std::string path = kInstallProperties + Stringhelper::GUIDStringToCompressedGUIDString(keyName) +
                             "\\InstallProperties";
    if (Zvregistry::KeyExist(win::HKEY_LOCAL_MACHINE, path, kNative)) properties = path;
  }
  if (Cancelled()) return nullptr;

  std::string name = Text(rootKey, key, "DisplayName", view);
  if (name.empty()) name = Text(rootKey, key, "AppName", view);
  if (name.empty() && IsGUID(keyName)) GetProductNameFromGUID(keyName, view, name);
  name = TrimAppText(name);
  if (name.empty() || Cancelled()) return nullptr;

  auto app = std::make_unique<TInstalledApp>();
  app->Name = name;
  app->Publisher = TrimAppText(Zvregistry::GetLocalizedStringFromRegistry(rootKey, key, "Publisher", "", view));

  const std::string date = Text(rootKey, key, "InstallDate", view);
  app->InstallDate = date.empty() ? KeyWriteTime(rootKey, key, view) : GetDateTimeFromReg(date);
  if (Cancelled()) return nullptr;

  app->Version = TrimAppText(Text(rootKey, key, "DisplayVersion", view));
  if (IsGUID(keyName)) app->ProductCode = keyName;
  app->Icon = TrimAppText(Text(rootKey, key, "DisplayIcon", view));
  const std::string parent = Text(rootKey, key, "ParentKeyName", view);
  app->WindowsInstaller = Flag(rootKey, key, "WindowsInstaller", view);
  const bool systemComponent = Flag(rootKey, key, "SystemComponent", view);
  if (Cancelled()) return nullptr;

  std::string uninstall = Text(rootKey, key, "UninstallString", view);
  if (uninstall.empty() && !properties.empty()) {
    uninstall = Text(win::HKEY_LOCAL_MACHINE, properties, "UninstallString", kNative);
    if (uninstall.empty()) uninstall = Text(win::HKEY_LOCAL_MACHINE, properties, "LocalPackage", kNative);
  }
  app->UninstallString = TrimAppText(uninstall);

  app->NoModify = Flag(rootKey, key, "NoModify", view);
  app->NoRemove = Flag(rootKey, key, "NoRemove", view);
  app->NoRepair = Flag(rootKey, key, "NoRepair", view);
  app->ModifyPath = TrimAppText(Text(rootKey, key, "ModifyPath", view));
  std::string help = Text(rootKey, key, "URLInfoAbout", view);
  if (help.empty()) help = Text(rootKey, key, "HelpLink", view);
  app->HelpLink = TrimAppText(help);
  if (Cancelled()) return nullptr;

  std::string program, arguments;
  if (!Zvregistry::FindFileAndVerifyArguments(uninstall, program, arguments)) return nullptr;

  app->InstallLocation = TrimAppText(WithoutTrailingDelimiter(Text(rootKey, key, "InstallLocation", view)));
  win::DWORD kilobytes = 0;
  if (Zvregistry::GetRegDWORDValue(rootKey, key, "EstimatedSize", kilobytes, view))
    app->Size = static_cast<std::int64_t>(kilobytes) * 1024;

  if (systemComponent || !parent.empty()) return nullptr;

  app->AppID = MakeZVID(!isMachine, is64, keyName);
  app->Is64Bit = is64;
  return app;
}

void TZVInstalledRegApps::EnumerateUninstallRegEntries(bool isMachine, TRegViewSet view, TInstalledAppList& list,
                                                       bool is64) {
  const win::HKEY root = isMachine ? win::HKEY_LOCAL_MACHINE : win::HKEY_CURRENT_USER;
  const auto names = Zvregistry::EnumRegKeysEx(root, kUninstall, view);
  for (std::size_t i = names.size(); i-- > 0;) {
    if (Cancelled()) return;
    if (auto app = GetApp(names[i], isMachine, root, view, is64)) list.Add(std::move(app));
  }
}

bool TZVInstalledRegApps::Enumerate(TInstalledAppList& list) {
  try {
    EnumerateUninstallRegEntries(true, kDefault, list, false);
    EnumerateUninstallRegEntries(false, kDefault, list, false);
    if (ZVBase::IsCurrentProcessWow64()) EnumerateUninstallRegEntries(true, k64, list, true);
    if (OnEnumFinish) OnEnumFinish(this, 0);
    return true;
  } catch (...) {
    return false;
  }
}

std::unique_ptr<TInstalledApp> TZVInstalledRegApps::FindApp(const std::string& displayName) {
  std::unique_ptr<TInstalledApp> app;
  if (TInstalledAppsLookupScope* scope = TInstalledAppsLookupScope::Current()) {
    app = FindInScope(displayName, *scope);
  } else {
    auto findIn = [&](bool isMachine, TRegViewSet view, bool is64) -> std::unique_ptr<TInstalledApp> {
      const win::HKEY root = isMachine ? win::HKEY_LOCAL_MACHINE : win::HKEY_CURRENT_USER;
      const auto names = Zvregistry::EnumRegKeysEx(root, kUninstall, view);
      for (std::size_t i = names.size(); i-- > 0;) {
        if (Cancelled()) return nullptr;
        if (Text(root, std::string(kUninstall) + "\\" + names[i], "DisplayName", view) != displayName) continue;
        // The first entry of that name decides, whether or not it makes a record.
        return GetApp(names[i], isMachine, root, view, is64);
      }
      return nullptr;
    };
    app = findIn(true, kDefault, false);
    if (!app) app = findIn(false, kDefault, false);
    if (!app && ZVBase::IsCurrentProcessWow64()) app = findIn(true, k64, true);
  }
  if (!app) return nullptr;
  Enrich(*app);
  return app;
}

std::unique_ptr<TInstalledApp> TZVInstalledRegApps::FindFirstApp(
    const std::function<bool(const std::string&)>& wanted) {
  std::optional<TInstalledAppsLookupScope> own;
  TInstalledAppsLookupScope* scope = TInstalledAppsLookupScope::Current();
  if (!scope) scope = &own.emplace();
  const std::vector<TInstalledAppsLookupScope::Entry>* entries = scope->Entries(cancelled_);
  if (!entries) return nullptr;
  for (const auto& entry : *entries) {
    if (Cancelled()) return nullptr;
    // A stored display name, trimmed, is the record's name; only an entry without one takes its
    // name from elsewhere and is read whole to learn it.
    if (!entry.displayName.empty() && !wanted(TrimAppText(entry.displayName))) continue;
    const win::HKEY root = entry.isMachine ? win::HKEY_LOCAL_MACHINE : win::HKEY_CURRENT_USER;
    if (auto app = GetApp(entry.keyName, entry.isMachine, root, entry.view, entry.is64); app && wanted(app->Name))
      return app;
  }
  return nullptr;
}

std::unique_ptr<TInstalledApp> TZVInstalledRegApps::FindInScope(const std::string& displayName,
                                                                TInstalledAppsLookupScope& scope) {
  const std::vector<TInstalledAppsLookupScope::Entry>* entries = scope.Entries(cancelled_);
  if (!entries) return nullptr;
  // Each root and view as FindApp walks them: the first entry of the name there decides for it,
  // and one that makes no record sends the lookup on to the next root or view.
  for (std::size_t i = 0; i < entries->size(); ++i) {
    if (Cancelled()) return nullptr;
    const auto& entry = (*entries)[i];
    if (entry.displayName != displayName) continue;
    const win::HKEY root = entry.isMachine ? win::HKEY_LOCAL_MACHINE : win::HKEY_CURRENT_USER;
    if (auto app = GetApp(entry.keyName, entry.isMachine, root, entry.view, entry.is64)) return app;
    while (i + 1 < entries->size() && (*entries)[i + 1].isMachine == entry.isMachine &&
           (*entries)[i + 1].is64 == entry.is64)
      ++i;
  }
  return nullptr;
}

void TZVInstalledRegApps::Enrich(TInstalledApp& app) {
  TComApartment com;
  if (app.Icon.empty() && !app.ProductCode.empty()) app.Icon = InstallerIcon(app.ProductCode);
  // The shell's first entry of the record's name fills in what the keys do not say.
  auto take = [&](const TShellAppInfo& info) {
    if ((info.dwMask & AIM_IMAGE) && app.Icon.empty()) app.Icon = info.pszImage;
    // Only a date the shell can give in a form that parses replaces an unknown one.
    if ((info.dwMask & AIM_INSTALLDATE) && app.InstallDate == 0) {
      const Corekit::TDateTime shellDate = GetDateTimeFromReg(info.pszInstallDate);
      if (shellDate > 0) app.InstallDate = shellDate;
    }
    if ((info.dwMask & AIM_INSTALLLOCATION) && app.InstallLocation.empty())
      app.InstallLocation = info.pszInstallLocation;
  };
  std::shared_ptr<IShellInstalledApp> match;
  if (TInstalledAppsLookupScope* scope = TInstalledAppsLookupScope::Current()) {
    const auto named = scope->ShellApps().Named(app.Name);
    if (!named.empty()) {
      take(named.front()->info);
      match = named.front()->app;
    }
  } else {
    auto shell = CreateShellInstalledApps();
    if (!shell) return;
    shell->Reset();
    while (auto next = shell->Next()) {
      if (Cancelled()) break;
      TShellAppInfo info;
      info.dwMask = AIM_DISPLAYNAME | AIM_INSTALLLOCATION | AIM_INSTALLDATE | AIM_IMAGE;
      if (!next->GetAppInfo(info) || info.pszDisplayName != app.Name) continue;
      take(info);
      match = next;
      break;
    }
  }
  if (match && (app.Icon.empty() || app.Size == 0)) {
    TShellSlowAppInfo slow;
    if (SlowInfo(*match, slow)) {
      if (!slow.pszImage.empty() && slow.pszImage != app.Icon) app.Icon = slow.pszImage;
      if (ShellSize(slow) != 0 && ShellSize(slow) != app.Size) app.Size = ShellSize(slow);
    }
  }
}

namespace {
thread_local TInstalledAppsLookupScope* t_lookupScope = nullptr;
}  // namespace

TInstalledAppsLookupScope::TInstalledAppsLookupScope() : outer_(t_lookupScope) { t_lookupScope = this; }

TInstalledAppsLookupScope::~TInstalledAppsLookupScope() { t_lookupScope = outer_; }

TInstalledAppsLookupScope* TInstalledAppsLookupScope::Current() { return t_lookupScope; }

const std::vector<TInstalledAppsLookupScope::Entry>* TInstalledAppsLookupScope::Entries(
    const std::atomic<bool>& cancelled) {
  if (entries_) return &*entries_;
  std::vector<Entry> entries;
  auto walk = [&](bool isMachine, TRegViewSet view, bool is64) {
    const win::HKEY root = isMachine ? win::HKEY_LOCAL_MACHINE : win::HKEY_CURRENT_USER;
    const auto names = Zvregistry::EnumRegKeysEx(root, kUninstall, view);
    for (std::size_t i = names.size(); i-- > 0;) {
      if (cancelled.load(std::memory_order_relaxed)) return false;
      entries.push_back({isMachine, view, is64, names[i],
                         Text(root, std::string(kUninstall) + "\\" + names[i], "DisplayName", view)});
    }
    return true;
  };
  if (!walk(true, kDefault, false) || !walk(false, kDefault, false) ||
      (ZVBase::IsCurrentProcessWow64() && !walk(true, k64, true)))
    return nullptr;
  entries_ = std::move(entries);
  return &*entries_;
}

const TShellAppIndex& TInstalledAppsLookupScope::ShellApps() {
  if (!shellApps_) shellApps_ = std::make_unique<TShellAppIndex>();
  return *shellApps_;
}

TShellAppIndex::TShellAppIndex() {
  auto shell = CreateShellInstalledApps();
  if (!shell) return;
  shell->Reset();
  while (auto next = shell->Next()) {
    Entry entry{next, {}};
    entry.info.dwMask = AIM_DISPLAYNAME | AIM_INSTALLLOCATION | AIM_INSTALLDATE | AIM_IMAGE;
    if (next->GetAppInfo(entry.info)) entries_.push_back(std::move(entry));
  }
}

std::vector<const TShellAppIndex::Entry*> TShellAppIndex::Named(const std::string& name) const {
  std::vector<const Entry*> named;
  for (const auto& entry : entries_)
    if (entry.info.pszDisplayName == name) named.push_back(&entry);
  return named;
}

std::unique_ptr<TInstalledApp> CreateInstalledAppFromZVID(const std::string& id, bool withSlowInfo,
                                                          std::uint32_t statisticsManager,
                                                          const TShellAppIndex* shellApps) {
  RedirectionOff redirection;
  win::HKEY root = nullptr;
  std::string keyPath;
  bool use64 = false;
  if (!GetRegKeyFromZVID(id, root, keyPath, use64, ZVBase::IsCurrentProcessWow64())) return nullptr;
  TZVInstalledRegApps reader;
  auto app = reader.GetApp(id.substr(4), root == win::HKEY_LOCAL_MACHINE, root, use64 ? k64 : kDefault, use64);
  if (!app || !withSlowInfo) return app;

  {
  TComApartment com;
  if (app->Icon.empty() && !app->ProductCode.empty()) app->Icon = InstallerIcon(app->ProductCode);
  std::optional<TShellAppIndex> own;
  if (!shellApps) shellApps = &own.emplace();
  for (const TShellAppIndex::Entry* entry : shellApps->Named(app->Name)) {
    const TShellAppInfo& info = entry->info;
    if ((info.dwMask & AIM_IMAGE) && app->Icon.empty()) app->Icon = info.pszImage;
    // A shell date that does not parse never replaces a known one.
    if (info.dwMask & AIM_INSTALLDATE) {
      const Corekit::TDateTime shellDate = GetDateTimeFromReg(info.pszInstallDate);
      if (shellDate > 0) app->InstallDate = shellDate;
    }
    TShellSlowAppInfo slow;
    if (SlowInfo(*entry->app, slow)) {
      if (!slow.pszImage.empty() && app->Icon.empty()) app->Icon = slow.pszImage;
      if (ShellSize(slow) != 0 && ShellSize(slow) != app->Size) app->Size = ShellSize(slow);
    }
  }
  }
  if (app->Size <= 0 && !app->InstallLocation.empty()) app->Size = GetDirSize(app->InstallLocation);

  auto statistics = StatisticsClient();
  std::uint32_t handle = statisticsManager;
  const bool own = handle == 0;
  if (own) handle = statistics->CreateManager(1);
  if (handle != 0) {
    ZVPS_PROGRAM_STATISTICS record{};
    record.cbSize = 20;
    if (statistics->GetProgramStatistics(handle, 7, app->AppID, record)) {
      app->StartCount = static_cast<std::int32_t>(record.StartCount);
      app->LastUsed = Zvfileutils::FileTimeToDateTime(record.LastUsed);
    }
    if (own) statistics->CloseManager(handle);
  }
  return app;
}

}  // namespace zvapps
