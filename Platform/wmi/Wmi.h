#pragma once
// WMI, as far as the system asks it: the locator, a connection to ROOT\CIMV2, a query over
// Win32_OperatingSystem or (from Vista on) Win32_WinSAT, its enumerator and the object's properties, in COM's shape
// (interfaces held by std::shared_ptr; HRESULTs; properties as VARIANTs), and the scripting
// interface's view of an object (ISWbemObject: its property set, a property by name, its value).
// Date-time properties are CIM date-time texts ("yyyymmddHHMMSS.mmmmmmsUUU", local time with its
// offset from UTC in minutes). Win32_OperatingSystem
// reports the machine's true Windows whatever a program's compatibility layers say. The
// Win32_WinSAT's GraphicsScore (VT_R4) is the machine's setting
// HKLM\SOFTWARE\Zelvo\Machine "WinSATGraphicsScore" (a text such as "1.0"); without it (or with
// a text that is no number from 1.0 to 9.9) Windows has no valid assessment and the query yields
// no object. The
// enumerator's Next waits at most its time-out for the service's answer (WBEM_S_TIMEDOUT when
// the answer is not there by then).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/com/Com.h"
#include "Platform/core/WinTypes.h"

namespace win::wmi {

using win::HRESULT;
using win::S_FALSE;
using win::S_OK;
constexpr HRESULT WBEM_S_FALSE = 1;
constexpr HRESULT WBEM_S_TIMEDOUT = 0x00040004;
using win::CO_E_NOTINITIALIZED;
using win::E_POINTER;
constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005);
constexpr HRESULT WBEM_E_NOT_FOUND = static_cast<HRESULT>(0x80041002);
constexpr HRESULT WBEM_E_INVALID_PARAMETER = static_cast<HRESULT>(0x80041008);
constexpr HRESULT WBEM_E_INVALID_NAMESPACE = static_cast<HRESULT>(0x8004100E);
constexpr HRESULT WBEM_E_INVALID_CLASS = static_cast<HRESULT>(0x80041010);
constexpr HRESULT WBEM_E_INVALID_QUERY = static_cast<HRESULT>(0x80041017);
constexpr HRESULT WBEM_E_INVALID_QUERY_TYPE = static_cast<HRESULT>(0x80041018);
using win::SUCCEEDED;

constexpr long WBEM_FLAG_RETURN_IMMEDIATELY = 0x10;
constexpr long WBEM_FLAG_FORWARD_ONLY = 0x20;
constexpr long WBEM_INFINITE = -1;

// Variant types the properties take, COM's (WMI hands uint16 and uint32 properties as VT_I4).
using win::VARTYPE;
using win::VT_BOOL;
using win::VT_BSTR;
using win::VT_EMPTY;
using win::VT_I2;
using win::VT_I4;
using win::VT_NULL;
using win::VT_R4;
using win::VT_UI4;

// A property's value as WMI's callers take it: COM's variant types, the text owned by value
// (the COM VARIANT's 16 bytes carry numbers and interfaces only).
struct VARIANT {
  VARTYPE vt = VT_EMPTY;
  std::int32_t lVal = 0;
  std::string bstrVal;
  float fltVal = 0;  // VT_R4
};

// VariantChangeType: numbers to text and back (a text that is not a whole 32-bit number fails
// with DISP_E_TYPEMISMATCH, as do VT_NULL and VT_EMPTY).
HRESULT VariantChangeType(VARIANT* destination, const VARIANT& source, VARTYPE type);

// COM on the calling thread: CoInitialize counts, CoUninitialize undoes one. WMI calls of a
// thread without COM fail with CO_E_NOTINITIALIZED.
HRESULT CoInitialize();
void CoUninitialize();

class IWbemClassObject {
 public:
  virtual ~IWbemClassObject() = default;
  // A property by name (case-insensitive); WBEM_E_NOT_FOUND when the class has none on this
  // Windows.
  virtual HRESULT Get(std::string_view name, VARIANT* value) = 0;
};

// The scripting interfaces over a class object: Properties_ is the object's property set, Item
// one property of it by name (WBEM_E_NOT_FOUND when the object has none), Value its VARIANT.
class ISWbemProperty {
 public:
  virtual ~ISWbemProperty() = default;
  virtual HRESULT get_Value(VARIANT* value) = 0;
};

class ISWbemPropertySet {
 public:
  virtual ~ISWbemPropertySet() = default;
  virtual HRESULT Item(std::string_view name, long flags, std::shared_ptr<ISWbemProperty>* property) = 0;
};

class ISWbemObject {
 public:
  virtual ~ISWbemObject() = default;
  virtual HRESULT get_Properties_(std::shared_ptr<ISWbemPropertySet>* properties) = 0;
};

// The scripting object of a class object, as the scripting API's object sets hand it out.
HRESULT GetSWbemObject(std::shared_ptr<IWbemClassObject> object, std::shared_ptr<ISWbemObject>* scripting);

class IEnumWbemClassObject {
 public:
  virtual ~IEnumWbemClassObject() = default;
  // The next object: S_OK, WBEM_S_FALSE when there is none left, WBEM_S_TIMEDOUT when the
  // answer did not come within `timeoutMs` (WBEM_INFINITE waits for it).
  virtual HRESULT Next(long timeoutMs, std::shared_ptr<IWbemClassObject>* object) = 0;
};

class IWbemServices {
 public:
  virtual ~IWbemServices() = default;
  // "WQL" only; "SELECT * FROM <class>" with Win32_OperatingSystem or (Vista) Win32_WinSAT.
  virtual HRESULT ExecQuery(std::string_view language, std::string_view query, long flags,
                            std::shared_ptr<IEnumWbemClassObject>* enumerator) = 0;
};

class IWbemLocator {
 public:
  virtual ~IWbemLocator() = default;
  // "ROOT\CIMV2" (any case) only; the local computer's.
  virtual HRESULT ConnectServer(std::string_view nameSpace, std::shared_ptr<IWbemServices>* services) = 0;
};

// CoCreateInstance(CLSID_WbemLocator, in-process).
HRESULT CreateWbemLocator(std::shared_ptr<IWbemLocator>* locator);
// The proxy blanket: the machine asks no credentials of its own callers, so any settings pass.
HRESULT CoSetProxyBlanket(IWbemServices* services);

// Writes the machine's graphics score ("1.0"; nullopt removes it: no assessment).
DWORD SetWinSATGraphicsScoreSetting(const std::optional<std::string>& score);

// Test hook: how many queries this process has run (so a test can see WMI was not asked).
long QueryCountForTest();

// Test hook: how long the service takes to answer a query from now on (0 by default).
void SetAnswerDelayForTest(std::chrono::milliseconds delay);

}  // namespace win::wmi
