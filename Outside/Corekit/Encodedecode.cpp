#include "Outside/Corekit/Encodedecode.h"

namespace Encodedecode {

namespace {

constexpr const char* kHexDigits = "0123456789ABCDEF";

void AppendEscaped(std::string& out, char prefix, unsigned char c) {
  out += prefix;
  out += kHexDigits[c >> 4];
  out += kHexDigits[c & 15];
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The byte of "<prefix>XX" at `at`, or -1 when two hex digits do not follow.
int EscapedByte(std::string_view text, std::size_t at) {
  if (at + 2 >= text.size()) return -1;
  const int high = HexValue(text[at + 1]), low = HexValue(text[at + 2]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

}  // namespace

std::string UrlEncode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) out += static_cast<char>(c);
    else AppendEscaped(out, '%', c);
  }
  return out;
}

std::string UrlDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int byte = text[i] == '%' ? EscapedByte(text, i) : -1;
    if (byte < 0) {
      out += text[i];
    } else {
      out += static_cast<char>(byte);
      i += 2;
    }
  }
  return out;
}

std::string EncodeQuotedPrintable(std::string_view text, bool encodeBlanks) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool blank = c == ' ' || c == '\t';
    const bool literal = (c >= '!' && c <= '~' && c != '=') || (blank && !encodeBlanks && i + 1 < text.size());
    if (literal) out += static_cast<char>(c);
    else AppendEscaped(out, '=', c);
  }
  return out;
}

std::string DecodeQuotedPrintable(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      out += text[i];
      continue;
    }
    // A soft line break: "=" ending a line (CRLF or LF) joins it to the next.
    if (text.substr(i + 1, 2) == "\r\n") {
      i += 2;
      continue;
    }
    if (text.substr(i + 1, 1) == "\n") {
      i += 1;
      continue;
    }
    const int byte = EscapedByte(text, i);
    if (byte < 0) {
      out += '=';
    } else {
      out += static_cast<char>(byte);
      i += 2;
    }
  }
  return out;
}

}  // namespace Encodedecode
