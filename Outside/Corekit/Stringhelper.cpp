#include "Outside/Corekit/Stringhelper.h"

#include "Platform/core/Strings.h"

namespace Stringhelper {

namespace {

bool IsWordChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

}  // namespace

bool IsIn(const std::vector<std::string>& terms, std::string_view text, int flag) {
  const std::string haystack = win::UpcaseName(text);
  for (const auto& term : terms) {
    if (term.empty()) continue;
    const std::string needle = win::UpcaseName(term);
    for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) {
      if (flag == 0) return true;
      const std::size_t end = at + needle.size();
      bool startOk = at == 0 || !IsWordChar(haystack[at - 1]);
      bool endOk = end == haystack.size() || !IsWordChar(haystack[end]);
      if (startOk && endOk) return true;
    }
  }
  return false;
}

std::string GUIDStringToCompressedGUIDString(std::string_view guid) {
  // {8-4-4-4-12}
  if (guid.size() != 38 || guid.front() != '{' || guid.back() != '}') return {};
  for (std::size_t i = 1; i < 37; ++i) {
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? guid[i] != '-' : !IsHex(guid[i])) return {};
  }
  std::string out;
  out.reserve(32);
  auto reversed = [&](std::size_t from, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) out += guid[from + len - 1 - i];
  };
  auto swappedPairs = [&](std::size_t from, std::size_t len) {
    for (std::size_t i = 0; i < len; i += 2) {
      out += guid[from + i + 1];
      out += guid[from + i];
    }
  };
  reversed(1, 8);
  reversed(10, 4);
  reversed(15, 4);
  swappedPairs(20, 4);
  swappedPairs(25, 12);
  for (char& c : out)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace Stringhelper
