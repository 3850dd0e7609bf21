// Host: the crash-dump writer, run from a signal handler. Only async-signal-safe calls from the
// fault on: open/write/close, getdents64, clock_gettime; text is formatted by hand into static
// buffers prepared at installation. backtrace() is called once at installation, so its library
// is loaded before any fault.
#include "Platform/process/CrashDump.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <typeinfo>

#include "Platform/core/HostCalls.h"

namespace win {

namespace {

char g_folder[4096];
char g_base[512];
char g_exe[4096];
std::atomic<bool> g_dumping{false};
alignas(16) char g_altStack[64 * 1024];
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// A fixed buffer that text is appended to without allocation.
struct Text {
  char buf[8192];
  std::size_t len = 0;
  Text& Add(const char* s) {
    while (*s && len < sizeof buf) buf[len++] = *s++;
    return *this;
  }
  Text& Add(const char* s, std::size_t n) {
    for (std::size_t i = 0; i < n && len < sizeof buf; ++i) buf[len++] = s[i];
    return *this;
  }
  Text& Num(unsigned long long v, int width = 0, int base = 10) {
    char tmp[32];
    int n = 0;
    do {
      tmp[n++] = "0123456789abcdef"[v % base];
      v /= base;
    } while (v && n < 32);
    while (n < width && n < 32) tmp[n++] = '0';
    while (n) Add(&tmp[--n], 1);
    return *this;
  }
  // The write path's table holds the host's own calls outside tests, and its loop is
  // async-signal-safe.
  void WriteTo(int fd) const { (void)host::WriteAll(fd, buf, len); }
};

// UTC calendar fields from seconds since 1970, without the C library.
void CivilFromSeconds(long long secs, SYSTEMTIME& st) {
  long long days = secs / 86400;
  long long rem = secs % 86400;
  if (rem < 0) rem += 86400, --days;
  long long z = days + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long d = doy - (153 * mp + 2) / 5 + 1;
  long long m = mp < 10 ? mp + 3 : mp - 9;
  st.wYear = static_cast<WORD>(y + (m <= 2));
  st.wMonth = static_cast<WORD>(m);
  st.wDay = static_cast<WORD>(d);
  st.wHour = static_cast<WORD>(rem / 3600);
  st.wMinute = static_cast<WORD>(rem / 60 % 60);
  st.wSecond = static_cast<WORD>(rem % 60);
}

void AddStamp(Text& t, const SYSTEMTIME& st) {
  t.Num(st.wYear, 4).Num(st.wMonth, 2).Num(st.wDay, 2).Add("-").Num(st.wHour, 2).Num(st.wMinute, 2).Num(st.wSecond, 2);
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

// Opens a new dump file; never an existing one.
int OpenDump(const SYSTEMTIME& st) {
  for (unsigned n = 1; n < 1000; ++n) {
    Text path;
    path.Add(g_folder).Add("/").Add(g_base).Add("_");
    AddStamp(path, st);
    if (n > 1) path.Add("_").Num(n);
    path.Add(".dmp");
    if (path.len >= sizeof path.buf) return -1;
    path.buf[path.len] = 0;
    int fd = host::Calls().open(path.buf, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

void WriteThreads(int fd) {
  Text t;
  t.Add("\nThreads:\n");
  int dir = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    alignas(8) char buf[4096];
    for (;;) {
      long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
      if (n <= 0) break;
      for (long off = 0; off < n;) {
        auto* reclen = reinterpret_cast<unsigned short*>(buf + off + 16);
        const char* name = buf + off + 19;
        if (name[0] != '.') {
          t.Add("  ").Add(name).Add(" ");
          Text commPath;
          commPath.Add("/proc/self/task/").Add(name).Add("/comm");
          commPath.buf[commPath.len < sizeof commPath.buf ? commPath.len : sizeof commPath.buf - 1] = 0;
          int c = open(commPath.buf, O_RDONLY | O_CLOEXEC);
          if (c >= 0) {
            char comm[64];
            ssize_t r = read(c, comm, sizeof comm);
            close(c);
            if (r > 0) t.Add(comm, static_cast<std::size_t>(comm[r - 1] == '\n' ? r - 1 : r));
          }
          t.Add("\n");
        }
        off += *reclen;
      }
    }
    close(dir);
  }
  t.WriteTo(fd);
}

void WriteDump(int sig, const siginfo_t* info, const char* what) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  SYSTEMTIME st{};
  CivilFromSeconds(now.tv_sec, st);
  int fd = OpenDump(st);
  if (fd < 0) return;
  Text t;
  t.Add("Crash dump\nProgram: ").Add(g_exe).Add("\nProcess: ").Num(static_cast<unsigned long long>(getpid()));
  t.Add("\nThread: ").Num(static_cast<unsigned long long>(syscall(SYS_gettid)));
  t.Add("\nTime (UTC): ").Num(st.wYear, 4).Add("-").Num(st.wMonth, 2).Add("-").Num(st.wDay, 2).Add(" ");
  t.Num(st.wHour, 2).Add(":").Num(st.wMinute, 2).Add(":").Num(st.wSecond, 2);
  if (what) {
    t.Add("\nReason: std::terminate\nException: ").Add(what);
  } else {
    t.Add("\nSignal: ").Num(static_cast<unsigned>(sig)).Add(" (").Add(SignalName(sig)).Add(")");
    if (info) {
      t.Add("\nCode: ");
      if (info->si_code < 0) t.Add("-").Num(static_cast<unsigned>(-info->si_code)).Add(" (sent, not a fault)");
      else t.Num(static_cast<unsigned>(info->si_code));
      t.Add("\nAddress: 0x").Num(reinterpret_cast<std::uintptr_t>(info->si_addr), 0, 16);
    }
  }
  t.Add("\n\nBacktrace:\n");
  t.WriteTo(fd);
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, fd);
  WriteThreads(fd);
  host::Calls().fsync(fd);
  host::Calls().close(fd);
}

void OnSignal(int sig, siginfo_t* info, void*) {
  if (!g_dumping.exchange(true)) WriteDump(sig, info, nullptr);
  // End as the process would have without us: the default action of the same signal.
  signal(sig, SIG_DFL);
  raise(sig);
}

void OnTerminate() {
  if (!g_dumping.exchange(true)) {
    const char* what = "(no exception)";
    std::string text;
    if (auto e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        text = ex.what();
        what = text.c_str();
      } catch (...) {
        what = "(not a std::exception)";
      }
    }
    WriteDump(SIGABRT, nullptr, what);
  }
  signal(SIGABRT, SIG_DFL);
  abort();
}

void CopyTo(char* dest, std::size_t size, const std::string& s) {
  std::size_t n = s.size() < size - 1 ? s.size() : size - 1;
  std::memcpy(dest, s.data(), n);
  dest[n] = 0;
}

std::string BaseName(std::string_view programFileName) {
  std::string base(programFileName);
  auto slash = base.find_last_of("/\\");
  if (slash != std::string::npos) base = base.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  return base;
}

}  // namespace

std::string CrashDumpFileName(std::string_view programFileName, const SYSTEMTIME& utc) {
  Text t;
  t.Add(BaseName(programFileName).c_str()).Add("_");
  AddStamp(t, utc);
  t.Add(".dmp");
  return std::string(t.buf, t.len);
}

void InstallCrashDumpHandler(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  CopyTo(g_exe, sizeof g_exe, exe.string());
  CopyTo(g_base, sizeof g_base, BaseName(exe.filename().string()));
  CopyTo(g_folder, sizeof g_folder,
         std::filesystem::absolute(folder.empty() ? exe.parent_path() : folder, ec).string());
  void* warm[2];
  backtrace(warm, 2);  // loads the unwinder now, not inside a fault

  stack_t alt{};
  alt.ss_sp = g_altStack;
  alt.ss_size = sizeof g_altStack;
  sigaltstack(&alt, nullptr);  // a stack overflow still gets its dump
  struct sigaction sa {};
  sa.sa_sigaction = OnSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kSignals) sigaction(sig, &sa, nullptr);
  std::set_terminate(OnTerminate);
}

}  // namespace win
