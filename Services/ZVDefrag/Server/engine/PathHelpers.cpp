// Path helpers (shared logic) and the crash-dump filter (host code: signals, /proc, files).
#include "Services/ZVDefrag/Server/engine/PathHelpers.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/storage/Storage.h"

namespace zvdefrag {

std::string RemoveTrailingBackslash(std::string_view path) {
  std::string s(path);
  if (!s.empty() && s.back() == '\\') s.pop_back();
  return s;
}

std::string AddTrailingBackslash(std::string_view path) {
  std::string s(path);
  if (s.empty() || s.back() != '\\') s += '\\';
  return s;
}

std::string AddLongPathPrefix(std::string_view path) {
  if (path.empty()) return "\\\\?\\";
  // Any one of these marks a path that already has a device or UNC form.
  if (path[0] == '\\' || (path.size() > 1 && path[1] == '\\') || (path.size() > 2 && path[2] == '?') ||
      (path.size() > 3 && path[3] == '\\'))
    return std::string(path);
  return "\\\\?\\" + std::string(path);
}

std::string ToNtPath(std::string_view path) {
  using win::PathKind;
  switch (win::GetPathKind(path)) {
    case PathKind::RootLocalDevice:
    case PathKind::LocalDevice:
      return "\\??\\" + std::string(path.substr(4));
    case PathKind::DriveAbsolute:
      return "\\??\\" + win::NormalizeWinPath(path);
    case PathKind::Unc:
      return "\\??\\UNC\\" + win::NormalizeWinPath(path).substr(2);
    default:
      return std::string(path);
  }
}

namespace {

char16_t LowerChar(char16_t c) {
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 32);
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) || (c >= 0x410 && c <= 0x42F))
    return static_cast<char16_t>(c + 32);
  if (c >= 0x400 && c <= 0x40F) return static_cast<char16_t>(c + 80);
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x138 && c != 0x149 && c != 0x178) {
    bool oddLower = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (oddLower ? (c % 2 == 1) : (c % 2 == 0)) return static_cast<char16_t>(c + 1);
  }
  return c;
}

const std::array<std::uint32_t, 256>& CrcTable() {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

}  // namespace

std::uint32_t PathHash(std::string_view path) {
  std::u16string w = win::Utf8ToUtf16(path);
  std::uint32_t crc = 0xFFFFFFFFu;
  const auto& t = CrcTable();
  for (char16_t ch : w) {
    char16_t c = LowerChar(ch);
    crc = t[(crc ^ (c & 0xFF)) & 0xFF] ^ (crc >> 8);
    crc = t[(crc ^ (c >> 8)) & 0xFF] ^ (crc >> 8);
  }
  return crc ^ 0xFFFFFFFFu;
}

bool SplitVolumePath(std::string_view path, std::string& volumeName, std::string& relativePath) {
  static std::mutex cacheMutex;
  static std::string cachedDir, cachedVolume, cachedRelative;
  volumeName.clear();
  relativePath.clear();
  bool guidPath = path.substr(0, std::min<std::size_t>(path.size(), 11)) == "\\\\?\\Volume{";
  std::string full = guidPath ? std::string(path) : win::NormalizeWinPath(win::StripLongPathPrefix(path));
  auto cut = full.rfind('\\');
  if (full.empty() || cut == std::string::npos || (win::GetPathKind(full) != win::PathKind::DriveAbsolute &&
                                                   win::GetPathKind(full) != win::PathKind::RootLocalDevice))
    return false;
  std::string dir = full.substr(0, cut), file = full.substr(cut + 1);
  {
    std::lock_guard lock(cacheMutex);
    if (!cachedDir.empty() && win::NamesEqual(dir, cachedDir)) {
      volumeName = cachedVolume;
      relativePath = cachedRelative + file;
      return true;
    }
  }
  std::string mountPoint, guid;
  std::string dirSlash = AddTrailingBackslash(dir);
  if (!win::GetVolumePathName(dirSlash, mountPoint) || !win::GetVolumeNameForVolumeMountPoint(mountPoint, guid)) return false;
  if (dirSlash.size() < mountPoint.size() || !win::NamesEqual(dirSlash.substr(0, mountPoint.size()), mountPoint)) return false;
  std::string relDir = dirSlash.substr(mountPoint.size());
  volumeName = AddTrailingBackslash(guid);
  relativePath = relDir + file;
  std::lock_guard lock(cacheMutex);
  cachedDir = dir;
  cachedVolume = volumeName;
  cachedRelative = relDir;
  return true;
}

