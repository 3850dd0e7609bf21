#pragma once
// COM on the machine: GUIDs, HRESULTs, IUnknown and IClassFactory, per-thread apartments and
// in-process object creation.
//
// Interfaces are C++ abstract classes whose virtual functions are declared in Windows' slot
// order (QueryInterface, AddRef, Release first, then the interface's own methods), with no
// virtual destructor in front of them, so an object made by one of the project's shared objects
// and one made by the machine have the same table layout. Objects are reference-counted and
// released with Release(); ComPtr holds one reference.
//
// CoCreateInstance finds a class first in the machine's own class table (classes the machine's
// areas implement, such as the shell's), then under HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32,
// whose default value must be the full path of the server; the server is loaded through the
// module table (so a relative path is refused) and asked through its DllGetClassObject. Loaded
// servers stay loaded for the life of the process.
#include <atomic>
#include <compare>
#include <cstddef>
#include <new>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "Platform/core/WinTypes.h"

namespace win {

struct GUID {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  std::uint8_t Data4[8] = {};
  friend constexpr bool operator==(const GUID&, const GUID&) = default;
  friend constexpr auto operator<=>(const GUID&, const GUID&) = default;
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

constexpr bool IsEqualGUID(const GUID& a, const GUID& b) { return a == b; }

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", hex digits in either case, braces required; false
// for anything else (the GUID is left as it was).
bool GuidFromString(std::string_view text, GUID* guid);
// The braced form with upper-case digits, as StringFromGUID2 writes it.
std::string GuidToString(const GUID& guid);

using HRESULT = std::int32_t;
using SCODE = HRESULT;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);
constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9);
constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3);
constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106);
constexpr HRESULT RPC_E_TOO_LATE = static_cast<HRESULT>(0x80010119);

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
constexpr HRESULT HRESULT_FROM_WIN32(DWORD error) {
  return error == 0 || static_cast<HRESULT>(error) <= 0
             ? static_cast<HRESULT>(error)
             : static_cast<HRESULT>((error & 0x0000FFFFu) | 0x80070000u);
}
constexpr DWORD HRESULT_CODE(HRESULT hr) { return static_cast<DWORD>(hr) & 0xFFFFu; }

// {00000000-0000-0000-C000-000000000046} and {00000001-0000-0000-C000-000000000046}.
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

class IUnknown {
 public:
  virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;  // objects go through Release, never delete from an interface
};

class IClassFactory : public IUnknown {
 public:
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) = 0;
  virtual HRESULT LockServer(int lock) = 0;

 protected:
  ~IClassFactory() = default;
};

class IDispatch;

// {00020400-0000-0000-C000-000000000046}. Dual interfaces derive from it; the machine's own
// objects answer its late-binding calls with E_NOTIMPL (their callers bind early).
inline constexpr IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// The machine's variant types, one set for every area (WMI's properties among them).
using VARTYPE = std::uint16_t;
constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_NULL = 1;
constexpr VARTYPE VT_I2 = 2;
constexpr VARTYPE VT_I4 = 3;
constexpr VARTYPE VT_R4 = 4;
constexpr VARTYPE VT_BSTR = 8;
constexpr VARTYPE VT_DISPATCH = 9;
constexpr VARTYPE VT_BOOL = 11;
constexpr VARTYPE VT_UNKNOWN = 13;
constexpr VARTYPE VT_UI4 = 19;

// A VARIANT as its 16 bytes lie in memory (type, three reserved words, then the value), so one
// passed by value is four 32-bit words. It carries a 32-bit integer or an interface; one holding
// an interface owns one reference to it, which VariantClear releases.
struct VARIANT {
  VARTYPE vt = VT_EMPTY;
  std::uint16_t wReserved1 = 0, wReserved2 = 0, wReserved3 = 0;
  union {
    std::uint64_t bits = 0;  // all eight bytes zero in a new VARIANT
    std::int32_t lVal;       // VT_I4
    IUnknown* punkVal;       // VT_UNKNOWN
    IDispatch* pdispVal;     // VT_DISPATCH
  };
};
static_assert(sizeof(VARIANT) == 16);

class IDispatch : public IUnknown {
 public:
  virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
  virtual HRESULT GetTypeInfo(UINT index, DWORD locale, void** typeInfo) = 0;
  virtual HRESULT GetIDsOfNames(REFIID riid, const char* const* names, UINT count, DWORD locale, LONG* ids) = 0;
  virtual HRESULT Invoke(LONG id, REFIID riid, DWORD locale, WORD flags, void* params, VARIANT* result,
                         void* exception, UINT* argError) = 0;

 protected:
  ~IDispatch() = default;
};

// Releases an interface the VARIANT holds and leaves it VT_EMPTY.
void VariantClear(VARIANT* v);

