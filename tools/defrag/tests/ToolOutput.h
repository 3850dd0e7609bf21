#pragma once
// What zelvo-defrag prints, as its tests read it: the state lines in order, and the lines a
// volume shows on its way from closed to optimized.
#include <sstream>
#include <string>
#include <vector>

namespace zelvo::test {

inline std::vector<std::string> StateLines(const std::string& out) {
  std::vector<std::string> states;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("state ", 0) == 0) states.push_back(line);
  return states;
}

inline const std::vector<std::string> kStatesToOptimized = {
    "state 0: closed",   "state 1: opening",    "state 2: opened",    "state 3: analysing",
    "state 4: analysed", "state 5: optimizing", "state 6: optimized"};

}  // namespace zelvo::test
