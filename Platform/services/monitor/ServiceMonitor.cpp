// Host process: the monitor of one running service. The manager starts it for StartService; it
// starts the service's process, keeps its status in the machine's state, passes controls from
// clients (checked by their peer credentials) to the service, and records the end of the process.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/core/OwnedFiles.h"
#include "Platform/security/PeerAdmission.h"
#include "Platform/services/ServiceChannel.h"
#include "Platform/services/ServiceRuntime.h"
#include "Platform/services/ServiceSecurity.h"

extern char** environ;

namespace {

using namespace win;
using svcstate::Record;
using svcstate::Snapshot;

struct Pending {
  int client = -1;  // -1: sent by the monitor itself
  svcipc::Message request;
};

// Starts the service's process with its two channel ends as fds 3 and 4. The process dies with
// this monitor (PR_SET_PDEATHSIG), so a monitor that is killed leaves no service running out of
// the manager's control; the check of the parent after setting it closes the window in which the
// monitor could die first. Between fork and exec only async-signal-safe calls are made.
pid_t StartServiceProcess(const std::string& image, char* const* argv, char* const* envp, int statusEnd,
                          int controlEnd) {
  // The child reports a failure before or at exec through this pipe; exec closes it otherwise.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return -1;
  pid_t const monitor = getpid();
  sigset_t none;
  sigemptyset(&none);
  pid_t pid = fork();
  if (pid == 0) {
    auto fail = [&]() {
      int const err = errno;
      (void)!write(report[1], &err, sizeof err);
      _exit(127);
    };
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
    if (getppid() != monitor) _exit(127);
    // Out of the way of fds 3 and 4 first, whichever numbers the ends have now.
    int const status = fcntl(statusEnd, F_DUPFD_CLOEXEC, 10);
    int const control = fcntl(controlEnd, F_DUPFD_CLOEXEC, 10);
    int const null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (status < 0 || control < 0 || null < 0 || dup2(status, 3) != 3 || dup2(control, 4) != 4 || dup2(null, 0) != 0)
      fail();
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(image.c_str(), argv, envp);
    fail();
  }
  int const forkError = errno;
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    errno = forkError;
    return -1;
  }
  int childError = 0;
  ssize_t n;
  do n = read(report[0], &childError, sizeof childError);
  while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == ssize_t(sizeof childError)) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    errno = childError;
    return -1;
  }
  return pid;
}

class Monitor {
 public:
  Monitor(std::string name, int readyFd, std::vector<std::string> args)
      : name_(std::move(name)), readyFd_(readyFd), args_(std::move(args)) {}

