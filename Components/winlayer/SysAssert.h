#pragma once
// The class library's assertion exception: a caller broke a routine's contract. Every package
// raises this one class, so a caller catches broken contracts the same way everywhere.
#include <stdexcept>
#include <string>
#include <string_view>

namespace winlayer {

class EAssertionFailed : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Raises EAssertionFailed with "Assertion fehlges (<unit>, line <line>)" unless `condition`
// holds. The unit and line name the contract's place in the unit's own numbering, which callers
// that report the text keep stable across edits.
inline void Assert(bool condition, std::string_view unit, int line) {
  if (condition) return;
  throw EAssertionFailed("Assertion fehlges (" + std::string(unit) + ", line " + std::to_string(line) + ")");
}

}  // namespace winlayer
