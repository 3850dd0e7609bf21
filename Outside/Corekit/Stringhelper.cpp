#include "Outside/Corekit/Stringhelper.h"

#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/Strings.h"
#include "Platform/modules/ModuleStrings.h"

namespace Stringhelper {

namespace {

bool IsWordChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Each UTF-8 character as one code point; a byte that starts no valid character stands for
// itself, so any text can be matched.
std::u32string Utf8ToCodePoints(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    const std::size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    bool whole = length > 0 && i + length <= s.size();
    for (std::size_t k = 1; whole && k < length; ++k) whole = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (!whole) {
      out.push_back(0x110000 + b);  // outside Unicode: equals only the same stray byte
      ++i;
      continue;
    }
    char32_t c = length == 1 ? b : b & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += length;
  }
  return out;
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

bool MatchWildCard(std::string_view text, std::string_view mask, char anyChar, char anyRun, bool caseSensitive) {
  // Whole characters: '?' takes one character, not one byte of it.
  const std::u32string t = Utf8ToCodePoints(caseSensitive ? std::string(text) : win::UpcaseName(text));
  const std::u32string m = Utf8ToCodePoints(caseSensitive ? std::string(mask) : win::UpcaseName(mask));
  const char32_t one = static_cast<unsigned char>(anyChar), run = static_cast<unsigned char>(anyRun);
  // The last run seen takes one more character each time the rest fails; no earlier run needs to
  // be revisited, so the walk is bounded by the product of the lengths.
  std::size_t ti = 0, mi = 0, runAt = std::u32string::npos, runText = 0;
  while (ti < t.size()) {
    if (mi < m.size() && m[mi] == run) {
      runAt = mi++;
      runText = ti;
    } else if (mi < m.size() && (m[mi] == one || m[mi] == t[ti])) {
      ++mi;
      ++ti;
    } else if (runAt != std::u32string::npos) {
      mi = runAt + 1;
      ti = ++runText;
    } else {
      return false;
    }
  }
  while (mi < m.size() && m[mi] == run) ++mi;
  return mi == m.size();
}

std::string Replace(std::string_view text, std::string_view oldText, std::string_view newText) {
  if (oldText.empty()) return std::string(text);
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(oldText); at != std::string_view::npos; at = text.find(oldText, from)) {
    out.append(text.substr(from, at - from)).append(newText);
    from = at + oldText.size();
  }
  return out.append(text.substr(from));
}

std::string RemoveAccelChar(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '&') {
      out += '&';
      ++i;
    }
  }
  return out;
}

std::string RemoveQuotationMarks(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '"') out += c;
  return out;
}

std::string ParamX(std::string_view text, int index, std::string_view separator) {
  if (index < 1 || separator.empty()) return {};
  std::size_t from = 0;
  for (int field = 1; field < index; ++field) {
    const std::size_t at = text.find(separator, from);
    if (at == std::string_view::npos) return {};
    from = at + separator.size();
  }
  return std::string(text.substr(from, text.find(separator, from) - from));
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

bool ExtractResFileAndIDFromString(std::string_view text, std::string& resFile, unsigned& id) {
  resFile.clear();
  id = 0;
  text = win::Trim(text);
  const auto comma = text.rfind(',');
  if (text.size() < 3 || text[0] != '@' || comma == std::string_view::npos || comma < 2) return false;
  std::string_view digits = text.substr(comma + 1);
  if (!digits.empty() && digits[0] == '-') digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 5) return false;
  unsigned n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > 0xFFFF) return false;
  resFile = Zvregistry::ZVExpandEnvStrings(std::string(text.substr(1, comma - 1)));
  id = n;
  return true;
}

std::string GetResourceString(const std::string& resFile, unsigned id) {
  std::string text;
  if (resFile.empty() || win::modules::LoadString(resFile, id, text) == 0) return {};
  return text;
}

}  // namespace Stringhelper
