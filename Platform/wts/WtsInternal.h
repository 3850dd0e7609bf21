#pragma once
// Shared internals of the Terminal Services area; not part of its interface.
#include <optional>
#include <string>
#include <vector>

#include "Platform/core/WinTypes.h"
#include "Platform/security/Sid.h"
#include "Platform/wts/WtsApi.h"

namespace win::wts_detail {

// Host code (WtsHost.cpp): the host's login records and processes, read only.
struct Login {
  std::string user;
  std::string line;  // "tty1", ":0", "pts/3"
  std::string host;  // where a remote login came from
};
std::vector<Login> HostLogins();
// Tests point the login records at a file of their own (nullopt: the host's).
void SetLoginRecordsForTest(std::optional<std::string> path);

struct HostProcess {
  DWORD pid = 0;
  std::optional<unsigned> uid;
  std::string name;
};
std::vector<HostProcess> HostProcesses();

// The store of an account's terminal-server settings (WtsUserConfig.cpp): the record of an
// account the computer keeps itself, else (a host user) the account database key. These two
// are the one place that knows where the settings live.
struct TerminalSetting {
  std::string text;
  DWORD number = 0;
};
// Whether a setting is a text (else a DWORD).
bool IsTextSetting(WTS_CONFIG_CLASS configClass);
// True with nullopt when the setting was never made; false with the last error set when the
// store cannot be read.
bool LoadTerminalSetting(const Sid& user, WTS_CONFIG_CLASS configClass, std::optional<TerminalSetting>* value);
bool SaveTerminalSetting(const Sid& user, WTS_CONFIG_CLASS configClass, const TerminalSetting& value);

}  // namespace win::wts_detail
