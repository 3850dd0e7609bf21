// The shell's list and the statistics client as the package reaches them.
#include "Components/ZVApps/ZVAppSources.h"

#include <mutex>

namespace zvapps {

namespace {

std::mutex g_lock;
ShellAppsFactory g_shellFactory;
std::shared_ptr<IStatisticsClient> g_statistics;

// No statistics client library is installed: every call answers its "nothing" value.
class NoStatisticsClient : public IStatisticsClient {
 public:
  std::uint32_t CreateManager(std::uint32_t) override { return 0; }
  void CloseManager(std::uint32_t) override {}
  bool GetProgramStatistics(std::uint32_t, std::uint32_t, const std::string&, ZVPS_PROGRAM_STATISTICS&) override {
    return false;
  }
  bool HasUsageInfo() override { return false; }
  int GetUsageValue(const std::string&, int) override { return -1; }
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
  return std::make_shared<NoStatisticsClient>();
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
