#pragma once
// Late-bound access to the Windows Installer library msi.dll through the machine's module table.
//
// The product-information and configure entry points are bound once, on first use, and kept for
// the life of the process; every other wrapper loads msi.dll for its call, binds its entry point
// by name, calls it and releases the library. A missing library or entry point gives each
// wrapper's "nothing" value (listed with it) and never raises. The machine's functions take
// UTF-8 text, so the A and W forms reach the same entry with the same text.
#include <cstdint>
#include <string>
#include <vector>

#include "Platform/core/WinTypes.h"

namespace Msi {

using MSIHANDLE = std::uint32_t;
using INSTALLSTATE = int;

constexpr win::UINT ERROR_MORE_DATA = 234;
constexpr INSTALLSTATE INSTALLSTATE_UNKNOWN = -1;
constexpr std::int32_t E_FAIL = static_cast<std::int32_t>(0x80004005u);

// 255 when the product code is empty or the call cannot be made.
INSTALLSTATE MsiQueryProductState(const std::string& productCode);
// True when the entry point answered 0.
bool MsiCloseHandle(MSIHANDLE handle);
// The product handle, 0 when none.
MSIHANDLE MsiOpenProductA(const std::string& product);
MSIHANDLE MsiOpenProductW(const std::string& product);
MSIHANDLE MsiOpenProduct(const std::string& product);
// 13 when an argument is empty or the call cannot be made.
win::UINT MsiApplyMultiplePatchesA(const std::string& packages, const std::string& product,
                                   const std::string& properties);
win::UINT MsiApplyMultiplePatchesW(const std::string& packages, const std::string& product,
                                   const std::string& properties);
// 0 when the call cannot be made.
int MsiSetInternalUI(int level, void** window);
// The process's external UI handlers, in msi.dll's shapes.
using INSTALLUI_HANDLER = int (*)(void* context, win::UINT messageType, const char* message);
using INSTALLUI_HANDLER_RECORD = int (*)(void* context, win::UINT messageType, MSIHANDLE record);
// Through the ANSI entry; the handler it replaces is not handed back.
void MsiSetExternalUI(INSTALLUI_HANDLER handler, win::DWORD filter, void* context);
// 13 when the call cannot be made (`previous` is then left as it was).
win::UINT MsiSetExternalUIRecord(INSTALLUI_HANDLER_RECORD handler, win::DWORD filter, void* context,
                                 INSTALLUI_HANDLER_RECORD& previous);
// 13 when the call cannot be made.
int MsiProcessMessage(MSIHANDLE install, int kind, MSIHANDLE record);

// The property's text; empty when the product is empty, the entry point is missing or the call
// fails. A value longer than the first buffer is asked for again with the size reported.
void MsiGetProductInfoA(const std::string& product, const std::string& property, std::string& value);
void MsiGetProductInfo(const std::string& product, const std::string& property, std::string& value);
// Not kept bound; does nothing.
void MsiGetProductInfoW(const std::string& product, const std::string& property, std::string& value);
// The same retry over any entry point of msi.dll's MsiGetProductInfo shape.
using PFNMsiGetProductInfo = win::UINT (*)(const char* product, const char* property, char* value, win::DWORD* size);
std::string GetProductInfoWith(PFNMsiGetProductInfo entry, const std::string& product, const std::string& property);

// E_FAIL (as an unsigned code) when the call cannot be made.
win::UINT MsiConfigureProductW(const std::string& product, int level, INSTALLSTATE state);
win::UINT MsiConfigureProductA(const std::string& product, int level, INSTALLSTATE state);
win::UINT MsiConfigureProduct(const std::string& product, int level, INSTALLSTATE state);

// Records: 0 when the call cannot be made, except where said.
MSIHANDLE MsiCreateRecord(win::UINT count);
win::UINT MsiRecordClearData(MSIHANDLE record);
win::UINT MsiRecordDataSize(MSIHANDLE record, win::UINT field);
win::UINT MsiRecordGetFieldCount(MSIHANDLE record);
int MsiRecordGetInteger(MSIHANDLE record, win::UINT field);
bool MsiRecordIsNull(MSIHANDLE record, win::UINT field);
// 6 for a 0 record handle, 0 when the library is missing.
win::UINT MsiRecordSetInteger(MSIHANDLE record, win::UINT field, int value);
// Bound to no entry point: they set nothing.
void MsiRecordSetStringA(MSIHANDLE record, win::UINT field, const std::string& value);
void MsiRecordSetStringW(MSIHANDLE record, win::UINT field, const std::string& value);
void MsiRecordSetString(MSIHANDLE record, win::UINT field, const std::string& value);
// 6 for a 0 record handle or when the call raises.
win::UINT MsiRecordGetStringA(MSIHANDLE record, win::UINT field, std::string& value);
win::UINT MsiRecordGetStringW(MSIHANDLE record, win::UINT field, std::string& value);
win::UINT MsiRecordGetString(MSIHANDLE record, win::UINT field, std::string& value);
// 0 when the call cannot be made.
win::UINT MsiFormatRecordA(MSIHANDLE install, MSIHANDLE record, std::string& text);
win::UINT MsiFormatRecordW(MSIHANDLE install, MSIHANDLE record, std::string& text);
win::UINT MsiFormatRecord(MSIHANDLE install, MSIHANDLE record, std::string& text);

}  // namespace Msi
