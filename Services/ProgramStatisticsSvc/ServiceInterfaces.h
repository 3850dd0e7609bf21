#pragma once
// What the service host hands the collector: a logger and a start callback.
#include <cstdint>
#include <string>

namespace zvprogst {

// Message levels: below 8 errors, 8 to 11 warnings, 12 to 15 information, 16 and above success.
// The collector passes on the messages at or below its threshold.
inline constexpr std::int32_t kLogError = 4;
inline constexpr std::int32_t kLogWarning = 8;
inline constexpr std::int32_t kLogInformation = 12;
inline constexpr std::int32_t kLogSuccess = 16;

class IMessageLogger {
 public:
  virtual ~IMessageLogger() = default;
  virtual void Log(std::int32_t level, const std::string& text) = 0;
};

class IDataCollectorInfo {
 public:
  virtual ~IDataCollectorInfo() = default;
  // Called once when the worker is ready (running) or has failed to start.
  virtual void OnCollectorStarted(bool running, std::uint32_t exitCode) = 0;
};

}  // namespace zvprogst
