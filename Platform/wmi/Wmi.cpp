// Emulated: the WMI service's Win32_OperatingSystem and Win32_WinSAT, answered from the machine's
// registry.
#include "Platform/wmi/Wmi.h"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "Platform/core/Strings.h"
#include "Platform/core/Time.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/system/System.h"
#include "Platform/registry/MachineInfo.h"

namespace win::wmi {

namespace {

thread_local int g_comCount = 0;
std::atomic<long long> g_answerDelayMs{0};
std::atomic<long> g_queries{0};

VARIANT Int(std::int32_t v) {
  VARIANT out;
  out.vt = VT_I4;
  out.lVal = v;
  return out;
}

VARIANT Text(std::string v) {
  VARIANT out;
  out.vt = VT_BSTR;
  out.bstrVal = std::move(v);
  return out;
}

VARIANT Null() {
  VARIANT out;
  out.vt = VT_NULL;
  return out;
}

// Unix seconds as a CIM date-time in local time, with the zone's offset at that instant.
std::optional<std::string> CimDateTime(std::int64_t unixSeconds) {
  SYSTEMTIME utc, local;
  if (!FileTimeToSystemTime(FileTimeFromUnixSeconds(unixSeconds), utc) || !SystemTimeToTzSpecificLocalTime(utc, local))
    return std::nullopt;
  FILETIME localTime;
  if (!SystemTimeToFileTime(local, localTime)) return std::nullopt;
  const int bias = static_cast<int>((UnixSecondsFromFileTime(localTime) - unixSeconds) / 60) % 1000;
  char text[64];
  std::snprintf(text, sizeof text, "%04u%02u%02u%02u%02u%02u.000000%c%03d", local.wYear, local.wMonth, local.wDay,
                local.wHour, local.wMinute, local.wSecond, bias < 0 ? '-' : '+',
                bias < 0 ? -bias : bias);
  return std::string(text);
}

class OperatingSystem : public IWbemClassObject {
 public:
  explicit OperatingSystem(const machine::OsVersionFacts& v) {
    std::string version = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build);
    props_["VERSION"] = Text(version);
    props_["BUILDNUMBER"] = Text(std::to_string(v.build));
    props_["CSDVERSION"] = v.csdVersion.empty() ? Null() : Text(v.csdVersion);
    props_["OSTYPE"] = Int(18);  // WINNT
    props_["SERVICEPACKMAJORVERSION"] = Int(v.spMajor);
    props_["SERVICEPACKMINORVERSION"] = Int(v.spMinor);
    props_["OSPRODUCTSUITE"] = Int(v.suiteMask);
    props_["PRODUCTTYPE"] = Int(v.productType);
    // Setup keeps the installation time in seconds since 1970 (UTC).
    auto installed = RegGetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "InstallDate",
                                 KEY_WOW64_64KEY);
    auto installDate = installed ? CimDateTime(*installed) : std::nullopt;
    props_["INSTALLDATE"] = installDate ? Text(*installDate) : Null();
    // SuiteMask and OperatingSystemSKU came with Windows Vista.
    if (v.major >= 6) {
      props_["SUITEMASK"] = Int(v.suiteMask);
      props_["OPERATINGSYSTEMSKU"] = Int(static_cast<std::int32_t>(v.sku));
    }
  }

  HRESULT Get(std::string_view name, VARIANT* value) override {
    if (!value) return WBEM_E_INVALID_PARAMETER;
    auto it = props_.find(UpcaseName(name));
    if (it == props_.end()) return WBEM_E_NOT_FOUND;
    *value = it->second;
    return S_OK;
  }

 private:
  std::map<std::string, VARIANT> props_;
};

constexpr const char* kGraphicsScoreValue = "WinSATGraphicsScore";

