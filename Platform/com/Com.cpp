// Shared logic: GUID text, per-thread apartments, the machine's class table and in-process
// object creation through the module table.
#include "Platform/com/Com.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/files/Files.h"
#include "Platform/modules/MachineModules.h"
#include "Platform/registry/RegistryHelpers.h"

namespace win {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `count` hex digits at `pos`, or nullopt.
std::optional<std::uint32_t> ReadHex(std::string_view text, std::size_t pos, std::size_t count) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    int d = HexDigit(text[pos + i]);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  return v;
}

// The calling thread's apartment: how often it was entered and with which model.
struct Apartment {
  int entered = 0;
  DWORD model = 0;
};
thread_local Apartment t_apartment;

DWORD Model(DWORD coInit) { return coInit & COINIT_APARTMENTTHREADED; }

struct ClassTable {
  std::mutex lock;
  std::map<CLSID, LPFNGETCLASSOBJECT> machineClasses;
  std::vector<modules::HMODULE> servers;  // loaded in-process servers, kept for the process's life
};

ClassTable& Classes() {
  static ClassTable t;
  return t;
}

// DllGetClassObject of the class's server, from the machine's table or HKEY_CLASSES_ROOT.
HRESULT FindClassObjectFunction(REFCLSID clsid, LPFNGETCLASSOBJECT* out) {
  ClassTable& t = Classes();
  {
    std::lock_guard guard(t.lock);
    auto it = t.machineClasses.find(clsid);
    if (it != t.machineClasses.end()) {
      *out = it->second;
      return S_OK;
    }
  }
  auto server = RegGetString(HKEY_CLASSES_ROOT, "CLSID\\" + GuidToString(clsid) + "\\InprocServer32", "");
  if (!server || server->empty()) return REGDB_E_CLASSNOTREG;
  std::string path;
  if (ExpandEnvironmentStrings(*server, path) == 0) return REGDB_E_CLASSNOTREG;
  modules::HMODULE module = modules::LoadLibrary(path);
  if (!module) return HRESULT_FROM_WIN32(GetLastError());
  auto proc = modules::GetProcAddress(module, "DllGetClassObject");
  if (!proc) {
    modules::FreeLibrary(module);
    return CO_E_ERRORINDLL;
  }
  {
    std::lock_guard guard(t.lock);
    bool listed = false;
    for (auto m : t.servers) listed = listed || m == module;
    if (listed) modules::FreeLibrary(module);  // one count per server is enough to keep it
    else t.servers.push_back(module);
  }
  *out = reinterpret_cast<LPFNGETCLASSOBJECT>(proc);
  return S_OK;
}

}  // namespace

bool GuidFromString(std::string_view text, GUID* guid) {
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
  if (!guid || text.size() != 38 || text[0] != '{' || text[37] != '}') return false;
  if (text[9] != '-' || text[14] != '-' || text[19] != '-' || text[24] != '-') return false;
  GUID g;
  auto d1 = ReadHex(text, 1, 8), d2 = ReadHex(text, 10, 4), d3 = ReadHex(text, 15, 4);
  if (!d1 || !d2 || !d3) return false;
  g.Data1 = *d1;
  g.Data2 = static_cast<std::uint16_t>(*d2);
  g.Data3 = static_cast<std::uint16_t>(*d3);
  static constexpr std::size_t kByteAt[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    auto b = ReadHex(text, kByteAt[i], 2);
    if (!b) return false;
    g.Data4[i] = static_cast<std::uint8_t>(*b);
  }
  *guid = g;
  return true;
}

std::string GuidToString(const GUID& g) {
  char buf[39];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

HRESULT CoInitializeEx(void* reserved, DWORD coInit) {
  if (reserved) return E_INVALIDARG;
  Apartment& a = t_apartment;
  if (a.entered > 0) {
    if (a.model != Model(coInit)) return RPC_E_CHANGED_MODE;
    ++a.entered;
    return S_FALSE;
  }
  a.entered = 1;
  a.model = Model(coInit);
  return S_OK;
}

HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
  if (t_apartment.entered > 0) --t_apartment.entered;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsContext, void* reserved, REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (reserved) return E_INVALIDARG;
  if (t_apartment.entered == 0) return CO_E_NOTINITIALIZED;
  if ((clsContext & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)) == 0) return REGDB_E_CLASSNOTREG;
  LPFNGETCLASSOBJECT get = nullptr;
  if (HRESULT hr = FindClassObjectFunction(clsid, &get); FAILED(hr)) return hr;
  return get(clsid, riid, object);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsContext, REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  void* factoryObject = nullptr;
  if (HRESULT hr = CoGetClassObject(clsid, clsContext, nullptr, IID_IClassFactory, &factoryObject); FAILED(hr))
    return hr;
  if (!factoryObject) return E_NOINTERFACE;
  auto factory = ComPtr<IClassFactory>::Attach(static_cast<IClassFactory*>(factoryObject));
  HRESULT hr = factory->CreateInstance(outer, riid, object);
  if (FAILED(hr)) *object = nullptr;
  return hr;
}

namespace {

struct ProcessSecurity {
  std::mutex lock;
  bool set = false;
  DWORD impersonation = 0;
  ProgramStartHook startHook = nullptr;
};

ProcessSecurity& Security() {
  static ProcessSecurity s;
  return s;
}

}  // namespace

HRESULT CoInitializeSecurity(void*, LONG, void*, void*, DWORD, DWORD impLevel, void*, DWORD, void*) {
  if (t_apartment.entered == 0) return CO_E_NOTINITIALIZED;
  ProcessSecurity& s = Security();
  std::lock_guard guard(s.lock);
  if (s.set) return RPC_E_TOO_LATE;
  s.set = true;
  s.impersonation = impLevel;
  return S_OK;
}

DWORD CoSecurityImpersonationLevel() {
  ProcessSecurity& s = Security();
  std::lock_guard guard(s.lock);
  return s.impersonation;
}

ProgramStartHook SetProgramStartHook(ProgramStartHook hook) {
  ProcessSecurity& s = Security();
  std::lock_guard guard(s.lock);
  return std::exchange(s.startHook, hook);
}

void RunProgramStartHook() {
  ProgramStartHook hook;
  {
    ProcessSecurity& s = Security();
    std::lock_guard guard(s.lock);
    hook = s.startHook;
  }
  if (hook) hook();
}

void VariantClear(VARIANT* v) {
  if (!v) return;
  if ((v->vt == VT_UNKNOWN || v->vt == VT_DISPATCH) && v->punkVal) v->punkVal->Release();
  *v = VARIANT{};
}

void* CoTaskMemAlloc(std::size_t size) { return std::malloc(size ? size : 1); }

void CoTaskMemFree(void* memory) { std::free(memory); }

void CoRegisterMachineClass(REFCLSID clsid, LPFNGETCLASSOBJECT getClassObject) {
  ClassTable& t = Classes();
  std::lock_guard guard(t.lock);
  if (getClassObject) t.machineClasses[clsid] = getClassObject;
  else t.machineClasses.erase(clsid);
}

}  // namespace win
