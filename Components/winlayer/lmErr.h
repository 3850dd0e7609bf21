#pragma once
// LAN Manager status numbers returned by the NetAPI functions (constants only).
#include "Platform/core/WinTypes.h"

namespace winlayer {

constexpr win::DWORD NERR_Success = 0;
constexpr win::DWORD NERR_BASE = 2100;
constexpr win::DWORD NERR_NetNotStarted = 2102;
constexpr win::DWORD NERR_UnknownServer = 2103;
constexpr win::DWORD NERR_ServerNotStarted = 2114;
constexpr win::DWORD NERR_BufTooSmall = 2123;
constexpr win::DWORD NERR_WkstaInconsistentState = 2137;
constexpr win::DWORD NERR_WkstaNotStarted = 2138;
constexpr win::DWORD NERR_BadUsername = 2202;
constexpr win::DWORD NERR_GroupNotFound = 2220;
constexpr win::DWORD NERR_UserNotFound = 2221;
constexpr win::DWORD NERR_NotPrimary = 2226;
constexpr win::DWORD NERR_UseNotFound = 2250;
constexpr win::DWORD NERR_NetNameNotFound = 2310;
constexpr win::DWORD NERR_DCNotFound = 2453;
constexpr win::DWORD NERR_BadDosRetCode = 2500;
constexpr win::DWORD NERR_BrowserConfiguredToNotRun = 2550;
constexpr win::DWORD NERR_RplNoAdaptersStarted = 2610;
constexpr win::DWORD NERR_DfsVolumeIsOffline = 2672;
constexpr win::DWORD NERR_DfsInternalError = 2690;
constexpr win::DWORD MAX_NERR = 2999;

}  // namespace winlayer
