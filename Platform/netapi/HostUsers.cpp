// Host code: the host's user database (getpwent_r) and last-logon record (lastlog), read only.
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>
#include <utmpx.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>

#include "Platform/netapi/NetApiInternal.h"

namespace win::netapi_detail {

namespace {

std::mutex g_lock;  // getpwent_r walks one process-wide position
std::optional<std::string> g_lastLogPath;
std::optional<std::vector<HostUser>> g_testUsers;

// The host's lastlog: one record per uid at uid * 292 bytes, the time first (a 32-bit count
// of seconds in host order), then the line and host fields.
constexpr std::uint64_t kLastLogRecord = 4 + 32 + 256;

}  // namespace

std::vector<HostUser> HostUsers() {
  std::lock_guard guard(g_lock);
  if (g_testUsers) return *g_testUsers;
  std::map<unsigned, HostUser> byUid;  // a uid listed twice (several sources) counts once
  std::vector<char> buf(16384);
  setpwent();
  for (int guardCount = 0; guardCount < 1000000; ++guardCount) {
    passwd pw{};
    passwd* result = nullptr;
    int rc = getpwent_r(&pw, buf.data(), buf.size(), &result);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !result) break;
    if (pw.pw_uid == 0 || byUid.count(pw.pw_uid)) continue;
    std::string gecos = pw.pw_gecos ? pw.pw_gecos : "";
    byUid[pw.pw_uid] = HostUser{static_cast<unsigned>(pw.pw_uid), pw.pw_name, gecos.substr(0, gecos.find(','))};
  }
  endpwent();
  std::vector<HostUser> users;
  for (auto& [uid, user] : byUid) users.push_back(std::move(user));
  return users;
}

DWORD HostLastLogon(unsigned uid) {
  std::string path;
  {
    std::lock_guard guard(g_lock);
    path = g_lastLogPath.value_or("/var/log/lastlog");
  }
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::int32_t seconds = 0;
  ssize_t got = pread(fd, &seconds, sizeof seconds, static_cast<off_t>(uid * kLastLogRecord));
  close(fd);
  if (got != static_cast<ssize_t>(sizeof seconds) || seconds <= 0) return 0;
  return static_cast<DWORD>(seconds);
}

DWORD HostLoggedOnUsers() {
  // The utmp reader keeps one position per process; one reader at a time.
  static std::mutex lock;
  std::lock_guard guard(lock);
  DWORD count = 0;
  setutxent();
  while (const utmpx* entry = getutxent())
    if (entry->ut_type == USER_PROCESS && entry->ut_user[0] != '\0') ++count;
  endutxent();
  return count;
}

void SetLastLogPathForTest(std::optional<std::string> path) {
  std::lock_guard guard(g_lock);
  g_lastLogPath = std::move(path);
}

}  // namespace win::netapi_detail

namespace win {

void SetHostUsersForTest(std::optional<std::vector<std::pair<unsigned, std::string>>> users) {
  std::lock_guard guard(netapi_detail::g_lock);
  netapi_detail::g_testUsers.reset();
  if (!users) return;
  netapi_detail::g_testUsers.emplace();
  for (auto& [uid, name] : *users) netapi_detail::g_testUsers->push_back({uid, std::move(name), ""});
}

}  // namespace win
