#pragma once
// The string form the LAN Manager functions expect on each platform: UTF-16 on the NT
// platform, 8-bit text otherwise.
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/WinTypes.h"

namespace winlayer {

// Writes at most `maxChars` characters (plus a terminating zero) into `buffer` and returns
// its data.
win::BYTE* StringToSomeChar(std::string_view text, std::vector<win::BYTE>& buffer, std::size_t maxChars);
// Reads a zero-terminated NetAPI string; empty for a null pointer.
std::string SomeCharToString(const win::BYTE* text);

}  // namespace winlayer
