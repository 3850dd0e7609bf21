// Text conversion and Windows name comparison: shared logic, no host calls.
#include "Platform/core/LittleEndian.h"
#include "Platform/core/Strings.h"

#include <algorithm>
#include <cctype>

namespace win {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point; returns the number of bytes used (at least 1), or 0 at the end.
std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t& out, bool& valid) {
  if (i >= s.size()) return 0;
  auto b0 = static_cast<unsigned char>(s[i]);
  valid = true;
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2; cp = b0 & 0x1F; min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3; cp = b0 & 0x0F; min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4; cp = b0 & 0x07; min = 0x10000;
  } else {
    valid = false; out = kReplacement;
    return 1;
  }
  if (i + len > s.size()) {
    valid = false; out = kReplacement;
    return 1;
  }
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      valid = false; out = kReplacement;
      return 1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    valid = false; out = kReplacement;
    return len;
  }
  out = cp;
  return len;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  } else {
    out += static_cast<char16_t>(cp);
  }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  char32_t cp = 0;
  bool valid = true;
  while (std::size_t n = DecodeUtf8(utf8, i, cp, valid)) {
    AppendUtf16(out, cp);
    i += n;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    AppendUtf8(out, c);
  }
  return out;
}

bool IsValidUtf8(std::string_view utf8) {
  std::size_t i = 0;
  char32_t cp = 0;
  bool valid = true;
  while (std::size_t n = DecodeUtf8(utf8, i, cp, valid)) {
    if (!valid) return false;
    i += n;
  }
  return true;
}

namespace {
// 0x80..0x9F of Windows-1252; 0 marks the five bytes it leaves undefined, which Windows maps to
// the C1 control of the same number, both ways.
constexpr char16_t kAnsiHigh[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
}  // namespace

std::optional<std::string> Utf8ToAnsi(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  char32_t cp = 0;
  bool valid = true;
  while (std::size_t n = DecodeUtf8(utf8, i, cp, valid)) {
    if (!valid) return std::nullopt;
    i += n;
    char byte = '?';
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      byte = static_cast<char>(cp);
    } else {
      for (unsigned k = 0; k < 32; ++k)
        if (kAnsiHigh[k] == cp || (kAnsiHigh[k] == 0 && cp == 0x80 + k)) byte = static_cast<char>(0x80 + k);
    }
    out += byte;
  }
  return out;
}

std::string AnsiToUtf8(std::string_view ansi) {
  std::string out;
  out.reserve(ansi.size());
  for (char c : ansi) {
    const auto b = static_cast<unsigned char>(c);
    char32_t cp = b;
    if (b >= 0x80 && b <= 0x9F && kAnsiHigh[b - 0x80] != 0) cp = kAnsiHigh[b - 0x80];
    AppendUtf8(out, cp);
  }
  return out;
}

std::vector<std::uint8_t> Utf8ToUtf16LEBytes(std::string_view utf8, bool withTerminator) {
  std::u16string u = Utf8ToUtf16(utf8);
  if (withTerminator) u += u'\0';
  std::vector<std::uint8_t> out;
  out.reserve(u.size() * 2);
  for (char16_t c : u) {
    out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return out;
}

std::optional<std::string> Utf16LEBytesToUtf8(const std::uint8_t* data, std::size_t size) {
  if (size % 2 != 0) return std::nullopt;
  std::u16string u;
  u.reserve(size / 2);
  for (std::size_t i = 0; i < size; i += 2) {
    u += static_cast<char16_t>(ReadLe16(data + i));
  }
  return Utf16ToUtf8(u);
}

namespace {

char32_t UpcaseChar(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  // Latin-1 supplement (U+00FF and U+00B5 have upper forms outside the block, Windows keeps them).
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 32;
  // Latin Extended-A: pairs of upper then lower.
  if (c >= 0x100 && c <= 0x17F) {
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 0) ? c - 1 : c;
    if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    return (c % 2 == 1) ? c - 1 : c;
  }
  // Greek and Cyrillic basic letters.
  if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return c - 32;
  if (c >= 0x430 && c <= 0x44F) return c - 32;
  if (c >= 0x450 && c <= 0x45F) return c - 80;
  // Full-width Latin.
  if (c >= 0xFF41 && c <= 0xFF5A) return c - 32;
  return c;
}

}  // namespace

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string UpcaseName(std::string_view name) {
  // Most names are plain ASCII, whose upper case is a byte-wise one; key lookups make many.
  if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(name);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
  }
  std::string out;
  out.reserve(name.size());
  std::size_t i = 0;
  char32_t cp = 0;
  bool valid = true;
  while (std::size_t n = DecodeUtf8(name, i, cp, valid)) {
    if (valid) {
      AppendUtf8(out, UpcaseChar(cp));
    } else {
      out.append(name.substr(i, n));  // keep undecodable bytes as they are
    }
    i += n;
  }
  return out;
}

int CompareNames(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  // ASCII on both sides, the usual case, compares byte by byte: a byte below 0x80 is one whole
  // character, upper-cased as UpcaseChar does it.
  auto upper = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; };
  for (; i < a.size() && i < b.size(); ++i) {
    auto const x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if ((x | y) & 0x80) break;
    if (upper(x) != upper(y)) return upper(x) < upper(y) ? -1 : 1;
  }
  j = i;
  char32_t ca = 0, cb = 0;
  bool va = true, vb = true;
  while (true) {
    std::size_t na = DecodeUtf8(a, i, ca, va);
    std::size_t nb = DecodeUtf8(b, j, cb, vb);
    if (na == 0 || nb == 0) return (na == 0 && nb == 0) ? 0 : (na == 0 ? -1 : 1);
    char32_t ua = va ? UpcaseChar(ca) : static_cast<unsigned char>(a[i]);
    char32_t ub = vb ? UpcaseChar(cb) : static_cast<unsigned char>(b[j]);
    if (ua != ub) return ua < ub ? -1 : 1;
    i += na;
    j += nb;
  }
}

bool NamesEqual(std::string_view a, std::string_view b) { return CompareNames(a, b) == 0; }

std::string_view Trim(std::string_view text, std::string_view set) {
  const std::size_t first = text.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(set) - first + 1);
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

std::vector<std::string> SplitString(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = text.find(separator, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string EscapeTsvField(std::string_view field) {
  std::string out;
  for (char c : field) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<std::string> UnescapeTsvField(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      out += field[i];
      continue;
    }
    if (++i >= field.size()) return std::nullopt;
    switch (field[i]) {
      case '\\': out += '\\'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      default: return std::nullopt;
    }
  }
  return out;
}

}  // namespace win
