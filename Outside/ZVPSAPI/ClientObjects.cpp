// The statistics manager shared by the flat exports and the COM object.
#include "Outside/ZVPSAPI/ClientObjects.h"

#include <string.h>

#include <chrono>

namespace zvpsapi {

namespace {

// A caller that opens the flat manager and the COM object one after the other asks for one
// aggregation, not two.
constexpr auto kFreshFor = std::chrono::seconds(30);
std::mutex g_refreshLock;
std::optional<std::chrono::steady_clock::time_point> g_lastRefresh;

void RefreshOnce() {
  std::lock_guard guard(g_refreshLock);
  const auto now = std::chrono::steady_clock::now();
  if (g_lastRefresh && now - *g_lastRefresh < kFreshFor) return;
  if (RequestFreshAnalysis(kAnalysisWaitMs)) g_lastRefresh = std::chrono::steady_clock::now();
}

}  // namespace

win::DWORD CStatisticsManager::Create(std::shared_ptr<CStatisticsManager>& manager, bool refresh) {
  manager.reset();
  StoreLocation location;
  if (win::DWORD r = MachineStoreLocation(location)) return r;
  if (refresh) RefreshOnce();
  win::DWORD r = Create(location, manager);
  explicit_bzero(location.key.data(), location.key.size());
  return r;
}

win::DWORD CStatisticsManager::Create(const StoreLocation& location, std::shared_ptr<CStatisticsManager>& manager) {
  manager.reset();
  auto made = std::make_shared<CStatisticsManager>();
  if (win::DWORD r = made->store_.Open(location)) return r;
  manager = std::move(made);
  return 0;
}

std::optional<TDateTime> CStatisticsManager::FirstDate() {
  std::lock_guard guard(lock_);
  return store_.FirstDate();
}

std::optional<std::int32_t> CStatisticsManager::CountUsageDays(TDateTime from, TDateTime to) {
  std::lock_guard guard(lock_);
  return store_.CountUsageDays(from, to);
}

std::optional<ProgramStartStatistics> CStatisticsManager::StartStatistics(const std::string& productId) {
  std::lock_guard guard(lock_);
  return store_.StartStatistics(productId);
}

std::optional<std::vector<std::string>> CStatisticsManager::UnusedPrograms(std::int32_t dayLimit) {
  std::lock_guard guard(lock_);
  return store_.UnusedPrograms(dayLimit);
}

std::optional<std::int32_t> CStatisticsManager::UsageValue(const std::string& productId, std::int32_t days) {
  std::lock_guard guard(lock_);
  return store_.UsageValue(productId, days);
}

std::optional<TDateTime> CStatisticsManager::LastUsageDate() {
  std::lock_guard guard(lock_);
  return store_.LastUsageDate();
}

std::optional<std::vector<std::string>> CStatisticsManager::KnownPrograms() {
  std::lock_guard guard(lock_);
  return store_.KnownPrograms();
}

}  // namespace zvpsapi
