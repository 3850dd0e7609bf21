// Host code: the host's login records (utmp) and its processes (/proc), read only.
#include <dirent.h>
#include <sys/stat.h>
#include <utmpx.h>

#include <cstring>
#include <fstream>
#include <mutex>

#include "Platform/wts/WtsInternal.h"

namespace win::wts_detail {

namespace {

std::mutex g_loginLock;  // the C library's login-record cursor is one per process
std::optional<std::string> g_loginPath;

// A fixed-size field that need not end in a zero.
std::string Field(const char* data, std::size_t size) { return std::string(data, strnlen(data, size)); }

}  // namespace

void SetLoginRecordsForTest(std::optional<std::string> path) {
  std::lock_guard guard(g_loginLock);
  g_loginPath = std::move(path);
}

std::vector<Login> HostLogins() {
  std::lock_guard guard(g_loginLock);
  std::vector<Login> out;
  if (utmpxname(g_loginPath ? g_loginPath->c_str() : _PATH_UTMPX) != 0) return out;
  setutxent();
  // The records are fixed-size; a file that is not a whole number of them ends at its last
  // whole one, so a damaged file gives fewer logins and never more.
  for (int i = 0; i < 65536; ++i) {
    const utmpx* entry = getutxent();
    if (!entry) break;
    if (entry->ut_type != USER_PROCESS) continue;
    Login login{Field(entry->ut_user, sizeof entry->ut_user), Field(entry->ut_line, sizeof entry->ut_line),
                Field(entry->ut_host, sizeof entry->ut_host)};
    if (!login.user.empty()) out.push_back(std::move(login));
  }
  endutxent();
  utmpxname(_PATH_UTMPX);
  return out;
}

std::vector<HostProcess> HostProcesses() {
  std::vector<HostProcess> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(entry->d_name, &end, 10);
    if (*end != '\0' || pid == 0 || pid > 0xFFFFFFFFul) continue;
    std::string folder = std::string("/proc/") + entry->d_name;
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0) continue;  // it ended meanwhile
    HostProcess p;
    p.pid = static_cast<DWORD>(pid);
    p.uid = st.st_uid;
    std::ifstream comm(folder + "/comm");
    std::getline(comm, p.name);
    out.push_back(std::move(p));
  }
  closedir(proc);
  return out;
}

}  // namespace win::wts_detail
