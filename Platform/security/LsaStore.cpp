// Emulated store: the LSA's account rights, a text file in the machine folder
// (security/AccountRights), replaced atomically under a lock file only its owner can open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <algorithm>
#include <sstream>

#include "Platform/core/AtomicFile.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/core/OwnedFiles.h"
#include "Platform/core/Strings.h"
#include "Platform/security/SecurityInternal.h"

namespace win::security_detail {

namespace {

namespace fs = std::filesystem;

constexpr const char* kHeader = "ZelvoAccountRights 1";
constexpr std::uintmax_t kMaxFileSize = 4u << 20;

fs::path StoreFolder(const std::string& machineFolder) { return fs::path(machineFolder) / "security"; }
fs::path StoreFile(const std::string& machineFolder) { return StoreFolder(machineFolder) / "AccountRights"; }

// Windows' assignments on a fresh installation (the accounts that hold each right).
AccountRightsTable Defaults() {
  struct Row {
    const char* right;
    std::vector<const char*> holders;
  };
  static const Row rows[] = {
      {"SeInteractiveLogonRight", {"BA", "BU", "BO", "LG"}},
      {"SeNetworkLogonRight", {"WD", "BA", "BU", "BO"}},
      {"SeBatchLogonRight", {"BA", "BO"}},
      {"SeDenyNetworkLogonRight", {"LG"}},
      {"SeBackupPrivilege", {"BA", "BO"}},
      {"SeRestorePrivilege", {"BA", "BO"}},
      {"SeDebugPrivilege", {"BA"}},
      {"SeSecurityPrivilege", {"BA"}},
      {"SeTakeOwnershipPrivilege", {"BA"}},
      {"SeShutdownPrivilege", {"BA", "BU", "BO"}},
      {"SeSystemtimePrivilege", {"BA", "LS"}},
      {"SeChangeNotifyPrivilege", {"WD", "LS", "NS", "BA", "BU", "BO"}},
      {"SeRemoteShutdownPrivilege", {"BA"}},
      {"SeLoadDriverPrivilege", {"BA"}},
      {"SeSystemProfilePrivilege", {"BA"}},
      {"SeProfileSingleProcessPrivilege", {"BA"}},
      {"SeIncreaseBasePriorityPrivilege", {"BA"}},
      {"SeCreatePagefilePrivilege", {"BA"}},
      {"SeIncreaseQuotaPrivilege", {"LS", "NS", "BA"}},
      {"SeUndockPrivilege", {"BA", "BU"}},
      {"SeManageVolumePrivilege", {"BA"}},
      {"SeImpersonatePrivilege", {"BA", "SU"}},
      {"SeCreateGlobalPrivilege", {"BA", "SU"}},
      {"SeAuditPrivilege", {"LS", "NS"}},
      {"SeAssignPrimaryTokenPrivilege", {"LS", "NS"}},
      {"SeSystemEnvironmentPrivilege", {"BA"}},
      {"SeTimeZonePrivilege", {"BA", "BU", "LS"}},
      {"SeIncreaseWorkingSetPrivilege", {"BU"}},
      {"SeCreateSymbolicLinkPrivilege", {"BA"}},
  };
  AccountRightsTable table;
  for (auto const& row : rows) {
    std::string const name = CanonicalAccountRightName(row.right);
    if (name.empty()) continue;  // a privilege this version of Windows does not have
    for (const char* holder : row.holders) {
      Sid sid;
      DWORD const saved = GetLastError();
      if (ConvertStringSidToSid(holder, &sid)) table[SidToString(sid)].push_back(name);
      SetLastError(saved);
    }
  }
  return table;
}

StoreResult Parse(const std::string& content, AccountRightsTable* table) {
  std::istringstream in(content);
  std::string line;
  if (!std::getline(in, line) || line != kHeader) return StoreResult::Corrupt;
  AccountRightsTable out;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto const tab = line.find('\t');
    if (tab == std::string::npos) return StoreResult::Corrupt;
    auto sid = SidFromString(std::string_view(line).substr(0, tab));
    if (!sid || !IsValidSid(*sid)) return StoreResult::Corrupt;
    auto& held = out[SidToString(*sid)];
    for (auto const& part : SplitString(std::string_view(line).substr(tab + 1), ',')) {
      std::string const name = CanonicalAccountRightName(part);
      if (name.empty() || name != part) return StoreResult::Corrupt;
      if (std::find(held.begin(), held.end(), name) == held.end()) held.push_back(name);
    }
  }
  *table = std::move(out);
  return StoreResult::Ok;
}

std::string Format(const AccountRightsTable& table) {
  std::string out = std::string(kHeader) + "\n";
  for (auto const& [sid, held] : table) {
    if (held.empty()) continue;
    out += sid + "\t";
    for (std::size_t i = 0; i < held.size(); ++i) out += (i ? "," : "") + held[i];
    out += "\n";
  }
  return out;
}

StoreResult FromError(DWORD rc) {
  if (rc == ERROR_SUCCESS) return StoreResult::Ok;
  return rc == ERROR_ACCESS_DENIED || rc == ERROR_WRITE_PROTECT ? StoreResult::Denied : StoreResult::Failed;
}

}  // namespace

StoreResult LoadAccountRights(const std::string& machineFolder, AccountRightsTable* table) {
  std::error_code ec;
  fs::path const file = StoreFile(machineFolder);
  auto const size = fs::file_size(file, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) {
      *table = Defaults();
      return StoreResult::Ok;
    }
    return StoreResult::Failed;
  }
  if (size > kMaxFileSize) return StoreResult::Corrupt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return FromError(WinErrorFromErrno(errno));
  std::string content(static_cast<std::size_t>(size), '\0');
  in.read(content.data(), static_cast<std::streamsize>(size));
  if (static_cast<std::uintmax_t>(in.gcount()) != size) return StoreResult::Failed;
  return Parse(content, table);
}

StoreResult UpdateAccountRights(const std::string& machineFolder,
                                const std::function<bool(AccountRightsTable&)>& change) {
  // The store and its lock are its owner's alone: another account cannot even open the lock, so
  // it can never keep the owner waiting, and its own changes are refused here.
  fs::path const folder = StoreFolder(machineFolder);
  if (DWORD const rc = EnsureOwnedFolder(folder, 0755, CurrentAccount()); rc != ERROR_SUCCESS) return FromError(rc);
  PrivateFileLock const lock(folder / "AccountRights.lock");
  if (!lock.Held()) return FromError(lock.Error());
  AccountRightsTable table;
  StoreResult result = LoadAccountRights(machineFolder, &table);
  if (result == StoreResult::Ok && change(table)) {
    result = FromError(ReplaceFileAtomically(StoreFile(machineFolder), Format(table), 0644));
  }
  return result;
}

}  // namespace win::security_detail
