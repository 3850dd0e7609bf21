#pragma once
// The statistics client's COM object and interfaces. Each interface exists in two forms with
// the same identifier: the library's own, with plain HRESULT results (`...StdCall`, declared
// with the library in slot order), and the checked form here, whose calls return their value
// and raise EOleSysError when the library reports a failure.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "Outside/ZVPSAPI/ZVPSAPIDecl.h"
#include "Platform/com/Com.h"

namespace zvapps {

// A failed HRESULT from a checked call.
class EOleSysError : public std::runtime_error {
 public:
  explicit EOleSysError(win::HRESULT hr);
  win::HRESULT ErrorCode() const { return code_; }

 private:
  win::HRESULT code_;
};

// Raises EOleSysError when hr reports failure.
void OleCheck(win::HRESULT hr);

// A checked interface: an empty one (operator bool false) stands for "not available".
template <typename StdCall>
class TCheckedInterface {
 public:
  TCheckedInterface() = default;
  explicit TCheckedInterface(win::ComPtr<StdCall> raw) : raw_(std::move(raw)) {}
  explicit operator bool() const { return static_cast<bool>(raw_); }
  StdCall* StdCallForm() const { return raw_.get(); }

 protected:
  StdCall* Checked() const {
    if (!raw_) OleCheck(win::E_POINTER);
    return raw_.get();
  }
  win::ComPtr<StdCall> raw_;
};

// The interface `iid` of `object`, empty when the object is none or does not have it.
template <typename Checked, typename StdCall>
Checked QueryChecked(win::IUnknown* object, const win::IID& iid) {
  win::ComPtr<StdCall> raw;
  if (!object || win::FAILED(object->QueryInterface(iid, raw.put()))) return Checked();
  return Checked(std::move(raw));
}

class IZelvoProgramList : public TCheckedInterface<IZelvoProgramListStdCall> {
 public:
  using TCheckedInterface::TCheckedInterface;
  std::string GetItem(std::int32_t index) const;
  std::int32_t GetCount() const;
};

class IZelvoPrograms : public TCheckedInterface<IZelvoProgramsStdCall> {
 public:
  using TCheckedInterface::TCheckedInterface;
  IZelvoProgramList GetUnusedPrograms(std::int32_t dayLimit) const;
};

class IZelvoProgramUsageInfo : public TCheckedInterface<IZelvoProgramUsageInfoStdCall> {
 public:
  using TCheckedInterface::TCheckedInterface;
  static IZelvoProgramUsageInfo Query(win::IUnknown* object) {
    return QueryChecked<IZelvoProgramUsageInfo, IZelvoProgramUsageInfoStdCall>(object, IID_IZelvoProgramUsageInfo);
  }
  std::int32_t GetUsageValue(const std::string& productId, std::int32_t param) const;
};

class IZelvoProgramStatistics : public TCheckedInterface<IZelvoProgramStatisticsStdCall> {
 public:
  using TCheckedInterface::TCheckedInterface;
  static IZelvoProgramStatistics Query(win::IUnknown* object) {
    return QueryChecked<IZelvoProgramStatistics, IZelvoProgramStatisticsStdCall>(object, IID_IZelvoProgramStatistics);
  }
  IZelvoPrograms GetPrograms() const;
  double GetFirstDate() const;
  std::int32_t CountUsageDays(double from, double to) const;
  std::uint32_t GetManagerHandle() const;
};

}  // namespace zvapps
