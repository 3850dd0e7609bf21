// Shared logic: Windows command-line quoting, both ways.
#include "Platform/process/CommandLine.h"

#include "Platform/process/Process.h"

namespace win {

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

std::vector<std::string> CommandLineToArgv(std::string_view cmd) {
  std::vector<std::string> argv;
  if (cmd.empty()) {
    std::string self;
    GetModuleFileName(nullptr, self);
    argv.push_back(self);
    return argv;
  }
  std::size_t i = 0;
  std::string program;
  if (cmd[0] == '"') {
    std::size_t close = cmd.find('"', 1);
    program = std::string(cmd.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    i = close == std::string_view::npos ? cmd.size() : close + 1;
  } else {
    while (i < cmd.size() && !IsBlank(cmd[i])) program += cmd[i++];
  }
  argv.push_back(program);

  for (;;) {
    while (i < cmd.size() && IsBlank(cmd[i])) ++i;
    if (i >= cmd.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < cmd.size()) {
      char c = cmd[i];
      if (IsBlank(c) && !quoted) break;
      if (c == '\\') {
        std::size_t n = 0;
        while (i < cmd.size() && cmd[i] == '\\') ++n, ++i;
        if (i < cmd.size() && cmd[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < cmd.size() && cmd[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    argv.push_back(arg);
  }
  return argv;
}

std::string QuoteArgument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t n = 0;
    while (i < arg.size() && arg[i] == '\\') ++n, ++i;
    if (i == arg.size()) {
      out.append(2 * n, '\\');  // the closing quote follows: double them
      break;
    }
    if (arg[i] == '"') {
      out.append(2 * n + 1, '\\');
      out += '"';
    } else {
      out.append(n, '\\');
      out += arg[i];
    }
  }
  out += '"';
  return out;
}

std::string BuildCommandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) {
      out += ' ';
      out += QuoteArgument(argv[i]);
    } else if (argv[0].empty() || argv[0].find_first_of(" \t") != std::string::npos) {
      out += '"' + argv[0] + '"';
    } else {
      out += argv[0];
    }
  }
  return out;
}

}  // namespace win
