// Shared logic: Terminal Services over the host's logins and processes; the calls that would
// end sessions or the system are checked and recorded, never carried out.
#include "Platform/wts/WtsApi.h"

#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "Platform/core/HandedBuffers.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/kernel/Handles.h"
#include "Platform/process/Process.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/security/Accounts.h"
#include "Platform/security/Token.h"
#include "Platform/ui/MessageBox.h"
#include "Platform/wts/WtsInternal.h"

namespace win {

using namespace wts_detail;

namespace {

// --- Buffers the calls hand out, which WTSFreeMemory gives back -----------------------------------

HandedBuffers& Buffers() {
  static HandedBuffers buffers;
  return buffers;
}

template <typename T>
T* Hand(std::vector<T> items) {
  return Buffers().Hand(std::move(items));
}

char* HandText(const std::string& text, DWORD* bytes) {
  std::vector<char> data(text.begin(), text.end());
  data.push_back('\0');
  if (bytes) *bytes = static_cast<DWORD>(data.size());
  return Hand(std::move(data));
}

char* HandNumber(DWORD value, DWORD size, DWORD* bytes) {
  std::vector<char> data(size);
  for (DWORD i = 0; i < size; ++i) data[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  if (bytes) *bytes = size;
  return Hand(std::move(data));
}

// --- This machine --------------------------------------------------------------------------

// The handle of this machine's server: an address nothing else hands out.
char g_localServerTag;
HANDLE LocalServer() { return reinterpret_cast<HANDLE>(&g_localServerTag); }

std::string Computer() {
  std::string name;
  GetComputerName(&name);
  return name;
}

bool CheckServer(HANDLE server) {
  if (server == WTS_CURRENT_SERVER_HANDLE || server == LocalServer()) return true;
  SetLastError(ERROR_INVALID_HANDLE);
  return false;
}

bool Fail(DWORD error) {
  SetLastError(error);
  return false;
}

// --- Sessions ------------------------------------------------------------------------------

struct Session {
  WTS_SESSION_INFO info;
  std::string user;
  std::string clientName;
  bool remote = false;
};

bool IsConsoleLine(const std::string& line) {
  return line.rfind("tty", 0) == 0 || line.rfind(":", 0) == 0 || line == "console";
}

std::vector<Session> Sessions() {
  bool xp = machine::GetWindowsVersion() == machine::WindowsVersion::XP;
  std::vector<Login> logins = HostLogins();
  std::vector<Session> out;
  if (!xp) out.push_back({{0, "Services", WTSDisconnected}, {}, {}, false});
  Session console{{xp ? 0u : 1u, "Console", WTSConnected}, {}, {}, false};
  for (const Login& l : logins)
    if (IsConsoleLine(l.line)) {
      console.user = l.user;
      console.info.State = WTSActive;
      break;
    }
  out.push_back(console);
  DWORD next = console.info.SessionId + 1;
  for (const Login& l : logins) {
    if (IsConsoleLine(l.line)) continue;
    DWORD id = next++;
    out.push_back({{id, "RDP-Tcp#" + std::to_string(id), WTSActive}, l.user, l.host, true});
  }
  return out;
}

DWORD CurrentSession() {
  DWORD session = 0;
  ProcessIdToSessionId(static_cast<DWORD>(getpid()), &session);
  return session;
}

std::optional<Session> FindSession(DWORD sessionId) {
  if (sessionId == WTS_CURRENT_SESSION) sessionId = CurrentSession();
  for (Session& s : Sessions())
    if (s.info.SessionId == sessionId) return s;
  return std::nullopt;
}

// Whether the caller may act on a session: an elevated administrator on any, a user on its own.
bool MayActOn(const Session& s) {
  if (IsUserAnAdmin()) return true;
  std::string me;
  return !s.user.empty() && GetUserName(&me) && NamesEqual(me, s.user);
}

// --- Recorded calls --------------------------------------------------------------------------

std::mutex g_actionLock;
std::vector<WtsAction> g_actions;

void Record(std::string call, DWORD sessionId, std::string text = {}) {
  std::lock_guard guard(g_actionLock);
  g_actions.push_back({std::move(call), sessionId, std::move(text)});
}

// A session action: the session must exist and the caller may act on it.
bool SessionAction(const char* call, HANDLE server, DWORD sessionId, std::string text = {}) {
  if (!CheckServer(server)) return false;
  auto s = FindSession(sessionId);
  if (!s) return Fail(ERROR_CTX_WINSTATION_NOT_FOUND);
  if (!MayActOn(*s)) return Fail(ERROR_ACCESS_DENIED);
  Record(call, s->info.SessionId, std::move(text));
  return true;
}

// --- Terminal-server settings ----------------------------------------------------------------

constexpr std::size_t kMaxSettingCharacters = 256;

// What Windows gives for a setting never made.
TerminalSetting DefaultSetting(WTS_CONFIG_CLASS c) {
  switch (c) {
    case WTSUserConfigfInheritInitialProgram:
    case WTSUserConfigfAllowLogonTerminalServer:
    case WTSUserConfigfDeviceClientDrives:
    case WTSUserConfigfDeviceClientPrinters:
    case WTSUserConfigfDeviceClientDefaultPrinter:
    case WTSUserConfigShadowingSettings:  // full control with the user's consent
      return {{}, 1};
    default:
      return {{}, 0};
  }
}

// The account a setting belongs to, after the caller's and the name's checks.
bool SettingAccount(std::string_view serverName, std::string_view userName, WTS_CONFIG_CLASS c, Sid* sid) {
  if (!machine::IsThisComputer(serverName)) return Fail(ERROR_BAD_NETPATH);
  if (static_cast<DWORD>(c) > WTSUserConfigTerminalServerHomeDirDrive) return Fail(ERROR_INVALID_PARAMETER);
  // The settings live in the account database, which only administrators read or change.
  if (!IsUserAnAdmin()) return Fail(ERROR_ACCESS_DENIED);
  std::string domain;
  SID_NAME_USE use = SidTypeUnknown;
  if (userName.empty() || !LookupAccountName("", userName, sid, &domain, &use) || use != SidTypeUser)
    return Fail(NERR_UserNotFound);
  return true;
}

}  // namespace

bool wts_detail::IsTextSetting(WTS_CONFIG_CLASS c) {
  switch (c) {
    case WTSUserConfigInitialProgram:
    case WTSUserConfigWorkingDirectory:
    case WTSUserConfigModemCallbackPhoneNumber:
    case WTSUserConfigTerminalServerProfilePath:
    case WTSUserConfigTerminalServerHomeDir:
    case WTSUserConfigTerminalServerHomeDirDrive:
      return true;
    default:
      return false;
  }
}

HANDLE WTSOpenServer(std::string_view serverName) {
  if (!machine::IsThisComputer(serverName)) {
    SetLastError(ERROR_BAD_NETPATH);
    return nullptr;
  }
  return LocalServer();
}

void WTSCloseServer(HANDLE) {}

void WTSFreeMemory(void* memory) {
  if (memory) Buffers().Release(memory);
}

bool WTSEnumerateSessions(HANDLE server, DWORD reserved, DWORD version, WTS_SESSION_INFO** sessionInfo,
                          DWORD* count) {
  if (!CheckServer(server)) return false;
  if (reserved != 0 || version != 1 || !sessionInfo || !count) return Fail(ERROR_INVALID_PARAMETER);
  std::vector<WTS_SESSION_INFO> out;
  for (Session& s : Sessions()) out.push_back(std::move(s.info));
  *count = static_cast<DWORD>(out.size());
  *sessionInfo = Hand(std::move(out));
  return true;
}

bool WTSEnumerateProcesses(HANDLE server, DWORD reserved, DWORD version, WTS_PROCESS_INFO** processInfo,
                           DWORD* count) {
  if (!CheckServer(server)) return false;
  if (reserved != 0 || version != 1 || !processInfo || !count) return Fail(ERROR_INVALID_PARAMETER);
  std::vector<WTS_PROCESS_INFO> out;
  for (const HostProcess& p : HostProcesses()) {
    WTS_PROCESS_INFO info;
    info.ProcessId = p.pid;
    info.pProcessName = p.name;
    if (p.uid) info.pUserSid = SidOfHostUser(*p.uid);
    if (!ProcessIdToSessionId(p.pid, &info.SessionId)) continue;  // it ended meanwhile
    out.push_back(std::move(info));
  }
  *count = static_cast<DWORD>(out.size());
  *processInfo = Hand(std::move(out));
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool WTSQuerySessionInformation(HANDLE server, DWORD sessionId, WTS_INFO_CLASS infoClass, char** buffer,
                                DWORD* bytesReturned) {
  if (!CheckServer(server)) return false;
  if (!buffer) return Fail(ERROR_INVALID_PARAMETER);
  auto s = FindSession(sessionId);
  if (!s) return Fail(ERROR_CTX_WINSTATION_NOT_FOUND);
  switch (infoClass) {
    case WTSInitialProgram:
    case WTSApplicationName:
    case WTSWorkingDirectory:
    case WTSOEMId:
    case WTSClientDirectory:
      *buffer = HandText("", bytesReturned);
      return true;
    case WTSSessionId:
      *buffer = HandNumber(s->info.SessionId, 4, bytesReturned);
      return true;
    case WTSUserName:
      *buffer = HandText(s->user, bytesReturned);
      return true;
    case WTSWinStationName:
      *buffer = HandText(s->info.pWinStationName, bytesReturned);
      return true;
    case WTSDomainName:
      *buffer = HandText(s->user.empty() ? std::string() : Computer(), bytesReturned);
      return true;
    case WTSConnectState:
      *buffer = HandNumber(s->info.State, 4, bytesReturned);
      return true;
    case WTSClientBuildNumber:
    case WTSClientHardwareId:
      *buffer = HandNumber(0, 4, bytesReturned);
      return true;
    case WTSClientName:
      *buffer = HandText(s->clientName, bytesReturned);
      return true;
    case WTSClientProductId:
      *buffer = HandNumber(0, 2, bytesReturned);
      return true;
    case WTSClientProtocolType:  // 0 the console, 2 a remote desktop client
      *buffer = HandNumber(s->remote ? 2 : 0, 2, bytesReturned);
      return true;
  }
  return Fail(ERROR_INVALID_PARAMETER);
}

bool WTSTerminateProcess(HANDLE server, DWORD processId, DWORD exitCode) {
  if (!CheckServer(server)) return false;
  HANDLE process = OpenProcess(PROCESS_TERMINATE, false, processId);
  if (!process) return false;
  bool ok = TerminateProcess(process, exitCode);
  DWORD error = GetLastError();
  CloseHandle(process);
  SetLastError(error);
  return ok;
}

bool WTSLogoffSession(HANDLE server, DWORD sessionId, bool) {
  return SessionAction("WTSLogoffSession", server, sessionId);
}

bool WTSDisconnectSession(HANDLE server, DWORD sessionId, bool) {
  return SessionAction("WTSDisconnectSession", server, sessionId);
}

bool WTSShutdownSystem(HANDLE server, DWORD shutdownFlag) {
  if (!CheckServer(server)) return false;
  constexpr DWORD kKnown = WTS_WSD_LOGOFF | WTS_WSD_SHUTDOWN | WTS_WSD_REBOOT | WTS_WSD_POWEROFF | WTS_WSD_FASTREBOOT;
  if (shutdownFlag & ~kKnown) return Fail(ERROR_INVALID_PARAMETER);
  if (!IsUserAnAdmin()) return Fail(ERROR_ACCESS_DENIED);
  Record("WTSShutdownSystem", shutdownFlag);
  return true;
}

bool WTSSendMessage(HANDLE server, DWORD sessionId, std::string_view title, std::string_view message, DWORD style,
                    DWORD timeout, DWORD* response, bool wait) {
  if (!response) return Fail(ERROR_INVALID_PARAMETER);
  if (!SessionAction("WTSSendMessage", server, sessionId, std::string(title) + "\n" + std::string(message)))
    return false;
  if (!wait) {
    *response = IDASYNC;
  } else if (timeout != 0) {
    *response = IDTIMEOUT;
  } else {
    switch (style & MB_TYPEMASK) {
      case MB_ABORTRETRYIGNORE: *response = IDABORT; break;
      case MB_YESNOCANCEL:
      case MB_YESNO: *response = IDYES; break;
      case MB_RETRYCANCEL: *response = IDRETRY; break;
      case MB_CANCELTRYCONTINUE: *response = IDCANCEL; break;
      default: *response = IDOK; break;
    }
  }
  return true;
}

bool WTSQueryUserConfig(std::string_view serverName, std::string_view userName, WTS_CONFIG_CLASS configClass,
                        char** buffer, DWORD* bytesReturned) {
  if (!buffer) return Fail(ERROR_INVALID_PARAMETER);
  Sid user;
  if (!SettingAccount(serverName, userName, configClass, &user)) return false;
  std::optional<TerminalSetting> stored;
  if (!LoadTerminalSetting(user, configClass, &stored)) return false;
  TerminalSetting value = stored ? *stored : DefaultSetting(configClass);
  *buffer = IsTextSetting(configClass) ? HandText(value.text, bytesReturned) : HandNumber(value.number, 4, bytesReturned);
  return true;
}

bool WTSSetUserConfig(std::string_view serverName, std::string_view userName, WTS_CONFIG_CLASS configClass,
                      const char* buffer, DWORD dataLength) {
  Sid user;
  if (!SettingAccount(serverName, userName, configClass, &user)) return false;
  if (!buffer) return Fail(ERROR_INVALID_PARAMETER);
  TerminalSetting value;
  if (IsTextSetting(configClass)) {
    // The text must end in its zero within the length given, and hold no other.
    const char* end = static_cast<const char*>(std::memchr(buffer, '\0', dataLength));
    if (!end || end != buffer + dataLength - 1) return Fail(ERROR_INVALID_PARAMETER);
    value.text.assign(buffer, end);
    // Windows keeps each of these texts in at most 256 characters.
    if (Utf8ToUtf16(value.text).size() > kMaxSettingCharacters) return Fail(ERROR_INVALID_PARAMETER);
  } else {
    if (dataLength < 4) return Fail(ERROR_INVALID_PARAMETER);
    for (int i = 3; i >= 0; --i) value.number = (value.number << 8) | static_cast<unsigned char>(buffer[i]);
  }
  return SaveTerminalSetting(user, configClass, value);
}

std::vector<WtsAction> WTSRecordedActions() {
  std::lock_guard guard(g_actionLock);
  return g_actions;
}

void WTSClearRecordedActions() {
  std::lock_guard guard(g_actionLock);
  g_actions.clear();
}

}  // namespace win
