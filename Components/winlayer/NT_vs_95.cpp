#include "Components/winlayer/NT_vs_95.h"

#include "Components/winlayer/DetectWinOS.h"
#include "Platform/core/LittleEndian.h"
#include "Platform/core/Strings.h"

namespace winlayer {

win::BYTE* StringToSomeChar(std::string_view text, std::vector<win::BYTE>& buffer, std::size_t maxChars) {
  buffer.clear();
  if (IsWindowsNt()) {
    std::u16string wide = win::Utf8ToUtf16(text);
    if (wide.size() > maxChars) wide.resize(maxChars);
    for (char16_t c : wide) {
      buffer.push_back(static_cast<win::BYTE>(c & 0xFF));
      buffer.push_back(static_cast<win::BYTE>(c >> 8));
    }
    buffer.push_back(0);
    buffer.push_back(0);
  } else {
    std::string narrow(text.substr(0, maxChars));
    buffer.assign(narrow.begin(), narrow.end());
    buffer.push_back(0);
  }
  return buffer.data();
}

std::string SomeCharToString(const win::BYTE* text) {
  if (!text) return {};
  if (IsWindowsNt()) {
    std::u16string wide;
    for (const win::BYTE* p = text; p[0] || p[1]; p += 2) wide.push_back(static_cast<char16_t>(win::ReadLe16(p)));
    return win::Utf16ToUtf8(wide);
  }
  return std::string(reinterpret_cast<const char*>(text));
}

}  // namespace winlayer
