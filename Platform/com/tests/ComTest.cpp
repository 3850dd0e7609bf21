// COM on the machine: GUID text, apartments per thread, classes from HKEY_CLASSES_ROOT through a
// real in-process server, and the machine's own classes.
#include <gtest/gtest.h>

#include <thread>

#include "Platform/com/Com.h"
#include "Platform/com/tests/TestServer.h"
#include "Platform/core/Paths.h"
#include "Platform/core/WinError.h"
#include "Platform/registry/RegistryHelpers.h"
#include "tools/testsupport/TestSupport.h"

using namespace win;
using zelvo::test::CLSID_TestObject;
using zelvo::test::IID_ITestValue;
using zelvo::test::ITestValue;

namespace {

const std::string kServer = ZELVO_TEST_COM_SERVER;

LONG RegisterServer(const CLSID& clsid, const std::string& path) {
  return RegSetString(HKEY_CLASSES_ROOT, "CLSID\\" + GuidToString(clsid) + "\\InprocServer32", "", path);
}

// A class the machine itself implements, for the class-table test.
constexpr CLSID kMachineClass = {0x11112222, 0x3333, 0x4444, {0x55, 0x55, 0x66, 0x66, 0x77, 0x77, 0x88, 0x88}};
int g_machineClassAsked = 0;
HRESULT MachineClassObject(REFCLSID, REFIID, void** object) {
  ++g_machineClassAsked;
  *object = nullptr;
  return CLASS_E_CLASSNOTAVAILABLE;
}

}  // namespace

TEST(GuidTest, TextRoundTripsAndBadTextLeavesTheGuid) {
  GUID g;
  ASSERT_TRUE(GuidFromString("{6b1f0c2e-52a4-4c1d-9e11-3a7d5b60c001}", &g));
  EXPECT_EQ(g, CLSID_TestObject);
  EXPECT_EQ(GuidToString(g), "{6B1F0C2E-52A4-4C1D-9E11-3A7D5B60C001}");
  EXPECT_LT(IID_IUnknown, IID_IClassFactory);
  struct Row {
    const char* name;
    const char* text;
  } const rows[] = {
      {"no braces", "6B1F0C2E-52A4-4C1D-9E11-3A7D5B60C001"},
      {"one digit short", "{6B1F0C2E-52A4-4C1D-9E11-3A7D5B60C00}"},
      {"not hex", "{6B1F0C2E-52A4-4C1D-9E11-3A7D5B60C0G1}"},
      {"dash moved", "{6B1F0C2E5-2A4-4C1D-9E11-3A7D5B60C001}"},
      {"empty", ""},
  };
  for (auto const& r : rows) {
    GUID kept = IID_IUnknown;
    EXPECT_FALSE(GuidFromString(r.text, &kept)) << r.name;
    EXPECT_EQ(kept, IID_IUnknown) << r.name;
  }
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), static_cast<HRESULT>(0x8007007E));
  EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
  EXPECT_TRUE(FAILED(E_NOINTERFACE));
  EXPECT_TRUE(SUCCEEDED(S_FALSE));
}

TEST(ComApartmentTest, EachThreadKeepsItsOwnModelAndCount) {
  struct Step {
    const char* name;
    DWORD model;
    HRESULT expected;
  } const steps[] = {
      {"first entry", COINIT_APARTMENTTHREADED, S_OK},
      {"nested, same model", COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE, S_FALSE},
      {"other model", COINIT_MULTITHREADED, RPC_E_CHANGED_MODE},
  };
  for (auto const& s : steps) EXPECT_EQ(CoInitializeEx(nullptr, s.model), s.expected) << s.name;
  // Another thread has no apartment of its own yet and may take the other model.
  std::thread([] {
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_INPROC_SERVER, IID_ITestValue, &object),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
  }).join();
  CoUninitialize();
  CoUninitialize();  // two successful entries, two exits: COM is gone from this thread
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_INPROC_SERVER, IID_ITestValue, &object),
            CO_E_NOTINITIALIZED);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);  // a fresh start, any model
  CoUninitialize();
}

class ComTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  }
  void TearDown() override {
    CoUninitialize();
    MachineTest::TearDown();
  }
};

TEST_F(ComTest, ARegisteredServerIsLoadedByItsFullPathAndAsked) {
  ASSERT_EQ(RegisterServer(CLSID_TestObject, WinPathFromHostPath(kServer)), ERROR_SUCCESS);
  ComPtr<ITestValue> value;
  ASSERT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_INPROC_SERVER, IID_ITestValue, value.put()), S_OK);
  int v = 0;
  EXPECT_EQ(value->GetValue(&v), S_OK);
  EXPECT_EQ(v, 42);
  ComPtr<IUnknown> unknown;
  EXPECT_EQ(value->QueryInterface(IID_IUnknown, unknown.put()), S_OK);
  void* other = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_INPROC_SERVER, IID_IClassFactory, &other),
            E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_INPROC_SERVER, IID_ITestValue, nullptr), E_POINTER);
}