  int Run() {
    svcdb::ServiceConfig config;
    std::vector<std::string> imageArgs;
    std::optional<std::string> image;
    if (svcdb::LoadService(name_, &config) == ERROR_SUCCESS) image = svcdb::RunnableImage(config, &imageArgs);
    if (!image) return Finish(ERROR_FILE_NOT_FOUND, false);
    type_ = config.type;

    // Sockets go in a folder only this account writes, so nobody else can take the name first.
    if (DWORD rc = EnsureOwnedFolder(machine::RunFolder(), 0755, CurrentAccount()); rc != ERROR_SUCCESS)
      return Finish(rc, false);
    if (DWORD rc = EnsureOwnedFolder(svcipc::SocketFolder(), 0755, CurrentAccount()); rc != ERROR_SUCCESS)
      return Finish(rc, false);
    socketName_ = svcipc::SocketNameFor(unsigned(getpid()));
    listen_ = svcipc::Listen(socketName_);
    if (listen_ < 0) return Finish(WinErrorFromErrno(errno), false);
    if (!Claim()) return Finish(ERROR_SERVICE_ALREADY_RUNNING, false);
    // Accepted in bursts until the queue is empty.
    fcntl(listen_, F_SETFL, fcntl(listen_, F_GETFL) | O_NONBLOCK);
    int statusPair[2], controlPair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, statusPair) != 0 ||
        socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, controlPair) != 0)
      return Finish(WinErrorFromErrno(errno), false);
    status_ = statusPair[0];
    control_ = controlPair[0];

    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGCHLD);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    sigfd_ = signalfd(-1, &mask, SFD_CLOEXEC);

    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "ZELVO_SERVICE_", 14) != 0) envStrings.emplace_back(*e);
    envStrings.push_back("ZELVO_SERVICE_CHANNEL=3,4");
    envStrings.push_back("ZELVO_SERVICE_NAME=" + name_);
    std::vector<char*> envp;
    for (std::string& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings = {*image};
    argStrings.insert(argStrings.end(), imageArgs.begin(), imageArgs.end());
    std::vector<char*> argv;
    for (std::string& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = StartServiceProcess(*image, argv.data(), envp.data(), statusPair[1], controlPair[1]);
    int const spawnError = errno;
    close(statusPair[1]);
    close(controlPair[1]);
    if (pid < 0) return Finish(WinErrorFromErrno(spawnError), false);
    child_ = pid;
    Write([&](Record& r) { r.pid = DWORD(pid); });
    Loop();
    return 0;
  }

 private:
  // Takes the record of the start the manager has just made (pending, no monitor yet) before
  // any service process runs. A record in any other state belongs to another start, or the
  // manager gave this one up.
  bool Claim() {
    start_ = svcstate::ProcessStartTime(DWORD(getpid()));
    DWORD const rc = svcstate::Update(
        [&](Snapshot& s) -> DWORD {
          svcrt::Normalize(s, svcstate::NowMs());
          auto it = s.records.find(name_);
          if (it == s.records.end() || it->second.state != SERVICE_START_PENDING || it->second.monitorPid != 0 ||
              !svcrt::IsReal(it->second))
            return ERROR_SERVICE_ALREADY_RUNNING;
          it->second.monitorPid = DWORD(getpid());
          it->second.monitorStart = start_;
          it->second.socket = socketName_;
          return ERROR_SUCCESS;
        },
        svcrt::Boot);
    claimed_ = rc == ERROR_SUCCESS;
    return claimed_;
  }

  // Changes the record only while it still names this monitor. Once its service has reported
  // stopped, a new start may hand the record to the next monitor while this one still waits for
  // the old process to end; what this one has left to say is no longer the service's state.
  template <typename F>
  void Write(F change) {
    if (!claimed_) return;
    svcstate::Update(
        [&](Snapshot& s) -> DWORD {
          auto it = s.records.find(name_);
          if (it == s.records.end() || it->second.monitorPid != DWORD(getpid()) || it->second.monitorStart != start_)
            return ERROR_SERVICE_ALREADY_RUNNING;  // nothing is written
          change(it->second);
          return ERROR_SUCCESS;
        },
        svcrt::Boot);
  }

  void Ready(DWORD result) {
    if (readyFd_ < 0) return;
    std::vector<BYTE> b;
    AppendLe32(b, result);
    (void)!write(readyFd_, b.data(), b.size());
    close(readyFd_);
    readyFd_ = -1;
  }

  // Records the service stopped and ends the monitor. Before it has taken the record, a monitor
  // writes nothing: the manager records the error it reports.
  int Finish(DWORD error, bool processRan, int hostStatus = 0) {
    Ready(error == ERROR_SUCCESS ? ERROR_PROCESS_ABORTED : error);
    Write([&](Record& r) {
      bool reported = r.state == SERVICE_STOPPED;
      if (!reported) {
        r.win32ExitCode = error;
        r.specificExitCode = 0;
      }
      r.state = SERVICE_STOPPED;
      r.type = type_;
      r.controlsAccepted = r.checkPoint = r.waitHint = 0;
      r.pid = r.monitorPid = 0;
      r.monitorStart = 0;
      r.socket.clear();
      r.deviceNotify = false;
      r.since = svcstate::NowMs();
      r.processExited = processRan;
      r.processExitCode = DWORD(hostStatus);
    });
    if (listen_ >= 0) unlink(socketName_.c_str());
    svcrt::RemoveIfMarked(name_);
    return 0;
  }

  void Reply(int client, DWORD error) {
    if (client < 0) return;
    std::vector<DWORD> nums = {error, last_.dwServiceType, last_.dwCurrentState, last_.dwControlsAccepted,
                               last_.dwWin32ExitCode, last_.dwServiceSpecificExitCode, last_.dwCheckPoint,
                               last_.dwWaitHint};
    svcipc::Send(client, svcipc::Message{svcipc::kResult, nums, {}});
  }

  // What the monitor itself refuses before a control reaches the service.
  DWORD Admit(int client, const svcipc::Message& m) {
    if (m.nums.size() < 2) return ERROR_INVALID_PARAMETER;
    DWORD control = m.nums[0];
    auto uid = svcipc::PeerUid(client);
    if (!uid) return ERROR_ACCESS_DENIED;
    if (control == SERVICE_CONTROL_SHUTDOWN || control == SERVICE_CONTROL_POWEREVENT ||
        control == SERVICE_CONTROL_DEVICEEVENT) {
      if (*uid != 0) return ERROR_ACCESS_DENIED;
    } else {
      DWORD error = ERROR_SUCCESS;
      ACCESS_MASK right = svcrt::RightForControl(control, &error);
      if (error != ERROR_SUCCESS) return error;
      svcdb::ServiceConfig c;
      if (svcdb::LoadService(name_, &c) != ERROR_SUCCESS) return ERROR_SERVICE_DOES_NOT_EXIST;
      if (!svcsec::CheckAccessForHostUser(*uid, svcsec::ServiceDescriptor(c), right, svcsec::ServiceMapping()))
        return ERROR_ACCESS_DENIED;
    }
    if (!connected_ || last_.dwCurrentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
    DWORD accepted = last_.dwControlsAccepted;
    switch (control) {
      case SERVICE_CONTROL_INTERROGATE: return ERROR_SUCCESS;
      case SERVICE_CONTROL_STOP: return accepted & SERVICE_ACCEPT_STOP ? ERROR_SUCCESS : ERROR_INVALID_SERVICE_CONTROL;
      case SERVICE_CONTROL_SHUTDOWN: return accepted & SERVICE_ACCEPT_SHUTDOWN ? ERROR_SUCCESS : ERROR_INVALID_SERVICE_CONTROL;
      case SERVICE_CONTROL_POWEREVENT: return accepted & SERVICE_ACCEPT_POWEREVENT ? ERROR_SUCCESS : ERROR_INVALID_SERVICE_CONTROL;
      case SERVICE_CONTROL_DEVICEEVENT: return deviceNotify_ ? ERROR_SUCCESS : ERROR_INVALID_SERVICE_CONTROL;
      case SERVICE_CONTROL_PAUSE:
      case SERVICE_CONTROL_CONTINUE:
        return accepted & SERVICE_ACCEPT_PAUSE_CONTINUE ? ERROR_SUCCESS : ERROR_INVALID_SERVICE_CONTROL;
      default: return ERROR_SUCCESS;
    }
  }

  void SendNext() {
    while (!inFlight_ && !queue_.empty()) {
      Pending p = std::move(queue_.front());
      queue_.pop_front();
      if (!svcipc::Send(control_, p.request)) {
        Reply(p.client, ERROR_SERVICE_NOT_ACTIVE);
        DropClient(p.client);
        continue;
      }
      inFlight_ = std::move(p);
      deadline_ = svcstate::NowMs() + svcrt::kServiceTimeoutMs;
    }
  }

  void DropClient(int fd) {
    if (fd < 0) return;
    admission_.Drop(std::uint64_t(fd));
    clients_.erase(fd);
    close(fd);
  }

  void OnStatusMessage() {
    auto m = svcipc::Receive(status_, 0);
    if (!m) {
      statusOpen_ = false;
      return;
    }
    DWORD ack = ERROR_SUCCESS;
    std::string text;
    if (m->type == svcipc::kConnect) {
      connected_ = true;
      for (const std::string& a : args_) text += a + '\n';
      Ready(ERROR_SUCCESS);
    } else if (m->type == svcipc::kStatus && m->nums.size() == 7) {
      last_ = SERVICE_STATUS{m->nums[0], m->nums[1], m->nums[2], m->nums[3], m->nums[4], m->nums[5], m->nums[6]};
      if (last_.dwServiceType == 0) last_.dwServiceType = type_;
      Write([&](Record& r) {
        r.type = last_.dwServiceType;
        r.state = last_.dwCurrentState;
        r.controlsAccepted = last_.dwControlsAccepted;
        r.win32ExitCode = last_.dwWin32ExitCode;
        r.specificExitCode = last_.dwServiceSpecificExitCode;
        r.checkPoint = last_.dwCheckPoint;
        r.waitHint = last_.dwWaitHint;
        r.since = svcstate::NowMs();
      });
    } else if (m->type == svcipc::kDevNotify && m->nums.size() == 1) {
      deviceNotify_ = m->nums[0] != 0;
      Write([&](Record& r) { r.deviceNotify = deviceNotify_; });
    } else {
      ack = ERROR_INVALID_PARAMETER;
    }
    svcipc::Send(status_, svcipc::Message{svcipc::kAck, {ack}, text});
  }

  void OnControlReply() {
    auto m = svcipc::Receive(control_, 0);
    if (!m) {
      controlOpen_ = false;
      return;
    }
    if (m->type != svcipc::kReply || m->nums.empty() || !inFlight_) return;
    Reply(inFlight_->client, m->nums[0]);
    DropClient(inFlight_->client);
    inFlight_.reset();
    SendNext();
  }

  void OnClient(int fd) {
    auto m = svcipc::Receive(fd, 0);
    if (!m || m->type != svcipc::kControl) {
      DropClient(fd);
      return;
    }
    if (DWORD rc = Admit(fd, *m); rc != ERROR_SUCCESS) {
      Reply(fd, rc);
      DropClient(fd);
      return;
    }
    clients_[fd] = true;
    admission_.Waiting(std::uint64_t(fd));  // the control's own deadline bounds it now
    queue_.push_back(Pending{fd, *m});
    SendNext();
  }

  // Takes every waiting client. Another account holds only a few connections at once, answered
  // "busy" beyond them; when the host has no descriptor left, its oldest idle one makes room or the
  // listening socket rests for a moment, so the loop never spins on it.
  void AcceptClients() {
    PeerAdmission::Clock::time_point const now = PeerAdmission::Clock::now();
    for (int taken = 0; taken < 256; ++taken) {
      int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        std::optional<std::uint64_t> room = admission_.OnAcceptFailed(errno, now);
        if (!room) return;
        DropClient(int(*room));
        continue;
      }
      std::optional<unsigned> uid = svcipc::PeerUid(c);
      PeerAdmission::Verdict const v =
          uid ? admission_.Admit(std::uint64_t(c), *uid, now) : PeerAdmission::Verdict::Busy;
      if (v == PeerAdmission::Verdict::Busy) {
        Reply(c, ERROR_BUSY);
        ShutAfterAnswer(c);
        close(c);
        continue;
      }
      clients_[c] = false;
    }
  }

  void Loop() {
    ULONGLONG connectDeadline = svcstate::NowMs() + svcrt::kServiceTimeoutMs;
    int hostStatus = 0;
    bool exited = false;
    while (!exited) {
      PeerAdmission::Clock::time_point const steady = PeerAdmission::Clock::now();
      std::vector<pollfd> fds = {{sigfd_, POLLIN, 0}};
      if (!admission_.ListenerResting(steady)) fds.push_back({listen_, POLLIN, 0});
      if (statusOpen_) fds.push_back({status_, POLLIN, 0});
      if (controlOpen_) fds.push_back({control_, POLLIN, 0});
      for (auto& [fd, waiting] : clients_)
        if (!inFlight_ || inFlight_->client != fd) fds.push_back({fd, POLLIN, 0});
      ULONGLONG now = svcstate::NowMs();
      ULONGLONG until = inFlight_ ? deadline_ : connected_ ? 0 : connectDeadline;
      int timeout = until == 0 ? -1 : int(until > now ? std::min<ULONGLONG>(until - now, 60000) : 0);
      if (auto next = admission_.NextTimeout(steady)) {
        auto const ms = std::chrono::ceil<std::chrono::milliseconds>(*next - steady).count();
        int const due = int(std::clamp<long long>(ms, 0, 60000));
        timeout = timeout < 0 ? due : std::min(timeout, due);
      }
      int n = poll(fds.data(), fds.size(), timeout);
      if (n < 0 && errno != EINTR) break;
      now = svcstate::NowMs();
      if (!connected_ && now >= connectDeadline) {
        kill(child_, SIGKILL);
        Ready(ERROR_SERVICE_REQUEST_TIMEOUT);
        connectDeadline = now + 60000;
      }
      if (inFlight_ && now >= deadline_) {
        Reply(inFlight_->client, ERROR_SERVICE_REQUEST_TIMEOUT);
        DropClient(inFlight_->client);
        inFlight_.reset();
        SendNext();
      }
      bool accept = false;
      for (const pollfd& p : fds) {
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (p.fd == sigfd_) {
          signalfd_siginfo info;
          (void)!read(sigfd_, &info, sizeof(info));
          int status = 0;
          if (waitpid(child_, &status, WNOHANG) == child_) {
            exited = true;
            hostStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          }
        } else if (p.fd == listen_) {
          accept = true;  // after the clients: a descriptor closed for room is not served again
        } else if (p.fd == status_) {
          OnStatusMessage();
        } else if (p.fd == control_) {
          OnControlReply();
        } else if (clients_.count(p.fd)) {
          OnClient(p.fd);
        }
      }
      // Connections of other accounts that sent nothing in time are closed.
      for (std::uint64_t late : admission_.Expired(PeerAdmission::Clock::now())) DropClient(int(late));
      if (accept) AcceptClients();
    }
    // Answers still owed: a STOP that ended the process succeeded.
    if (inFlight_) {
      bool stop = !inFlight_->request.nums.empty() && inFlight_->request.nums[0] == SERVICE_CONTROL_STOP;
      last_.dwCurrentState = SERVICE_STOPPED;
      Reply(inFlight_->client, stop ? ERROR_SUCCESS : ERROR_SERVICE_NOT_ACTIVE);
    }
    for (Pending& p : queue_) Reply(p.client, ERROR_SERVICE_NOT_ACTIVE);
    for (auto& [fd, waiting] : clients_) close(fd);
    clients_.clear();
    // A process that ends without reporting SERVICE_STOPPED ended unexpectedly.
    Finish(last_.dwCurrentState == SERVICE_STOPPED ? last_.dwWin32ExitCode : ERROR_PROCESS_ABORTED, true, hostStatus);
  }

  std::string name_;
  int readyFd_;
  std::vector<std::string> args_;
  DWORD type_ = SERVICE_WIN32_OWN_PROCESS;
  std::string socketName_;
  int listen_ = -1, status_ = -1, control_ = -1, sigfd_ = -1;
  bool statusOpen_ = true, controlOpen_ = true;
  pid_t child_ = 0;
  bool claimed_ = false;
  ULONGLONG start_ = 0;  // this monitor's start time, as the record names it
  bool connected_ = false;
  bool deviceNotify_ = false;
  SERVICE_STATUS last_{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
  std::map<int, bool> clients_;
  PeerAdmission admission_{PeerAdmission::Limits{}};
  std::deque<Pending> queue_;
  std::optional<Pending> inFlight_;
  ULONGLONG deadline_ = 0;
};

}  // namespace

