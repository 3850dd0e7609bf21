// Emulated: the WMI service's Win32_OperatingSystem, answered from the machine's registry.
#include "Platform/wmi/Wmi.h"

#include <atomic>
#include <charconv>
#include <map>
#include <thread>
#include <vector>

#include "Platform/core/Strings.h"
#include "Platform/system/System.h"

namespace win::wmi {

namespace {

thread_local int g_comCount = 0;
std::atomic<long long> g_answerDelayMs{0};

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
    if (!NamesEqual(language, "WQL")) return WBEM_E_INVALID_QUERY_TYPE;
    std::vector<std::string> words;
    for (const std::string& w : SplitString(query, ' '))
      if (!w.empty()) words.push_back(w);
    if (words.size() != 4 || !NamesEqual(words[0], "SELECT") || words[1] != "*" || !NamesEqual(words[2], "FROM"))
      return WBEM_E_INVALID_QUERY;
    if (!NamesEqual(words[3], "Win32_OperatingSystem")) return WBEM_E_INVALID_CLASS;
    std::vector<std::shared_ptr<IWbemClassObject>> objects;
    if (auto v = machine::ReadOsVersion()) objects.push_back(std::make_shared<OperatingSystem>(*v));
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

HRESULT CoSetProxyBlanket(IWbemServices* services) { return services ? S_OK : E_POINTER; }

void SetAnswerDelayForTest(std::chrono::milliseconds delay) { g_answerDelayMs = delay.count(); }

}  // namespace win::wmi
