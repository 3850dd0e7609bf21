// Delayed moves: shared logic over the registry's queue, with host calls through the write-path table.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "Platform/core/HostCalls.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/core/OwnedFiles.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/eventlog/EventLog.h"
#include "Platform/files/Files.h"
#include "Platform/files/FilesInternal.h"
#include "Platform/files/MachineRestart.h"
#include "Platform/registry/RegistryHelpers.h"

namespace fs = std::filesystem;

namespace win {

namespace {

constexpr const char* kSessionManager = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr const char* kPendingValue = "PendingFileRenameOperations";
constexpr std::string_view kNtPrefix = "\\??\\";
// The queue's source in the System log, and the event of an operation left undone.
constexpr const char* kEventSource = "Session Manager";
constexpr DWORD kEventOperationFailed = 0x80000000 | 15;

struct Operation {
  std::string from;
  std::string to;  // empty: a delete; "!" first: replace what is there
};

// The value's strings, each ended by its own zero, so an empty target (a delete) is kept,
// which a REG_MULTI_SZ reader would take for the end of the list. A pair with an empty source
// ends the queue, as Windows reads it.
std::vector<Operation> DecodeQueue(const std::vector<BYTE>& data) {
  std::vector<std::string> strings;
  const std::size_t units = data.size() / 2;
  std::size_t start = 0;
  for (std::size_t i = 0; i < units; ++i) {
    if ((data[2 * i] | data[2 * i + 1]) != 0) continue;
    strings.push_back(Utf16LEBytesToUtf8(data.data() + 2 * start, (i - start) * 2).value_or(std::string()));
    start = i + 1;
  }
  // A last string without its terminating zero is still the queue's.
  if (start < units) strings.push_back(Utf16LEBytesToUtf8(data.data() + 2 * start, (units - start) * 2).value_or(std::string()));
  std::vector<Operation> ops;
  for (std::size_t i = 0; i + 1 < strings.size() && !strings[i].empty(); i += 2)
    ops.push_back({strings[i], strings[i + 1]});
  return ops;
}

std::vector<BYTE> EncodeQueue(const std::vector<Operation>& ops) {
  std::vector<BYTE> out;
  for (const auto& op : ops)
    for (const std::string* s : {&op.from, &op.to}) {
      const auto bytes = Utf8ToUtf16LEBytes(*s, true);
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
  out.push_back(0);
  out.push_back(0);
  return out;
}

std::string WithoutNtPrefix(std::string_view path) {
  if (path.substr(0, kNtPrefix.size()) == kNtPrefix) path.remove_prefix(kNtPrefix.size());
  return std::string(path);
}

// One operation through the host-call table; a Windows error, or ERROR_SUCCESS.
DWORD CarryOut(const Operation& op) {
  auto from = HostPathFromWinPath(WithoutNtPrefix(op.from));
  if (!from) return GetLastError();
  struct stat st {};
  if (::lstat(from->c_str(), &st) != 0) return WinErrorFromErrno(errno);
  host::CallTable& calls = host::Calls();
  if (op.to.empty()) {
    // A link is removed as a link, never followed.
    const int rc = S_ISDIR(st.st_mode) ? calls.rmdir(from->c_str()) : calls.unlink(from->c_str());
    return rc == 0 ? ERROR_SUCCESS : WinErrorFromErrno(errno);
  }
  const bool replace = op.to.front() == '!';
  auto to = HostPathFromWinPath(WithoutNtPrefix(std::string_view(op.to).substr(replace ? 1 : 0)));
  if (!to) return GetLastError();
  // Without the replace mark a file that holds the name is kept, even one made a moment ago.
  if ((replace ? calls.rename(from->c_str(), to->c_str()) : calls.renameNoReplace(from->c_str(), to->c_str())) != 0)
    return errno == EEXIST ? ERROR_ALREADY_EXISTS : WinErrorFromErrno(errno);
  if (calls.fsyncFolder(to->parent_path().c_str()) != 0) return WinErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

void ReportFailure(const Operation& op, DWORD error) {
  HANDLE source = RegisterEventSource("", kEventSource);
  if (!source) return;
  ReportEvent(source, EVENTLOG_WARNING_TYPE, 0, kEventOperationFailed, nullptr,
              {WithoutNtPrefix(op.from), WithoutNtPrefix(std::string_view(op.to).substr(op.to.starts_with('!') ? 1 : 0)),
               std::to_string(error)});
  DeregisterEventSource(source);
}

// The queue is read, changed and written back as one value; two writers doing so at once would
// drop one's operation, and a restart emptying it would drop one queued meanwhile. The lock is
// the machine owner's alone (only its administrators may write the queue), so no other account
// can hold it.
std::optional<PrivateFileLock> LockQueue(DWORD* error) {
  *error = EnsureOwnedFolder(machine::RunFolder(), 0755, CurrentAccount());
  if (*error != ERROR_SUCCESS) return std::nullopt;
  PrivateFileLock lock(machine::RunFolder() / "pending-renames.lock");
  *error = lock.Error();
  if (!lock.Held()) return std::nullopt;
  return lock;
}

}  // namespace

bool MoveFileOnRestart(std::string_view from, std::string_view to, bool replaceExisting) {
  std::string fullFrom, fullTo;
  if (!GetFullPathName(from, fullFrom)) return false;
  if (!to.empty() && !GetFullPathName(to, fullTo)) return false;
  RegKey key;
  // The caller's own rights decide: the registry refuses a standard user here.
  if (LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, key.put())) {
    SetLastError(static_cast<DWORD>(rc));
    return false;
  }
  DWORD locked = ERROR_SUCCESS;
  auto const lock = LockQueue(&locked);
  if (!lock) {
    SetLastError(locked);
    return false;
  }
  std::vector<BYTE> data;
  DWORD type = 0;
  std::vector<Operation> ops;
  // A queue that cannot be read is never written over: the moves already in it would be lost.
  const LONG read = RegQueryValueEx(key.get(), kPendingValue, &type, &data);
  if (read != ERROR_SUCCESS && read != ERROR_FILE_NOT_FOUND) {
    SetLastError(static_cast<DWORD>(read));
    return false;
  }
  if (read == ERROR_SUCCESS && type != REG_MULTI_SZ) {
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  if (read == ERROR_SUCCESS) ops = DecodeQueue(data);
  ops.push_back({std::string(kNtPrefix) + fullFrom,
                 fullTo.empty() ? std::string() : (replaceExisting ? "!" : "") + std::string(kNtPrefix) + fullTo});
  const auto encoded = EncodeQueue(ops);
  if (LONG rc = RegSetValueEx(key.get(), kPendingValue, REG_MULTI_SZ, encoded.data(), static_cast<DWORD>(encoded.size()))) {
    SetLastError(static_cast<DWORD>(rc));
    return false;
  }
  return true;
}

namespace machine {

DWORD RestartMachine() {
  RegKey key;
  // Asked for up front, so a caller who could not remove the queue carries nothing out.
  if (LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, key.put()))
    return static_cast<DWORD>(rc);
  DWORD locked = ERROR_SUCCESS;
  auto const lock = LockQueue(&locked);
  if (!lock) return locked;
  std::vector<BYTE> data;
  DWORD type = 0;
  const LONG read = RegQueryValueEx(key.get(), kPendingValue, &type, &data);
  if (read == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (read != ERROR_SUCCESS) return static_cast<DWORD>(read);
  if (type == REG_MULTI_SZ)
    for (const Operation& op : DecodeQueue(data))
      if (DWORD error = CarryOut(op)) ReportFailure(op, error);
  return static_cast<DWORD>(RegDeleteValue(key.get(), kPendingValue));
}

}  // namespace machine

}  // namespace win
