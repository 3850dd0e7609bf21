#pragma once
// The Windows Installer (msi.dll) as far as the system calls it: product information and state
// from the Installer's registry keys, product and record handles in memory, and the UI settings.
// Configuring or patching a product is not performed: the call is added to the machine's record
// of outside calls (Platform/registry/OutsideCalls.h) and answers ERROR_SUCCESS.
//
// The process's external UI (MsiSetExternalUIRecord, MsiSetExternalUI) hears what the
// Installer's actions report: a configure or patch call reports INSTALLMESSAGE_INSTALLSTART
// (1: product name, 2: product code) before it is recorded and INSTALLMESSAGE_INSTALLEND
// (3: its result as well) after; MsiProcessMessage passes the caller's record on. A message goes
// to the record handler first when its filter has the message's INSTALLLOGMODE bit, and on to
// the text handler (the formatted record) only when the record handler answered 0; the answer is
// the last handler's, 0 when none took it. Handlers are called on the calling thread, with
// nothing of the Installer's held, so they may call the record functions.
//
// These are msi.dll's exports in the module table; the ANSI and wide forms are one entry taking
// UTF-8 text. Buffer lengths count bytes of that text, without the terminating zero on output:
// a buffer that is too small (or none) gives ERROR_MORE_DATA with the length needed; the text
// is cut and terminated when there is room for anything at all.
//
// Where a product's information lives:
//   HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Installer\UserData\<SID>\Products\<packed>\InstallProperties
//     (installed, per machine under S-1-5-18 or per user under the user's SID; native view)
//   HKEY_CLASSES_ROOT\Installer\Products\<packed>   (advertised: ProductName, ProductIcon, ...)
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/core/WinTypes.h"

namespace win {

using MSIHANDLE = std::uint32_t;

constexpr UINT ERROR_UNKNOWN_PRODUCT = 1605;
constexpr UINT ERROR_UNKNOWN_PROPERTY = 1608;
constexpr UINT ERROR_BAD_CONFIGURATION = 1610;
constexpr UINT ERROR_INSTALL_FAILURE = 1603;

enum INSTALLSTATE : int {
  INSTALLSTATE_BADCONFIG = -6,
  INSTALLSTATE_INVALIDARG = -2,
  INSTALLSTATE_UNKNOWN = -1,
  INSTALLSTATE_ADVERTISED = 1,
  INSTALLSTATE_ABSENT = 2,
  INSTALLSTATE_LOCAL = 3,
  INSTALLSTATE_SOURCE = 4,
  INSTALLSTATE_DEFAULT = 5,
};

enum INSTALLUILEVEL : int {
  INSTALLUILEVEL_NOCHANGE = 0,
  INSTALLUILEVEL_DEFAULT = 1,
  INSTALLUILEVEL_NONE = 2,
  INSTALLUILEVEL_BASIC = 3,
  INSTALLUILEVEL_REDUCED = 4,
  INSTALLUILEVEL_FULL = 5,
};

constexpr int INSTALLLEVEL_DEFAULT = 0;
constexpr int INSTALLLEVEL_MINIMUM = 1;
constexpr int INSTALLLEVEL_MAXIMUM = 0xFFFF;
constexpr int MSI_NULL_INTEGER = static_cast<int>(0x80000000u);

// Message kinds (the high byte of a message type) and the filter bit of each.
constexpr UINT INSTALLMESSAGE_ERROR = 0x01000000;
constexpr UINT INSTALLMESSAGE_INFO = 0x04000000;
constexpr UINT INSTALLMESSAGE_ACTIONSTART = 0x08000000;
constexpr UINT INSTALLMESSAGE_INSTALLSTART = 0x1A000000;
constexpr UINT INSTALLMESSAGE_INSTALLEND = 0x1B000000;
// A kind beyond the filter's 32 bits has no bit: no filter takes it.
constexpr DWORD InstallLogMode(UINT message) { return (message >> 24) < 32 ? DWORD{1} << (message >> 24) : 0; }
constexpr DWORD INSTALLLOGMODE_ERROR = InstallLogMode(INSTALLMESSAGE_ERROR);
constexpr DWORD INSTALLLOGMODE_INFO = InstallLogMode(INSTALLMESSAGE_INFO);
constexpr DWORD INSTALLLOGMODE_ACTIONSTART = InstallLogMode(INSTALLMESSAGE_ACTIONSTART);
constexpr DWORD INSTALLLOGMODE_INSTALLSTART = InstallLogMode(INSTALLMESSAGE_INSTALLSTART);
constexpr DWORD INSTALLLOGMODE_INSTALLEND = InstallLogMode(INSTALLMESSAGE_INSTALLEND);

using INSTALLUI_HANDLER = int (*)(void* context, UINT messageType, const char* message);
using INSTALLUI_HANDLER_RECORD = int (*)(void* context, UINT messageType, MSIHANDLE record);

// The Installer's packed form of a braced product code ("{12345678-ABCD-...}" ->
// "87654321DCBA..."), or nullopt for text that is not a braced GUID.
std::optional<std::string> MsiPackedGuid(std::string_view bracedGuid);

UINT MsiGetProductInfo(const char* product, const char* property, char* value, DWORD* valueSize);
INSTALLSTATE MsiQueryProductState(const char* product);
UINT MsiOpenProduct(const char* product, MSIHANDLE* handle);
UINT MsiCloseHandle(MSIHANDLE handle);
UINT MsiConfigureProduct(const char* product, int installLevel, INSTALLSTATE installState);
UINT MsiApplyMultiplePatches(const char* patchPackages, const char* productCode, const char* propertiesList);

INSTALLUILEVEL MsiSetInternalUI(INSTALLUILEVEL level, void** window);
// Each keeps one handler for the process with its filter and context (a null handler turns it
// off) and gives back the one it replaces.
INSTALLUI_HANDLER MsiSetExternalUI(INSTALLUI_HANDLER handler, DWORD messageFilter, void* context);
UINT MsiSetExternalUIRecord(INSTALLUI_HANDLER_RECORD handler, DWORD messageFilter, void* context,
                            INSTALLUI_HANDLER_RECORD* previous);
// The record to the external UI as the message type given: the handlers' answer, 0 when none
// took it; -1 for a handle that is no open product or a record that is none.
int MsiProcessMessage(MSIHANDLE install, int messageType, MSIHANDLE record);

// Records: fields 0 (the format text) to `count`, each null, an integer or a text.
MSIHANDLE MsiCreateRecord(UINT count);
UINT MsiRecordGetFieldCount(MSIHANDLE record);
UINT MsiRecordSetInteger(MSIHANDLE record, UINT field, int value);
UINT MsiRecordSetString(MSIHANDLE record, UINT field, const char* value);
int MsiRecordGetInteger(MSIHANDLE record, UINT field);  // MSI_NULL_INTEGER when not an integer
UINT MsiRecordGetString(MSIHANDLE record, UINT field, char* value, DWORD* valueSize);
bool MsiRecordIsNull(MSIHANDLE record, UINT field);
UINT MsiRecordDataSize(MSIHANDLE record, UINT field);
UINT MsiRecordClearData(MSIHANDLE record);
// Field 0 with "[n]" replaced by field n; without field 0, "1: v1 2: v2 ...".
UINT MsiFormatRecord(MSIHANDLE install, MSIHANDLE record, char* result, DWORD* resultSize);

}  // namespace win
