// Host process: zelvo-task-scheduler, the machine's Task Scheduler service ("Schedule"). The
// service manager starts it in place of Windows' svchost.exe for that service; it looks at the
// task store when a trigger falls due (Scheduler, TaskSchedulerService.h) and serves the views'
// requests to run and end tasks on its endpoint (TaskServiceWire.h), one thread each.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Platform/core/MachineFolder.h"
#include "Platform/core/OwnedFiles.h"
#include "Platform/core/WinError.h"
#include "Platform/security/PeerAdmission.h"
#include "Platform/security/Sid.h"
#include "Platform/security/Token.h"
#include "Platform/services/ServiceChannel.h"
#include "Platform/services/Services.h"
#include "Platform/taskscheduler/TaskServiceWire.h"
#include "Platform/taskscheduler/service/TaskSchedulerService.h"

extern char** environ;

namespace {

using namespace win;

constexpr const char* kServiceName = "Schedule";
constexpr DWORD kAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
constexpr int kExitNotLocalSystem = 5;
constexpr int kExitBadEnvironment = 10;

// The status the service reports, changed and reported under one lock so no report carries a
// state older than one already reported.
std::mutex g_statusLock;
SERVICE_STATUS g_status{};
SERVICE_STATUS_HANDLE g_statusHandle = nullptr;

// The stop the handler asks for, which the service's loop waits on.
std::mutex g_stopLock;
std::condition_variable g_stopAsked;
bool g_stop = false;

void SetAndReport(DWORD state, std::optional<DWORD> exitCode = std::nullopt) {
  std::lock_guard guard(g_statusLock);
  g_status.dwCurrentState = state;
  g_status.dwControlsAccepted = state == SERVICE_RUNNING ? kAccepted : 0;
  if (exitCode) g_status.dwWin32ExitCode = *exitCode;
  if (g_statusHandle) SetServiceStatus(g_statusHandle, &g_status);
}

void AskStop() {
  {
    std::lock_guard guard(g_stopLock);
    g_stop = true;
  }
  g_stopAsked.notify_all();
}

DWORD Handler(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      SetAndReport(SERVICE_STOP_PENDING);
      AskStop();
      return ERROR_SUCCESS;
    case SERVICE_CONTROL_INTERROGATE: {
      std::lock_guard guard(g_statusLock);
      if (g_statusHandle) SetServiceStatus(g_statusHandle, &g_status);
      return ERROR_SUCCESS;
    }
    default: return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

struct StartParameters {
  std::optional<FILETIME> clock;  // the time the service's clock starts at
  std::int64_t clockOffset = 0;   // ticks (100 ns) from the machine's time to it
  std::chrono::milliseconds lookInterval = schedsvc::kDefaultLookInterval;
  std::vector<std::string> unused;  // why each parameter that is not used is not
};

// "/clock:YYYY-MM-DDTHH:MM[:SS]" (local time: the service's clock starts there and runs on) and
// "/pollms:<n>" (100 to 60000: how often it looks at the store and the sessions).
StartParameters ReadStartParameters(DWORD argc, char** argv) {
  StartParameters p;
  for (DWORD i = 1; i < argc && argv[i]; ++i) {
    const std::string_view parameter = argv[i];
    if (parameter.starts_with("/clock:")) {
      std::string text(parameter.substr(7));
      if (text.size() == 16) text += ":00";
      SYSTEMTIME local, utc;
      FILETIME at;
      if (!ParseTaskTime(text, &local) || !TzSpecificLocalTimeToSystemTime(local, utc) ||
          !SystemTimeToFileTime(utc, at)) {
        p.unused.push_back(std::string(parameter) + " is not used: it takes a local time, YYYY-MM-DDTHH:MM[:SS]");
        continue;
      }
      p.clock = at;
      p.clockOffset = static_cast<std::int64_t>(FileTimeToUInt64(at)) -
                      static_cast<std::int64_t>(FileTimeToUInt64(GetSystemTimeAsFileTime()));
    } else if (parameter.starts_with("/pollms:")) {
      const std::string_view digits = parameter.substr(8);
      unsigned long ms = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || ms < 100 || ms > 60000) {
        p.unused.push_back(std::string(parameter) + " is not used: it takes 100 to 60000 milliseconds");
        continue;
      }
      p.lookInterval = std::chrono::milliseconds(ms);
    } else {
      p.unused.push_back(std::string(parameter) + " is not used: the service takes /clock: and /pollms:");
    }
  }
  return p;
}

// The endpoint: each client's one request, answered at once, in turn. Another account holds a
// few connections at a time, each closed once idle past a few seconds (PeerAdmission.h).
class Endpoint {
 public:
  Endpoint(schedsvc::Scheduler& scheduler, int listening) : scheduler_(scheduler), listen_(listening) {
    if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
    thread_ = std::thread([this] { Serve(); });
  }
  ~Endpoint() {
    if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);
    thread_.join();
    for (auto& [fd, uid] : clients_) ::close(fd);
    for (int fd : stop_)
      if (fd >= 0) ::close(fd);
  }

