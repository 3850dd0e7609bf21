// The statistics client's in-process COM server: the class ZelvoProgramStatistics and the
// program lists it hands out, over the same manager as the flat exports.
#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "Outside/ZVPSAPI/ClientObjects.h"
#include "Outside/ZVPSAPI/ZVPSAPI.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"

namespace zvpsapi {

namespace {

using win::HRESULT;
using win::REFIID;
using win::ULONG;

// Objects alive (and server locks): DllCanUnloadNow answers S_OK only at 0.
std::atomic<long> g_liveObjects{0};

// A text handed to the caller, who frees it with CoTaskMemFree.
HRESULT HandOut(const std::string& utf8, char16_t** out) {
  if (!out) return win::E_POINTER;
  const std::u16string text = win::Utf8ToUtf16(utf8);
  auto* copy = static_cast<char16_t*>(win::CoTaskMemAlloc((text.size() + 1) * sizeof(char16_t)));
  if (!copy) return win::E_OUTOFMEMORY;
  std::copy(text.begin(), text.end(), copy);
  copy[text.size()] = 0;
  *out = copy;
  return win::S_OK;
}

HRESULT ReadFailure() { return win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA); }

// Reference counting and the live-object count for every class of the server.
template <typename Derived>
class RefCounted {
 public:
  RefCounted() { ++g_liveObjects; }
  ULONG AddRefImpl() { return ++refs_; }
  ULONG ReleaseImpl() {
    const ULONG left = --refs_;
    if (left == 0) delete static_cast<Derived*>(this);
    return left;
  }

 protected:
  ~RefCounted() { --g_liveObjects; }

 private:
  std::atomic<ULONG> refs_{1};
};

class CProgramList final : public IZelvoProgramListStdCall, public RefCounted<CProgramList> {
 public:
  explicit CProgramList(std::vector<std::string> items) : items_(std::move(items)) {}

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return win::E_POINTER;
    *object = nullptr;
    if (riid != win::IID_IUnknown && riid != IID_IZelvoProgramList) return win::E_NOINTERFACE;
    *object = static_cast<IZelvoProgramListStdCall*>(this);
    AddRef();
    return win::S_OK;
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }

  HRESULT GetItem(std::int32_t index, char16_t** productId) override {
    if (index < 0 || static_cast<std::size_t>(index) >= items_.size()) return win::E_INVALIDARG;
    return HandOut(items_[static_cast<std::size_t>(index)], productId);
  }
  HRESULT GetCount(std::int32_t* count) override {
    if (!count) return win::E_POINTER;
    *count = static_cast<std::int32_t>(items_.size());
    return win::S_OK;
  }
  HRESULT IndexOf(const char16_t* productId, std::int32_t* index) override {
    if (!index) return win::E_POINTER;
    auto id = ProductIdFromWide(productId);
    if (!id) return win::E_INVALIDARG;
    *index = -1;
    for (std::size_t i = 0; i < items_.size(); ++i)
      if (items_[i] == *id) {
        *index = static_cast<std::int32_t>(i);
        break;
      }
    return win::S_OK;
  }
  HRESULT Contains(const char16_t* productId, std::int32_t* contained) override {
    if (!contained) return win::E_POINTER;
    std::int32_t index = -1;
    HRESULT hr = IndexOf(productId, &index);
    if (win::FAILED(hr)) return hr;
    *contained = index >= 0 ? 1 : 0;
    return win::S_OK;
  }
  HRESULT Reset() override {
    position_ = 0;
    return win::S_OK;
  }
  HRESULT MoveNext(std::int32_t* moved) override {
    if (!moved) return win::E_POINTER;
    *moved = position_ < items_.size() ? 1 : 0;
    if (position_ <= items_.size()) ++position_;
    return win::S_OK;
  }
  HRESULT GetCurrent(char16_t** productId) override {
    if (position_ == 0 || position_ > items_.size()) return win::E_UNEXPECTED;
    return HandOut(items_[position_ - 1], productId);
  }

