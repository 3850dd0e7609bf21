// A tiny in-process server: one class with one interface, a plain export, and a count of live
// objects that decides DllCanUnloadNow.
#include <atomic>
#include <new>

#include "Platform/com/tests/TestServer.h"

using namespace win;
using zelvo::test::CLSID_TestObject;
using zelvo::test::IID_ITestValue;
using zelvo::test::ITestValue;

namespace {

std::atomic<int> g_objects{0};
int g_calls = 0;

class TestObject final : public ITestValue {
 public:
  TestObject() { ++g_objects; }
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ITestValue) {
      *object = static_cast<ITestValue*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG r = --refs_;
    if (r == 0) delete this;
    return r;
  }
  HRESULT GetValue(int* value) override {
    if (!value) return E_POINTER;
    *value = 42;
    return S_OK;
  }

 private:
  ~TestObject() { --g_objects; }
  std::atomic<ULONG> refs_{1};
};

class Factory final : public IClassFactory {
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
  ULONG AddRef() override { return 2; }  // a static object
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* o = new (std::nothrow) TestObject;
    if (!o) return E_OUTOFMEMORY;
    HRESULT hr = o->QueryInterface(riid, object);
    o->Release();
    return hr;
  }
  HRESULT LockServer(int) override { return S_OK; }
};

Factory g_factory;

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid,
                                                                            void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (clsid != CLSID_TestObject) return CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(riid, object);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  return g_objects == 0 ? S_OK : S_FALSE;
}

// Counts its calls since the object was loaded: a fresh load starts again at 1.
extern "C" __attribute__((visibility("default"))) int ZelvoTestCalls() { return ++g_calls; }