// The assessment Windows keeps of the machine; only the graphics score is the machine's own.
class WinSAT : public IWbemClassObject {
 public:
  explicit WinSAT(float graphicsScore) : graphics_(graphicsScore) {}
  HRESULT Get(std::string_view name, VARIANT* value) override {
    if (!value) return WBEM_E_INVALID_PARAMETER;
    const std::string key = UpcaseName(name);
    if (key == "GRAPHICSSCORE") {
      *value = VARIANT{};
      value->vt = VT_R4;
      value->fltVal = graphics_;
      return S_OK;
    }
    if (key == "WINSATASSESSMENTSTATE") {  // 1: the assessment is valid
      *value = Int(1);
      return S_OK;
    }
    if (key == "CPUSCORE" || key == "D3DSCORE" || key == "DISKSCORE" || key == "MEMORYSCORE" || key == "WINSPRLEVEL") {
      *value = Null();
      return S_OK;
    }
    return WBEM_E_NOT_FOUND;
  }

 private:
  float graphics_;
};

// The score the setting gives: a number from 1.0 to 9.9 with at most one decimal, as Vista
// rates; anything else is no assessment.
std::optional<float> GraphicsScoreSetting() {
  auto text = RegGetString(HKEY_LOCAL_MACHINE, machine::kMachineSettings, kGraphicsScoreValue, KEY_WOW64_64KEY);
  if (!text) return std::nullopt;
  std::string_view t = Trim(*text);
  const bool whole = t.size() == 1;
  if (!whole && (t.size() != 3 || t[1] != '.' || t[2] < '0' || t[2] > '9')) return std::nullopt;
  if (t[0] < '1' || t[0] > '9') return std::nullopt;
  const int tenths = (t[0] - '0') * 10 + (whole ? 0 : t[2] - '0');
  return static_cast<float>(tenths) / 10.0f;
}

class SProperty : public ISWbemProperty {
 public:
  explicit SProperty(VARIANT value) : value_(std::move(value)) {}
  HRESULT get_Value(VARIANT* value) override {
    if (!value) return E_POINTER;
    *value = value_;
    return S_OK;
  }

 private:
  VARIANT value_;
};

class SPropertySet : public ISWbemPropertySet {
 public:
  explicit SPropertySet(std::shared_ptr<IWbemClassObject> object) : object_(std::move(object)) {}
  HRESULT Item(std::string_view name, long, std::shared_ptr<ISWbemProperty>* property) override {
    if (!property) return E_POINTER;
    VARIANT value;
    HRESULT hr = object_->Get(name, &value);
    if (!SUCCEEDED(hr)) return hr;
    *property = std::make_shared<SProperty>(std::move(value));
    return S_OK;
  }

 private:
  std::shared_ptr<IWbemClassObject> object_;
};

class SObject : public ISWbemObject {
 public:
  explicit SObject(std::shared_ptr<IWbemClassObject> object) : object_(std::move(object)) {}
  HRESULT get_Properties_(std::shared_ptr<ISWbemPropertySet>* properties) override {
    if (!properties) return E_POINTER;
    *properties = std::make_shared<SPropertySet>(object_);
    return S_OK;
  }

 private:
  std::shared_ptr<IWbemClassObject> object_;
};

class Enumerator : public IEnumWbemClassObject {
 public:
  Enumerator(std::vector<std::shared_ptr<IWbemClassObject>> objects, std::chrono::steady_clock::time_point ready)
      : objects_(std::move(objects)), ready_(ready) {}

  HRESULT Next(long timeoutMs, std::shared_ptr<IWbemClassObject>* object) override {
    if (!object) return WBEM_E_INVALID_PARAMETER;
    if (g_comCount == 0) return CO_E_NOTINITIALIZED;
    auto now = std::chrono::steady_clock::now();
    if (now < ready_) {
      if (timeoutMs != WBEM_INFINITE && now + std::chrono::milliseconds(timeoutMs) < ready_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        return WBEM_S_TIMEDOUT;
      }
      std::this_thread::sleep_until(ready_);
    }
    if (next_ >= objects_.size()) return WBEM_S_FALSE;
    *object = objects_[next_++];
    return S_OK;
  }

 private:
  std::vector<std::shared_ptr<IWbemClassObject>> objects_;
  std::size_t next_ = 0;
  std::chrono::steady_clock::time_point ready_;
};

