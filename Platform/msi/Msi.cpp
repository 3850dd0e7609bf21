// Shared logic (with an in-memory store of handles): the Installer's product information over
// its registry keys, records, and configure and patch calls added to the record of outside calls.
#include "Platform/msi/Msi.h"

#include <cstring>
#include <map>
#include <mutex>
#include <variant>
#include <vector>

#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/OutsideCalls.h"
#include "Platform/registry/RegistryHelpers.h"

namespace win {

namespace {

constexpr const char* kUserData = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData";
constexpr const char* kAdvertised = "Installer\\Products\\";
constexpr const char* kLocalSystem = "S-1-5-18";

// Properties of an installed product: the name asked for and the value it is kept under.
struct InstalledProperty {
  const char* name;
  const char* value;
};
constexpr InstalledProperty kInstalled[] = {
    {"InstalledProductName", "DisplayName"}, {"VersionString", "DisplayVersion"}, {"HelpLink", "HelpLink"},
    {"HelpTelephone", "HelpTelephone"},      {"InstallLocation", "InstallLocation"}, {"InstallSource", "InstallSource"},
    {"InstallDate", "InstallDate"},          {"Publisher", "Publisher"},            {"LocalPackage", "LocalPackage"},
    {"URLInfoAbout", "URLInfoAbout"},        {"URLUpdateInfo", "URLUpdateInfo"},    {"VersionMinor", "VersionMinor"},
    {"VersionMajor", "VersionMajor"},        {"ProductID", "ProductID"},            {"RegCompany", "RegCompany"},
    {"RegOwner", "RegOwner"},                {"UninstallString", "UninstallString"}, {"ModifyPath", "ModifyPath"},
};
// Properties of an advertised product, kept under the same names.
constexpr const char* kAdvertisedProperties[] = {"ProductName", "PackageCode", "Version",   "AssignmentType",
                                                 "ProductIcon", "Language",    "AdvertiseFlags", "InstanceType",
                                                 "Transforms",  "PackageName", "Clients"};

std::string InstallPropertiesKey(const std::string& sid, const std::string& packed) {
  return std::string(kUserData) + "\\" + sid + "\\Products\\" + packed + "\\InstallProperties";
}

// The InstallProperties key of the product for this machine or the calling user, or empty.
std::string InstalledKey(const std::string& packed) {
  for (const std::string& sid : {std::string(kLocalSystem), machine::CurrentUserSid()})
    if (RegKeyExists(HKEY_LOCAL_MACHINE, InstallPropertiesKey(sid, packed), KEY_WOW64_64KEY))
      return InstallPropertiesKey(sid, packed);
  return {};
}

bool InstalledForAnotherUser(const std::string& packed) {
  RegKey users;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kUserData, 0, KEY_READ | KEY_WOW64_64KEY, users.put())) return false;
  std::string sid;
  for (DWORD i = 0; RegEnumKeyEx(users.get(), i, &sid) == ERROR_SUCCESS; ++i)
    if (RegKeyExists(HKEY_LOCAL_MACHINE, InstallPropertiesKey(sid, packed), KEY_WOW64_64KEY)) return true;
  return false;
}

bool Advertised(const std::string& packed) {
  return RegKeyExists(HKEY_CLASSES_ROOT, kAdvertised + packed, KEY_WOW64_64KEY);
}

// The text as a buffer call gives it: the length without terminator always, the text when it
// fits with its terminator.
UINT CopyOut(const std::string& text, char* buffer, DWORD* size) {
  if (!size) return buffer ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  DWORD room = *size;
  *size = static_cast<DWORD>(text.size());
  if (!buffer) return ERROR_SUCCESS;
  if (text.size() + 1 > room) {
    if (room > 0) {
      std::memcpy(buffer, text.data(), room - 1);
      buffer[room - 1] = 0;
    }
    return ERROR_MORE_DATA;
  }
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = 0;
  return ERROR_SUCCESS;
}

using Field = std::variant<std::monostate, int, std::string>;

