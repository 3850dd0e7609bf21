#pragma once
#include <string>
#include <string_view>

namespace Encodedecode {

// Percent-encoding (RFC 3986): letters, digits and "-._~/" stay, every other byte becomes %XX.
std::string UrlEncode(std::string_view text);

}  // namespace Encodedecode
