#pragma once
// The library's one exception class and the routines that turn a status of each Windows
// interface family into its text and raise it.
#include <stdexcept>
#include <string>

#include "Platform/core/WinTypes.h"

namespace winlayer {

class ENTException : public std::runtime_error {
 public:
  ENTException(const std::string& msg, win::DWORD errorCode) : std::runtime_error(msg), ErrorCode(errorCode) {}
  std::string Message() const { return what(); }
  // The status as the failing call reported it; 0 when there is none, 0xFFFFFFFF for the
  // library's own refusals.
  win::DWORD ErrorCode;
};

// Code of the library's own refusals (a parameter that cannot change while something is open).
constexpr win::DWORD kRefusalCode = 0xFFFFFFFFu;

[[noreturn]] void RaiseException(const std::string& msg, win::DWORD code);

// "<code>: <system message>" with the system's own line end; "<code>: " when the system has
// no message for it.
std::string GetLastErrorString(win::DWORD code);

// Raises for the thread's last error; returns when it is 0.
void CreateException();

// For use right after a call that failed: raises for the thread's last error, and when the
// call left the last error at 0, still raises (code 0) so a failure never passes as success.
[[noreturn]] void RaiseLastFailure();

// Checks a Boolean result: False raises through RaiseLastFailure.
inline void Check(bool ok) {
  if (!ok) RaiseLastFailure();
}

std::string GetNetApiErrorString(win::DWORD status);
void CreateNetApiException(win::DWORD status);

// WNet result; 1208 asks the provider for its own error (see WNetGetLastError in the
// machine adapter).
void CreateWNetException(win::DWORD result);

void CreateLsaApiException(win::DWORD status);

std::string GetSSPIErrorString(win::DWORD status);
void CreateSSPIApiException(win::DWORD status);

// Raises for a status returned by a registry or similar call (not the last error).
inline void CheckStatus(win::LONG status) {
  if (status != 0) RaiseException(GetLastErrorString(static_cast<win::DWORD>(status)), static_cast<win::DWORD>(status));
}

}  // namespace winlayer
