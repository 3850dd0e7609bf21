// Fuzz target for the problem texts that come from outside: an ignore-list entry as another
// program stored it, and a template expanded with parameters taken from shortcuts and the
// registry. Input: the entry's data; after a NUL, the template; after a second NUL, the
// parameters, one a line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Linkrit/LK_Common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto first = input.find('\0');
  const std::string entryData(input.substr(0, first));
  std::string key;
  Linkrit::TIgnoredProblem entry;
  if (Linkrit::ParseIgnoredEntry("fuzz", entryData, key, entry)) {
    if (entry.EntryPlugin.empty() || key.find("\x1D\x1D\x1D") != std::string::npos) std::abort();
  }
  if (first == std::string_view::npos) return 0;
  const std::string_view rest = input.substr(first + 1);
  const auto second = rest.find('\0');
  const std::string templ(rest.substr(0, second));
  // The verb modifier reads the registry, which this target has none of.
  if (templ.find(":action") != std::string::npos) return 0;
  Linkrit::TSweepError problem;
  if (second != std::string_view::npos) {
    std::string_view params = rest.substr(second + 1);
    while (!params.empty()) {
      const auto end = params.find('\n');
      problem.Params.emplace_back(params.substr(0, end));
      params = end == std::string_view::npos ? std::string_view() : params.substr(end + 1);
    }
  }
  const std::string text = Linkrit::ExpandTemplate(templ, problem.Params);
  if (text.find('\0') != std::string::npos) std::abort();  // NUL never reaches a display text
  // Empty fields are written "-", so without a separator in the values none stands doubled.
  bool separatorInValues = false;
  for (const auto& p : problem.Params) separatorInValues = separatorInValues || p.find('\x1D') != std::string::npos;
  const std::string problemKey = Linkrit::ProblemKey(problem);
  if (!separatorInValues && problemKey.find("\x1D\x1D") != std::string::npos) std::abort();
  return 0;
}
