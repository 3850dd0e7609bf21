// A tiny in-process server: one class with one interface, a plain export, and a count of live
// objects that decides DllCanUnloadNow.
#include <atomic>

#include "Platform/com/tests/TestServer.h"

using namespace win;
using zelvo::test::CLSID_TestObject;
using zelvo::test::IID_ITestValue;
using zelvo::test::ITestValue;

namespace {

std::atomic<int> g_objects{0};
int g_calls = 0;

class TestObject final : public ComObject<ITestValue, IID_ITestValue> {
 public:
  TestObject() { ++g_objects; }
  HRESULT GetValue(int* value) override {
    if (!value) return E_POINTER;
    *value = 42;
    return S_OK;
  }

 private:
  ~TestObject() override { --g_objects; }
};

ClassFactory<TestObject> g_factory;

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
