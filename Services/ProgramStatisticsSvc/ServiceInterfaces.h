#pragma once
// What the service host hands the collector: a logger and a start callback.
#include <cstdint>
#include <string>

namespace zvprogst {

// Levels: below 8 errors, 8 to 11 warnings, 12 to 15 information, 16 and above success.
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
