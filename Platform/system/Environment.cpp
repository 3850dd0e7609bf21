// Host code: the process's environment is the host process's own.
#include <cstdlib>
#include <string>

#include "Platform/core/WinError.h"
#include "Platform/system/System.h"

namespace win {

DWORD GetEnvironmentVariable(std::string_view name, std::string& value) {
  std::string key(name);
  const char* v = key.empty() || key.find('=') != std::string::npos ? nullptr : std::getenv(key.c_str());
  if (!v) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  value = v;
  return static_cast<DWORD>(value.size());
}

bool SetEnvironmentVariable(std::string_view name, const std::string* value) {
  std::string key(name);
  if (key.empty() || key.find('=') != std::string::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  int r = value ? ::setenv(key.c_str(), value->c_str(), 1) : ::unsetenv(key.c_str());
  if (r != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  return true;
}

}  // namespace win