struct Handles {
  std::mutex lock;
  MSIHANDLE next = 1;
  std::map<MSIHANDLE, std::string> products;  // product handles: the product code
  std::map<MSIHANDLE, std::vector<Field>> records;
  INSTALLUILEVEL uiLevel = INSTALLUILEVEL_DEFAULT;
  INSTALLUI_HANDLER externalUi = nullptr;
  DWORD externalUiFilter = 0;
  void* externalUiContext = nullptr;
  INSTALLUI_HANDLER_RECORD externalUiRecord = nullptr;
  DWORD externalUiRecordFilter = 0;
  void* externalUiRecordContext = nullptr;
};

Handles& TheHandles() {
  static Handles h;
  return h;
}

// Field `field` of a record, with the store locked by the caller; null when there is none.
Field* RecordField(Handles& h, MSIHANDLE record, UINT field) {
  auto it = h.records.find(record);
  if (it == h.records.end() || field >= it->second.size()) return nullptr;
  return &it->second[field];
}

UINT SetField(MSIHANDLE record, UINT field, Field value) {
  Handles& h = TheHandles();
  std::lock_guard guard(h.lock);
  if (!h.records.count(record)) return ERROR_INVALID_HANDLE;
  Field* f = RecordField(h, record, field);
  if (!f) return ERROR_INVALID_PARAMETER;
  *f = std::move(value);
  return ERROR_SUCCESS;
}

std::string FieldText(const Field& f) {
  if (auto* i = std::get_if<int>(&f)) return std::to_string(*i);
  if (auto* s = std::get_if<std::string>(&f)) return *s;
  return {};
}

// A record's text: its format (field 0) with [n] replaced by field n, or "n: value" for each
// field set when there is no format.
std::string FormatFields(const std::vector<Field>& fields) {
  std::string out;
  std::string format = FieldText(fields[0]);
  if (format.empty()) {
    for (std::size_t i = 1; i < fields.size(); ++i)
      if (!std::holds_alternative<std::monostate>(fields[i])) out += std::to_string(i) + ": " + FieldText(fields[i]) + " ";
    return out;
  }
  for (std::size_t i = 0; i < format.size(); ++i) {
    std::size_t close = format[i] == '[' ? format.find(']', i) : std::string::npos;
    std::string inner = close == std::string::npos ? "" : format.substr(i + 1, close - i - 1);
    bool number = !inner.empty() && inner.size() <= 5 && inner.find_first_not_of("0123456789") == std::string::npos;
    if (number) {
      std::size_t n = std::stoul(inner);
      if (n < fields.size()) out += FieldText(fields[n]);
      i = close;
    } else {
      out.push_back(format[i]);
    }
  }
  return out;
}

struct ExternalUi {
  INSTALLUI_HANDLER_RECORD recordHandler = nullptr;
  void* recordContext = nullptr;
  INSTALLUI_HANDLER textHandler = nullptr;
  void* textContext = nullptr;
};

// The handlers that take a message of this type; none set when no filter names its kind.
ExternalUi ExternalUiFor(UINT messageType) {
  Handles& h = TheHandles();
  std::lock_guard guard(h.lock);
  const DWORD bit = InstallLogMode(messageType & 0xFF000000u);
  ExternalUi ui;
  if (h.externalUiRecord && (h.externalUiRecordFilter & bit)) {
    ui.recordHandler = h.externalUiRecord;
    ui.recordContext = h.externalUiRecordContext;
  }
  if (h.externalUi && (h.externalUiFilter & bit)) {
    ui.textHandler = h.externalUi;
    ui.textContext = h.externalUiContext;
  }
  return ui;
}

// The record to the external UI; what the handler that took it answered, else 0.
int SendToExternalUi(UINT messageType, MSIHANDLE record) {
  const ExternalUi ui = ExternalUiFor(messageType);
  if (ui.recordHandler) {
    if (int answer = ui.recordHandler(ui.recordContext, messageType, record)) return answer;
  }
  if (!ui.textHandler) return 0;
  std::string text;
  {
    Handles& h = TheHandles();
    std::lock_guard guard(h.lock);
    auto it = h.records.find(record);
    if (it != h.records.end()) text = FormatFields(it->second);
  }
  return ui.textHandler(ui.textContext, messageType, text.c_str());
}

