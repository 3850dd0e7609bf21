#pragma once
// ANSI and OEM code pages: the machine is a Western European Windows, so its ANSI page (CP_ACP)
// is Windows-1252 and its OEM page (CP_OEMCP) is 850. The calls keep Windows' shape (counts in
// bytes and UTF-16 units, -1 for a terminated source whose terminator is counted, a zero output
// size asking only for the size) and its errors: ERROR_INVALID_PARAMETER for a bad argument or an
// unknown page, ERROR_INVALID_FLAGS, ERROR_INSUFFICIENT_BUFFER (nothing useful written then),
// ERROR_NO_UNICODE_TRANSLATION for a refused invalid sequence.
#include "Platform/core/WinTypes.h"

namespace win {

constexpr UINT CP_ACP = 0;
constexpr UINT CP_OEMCP = 1;
constexpr UINT CP_THREAD_ACP = 3;
constexpr UINT CP_UTF8 = 65001;

constexpr DWORD MB_PRECOMPOSED = 0x00000001;
constexpr DWORD MB_COMPOSITE = 0x00000002;
constexpr DWORD MB_USEGLYPHCHARS = 0x00000004;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;

constexpr DWORD WC_COMPOSITECHECK = 0x00000200;
constexpr DWORD WC_DISCARDNS = 0x00000010;
constexpr DWORD WC_SEPCHARS = 0x00000020;
constexpr DWORD WC_DEFAULTCHAR = 0x00000040;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;
constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x00000400;

UINT GetACP();    // 1252
UINT GetOEMCP();  // 850

// Pages: CP_ACP, CP_OEMCP, CP_THREAD_ACP, 1252, 850 and CP_UTF8.
// Single-byte pages take MB_PRECOMPOSED and MB_ERR_INVALID_CHARS (every byte of both pages has a
// character: Windows-1252's five unassigned bytes are the C1 controls of the same number);
// MB_COMPOSITE and MB_USEGLYPHCHARS are not kept and give ERROR_INVALID_FLAGS. UTF-8 takes only
// MB_ERR_INVALID_CHARS; without it each invalid sequence becomes U+FFFD.
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* multiByte, int multiByteCount, char16_t* wide,
                        int wideCount);

// Single-byte pages take WC_NO_BEST_FIT_CHARS. The machine keeps no best-fit table, so a
// character the page lacks (and a lone surrogate) always becomes the default character: the
// first byte of `defaultChar`, or '?', and `usedDefaultChar` (when given) says whether that
// happened. The composite check (WC_COMPOSITECHECK and its companions) is not kept and gives
// ERROR_INVALID_FLAGS. UTF-8 takes only WC_ERR_INVALID_CHARS (a lone surrogate is refused;
// without it, it becomes U+FFFD) and refuses `defaultChar` and `usedDefaultChar` with
// ERROR_INVALID_PARAMETER.
int WideCharToMultiByte(UINT codePage, DWORD flags, const char16_t* wide, int wideCount, char* multiByte,
                        int multiByteCount, const char* defaultChar, bool* usedDefaultChar);

}  // namespace win
