// Host code: the host's user and group database (getpwuid_r, getgrnam_r), read only.
#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "Platform/core/HostIds.h"
#include "Platform/core/Strings.h"
#include "Platform/security/SecurityInternal.h"

namespace win::security_detail {

namespace {

std::vector<char> Buffer() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  return std::vector<char>(size > 0 ? static_cast<std::size_t>(size) : 16384);
}

bool PasswdByUid(unsigned uid, passwd* pw, std::vector<char>& buf) {
  passwd* result = nullptr;
  while (getpwuid_r(uid, pw, buf.data(), buf.size(), &result) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  return result != nullptr;
}

bool PasswdByName(const std::string& name, passwd* pw, std::vector<char>& buf) {
  passwd* result = nullptr;
  while (getpwnam_r(name.c_str(), pw, buf.data(), buf.size(), &result) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  return result != nullptr;
}

}  // namespace

unsigned HostEffectiveUid() { return host::EffectiveUid(); }

bool HostUserExists(unsigned uid) {
  passwd pw{};
  auto buf = Buffer();
  return PasswdByUid(uid, &pw, buf);
}

std::optional<std::string> HostUserName(unsigned uid) {
  passwd pw{};
  auto buf = Buffer();
  if (!PasswdByUid(uid, &pw, buf)) return std::nullopt;
  return std::string(pw.pw_name);
}

std::optional<unsigned> HostUidByName(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  passwd pw{};
  auto buf = Buffer();
  // Host names are case-sensitive and usually lower case; Windows names are not.
  for (std::string candidate : {std::string(name), [&] {
         std::string lower(name);
         for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
         return lower;
       }()}) {
    if (PasswdByName(candidate, &pw, buf) && NamesEqual(pw.pw_name, name)) return static_cast<unsigned>(pw.pw_uid);
  }
  return std::nullopt;
}

namespace {
std::mutex g_sudoOverrideMutex;
std::optional<std::vector<unsigned>> g_sudoOverride;
}  // namespace

void SetSudoMembersForTest(std::optional<std::vector<unsigned>> uids) {
  std::lock_guard lock(g_sudoOverrideMutex);
  g_sudoOverride = std::move(uids);
}

bool HostUserInSudoGroup(unsigned uid) {
  {
    std::lock_guard lock(g_sudoOverrideMutex);
    if (g_sudoOverride) return std::find(g_sudoOverride->begin(), g_sudoOverride->end(), uid) != g_sudoOverride->end();
  }
  passwd pw{};
  auto buf = Buffer();
  if (!PasswdByUid(uid, &pw, buf)) return false;
  group gr{};
  group* result = nullptr;
  std::vector<char> gbuf(16384);
  while (getgrnam_r("sudo", &gr, gbuf.data(), gbuf.size(), &result) == ERANGE && gbuf.size() < (1u << 22)) {
    gbuf.resize(gbuf.size() * 2);
  }
  if (!result) return false;
  if (gr.gr_gid == pw.pw_gid) return true;
  for (char** m = gr.gr_mem; m && *m; ++m) {
    if (std::string_view(*m) == pw.pw_name) return true;
  }
  return false;
}

}  // namespace win::security_detail