// A product's start or end to the external UI, in a record of its own.
void ReportInstall(UINT messageType, const std::string& product, std::optional<UINT> result) {
  const ExternalUi ui = ExternalUiFor(messageType);
  if (!ui.recordHandler && !ui.textHandler) return;
  std::string name;
  if (!product.empty()) {
    DWORD size = 0;
    const char* property = MsiQueryProductState(product.c_str()) == INSTALLSTATE_DEFAULT ? "InstalledProductName"
                                                                                         : "ProductName";
    if (MsiGetProductInfo(product.c_str(), property, nullptr, &size) == ERROR_SUCCESS) {
      std::vector<char> buffer(static_cast<std::size_t>(size) + 1);
      size = static_cast<DWORD>(buffer.size());
      if (MsiGetProductInfo(product.c_str(), property, buffer.data(), &size) == ERROR_SUCCESS) name = buffer.data();
    }
  }
  MSIHANDLE record = MsiCreateRecord(result ? 3 : 2);
  MsiRecordSetString(record, 1, name.c_str());
  MsiRecordSetString(record, 2, product.c_str());
  if (result) MsiRecordSetInteger(record, 3, static_cast<int>(*result));
  SendToExternalUi(messageType, record);
  MsiCloseHandle(record);
}

DWORD RecordCall(const std::string& commandLine) {
  machine::OutsideCall call;
  call.commandLine = commandLine;
  return machine::AppendOutsideCall(call);
}

}  // namespace

