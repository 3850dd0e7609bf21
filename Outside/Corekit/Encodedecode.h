#pragma once
#include <string>
#include <string_view>

namespace Encodedecode {

// Percent-encoding (RFC 3986): letters, digits and "-._~/" stay, every other byte becomes %XX.
std::string UrlEncode(std::string_view text);
// Percent-decoding: "%XX" (either case) gives its byte; a "%" not followed by two hex digits, and
// every other character ("+" too), stays as it stands.
std::string UrlDecode(std::string_view text);

// Quoted-printable (RFC 2045) over the UTF-8 bytes of `text`, the one rule the ignore list's
// writer and reader share: every byte outside "!" to "~", and "=" itself, becomes "=XX" (upper-case
// hex). With `encodeBlanks` spaces and tabs are encoded too; without, they stay except as the
// last character. Line ends are bytes like any other (=0D=0A) and no soft line breaks are added,
// so a text stays one line, fit for a registry value.
std::string EncodeQuotedPrintable(std::string_view text, bool encodeBlanks);
// The reverse for any quoted-printable text: "=XX" (either case) gives its byte, a soft line break
// ("=" ending a line, CRLF or LF) is dropped, and an "=" followed by anything else stays.
std::string DecodeQuotedPrintable(std::string_view text);

}  // namespace Encodedecode
