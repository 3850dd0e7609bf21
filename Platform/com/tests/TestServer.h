#pragma once
// The interface and class of the test server, shared by the server and the tests.
#include "Platform/com/Com.h"

namespace zelvo::test {

// {6B1F0C2E-52A4-4C1D-9E11-3A7D5B60C001}
inline constexpr win::CLSID CLSID_TestObject = {0x6B1F0C2E, 0x52A4, 0x4C1D, {0x9E, 0x11, 0x3A, 0x7D, 0x5B, 0x60, 0xC0, 0x01}};
// {6B1F0C2E-52A4-4C1D-9E11-3A7D5B60C002}
inline constexpr win::IID IID_ITestValue = {0x6B1F0C2E, 0x52A4, 0x4C1D, {0x9E, 0x11, 0x3A, 0x7D, 0x5B, 0x60, 0xC0, 0x02}};

class ITestValue : public win::IUnknown {
 public:
  virtual win::HRESULT GetValue(int* value) = 0;

 protected:
  ~ITestValue() = default;
};

}  // namespace zelvo::test