 private:
  void Serve() {
    ::fcntl(listen_, F_SETFL, ::fcntl(listen_, F_GETFL) | O_NONBLOCK);
    for (;;) {
      const auto now = PeerAdmission::Clock::now();
      std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}};
      if (!admission_.ListenerResting(now)) fds.push_back({listen_, POLLIN, 0});
      for (const auto& [fd, uid] : clients_) fds.push_back({fd, POLLIN, 0});
      int timeout = -1;
      if (auto next = admission_.NextTimeout(now))
        timeout = static_cast<int>(std::clamp<long long>(
            std::chrono::ceil<std::chrono::milliseconds>(*next - now).count(), 0, 60000));
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
      bool accept = false;
      for (const pollfd& p : fds) {
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (p.fd == stop_[0]) return;
        if (p.fd == listen_) accept = true;
        else Answer(p.fd);
      }
      for (std::uint64_t late : admission_.Expired(PeerAdmission::Clock::now())) Drop(static_cast<int>(late));
      if (accept) Accept();
    }
  }

  void Accept() {
    const auto now = PeerAdmission::Clock::now();
    for (int taken = 0; taken < 256; ++taken) {
      const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        auto room = admission_.OnAcceptFailed(errno, now);
        if (!room) return;
        Drop(static_cast<int>(*room));
        continue;
      }
      const std::optional<unsigned> uid = svcipc::PeerUid(c);
      const auto verdict = uid ? admission_.Admit(static_cast<std::uint64_t>(c), *uid, now) : PeerAdmission::Verdict::Busy;
      if (verdict == PeerAdmission::Verdict::Busy) {
        Reply(c, HRESULT_FROM_WIN32(ERROR_BUSY));
        ShutAfterAnswer(c);
        ::close(c);
        continue;
      }
      clients_[c] = *uid;
    }
  }

  void Answer(int fd) {
    const unsigned uid = clients_[fd];
    auto m = svcipc::Receive(fd, 0);
    HRESULT hr = E_INVALIDARG;
    if (m && m->nums.empty() && m->text.size() <= taskwire::kMaxRequestPath) {
      admission_.Waiting(static_cast<std::uint64_t>(fd));
      if (m->type == taskwire::kRunTask) hr = scheduler_.RunNow(m->text, uid);
      else if (m->type == taskwire::kEndTask) hr = scheduler_.End(m->text, uid);
    }
    if (m) Reply(fd, hr);
    Drop(fd);
  }

  static void Reply(int fd, HRESULT hr) {
    svcipc::Send(fd, svcipc::Message{taskwire::kAnswer, {static_cast<DWORD>(hr)}, {}});
  }

  void Drop(int fd) {
    admission_.Drop(static_cast<std::uint64_t>(fd));
    clients_.erase(fd);
    ::close(fd);
  }

  schedsvc::Scheduler& scheduler_;
  int listen_;
  int stop_[2] = {-1, -1};
  std::map<int, unsigned> clients_;
  PeerAdmission admission_{PeerAdmission::Limits{}};
  std::thread thread_;
};

// The endpoint's socket, in a folder this account alone writes.
int ListenForClients(const taskstore::Store& store) {
  const auto folder = taskwire::EndpointFolder(store.machine);
  if (EnsureOwnedFolder(folder.parent_path(), 0755, CurrentAccount()) != ERROR_SUCCESS ||
      EnsureOwnedFolder(folder, 0755, CurrentAccount()) != ERROR_SUCCESS)
    return -1;
  return svcipc::Listen(taskwire::EndpointPath(store.machine).string());
}

