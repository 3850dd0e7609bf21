// Emulated store: the services' run-time state in the machine's run folder (run/services.state).
#include "Platform/services/ServiceStatusStore.h"

#include <charconv>
#include <chrono>
#include <cerrno>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/core/AtomicFile.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/core/OwnedFiles.h"
#include "Platform/core/WinError.h"

namespace win::svcstate {

namespace {

constexpr std::string_view kMagic = "ZSVCSTATE1";

std::string Hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::optional<std::string> Unhex(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data() + i, s.data() + i + 2, v, 16);
    if (ec != std::errc() || p != s.data() + i + 2) return std::nullopt;
    out += char(v);
  }
  return out;
}

template <typename T>
bool Num(std::string_view s, T* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::filesystem::path StateFile() { return machine::RunFolder() / "services.state"; }
std::filesystem::path LockFile() { return machine::RunFolder() / "services.lock"; }

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

ULONGLONG NowMs() {
  return ULONGLONG(std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count());
}

ULONGLONG ProcessStartTime(DWORD pid) {
  if (pid == 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string_view> f = Words(std::string_view(stat).substr(close + 1));
  // f[0] is field 3 (state); field 22 is f[19].
  if (f.size() < 20 || f[0] == "Z" || f[0] == "X") return 0;
  ULONGLONG start = 0;
  return Num(f[19], &start) ? start : 0;
}

std::string Format(const Snapshot& s) {
  std::ostringstream out;
  out << kMagic << "\n";
  out << "lock " << s.lockPid << " " << s.lockSince << " " << (s.lockOwner.empty() ? "-" : Hex(s.lockOwner)) << " "
      << (s.bootAccepted ? 1 : 0) << "\n";
  for (const auto& [name, r] : s.records) {
    out << "svc " << Hex(name) << " " << r.state << " " << r.type << " " << r.controlsAccepted << " "
        << r.win32ExitCode << " " << r.specificExitCode << " " << r.checkPoint << " " << r.waitHint << " " << r.pid
        << " " << r.monitorPid << " " << r.monitorStart << " " << r.since << " " << r.pendingUntil << " "
        << (r.socket.empty() ? "-" : Hex(r.socket)) << " " << (r.processExited ? 1 : 0) << " " << r.processExitCode
        << " " << (r.deviceNotify ? 1 : 0) << "\n";
  }
  return out.str();
}

std::optional<Snapshot> Parse(std::string_view text) {
  Snapshot s;
  s.booted = true;
  std::size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (first) {
      if (line != kMagic) return std::nullopt;
      first = false;
      continue;
    }
    std::vector<std::string_view> w = Words(line);
    if (w.empty()) continue;
    auto text16 = [](std::string_view v) -> std::optional<std::string> {
      return v == "-" ? std::optional<std::string>("") : Unhex(v);
    };
    if (w[0] == "lock") {
      unsigned accepted = 0;
      auto owner = w.size() == 5 ? text16(w[3]) : std::nullopt;
      if (!owner || !Num(w[1], &s.lockPid) || !Num(w[2], &s.lockSince) || !Num(w[4], &accepted))
        return std::nullopt;
      s.lockOwner = *owner;
      s.bootAccepted = accepted != 0;
    } else if (w[0] == "svc") {
      if (w.size() != 18) return std::nullopt;
      auto name = Unhex(w[1]);
      auto socket = text16(w[14]);
      Record r;
      unsigned exited = 0, notify = 0;
      if (!name || name->empty() || !socket || !Num(w[2], &r.state) || !Num(w[3], &r.type) ||
          !Num(w[4], &r.controlsAccepted) || !Num(w[5], &r.win32ExitCode) || !Num(w[6], &r.specificExitCode) ||
          !Num(w[7], &r.checkPoint) || !Num(w[8], &r.waitHint) || !Num(w[9], &r.pid) || !Num(w[10], &r.monitorPid) ||
          !Num(w[11], &r.monitorStart) || !Num(w[12], &r.since) || !Num(w[13], &r.pendingUntil) ||
          !Num(w[15], &exited) || !Num(w[16], &r.processExitCode) || !Num(w[17], &notify))
        return std::nullopt;
      if (r.state < SERVICE_STOPPED || r.state > SERVICE_PAUSED) return std::nullopt;
      r.socket = *socket;
      r.processExited = exited != 0;
      r.deviceNotify = notify != 0;
      s.records[*name] = std::move(r);
    } else {
      return std::nullopt;
    }
  }
  if (first) return std::nullopt;
  return s;
}

namespace {
// The state as stored. A missing file, one of another account, or a damaged one is a machine that
// has just started; a file that cannot be read is an error, so no writer takes it for a fresh start.
DWORD ReadState(Snapshot& s) {
  s = Snapshot{};
  // Only a state file of the run folder's owner counts; anything else there is no state at all.
  struct stat folder {};
  if (::lstat(machine::RunFolder().c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) return ERROR_SUCCESS;
  int const fd = OpenOwnedFile(StateFile(), O_RDONLY, 0, static_cast<unsigned>(folder.st_uid));
  if (fd < 0) return errno == ENOENT || errno == EACCES ? ERROR_SUCCESS : WinErrorFromErrno(errno);
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t const n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      DWORD const rc = WinErrorFromErrno(errno);
      ::close(fd);
      return rc;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  s = Parse(text).value_or(Snapshot{});
  return ERROR_SUCCESS;
}
}  // namespace

Snapshot Read() {
  Snapshot s;
  ReadState(s);
  return s;
}

DWORD Update(const std::function<DWORD(Snapshot&)>& change, const std::function<void(Snapshot&)>& boot) {
  // The state belongs to the account that owns the run folder. The lock is that account's alone,
  // so no other account can make its writers wait; any other account is refused here.
  if (DWORD rc = EnsureOwnedFolder(machine::RunFolder(), 0755, CurrentAccount()); rc != ERROR_SUCCESS) return rc;
  PrivateFileLock lock(LockFile());
  if (!lock.Held()) return lock.Error();
  Snapshot s;
  if (DWORD rc = ReadState(s)) return rc;
  if (!s.booted) {
    boot(s);
    s.booted = true;
  }
  DWORD rc = change(s);
  if (rc == ERROR_SUCCESS) rc = ReplaceFileAtomically(StateFile(), Format(s));
  return rc;
}

}  // namespace win::svcstate
