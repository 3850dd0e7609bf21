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

}  // namespace

std::unique_ptr<IShellInstalledApps> CreateShellInstalledApps() {
  ShellAppsFactory factory;
  {
    std::lock_guard lock(g_lock);
    factory = g_shellFactory;
  }
  if (factory) return factory();
  // The machine's shell keeps no Add/Remove Programs objects of its own.
  return nullptr;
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