// {00020404-0000-0000-C000-000000000046}: a walk over VARIANTs, as a collection's _NewEnum gives.
inline constexpr IID IID_IEnumVARIANT = {0x00020404, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

class IEnumVARIANT : public IUnknown {
 public:
  // Up to `count` items into `items`: S_OK when all were given, S_FALSE when fewer. Each item
  // handed out holds its own reference.
  virtual HRESULT Next(ULONG count, VARIANT* items, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumVARIANT** copy) = 0;

 protected:
  ~IEnumVARIANT() = default;
};

// The export every in-process server has.
using LPFNGETCLASSOBJECT = HRESULT (*)(REFCLSID clsid, REFIID riid, void** object);
using LPFNCANUNLOADNOW = HRESULT (*)();

// Apartment models.
constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;

// Contexts; the machine runs every class in process.
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_ALL = 0x17;

// The calling thread's apartment: the first call gives S_OK, a further one with the same model
// S_FALSE (each needs its CoUninitialize), one with the other model RPC_E_CHANGED_MODE (and
// needs none).
HRESULT CoInitializeEx(void* reserved, DWORD coInit);
HRESULT CoInitialize(void* reserved);
void CoUninitialize();

// The process's COM security, set once: the first call from a thread with COM gives S_OK, every
// later one in the process RPC_E_TOO_LATE (CO_E_NOTINITIALIZED on a thread without COM, which
// does not count as the call). The machine keeps the levels asked for; its objects are all in
// process, so nothing is authenticated.
constexpr DWORD RPC_C_AUTHN_LEVEL_DEFAULT = 0;
constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
constexpr DWORD EOAC_NONE = 0;
HRESULT CoInitializeSecurity(void* securityDescriptor, LONG authServices, void* authServiceList, void* reserved1,
                             DWORD authnLevel, DWORD impLevel, void* authList, DWORD capabilities, void* reserved3);
// The impersonation level the process's security was set to; 0 while it is not set.
DWORD CoSecurityImpersonationLevel();

// The hook a program runs as it starts (its application's initialisation), before its first
// window. Setting one returns the hook it replaces, which the new hook is expected to run.
using ProgramStartHook = void (*)();
ProgramStartHook SetProgramStartHook(ProgramStartHook hook);
// Runs the installed hook, if any; a program calls this once at start.
void RunProgramStartHook();

// CO_E_NOTINITIALIZED on a thread without COM; REGDB_E_CLASSNOTREG for a class neither the
// machine nor HKEY_CLASSES_ROOT knows; the loader's error as an HRESULT when the server does not
// load; CO_E_ERRORINDLL when it has no DllGetClassObject; else what the factory answers.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsContext, REFIID riid, void** object);
HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsContext, void* reserved, REFIID riid, void** object);

// Memory handed between objects and callers.
void* CoTaskMemAlloc(std::size_t size);
void CoTaskMemFree(void* memory);

// The machine's own classes: `getClassObject` answers as a server's DllGetClassObject would.
// Registering a class again replaces its entry; a null function removes it.
void CoRegisterMachineClass(REFCLSID clsid, LPFNGETCLASSOBJECT getClassObject);

// Reference counting and QueryInterface for an object made by `new` that implements `Interface`:
// it answers IID_IUnknown and each IID of `iids` (the interface and the ones it derives from)
// with its `Interface`, and deletes itself at its last Release. Header-only, so an in-process
// server of the project's own uses it without linking the machine.
template <typename Interface, const IID&... iids>
class ComObject : public Interface {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || ((riid == iids) || ...)) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~ComObject() = default;  // after the interface's slots: the table layout stays Windows'

 private:
  std::atomic<ULONG> refs_{1};
};

// A class factory that lives as one static instance per class and process: its references are
// not counted, as a server's static factory's are not. A factory says in CreateInstance which
// object to make (Make).
class StaticClassFactory : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *object = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT LockServer(int) override { return S_OK; }

 protected:
  // A new `Object` (a ComObject) answering `riid`.
  template <typename Object>
  static HRESULT Make(REFIID riid, void** object) {
    auto* o = new (std::nothrow) Object;
    if (!o) return E_OUTOFMEMORY;
    HRESULT hr = o->QueryInterface(riid, object);
    o->Release();
    return hr;
  }
};

// The class factory of `Object` (a ComObject).
template <typename Object>
class ClassFactory final : public StaticClassFactory {
 public:
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return Make<Object>(riid, object);
  }
};

// One reference to an interface, released when the holder goes.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  ComPtr(const ComPtr& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  ComPtr(ComPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ComPtr& operator=(ComPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ComPtr() {
    if (p_) p_->Release();
  }
  // Takes over a reference the caller already holds.
  static ComPtr Attach(T* p) {
    ComPtr r;
    r.p_ = p;
    return r;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Releases what is held and gives the slot for an out argument.
  void** put() {
    reset();
    return reinterpret_cast<void**>(&p_);
  }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

}  // namespace win
