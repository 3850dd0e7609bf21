// Late-bound Installer calls through the machine's module table.
#include "Components/ZVApps/Msi.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "Platform/modules/MachineModules.h"
#include "Platform/msi/Msi.h"

namespace Msi {

namespace {

constexpr const char* kMsiDll = "msi.dll";

// Entry point shapes of msi.dll's exports in the module table.
using PFNMsiQueryProductState = win::INSTALLSTATE (*)(const char* product);
using PFNMsiConfigureProduct = win::UINT (*)(const char* product, int installLevel, win::INSTALLSTATE installState);
using PFNMsiOpenProduct = win::UINT (*)(const char* product, MSIHANDLE* handle);
using PFNMsiCloseHandle = win::UINT (*)(MSIHANDLE handle);
using PFNMsiApplyMultiplePatches = win::UINT (*)(const char* patchPackages, const char* productCode,
                                                 const char* propertiesList);
using PFNMsiSetInternalUI = win::INSTALLUILEVEL (*)(win::INSTALLUILEVEL uiLevel, void** window);
using PFNMsiCreateRecord = MSIHANDLE (*)(win::UINT fields);
using PFNMsiRecordUInt = win::UINT (*)(MSIHANDLE record);
using PFNMsiRecordField = win::UINT (*)(MSIHANDLE record, win::UINT field);
using PFNMsiRecordIsNull = bool (*)(MSIHANDLE record, win::UINT field);
using PFNMsiRecordGetInteger = int (*)(MSIHANDLE record, win::UINT field);
using PFNMsiRecordSetInteger = win::UINT (*)(MSIHANDLE record, win::UINT field, int value);
using PFNMsiRecordGetString = win::UINT (*)(MSIHANDLE record, win::UINT field, char* value, win::DWORD* size);
using PFNMsiFormatRecord = win::UINT (*)(MSIHANDLE install, MSIHANDLE record, char* result, win::DWORD* size);
using PFNMsiProcessMessage = int (*)(MSIHANDLE install, int messageType, MSIHANDLE record);
using PFNMsiSetExternalUI = INSTALLUI_HANDLER (*)(INSTALLUI_HANDLER handler, win::DWORD filter, void* context);
using PFNMsiSetExternalUIRecord = win::UINT (*)(INSTALLUI_HANDLER_RECORD handler, win::DWORD filter, void* context,
                                                INSTALLUI_HANDLER_RECORD* previous);

// The entry points kept for the life of the process, bound once on first use.
struct Bound {
  win::modules::HMODULE module = nullptr;
  PFNMsiGetProductInfo getProductInfoA = nullptr;
  PFNMsiConfigureProduct configureProductW = nullptr;
  PFNMsiConfigureProduct configureProductA = nullptr;
};

const Bound& Kept() {
  static Bound bound;
  static std::once_flag once;
  std::call_once(once, [] {
    bound.module = win::modules::LoadLibrary(kMsiDll);
    if (!bound.module) return;
    auto get = [](const char* name) { return win::modules::GetProcAddress(bound.module, name); };
    bound.getProductInfoA = reinterpret_cast<PFNMsiGetProductInfo>(get("MsiGetProductInfoA"));
    // The wide form is looked up for the same reason Windows programs do, and not kept.
    get("MsiGetProductInfoW");
    bound.configureProductW = reinterpret_cast<PFNMsiConfigureProduct>(get("MsiConfigureProductW"));
    bound.configureProductA = reinterpret_cast<PFNMsiConfigureProduct>(get("MsiConfigureProductA"));
  });
  return bound;
}

// Loads msi.dll for one call, binds `name`, calls `call` with it and releases the library;
// `nothing` when the library or entry point is missing or the call throws.
template <typename Fn, typename R, typename Call>
R WithEntry(const char* name, R nothing, Call call) {
  win::modules::HMODULE module = win::modules::LoadLibrary(kMsiDll);
  if (!module) return nothing;
  R result = nothing;
  if (auto proc = win::modules::GetProcAddress(module, name)) {
    try {
      result = call(reinterpret_cast<Fn>(proc));
    } catch (...) {
      result = nothing;
    }
  }
  win::modules::FreeLibrary(module);
  return result;
}

// Text out of a buffer-and-size entry point, asked again once with the size it reports.
template <typename Ask>
win::UINT TextWithRetry(Ask ask, std::string& text) {
  text.clear();
  std::vector<char> buffer(10, '\0');
  win::DWORD size = static_cast<win::DWORD>(buffer.size());
  win::UINT rc = ask(buffer.data(), &size);
  if (rc == ERROR_MORE_DATA) {
    buffer.assign(static_cast<std::size_t>(size) + 1, '\0');
    size = static_cast<win::DWORD>(buffer.size());
    rc = ask(buffer.data(), &size);
  }
  // The reported length is believed only as far as the buffer and its first terminator go.
  if (rc == 0) text.assign(buffer.data(), ::strnlen(buffer.data(), std::min<std::size_t>(size, buffer.size())));
  return rc;
}

}  // namespace

std::string GetProductInfoWith(PFNMsiGetProductInfo entry, const std::string& product, const std::string& property) {
  std::string value;
  if (!entry || product.empty()) return value;
  try {
    TextWithRetry([&](char* buffer, win::DWORD* size) { return entry(product.c_str(), property.c_str(), buffer, size); },
                  value);
  } catch (...) {
    value.clear();
  }
  return value;
}

void MsiGetProductInfoA(const std::string& product, const std::string& property, std::string& value) {
  value = GetProductInfoWith(Kept().getProductInfoA, product, property);
}
void MsiGetProductInfo(const std::string& product, const std::string& property, std::string& value) {
  MsiGetProductInfoA(product, property, value);
}
void MsiGetProductInfoW(const std::string&, const std::string&, std::string&) {}

namespace {
win::UINT Configure(PFNMsiConfigureProduct entry, const std::string& product, int level, INSTALLSTATE state) {
  if (!entry) return static_cast<win::UINT>(E_FAIL);
  try {
    return entry(product.c_str(), level, static_cast<win::INSTALLSTATE>(state));
  } catch (...) {
    return static_cast<win::UINT>(E_FAIL);
  }
}
}  // namespace

win::UINT MsiConfigureProductW(const std::string& product, int level, INSTALLSTATE state) {
  return Configure(Kept().configureProductW, product, level, state);
}
win::UINT MsiConfigureProductA(const std::string& product, int level, INSTALLSTATE state) {
  return Configure(Kept().configureProductA, product, level, state);
}
win::UINT MsiConfigureProduct(const std::string& product, int level, INSTALLSTATE state) {
  return MsiConfigureProductA(product, level, state);
}

INSTALLSTATE MsiQueryProductState(const std::string& productCode) {
  if (productCode.empty()) return 255;
  return WithEntry<PFNMsiQueryProductState>("MsiQueryProductStateW", INSTALLSTATE{255},
                                            [&](auto fn) { return static_cast<INSTALLSTATE>(fn(productCode.c_str())); });
}

bool MsiCloseHandle(MSIHANDLE handle) {
  if (handle == 0) return false;
  return WithEntry<PFNMsiCloseHandle>("MsiCloseHandle", false, [&](auto fn) { return fn(handle) == 0; });
}

namespace {
MSIHANDLE OpenProduct(const char* entry, const std::string& product) {
  if (product.empty()) return 0;
  return WithEntry<PFNMsiOpenProduct>(entry, MSIHANDLE{0}, [&](auto fn) {
    MSIHANDLE handle = 0;
    return fn(product.c_str(), &handle) == 0 ? handle : MSIHANDLE{0};
  });
}
win::UINT ApplyPatches(const char* entry, const std::string& packages, const std::string& product,
                       const std::string& properties) {
  if (packages.empty() || product.empty()) return 13;
  return WithEntry<PFNMsiApplyMultiplePatches>(
      entry, win::UINT{13}, [&](auto fn) { return fn(packages.c_str(), product.c_str(), properties.c_str()); });
}
}  // namespace

MSIHANDLE MsiOpenProductA(const std::string& product) { return OpenProduct("MsiOpenProductA", product); }
MSIHANDLE MsiOpenProductW(const std::string& product) { return OpenProduct("MsiOpenProductW", product); }
MSIHANDLE MsiOpenProduct(const std::string& product) { return MsiOpenProductA(product); }

win::UINT MsiApplyMultiplePatchesA(const std::string& packages, const std::string& product,
                                   const std::string& properties) {
  return ApplyPatches("MsiApplyMultiplePatchesA", packages, product, properties);
}
win::UINT MsiApplyMultiplePatchesW(const std::string& packages, const std::string& product,
                                   const std::string& properties) {
  return ApplyPatches("MsiApplyMultiplePatchesW", packages, product, properties);
}

int MsiSetInternalUI(int level, void** window) {
  return WithEntry<PFNMsiSetInternalUI>("MsiSetInternalUI", 0, [&](auto fn) {
    return static_cast<int>(fn(static_cast<win::INSTALLUILEVEL>(level), window));
  });
}

void MsiSetExternalUI(INSTALLUI_HANDLER handler, win::DWORD filter, void* context) {
  WithEntry<PFNMsiSetExternalUI>("MsiSetExternalUIA", INSTALLUI_HANDLER{nullptr},
                                 [&](auto fn) { return fn(handler, filter, context); });
}

win::UINT MsiSetExternalUIRecord(INSTALLUI_HANDLER_RECORD handler, win::DWORD filter, void* context,
                                 INSTALLUI_HANDLER_RECORD& previous) {
  return WithEntry<PFNMsiSetExternalUIRecord>("MsiSetExternalUIRecord", win::UINT{13},
                                              [&](auto fn) { return fn(handler, filter, context, &previous); });
}

int MsiProcessMessage(MSIHANDLE install, int kind, MSIHANDLE record) {
  if (install == 0) return 13;
  return WithEntry<PFNMsiProcessMessage>("MsiProcessMessage", 13, [&](auto fn) { return fn(install, kind, record); });
}

MSIHANDLE MsiCreateRecord(win::UINT count) {
  return WithEntry<PFNMsiCreateRecord>("MsiCreateRecord", MSIHANDLE{0}, [&](auto fn) { return fn(count); });
}
win::UINT MsiRecordClearData(MSIHANDLE record) {
  if (record == 0) return 0;
  return WithEntry<PFNMsiRecordUInt>("MsiRecordClearData", win::UINT{0}, [&](auto fn) { return fn(record); });
}
win::UINT MsiRecordGetFieldCount(MSIHANDLE record) {
  if (record == 0) return 0;
  return WithEntry<PFNMsiRecordUInt>("MsiRecordGetFieldCount", win::UINT{0}, [&](auto fn) { return fn(record); });
}
win::UINT MsiRecordDataSize(MSIHANDLE record, win::UINT field) {
  if (record == 0) return 0;
  return WithEntry<PFNMsiRecordField>("MsiRecordDataSize", win::UINT{0}, [&](auto fn) { return fn(record, field); });
}
int MsiRecordGetInteger(MSIHANDLE record, win::UINT field) {
  if (record == 0) return 0;
  return WithEntry<PFNMsiRecordGetInteger>("MsiRecordGetInteger", 0, [&](auto fn) { return fn(record, field); });
}
bool MsiRecordIsNull(MSIHANDLE record, win::UINT field) {
  if (record == 0) return false;
  return WithEntry<PFNMsiRecordIsNull>("MsiRecordIsNull", false, [&](auto fn) { return fn(record, field); });
}
win::UINT MsiRecordSetInteger(MSIHANDLE record, win::UINT field, int value) {
  if (record == 0) return 6;
  return WithEntry<PFNMsiRecordSetInteger>("MsiRecordSetInteger", win::UINT{0},
                                           [&](auto fn) { return fn(record, field, value); });
}

void MsiRecordSetStringA(MSIHANDLE, win::UINT, const std::string&) {}
void MsiRecordSetStringW(MSIHANDLE, win::UINT, const std::string&) {}
void MsiRecordSetString(MSIHANDLE, win::UINT, const std::string&) {}

namespace {
win::UINT RecordString(const char* entry, MSIHANDLE record, win::UINT field, std::string& value) {
  value.clear();
  if (record == 0) return 6;
  return WithEntry<PFNMsiRecordGetString>(entry, win::UINT{6}, [&](auto fn) {
    return TextWithRetry([&](char* buffer, win::DWORD* size) { return fn(record, field, buffer, size); }, value);
  });
}
win::UINT FormatRecord(const char* entry, MSIHANDLE install, MSIHANDLE record, std::string& text) {
  text.clear();
  win::modules::HMODULE module = win::modules::LoadLibrary(kMsiDll);
  if (!module) return 0;
  win::UINT rc = 0;
  if (auto proc = win::modules::GetProcAddress(module, entry)) {
    auto fn = reinterpret_cast<PFNMsiFormatRecord>(proc);
    try {
      rc = TextWithRetry([&](char* buffer, win::DWORD* size) { return fn(install, record, buffer, size); }, text);
    } catch (...) {
      rc = 13;
    }
  }
  win::modules::FreeLibrary(module);
  return rc;
}
}  // namespace

win::UINT MsiRecordGetStringA(MSIHANDLE record, win::UINT field, std::string& value) {
  return RecordString("MsiRecordGetStringA", record, field, value);
}
win::UINT MsiRecordGetStringW(MSIHANDLE record, win::UINT field, std::string& value) {
  return RecordString("MsiRecordGetStringW", record, field, value);
}
win::UINT MsiRecordGetString(MSIHANDLE record, win::UINT field, std::string& value) {
  return MsiRecordGetStringA(record, field, value);
}
win::UINT MsiFormatRecordA(MSIHANDLE install, MSIHANDLE record, std::string& text) {
  return FormatRecord("MsiFormatRecordA", install, record, text);
}
win::UINT MsiFormatRecordW(MSIHANDLE install, MSIHANDLE record, std::string& text) {
  return FormatRecord("MsiFormatRecordW", install, record, text);
}
win::UINT MsiFormatRecord(MSIHANDLE install, MSIHANDLE record, std::string& text) {
  return MsiFormatRecordA(install, record, text);
}

}  // namespace Msi
