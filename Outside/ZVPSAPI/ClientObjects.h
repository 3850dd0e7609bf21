#pragma once
// What the flat exports and the COM object share: a statistics manager (one read-only
// connection, used by one caller at a time) and the library's table of 32-bit handles.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Outside/ZVPSAPI/StatisticsStore.h"

namespace zvpsapi {

// How long a fresh aggregation is waited for before the last one is read.
inline constexpr win::DWORD kAnalysisWaitMs = 60000;

class CStatisticsManager {
 public:
  // Opens the machine's statistics; with `refresh`, an administrator's caller first gets a
  // fresh aggregation. ERROR_FILE_NOT_FOUND when there is no statistics file.
  static win::DWORD Create(std::shared_ptr<CStatisticsManager>& manager, bool refresh = true);
  // For tests and callers that name the file themselves.
  static win::DWORD Create(const StoreLocation& location, std::shared_ptr<CStatisticsManager>& manager);

  std::optional<TDateTime> FirstDate();
  std::optional<std::int32_t> CountUsageDays(TDateTime from, TDateTime to);
  std::optional<ProgramStartStatistics> StartStatistics(const std::string& productId);
  std::optional<std::vector<std::string>> UnusedPrograms(std::int32_t dayLimit);
  std::optional<std::int32_t> UsageValue(const std::string& productId, std::int32_t days);
  std::optional<std::vector<std::string>> KnownPrograms();
  std::optional<TDateTime> LastUsageDate();

 private:
  std::mutex lock_;
  CStatisticsStore store_;
};

// The handle table of the flat exports.
std::uint32_t RegisterManager(std::shared_ptr<CStatisticsManager> manager);
std::shared_ptr<CStatisticsManager> FindManager(std::uint32_t handle);
void CloseManager(std::uint32_t handle);

// A caller's zero-terminated product identifier; nullopt when missing, empty or unterminated
// within 32767 characters.
std::optional<std::string> ProductIdFromWide(const char16_t* text);

}  // namespace zvpsapi
