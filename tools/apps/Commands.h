#pragma once
// The subcommands of zelvo-apps, one source file each. A subcommand takes the words after its
// name and returns the process's exit code: 0 done, 1 failed (one line on stderr), 2 the command
// line was wrong.
#include <string>
#include <vector>

namespace zelvo::appstool {

using Args = std::vector<std::string>;

constexpr int kFailed = 1;
constexpr int kUsage = 2;

// Prints "zelvo-apps: <what>" on stderr and returns kUsage.
int UsageError(const std::string& what);

int OperaCommand(const Args& args);
int ListCommand(const Args& args);

}  // namespace zelvo::appstool
