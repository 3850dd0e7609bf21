#include "Units/ZVOSVersion.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/core/WinError.h"
#include "Platform/modules/MachineModules.h"
#include "Platform/system/System.h"

namespace Units {

namespace {

using namespace win::wmi;

std::atomic<long> g_wmiTimeoutMs{5000};

// Each source's first successful reading; written once, on the main thread at start-up.
struct Cache {
  std::mutex lock;
  std::optional<TZVOSVersionInfo> value;

  bool CopyTo(TZVOSVersionInfo& info) {
    std::lock_guard guard(lock);
    if (!value) return false;
    info = *value;
    return true;
  }
  void Keep(const TZVOSVersionInfo& info) {
    std::lock_guard guard(lock);
    if (!value) value = info;
  }
  void Forget() {
    std::lock_guard guard(lock);
    value.reset();
  }
};

Cache& ApiCache() {
  static Cache c;
  return c;
}

Cache& WmiCache() {
  static Cache c;
  return c;
}

using PGetProductInfo = bool (*)(DWORD, DWORD, DWORD, DWORD, DWORD*);

// Looked up once per machine; a missing function is remembered too.
struct ProductInfoBinding {
  std::mutex lock;
  bool looked = false;
  PGetProductInfo entry = nullptr;
};
ProductInfoBinding& Binding() {
  static ProductInfoBinding b;
  return b;
}

PGetProductInfo BoundGetProductInfo() {
  auto& b = Binding();
  std::lock_guard guard(b.lock);
  if (!b.looked) {
    win::modules::HMODULE kernel = win::modules::GetModuleHandle("kernel32.dll");
    if (!kernel) kernel = win::modules::LoadLibrary("kernel32.dll");  // always mapped on Windows
    b.entry = reinterpret_cast<PGetProductInfo>(kernel ? win::modules::GetProcAddress(kernel, "GetProductInfo")
                                                       : nullptr);
    b.looked = true;
  }
  return b.entry;
}

// Walks "major.minor.build": a dot starts the next part (three at most), a digit extends the
// current one, anything else ends the walk.
bool ParseWmiVersion(const std::string& text, TZVOSVersionInfo& info) {
  DWORD parts[3] = {};
  int part = 0;
  bool dot = false;
  for (char c : text) {
    if (c == '.') {
      if (part == 2) break;
      ++part;
      dot = true;
    } else if (c >= '0' && c <= '9') {
      parts[part] = parts[part] * 10 + static_cast<DWORD>(c - '0');
    } else {
      break;
    }
  }
  if (!dot || (parts[0] == 0 && parts[1] == 0)) return false;
  info.dwMajorVersion = parts[0];
  info.dwMinorVersion = parts[1];
  info.dwBuildNumber = parts[2];
  return true;
}

// A property read that leaves `field` as it is when the property cannot be read.
template <typename T>
void ReadNumber(IWbemClassObject& os, const char* name, T& field) {
  VARIANT v;
  if (GetWmiProperty(os, name, VT_I4, false, v)) field = static_cast<T>(v.lVal);
}

// COM for the length of one reading, undone on every path.
struct ComScope {
  bool ok = SUCCEEDED(CoInitialize());
  ~ComScope() {
    if (ok) CoUninitialize();
  }
};

}  // namespace

bool ZVGetOSVersionInfo(TZVOSVersionInfo& info) {
  if (ApiCache().CopyTo(info)) return true;
  info = TZVOSVersionInfo{};
  win::OSVERSIONINFOEX v;
  v.dwOSVersionInfoSize = win::OSVERSIONINFOEX_SIZE;
  if (!win::GetVersionEx(&v)) {
    v = win::OSVERSIONINFOEX{};
    v.dwOSVersionInfoSize = win::OSVERSIONINFO_SIZE;
    if (!win::GetVersionEx(&v)) return false;
  }
  info.dwMajorVersion = v.dwMajorVersion;
  info.dwMinorVersion = v.dwMinorVersion;
  info.dwBuildNumber = v.dwBuildNumber;
  info.dwPlatformId = v.dwPlatformId;
  info.szCSDVersion = v.szCSDVersion.substr(0, 127);
  info.wServicePackMajor = v.wServicePackMajor;
  info.wServicePackMinor = v.wServicePackMinor;
  info.wSuiteMask = v.wSuiteMask;
  info.wProductType = v.wProductType;
  info.dwSKU = ZVGetProductInfo(info.dwMajorVersion, info.dwMinorVersion, info.wServicePackMajor,
                                info.wServicePackMinor);
  ApiCache().Keep(info);
  return true;
}

DWORD ZVGetProductInfo(DWORD major, DWORD minor, DWORD spMajor, DWORD spMinor) {
  PGetProductInfo entry = BoundGetProductInfo();
  if (!entry) {
    win::SetLastError(win::ERROR_CALL_NOT_IMPLEMENTED);
    return 0;
  }
  DWORD type = 0;
  return entry(major, minor, spMajor, spMinor, &type) ? type : 0;
}

bool GetWmiProperty(IWbemClassObject& object, const std::string& name, VARTYPE type, bool convertNull,
                    VARIANT& value) {
  VARIANT raw;
  if (!SUCCEEDED(object.Get(name, &raw))) return false;
  if (raw.vt == type) {
    value = raw;
    return true;
  }
  if (raw.vt == VT_NULL && !convertNull) return false;
  return SUCCEEDED(VariantChangeType(&value, raw, type));
}

bool ZVOSVersionInfoFromWmiObject(IWbemClassObject& os, TZVOSVersionInfo& info) {
  VARIANT version, osType;
  if (!GetWmiProperty(os, "Version", VT_BSTR, false, version) || version.bstrVal.empty()) return false;
  if (!GetWmiProperty(os, "OSType", VT_I4, false, osType) || osType.lVal < 14 || osType.lVal > 19) return false;
  if (!ParseWmiVersion(version.bstrVal, info)) return false;
  ReadNumber(os, "BuildNumber", info.dwBuildNumber);
  VARIANT csd;
  if (GetWmiProperty(os, "CSDVersion", VT_BSTR, false, csd)) info.szCSDVersion = csd.bstrVal.substr(0, 127);
  if (osType.lVal == 16 || osType.lVal == 17) info.dwPlatformId = 1;
  else if (osType.lVal == 18 || osType.lVal == 19) info.dwPlatformId = 2;
  else info.dwPlatformId = 0;
  ReadNumber(os, "ServicePackMajorVersion", info.wServicePackMajor);
  ReadNumber(os, "ServicePackMinorVersion", info.wServicePackMinor);
  VARIANT suite;
  if (GetWmiProperty(os, "OSProductSuite", VT_I4, false, suite) || GetWmiProperty(os, "SuiteMask", VT_I4, false, suite))
    info.wSuiteMask = static_cast<WORD>(suite.lVal);
  // Single-user terminal services is no terminal server.
  if (info.wSuiteMask & win::VER_SUITE_SINGLEUSERTS) info.wSuiteMask &= static_cast<WORD>(~win::VER_SUITE_TERMINAL);
  ReadNumber(os, "ProductType", info.wProductType);
  ReadNumber(os, "OperatingSystemSKU", info.dwSKU);
  return true;
}

bool ZVGetOSVersionInfoWMI(TZVOSVersionInfo& info) {
  if (WmiCache().CopyTo(info)) return true;
  info = TZVOSVersionInfo{};
  ComScope com;
  if (!com.ok) return false;
  std::shared_ptr<IWbemLocator> locator;
  std::shared_ptr<IWbemServices> services;
  std::shared_ptr<IEnumWbemClassObject> objects;
  std::shared_ptr<IWbemClassObject> os;
  if (!SUCCEEDED(CreateWbemLocator(&locator)) || !SUCCEEDED(locator->ConnectServer("ROOT\\CIMV2", &services)) ||
      !SUCCEEDED(CoSetProxyBlanket(services.get())) ||
      !SUCCEEDED(services->ExecQuery("WQL", "SELECT * FROM Win32_OperatingSystem",
                                     WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY, &objects)))
    return false;
  // A service that does not answer in time leaves the reading false, never the program waiting.
  if (objects->Next(g_wmiTimeoutMs.load(), &os) != S_OK || !os) return false;
  if (!ZVOSVersionInfoFromWmiObject(*os, info)) return false;
  WmiCache().Keep(info);
  return true;
}

void ForgetOSVersionReadings() {
  ApiCache().Forget();
  WmiCache().Forget();
  std::lock_guard guard(Binding().lock);
  Binding().looked = false;
}

bool ZVGetOSVersionInfoFrom(TZVOSVersionInfo& info, int source) {
  switch (source) {
    case 0: return ZVGetOSVersionInfo(info);
    case 1: return ZVGetOSVersionInfoWMI(info);
    default:
      info = TZVOSVersionInfo{};
      win::SetLastError(win::ERROR_INVALID_PARAMETER);
      return false;
  }
}

bool IsOSVersionShimmed() {
  TZVOSVersionInfo api, wmi;
  if (!ZVGetOSVersionInfo(api) || !ZVGetOSVersionInfoWMI(wmi)) return false;
  return api.dwPlatformId != wmi.dwPlatformId || api.dwMajorVersion != wmi.dwMajorVersion ||
         api.dwMinorVersion != wmi.dwMinorVersion;
}

void SetWmiTimeout(std::chrono::milliseconds timeout) { g_wmiTimeoutMs = static_cast<long>(timeout.count()); }

}  // namespace Units