// ---------------------------------------------------------------- crash dumps

namespace {

// Formats without allocating, so the filter can run inside a signal handler.
int Append(char* buf, int pos, int size, const char* fmt, unsigned long long a, unsigned long long b = 0) {
  if (pos >= size) return pos;
  int n = std::snprintf(buf + pos, static_cast<std::size_t>(size - pos), fmt, a, b);
  return n < 0 ? pos : std::min(size, pos + n);
}

}  // namespace

std::string WriteCrashDump(const std::string& modulePath, const CrashInfo& info, const win::SYSTEMTIME& t) {
  if (modulePath.empty() || modulePath.size() > 259) return {};
  // The suffix replaces the extension, or is appended when the name has none.
  std::size_t stem = modulePath.size();
  for (std::size_t i = modulePath.size(); i-- > 0;) {
    if (modulePath[i] == '.') {
      stem = i;
      break;
    }
    if (modulePath[i] == '/' || modulePath[i] == '\\') break;
  }
  char suffix[64];
  int n = std::snprintf(suffix, sizeof suffix, "_%4.4u%2.2u%2.2u-%2.2u%2.2u%2.2u", t.wYear, t.wMonth, t.wDay, t.wHour,
                        t.wMinute, t.wSecond);
  if (n <= 0 || n >= static_cast<int>(sizeof suffix)) return {};
  std::string base = modulePath.substr(0, stem) + suffix;
  for (int attempt = 1; attempt < 1000; ++attempt) {
    std::string name = base + (attempt == 1 ? "" : "_" + std::to_string(attempt)) + ".dmp";
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return {};
    }
    ::fchmod(fd, 0600);
    char buf[4096];
    int pos = 0;
    pos = Append(buf, pos, sizeof buf, "ZELVO CRASH DUMP\nprocess %llu thread %llu\n", static_cast<unsigned long long>(::getpid()),
                 static_cast<unsigned long long>(::syscall(SYS_gettid)));
    pos = Append(buf, pos, sizeof buf, "signal %llu address 0x%llx\nstack:\n", static_cast<unsigned long long>(info.signal),
                 reinterpret_cast<unsigned long long>(info.address));
    void* frames[64];
    int count = ::backtrace(frames, 64);
    for (int i = 0; i < count; ++i) pos = Append(buf, pos, sizeof buf, "  #%llu 0x%llx\n", static_cast<unsigned long long>(i), reinterpret_cast<unsigned long long>(frames[i]));
    bool ok = ::write(fd, buf, static_cast<std::size_t>(pos)) == pos;
    ::close(fd);
    return ok ? name : std::string();
  }
  return {};
}

long CrashDumpFilter(const CrashInfo* info) {
  char exe[280];
  ssize_t n = ::readlink("/proc/self/exe", exe, 260);
  if (n <= 0 || n > 259) return 0;
  exe[n] = 0;
  win::SYSTEMTIME now;
  win::GetSystemTime(now);
  WriteCrashDump(exe, info ? *info : CrashInfo{}, now);
  return 0;  // continue the search: the process ends as it would without the filter
}

namespace {
void OnFatalSignal(int sig, siginfo_t* si, void*) {
  CrashInfo info{sig, si ? si->si_addr : nullptr};
  CrashDumpFilter(&info);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}
}  // namespace

void InstallCrashDumpFilter() {
  void* warm[1];
  ::backtrace(warm, 1);  // loads the unwinder now, not inside the handler
  struct sigaction sa {};
  sa.sa_sigaction = OnFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace zvdefrag