void ServiceMain(DWORD argc, char** argv) {
  {
    std::lock_guard guard(g_statusLock);
    g_status = {};
    // Windows runs it in a process shared with other services (svchost's netsvcs group).
    g_status.dwServiceType = SERVICE_WIN32_SHARE_PROCESS;
    g_status.dwCurrentState = SERVICE_START_PENDING;
    g_statusHandle = RegisterServiceCtrlHandlerEx(kServiceName, Handler, nullptr);
    if (!g_statusHandle) return;
  }
  SetAndReport(SERVICE_START_PENDING);
  const StartParameters parameters = ReadStartParameters(argc, argv);
  for (const std::string& why : parameters.unused) std::fprintf(stderr, "zelvo-task-scheduler: %s\n", why.c_str());
  taskstore::Store store;
  if (HRESULT hr = taskstore::OpenStore("", &store); FAILED(hr)) return SetAndReport(SERVICE_STOPPED, HRESULT_CODE(hr));
  const int listening = ListenForClients(store);
  if (listening < 0) return SetAndReport(SERVICE_STOPPED, WinErrorFromErrno(errno));
  {
    schedsvc::MachineClock clock(parameters.clockOffset);
    schedsvc::SchedulerOptions options;
    options.store = store;
    options.clock = &clock;
    for (char** e = environ; *e; ++e) options.environment.emplace_back(*e);
    // Whole seconds, never behind the service's clock: a program started at a task's minute sees
    // that minute.
    const std::int64_t ticksPerSecond = static_cast<std::int64_t>(kFileTimeTicksPerSecond);
    const std::int64_t seconds = parameters.clockOffset >= 0 ? (parameters.clockOffset + ticksPerSecond - 1) / ticksPerSecond
                                                             : parameters.clockOffset / ticksPerSecond;
    options.programClockOffset = ClockOffsetSeconds() + seconds;
    options.lookInterval = parameters.lookInterval;
    options.since = parameters.clock;
    schedsvc::Scheduler scheduler(std::move(options));
    // What is due at the start has started when the service reads as running.
    FILETIME next = scheduler.Look();
    Endpoint endpoint(scheduler, listening);
    SetAndReport(SERVICE_RUNNING);
    std::unique_lock lock(g_stopLock);
    while (!g_stop) {
      const std::int64_t ticks =
          static_cast<std::int64_t>(FileTimeToUInt64(next)) - static_cast<std::int64_t>(FileTimeToUInt64(clock.Now()));
      const auto wait = std::chrono::milliseconds(std::clamp<std::int64_t>(ticks / 10000 + 1, 0, 60000));
      if (g_stopAsked.wait_for(lock, wait, [] { return g_stop; })) break;
      lock.unlock();
      if (!scheduler.MachineStillThere()) {
        // Its machine is gone: nothing is left to run or to record.
        lock.lock();
        break;
      }
      next = scheduler.Look();
      lock.lock();
    }
    lock.unlock();
    // The endpoint goes first, so no request comes while the runs end.
  }
  ::close(listening);
  ::unlink(taskwire::EndpointPath(store.machine).c_str());
  SetAndReport(SERVICE_STOPPED, ERROR_SUCCESS);
}

bool IsLocalSystem() {
  Sid system;
  bool member = false;
  return ConvertStringSidToSid("S-1-5-18", &system) && CheckTokenMembership(nullptr, system, &member) && member;
}

void PrintUsage() {
  std::printf(
      "Usage: zelvo-task-scheduler [/foreground | --foreground]\n"
      "       zelvo-task-scheduler --help | /?\n"
      "\n"
      "The machine's Task Scheduler service (%s). The service manager starts it in place of\n"
      "Windows' svchost.exe: zelvo-machine service start %s [/clock:<local time>] [/pollms:<n>]\n"
      "It runs each enabled task of C:\\Windows\\System32\\Tasks when a trigger falls due (a time,\n"
      "daily, weekly or monthly trigger with its repetition, or the start of an account's session)\n"
      "as the account that registered it (as its principal when root or the machine's owner did),\n"
      "records its last run, result and state in the task's document, writes Windows' records into\n"
      "the log Microsoft-Windows-TaskScheduler/Operational, and runs and ends tasks when asked.\n"
      "\n"
      "Start parameters, for trying it without waiting:\n"
      "  /clock:YYYY-MM-DDTHH:MM[:SS]  start the service's clock at that local time; the tasks'\n"
      "                                programs run on the same clock\n"
      "  /pollms:<n>                   look at the store and the sessions every n milliseconds\n"
      "                                (100 to 60000; without it, every minute)\n"
      "\n"
      "It must run as root (LocalSystem); a machine of another account's own keeps its Task Scheduler\n"
      "emulated. Exit codes: 0 stopped normally, 5 not LocalSystem, 10 not started by the service\n"
      "manager (run it with /foreground from a console instead).\n",
      kServiceName, kServiceName);
}

}  // namespace

int main(int argc, char** argv) {
  const ServiceCommandLine line = ParseServiceCommandLine(argc, argv);
  if (line.help) {
    PrintUsage();
    return 0;
  }
  if (!IsLocalSystem()) {
    std::fprintf(stderr, "zelvo-task-scheduler: the service runs only as LocalSystem (root)\n");
    return kExitNotLocalSystem;
  }
  SetServiceForegroundMode(line.foreground);
  if (!StartServiceCtrlDispatcher({{kServiceName, ServiceMain}})) {
    std::fprintf(stderr, "zelvo-task-scheduler: not started by the service manager (error %u): start %s through it, "
                         "or run this program with /foreground\n",
                 GetLastError(), kServiceName);
    return kExitBadEnvironment;
  }
  return 0;
}
