#pragma once
// The process's error mode for the life of the object, restored however the code that set it
// ends (an early return, an exception): for callers that probe drives without media.
#include "Platform/core/WinTypes.h"
#include "Platform/files/Files.h"

namespace winlayer {

class ErrorModeScope {
 public:
  explicit ErrorModeScope(win::UINT mode) : previous_(win::SetErrorMode(mode)) {}
  ~ErrorModeScope() { win::SetErrorMode(previous_); }
  ErrorModeScope(const ErrorModeScope&) = delete;
  ErrorModeScope& operator=(const ErrorModeScope&) = delete;

 private:
  win::UINT const previous_;
};

}  // namespace winlayer