class Services : public IWbemServices {
 public:
  HRESULT ExecQuery(std::string_view language, std::string_view query, long,
                    std::shared_ptr<IEnumWbemClassObject>* enumerator) override {
    if (!enumerator) return WBEM_E_INVALID_PARAMETER;
    if (g_comCount == 0) return CO_E_NOTINITIALIZED;
    ++g_queries;
    if (!NamesEqual(language, "WQL")) return WBEM_E_INVALID_QUERY_TYPE;
    std::vector<std::string> words;
    for (const std::string& w : SplitString(query, ' '))
      if (!w.empty()) words.push_back(w);
    if (words.size() != 4 || !NamesEqual(words[0], "SELECT") || words[1] != "*" || !NamesEqual(words[2], "FROM"))
      return WBEM_E_INVALID_QUERY;
    std::vector<std::shared_ptr<IWbemClassObject>> objects;
    if (NamesEqual(words[3], "Win32_OperatingSystem")) {
      if (auto v = machine::ReadOsVersion()) objects.push_back(std::make_shared<OperatingSystem>(*v));
    } else if (NamesEqual(words[3], "Win32_WinSAT")) {
      // The assessment came with Windows Vista.
      auto v = machine::ReadOsVersion();
      if (!v || v->major < 6) return WBEM_E_INVALID_CLASS;
      if (auto score = GraphicsScoreSetting()) objects.push_back(std::make_shared<WinSAT>(*score));
    } else {
      return WBEM_E_INVALID_CLASS;
    }
    auto ready = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_answerDelayMs.load());
    *enumerator = std::make_shared<Enumerator>(std::move(objects), ready);
    return S_OK;
  }
};

class Locator : public IWbemLocator {
 public:
  HRESULT ConnectServer(std::string_view nameSpace, std::shared_ptr<IWbemServices>* services) override {
    if (!services) return WBEM_E_INVALID_PARAMETER;
    if (g_comCount == 0) return CO_E_NOTINITIALIZED;
    if (!NamesEqual(nameSpace, "ROOT\\CIMV2")) return WBEM_E_INVALID_NAMESPACE;
    *services = std::make_shared<Services>();
    return S_OK;
  }
};

}  // namespace

HRESULT VariantChangeType(VARIANT* destination, const VARIANT& source, VARTYPE type) {
  if (!destination) return E_POINTER;
  if (source.vt == type) {
    *destination = source;
    return S_OK;
  }
  if (type == VT_BSTR && source.vt == VT_I4) {
    *destination = Text(std::to_string(source.lVal));
    return S_OK;
  }
  if (type == VT_I4 && source.vt == VT_BSTR) {
    std::string_view text = Trim(source.bstrVal);
    std::int32_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return DISP_E_TYPEMISMATCH;
    *destination = Int(n);
    return S_OK;
  }
  return DISP_E_TYPEMISMATCH;
}

HRESULT CoInitialize() { return g_comCount++ == 0 ? S_OK : S_FALSE; }

void CoUninitialize() {
  if (g_comCount > 0) --g_comCount;
}

HRESULT CreateWbemLocator(std::shared_ptr<IWbemLocator>* locator) {
  if (!locator) return E_POINTER;
  if (g_comCount == 0) return CO_E_NOTINITIALIZED;
  *locator = std::make_shared<Locator>();
  return S_OK;
}

HRESULT GetSWbemObject(std::shared_ptr<IWbemClassObject> object, std::shared_ptr<ISWbemObject>* scripting) {
  if (!scripting || !object) return E_POINTER;
  *scripting = std::make_shared<SObject>(std::move(object));
  return S_OK;
}

HRESULT CoSetProxyBlanket(IWbemServices* services) { return services ? S_OK : E_POINTER; }

DWORD SetWinSATGraphicsScoreSetting(const std::optional<std::string>& score) {
  if (score)
    return static_cast<DWORD>(
        RegSetString(HKEY_LOCAL_MACHINE, machine::kMachineSettings, kGraphicsScoreValue, *score, REG_SZ, KEY_WOW64_64KEY));
  RegKey key;
  LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, machine::kMachineSettings, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, key.put());
  if (rc == ERROR_SUCCESS) rc = RegDeleteValue(key.get(), kGraphicsScoreValue);
  return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : static_cast<DWORD>(rc);
}

long QueryCountForTest() { return g_queries.load(); }

void SetAnswerDelayForTest(std::chrono::milliseconds delay) { g_answerDelayMs = delay.count(); }

}  // namespace win::wmi