 private:
  friend class RefCounted<CProgramList>;
  ~CProgramList() = default;
  std::vector<std::string> items_;
  std::size_t position_ = 0;  // items_[position_ - 1] is the current one
};

HRESULT HandOutList(std::optional<std::vector<std::string>> items, IZelvoProgramListStdCall** list) {
  if (!list) return win::E_POINTER;
  *list = nullptr;
  if (!items) return ReadFailure();
  auto* made = new (std::nothrow) CProgramList(std::move(*items));
  if (!made) return win::E_OUTOFMEMORY;
  *list = made;
  return win::S_OK;
}

class CPrograms final : public IZelvoProgramsStdCall, public RefCounted<CPrograms> {
 public:
  explicit CPrograms(std::shared_ptr<CStatisticsManager> manager) : manager_(std::move(manager)) {}

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return win::E_POINTER;
    *object = nullptr;
    if (riid != win::IID_IUnknown && riid != IID_IZelvoPrograms) return win::E_NOINTERFACE;
    *object = static_cast<IZelvoProgramsStdCall*>(this);
    AddRef();
    return win::S_OK;
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }

  HRESULT GetAllPrograms(IZelvoProgramListStdCall** list) override {
    return HandOutList(manager_->KnownPrograms(), list);
  }
  HRESULT GetUnusedPrograms(std::int32_t dayLimit, IZelvoProgramListStdCall** list) override {
    if (dayLimit <= 0) return win::E_INVALIDARG;
    return HandOutList(manager_->UnusedPrograms(dayLimit), list);
  }
  // Per-product objects are not served: the suite asks the flat calls and the usage interface.
  HRESULT GetProgramInfo(const char16_t*, IZelvoProgramInfoStdCall** info) override {
    if (info) *info = nullptr;
    return win::E_NOTIMPL;
  }
  HRESULT GetProgramSlowInfo(const char16_t*, IZelvoProgramSlowInfoStdCall** info) override {
    if (info) *info = nullptr;
    return win::E_NOTIMPL;
  }

 private:
  friend class RefCounted<CPrograms>;
  ~CPrograms() = default;
  std::shared_ptr<CStatisticsManager> manager_;
};

