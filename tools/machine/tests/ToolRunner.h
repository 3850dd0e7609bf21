#pragma once
// Runs the built zelvo-machine as a child process, as root or as a standard account, and
// collects its standard output, standard error and exit code.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace zelvo::machinetool::test {

struct ToolRun {
  int code = -1;
  std::string out;
  std::string err;
};

// The tool's command line, under setpriv as the standard account 65534 when asked.
inline std::vector<std::string> Command(const std::vector<std::string>& args, bool standardUser) {
  std::vector<std::string> argv;
  if (standardUser) argv = {"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"};
  argv.push_back(ZELVO_MACHINE_TOOL);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// A running tool with its standard output and error on pipes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (posix_spawn(&pid_, a[0], &fa, nullptr, a.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  // Reads output until `text` has appeared on standard output, the child has closed it, or
  // `limit` has passed.
  bool ReadUntil(const std::string& text, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (out.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Pump(static_cast<int>(left.count()))) return false;
    }
    return true;
  }

  ToolRun Finish() {
    while (Pump(-1)) {
    }
    ToolRun r;
    r.code = Wait();
    r.out = out;
    r.err = err;
    return r;
  }

  void Signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }

  std::string out, err;

 private:
  // One round of reading; false once both pipes are at their end.
  bool Pump(int timeoutMs) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (out_ < 0 && err_ < 0) return false;
    if (poll(fds, 2, timeoutMs) <= 0) return true;
    auto drain = [](int& fd, short revents, std::string& into) {
      if (fd < 0 || !(revents & (POLLIN | POLLHUP))) return;
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        into.append(buf, static_cast<std::size_t>(n));
      } else {
        close(fd);
        fd = -1;
      }
    };
    drain(out_, fds[0].revents, out);
    drain(err_, fds[1].revents, err);
    return out_ >= 0 || err_ >= 0;
  }

  int Wait() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
};

inline ToolRun Tool(const std::vector<std::string>& args, bool standardUser = false) {
  return Child(Command(args, standardUser)).Finish();
}

inline std::string Describe(const std::vector<std::string>& args, const ToolRun& r) {
  std::string s = "zelvo-machine";
  for (const auto& a : args) s += " '" + a + "'";
  return s + "\nexit " + std::to_string(r.code) + "\nstdout:\n" + r.out + "stderr:\n" + r.err;
}

// A failure is one line on standard error in the tool's own form.
inline void ExpectOneErrorLine(const ToolRun& r, const std::string& what) {
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.err.rfind("zelvo-machine: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(what), std::string::npos) << r.err;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

}  // namespace zelvo::machinetool::test