TEST_F(ComTest, ClassesThatCannotBeMadeSayWhy) {
  constexpr CLSID kRelative = {0x1, 0x2, 0x3, {1, 2, 3, 4, 5, 6, 7, 8}};
  constexpr CLSID kNoFactory = {0x1, 0x2, 0x4, {1, 2, 3, 4, 5, 6, 7, 8}};
  constexpr CLSID kMissing = {0x1, 0x2, 0x5, {1, 2, 3, 4, 5, 6, 7, 8}};
  constexpr CLSID kUnknown = {0x1, 0x2, 0x6, {1, 2, 3, 4, 5, 6, 7, 8}};
  constexpr CLSID kNotServed = {0x1, 0x2, 0x7, {1, 2, 3, 4, 5, 6, 7, 8}};
  ASSERT_EQ(RegisterServer(kNotServed, kServer), 0);
  ASSERT_EQ(RegisterServer(kRelative, "server\\" + std::filesystem::path(kServer).filename().string()), 0);
  // A shared object every host has, without DllGetClassObject.
  ASSERT_EQ(RegisterServer(kNoFactory, "/lib/x86_64-linux-gnu/libm.so.6"), 0);
  ASSERT_EQ(RegisterServer(kMissing, "C:\\Windows\\System32\\nothere.dll"), 0);
  struct Row {
    const char* name;
    CLSID clsid;
    HRESULT expected;
  } const rows[] = {
      {"relative server path", kRelative, HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
      {"no DllGetClassObject", kNoFactory, CO_E_ERRORINDLL},
      {"server file missing", kMissing, HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
      {"not registered", kUnknown, REGDB_E_CLASSNOTREG},
      {"server does not serve the class", kNotServed, CLASS_E_CLASSNOTAVAILABLE},
  };
  for (auto const& r : rows) {
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(r.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object), r.expected) << r.name;
    EXPECT_EQ(object, nullptr) << r.name;
  }
}

TEST_F(ComTest, TheMachinesOwnClassesNeedNoRegistration) {
  CoRegisterMachineClass(kMachineClass, &MachineClassObject);
  void* object = nullptr;
  EXPECT_EQ(CoCreateInstance(kMachineClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
            CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(g_machineClassAsked, 1);
  CoRegisterMachineClass(kMachineClass, nullptr);
  EXPECT_EQ(CoCreateInstance(kMachineClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
            REGDB_E_CLASSNOTREG);
  void* memory = CoTaskMemAlloc(16);
  ASSERT_NE(memory, nullptr);
  CoTaskMemFree(memory);
}

TEST(ComSecurityTest, SetOncePerProcessFromAThreadWithCom) {
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE,
                                 nullptr, EOAC_NONE, nullptr),
            CO_E_NOTINITIALIZED)
      << "without COM the call does not count";
  EXPECT_EQ(CoSecurityImpersonationLevel(), 0u);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, 0, nullptr), S_OK);
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 2, nullptr, 0, nullptr), RPC_E_TOO_LATE);
  std::thread([] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 2, nullptr, 0, nullptr), RPC_E_TOO_LATE)
        << "the process's, not the thread's";
  }).join();
  EXPECT_EQ(CoSecurityImpersonationLevel(), RPC_C_IMP_LEVEL_IMPERSONATE) << "the first call's level stays";
  CoUninitialize();
}

namespace {
int g_hookOrder = 0;
int g_firstRanAt = 0, g_secondRanAt = 0;
ProgramStartHook g_beforeSecond = nullptr;
void FirstHook() { g_firstRanAt = ++g_hookOrder; }
void SecondHook() {
  if (g_beforeSecond) g_beforeSecond();
  g_secondRanAt = ++g_hookOrder;
}
}  // namespace

TEST(ComSecurityTest, AStartHookReplacesTheOneBeforeAndMayRunIt) {
  const ProgramStartHook original = SetProgramStartHook(&FirstHook);
  g_beforeSecond = SetProgramStartHook(&SecondHook);
  EXPECT_EQ(g_beforeSecond, &FirstHook);
  RunProgramStartHook();
  EXPECT_EQ(g_firstRanAt, 1);
  EXPECT_EQ(g_secondRanAt, 2);
  SetProgramStartHook(original);
}

TEST(ComSecurityTest, AVariantOwnsTheInterfaceItHolds) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  ASSERT_EQ(RegisterServer(CLSID_TestObject, kServer), ERROR_SUCCESS);
  ComPtr<IUnknown> object;
  ASSERT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, object.put()), S_OK);
  VARIANT v;
  v.vt = VT_UNKNOWN;
  v.punkVal = object.get();
  object->AddRef();
  EXPECT_EQ(object->AddRef(), 3u);
  object->Release();
  VariantClear(&v);
  EXPECT_EQ(v.vt, VT_EMPTY);
  EXPECT_EQ(object->AddRef(), 2u) << "the VARIANT's reference went with it";
  object->Release();
  static_assert(sizeof(VARIANT) == 16);
  CoUninitialize();
}
