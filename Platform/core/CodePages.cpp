// ANSI and OEM code pages: host code (the single-byte tables come from glibc's iconv, once).
#include "Platform/core/CodePages.h"

#include <iconv.h>

#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"

namespace win {

namespace {

constexpr UINT kAnsiPage = 1252;
constexpr UINT kOemPage = 850;

// One single-byte page both ways. A character the page lacks has no entry in `toByte` (-1).
struct SingleBytePage {
  std::array<char16_t, 256> toWide{};
  std::vector<std::int16_t> toByte = std::vector<std::int16_t>(0x10000, -1);
};

std::optional<char16_t> IconvByte(iconv_t cd, unsigned char byte) {
  char in = static_cast<char>(byte);
  char out[4] = {};
  char* inPtr = &in;
  char* outPtr = out;
  std::size_t inLeft = 1, outLeft = sizeof out;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<std::size_t>(-1) || outLeft != 2) return std::nullopt;
  return static_cast<char16_t>(static_cast<unsigned char>(out[0]) | (static_cast<unsigned char>(out[1]) << 8));
}

// Built once per page from iconv; null when the host lacks the converter.
const SingleBytePage* BuildPage(const char* iconvName) {
  iconv_t cd = iconv_open("UTF-16LE", iconvName);
  if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
  auto* page = new SingleBytePage;
  for (unsigned b = 0; b < 256; ++b) {
    // iconv leaves Windows-1252's unassigned bytes out; Windows gives them the C1 control of the
    // same number, both ways.
    char16_t c = IconvByte(cd, static_cast<unsigned char>(b)).value_or(static_cast<char16_t>(b));
    page->toWide[b] = c;
    if (page->toByte[c] < 0) page->toByte[c] = static_cast<std::int16_t>(b);
  }
  iconv_close(cd);
  return page;
}

const SingleBytePage* Page(UINT page) {
  static std::once_flag once;
  static const SingleBytePage* ansi = nullptr;
  static const SingleBytePage* oem = nullptr;
  std::call_once(once, [] {
    ansi = BuildPage("CP1252");
    oem = BuildPage("IBM850");
  });
  return page == kAnsiPage ? ansi : page == kOemPage ? oem : nullptr;
}

// The page a caller names; 0 for one the machine does not have.
UINT ResolvePage(UINT codePage) {
  switch (codePage) {
    case CP_ACP:
    case CP_THREAD_ACP:
    case kAnsiPage: return kAnsiPage;
    case CP_OEMCP:
    case kOemPage: return kOemPage;
    case CP_UTF8: return CP_UTF8;
    default: return 0;
  }
}

int Fail(DWORD error) {
  SetLastError(error);
  return 0;
}

// Copies a converted text out, or answers its size when the caller gave no room.
template <typename Char>
int Deliver(const std::basic_string<Char>& text, Char* out, int outCount) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return Fail(ERROR_INVALID_PARAMETER);
  const int needed = static_cast<int>(text.size());
  if (outCount == 0) return needed;
  if (needed > outCount) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(out, text.data(), text.size() * sizeof(Char));
  return needed;
}

bool HasLoneSurrogate(std::u16string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] >= 0xD800 && s[i] <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      ++i;
    } else if (s[i] >= 0xD800 && s[i] <= 0xDFFF) {
      return true;
    }
  }
  return false;
}

}  // namespace

UINT GetACP() { return kAnsiPage; }
UINT GetOEMCP() { return kOemPage; }

int MultiByteToWideChar(UINT codePage, DWORD flags, const char* multiByte, int multiByteCount, char16_t* wide,
                        int wideCount) {
  if (!multiByte || multiByteCount == 0 || multiByteCount < -1 || wideCount < 0 || (wideCount > 0 && !wide))
    return Fail(ERROR_INVALID_PARAMETER);
  const UINT page = ResolvePage(codePage);
  if (page == 0) return Fail(ERROR_INVALID_PARAMETER);
  if (page == CP_UTF8 ? (flags & ~MB_ERR_INVALID_CHARS) != 0 : (flags & ~(MB_PRECOMPOSED | MB_ERR_INVALID_CHARS)) != 0)
    return Fail(ERROR_INVALID_FLAGS);
  const std::size_t length =
      multiByteCount == -1 ? std::strlen(multiByte) + 1 : static_cast<std::size_t>(multiByteCount);
  const std::string_view source(multiByte, length);

  std::u16string text;
  if (page == CP_UTF8) {
    if ((flags & MB_ERR_INVALID_CHARS) && !IsValidUtf8(source)) return Fail(ERROR_NO_UNICODE_TRANSLATION);
    text = Utf8ToUtf16(source);
  } else {
    const SingleBytePage* table = Page(page);
    if (!table) return Fail(ERROR_INVALID_PARAMETER);
    text.reserve(length);
    for (char c : source) text += table->toWide[static_cast<unsigned char>(c)];
  }
  return Deliver(text, wide, wideCount);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, const char16_t* wide, int wideCount, char* multiByte,
                        int multiByteCount, const char* defaultChar, bool* usedDefaultChar) {
  if (!wide || wideCount == 0 || wideCount < -1 || multiByteCount < 0 || (multiByteCount > 0 && !multiByte))
    return Fail(ERROR_INVALID_PARAMETER);
  const UINT page = ResolvePage(codePage);
  if (page == 0) return Fail(ERROR_INVALID_PARAMETER);
  if (page == CP_UTF8) {
    if (defaultChar || usedDefaultChar) return Fail(ERROR_INVALID_PARAMETER);
    if ((flags & ~WC_ERR_INVALID_CHARS) != 0) return Fail(ERROR_INVALID_FLAGS);
  } else if ((flags & ~WC_NO_BEST_FIT_CHARS) != 0) {
    return Fail(ERROR_INVALID_FLAGS);
  }
  std::size_t length = 0;
  if (wideCount == -1) {
    while (wide[length] != 0) ++length;
    ++length;
  } else {
    length = static_cast<std::size_t>(wideCount);
  }
  const std::u16string_view source(wide, length);

  std::string text;
  if (page == CP_UTF8) {
    if ((flags & WC_ERR_INVALID_CHARS) && HasLoneSurrogate(source)) return Fail(ERROR_NO_UNICODE_TRANSLATION);
    text = Utf16ToUtf8(source);
  } else {
    const SingleBytePage* table = Page(page);
    if (!table) return Fail(ERROR_INVALID_PARAMETER);
    const char fallback = defaultChar ? *defaultChar : '?';
    bool used = false;
    text.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
      const char16_t c = source[i];
      // A surrogate pair is one character the page lacks, so one default character.
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && source[i + 1] >= 0xDC00 && source[i + 1] <= 0xDFFF) ++i;
      const std::int16_t b = table->toByte[c];
      if (b < 0) {
        text += fallback;
        used = true;
      } else {
        text += static_cast<char>(b);
      }
    }
    if (usedDefaultChar) *usedDefaultChar = used;
  }
  return Deliver(text, multiByte, multiByteCount);
}

}  // namespace win
