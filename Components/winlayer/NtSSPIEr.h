#pragma once
// SSPI status numbers, the library's texts for them, and the success test.
#include <string>

#include "Platform/core/WinTypes.h"

namespace winlayer {

constexpr win::DWORD SEC_E_OK = 0;
constexpr win::DWORD SEC_E_INSUFFICIENT_MEMORY = 0x80090300;
constexpr win::DWORD SEC_E_INVALID_HANDLE = 0x80090301;
constexpr win::DWORD SEC_E_UNSUPPORTED_FUNCTION = 0x80090302;
constexpr win::DWORD SEC_E_TARGET_UNKNOWN = 0x80090303;
constexpr win::DWORD SEC_E_INTERNAL_ERROR = 0x80090304;
constexpr win::DWORD SEC_E_SECPKG_NOT_FOUND = 0x80090305;
constexpr win::DWORD SEC_E_NOT_OWNER = 0x80090306;
constexpr win::DWORD SEC_E_CANNOT_INSTALL = 0x80090307;
constexpr win::DWORD SEC_E_INVALID_TOKEN = 0x80090308;
constexpr win::DWORD SEC_E_CANNOT_PACK = 0x80090309;
constexpr win::DWORD SEC_E_QOP_NOT_SUPPORTED = 0x8009030A;
constexpr win::DWORD SEC_E_NO_IMPERSONATION = 0x8009030B;
constexpr win::DWORD SEC_E_LOGON_DENIED = 0x8009030C;
constexpr win::DWORD SEC_E_UNKNOWN_CREDENTIALS = 0x8009030D;
constexpr win::DWORD SEC_E_NO_CREDENTIALS = 0x8009030E;
constexpr win::DWORD SEC_E_MESSAGE_ALTERED = 0x8009030F;
constexpr win::DWORD SEC_E_OUT_OF_SEQUENCE = 0x80090310;
constexpr win::DWORD SEC_E_NO_AUTHENTICATING_AUTHORITY = 0x80090311;
constexpr win::DWORD SEC_I_CONTINUE_NEEDED = 0x00090312;
constexpr win::DWORD SEC_I_COMPLETE_NEEDED = 0x00090313;
constexpr win::DWORD SEC_I_COMPLETE_AND_CONTINUE = 0x00090314;
constexpr win::DWORD SEC_I_LOCAL_LOGON = 0x00090315;
constexpr win::DWORD SEC_E_BAD_PKGID = 0x80090316;
constexpr win::DWORD SEC_E_CONTEXT_EXPIRED = 0x80090317;
constexpr win::DWORD SEC_E_INCOMPLETE_MESSAGE = 0x80090318;

// Information codes (0x0009xxxx) count as success, error codes (0x8009xxxx) do not.
constexpr bool SEC_SUCCESS(win::DWORD status) { return status < 0x40000000u; }

// The string-table entries, so they can be translated in one place.
extern const char* const sSEC_E_INSUFFICIENT_MEMORY;
extern const char* const sSEC_E_INVALID_HANDLE;
extern const char* const sSEC_E_UNSUPPORTED_FUNCTION;
extern const char* const sSEC_E_TARGET_UNKNOWN;
extern const char* const sSEC_E_INTERNAL_ERROR;
extern const char* const sSEC_E_SECPKG_NOT_FOUND;
extern const char* const sSEC_E_NOT_OWNER;
extern const char* const sSEC_E_CANNOT_INSTALL;
extern const char* const sSEC_E_INVALID_TOKEN;
extern const char* const sSEC_E_CANNOT_PACK;
extern const char* const sSEC_E_QOP_NOT_SUPPORTED;
extern const char* const sSEC_E_NO_IMPERSONATION;
extern const char* const sSEC_E_LOGON_DENIED;
extern const char* const sSEC_E_UNKNOWN_CREDENTIALS;
extern const char* const sSEC_E_NO_CREDENTIALS;
extern const char* const sSEC_E_MESSAGE_ALTERED;
extern const char* const sSEC_E_OUT_OF_SEQUENCE;
extern const char* const sSEC_E_NO_AUTHENTICATING_AUTHORITY;
extern const char* const sSEC_I_CONTINUE_NEEDED;
extern const char* const sSEC_I_COMPLETE_NEEDED;
extern const char* const sSEC_I_COMPLETE_AND_CONTINUE;
extern const char* const sSEC_I_LOCAL_LOGON;
extern const char* const sSEC_E_BAD_PKGID;
extern const char* const sSEC_E_CONTEXT_EXPIRED;
extern const char* const sSEC_E_INCOMPLETE_MESSAGE;

// The text for a masked key 0x00090300..0x00090318, or null outside the table.
const char* SSPIStatusText(win::DWORD key);

}  // namespace winlayer