class CProgramStatistics final : public IZelvoProgramStatisticsStdCall,
                                 public IZelvoProgramUsageInfoStdCall,
                                 public IZelvoPrefetchInfoStdCall,
                                 public RefCounted<CProgramStatistics> {
 public:
  explicit CProgramStatistics(std::shared_ptr<CStatisticsManager> manager)
      : manager_(manager), handle_(RegisterManager(std::move(manager))) {}

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return win::E_POINTER;
    *object = nullptr;
    if (riid == win::IID_IUnknown || riid == IID_IZelvoProgramStatistics)
      *object = static_cast<IZelvoProgramStatisticsStdCall*>(this);
    else if (riid == IID_IZelvoProgramUsageInfo)
      *object = static_cast<IZelvoProgramUsageInfoStdCall*>(this);
    else if (riid == IID_IZelvoPrefetchInfo)
      *object = static_cast<IZelvoPrefetchInfoStdCall*>(this);
    else
      return win::E_NOINTERFACE;
    AddRef();
    return win::S_OK;
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }

  HRESULT GetPrograms(IZelvoProgramsStdCall** programs) override {
    if (!programs) return win::E_POINTER;
    *programs = new (std::nothrow) CPrograms(manager_);
    return *programs ? win::S_OK : win::E_OUTOFMEMORY;
  }
  HRESULT GetUsageInfo(IZelvoProgramUsageInfoStdCall** usage) override {
    return QueryInterface(IID_IZelvoProgramUsageInfo, reinterpret_cast<void**>(usage));
  }
  HRESULT GetFirstDate(double* date) override { return Answer(manager_->FirstDate(), date); }
  HRESULT GetPrefetchInfo(IZelvoPrefetchInfoStdCall** prefetch) override {
    return QueryInterface(IID_IZelvoPrefetchInfo, reinterpret_cast<void**>(prefetch));
  }
  HRESULT CountUsageDays(double from, double to, std::int32_t* days) override {
    return Answer(manager_->CountUsageDays(from, to), days);
  }
  HRESULT GetManagerHandle(std::uint32_t* handle) override {
    if (!handle) return win::E_POINTER;
    *handle = handle_;
    return win::S_OK;
  }
  HRESULT GetLastDate(double* date) override { return Answer(manager_->LastUsageDate(), date); }

  HRESULT GetUsageValue(const char16_t* productId, std::int32_t param, std::int32_t* value) override {
    auto id = ProductIdFromWide(productId);
    if (!id || param <= 0) return win::E_INVALIDARG;
    return Answer(manager_->UsageValue(*id, param), value);
  }
  HRESULT GetStartCount(const char16_t* productId, std::int32_t* count) override {
    auto id = ProductIdFromWide(productId);
    if (!id) return win::E_INVALIDARG;
    auto answer = manager_->StartStatistics(*id);
    return Answer(answer ? std::optional<std::int32_t>(static_cast<std::int32_t>(answer->startCount)) : std::nullopt,
                  count);
  }
  HRESULT GetLastUsed(const char16_t* productId, double* date) override {
    auto id = ProductIdFromWide(productId);
    if (!id) return win::E_INVALIDARG;
    auto answer = manager_->StartStatistics(*id);
    if (!answer) return Answer(std::optional<double>(), date);
    if (win::FileTimeToUInt64(answer->lastStart) == 0) return Answer(std::optional<double>(0.0), date);
    return Answer(DateTimeFromFileTime(answer->lastStart), date);
  }

  HRESULT GetPrefetchDate(double* date) override {
    if (!date) return win::E_POINTER;
    auto oldest = OldestPrefetchFile();
    if (!oldest) return win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND);
    return Answer(DateTimeFromFileTime(*oldest), date);
  }

 private:
  friend class RefCounted<CProgramStatistics>;
  ~CProgramStatistics() { CloseManager(handle_); }

  template <typename T>
  static HRESULT Answer(const std::optional<T>& value, T* out) {
    if (!out) return win::E_POINTER;
    if (!value) return ReadFailure();
    *out = *value;
    return win::S_OK;
  }

  std::shared_ptr<CStatisticsManager> manager_;
  std::uint32_t handle_;
};

class CFactory final : public win::IClassFactory {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return win::E_POINTER;
    *object = nullptr;
    if (riid != win::IID_IUnknown && riid != win::IID_IClassFactory) return win::E_NOINTERFACE;
    *object = static_cast<win::IClassFactory*>(this);
    return win::S_OK;
  }
  ULONG AddRef() override { return 2; }  // a static object
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(win::IUnknown* outer, REFIID riid, void** object) override {
    if (!object) return win::E_POINTER;
    *object = nullptr;
    if (outer) return win::CLASS_E_NOAGGREGATION;
    // No statistics file: no object, as when the client is not there at all.
    std::shared_ptr<CStatisticsManager> manager;
    if (win::DWORD r = CStatisticsManager::Create(manager)) return win::HRESULT_FROM_WIN32(r);
    auto* made = new (std::nothrow) CProgramStatistics(std::move(manager));
    if (!made) return win::E_OUTOFMEMORY;
    HRESULT hr = made->QueryInterface(riid, object);
    made->Release();
    return hr;
  }
  HRESULT LockServer(int lock) override {
    g_liveObjects += lock ? 1 : -1;
    return win::S_OK;
  }
};

CFactory g_factory;

}  // namespace

}  // namespace zvpsapi

extern "C" {

win::HRESULT DllGetClassObject(win::REFCLSID clsid, win::REFIID riid, void** object) {
  if (!object) return win::E_POINTER;
  *object = nullptr;
  if (clsid != CLASS_ZelvoProgramStatistics) return win::CLASS_E_CLASSNOTAVAILABLE;
  return zvpsapi::g_factory.QueryInterface(riid, object);
}

win::HRESULT DllCanUnloadNow() { return zvpsapi::g_liveObjects == 0 ? win::S_OK : win::S_FALSE; }

}  // extern "C"