std::optional<std::string> MsiPackedGuid(std::string_view g) {
  if (g.size() != 38 || g.front() != '{' || g.back() != '}') return std::nullopt;
  std::string hex;
  for (std::size_t i = 1; i < 37; ++i) {
    char c = g[i];
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (c != '-') return std::nullopt;
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    hex.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  // The first three groups are reversed whole; every byte after them has its two digits swapped.
  std::string packed(hex.rbegin() + 24, hex.rbegin() + 32);
  packed.append(hex.rbegin() + 20, hex.rbegin() + 24);
  packed.append(hex.rbegin() + 16, hex.rbegin() + 20);
  for (std::size_t i = 16; i < 32; i += 2) {
    packed.push_back(hex[i + 1]);
    packed.push_back(hex[i]);
  }
  return packed;
}

UINT MsiGetProductInfo(const char* product, const char* property, char* value, DWORD* valueSize) {
  if (!product || !property || (value && !valueSize)) return ERROR_INVALID_PARAMETER;
  auto packed = MsiPackedGuid(product);
  if (!packed) return ERROR_INVALID_PARAMETER;
  std::string installed = InstalledKey(*packed);
  bool advertised = Advertised(*packed);
  if (installed.empty() && !advertised) return ERROR_UNKNOWN_PRODUCT;
  for (auto const& p : kInstalled) {
    if (!NamesEqual(p.name, property)) continue;
    if (installed.empty()) return ERROR_UNKNOWN_PROPERTY;  // not installed: only what was advertised
    auto text = RegGetString(HKEY_LOCAL_MACHINE, installed, p.value, KEY_WOW64_64KEY);
    if (!text) {
      if (auto number = RegGetDword(HKEY_LOCAL_MACHINE, installed, p.value, KEY_WOW64_64KEY))
        text = std::to_string(*number);
    }
    return CopyOut(text.value_or(""), value, valueSize);
  }
  for (const char* name : kAdvertisedProperties) {
    if (!NamesEqual(name, property)) continue;
    std::string key = kAdvertised + *packed;
    auto text = RegGetString(HKEY_CLASSES_ROOT, key, name, KEY_WOW64_64KEY);
    if (!text) {
      if (auto number = RegGetDword(HKEY_CLASSES_ROOT, key, name, KEY_WOW64_64KEY)) text = std::to_string(*number);
    }
    return CopyOut(text.value_or(""), value, valueSize);
  }
  return ERROR_UNKNOWN_PROPERTY;
}

INSTALLSTATE MsiQueryProductState(const char* product) {
  auto packed = product ? MsiPackedGuid(product) : std::nullopt;
  if (!packed) return INSTALLSTATE_INVALIDARG;
  if (!InstalledKey(*packed).empty()) return INSTALLSTATE_DEFAULT;
  if (InstalledForAnotherUser(*packed)) return INSTALLSTATE_ABSENT;
  if (Advertised(*packed)) return INSTALLSTATE_ADVERTISED;
  return INSTALLSTATE_UNKNOWN;
}

UINT MsiOpenProduct(const char* product, MSIHANDLE* handle) {
  if (!product || !handle) return ERROR_INVALID_PARAMETER;
  *handle = 0;
  auto packed = MsiPackedGuid(product);
  if (!packed) return ERROR_INVALID_PARAMETER;
  if (InstalledKey(*packed).empty()) return ERROR_UNKNOWN_PRODUCT;
  Handles& h = TheHandles();
  std::lock_guard guard(h.lock);
  *handle = h.next++;
  h.products[*handle] = product;
  return ERROR_SUCCESS;
}

UINT MsiCloseHandle(MSIHANDLE handle) {
  if (handle == 0) return ERROR_SUCCESS;
  Handles& h = TheHandles();
  std::lock_guard guard(h.lock);
  if (h.products.erase(handle) + h.records.erase(handle) == 0) return ERROR_INVALID_HANDLE;
  return ERROR_SUCCESS;
}

UINT MsiConfigureProduct(const char* product, int installLevel, INSTALLSTATE installState) {
  if (!product) return ERROR_INVALID_PARAMETER;
  auto packed = MsiPackedGuid(product);
  if (!packed) return ERROR_INVALID_PARAMETER;
  if (InstalledKey(*packed).empty() && !Advertised(*packed)) return ERROR_UNKNOWN_PRODUCT;
  ReportInstall(INSTALLMESSAGE_INSTALLSTART, product, std::nullopt);
  DWORD e = RecordCall("MsiConfigureProduct " + std::string(product) + " " + std::to_string(installLevel) + " " +
                       std::to_string(static_cast<int>(installState)));
  const UINT result = e ? ERROR_INSTALL_FAILURE : ERROR_SUCCESS;
  ReportInstall(INSTALLMESSAGE_INSTALLEND, product, result);
  return result;
}

UINT MsiApplyMultiplePatches(const char* patchPackages, const char* productCode, const char* propertiesList) {
  if (!patchPackages || !*patchPackages) return ERROR_INVALID_PARAMETER;
  std::string line = "MsiApplyMultiplePatches " + std::string(patchPackages);
  if (productCode && *productCode) line += " " + std::string(productCode);
  if (propertiesList && *propertiesList) line += " " + std::string(propertiesList);
  const std::string product = productCode ? productCode : "";
  ReportInstall(INSTALLMESSAGE_INSTALLSTART, product, std::nullopt);
  const UINT result = RecordCall(line) ? ERROR_INSTALL_FAILURE : ERROR_SUCCESS;
  ReportInstall(INSTALLMESSAGE_INSTALLEND, product, result);
  return result;
}

INSTALLUILEVEL MsiSetInternalUI(INSTALLUILEVEL level, void** window) {
  if (window) *window = nullptr;
  Handles& h = TheHandles();
  std::lock_guard guard(h.lock);
  INSTALLUILEVEL previous = h.uiLevel;
  if (level != INSTALLUILEVEL_NOCHANGE) h.uiLevel = level;
  return previous;
}

INSTALLUI_HANDLER MsiSetExternalUI(INSTALLUI_HANDLER handler, DWORD messageFilter, void* context) {
  Handles& h = TheHandles();
  std::lock_guard guard(h.lock);
  INSTALLUI_HANDLER previous = h.externalUi;
  h.externalUi = handler;
  h.externalUiFilter = messageFilter;
  h.externalUiContext = context;
  return previous;
}

UINT MsiSetExternalUIRecord(INSTALLUI_HANDLER_RECORD handler, DWORD messageFilter, void* context,
                            INSTALLUI_HANDLER_RECORD* previous) {
  Handles& h = TheHandles();
  std::lock_guard guard(h.lock);
  if (previous) *previous = h.externalUiRecord;
  h.externalUiRecord = handler;
  h.externalUiRecordFilter = messageFilter;
  h.externalUiRecordContext = context;
  return ERROR_SUCCESS;
}

int MsiProcessMessage(MSIHANDLE install, int messageType, MSIHANDLE record) {
  {
    Handles& h = TheHandles();
    std::lock_guard guard(h.lock);
    if (!h.products.count(install) || !h.records.count(record)) return -1;
  }
  return SendToExternalUi(static_cast<UINT>(messageType), record);
}

MSIHANDLE MsiCreateRecord(UINT count) {
  if (count > 65536) return 0;
  Handles& h = TheHandles();
  std::lock_guard guard(h.lock);
  MSIHANDLE handle = h.next++;
  h.records[handle].resize(static_cast<std::size_t>(count) + 1);
  return handle;
}

UINT MsiRecordGetFieldCount(MSIHANDLE record) {
  Handles& h = TheHandles();
  std::lock_guard guard(h.lock);
  auto it = h.records.find(record);
  return it == h.records.end() ? static_cast<UINT>(-1) : static_cast<UINT>(it->second.size() - 1);
}

UINT MsiRecordSetInteger(MSIHANDLE record, UINT field, int value) {
  return SetField(record, field, value == MSI_NULL_INTEGER ? Field{} : Field{value});
}

UINT MsiRecordSetString(MSIHANDLE record, UINT field, const char* value) {
  return SetField(record, field, value && *value ? Field{std::string(value)} : Field{});
}

int MsiRecordGetInteger(MSIHANDLE record, UINT field) {
  Handles& h = TheHandles();
  std::lock_guard guard(h.lock);
  Field* f = RecordField(h, record, field);
  if (!f) return MSI_NULL_INTEGER;
  if (auto* i = std::get_if<int>(f)) return *i;
  if (auto* s = std::get_if<std::string>(f)) {
    // A text that is a whole number reads as that number, as the Installer's records do.
    char* end = nullptr;
    long v = std::strtol(s->c_str(), &end, 10);
    if (!s->empty() && *end == 0 && v >= INT32_MIN + 1 && v <= INT32_MAX) return static_cast<int>(v);
  }
  return MSI_NULL_INTEGER;
}

UINT MsiRecordGetString(MSIHANDLE record, UINT field, char* value, DWORD* valueSize) {
  std::string text;
  {
    Handles& h = TheHandles();
    std::lock_guard guard(h.lock);
    if (!h.records.count(record)) return ERROR_INVALID_HANDLE;
    if (Field* f = RecordField(h, record, field)) text = FieldText(*f);
  }
  return CopyOut(text, value, valueSize);
}

bool MsiRecordIsNull(MSIHANDLE record, UINT field) {
  Handles& h = TheHandles();
  std::lock_guard guard(h.lock);
  Field* f = RecordField(h, record, field);
  return !f || std::holds_alternative<std::monostate>(*f);
}

UINT MsiRecordDataSize(MSIHANDLE record, UINT field) {
  Handles& h = TheHandles();
  std::lock_guard guard(h.lock);
  Field* f = RecordField(h, record, field);
  if (!f) return 0;
  if (std::holds_alternative<int>(*f)) return sizeof(int);
  if (auto* s = std::get_if<std::string>(f)) return static_cast<UINT>(s->size());
  return 0;
}

UINT MsiRecordClearData(MSIHANDLE record) {
  Handles& h = TheHandles();
  std::lock_guard guard(h.lock);
  auto it = h.records.find(record);
  if (it == h.records.end()) return ERROR_INVALID_HANDLE;
  for (auto& f : it->second) f = Field{};
  return ERROR_SUCCESS;
}

UINT MsiFormatRecord(MSIHANDLE, MSIHANDLE record, char* result, DWORD* resultSize) {
  std::string out;
  {
    Handles& h = TheHandles();
    std::lock_guard guard(h.lock);
    auto it = h.records.find(record);
    if (it == h.records.end()) return ERROR_INVALID_HANDLE;
    out = FormatFields(it->second);
  }
  return CopyOut(out, result, resultSize);
}

}  // namespace win
