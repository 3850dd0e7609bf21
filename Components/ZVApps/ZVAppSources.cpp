// The shell's list and the statistics client as the package reaches them.
#include "Components/ZVApps/ZVAppSources.h"

#include <mutex>

#include "Components/ZVApps/ZVComHelper.h"
#include "Components/ZVApps/ZVPSAPI.h"
#include "Components/ZVApps/ZVPSAPI2.h"

namespace zvapps {

namespace {

std::mutex g_lock;
ShellAppsFactory g_shellFactory;
std::shared_ptr<IStatisticsClient> g_statistics;

// The statistics client library of the program folder: its flat functions, and its statistics
// object's usage-info interface, made when first asked for.
class LibraryStatisticsClient : public IStatisticsClient {
 public:
  std::uint32_t CreateManager(std::uint32_t param) override { return ZVPSCreateProgramStatisticsManager(param); }
  void CloseManager(std::uint32_t handle) override { ZVPSCloseProgramStatisticsManager(handle); }
  bool GetProgramStatistics(std::uint32_t handle, std::uint32_t kind, const std::string& productId,
                            ZVPS_PROGRAM_STATISTICS& record) override {
    return ZVPSGetProgramStatistics(handle, kind, productId, record);
  }
  bool HasUsageInfo() override {
    if (!usage_) {
      win::ComPtr<win::IUnknown> object;
      ZVCoCreateObject(kZVPSAPIFileName, CLASS_ZelvoProgramStatistics, object);
      usage_ = IZelvoProgramUsageInfo::Query(object.get());
    }
    return static_cast<bool>(usage_);
  }
  // Raises EOleSysError when the object reports a failure.
  int GetUsageValue(const std::string& productId, int param) override { return usage_.GetUsageValue(productId, param); }

 private:
  IZelvoProgramUsageInfo usage_;
};

// One application of the machine's shell list.
class MachineShellApp : public IShellInstalledApp {
 public:
  explicit MachineShellApp(win::ComPtr<win::IInstalledApp> app) : app_(std::move(app)) {}
  bool GetAppInfo(TShellAppInfo& info) override { return app_->GetAppInfo(&info) == win::S_OK; }
  bool GetCachedSlowAppInfo(TShellSlowAppInfo& info) override {
    return app_->GetCachedSlowAppInfo(&info) == win::S_OK;
  }
  bool GetSlowAppInfo(TShellSlowAppInfo& info) override { return app_->GetSlowAppInfo(&info) == win::S_OK; }
  bool Modify() override { return win::SUCCEEDED(app_->Modify(nullptr)); }
  bool Repair(bool reinstall) override { return win::SUCCEEDED(app_->Repair(reinstall ? 1 : 0)); }

 private:
  win::ComPtr<win::IInstalledApp> app_;
};

class MachineShellApps : public IShellInstalledApps {
 public:
  explicit MachineShellApps(win::ComPtr<win::IEnumInstalledApps> apps) : apps_(std::move(apps)) {}
  void Reset() override { apps_->Reset(); }
  std::shared_ptr<IShellInstalledApp> Next() override {
    win::IInstalledApp* app = nullptr;
    // The walk ends at the first answer that is not S_OK.
    if (apps_->Next(&app) != win::S_OK || !app) return nullptr;
    return std::make_shared<MachineShellApp>(win::ComPtr<win::IInstalledApp>::Attach(app));
  }

 private:
  win::ComPtr<win::IEnumInstalledApps> apps_;
};

}  // namespace

std::unique_ptr<IShellInstalledApps> CreateShellInstalledApps() {
  ShellAppsFactory factory;
  {
    std::lock_guard lock(g_lock);
    factory = g_shellFactory;
  }
  if (factory) return factory();
  win::ComPtr<win::IEnumInstalledApps> apps;
  if (win::FAILED(win::CoCreateInstance(win::CLSID_EnumInstalledApps, nullptr, win::CLSCTX_INPROC_SERVER,
                                        win::IID_IEnumInstalledApps, apps.put())) ||
      !apps)
    return nullptr;
  return std::make_unique<MachineShellApps>(std::move(apps));
}

std::shared_ptr<IStatisticsClient> StatisticsClient() {
  std::lock_guard lock(g_lock);
  if (g_statistics) return g_statistics;
  return std::make_shared<LibraryStatisticsClient>();
}

ShellAppsFactory SetShellAppsFactoryForTest(ShellAppsFactory factory) {
  std::lock_guard lock(g_lock);
  std::swap(factory, g_shellFactory);
  return factory;
}

std::shared_ptr<IStatisticsClient> SetStatisticsClientForTest(std::shared_ptr<IStatisticsClient> client) {
  std::lock_guard lock(g_lock);
  std::swap(client, g_statistics);
  return client;
}

}  // namespace zvapps
