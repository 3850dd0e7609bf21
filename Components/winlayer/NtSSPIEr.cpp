#include "Components/winlayer/NtSSPIEr.h"

namespace winlayer {

const char* const sSEC_E_INSUFFICIENT_MEMORY = "Not enough memory is available to complete this request";
const char* const sSEC_E_INVALID_HANDLE = "The handle specified is invalid";
const char* const sSEC_E_UNSUPPORTED_FUNCTION = "The function requested is not supported";
const char* const sSEC_E_TARGET_UNKNOWN = "The specified target is unknown or unreachable";
const char* const sSEC_E_INTERNAL_ERROR = "The Local Security Authority cannot be contacted";
const char* const sSEC_E_SECPKG_NOT_FOUND = "The requested security package does not exist";
const char* const sSEC_E_NOT_OWNER = "The caller is not the owner of the desired credentials";
const char* const sSEC_E_CANNOT_INSTALL = "The security package failed to initialize, and cannot be installed";
const char* const sSEC_E_INVALID_TOKEN = "The token supplied to the function is invalid";
const char* const sSEC_E_CANNOT_PACK =
    "The security package is not able to marshall the logon buffer so the logon attempt has failed";
const char* const sSEC_E_QOP_NOT_SUPPORTED =
    "The per-message Quality of Protection is not supported by the security package ";
const char* const sSEC_E_NO_IMPERSONATION = "The security context does not allow impersonation of the client";
const char* const sSEC_E_LOGON_DENIED = "The logon attempt failed";
const char* const sSEC_E_UNKNOWN_CREDENTIALS = "The credentials supplied to the package were not recognized";
const char* const sSEC_E_NO_CREDENTIALS = "No credentials are available in the security package";
const char* const sSEC_E_MESSAGE_ALTERED = "The message supplied for verification has been altered";
const char* const sSEC_E_OUT_OF_SEQUENCE = "The message supplied for verification is out of sequence";
const char* const sSEC_E_NO_AUTHENTICATING_AUTHORITY = "No authority could be contacted for authentication";
const char* const sSEC_I_CONTINUE_NEEDED =
    "The function completed successfully, but must be called again to complete the context ";
const char* const sSEC_I_COMPLETE_NEEDED = "The function completed successfully, but CompleteToken must be called";
const char* const sSEC_I_COMPLETE_AND_CONTINUE =
    "The function completed successfully, but both CompleteToken and this function must be called to complete the "
    "context";
const char* const sSEC_I_LOCAL_LOGON =
    "The logon was completed, but no network authority was available. The logon was made using locally known "
    "information";
const char* const sSEC_E_BAD_PKGID = "The requested security package does not exist";
const char* const sSEC_E_CONTEXT_EXPIRED = "The context has expired and can no longer be used";
const char* const sSEC_E_INCOMPLETE_MESSAGE = "The supplied message is incomplete. The signature was not verified";

const char* SSPIStatusText(win::DWORD key) {
  static const char* const* const table[] = {
      &sSEC_E_INSUFFICIENT_MEMORY, &sSEC_E_INVALID_HANDLE,   &sSEC_E_UNSUPPORTED_FUNCTION,
      &sSEC_E_TARGET_UNKNOWN,      &sSEC_E_INTERNAL_ERROR,   &sSEC_E_SECPKG_NOT_FOUND,
      &sSEC_E_NOT_OWNER,           &sSEC_E_CANNOT_INSTALL,   &sSEC_E_INVALID_TOKEN,
      &sSEC_E_CANNOT_PACK,         &sSEC_E_QOP_NOT_SUPPORTED, &sSEC_E_NO_IMPERSONATION,
      &sSEC_E_LOGON_DENIED,        &sSEC_E_UNKNOWN_CREDENTIALS, &sSEC_E_NO_CREDENTIALS,
      &sSEC_E_MESSAGE_ALTERED,     &sSEC_E_OUT_OF_SEQUENCE,  &sSEC_E_NO_AUTHENTICATING_AUTHORITY,
      &sSEC_I_CONTINUE_NEEDED,     &sSEC_I_COMPLETE_NEEDED,  &sSEC_I_COMPLETE_AND_CONTINUE,
      &sSEC_I_LOCAL_LOGON,         &sSEC_E_BAD_PKGID,        &sSEC_E_CONTEXT_EXPIRED,
      &sSEC_E_INCOMPLETE_MESSAGE,
  };
  if (key < 0x00090300u || key > 0x00090318u) return nullptr;
  return *table[key - 0x00090300u];
}

}  // namespace winlayer
