// Host: the monitor thread that learns of process ends through pidfds and epoll.
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "Platform/kernel/KernelInternal.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace win::kernel {

namespace {

struct Watch {
  std::uint32_t pid;
  std::uint64_t start;
  const void* key;
  std::function<void()> onExit;
};

class Monitor {
 public:
  void Add(std::uint32_t pid, std::uint64_t start, const void* key, std::function<void()> onExit) {
    std::unique_lock lock(mutex_);
    auto id = std::make_tuple(pid, start, key);
    if (pending_.count(id)) return;
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    // The pidfd may name a newer process that took the pid over: check it is still the same one.
    if (fd < 0 || !ProcessAlive(pid, start)) {
      if (fd >= 0) close(fd);
      lock.unlock();
      onExit();
      return;
    }
    if (epoll_ < 0) {
      epoll_ = epoll_create1(EPOLL_CLOEXEC);
      std::thread([this] { Run(); }).detach();
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    pending_.insert(id);
    watches_[fd] = Watch{pid, start, key, std::move(onExit)};
  }

 private:
  void Run() {
    int ep;
    {
      std::lock_guard lock(mutex_);
      ep = epoll_;
    }
    epoll_event events[16];
    for (;;) {
      int n = epoll_wait(ep, events, 16, -1);
      for (int i = 0; i < n; ++i) {
        std::function<void()> onExit;
        {
          std::lock_guard lock(mutex_);
          auto it = watches_.find(events[i].data.fd);
          if (it == watches_.end()) continue;
          onExit = std::move(it->second.onExit);
          pending_.erase(std::make_tuple(it->second.pid, it->second.start, it->second.key));
          epoll_ctl(ep, EPOLL_CTL_DEL, it->first, nullptr);
          close(it->first);
          watches_.erase(it);
        }
        if (onExit) onExit();
      }
    }
  }

  std::mutex mutex_;
  int epoll_ = -1;
  std::map<int, Watch> watches_;
  std::set<std::tuple<std::uint32_t, std::uint64_t, const void*>> pending_;
};

Monitor& TheMonitor() {
  static Monitor* monitor = new Monitor();  // its thread runs to the end of the process
  return *monitor;
}

}  // namespace

void WatchProcessExit(std::uint32_t pid, std::uint64_t start, const void* key,
                      std::function<void()> onExit) {
  TheMonitor().Add(pid, start, key, std::move(onExit));
}

}  // namespace win::kernel