namespace {

constexpr const char kUsage[] =
    "zelvo-service-monitor: the monitor of one running service of the machine's service control manager.\n"
    "\n"
    "The machine starts it: StartService runs one monitor for each service whose image is one of the\n"
    "suite's own programs. The monitor starts the service's program, records its status in the\n"
    "machine's service state, passes controls from clients to it and records its end. It is not\n"
    "meant to be run by hand.\n"
    "\n"
    "Usage: zelvo-service-monitor <service name> <ready fd> [argument...]\n"
    "  <service name>  the service's key under HKLM\\SYSTEM\\CurrentControlSet\\Services\n"
    "  <ready fd>      where the monitor writes the result of the start (a Windows error number)\n"
    "  argument...     the arguments given to StartService, passed on to the service\n"
    "  --help, /?      show this text\n"
    "\n"
    "The machine folder is $ZELVO_MACHINE, as for every program of the machine.\n";

bool AsksForHelp(std::string_view arg) { return arg == "--help" || arg == "/?"; }

}  // namespace

int main(int argc, char** argv) {
  // A service may be named "--help"; the manager always passes its ready descriptor as well.
  if (argc == 2 && AsksForHelp(argv[1])) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc < 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  int readyFd = std::atoi(argv[2]);
  fcntl(readyFd, F_SETFD, FD_CLOEXEC);
  // Detach: the starter waits only for this first process, and the monitor outlives it.
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid > 0) _exit(0);
  setsid();
  std::vector<std::string> args(argv + 3, argv + argc);
  Monitor monitor(argv[1], readyFd, std::move(args));
  return monitor.Run();
}
