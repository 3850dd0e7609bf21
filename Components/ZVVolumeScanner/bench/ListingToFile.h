#pragma once
// What the scanner benchmarks share for their end-to-end rows: a listing program run as a user
// runs it, every line going to a file, timed from its start to its exit.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/storage/tests/ImageTools.h"
#include "tools/testsupport/BenchTiming.h"

namespace zelvo::bench {

// The zvvolscan the rows time: $ZELVO_VOLSCAN_TOOL when set (another build of it, to time an
// earlier version the same way), else the one built beside the benchmark.
inline std::string VolscanTool() {
  const char* other = std::getenv("ZELVO_VOLSCAN_TOOL");
  return other && *other ? other : ZELVO_VOLSCAN_TOOL;
}

// An earlier build of zvvolscan to time beside this one in the same run ($ZELVO_VOLSCAN_TOOL_BEFORE,
// a change's figures before and after); empty when none is named.
inline std::string VolscanToolBefore() {
  const char* other = std::getenv("ZELVO_VOLSCAN_TOOL_BEFORE");
  return other && *other ? other : "";
}

// Whether `program` is found on PATH (a peer tool may not be installed).
inline bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string const dirs = path ? path : "";
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t const end = std::min(dirs.find(':', at), dirs.size());
    if (end > at && ::access((dirs.substr(at, end - at) + "/" + program).c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// Runs `args` with its listing into `out`; its exit code, and the wall time in `seconds`.
inline int RunToFile(const std::vector<std::string>& args, const std::filesystem::path& out, double& seconds) {
  auto const t = Clock::now();
  int const code = zelvo::test::RunToFile(args, out);
  seconds = Seconds(t);
  return code;
}

// The lines of a file that hold a tab: zvvolscan's listing lines.
inline std::uint64_t TabbedLines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::uint64_t lines = 0;
  for (std::string line; std::getline(in, line);) lines += line.find('\t') != std::string::npos;
  return lines;
}

}  // namespace zelvo::bench
